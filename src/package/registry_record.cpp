#include "package/registry_record.h"

#include <string.h>

RegistryRecordCursor::RegistryRecordCursor(const uint8_t* bytes, u32 length, u32 start)
    : bytes_(bytes),
      length_(length),
      pos_(start),
      damage_(kIntact),
      depth_(0),
      capacity_(kInlineLevels),
      levels_(inline_),
      block_(nullptr) {
  push();
}

RegistryRecordCursor::~RegistryRecordCursor() {
  if (block_) {
    g_os->GlobalUnlock(block_);
    g_os->GlobalFree(block_);
  }
}

void RegistryRecordCursor::fail(Damage why, u32 at) {
  if (damaged()) return;
  damage_ = why;
  pos_ = at;
}

bool RegistryRecordCursor::number(u32& out) {
  if (left() < format::kNumberBytes) return fail(kCutInNumber, pos_), false;
  const uint8_t* p = bytes_ + pos_;
  out = ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
  pos_ += format::kNumberBytes;
  return true;
}

// A count of entries that cannot all fit in what is left is damage at the
// count: it would otherwise run on through four billion empty reads. The
// last entry needs only as much as `lastEntryBytes`, so that a subkey whose
// record the section cuts off can still be named and opened.
bool RegistryRecordCursor::count(u32& out, u32 entryBytes, u32 lastEntryBytes) {
  u32 at = pos_;
  if (!number(out)) return false;
  if (out > 0 && (uint64_t)(out - 1) * entryBytes + lastEntryBytes > left()) return fail(kCountTooLarge, at), false;
  return true;
}

// The levels are kept by the cursor rather than on the call stack, so that
// however deep the records nest, passing over them costs no stack.
bool RegistryRecordCursor::push() {
  if (depth_ == capacity_) {
    if (capacity_ > 0x7FFFFFFFu / (u32)sizeof(Level)) return false;
    u32 grown = capacity_ * 2;
    OsHandle block = g_os->GlobalAlloc(OS_GMEM_MOVEABLE, grown * (u32)sizeof(Level));
    Level* levels = block ? (Level*)g_os->GlobalLock(block) : nullptr;
    if (!levels) {
      if (block) g_os->GlobalFree(block);
      return false;
    }
    memcpy(levels, levels_, depth_ * sizeof(Level));
    if (block_) {
      g_os->GlobalUnlock(block_);
      g_os->GlobalFree(block_);
    }
    block_ = block;
    levels_ = levels;
    capacity_ = grown;
  }
  levels_[depth_].phase = kValueCount;
  levels_[depth_].remaining = 0;
  ++depth_;
  return true;
}

RegistryRecordCursor::Kind RegistryRecordCursor::next(Entry& entry) {
  for (;;) {
    if (damaged()) return kDamage;
    if (depth_ == 0) return kEnd;
    Level& level = top();
    switch (level.phase) {
      case kValueCount:
        if (!count(level.remaining, format::kMinValueEntryBytes, format::kMinValueEntryBytes)) return kDamage;
        level.phase = kValues;
        continue;
      case kValues: {
        if (level.remaining == 0) {
          level.phase = kSubkeyCount;
          continue;
        }
        u32 start = pos_;
        const void* nul = left() ? memchr(bytes_ + pos_, 0, left()) : nullptr;
        if (!nul) return fail(kCutInName, start), kDamage;
        pos_ = (u32)((const uint8_t*)nul - bytes_) + 1;
        u32 flag;
        if (!number(flag)) return kDamage;
        --level.remaining;
        entry.kind = kValue;
        entry.flag = flag;
        entry.name = start;
        entry.nameLength = pos_ - format::kNumberBytes - 1 - start;
        entry.nameCut = false;
        entry.depth = depth_ - 1;
        return kValue;
      }
      case kSubkeyCount:
        if (!count(level.remaining, format::kMinSubkeyEntryBytes, format::kMinSubkeyNameBytes)) return kDamage;
        level.phase = kSubkeys;
        continue;
      case kSubkeys: {
        if (level.remaining == 0) {
          --depth_;
          return kEnd;
        }
        u32 flag;
        if (!number(flag)) return kDamage;
        u32 start = pos_;
        if (left() == 0) return fail(kCutInName, start), kDamage;
        const void* nul = memchr(bytes_ + pos_, 0, left());
        --level.remaining;
        entry.kind = kSubkey;
        entry.flag = flag;
        entry.name = start;
        entry.depth = depth_;
        entry.nameCut = nul == nullptr;
        entry.nameLength = nul ? (u32)((const uint8_t*)nul - (bytes_ + start)) : length_ - start;
        pos_ = nul ? (u32)((const uint8_t*)nul - bytes_) + 1 : length_;
        if (!push()) return fail(kNoMemory, start), kDamage;
        // The name is there, its record cannot be: the entry still comes out.
        if (entry.nameCut) fail(kCutInName, start);
        return kSubkey;
      }
    }
  }
}

void RegistryRecordCursor::skip() {
  u32 outer = depth_ ? depth_ - 1 : 0;
  Entry ignored;
  while (!damaged() && depth_ > outer) next(ignored);
}

u32 RegistryRecordCursor::peek() const {
  if (damaged() || left() < format::kNumberBytes) return 0xFFFFFFFFu;
  const uint8_t* p = bytes_ + pos_;
  return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}
