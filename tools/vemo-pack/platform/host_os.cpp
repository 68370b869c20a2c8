// The OS table of the host vemo-pack. The tool reads and writes packages
// with the product's own strings, and a ByteString takes its storage from
// the table's memory blocks; no host command reaches any other call (the
// one command that looks at a machine, preview, is the Win32 tool's). So
// the blocks live on the C heap, and every other call fails the way Windows
// fails a call it does not implement.
#include <stdlib.h>
#include <string.h>

#include "os/os.h"

namespace {

u32 g_lastError = OS_ERROR_SUCCESS;

// A block: its exact size, then its bytes. The capacity grows geometrically
// so that appending to a string stays linear.
struct Block {
  u32 size;
  u32 capacity;
};

uint8_t* bytesOf(Block* b) { return (uint8_t*)(b + 1); }

OsHandle HostGlobalAlloc(u32 flags, u32 bytes) {
  Block* b = (Block*)malloc(sizeof(Block) + bytes);
  if (!b) {
    g_lastError = OS_ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  b->size = bytes;
  b->capacity = bytes;
  (void)flags;  // every block is zero-filled, as the program always asks
  memset(bytesOf(b), 0, bytes);
  return (OsHandle)b;
}

OsHandle HostGlobalReAlloc(OsHandle mem, u32 bytes, u32 flags) {
  Block* b = (Block*)mem;
  if (!b) {
    g_lastError = OS_ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (bytes > b->capacity) {
    size_t capacity = (size_t)b->capacity * 2 > bytes ? (size_t)b->capacity * 2 : bytes;
    if (capacity > 0xFFFFFFFFu) capacity = bytes;
    Block* grown = (Block*)realloc(b, sizeof(Block) + capacity);
    if (!grown) {
      g_lastError = OS_ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;  // the old block is untouched and still the caller's
    }
    b = grown;
    b->capacity = (u32)capacity;
  }
  if (bytes > b->size && (flags & OS_GMEM_ZEROINIT)) memset(bytesOf(b) + b->size, 0, bytes - b->size);
  b->size = bytes;
  return (OsHandle)b;
}

// A zero-size moveable block is discarded: locking it gives no address.
void* HostGlobalLock(OsHandle mem) {
  Block* b = (Block*)mem;
  return b && b->size ? bytesOf(b) : nullptr;
}

int HostGlobalUnlock(OsHandle) { return 0; }

OsHandle HostGlobalFree(OsHandle mem) {
  free(mem);
  return nullptr;
}

u32 HostGetLastError() { return g_lastError; }

// Everything else: the failure value the OS_CALLS list gives for the call,
// with the error where the call reports one.
struct NoFault {};
struct FaultError {};
#define FAULT_ERROR FaultError()

template <class R>
R unavailable(NoFault) {
  return R();
}
template <class R>
R unavailable(FaultError) {
  return (R)OS_ERROR_CALL_NOT_IMPLEMENTED;
}
template <class R, class V>
R unavailable(const V& value) {
  g_lastError = OS_ERROR_CALL_NOT_IMPLEMENTED;
  return (R)value;
}

template <class... A>
void ignore(const A&...) {}

#define HOST_UNAVAILABLE(ret, name, params, args, fault) \
  ret Unavailable##name params {                         \
    ignore args;                                         \
    return unavailable<ret>(fault);                      \
  }
OS_CALLS(HOST_UNAVAILABLE, NoFault())
#undef HOST_UNAVAILABLE

constexpr OsTable hostTable() {
#define HOST_ENTRY(ret, name, params, args, fault) Unavailable##name,
  OsTable t = {OS_CALLS(HOST_ENTRY, 0)};
#undef HOST_ENTRY
  t.GlobalAlloc = HostGlobalAlloc;
  t.GlobalReAlloc = HostGlobalReAlloc;
  t.GlobalLock = HostGlobalLock;
  t.GlobalUnlock = HostGlobalUnlock;
  t.GlobalFree = HostGlobalFree;
  t.GetLastError = HostGetLastError;
  return t;
}

constexpr OsTable kHostOs = hostTable();

}  // namespace

// Constant-initialised, so it is in force before any static constructor
// (the failure lists) allocates through it.
const OsTable* g_os = &kHostOs;
