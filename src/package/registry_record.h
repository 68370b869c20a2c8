// The one reader of the registry section's key records (see package/format.h),
// used by the uninstaller's walk and by vemo-pack's decoder alike, so that
// what a package is said to hold is what the uninstaller acts on.
//
// The cursor hands out a record's entries one at a time, in stream order:
// its values, then its subkeys. After a subkey the cursor stands on that
// subkey's own record: the caller either reads it entry by entry (it ends
// with kEnd) or passes over it with `skip`. The error is sticky: once a read
// would reach past the section, or a count promises more entries than the
// section can hold, the cursor is damaged, stays where the damage started
// and yields kDamage from then on. Nothing of an entry that is not complete
// is handed out, with one exception that the privilege check needs: a
// subkey whose name is there but whose record is not (or whose name runs
// into the section's end) still comes out, so that its key can be opened;
// its record is then damaged at once.
#pragma once

#include "os/os.h"
#include "package/format.h"

class RegistryRecordCursor {
 public:
  enum Kind { kValue, kSubkey, kEnd, kDamage };
  enum Damage {
    kIntact,
    kCutInNumber,    // the section ends inside a number
    kCutInName,      // the section ends inside a name (no NUL before its end)
    kCountTooLarge,  // a count promises more entries than the section can hold
    kNoMemory,       // the nesting could not be followed for want of memory
  };

  struct Entry {
    Kind kind;
    u32 flag;  // deleteValue or deleteKey
    u32 name;  // offset of the name's first byte
    u32 nameLength;
    bool nameCut;  // no NUL before the section's end: the name runs up to it
    u32 depth;     // of a subkey: its level below the root, from 1
  };

  // Reads the record that starts at `start` in the `length` bytes.
  RegistryRecordCursor(const uint8_t* bytes, u32 length, u32 start);
  ~RegistryRecordCursor();
  RegistryRecordCursor(const RegistryRecordCursor&) = delete;
  RegistryRecordCursor& operator=(const RegistryRecordCursor&) = delete;

  // The next entry of the record in hand; kEnd once it is read whole (and
  // the cursor is back in the record around it).
  Kind next(Entry& entry);
  // Passes over the rest of the record in hand, nested records and all,
  // without handing anything out; after a kSubkey entry that is the
  // subkey's whole record.
  void skip();

  // The number at the cursor, where a subkey's record begins its value
  // count; 0xFFFFFFFF unless all four bytes lie in the section.
  u32 peek() const;

  bool damaged() const { return damage_ != kIntact; }
  Damage damage() const { return damage_; }
  // The first byte after what has been read; where the damage starts once damaged.
  u32 position() const { return pos_; }
  // Records open around the cursor: 1 in the root record, 0 after it.
  u32 depth() const { return depth_; }

 private:
  enum Phase { kValueCount, kValues, kSubkeyCount, kSubkeys };
  struct Level {
    u32 phase;
    u32 remaining;
  };
  static const u32 kInlineLevels = 32;

  bool number(u32& out);
  bool count(u32& out, u32 entryBytes, u32 lastEntryBytes);
  void fail(Damage why, u32 at);
  bool push();
  Level& top() { return levels_[depth_ - 1]; }
  u32 left() const { return pos_ < length_ ? length_ - pos_ : 0; }

  const uint8_t* bytes_;
  u32 length_;
  u32 pos_;
  Damage damage_;
  u32 depth_;
  u32 capacity_;
  Level* levels_;
  OsHandle block_;  // levels beyond the inline ones
  Level inline_[kInlineLevels];
};
