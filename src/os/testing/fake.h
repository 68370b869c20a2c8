// Setup and inspection API of the in-memory Windows (g_fakeOs) for host tests.
//
// The fake holds a case-insensitive file system with attributes, times,
// version resources and share modes, a registry with the four roots, named
// mutexes, scripted programs, and a scripted user: answers to message boxes
// and dialogs, and the messages the final loop receives. It follows the
// Windows behaviour that the OS contract tests check on both sides.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "os/os.h"

namespace fake {

// Empties the machine (files, registry, windows, scripts, handles), starts
// the journal afresh (instrument::StartJournal) and restores the defaults: NT platform, C:\windows, current directory
// C:\, module path C:\app\uninstall.exe, command line "uninstall.exe". Memory blocks are not touched: strings live
// across tests.
void Reset();

// --- memory blocks
int LiveBlocks();
uint64_t LiveBytes();
uint64_t PeakBytes();
void ResetPeakBytes();
// A live block's size in bytes and its lock count; -1 for a handle that is
// no live block (never allocated, or freed).
long BlockSize(OsHandle mem);
int BlockLocks(OsHandle mem);

// --- system
void SetCommandLine(const std::string& line);
void SetModulePath(const std::string& path);
// A module path with characters the fake's code page (Latin-1) cannot
// write: GetModuleFileNameA gives '?' for them; the file system names the
// file by the path's narrow form (those characters as UTF-8).
void SetModulePathW(const std::u16string& path);
void SetPlatform(u32 platformId);  // OS_VER_PLATFORM_WIN32_NT or _WINDOWS
void SetGetVersionFails(bool fails);
void SetWindowsDirectory(const std::string& dir);
void SetShortPath(const std::string& longPath, const std::string& shortPath);
// MoveFileExA(path, NULL, MOVEFILE_DELAY_UNTIL_REBOOT) succeeds and records
// the path unless told to fail with `error`.
void SetMoveFileExFails(bool fails, u32 error = OS_ERROR_ACCESS_DENIED);
const std::vector<std::string>& PendingDeletions();
std::string CurrentDirectory();
// Another process holds the named mutex.
void HoldMutex(const std::string& name);
std::vector<std::string> CreatedMutexes();

// --- files and directories (paths as Windows takes them)
void AddDirectory(const std::string& path);  // parents are created too
void AddFile(const std::string& path, const std::string& bytes = "", u32 attributes = OS_FILE_ATTRIBUTE_ARCHIVE);
// A symbolic link (a junction, for a folder) at `path`, pointing to
// `target`, which need not exist. Calls on paths through it reach the
// target, as on Windows; the last component of a path is followed by
// CreateFileA (unless FILE_FLAG_OPEN_REPARSE_POINT) and CopyFileA, while
// GetFileAttributesA, SetFileAttributesA, DeleteFileA and RemoveDirectoryA
// act on the link itself.
void AddLink(const std::string& path, const std::string& target, bool directory);
// GetFinalPathNameByHandleA and SetFileInformationByHandle fail with
// ERROR_CALL_NOT_IMPLEMENTED, as on the systems before Vista.
void SetFinalPathsMissing(bool missing);
// SetFileInformationByHandle alone fails with ERROR_CALL_NOT_IMPLEMENTED, as
// in the tool's dry run, which lets no change through a handle reach the
// machine.
void SetHandleChangesMissing(bool missing);
// Opening the file or folder with any of these access bits fails with 5,
// and so do the calls by path that need them (DeleteFileA and
// RemoveDirectoryA DELETE, SetFileAttributesA FILE_WRITE_ATTRIBUTES,
// CopyFileA GENERIC_READ of its source and GENERIC_WRITE of its target), as
// when an ACL grants the account less.
void DenyFileAccess(const std::string& path, u32 deniedAccess);
// Renames a file or folder (with everything below it) as another process
// would; handles open on it follow it to its new name, as on Windows.
void MoveTree(const std::string& from, const std::string& to);
// The bytes IsDBCSLeadByte takes for lead bytes, as in a double-byte ANSI
// code page (none by default, as in 1252).
void SetLeadBytes(const std::string& leadBytes);
// A write through a handle stamps the file with the machine's clock (one
// fixed time, other than any a test sets), as Windows does.
void SetWriteTime(const std::string& path, OsFileTime time);
// A version resource lives in a real file's bytes: a file emptied or cut
// through a handle loses it, and a file written through a handle to the
// very bytes of the file read last takes that file's version.
void SetVersion(const std::string& path, u32 ms, u32 ls);
bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
std::string FileBytes(const std::string& path);
u32 Attributes(const std::string& path);
// The last-write time ({0, 0} when nothing is at the path).
OsFileTime WriteTime(const std::string& path);
// Another process holds the file or directory open for reading with this
// share mode (without FILE_SHARE_DELETE it cannot be deleted; with it, a
// deletion waits for the release). Returns the hold's id, 0 when nothing is
// at the path.
int HoldOpen(const std::string& path, u32 shareMode);
void ReleaseHold(int id);
// Each ReadFile of the file delivers at most `bytes` bytes, as when the file
// shrinks while it is read.
void LimitReads(const std::string& path, u32 bytes);
void ReleaseHolds();
// Every path of the machine, upper-cased, sorted: for "nothing else touched".
std::vector<std::string> ListTree();
// Handles the program opened and has not closed (mutexes excluded).
int OpenHandles();

// --- programs for CreateProcessA
void AddProgram(const std::string& path, u32 exitCode);
struct ProcessStart {
  std::string application;
  bool commandLineNull;
  int inheritHandles;
  u32 flags;
  std::string environment;  // the bytes up to and including the double NUL
  bool directoryNull;
  u32 startupCb;
  bool securityNull;     // both security attributes
  bool startupRestZero;  // every STARTUPINFOA field but cb
};
const std::vector<ProcessStart>& ProcessStarts();
// Messages that arrive while the program runs: each wakes the wait once.
void QueueMessageDuringWait(unsigned message, uintptr_t wParam = 0);
// One wake-up of the wait that finds all of `messages` in the queue (none:
// woken, but nothing is waiting).
void QueueWakeDuringWait(const std::vector<unsigned>& messages);
void SetWaitFails(bool fails);
void SetGetExitCodeFails(bool fails);
struct WaitCall {
  u32 count;
  bool processHandle;  // the first handle is a started program's process
  int waitAll;
  u32 milliseconds;
  u32 wakeMask;
};
const std::vector<WaitCall>& WaitCalls();

// --- registry (root is one of the OS_HKEY_* constants; paths without root)
void AddKey(OsKey root, const std::string& path);
void SetValue(OsKey root, const std::string& path, const std::string& name, u32 type, const std::string& data);
void SetDword(OsKey root, const std::string& path, const std::string& name, u32 value);
bool KeyExists(OsKey root, const std::string& path);
bool ValueExists(OsKey root, const std::string& path, const std::string& name);
// The value's bytes; empty when missing.
std::string ValueData(OsKey root, const std::string& path, const std::string& name);
u32 ValueDword(OsKey root, const std::string& path, const std::string& name);
// Opening the key (by any route) with any of these access bits fails with 5.
void DenyKey(OsKey root, const std::string& path, u32 deniedAccess);
// Key handles the program opened and has not closed.
int OpenKeys();
// Every key and value as text lines, sorted: for "nothing else touched".
std::vector<std::string> DumpRegistry();

// --- the user
// Answers given to message boxes, in order; when none is left a box answers
// IDYES for MB_YESNO and IDOK otherwise.
void QueueMessageBoxAnswer(int answer);
struct MessageBoxShown {
  OsWindow owner;
  std::string text;
  std::string caption;
  unsigned type;
};
const std::vector<MessageBoxShown>& MessageBoxes();
// Answers of modal dialogs (DialogBoxParamA), in order; none left gives -1,
// as a dialog that could not be created.
void QueueDialogAnswer(intptr_t answer);
struct DialogShown {
  int templateId;
  OsWindow owner;
  std::string param;  // the parameter as a NUL-terminated text
};
const std::vector<DialogShown>& Dialogs();

// The modeless windows the program created, by CreateDialogParamA.
struct Control {
  int id;
  std::string text;
  bool visible;
  bool enabled;
  bool defaultButton;
};
struct Window {
  int templateId;
  OsWindow owner;
  std::vector<Control> controls;
  int focusId;
};
int WindowCount();
const Window& WindowAt(int index);
const Control* FindControl(int windowIndex, int id);
void SetCreateDialogFails(bool fails);

// Posts a message to the thread's queue now (WM_QUIT with wParam as code).
void PostThreadMessage(unsigned message, uintptr_t wParam = 0);
// Called after every call the fake answers, with a short description such as
// "ShowWindow 1012 1": lets a test act at a given moment of the run.
void SetHook(std::function<void(const std::string& event)> hook);
// When the program waits for a message and none is queued, the user closes
// the window: the fake posts WM_QUIT with this code (default 1).
void SetCloseCode(uintptr_t code);
int WaitMessageCalls();

// The fake journals nothing of its own: it describes every call it answers,
// as "Name arg arg ... = result", to the instrument layer's journal
// (instrument::Described), with or without the layer installed.

}  // namespace fake
