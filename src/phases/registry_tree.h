// The registry section's walk: the privilege pre-check and phase 5. The
// section's records (package/format.h) are read by RegistryRecordCursor.
#pragma once

#include "package/registry_record.h"
#include "text/byte_string.h"

// What the walk asks for at each key's first open; refused, it goes on
// with OS_KEY_READ alone. Preview reads the walk's opens by this mask.
constexpr u32 kRegistryWalkAccess = OS_KEY_READ | OS_KEY_WRITE;

// The path from the root down to the key in hand, as pointers into the
// section view and the root name; it owns neither. Its block holds exactly
// `count` pointers, like a ByteString holds exactly its bytes.
class KeyPathStack {
 public:
  KeyPathStack();
  ~KeyPathStack();
  KeyPathStack(const KeyPathStack&) = delete;
  KeyPathStack& operator=(const KeyPathStack&) = delete;

  // -1 (no change) when the same pointer is already held or storage cannot
  // grow. Otherwise appended, then moved to `position` when 0 <= position < count.
  int add(const char* item, i32 position);
  const char* get(i32 index) const;  // null outside 0..count-1
  i32 indexOf(const char* item) const;
  int remove(const char* item);
  i32 count() const { return count_; }
  void release();

 private:
  bool resize(i32 newCount);
  bool surelyAbsent(const char* item) const;
  OsHandle handle_;
  const char** items_;
  i32 count_;
  bool ascending_;  // the items from the second on lie at rising addresses
};

// Walks the record at `cursor` for `key`. In check-only mode nothing is
// changed and false means a subkey refused the access the removal needs.
// In delete mode values and keys marked for deletion are deleted and keys
// that must stay are appended to failedRegistryKeys.
//
// A section that ends inside a record, or whose counts cannot fit in what is
// left of it, ends the walk where the damage starts: nothing of the
// incomplete entries (nor of the keys enclosing them) is acted on, and the
// cursor is left at -1, so that no later record is read either. The result
// is then true, unless a refused subkey ended a record before the damage was
// met. A subkey whose name the section holds is opened even when its record
// is cut off, so that a refusal there still fails the check. Records nested
// below the deepest level a key can lie at are passed over, and the walk
// goes on after them.
bool WalkKeyRecord(OsKey key, const char* sectionView, const ByteString& section, i32& cursor, bool checkOnly,
                   KeyPathStack* pathStack);

// The same walk over a cursor the caller holds, which tells afterwards where
// the record ended or where its damage starts.
bool WalkRecordAt(OsKey key, const char* sectionView, RegistryRecordCursor& in, bool checkOnly,
                  KeyPathStack* pathStack);
