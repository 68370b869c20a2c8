#include "phases/pending_lines.h"

#include <string.h>

namespace {

// The first block's size. Each later one is at least half as large as all
// that came before it, so that the list, which takes a block at a time and
// may be copied whole each time it grows, is re-sized only a logarithmic
// number of times, while the room gathered and not yet used stays below
// half of what the lines take.
const u32 kFirstBlockBytes = 64 * 1024;

}  // namespace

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
      if (n) list_.append(bytes, n);
      list_.append("\r\n");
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
    // its own lines only.
    if (block->used) list_.append(block->bytes(), block->used);
    OsHandle handle = block->handle;
    g_os->GlobalUnlock(handle);
    g_os->GlobalFree(handle);
    block = next;
  }
  first_ = last_ = nullptr;
  gathered_ = 0;
}
