#include "phases/registry_tree.h"

#include <string.h>

#include "phases/pending_lines.h"
#include "phases/phases.h"

namespace {

const u32 kAccessReadWrite = OS_KEY_READ | OS_KEY_WRITE;
const u32 kNameBufferBytes = 260;
// The least bytes an entry can take: a value is a NUL and a flag; a subkey
// is a flag, a NUL and two empty counts.
const u32 kValueEntryBytes = 1 + 4;
const u32 kSubkeyEntryBytes = 4 + 1 + 8;
// A key lies at most 512 levels below its root. Deeper records can only come
// from names that do not go down (an empty name opens the same key again),
// and walking them would hold a handle and a stack frame per level, as many
// as the section has room for: they are taken as damage.
const u32 kMaxDepth = 512;

const OsKey kRoots[4] = {OS_HKEY_CLASSES_ROOT, OS_HKEY_CURRENT_USER, OS_HKEY_LOCAL_MACHINE, OS_HKEY_USERS};
const char* const kRootNames[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                   "HKEY_USERS"};

// Reads numbers and names at the shared cursor. Anything that would reach
// past the section marks the cursor -1 ("damaged") and reads nothing more.
struct RecordReader {
  const char* view;
  const ByteString& section;
  i32& cursor;

  bool damaged() const { return cursor < 0; }
  void damage() { cursor = -1; }

  u32 left() const { return damaged() || (u32)cursor >= section.length ? 0 : section.length - (u32)cursor; }

  bool number(u32& out) {
    if (left() < 4) return damage(), false;
    out = section.readU32BE((u32)cursor);
    cursor += 4;
    return true;
  }

  bool name(const char*& out) {
    u32 n = left();
    const void* nul = n ? memchr(view + cursor, 0, n) : nullptr;
    if (!nul) return damage(), false;
    out = view + cursor;
    cursor = (i32)((const char*)nul - view) + 1;
    return true;
  }

  // A count of entries that cannot all fit in what is left is damage too:
  // it would otherwise run on through four billion empty reads.
  bool count(u32& out, u32 entryBytes) {
    if (!number(out)) return false;
    if ((uint64_t)out * entryBytes > left()) return damage(), false;
    return true;
  }

  bool values(u32 count, OsKey key, bool deleteThem) {
    for (u32 i = 0; i < count; ++i) {
      const char* valueName;
      u32 deleteValue;
      if (!name(valueName) || !number(deleteValue)) return false;
      if (deleteThem && deleteValue == 1) g_os->RegDeleteValueA(key, valueName);
    }
    return true;
  }

  // Skips `entries` subkey entries with their nested records, without any
  // registry call. Iterative with its own stack of counts, so that a deeply
  // nested section cannot exhaust the thread's stack.
  void skipEntries(u32 entries) {
    OsHandle block = nullptr;
    u32* pending = nullptr;
    u32 depth = 0, capacity = 0;
    u32 top = entries;
    for (;;) {
      if (top == 0) {
        if (depth == 0) break;
        top = pending[--depth];
        continue;
      }
      --top;
      u32 flag, valueCount, subkeyCount;
      const char* ignored;
      if (!number(flag) || !name(ignored) || !count(valueCount, kValueEntryBytes) ||
          !values(valueCount, nullptr, false) || !count(subkeyCount, kSubkeyEntryBytes))
        break;
      if (subkeyCount == 0) continue;
      if (depth == capacity) {
        u32 grown = capacity ? capacity * 2 : 16;
        OsHandle moved = block ? (g_os->GlobalUnlock(block), g_os->GlobalReAlloc(block, grown * 4, OS_GMEM_MOVEABLE))
                               : g_os->GlobalAlloc(OS_GMEM_MOVEABLE, grown * 4);
        if (!moved) {
          if (block) g_os->GlobalLock(block);
          damage();
          break;
        }
        block = moved;
        pending = (u32*)g_os->GlobalLock(block);
        capacity = grown;
      }
      pending[depth++] = top;
      top = subkeyCount;
    }
    if (block) {
      g_os->GlobalUnlock(block);
      g_os->GlobalFree(block);
    }
  }

  void skipRecord() {
    u32 valueCount, subkeyCount;
    if (!count(valueCount, kValueEntryBytes) || !values(valueCount, nullptr, false) ||
        !count(subkeyCount, kSubkeyEntryBytes))
      return;
    skipEntries(subkeyCount);
  }
};

// Whether failedRegistryKeys holds a line equal to `path`, ignoring case,
// going through it line by line.
bool listHolds(const ByteString& path) {
  ByteString line;
  i32 cursor = 0;
  while (failedRegistryKeys.isIndex(cursor)) {
    failedRegistryKeys.nextLine(&cursor, line, false);
    if (line.equals(path, false)) return true;
  }
  return false;
}

// The lines of failedRegistryKeys, hashed case-folded, so that the
// de-duplication of a long list stays linear. It mirrors exactly the
// line-by-line comparison it replaces: lines are split as nextLine splits
// them. New lines gather in `pending_` (see phases/pending_lines.h) and reach
// the list by `finish`; until then the list does not change size, so the
// slots may point into its bytes as well as into the pending blocks.
class FailureLineIndex {
 public:
  ~FailureLineIndex() {
    finish();
    if (block_) {
      g_os->GlobalUnlock(block_);
      g_os->GlobalFree(block_);
    }
  }

  // Adds the path and its CR LF unless a line equal to it (ignoring case)
  // is there already.
  void add(const ByteString& path) {
    if (!built_) {
      built_ = true;
      indexLines(failedRegistryKeys.data, failedRegistryKeys.length);
    }
    if (!complete_) {
      // An index that could not grow misses lines: ask the list itself.
      if (!listHolds(path)) failedRegistryKeys.append(path).append("\r\n");
      return;
    }
    if (contains(path)) return;
    const uint8_t* stored = pending_.add(path.data, path.length);
    if (!stored) {
      // The line went straight into the list, and the list may have moved.
      complete_ = false;
      return;
    }
    indexLines(stored, path.length + 2);
  }

  // Hands the pending lines to the list.
  void finish() { pending_.flush(); }

 private:
  struct Slot {
    const uint8_t* bytes;  // null marks an empty slot
    u32 length;
  };

  static u32 hash(const uint8_t* bytes, u32 n) {
    u32 h = 2166136261u;
    for (u32 i = 0; i < n; ++i) h = (h ^ ByteString::foldByte(bytes[i])) * 16777619u;
    return h;
  }

  bool contains(const ByteString& path) const {
    if (!capacity_) return false;
    u32 mask = capacity_ - 1;
    for (u32 i = hash(path.data, path.length) & mask; slots_[i].bytes; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.length != path.length) continue;
      u32 k = 0;
      while (k < s.length && ByteString::foldByte(s.bytes[k]) == ByteString::foldByte(path.data[k])) ++k;
      if (k == s.length) return true;
    }
    return false;
  }

  // Indexes the lines of `n` bytes of list text as nextLine reads them: up
  // to the first CR LF, the text ending at its first NUL; a last piece
  // without CR LF is a line too, NULs and all.
  void indexLines(const uint8_t* text, u32 n) {
    u32 at = 0;
    // An index that gives up hands the pending blocks, and so `text`, over.
    while (at < n && complete_) {
      u32 end = at;
      while (end + 1 < n && !(text[end] == '\r' && text[end + 1] == '\n')) ++end;
      if (end + 1 >= n) {
        insert(text + at, n - at);
        return;
      }
      const void* nul = memchr(text + at, 0, end - at);
      insert(text + at, nul ? (u32)((const uint8_t*)nul - (text + at)) : end - at);
      at = end + 2;
    }
  }

  void insert(const uint8_t* bytes, u32 length) {
    if (!complete_) return;
    if ((used_ + 1) * 2 > capacity_ && !grow()) {
      // From here on the list is asked directly, so it must hold everything.
      pending_.flush();
      complete_ = false;
      return;
    }
    u32 mask = capacity_ - 1;
    u32 i = hash(bytes, length) & mask;
    while (slots_[i].bytes) i = (i + 1) & mask;
    slots_[i].bytes = bytes;
    slots_[i].length = length;
    ++used_;
  }

  bool grow() {
    u32 capacity = capacity_ ? capacity_ * 2 : 64;
    OsHandle block = g_os->GlobalAlloc(OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT, capacity * sizeof(Slot));
    if (!block) return false;
    Slot* slots = (Slot*)g_os->GlobalLock(block);
    u32 mask = capacity - 1;
    for (u32 j = 0; j < capacity_; ++j) {
      if (!slots_[j].bytes) continue;
      u32 i = hash(slots_[j].bytes, slots_[j].length) & mask;
      while (slots[i].bytes) i = (i + 1) & mask;
      slots[i] = slots_[j];
    }
    if (block_) {
      g_os->GlobalUnlock(block_);
      g_os->GlobalFree(block_);
    }
    block_ = block;
    slots_ = slots;
    capacity_ = capacity;
    return true;
  }

  PendingLines pending_{failedRegistryKeys};
  bool built_ = false;
  bool complete_ = true;
  OsHandle block_ = nullptr;
  Slot* slots_ = nullptr;
  u32 capacity_ = 0;
  u32 used_ = 0;
};

FailureLineIndex* failureIndex = nullptr;  // alive while RemoveRegistryTree runs

// The path of the key in hand: the stack's items joined by backslashes, and
// `unpushed` behind them when its name could not be pushed.
void appendFailureLine(const KeyPathStack* stack, const char* unpushed) {
  ByteString path;
  for (i32 i = 0; stack && i < stack->count(); ++i) {
    if (i) path.appendByte('\\');
    path.append(stack->get(i));
  }
  if (unpushed) {
    if (path.length) path.appendByte('\\');
    path.append(unpushed);
  }
  if (failureIndex) {
    failureIndex->add(path);
    return;
  }
  // A walk outside the phase: compare line by line.
  if (!listHolds(path)) failedRegistryKeys.append(path).append("\r\n");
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
// cannot be had, which leaves the key alone without a failure line.
enum Emptiness { kEmpty, kNotEmpty, kUnknown };

Emptiness askEmpty(OsKey sub) {
  OsHandle block = g_os->GlobalAlloc(OS_GMEM_MOVEABLE | OS_GMEM_ZEROINIT, kNameBufferBytes);
  if (!block) return kUnknown;
  char* name = (char*)g_os->GlobalLock(block);
  u32 nameBytes = kNameBufferBytes;
  long rc = g_os->RegEnumKeyExA(sub, 0, name, &nameBytes, nullptr, nullptr, nullptr, nullptr);
  g_os->GlobalUnlock(block);
  g_os->GlobalFree(block);
  return rc == OS_ERROR_SUCCESS ? kNotEmpty : kEmpty;
}

}  // namespace

// --- KeyPathStack

KeyPathStack::KeyPathStack() : handle_(nullptr), items_(nullptr), count_(0) {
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

int KeyPathStack::add(const char* item, i32 position) {
  if (indexOf(item) >= 0) return -1;
  if (!resize(count_ + 1)) return -1;
  items_[count_ - 1] = item;
  if (position >= 0 && position < count_) {
    memmove(items_ + position + 1, items_ + position, (size_t)(count_ - 1 - position) * sizeof(*items_));
    items_[position] = item;
  }
  return 1;
}

const char* KeyPathStack::get(i32 index) const {
  return index >= 0 && index < count_ ? items_[index] : nullptr;
}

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
  return 1;
}

// --- the walk

namespace {

// The record in hand ends through a refusal: what is left of it is skipped
// without a registry call. The result is false even when the skip runs into
// damage: the refusal itself was real.
bool endRefused(RecordReader& in, bool subRecordRead, u32 laterEntries) {
  if (!subRecordRead) in.skipRecord();
  if (!in.damaged()) in.skipEntries(laterEntries);
  return false;
}

// The deletion step for a subkey whose record has been walked; closes `sub`.
void deleteWhenEmpty(OsKey key, OsKey sub, const PathEntry& entry, u32 deleteKey) {
  // An empty subkey name opens the enclosing key itself, and RegDeleteKeyA
  // with it would delete that key: one that its own entry may mark to keep.
  // Such an entry deletes nothing; its values were handled like any other.
  if (deleteKey == 0 || entry.name[0] == 0) {
    g_os->RegCloseKey(sub);
    return;
  }
  Emptiness empty = askEmpty(sub);
  // Closed before the deletion: a key is deleted through its parent only.
  g_os->RegCloseKey(sub);
  if (empty == kNotEmpty || (empty == kEmpty && g_os->RegDeleteKeyA(key, entry.name) != OS_ERROR_SUCCESS))
    entry.addFailureLine();
}

bool walkRecord(OsKey key, const char* sectionView, const ByteString& section, i32& cursor, bool checkOnly,
                KeyPathStack* pathStack, u32 depth) {
  RecordReader in = {sectionView, section, cursor};
  u32 valueCount, subkeyCount;
  if (!in.count(valueCount, kValueEntryBytes) || !in.values(valueCount, key, !checkOnly)) return true;
  if (!in.count(subkeyCount, kSubkeyEntryBytes)) return true;

  for (u32 index = 0; index < subkeyCount; ++index) {
    u32 deleteKey;
    const char* name;
    if (!in.number(deleteKey) || !in.name(name)) return true;
    PathEntry entry(pathStack, name);
    u32 laterEntries = subkeyCount - index - 1;

    OsKey sub = nullptr;
    long rc = g_os->RegOpenKeyExA(key, name, 0, kAccessReadWrite, &sub);
    if (rc == OS_ERROR_ACCESS_DENIED) {
      // Without write access the key can still be gone through when its
      // record lists no value of it: try reading only.
      if ((i32)section.readU32BE((u32)cursor) > 0) return endRefused(in, false, laterEntries);
      rc = g_os->RegOpenKeyExA(key, name, 0, OS_KEY_READ, &sub);
      if (rc == OS_ERROR_ACCESS_DENIED) return endRefused(in, false, laterEntries);
    }
    if (rc != OS_ERROR_SUCCESS) {
      // Missing, or not to be opened for another reason: nothing to do below.
      in.skipRecord();
      if (in.damaged()) return true;
      continue;
    }
    if (depth + 1 > kMaxDepth) {
      g_os->RegCloseKey(sub);
      in.damage();
      return true;
    }

    bool result = walkRecord(sub, sectionView, section, cursor, checkOnly, pathStack, depth + 1);
    if (in.damaged()) {
      // Neither this key nor those around it are acted on any further; a
      // refusal met below before the damage still counts.
      g_os->RegCloseKey(sub);
      return result;
    }
    if (checkOnly) {
      g_os->RegCloseKey(sub);
      if (!result) return endRefused(in, true, laterEntries);
      continue;
    }
    // In delete mode a record that ended early still has its key looked at.
    deleteWhenEmpty(key, sub, entry, deleteKey);
  }
  return true;
}

// The section's NUL-terminated view. The walk never relies on the
// terminator (it finds every name's NUL inside the section), so when the
// block cannot grow by it the bytes themselves serve.
const char* viewOf(ByteString& registry) {
  const char* view = registry.cStr();
  return view == (const char*)registry.data ? view : (const char*)registry.data;
}

}  // namespace

bool WalkKeyRecord(OsKey key, const char* sectionView, const ByteString& section, i32& cursor,
                   bool checkOnly, KeyPathStack* pathStack) {
  return walkRecord(key, sectionView, section, cursor, checkOnly, pathStack, 0);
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
  for (OsKey root : kRoots)
    if (!WalkKeyRecord(root, view, registry, cursor, true, nullptr)) return false;
  return true;
}

void RemoveRegistryTree(ByteString& registry) {
  if (registry.length == 0) return;
  i32 cursor = 0;
  const char* view = viewOf(registry);
  FailureLineIndex index;
  failureIndex = &index;
  for (int r = 0; r < 4; ++r) {
    KeyPathStack stack;
    ByteString rootName(kRootNames[r]);
    stack.add(rootName.cStr(), -1);
    WalkKeyRecord(kRoots[r], view, registry, cursor, false, &stack);
  }
  index.finish();
  failureIndex = nullptr;
}
