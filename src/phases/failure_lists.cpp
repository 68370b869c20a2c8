#include "phases/failure_lists.h"

#include <string.h>

namespace {

// The first block's size. Each later one is at least half as large as all
// that came before it, so that the list, which takes a block at a time and
// may be copied whole each time it grows, is re-sized only a logarithmic
// number of times, while the room gathered and not yet used stays below
// half of what the lines take.
const u32 kFirstBlockBytes = 64 * 1024;

}  // namespace

ByteString failedFiles;
ByteString failedDirectories;
ByteString failedRegistryKeys;

namespace {
bool g_unlistedFailures = false;
}  // namespace

void NoteUnlistedFailure() { g_unlistedFailures = true; }
bool HasUnlistedFailures() { return g_unlistedFailures; }
void ForgetUnlistedFailures() { g_unlistedFailures = false; }

struct PendingLines::Block {
  OsHandle handle;
  Block* next;
  u32 used;
  u32 capacity;
  uint8_t* bytes() { return (uint8_t*)(this + 1); }
};

PendingLines::Block* PendingLines::newBlock(u32 atLeast) {
  u32 capacity = kFirstBlockBytes;
  if (gathered_ / 2 > capacity) capacity = gathered_ / 2;
  if (atLeast > capacity) capacity = atLeast;
  if (capacity > 0xFFFFFFFFu - sizeof(Block)) return nullptr;
  OsHandle handle = g_os->GlobalAlloc(OS_GMEM_MOVEABLE, (u32)sizeof(Block) + capacity);
  if (!handle) return nullptr;
  Block* block = (Block*)g_os->GlobalLock(handle);
  if (!block) {
    g_os->GlobalFree(handle);
    return nullptr;
  }
  block->handle = handle;
  block->next = nullptr;
  block->used = 0;
  block->capacity = capacity;
  return block;
}

const uint8_t* PendingLines::add(const uint8_t* bytes, u32 n) {
  // A line of 4 GiB cannot be held: it takes the way without a block,
  // where the list refuses it as it refuses any append it cannot hold.
  bool holdable = n <= 0xFFFFFFFFu - 2;
  u32 need = n + 2;
  if (!holdable || !last_ || last_->capacity - last_->used < need) {
    Block* block = holdable ? newBlock(need) : nullptr;
    if (!block) {
      // No room for gathering: keep the order by handing over what is
      // pending, then append this line as it comes.
      flush();
      u32 before = list_.length;
      if (n) list_.append(bytes, n);
      list_.append("\r\n");
      if (list_.length != before + n + 2) NoteUnlistedFailure();
      return nullptr;
    }
    (last_ ? last_->next : first_) = block;
    last_ = block;
  }
  uint8_t* at = last_->bytes() + last_->used;
  if (n) memcpy(at, bytes, n);
  at[n] = '\r';
  at[n + 1] = '\n';
  last_->used += need;
  gathered_ += need;
  return at;
}

void PendingLines::flush() {
  for (Block* block = first_; block;) {
    Block* next = block->next;
    // Each block holds whole lines, so a block the list cannot take costs
    // its own lines only, and the summary still hears of them.
    u32 before = list_.length;
    if (block->used) list_.append(block->bytes(), block->used);
    if (list_.length != before + block->used) NoteUnlistedFailure();
    OsHandle handle = block->handle;
    g_os->GlobalUnlock(handle);
    g_os->GlobalFree(handle);
    block = next;
  }
  first_ = last_ = nullptr;
  gathered_ = 0;
}

bool ListHoldsLine(const ByteString& list, const ByteString& line) {
  ByteString read;
  i32 cursor = 0;
  while (list.isIndex(cursor)) {
    list.nextLine(&cursor, read, false);
    if (read.equals(line, false)) return true;
  }
  return false;
}

FailureLineIndex::~FailureLineIndex() {
  finish();
  if (block_) {
    g_os->GlobalUnlock(block_);
    g_os->GlobalFree(block_);
  }
}

void FailureLineIndex::add(const ByteString& line) {
  if (!built_) {
    built_ = true;
    indexLines(list_.data, list_.length);
  }
  if (!complete_) {
    // An index that could not grow misses lines: ask the list itself.
    if (!ListHoldsLine(list_, line)) {
      u32 before = list_.length;
      list_.append(line).append("\r\n");
      if (list_.length != before + line.length + 2) NoteUnlistedFailure();
    }
    return;
  }
  if (contains(line)) return;
  const uint8_t* stored = pending_.add(line.data, line.length);
  if (!stored) {
    // The line went straight into the list, and the list may have moved.
    complete_ = false;
    return;
  }
  indexLines(stored, line.length + 2);
}

u32 FailureLineIndex::hash(const uint8_t* bytes, u32 n) {
  u32 h = 2166136261u;
  for (u32 i = 0; i < n; ++i) h = (h ^ ByteString::foldByte(bytes[i])) * 16777619u;
  return h;
}

bool FailureLineIndex::contains(const ByteString& line) const {
  if (!capacity_) return false;
  u32 mask = capacity_ - 1;
  for (u32 i = hash(line.data, line.length) & mask; slots_[i].bytes; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.length != line.length) continue;
    u32 k = 0;
    while (k < s.length && ByteString::foldByte(s.bytes[k]) == ByteString::foldByte(line.data[k])) ++k;
    if (k == s.length) return true;
  }
  return false;
}

// Indexes the lines of `n` bytes of list text as nextLine reads them: up
// to the first CR LF, the text ending at its first NUL; a last piece
// without CR LF is a line too, NULs and all.
void FailureLineIndex::indexLines(const uint8_t* text, u32 n) {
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

void FailureLineIndex::insert(const uint8_t* bytes, u32 length) {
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

bool FailureLineIndex::grow() {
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
