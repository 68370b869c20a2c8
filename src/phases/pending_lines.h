// Lines on their way into one of the failure lists.
//
// Growing a large global memory block by a few bytes costs time in
// proportion to the block's size under Wine, so a list that grew by one
// exact-size re-allocation per failure would cost time quadratic in its
// length. The lines are gathered here in blocks of their own, each at least
// half as large as all before it, and handed to the list a block at a time:
// the list keeps its exact size and its order of lines, and is re-sized a
// logarithmic number of times.
#pragma once

#include "text/byte_string.h"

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
