// The uninstaller's own path under Wine: a path the MAX_PATH buffer cuts is
// never read (a file planted at the cut would hand the run another
// package); a folder the ANSI code page cannot write is read through the
// wide-character calls; a product name with a backslash still takes the
// single-instance lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver.h"

namespace {

std::wstring widen(const std::string& s) {
  std::wstring out;
  for (char c : s) out.push_back((wchar_t)(unsigned char)c);
  return out;
}

// Creates every folder of `dir` that is missing; long paths through "\\?\".
void makeDirectories(const std::wstring& dir) {
  for (size_t at = dir.find(L'\\', 3); at != std::wstring::npos; at = dir.find(L'\\', at + 1))
    CreateDirectoryW((L"\\\\?\\" + dir.substr(0, at)).c_str(), nullptr);
  CreateDirectoryW((L"\\\\?\\" + dir).c_str(), nullptr);
}

bool writeWide(const std::wstring& path, const std::string& bytes) {
  HANDLE f = CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  BOOL ok = WriteFile(f, bytes.data(), (DWORD)bytes.size(), &done, nullptr);
  CloseHandle(f);
  return ok && done == bytes.size();
}

// Starts the program at a wide path, as Explorer would.
e2e::Process startWide(const std::wstring& exe, const std::wstring& args) {
  e2e::Process p;
  std::wstring line = L"\"" + exe + L"\" " + args;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // A path of MAX_PATH characters or more cannot be named whole (Wine
  // answers 123): the program is named in its folder, made current for
  // the start, and the system puts the two together.
  std::wstring application = exe;
  wchar_t saved[MAX_PATH] = {0};
  GetCurrentDirectoryW(MAX_PATH, saved);
  if (exe.size() >= MAX_PATH) {
    size_t slash = exe.rfind(L'\\');
    if (!SetCurrentDirectoryW(exe.substr(0, slash).c_str())) ADD_FAILURE() << "SetCurrentDirectoryW " << GetLastError();
    application = exe.substr(slash + 1);
  }
  BOOL started = CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetCurrentDirectoryW(saved);
  if (!started) {
    ADD_FAILURE() << "CreateProcessW failed with " << GetLastError();
    return p;
  }
  CloseHandle(pi.hThread);
  p.process = pi.hProcess;
  p.pid = pi.dwProcessId;
  p.exe = "uninstall.exe";
  return p;
}

pack::PackageSpec removing(const std::string& file, const std::string& product) {
  pack::PackageSpec pkg;
  pkg.productName = product;
  pkg.files = {file};
  return pkg;
}

class OwnPath : public ::testing::Test {
 protected:
  void SetUp() override { dir = e2e::NewTestDir(); }
  std::string dir;
};

// Own paths of 259 characters (the longest the buffer holds), 260 (the
// buffer is full: cut) and 266; the file at the 259-character cut is
// planted and would delete the victim. Silent runs, and one with windows
// for the message.
TEST_F(OwnPath, APathTheBufferCutsReadsNoPackageAndDoesNothing) {
  std::string victim = dir + "\\victim.txt";
  std::string listed = dir + "\\listed.txt";
  struct Case {
    size_t length;
    bool read;
  } cases[] = {{259, true}, {260, false}, {266, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    e2e::MakeFile(victim, "mine");
    e2e::MakeFile(listed, "listed");
    // dir\dddd...\dddd\uninstall.exe, exactly c.length characters.
    std::wstring own = widen(dir) + L"\\" + std::to_wstring(c.length);
    const std::wstring name = L"\\uninstall.exe";
    while (own.size() + name.size() < c.length) own += own.size() % 50 == 49 ? L'\\' : L'd';
    if (own.back() == L'\\') own.back() = L'e';
    std::wstring folder = own;
    own += name;
    ASSERT_EQ(own.size(), c.length);
    makeDirectories(folder);
    ASSERT_TRUE(writeWide(own, pack::BuildUninstaller(e2e::ReadStub(), removing(listed, "OwnPathReal"))));
    if (!c.read) {
      ASSERT_TRUE(writeWide(own.substr(0, 259), pack::BuildUninstaller(e2e::ReadStub(), removing(victim, "Planted"))));
    }

    e2e::Process p = startWide(own, L"/SILENT /NOREMOVE");
    ASSERT_NE(p.process, nullptr);
    unsigned code = 0;
    ASSERT_TRUE(e2e::WaitExit(p, 30000, &code));
    EXPECT_TRUE(e2e::FileExists(victim)) << "the planted package was read";
    EXPECT_EQ(code, c.read ? 1u : 0u);
    EXPECT_EQ(e2e::FileExists(listed), !c.read);

    if (c.length == 266) {
      e2e::Process shown = startWide(own, L"/NOREMOVE");
      HWND box = e2e::WaitMessageBox(shown, "Couldn't read uninstallation information. Aborting.");
      ASSERT_NE(box, nullptr) << e2e::DescribeWindows(shown.pid);
      PostMessageA(box, WM_COMMAND, IDOK, 0);
      ASSERT_TRUE(e2e::WaitExit(shown, 30000, &code));
      EXPECT_EQ(code, 0u);
      EXPECT_TRUE(e2e::FileExists(victim));
    }
  }
}

// A folder named in Hangul on a machine whose ANSI code page is 1252: the
// ANSI path holds '?' where the name is, which names no file.
TEST_F(OwnPath, AFolderOutsideTheCodePageIsReadAndScheduledThroughTheWidePath) {
  if (GetACP() != 1252) GTEST_SKIP() << "wants ANSI code page 1252, this machine has " << GetACP();
  std::string listed = dir + "\\listed.txt";
  e2e::MakeFile(listed, "listed");
  std::wstring folder = widen(dir) + L"\\\uD55C\uAE00";
  std::wstring own = folder + L"\\uninstall.exe";
  makeDirectories(folder);
  ASSERT_TRUE(writeWide(own, pack::BuildUninstaller(e2e::ReadStub(), removing(listed, "OwnPathHangul"))));
  char ansi[MAX_PATH] = {0};
  WideCharToMultiByte(CP_ACP, 0, own.c_str(), -1, ansi, MAX_PATH, nullptr, nullptr);
  ASSERT_EQ(GetFileAttributesA(ansi), INVALID_FILE_ATTRIBUTES) << "the ANSI form should name no file: " << ansi;

  e2e::Process p = startWide(own, L"/SILENT");
  ASSERT_NE(p.process, nullptr);
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(p, 30000, &code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(e2e::FileExists(listed));

  // The deletion at the next start names the file by its wide path.
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                          KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  std::wstring data;
  if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    data.resize(size / 2 + 1);
    RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, (BYTE*)&data[0], &size);
  }
  RegCloseKey(key);
  EXPECT_NE(data.find(L"\\??\\" + own), std::wstring::npos) << "no pending deletion of the uninstaller";
}

// Measured: a backslash in a mutex name names an object namespace, and
// CreateMutexA fails (ERROR_PATH_NOT_FOUND under Wine); the lock name of
// such a product replaces it, so a second run still ends quietly.
TEST_F(OwnPath, AProductNameWithABackslashStillKeepsASecondRunOut) {
  HANDLE plain = CreateMutexA(nullptr, TRUE, "vemo_Back\\slash_mutex");
  DWORD plainError = GetLastError();
  EXPECT_EQ(plain, nullptr) << "a name with a backslash was taken";
  EXPECT_NE(plainError, 0u);
  if (plain) CloseHandle(plain);

  std::string listed = dir + "\\listed.txt";
  e2e::MakeFile(listed, "listed");
  std::string exe = dir + "\\uninstall.exe";
  e2e::WriteUninstaller(exe, removing(listed, "Back\\slash"));
  e2e::Process first = e2e::Start(exe, "/NOREMOVE");
  HWND question = e2e::WaitMessageBox(first, "This will remove Back\\slash from your system, do you want to continue?");
  ASSERT_NE(question, nullptr) << e2e::DescribeWindows(first.pid);

  // The first run holds the lock while it asks: the second ends at once.
  e2e::Process second = e2e::Start(exe, "/NOREMOVE");
  unsigned code = 99;
  ASSERT_TRUE(e2e::WaitExit(second, 30000, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(e2e::FileExists(listed));
  e2e::Kill(first);
}

}  // namespace
