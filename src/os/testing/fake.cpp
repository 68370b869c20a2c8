// The in-memory Windows: memory blocks, system calls, processes, the table.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "os/testing/fake_internal.h"
#include "os/testing/instrument.h"

namespace fake {

namespace {

// Memory blocks live outside the machine: strings made before a test (the
// process-wide ones) must survive Reset.
struct Block {
  size_t size;
  size_t capacity;
  uint8_t* bytes;
  int locks;
};

struct Heap {
  std::map<uintptr_t, Block> blocks;
  uintptr_t next = 0x100000;
  uint64_t liveBytes = 0;
  uint64_t peakBytes = 0;
};

Heap& H() {
  static Heap* heap = new Heap();  // never destroyed: blocks are freed at exit too
  return *heap;
}

std::string quoted(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

}  // namespace

Machine& M() {
  static Machine* machine = nullptr;
  if (!machine) {
    machine = new Machine();
    // Defaults without Reset's journal entry.
    machine->commandLine = "uninstall.exe";
    machine->modulePath = "C:\\app\\uninstall.exe";
    machine->windowsDirectory = "C:\\windows";
    machine->currentDirectory = "C:\\";
  }
  return *machine;
}

void Note(const std::string& line) {
  instrument::Describe(line);
  Machine& m = M();
  if (m.hook) m.hook(line);
}

void Reset() {
  Machine& m = M();
  std::function<void(const std::string&)> none;
  m.hook = none;
  m = Machine();
  m.commandLine = "uninstall.exe";
  m.modulePath = "C:\\app\\uninstall.exe";
  m.windowsDirectory = "C:\\windows";
  m.currentDirectory = "C:\\";
  ResetFiles();
  ResetRegistry();
  ResetUi();
  instrument::StartJournal();
}

// --- memory

int LiveBlocks() { return (int)H().blocks.size(); }
uint64_t LiveBytes() { return H().liveBytes; }
uint64_t PeakBytes() { return H().peakBytes; }
void ResetPeakBytes() { H().peakBytes = H().liveBytes; }

long BlockSize(OsHandle mem) {
  auto it = H().blocks.find((uintptr_t)mem);
  return it == H().blocks.end() ? -1 : (long)it->second.size;
}

int BlockLocks(OsHandle mem) {
  auto it = H().blocks.find((uintptr_t)mem);
  return it == H().blocks.end() ? -1 : it->second.locks;
}

static void account(int64_t delta) {
  Heap& h = H();
  h.liveBytes = (uint64_t)((int64_t)h.liveBytes + delta);
  if (h.liveBytes > h.peakBytes) h.peakBytes = h.liveBytes;
}

OsHandle FakeGlobalAlloc(u32 flags, u32 bytes) {
  Heap& h = H();
  Block b;
  b.size = bytes;
  b.capacity = bytes;
  b.bytes = bytes ? (uint8_t*)calloc(bytes, 1) : nullptr;
  b.locks = 0;
  if (bytes && !b.bytes) return nullptr;
  (void)flags;
  uintptr_t id = h.next;
  h.next += 16;
  h.blocks[id] = b;
  account(bytes);
  return (OsHandle)id;
}

OsHandle FakeGlobalReAlloc(OsHandle mem, u32 bytes, u32 flags) {
  Heap& h = H();
  auto it = h.blocks.find((uintptr_t)mem);
  if (it == h.blocks.end()) {
    M().lastError = OS_ERROR_INVALID_HANDLE;
    return nullptr;
  }
  Block& b = it->second;
  // A locked moveable block may grow or shrink (keeping its handle), but it
  // cannot be discarded: re-sizing it to 0 fails, as on Windows.
  if (bytes == 0 && b.locks > 0) return nullptr;
  if (bytes > b.capacity) {
    // Grow the hidden capacity geometrically so that the fake itself never
    // makes a string's appends quadratic; the block's size stays exact.
    size_t capacity = std::max<size_t>(bytes, b.capacity * 2);
    uint8_t* grown = (uint8_t*)realloc(b.bytes, capacity);
    if (!grown) return nullptr;
    b.bytes = grown;
    b.capacity = capacity;
  }
  if (bytes > b.size && (flags & OS_GMEM_ZEROINIT)) memset(b.bytes + b.size, 0, bytes - b.size);
  account((int64_t)bytes - (int64_t)b.size);
  b.size = bytes;
  return mem;
}

void* FakeGlobalLock(OsHandle mem) {
  auto it = H().blocks.find((uintptr_t)mem);
  if (it == H().blocks.end()) return nullptr;
  Block& b = it->second;
  if (b.size == 0) return nullptr;  // a zero-size moveable block is discarded
  b.locks++;
  return b.bytes;
}

int FakeGlobalUnlock(OsHandle mem) {
  auto it = H().blocks.find((uintptr_t)mem);
  if (it == H().blocks.end()) return 0;
  if (it->second.locks > 0) it->second.locks--;
  return it->second.locks > 0;
}

OsHandle FakeGlobalFree(OsHandle mem) {
  Heap& h = H();
  auto it = h.blocks.find((uintptr_t)mem);
  if (it == h.blocks.end()) return mem;
  account(-(int64_t)it->second.size);
  free(it->second.bytes);
  h.blocks.erase(it);
  return nullptr;
}

// --- system

void SetCommandLine(const std::string& line) { M().commandLine = line; }
void SetModulePath(const std::string& path) {
  M().modulePath = path;
  M().modulePathWide.clear();
}
void SetModulePathW(const std::u16string& path) {
  M().modulePathWide = path;
  M().modulePath = NarrowOf(std::basic_string<OsWideChar>(path.begin(), path.end()).c_str());
}
void SetPlatform(u32 platformId) { M().platform = platformId; }
void SetGetVersionFails(bool fails) { M().versionFails = fails; }
void SetWindowsDirectory(const std::string& dir) { M().windowsDirectory = dir; }
void SetShortPath(const std::string& longPath, const std::string& shortPath) {
  M().shortPaths[Fold(longPath)] = shortPath;
}
void SetMoveFileExFails(bool fails, u32 error) {
  M().moveFileFails = fails;
  M().moveFileError = error;
}
const std::vector<std::string>& PendingDeletions() { return M().pending; }
std::string CurrentDirectory() { return M().currentDirectory; }
void HoldMutex(const std::string& name) { M().heldMutexes.insert(name); }
std::vector<std::string> CreatedMutexes() { return M().createdMutexes; }

u32 FakeGetLastError() { return M().lastError; }

const char* FakeGetCommandLineA() { return M().commandLine.c_str(); }

std::u16string ModulePathWide() {
  Machine& m = M();
  return m.modulePathWide.empty() ? WidenOf(m.modulePath) : m.modulePathWide;
}

// As Windows from Vista on: a path that does not fit is cut to size - 1
// characters and terminated, and the result is `size` with
// ERROR_INSUFFICIENT_BUFFER. (Windows XP returns the same count without the
// terminator: instrument's unterminated results play that.)
template <class C>
u32 copyModulePath(const std::basic_string<C>& path, C* buffer, u32 size) {
  Machine& m = M();
  if (size == 0) return 0;
  if (path.size() >= size) {
    memcpy(buffer, path.data(), (size - 1) * sizeof(C));
    buffer[size - 1] = 0;
    m.lastError = OS_ERROR_INSUFFICIENT_BUFFER;
    return size;
  }
  memcpy(buffer, path.data(), path.size() * sizeof(C));
  buffer[path.size()] = 0;
  return (u32)path.size();
}

u32 FakeGetModuleFileNameA(OsInstance module, char* buffer, u32 size) {
  (void)module;
  // A unit the code page cannot write comes out as its default character.
  std::string path;
  for (char16_t unit : ModulePathWide()) path.push_back(unit < 0x100 ? (char)unit : '?');
  if (M().modulePathWide.empty()) path = M().modulePath;
  u32 n = copyModulePath(path, buffer, size);
  Note("GetModuleFileNameA = " + std::to_string(n));
  return n;
}

u32 FakeGetModuleFileNameW(OsInstance module, OsWideChar* buffer, u32 size) {
  (void)module;
  if (M().platform != OS_VER_PLATFORM_WIN32_NT) {
    Note("GetModuleFileNameW unavailable");
    M().lastError = OS_ERROR_CALL_NOT_IMPLEMENTED;
    return 0;
  }
  std::u16string path = ModulePathWide();
  u32 n = copyModulePath(std::basic_string<OsWideChar>(path.begin(), path.end()), buffer, size);
  Note("GetModuleFileNameW = " + std::to_string(n));
  return n;
}

int FakeMultiByteToWideChar(u32 codePage, u32 flags, const char* text, int bytes, OsWideChar* wide, int units) {
  (void)codePage;
  (void)flags;
  Machine& m = M();
  if (!text || bytes == 0 || units < 0) {
    m.lastError = OS_ERROR_INVALID_PARAMETER;
    return 0;
  }
  size_t n = bytes < 0 ? strlen(text) + 1 : (size_t)bytes;
  if (units == 0) return (int)n;
  if (n > (size_t)units) {
    m.lastError = OS_ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  for (size_t i = 0; i < n; ++i) wide[i] = (uint8_t)text[i];
  return (int)n;
}

std::string NarrowOf(const OsWideChar* wide) {
  std::string out;
  for (; *wide; ++wide) {
    u32 c = *wide;
    if (c < 0x100) {
      out.push_back((char)c);
    } else if (c < 0x800) {
      out.push_back((char)(0xC0 | (c >> 6)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    } else {
      out.push_back((char)(0xE0 | (c >> 12)));
      out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string WidenOf(const std::string& ansi) {
  std::u16string out;
  for (char c : ansi) out.push_back((char16_t)(uint8_t)c);
  return out;
}

int FakeGetVersionExA(OsVersionInfo* info) {
  Machine& m = M();
  Note("GetVersionExA size=" + std::to_string(info->dwOSVersionInfoSize));
  if (m.versionFails || info->dwOSVersionInfoSize != sizeof(OsVersionInfo)) {
    m.lastError = OS_ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  bool nt = m.platform == OS_VER_PLATFORM_WIN32_NT;
  info->dwMajorVersion = nt ? 6 : 4;
  info->dwMinorVersion = nt ? 1 : 10;
  info->dwBuildNumber = nt ? 7601 : 2222;
  info->dwPlatformId = m.platform;
  return 1;
}

unsigned FakeGetWindowsDirectoryA(char* buffer, unsigned size) {
  const std::string& dir = M().windowsDirectory;
  if (dir.size() + 1 > size) return (unsigned)dir.size() + 1;
  memcpy(buffer, dir.c_str(), dir.size() + 1);
  return (unsigned)dir.size();
}

u32 FakeGetShortPathNameA(const char* path, char* buffer, u32 size) {
  Machine& m = M();
  if (!Exists(path)) {
    m.lastError = OS_ERROR_FILE_NOT_FOUND;
    return 0;
  }
  auto it = m.shortPaths.find(Fold(path));
  std::string shortPath = it != m.shortPaths.end() ? it->second : std::string(path);
  if (shortPath.size() + 1 > size) return (u32)shortPath.size() + 1;
  memcpy(buffer, shortPath.c_str(), shortPath.size() + 1);
  return (u32)shortPath.size();
}

namespace {

int moveFileEx(const char* call, const char* from, const char* to, u32 flags) {
  Machine& m = M();
  Note(std::string(call) + " " + quoted(from) + " " + quoted(to) + " " + std::to_string(flags));
  if (m.moveFileFails) {
    m.lastError = m.moveFileError;
    return 0;
  }
  if (to == nullptr && (flags & OS_MOVEFILE_DELAY_UNTIL_REBOOT)) {
    m.pending.push_back(from ? from : "");
    return 1;
  }
  m.lastError = OS_ERROR_INVALID_PARAMETER;
  return 0;
}

}  // namespace

int FakeMoveFileExA(const char* from, const char* to, u32 flags) { return moveFileEx("MoveFileExA", from, to, flags); }

int FakeMoveFileExW(const OsWideChar* from, const OsWideChar* to, u32 flags) {
  if (M().platform != OS_VER_PLATFORM_WIN32_NT) {
    Note("MoveFileExW unavailable");
    M().lastError = OS_ERROR_CALL_NOT_IMPLEMENTED;
    return 0;
  }
  std::string narrowFrom = from ? NarrowOf(from) : "", narrowTo = to ? NarrowOf(to) : "";
  return moveFileEx("MoveFileExW", from ? narrowFrom.c_str() : nullptr, to ? narrowTo.c_str() : nullptr, flags);
}

void FakeSleep(u32 milliseconds) { Note("Sleep " + std::to_string(milliseconds)); }

OsHandle FakeCreateMutexA(void* security, int initialOwner, const char* name) {
  (void)security;
  (void)initialOwner;
  Machine& m = M();
  std::string n = name ? name : "";
  Note("CreateMutexA " + quoted(name));
  if (n.find('\\') != std::string::npos) {
    // The part before a backslash names an object namespace, and there is
    // none of that name.
    m.lastError = OS_ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  bool exists = m.heldMutexes.count(n) ||
                std::find(m.createdMutexes.begin(), m.createdMutexes.end(), n) != m.createdMutexes.end();
  m.createdMutexes.push_back(n);
  uintptr_t id = m.nextHandle;
  m.nextHandle += 4;
  HandleObject h;
  h.kind = kMutexHandle;
  h.key = n;
  m.handles[id] = h;
  m.lastError = exists ? OS_ERROR_ALREADY_EXISTS : 0;
  return (OsHandle)id;
}

int FakeCloseHandle(OsHandle object) {
  Machine& m = M();
  auto it = m.handles.find((uintptr_t)object);
  if (it == m.handles.end() || it->second.external) {
    m.lastError = OS_ERROR_INVALID_HANDLE;
    return 0;
  }
  bool file = it->second.kind == kFileHandle;
  std::string key = it->second.key;
  m.handles.erase(it);
  if (file) FinishPendingDelete(key);
  return 1;
}

int OpenHandles() {
  int n = 0;
  for (auto& h : M().handles)
    if (!h.second.external && h.second.kind != kMutexHandle) ++n;
  return n;
}

// --- processes

void AddProgram(const std::string& path, u32 exitCode) {
  AddFile(path, "MZ");
  Node& node = M().nodes[NormalisePath(path)];
  node.program = true;
  node.exitCode = exitCode;
}

const std::vector<ProcessStart>& ProcessStarts() { return M().starts; }

void QueueMessageDuringWait(unsigned message, uintptr_t wParam) {
  OsMsg msg = {};
  msg.message = message;
  msg.wParam = wParam;
  M().waitWakes.push_back(std::vector<OsMsg>(1, msg));
}

void QueueWakeDuringWait(const std::vector<unsigned>& messages) {
  std::vector<OsMsg> wake;
  for (unsigned message : messages) {
    OsMsg msg = {};
    msg.message = message;
    wake.push_back(msg);
  }
  M().waitWakes.push_back(wake);
}

void SetWaitFails(bool fails) { M().waitFails = fails; }
void SetGetExitCodeFails(bool fails) { M().exitCodeFails = fails; }
const std::vector<WaitCall>& WaitCalls() { return M().waits; }

int FakeCreateProcessA(const char* application, char* commandLine, void* processSecurity, void* threadSecurity,
                       int inheritHandles, u32 flags, void* environment, const char* directory, OsStartupInfo* startup,
                       OsProcessInfo* process) {
  Machine& m = M();
  ProcessStart start;
  start.securityNull = processSecurity == nullptr && threadSecurity == nullptr;
  start.startupRestZero = false;
  if (startup) {
    OsStartupInfo zero;
    memset(&zero, 0, sizeof zero);
    zero.cb = startup->cb;
    start.startupRestZero = memcmp(&zero, startup, sizeof zero) == 0;
  }
  start.application = application ? application : "";
  start.commandLineNull = commandLine == nullptr;
  start.inheritHandles = inheritHandles;
  start.flags = flags;
  if (environment) {
    const char* env = (const char*)environment;
    size_t i = 0;
    while (env[i] || env[i + 1]) ++i;
    start.environment.assign(env, i + 2);
  }
  start.directoryNull = directory == nullptr;
  start.startupCb = startup ? startup->cb : 0;
  m.starts.push_back(start);
  Note("CreateProcessA " + quoted(application));

  std::string key = NormalisePath(start.application);
  auto it = m.nodes.find(key);
  if (start.application.empty() || it == m.nodes.end()) {
    m.lastError = m.nodes.count(ParentOf(key)) ? OS_ERROR_FILE_NOT_FOUND : OS_ERROR_PATH_NOT_FOUND;
    return 0;
  }
  if (it->second.directory) {
    m.lastError = OS_ERROR_ACCESS_DENIED;
    return 0;
  }
  if (!it->second.program) {
    m.lastError = OS_ERROR_BAD_EXE_FORMAT;
    return 0;
  }
  HandleObject proc;
  proc.kind = kProcessHandle;
  proc.key = key;
  proc.exitCode = it->second.exitCode;
  uintptr_t pid = m.nextHandle;
  m.nextHandle += 4;
  m.handles[pid] = proc;
  HandleObject thread;
  thread.kind = kThreadHandle;
  thread.key = key;
  uintptr_t tid = m.nextHandle;
  m.nextHandle += 4;
  m.handles[tid] = thread;
  process->hProcess = (OsHandle)pid;
  process->hThread = (OsHandle)tid;
  process->dwProcessId = (u32)pid;
  process->dwThreadId = (u32)tid;
  return 1;
}

u32 FakeMsgWaitForMultipleObjects(u32 count, const OsHandle* handles, int waitAll, u32 milliseconds, u32 wakeMask) {
  Machine& m = M();
  Note("MsgWaitForMultipleObjects mask=" + std::to_string(wakeMask));
  WaitCall call;
  call.count = count;
  auto it = count && handles ? m.handles.find((uintptr_t)handles[0]) : m.handles.end();
  call.processHandle = it != m.handles.end() && it->second.kind == kProcessHandle;
  call.waitAll = waitAll;
  call.milliseconds = milliseconds;
  call.wakeMask = wakeMask;
  m.waits.push_back(call);
  if (m.waitFails || (count && !call.processHandle)) {
    m.lastError = OS_ERROR_INVALID_HANDLE;
    return OS_WAIT_FAILED;
  }
  // Each scripted wake-up comes before the program's end, whatever is
  // still in the queue: Windows wakes only for input that is new.
  if (!m.waitWakes.empty()) {
    for (const OsMsg& msg : m.waitWakes.front()) m.queue.push_back(msg);
    m.waitWakes.pop_front();
    return OS_WAIT_OBJECT_0 + count;
  }
  return OS_WAIT_OBJECT_0;
}

int FakeGetExitCodeProcess(OsHandle process, u32* code) {
  Machine& m = M();
  Note("GetExitCodeProcess");
  auto it = m.handles.find((uintptr_t)process);
  if (m.exitCodeFails || it == m.handles.end() || it->second.kind != kProcessHandle) {
    m.lastError = OS_ERROR_INVALID_HANDLE;
    return 0;
  }
  // A wait that failed leaves the program running.
  *code = m.waitFails ? OS_STILL_ACTIVE : it->second.exitCode;
  return 1;
}

}  // namespace fake

#define FAKE_ENTRY(ret, name, params, args, fault) fake::Fake##name,
const OsTable g_fakeOs = {OS_CALLS(FAKE_ENTRY, 0)};
#undef FAKE_ENTRY
