// The failure lists: what the removal could not remove, one line per item,
// each ended by CR LF, for the Details window. Files and directories (phases
// 3 and 4) and registry keys (phase 5) each have theirs; the lists are
// created before the entry routine runs and released at process exit.
//
// Lines on their way into a list gather in PendingLines. Growing a large global memory block by a few bytes costs time
// in proportion to the block's size under Wine, so a list that grew by one exact-size re-allocation per failure would
// cost time quadratic in its length. The lines are gathered here in blocks of their own, each at least half as large as
// all before it, and handed to the list a block at a time: the list keeps its exact size and its order of lines, and is
// re-sized a logarithmic number of times.
#pragma once

#include "text/byte_string.h"

extern ByteString failedFiles;
extern ByteString failedDirectories;
extern ByteString failedRegistryKeys;

// Something stayed that no list shows: a failure line that memory could not
// be had for, or an item of a phase that lists nothing (a shared file whose
// count could not be lowered). The summary must not call the run
// successful then. Forgotten at the start of a run.
void NoteUnlistedFailure();
bool HasUnlistedFailures();
void ForgetUnlistedFailures();

class PendingLines {
 public:
  explicit PendingLines(ByteString& list) : list_(list) {}
  ~PendingLines() { flush(); }
  PendingLines(const PendingLines&) = delete;
  PendingLines& operator=(const PendingLines&) = delete;

  // Adds the bytes and a CR LF behind them. Returns where the bytes are
  // kept, which stays valid until `flush`; null when no block could be had:
  // the pending lines and this one then went straight into the list, which
  // may have moved.
  const uint8_t* add(const uint8_t* bytes, u32 n);

  // Appends every pending line to the list, in order, and frees the blocks.
  void flush();

 private:
  struct Block;
  Block* newBlock(u32 atLeast);

  ByteString& list_;
  Block* first_ = nullptr;
  Block* last_ = nullptr;
  u32 gathered_ = 0;  // bytes in the blocks
};

// Whether `list` holds a line equal to `line`, ignoring case, going through
// it line by line as nextLine reads it.
bool ListHoldsLine(const ByteString& list, const ByteString& line);

// Adds lines to a list unless one equal to them (ignoring case) is there
// already, in time linear in the list: its lines are hashed case-folded,
// split as nextLine splits them. New lines gather in PendingLines and reach
// the list by `finish` (or when the index goes); until then the list does
// not change size, so the index may point into its bytes as well as into
// the pending blocks. An index that cannot grow falls back on ListHoldsLine.
class FailureLineIndex {
 public:
  explicit FailureLineIndex(ByteString& list) : list_(list), pending_(list) {}
  ~FailureLineIndex();
  FailureLineIndex(const FailureLineIndex&) = delete;
  FailureLineIndex& operator=(const FailureLineIndex&) = delete;

  // Adds the line and its CR LF unless the list holds it already.
  void add(const ByteString& line);
  // Hands the pending lines to the list.
  void finish() { pending_.flush(); }

 private:
  struct Slot {
    const uint8_t* bytes;  // null marks an empty slot
    u32 length;
  };
  static u32 hash(const uint8_t* bytes, u32 n);
  bool contains(const ByteString& line) const;
  void indexLines(const uint8_t* text, u32 n);
  void insert(const uint8_t* bytes, u32 length);
  bool grow();

  ByteString& list_;
  PendingLines pending_;
  bool built_ = false;
  bool complete_ = true;
  OsHandle block_ = nullptr;
  Slot* slots_ = nullptr;
  u32 capacity_ = 0;
  u32 used_ = 0;
};
