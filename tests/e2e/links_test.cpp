// Links planted inside an installation, the way an account that may write
// there would plant them, against the real uninstall.exe: nothing outside
// is deleted, changed or copied through them, what is refused is listed in
// Details, and an unlinked tree beside them goes as it always did.
//
// Under Wine, links are Unix symbolic links inside the prefix
// (CreateSymbolicLinkA returns success and makes nothing), made here with
// the system's own symlink call. Measured with Wine 8.0 on a 32-bit prefix:
// - a link to a folder reports FILE_ATTRIBUTE_REPARSE_POINT by path
//   (0x410); a link to a file reports plain 0x20; through a handle neither
//   shows the bit;
// - CreateFileA follows every link, also the last component with
//   FILE_FLAG_OPEN_REPARSE_POINT (Windows would open the link itself), and
//   GetFinalPathNameByHandleA then gives the target's path ("\\?\C:\...");
//   an unlinked path gives itself back;
// - DeleteFileA on a file link deletes the target and leaves the link, and
//   RemoveDirectoryA on a folder link removes the (empty) target folder:
//   under Wine a listed link must be refused as well, where Windows would
//   remove the link itself;
// - a folder opened without FILE_SHARE_DELETE cannot be renamed (32).
// On Windows the test makes symbolic links with CreateSymbolicLinkA, and
// skips when the account may not.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver.h"
#include "os/os.h"
#include "package/writer.h"
#include "phases/path_check.h"
#include "phases/phases.h"
#include "text/byte_string.h"

namespace {

const char kCaption[] = "Velmor Uninstaller";

typedef char*(__cdecl* UnixNameProc)(const WCHAR*);

UnixNameProc unixName() {
  return (UnixNameProc)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
}

std::string unixPath(const std::string& path) {
  WCHAR wide[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH);
  char* name = unixName()(wide);
  std::string out = name ? name : "";
  if (name) HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// The link's Unix name is made from its folder's, which exists: Wine's name
// for a path that names nothing may come from what stood there before.
std::string unixLinkPath(const std::string& link) {
  size_t slash = link.find_last_of('\\');
  return unixPath(link.substr(0, slash)) + "/" + link.substr(slash + 1);
}

#if defined(__i386__)
// Calls of the Linux kernel, which a Wine process is a process of:
// symlink(2) (83) and rename(2) (38).
long unixCall(long number, const char* first, const char* second) {
  long result;
  __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(first), "c"(second) : "memory");
  return result;
}
#endif

// A link at `link` to `target` (a folder when `folder`); false when this
// system or account cannot make one.
bool plantLink(const std::string& link, const std::string& target, bool folder) {
#if defined(__i386__)
  if (unixName()) return unixCall(83, unixPath(target).c_str(), unixLinkPath(link).c_str()) == 0;
#endif
  typedef BOOLEAN(WINAPI * SymlinkProc)(LPCSTR, LPCSTR, DWORD);
  SymlinkProc make = (SymlinkProc)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateSymbolicLinkA");
  return make && make(link.c_str(), target.c_str(), folder ? 1 : 0);
}

// Takes a planted link away again, itself and not what it points to (under
// Wine, RemoveDirectoryA and DeleteFileA would reach the target).
void removeLink(const std::string& link) {
#if defined(__i386__)
  if (unixName()) {
    unixCall(10, unixLinkPath(link).c_str(), nullptr);  // unlink(2)
    return;
  }
#endif
  if (!RemoveDirectoryA(link.c_str())) DeleteFileA(link.c_str());
}

// A folder of its own for one test: the driver's names repeat when Wine
// hands out the same process id again, and a link left by an earlier run
// would lead this one astray.
std::string freshDir() {
  std::string dir = e2e::NewTestDir() + "\\" + std::to_string(GetTickCount());
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

// Moves a folder away. Under Wine from the Unix side: after MoveFileA had
// reported success on the folder of the running program, a link made at the
// old name failed with EEXIST (seen twice, not looked into further).
bool moveAway(const std::string& from, const std::string& to) {
#if defined(__i386__)
  if (unixName()) return unixCall(38, unixPath(from).c_str(), unixLinkPath(to).c_str()) == 0;
#endif
  return MoveFileA(from.c_str(), to.c_str()) != 0;
}

// Runs the uninstaller with the GUI, answers Yes to both questions, and
// returns the Details text ("" when nothing was listed).
std::string runAndReadDetails(const std::string& exe, const std::string& args,
                              const std::function<void()>& beforeYes = nullptr) {
  e2e::Process p = e2e::Start(exe, args);
  HWND box = e2e::WaitDialog(p, kCaption, 0xFFFF);
  EXPECT_NE(box, nullptr) << "no confirmation";
  if (!box) {
    e2e::Kill(p);
    return "";
  }
  if (beforeYes) beforeYes();
  e2e::Click(box, IDYES);
  HWND progress = e2e::WaitDialog(p, kCaption, 1016);
  EXPECT_NE(progress, nullptr) << "no progress window";
  if (!progress) {
    e2e::Kill(p);
    return "";
  }
  // The backup question, when the package has backups.
  e2e::WaitFor(
      [&] {
        for (HWND w : e2e::VisibleWindows(p))
          if (w != progress && e2e::MessageBoxText(w).find("backup copies") != std::string::npos) {
            e2e::Click(w, IDYES);
            return true;
          }
        return e2e::SummaryShown(progress);
      },
      20000);
  EXPECT_TRUE(e2e::WaitFor([&] { return e2e::SummaryShown(progress); }, 20000))
      << "no summary: " << e2e::DescribeWindows(GetProcessId(p.process));
  std::string details;
  if (e2e::ItemVisible(progress, 1000)) {
    e2e::Click(progress, 1000);
    HWND window = e2e::WaitDialog(p, "Details", 1009);
    EXPECT_NE(window, nullptr) << "no Details window";
    if (window) {
      details = e2e::ItemText(window, 1009);
      e2e::Click(window, IDOK);
      e2e::WaitGone(window);
    }
  }
  e2e::Click(progress, 1017);
  unsigned code = 0;
  EXPECT_TRUE(e2e::WaitExit(p, 10000, &code)) << "Close did not end the run";
  EXPECT_EQ(code, 1u);
  return details;
}

TEST(Links, PlantedLinksLeadNowhereAndTheUnlinkedTreeGoesAsBefore) {
  const std::string dir = freshDir();
  const std::string exe = dir + "\\uninstall.exe";
  const std::string app = dir + "\\app";
  const std::string outside = dir + "\\outside";
  // What the links point to: someone else's files, outside the installation.
  e2e::MakeFile(outside + "\\middle\\mid.txt", "mid", FILE_ATTRIBUTE_READONLY);
  e2e::MakeFile(outside + "\\atfolder\\at.txt", "at");
  e2e::MakeFile(outside + "\\item.txt", "item");
  e2e::MakeFile(outside + "\\backups\\sys.dll", "user's dll");
  // The unlinked control tree.
  e2e::MakeFile(app + "\\plain\\a.txt", "a");
  e2e::MakeFile(app + "\\plain\\ro.txt", "r", FILE_ATTRIBUTE_READONLY);
  e2e::MakeDirectory(app);
  // A link in the middle of a listed path, at a listed folder, as a listed
  // item, and in the path of a backup copy.
  if (!plantLink(app + "\\sub", outside + "\\middle", true)) GTEST_SKIP() << "this account cannot make links";
  ASSERT_TRUE(plantLink(app + "\\data", outside + "\\atfolder", true));
  ASSERT_TRUE(plantLink(app + "\\item.txt", outside + "\\item.txt", false));
  ASSERT_TRUE(plantLink(app + "\\bak", outside + "\\backups", true));
  // A link above the installation, as the system's own profile links are
  // (C:\users\<name>\Documents is one under Wine, to the Unix home, on
  // another drive letter): followed, and the installation below it goes.
  e2e::MakeFile(dir + "\\real-profile\\app2\\b.txt", "b");
  ASSERT_TRUE(plantLink(dir + "\\profile", dir + "\\real-profile", true));

  pack::PackageSpec pkg;
  pkg.productName = "Links";
  const std::string mid = app + "\\sub\\mid.txt", at = app + "\\data\\at.txt", item = app + "\\item.txt";
  pkg.files = {mid, at, item, app + "\\plain\\a.txt", app + "\\plain\\ro.txt", dir + "\\profile\\app2\\b.txt"};
  pkg.directories = {app + "\\plain", app + "\\bak", app + "\\data", app, dir + "\\profile\\app2"};
  pkg.backups = {pack::BackupLine(app + "\\bak\\sys.dll", dir + "\\system\\sys.dll", 0, 0, 0, 0)};
  e2e::MakeDirectory(dir + "\\system");
  e2e::WriteUninstaller(exe, pkg);

  std::string details = runAndReadDetails(exe, "/NOREMOVE");

  EXPECT_EQ(e2e::ReadFileBytes(outside + "\\middle\\mid.txt"), "mid");
  EXPECT_EQ(GetFileAttributesA((outside + "\\middle\\mid.txt").c_str()) & FILE_ATTRIBUTE_READONLY,
            (DWORD)FILE_ATTRIBUTE_READONLY)
      << "its attributes were changed through the link";
  EXPECT_EQ(e2e::ReadFileBytes(outside + "\\atfolder\\at.txt"), "at");
  EXPECT_EQ(e2e::ReadFileBytes(outside + "\\item.txt"), "item");
  EXPECT_TRUE(e2e::FileExists(outside + "\\backups"));
  EXPECT_FALSE(e2e::FileExists(dir + "\\system\\sys.dll")) << "a backup was copied through a link";
  EXPECT_FALSE(e2e::FileExists(app + "\\plain"));
  EXPECT_FALSE(e2e::FileExists(dir + "\\real-profile\\app2"));
  EXPECT_TRUE(e2e::FileExists(dir + "\\real-profile"));

  if (e2e::UnderWine()) {
    // Wine reaches the target even through a listed link: that is refused too.
    EXPECT_EQ(details, "Couldn't delete following files:\r\n" + mid + "\r\n" + at + "\r\n" + item + "\r\n\r\n" +
                           "Couldn't remove following directories:\r\n" + app + "\\bak\r\n" + app + "\\data\r\n" + app +
                           "\r\n");
  } else {
    // Windows removes the listed link and the listed folder links as links.
    EXPECT_FALSE(e2e::FileExists(item));
    EXPECT_EQ(details, "Couldn't delete following files:\r\n" + mid + "\r\n" + at + "\r\n\r\n" +
                           "Couldn't remove following directories:\r\n" + app + "\r\n");
  }
  for (const char* link : {"\\sub", "\\data", "\\item.txt", "\\bak"}) removeLink(app + link);
  removeLink(dir + "\\profile");
}

TEST(Links, ASwappedOwnFolderIsNotScheduledForDeletion) {
  if (!e2e::UnderWine()) GTEST_SKIP() << "renaming the running program's folder needs Wine";
  const std::string dir = freshDir();
  const std::string own = dir + "\\SR";
  const std::string exe = own + "\\uninstall.exe";
  e2e::MakeFile(dir + "\\other\\uninstall.exe", "someone else's program");
  e2e::MakeDirectory(own);
  pack::PackageSpec pkg;
  pkg.productName = "Links Swap";
  e2e::WriteUninstaller(exe, pkg);

  bool swapped = false;
  std::string details = runAndReadDetails(exe, "", [&] {
    // While the question is open: the folder is moved away and a link to
    // another folder put in its place.
    // The running program's folder may still be held for a moment after
    // its start: the move is tried for a while.
    bool moved = moveAway(own, dir + "\\SR-moved");
    swapped = moved && plantLink(own, dir + "\\other", true);
    if (!swapped) ADD_FAILURE() << "swap failed, error " << GetLastError();
  });
  ASSERT_TRUE(swapped);

  EXPECT_EQ(details, "Couldn't delete following files:\r\n" + exe + "\r\n");
  HKEY key;
  std::string pending;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &key) == ERROR_SUCCESS) {
    DWORD size = 0;
    if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      pending.resize(size);
      RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, (BYTE*)&pending[0], &size);
    }
    RegCloseKey(key);
  }
  for (char& c : pending) c = (char)tolower((unsigned char)c);
  std::string named = exe;
  for (char& c : named) c = (char)tolower((unsigned char)c);
  EXPECT_EQ(pending.find(named), std::string::npos) << "scheduled through the link";
  EXPECT_EQ(e2e::ReadFileBytes(dir + "\\other\\uninstall.exe"), "someone else's program");
  removeLink(own);
}

// The race between the check and the change, run here with the removal's
// own phases over the real calls: the real table is wrapped so that right
// after the system has told the item's real path, the item's folder is
// moved away and a link to a victim's folder put in its place. The change
// goes through the checked handle, so the victim is untouched.
// Measured under Wine 8.0: the attribute change reaches the moved file;
// the deletion through the handle is then carried out by name when the
// handle closes, and Wine, seeing another file under that name, deletes
// neither: the moved item stays, the victim with it. Windows deletes the
// object the handle holds, the moved item.
namespace race {

const OsTable* real;
std::string item, folder, moved, target;
bool swapped;

u32 SwapAfterTheCheck(OsHandle file, char* buffer, u32 size, u32 flags) {
  u32 n = real->GetFinalPathNameByHandleA(file, buffer, size, flags);
  std::string got = n && n < size ? std::string(buffer, n) : "";
  std::string want = "\\\\?\\" + item;
  bool same = got.size() == want.size() &&
              CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, got.c_str(), -1, want.c_str(), -1) == CSTR_EQUAL;
  if (same && !swapped) swapped = moveAway(folder, moved) && plantLink(folder, target, true);
  return n;
}

}  // namespace race

TEST(Links, AFolderSwappedBetweenTheCheckAndTheChangeLeadsItNowhere) {
  struct Case {
    const char* what;
    bool directory;
    bool held;  // held without delete sharing: only the read-only bit goes
  } cases[] = {
      {"a file deleted", false, false},
      {"a folder removed", true, false},
      {"a read-only bit cleared", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = freshDir() + (c.directory ? "\\d" : c.held ? "\\h" : "\\f");
    const std::string app = dir + "\\app", victims = dir + "\\victims";
    const std::string name = c.directory ? "inner" : "victim.txt";
    race::item = app + "\\data\\" + name;
    race::folder = app + "\\data";
    race::moved = app + "\\moved";
    race::target = victims;
    race::swapped = false;
    if (c.directory) {
      e2e::MakeDirectory(race::item);
      e2e::MakeDirectory(victims + "\\" + name);
    } else {
      e2e::MakeFile(race::item, "ours", FILE_ATTRIBUTE_READONLY);
      e2e::MakeFile(victims + "\\" + name, "victim", FILE_ATTRIBUTE_READONLY);
    }
    HANDLE hold = c.held ? CreateFileA(race::item.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;

    race::real = g_os;
    OsTable wrapped = *g_os;
    wrapped.GetFinalPathNameByHandleA = race::SwapAfterTheCheck;
    g_os = &wrapped;
    ByteString folders((race::folder + "\r\n" + app + "\r\n").c_str());
    ByteString listed((race::item + "\r\n").c_str());
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
    SetInstallationFolders(folders);
    if (c.directory)
      RemoveDirectories(listed);
    else
      RemoveFiles(listed);
    ForgetInstallationFolders();
    g_os = race::real;
    if (hold != INVALID_HANDLE_VALUE) CloseHandle(hold);

    if (!race::swapped) {
      removeLink(race::folder);
      // Windows may refuse to move a folder with a file open in it, or the
      // account to make a link: then there is no race to run.
      if (!e2e::UnderWine()) GTEST_SKIP() << "the folder could not be swapped here";
      FAIL() << "the folder was not swapped after the check";
    }
    const std::string victim = victims + "\\" + name;
    ASSERT_TRUE(e2e::FileExists(victim)) << "removed through the link";
    if (!c.directory) {
      EXPECT_EQ(e2e::ReadFileBytes(victim), "victim");
      EXPECT_NE(GetFileAttributesA(victim.c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << "changed through the link";
    }
    const std::string movedItem = race::moved + "\\" + name;
    if (c.held) {
      EXPECT_EQ(GetFileAttributesA(movedItem.c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << "the checked file's bit";
      EXPECT_EQ(std::string((const char*)failedFiles.data, failedFiles.length), race::item + "\r\n");
    } else if (!e2e::UnderWine()) {
      EXPECT_FALSE(e2e::FileExists(movedItem)) << "the checked object stays";
    }
    removeLink(race::folder);
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
  }
}

// The same race for a restore, over the real calls: right after the system
// has told the real path of the backup copy or of the target, its folder is
// moved away and a link to a victim's folder put in its place. The bytes go
// between the handles that were checked, so the victim keeps its bytes and
// its attributes, and the target receives the backup copy's own bytes. (A
// copy by path after the check, as CopyFileA makes it, would write over the
// victim, or copy the victim's file to the target.)
namespace restore {

int Yes(OsWindow, const char*, const char*, unsigned) { return IDYES; }

}  // namespace restore

TEST(Links, AFolderSwappedBetweenARestoresCheckAndItsCopyLeadsItNowhere) {
  struct Case {
    const char* what;
    bool backupSide;  // the backup copy's folder is swapped, else the target's
  } cases[] = {
      {"the target's folder", false},
      {"the backup copy's folder", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = freshDir() + (c.backupSide ? "\\b" : "\\t");
    const std::string app = dir + "\\app", victims = dir + "\\victims";
    const std::string backup = app + "\\bak\\sys.dll", target = app + "\\bin\\sys.dll";
    e2e::MakeFile(backup, "our backup");
    e2e::MakeFile(target, "installed");
    e2e::MakeFile(victims + "\\sys.dll", "victim", FILE_ATTRIBUTE_SYSTEM);
    // As the installation left the target, so that only the links decide.
    FILETIME recorded = {0, 0};
    HANDLE t = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(t, INVALID_HANDLE_VALUE);
    GetFileTime(t, nullptr, nullptr, &recorded);
    CloseHandle(t);
    race::item = c.backupSide ? backup : target;
    race::folder = race::item.substr(0, race::item.rfind('\\'));
    race::moved = app + "\\moved";
    race::target = victims;
    race::swapped = false;

    race::real = g_os;
    OsTable wrapped = *g_os;
    wrapped.GetFinalPathNameByHandleA = race::SwapAfterTheCheck;
    wrapped.MessageBoxA = restore::Yes;
    g_os = &wrapped;
    ByteString folders((app + "\\bak\r\n" + app + "\\bin\r\n" + app + "\r\n").c_str());
    ByteString line(pack::BackupLine(backup, target, 0, 0, recorded.dwHighDateTime, recorded.dwLowDateTime).c_str());
    SetInstallationFolders(folders);
    RestoreBackups(line, false, nullptr);
    ForgetInstallationFolders();
    g_os = race::real;

    if (!race::swapped) {
      removeLink(race::folder);
      if (!e2e::UnderWine()) GTEST_SKIP() << "the folder could not be swapped here";
      FAIL() << "the folder was not swapped after the check";
    }
    const std::string victim = victims + "\\sys.dll";
    EXPECT_EQ(e2e::ReadFileBytes(victim), "victim") << "written through the link";
    EXPECT_EQ(GetFileAttributesA(victim.c_str()) & (FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY),
              (DWORD)FILE_ATTRIBUTE_SYSTEM)
        << "its attributes were changed through the link";
    // The copy reached the objects that were checked, under their names now.
    const std::string written = c.backupSide ? target : race::moved + "\\sys.dll";
    EXPECT_EQ(e2e::ReadFileBytes(written), "our backup");
    removeLink(race::folder);
  }
}

}  // namespace
