#include "phases/registry_tree.h"

#include <string.h>

#include "phases/failure_lists.h"
#include "phases/phases.h"

namespace {

FailureLineIndex* failureIndex = nullptr;  // alive while RemoveRegistryTree runs

// The path of the key in hand: the stack's items joined by backslashes, and
// `unpushed` behind them when its name could not be pushed.
// The path is joined in a block of its own and handed to the string in one
// piece: appended name by name, a deep key's line would re-size the string
// twice per level.
void joinPath(const KeyPathStack* stack, const char* unpushed, ByteString& path) {
  i32 count = stack ? stack->count() : 0;
  u32 length = 0;
  for (i32 i = 0; i < count; ++i) length += (i ? 1 : 0) + (u32)strlen(stack->get(i));
  if (unpushed) length += (length ? 1 : 0) + (u32)strlen(unpushed);
  OsHandle block = length ? g_os->GlobalAlloc(OS_GMEM_MOVEABLE, length) : nullptr;
  char* joined = block ? (char*)g_os->GlobalLock(block) : nullptr;
  if (joined) {
    u32 at = 0;
    for (i32 i = 0; i <= count; ++i) {
      const char* name = i < count ? stack->get(i) : unpushed;
      if (!name) continue;
      // The unpushed name follows a backslash only behind something.
      if (i > 0 && (i < count || at)) joined[at++] = '\\';
      u32 n = (u32)strlen(name);
      memcpy(joined + at, name, n);
      at += n;
    }
    path.append(joined, length);
  } else {
    for (i32 i = 0; i < count; ++i) {
      if (i) path.appendByte('\\');
      path.append(stack->get(i));
    }
    if (unpushed) {
      if (path.length) path.appendByte('\\');
      path.append(unpushed);
    }
  }
  if (block) {
    g_os->GlobalUnlock(block);
    g_os->GlobalFree(block);
  }
}

void appendFailureLine(const KeyPathStack* stack, const char* unpushed) {
  ByteString path;
  joinPath(stack, unpushed, path);
  if (failureIndex) {
    failureIndex->add(path);
    return;
  }
  // A walk outside the phase: compare line by line.
  if (!ListHoldsLine(failedRegistryKeys, path)) {
    u32 before = failedRegistryKeys.length;
    failedRegistryKeys.append(path).append("\r\n");
    if (failedRegistryKeys.length != before + path.length + 2) NoteUnlistedFailure();
  }
}

// Pushes a subkey's name for the time its entry is handled and pops it on
// every way out. Only a name that went on pops, so a push that failed for
// want of memory cannot take its parent's name off the stack.
struct PathEntry {
  KeyPathStack* stack;
  const char* name;
  bool pushed;

  PathEntry(KeyPathStack* s, const char* n) : stack(s), name(n), pushed(s && s->add(n, -1) == 1) {}
  ~PathEntry() {
    if (pushed) stack->remove(stack->get(stack->count() - 1));
  }
  PathEntry(const PathEntry&) = delete;
  PathEntry& operator=(const PathEntry&) = delete;

  void addFailureLine() const { appendFailureLine(stack, pushed ? nullptr : name); }
};

// Whether `sub` has a subkey left. kUnknown when the buffer for asking
// cannot be had, which leaves the key alone.
enum Emptiness { kEmpty, kNotEmpty, kUnknown };

Emptiness askEmpty(OsKey sub) {
  OsHandle block = g_os->GlobalAlloc(OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT, OS_MAX_PATH);
  if (!block) return kUnknown;
  char* name = (char*)g_os->GlobalLock(block);
  u32 nameBytes = OS_MAX_PATH;
  long rc = g_os->RegEnumKeyExA(sub, 0, name, &nameBytes, nullptr, nullptr, nullptr, nullptr);
  g_os->GlobalUnlock(block);
  g_os->GlobalFree(block);
  return rc == OS_ERROR_SUCCESS ? kNotEmpty : kEmpty;
}

}  // namespace

// --- KeyPathStack

KeyPathStack::KeyPathStack() : handle_(nullptr), items_(nullptr), count_(0), ascending_(true) {
  handle_ = g_os->GlobalAlloc(OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT, 0);
}

KeyPathStack::~KeyPathStack() { release(); }

void KeyPathStack::release() {
  if (handle_) {
    g_os->GlobalUnlock(handle_);
    g_os->GlobalFree(handle_);
  }
  handle_ = nullptr;
  items_ = nullptr;
  count_ = 0;
  ascending_ = true;
}

bool KeyPathStack::resize(i32 newCount) {
  u32 bytes = (u32)newCount * (u32)sizeof(const char*);
  OsHandle moved;
  if (handle_) {
    g_os->GlobalUnlock(handle_);
    moved = g_os->GlobalReAlloc(handle_, bytes, OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT);
  } else {
    moved = g_os->GlobalAlloc(OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT, bytes);
  }
  if (!moved) {
    if (handle_) items_ = (const char**)g_os->GlobalLock(handle_);
    return false;
  }
  handle_ = moved;
  items_ = (const char**)g_os->GlobalLock(handle_);
  if (bytes && !items_) return false;
  count_ = newCount;
  return true;
}

// The walk pushes names that lie further on in the section than every name
// below them, so past the root's name the items run at rising addresses:
// a pointer above the top one cannot be held, and a deep path costs no
// scan per level.
bool KeyPathStack::surelyAbsent(const char* item) const {
  if (count_ == 0) return true;
  if (item == items_[0]) return false;
  if (count_ == 1) return true;
  return ascending_ && (uintptr_t)item > (uintptr_t)items_[count_ - 1];
}

int KeyPathStack::add(const char* item, i32 position) {
  if (!surelyAbsent(item) && indexOf(item) >= 0) return -1;
  bool rising = count_ < 2 || (uintptr_t)item > (uintptr_t)items_[count_ - 1];
  if (!resize(count_ + 1)) return -1;
  items_[count_ - 1] = item;
  if (!rising) ascending_ = false;
  if (position >= 0 && position < count_) {
    memmove(items_ + position + 1, items_ + position, (size_t)(count_ - 1 - position) * sizeof(*items_));
    items_[position] = item;
    ascending_ = false;
  }
  return 1;
}

const char* KeyPathStack::get(i32 index) const { return index >= 0 && index < count_ ? items_[index] : nullptr; }

i32 KeyPathStack::indexOf(const char* item) const {
  // Pointers, not texts: the same name twice in a path is two items.
  for (i32 i = count_ - 1; i >= 0; --i)
    if (items_[i] == item) {
      // The first position holding it; the scan from the top finds the
      // stack's usual case at once, and a pointer is never held twice.
      return i;
    }
  return -1;
}

int KeyPathStack::remove(const char* item) {
  i32 i = indexOf(item);
  if (i < 0) return -1;
  memmove(items_ + i, items_ + i + 1, (size_t)(count_ - 1 - i) * sizeof(*items_));
  if (!resize(count_ - 1)) {
    // A block that cannot shrink keeps one spare slot; the items are right.
    items_[--count_] = nullptr;
  }
  // Taking items out keeps the rest in their order.
  if (count_ <= 2) ascending_ = true;
  return 1;
}

// --- the walk

namespace {

// The record in hand ends through a refusal: what is left of it is skipped
// without a registry call. The result is false even when the skip runs into
// damage: the refusal itself was real.
bool endRefused(RegistryRecordCursor& in, bool subRecordRead) {
  if (!subRecordRead) in.skip();
  in.skip();
  return false;
}

// The deletion step for a subkey whose record has been walked; closes `sub`.
void deleteWhenEmpty(OsKey key, OsKey sub, const PathEntry& entry, u32 deleteKey) {
  // An empty subkey name opens the enclosing key itself, and RegDeleteKeyA
  // with it would delete that key: one that its own entry may mark to keep.
  // Such an entry deletes nothing; its values were handled like any other.
  if (!format::DeletesKey(deleteKey) || entry.name[0] == 0) {
    g_os->RegCloseKey(sub);
    return;
  }
  Emptiness empty = askEmpty(sub);
  // Closed before the deletion: a key is deleted through its parent only.
  g_os->RegCloseKey(sub);
  // A key left alone for want of memory stays as surely as a full one, and
  // is listed like one: the summary must not call the run successful.
  if (empty != kEmpty || g_os->RegDeleteKeyA(key, entry.name) != OS_ERROR_SUCCESS) entry.addFailureLine();
}

// A refusal met by the removal itself (the rights changed after the check,
// or there was none): what the record would remove there stays. A key
// marked for deletion is listed; of any other, the summary hears.
void refusedInRemoval(const PathEntry& entry, u32 deleteKey) {
  if (format::DeletesKey(deleteKey) && entry.name[0] != 0)
    entry.addFailureLine();
  else
    NoteUnlistedFailure();
}

// A subkey whose name runs into the section's end: its record is cut off,
// so the walk ends here, and only the opens that the privilege check needs
// are made. The name has no NUL of its own in the section; it gets one in a
// copy. The record's value count lies past the end: reading only is tried.
bool openCutEntry(OsKey key, const char* view, const RegistryRecordCursor::Entry& item) {
  ByteString name;
  name.append(view + item.name, item.nameLength);  // at least one byte: the cursor sees to it
  if (name.length != item.nameLength || name.cStr() != (const char*)name.data) return true;
  OsKey sub = nullptr;
  long rc = g_os->RegOpenKeyExA(key, (const char*)name.data, 0, kRegistryWalkAccess, &sub);
  if (rc == OS_ERROR_ACCESS_DENIED) rc = g_os->RegOpenKeyExA(key, (const char*)name.data, 0, OS_KEY_READ, &sub);
  if (rc == OS_ERROR_ACCESS_DENIED) return false;
  if (rc == OS_ERROR_SUCCESS) g_os->RegCloseKey(sub);
  return true;
}

bool walkRecord(OsKey key, const char* view, RegistryRecordCursor& in, bool checkOnly, KeyPathStack* pathStack) {
  RegistryRecordCursor::Entry item;
  for (;;) {
    RegistryRecordCursor::Kind kind = in.next(item);
    // Damage ends the walk where it starts: nothing of the incomplete
    // entry, nor of the keys around it, is acted on.
    if (kind == RegistryRecordCursor::kEnd || kind == RegistryRecordCursor::kDamage) return true;
    if (kind == RegistryRecordCursor::kValue) {
      if (!checkOnly && format::DeletesValue(item.flag)) g_os->RegDeleteValueA(key, view + item.name);
      continue;
    }

    // A key lies no deeper than the limit: what the section records below
    // it describes no key there can be, and is passed over.
    if (item.depth > format::kMaxKeyDepth) {
      in.skip();
      continue;
    }
    if (item.nameCut) return openCutEntry(key, view, item);
    const char* name = view + item.name;
    PathEntry entry(pathStack, name);

    OsKey sub = nullptr;
    long rc = g_os->RegOpenKeyExA(key, name, 0, kRegistryWalkAccess, &sub);
    if (rc == OS_ERROR_ACCESS_DENIED) {
      // Without write access the key can still be gone through when its
      // record lists no value of it: try reading only.
      if ((i32)in.peek() > 0) {
        if (!checkOnly) refusedInRemoval(entry, item.flag);
        return endRefused(in, false);
      }
      rc = g_os->RegOpenKeyExA(key, name, 0, OS_KEY_READ, &sub);
      if (rc == OS_ERROR_ACCESS_DENIED) {
        if (!checkOnly) refusedInRemoval(entry, item.flag);
        return endRefused(in, false);
      }
    }
    if (rc != OS_ERROR_SUCCESS) {
      // Missing, or not to be opened for another reason: nothing to do below.
      in.skip();
      if (in.damaged()) return true;
      continue;
    }

    bool result = walkRecord(sub, view, in, checkOnly, pathStack);
    if (in.damaged()) {
      // Neither this key nor those around it are acted on any further; a
      // refusal met below before the damage still counts.
      g_os->RegCloseKey(sub);
      return result;
    }
    if (checkOnly) {
      g_os->RegCloseKey(sub);
      if (!result) return endRefused(in, true);
      continue;
    }
    // In delete mode a record that ended early still has its key looked at.
    deleteWhenEmpty(key, sub, entry, item.flag);
  }
}

// The section's NUL-terminated view. The walk never relies on the
// terminator (it finds every name's NUL inside the section), so when the
// block cannot grow by it the bytes themselves serve.
const char* viewOf(ByteString& registry) {
  const char* view = registry.cStr();
  return view == (const char*)registry.data ? view : (const char*)registry.data;
}

}  // namespace

bool WalkRecordAt(OsKey key, const char* sectionView, RegistryRecordCursor& in, bool checkOnly,
                  KeyPathStack* pathStack) {
  return walkRecord(key, sectionView, in, checkOnly, pathStack);
}

bool WalkKeyRecord(OsKey key, const char* sectionView, const ByteString& section, i32& cursor, bool checkOnly,
                   KeyPathStack* pathStack) {
  if (cursor < 0) return true;
  RegistryRecordCursor in(section.data, section.length, (u32)cursor);
  bool result = walkRecord(key, sectionView, in, checkOnly, pathStack);
  cursor = in.damaged() ? -1 : (i32)in.position();
  return result;
}

bool CheckRegistryAccess(ByteString& registry) {
  OsVersionInfo info;
  memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  g_os->GetVersionExA(&info);
  if (info.dwPlatformId != OS_VER_PLATFORM_WIN32_NT) return true;
  if (registry.length == 0) return true;
  i32 cursor = 0;
  const char* view = viewOf(registry);
  for (u32 r = 0; r < format::kRootCount; ++r)
    if (!WalkKeyRecord(format::RootKey(r), view, registry, cursor, true, nullptr)) return false;
  return true;
}

void RemoveRegistryTree(ByteString& registry) {
  if (registry.length == 0) return;
  i32 cursor = 0;
  const char* view = viewOf(registry);
  FailureLineIndex index(failedRegistryKeys);
  failureIndex = &index;
  for (u32 r = 0; r < format::kRootCount; ++r) {
    KeyPathStack stack;
    ByteString rootName(format::kRootNames[r]);
    stack.add(rootName.cStr(), -1);
    WalkKeyRecord(format::RootKey(r), view, registry, cursor, false, &stack);
  }
  index.finish();
  failureIndex = nullptr;
}
