// The uninstaller's own path: read whole or not at all, through the wide
// calls where the system has them, and the package read from that file
// only. A path cut short names another file, which a user may have planted
// there with a package of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/own_file.h"
#include "package/writer.h"
#include "phases/phases.h"
#include "run/uninstaller_main.h"

namespace {

using S = std::string;

const char kUnreadable[] = "Couldn't read uninstallation information. Aborting.";
const char kOutOfMemory[] = "Out of memory. Aborting.";
const char kVictim[] = "C:\\victim\\precious.txt";

// A package that removes `file`, under the product name `product`.
S uninstallerRemoving(const S& file, const S& product) {
  pack::PackageSpec pkg;
  pkg.productName = product;
  pkg.files = {file};
  return pack::BuildUninstaller("MZ stub", pkg);
}

// A path of exactly `length` characters ending in "\uninstall.exe".
S pathOfLength(size_t length) {
  S path = "C:\\";
  const S name = "\\uninstall.exe";
  while (path.size() + name.size() < length) path += path.size() % 40 == 39 ? '\\' : 'd';
  if (path.back() == '\\') path.back() = 'e';
  return path + name;
}

std::vector<S> boxTexts() {
  std::vector<S> out;
  for (const fake::MessageBoxShown& b : fake::MessageBoxes()) out.push_back(b.text);
  return out;
}

bool journalHas(const S& prefix) {
  for (const S& line : instrument::Described())
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

class OwnPathRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    failedFiles.assign((const char*)nullptr);
  }
  void TearDown() override {
    instrument::Uninstall();
    failedFiles.assign((const char*)nullptr);
    EXPECT_EQ(fake::OpenHandles(), 0);
  }
  static int run() {
    fake::SetCommandLine("uninstall.exe");
    instrument::StartJournal();
    return UninstallerMain(nullptr);
  }
};

// The module path as long as the buffer allows, one character more (the
// buffer is full: cut), and well beyond; the file at the cut is planted and
// would remove the victim. On the NT family (wide calls) and the 95 family
// (ANSI), and as Windows XP leaves a full buffer: without its terminator.
TEST_F(OwnPathRun, APathTheBufferCutsIsNeverReadAndNothingHappens) {
  struct Case {
    size_t length;
    bool read;
  } cases[] = {{259, true}, {260, false}, {266, false}};
  for (u32 platform : {OS_VER_PLATFORM_WIN32_NT, OS_VER_PLATFORM_WIN32_WINDOWS}) {
    for (bool unterminated : {false, true}) {
      for (const Case& c : cases) {
        const S own = pathOfLength(c.length);
        ASSERT_EQ(own.size(), c.length);
        const S cut = own.substr(0, 259);
        SCOPED_TRACE(std::to_string(c.length) + (platform == OS_VER_PLATFORM_WIN32_NT ? " NT" : " 95") +
                     (unterminated ? " unterminated" : ""));
        fake::Reset();
        fake::SetPlatform(platform);
        fake::SetModulePath(own);
        fake::AddFile(kVictim, "mine");
        fake::AddFile(own, uninstallerRemoving("C:\\app\\listed.txt", "Own"));
        fake::AddFile("C:\\app\\listed.txt", "listed");
        if (!c.read) fake::AddFile(cut, uninstallerRemoving(kVictim, "Planted"));
        instrument::Install();
        if (unterminated) {
          instrument::Call call =
              platform == OS_VER_PLATFORM_WIN32_NT ? instrument::kGetModuleFileNameW : instrument::kGetModuleFileNameA;
          ASSERT_TRUE(instrument::ArmEffect(call, 1, instrument::kUnterminated));
        }
        int code = run();
        if (unterminated) {
          EXPECT_EQ(instrument::Armed().fired, 1u);
        }
        instrument::Uninstall();

        EXPECT_TRUE(fake::Exists(kVictim));
        if (c.read) {
          EXPECT_EQ(code, 1);
          EXPECT_FALSE(fake::Exists("C:\\app\\listed.txt"));
          EXPECT_EQ(fake::PendingDeletions(), std::vector<S>{own});
        } else {
          EXPECT_EQ(code, 0);
          EXPECT_EQ(boxTexts(), std::vector<S>{kUnreadable});
          EXPECT_TRUE(fake::Exists("C:\\app\\listed.txt"));
          EXPECT_TRUE(fake::CreatedMutexes().empty());
          EXPECT_TRUE(fake::PendingDeletions().empty());
          EXPECT_FALSE(journalHas("CreateFile")) << "no file is opened for a cut path";
        }
      }
    }
  }
}

// A folder the ANSI code page cannot write (Hangul on a Western machine):
// the ANSI path names no file ('?' in place of each character), the wide
// one names the uninstaller, and the self-removal goes by the wide path too.
TEST_F(OwnPathRun, AFolderOutsideTheCodePageIsReadAndRemovedThroughTheWidePath) {
  const std::u16string own = u"C:\\\uD55C\uAE00\\uninstall.exe";
  const S narrow = "C:\\\xED\x95\x9C\xEA\xB8\x80\\uninstall.exe";  // how the fake's file system names it
  fake::SetModulePathW(own);
  fake::AddFile(narrow, uninstallerRemoving("C:\\app\\listed.txt", "Own"));
  fake::AddFile("C:\\app\\listed.txt", "listed");
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(fake::MessageBoxes().size() == 1u) << "only the confirmation";
  EXPECT_FALSE(fake::Exists("C:\\app\\listed.txt"));
  EXPECT_EQ(fake::PendingDeletions(), std::vector<S>{narrow});
  EXPECT_FALSE(journalHas("CreateFileA \"C:\\??\\"));
  EXPECT_FALSE(journalHas("MoveFileExA"));
}

// When the system cannot schedule the deletion, wininit.ini takes an ANSI
// path: one that names another file (or none) must not be written there.
TEST_F(OwnPathRun, AnAnsiPathThatIsNotTheFilesNeverReachesWininit) {
  const std::u16string own = u"C:\\\uD55C\uAE00\\uninstall.exe";
  fake::SetModulePathW(own);
  fake::AddFile("C:\\\xED\x95\x9C\xEA\xB8\x80\\uninstall.exe", "MZ");
  fake::SetMoveFileExFails(true);
  OwnPath path;
  ASSERT_EQ(ReadOwnPath(path), kOwnPathOk);
  EXPECT_TRUE(path.hasWide());
  EXPECT_FALSE(path.ansiExact);
  EXPECT_EQ(S((const char*)path.ansi.data, path.ansi.length), "C:\\??\\uninstall.exe");
  ScheduleSelfRemoval(path, false);
  EXPECT_FALSE(fake::Exists("C:\\windows\\wininit.ini"));
  EXPECT_FALSE(journalHas("MoveFileExA"));
  EXPECT_FALSE(journalHas("GetShortPathNameA"));
}

TEST_F(OwnPathRun, TheSystemsFormsOfThePathAndWhatEachIsUsedFor) {
  struct Case {
    const char* name;
    u32 platform;
    bool wide;
    bool ansiExact;
    const char* open;      // the call that opens the package
    const char* schedule;  // the call that schedules the deletion
  } cases[] = {
      {"NT family", OS_VER_PLATFORM_WIN32_NT, true, true, "CreateFileW", "MoveFileExW"},
      {"95 family", OS_VER_PLATFORM_WIN32_WINDOWS, false, true, "CreateFileA", "MoveFileExA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::SetPlatform(c.platform);
    fake::SetModulePath("C:\\app\\\xE9t\xE9\\uninstall.exe");  // within the code page
    fake::AddFile("C:\\app\\\xE9t\xE9\\uninstall.exe", uninstallerRemoving("C:\\app\\listed.txt", "Own"));
    fake::AddFile("C:\\app\\listed.txt", "listed");
    OwnPath path;
    ASSERT_EQ(ReadOwnPath(path), kOwnPathOk);
    EXPECT_EQ(path.hasWide(), c.wide);
    EXPECT_EQ(path.ansiExact, c.ansiExact);
    EXPECT_EQ(S((const char*)path.ansi.data, path.ansi.length), "C:\\app\\\xE9t\xE9\\uninstall.exe");
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(journalHas(S(c.open) + " \"C:\\app\\\xE9t\xE9\\uninstall.exe\""));
    EXPECT_TRUE(journalHas(S(c.schedule) + " \"C:\\app\\\xE9t\xE9\\uninstall.exe\""));
  }
}

// Short reads: the block (or its trailer) read only in part is not the
// package, whatever the sums would say of the part.
TEST_F(OwnPathRun, AShortReadOfTheTrailerOrTheBlockIsUnreadable) {
  for (u32 nth : {1u, 2u}) {
    SCOPED_TRACE(nth == 1 ? "trailer" : "block");
    fake::Reset();
    fake::AddFile("C:\\app\\uninstall.exe", uninstallerRemoving("C:\\app\\listed.txt", "Own"));
    fake::AddFile("C:\\app\\listed.txt", "listed");
    instrument::Install();
    ASSERT_TRUE(instrument::ArmEffect(instrument::kReadFile, nth, instrument::kShortRead));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(instrument::Armed().fired, 1u);
    instrument::Uninstall();
    EXPECT_EQ(boxTexts(), std::vector<S>{kUnreadable});
    EXPECT_TRUE(fake::Exists("C:\\app\\listed.txt"));
  }
}

TEST_F(OwnPathRun, NoMemoryForThePathIsOutOfMemoryBeforeAnything) {
  fake::AddFile("C:\\app\\uninstall.exe", uninstallerRemoving("C:\\app\\listed.txt", "Own"));
  fake::AddFile("C:\\app\\listed.txt", "listed");
  instrument::Install();
  // The first block the run asks for past the command line is the wide path's.
  fake::SetHook([](const S& event) {
    if (event.compare(0, 18, "GetModuleFileNameW") == 0)
      instrument::Arm(instrument::kGlobalReAlloc, 1, OS_ERROR_NOT_ENOUGH_MEMORY, true);
  });
  EXPECT_EQ(run(), 0);
  fake::SetHook(nullptr);
  EXPECT_GE(instrument::Armed().fired, 1u);
  instrument::Uninstall();
  EXPECT_EQ(boxTexts(), std::vector<S>{kOutOfMemory});
  EXPECT_TRUE(fake::Exists("C:\\app\\listed.txt"));
  EXPECT_TRUE(fake::CreatedMutexes().empty());
}

}  // namespace

namespace {

// A system whose module name comes in wide characters but whose wide file
// calls are stubs still reads the package, by the ANSI path.
TEST_F(OwnPathRun, WithoutTheWideOpenTheAnsiPathReadsThePackage) {
  fake::AddFile("C:\\app\\uninstall.exe", uninstallerRemoving("C:\\app\\listed.txt", "Own"));
  fake::AddFile("C:\\app\\listed.txt", "listed");
  instrument::Install();
  ASSERT_TRUE(instrument::Arm(instrument::kCreateFileW, 1, OS_ERROR_CALL_NOT_IMPLEMENTED, true));
  EXPECT_EQ(run(), 1);
  instrument::Uninstall();
  EXPECT_FALSE(fake::Exists("C:\\app\\listed.txt"));
  EXPECT_TRUE(journalHas("CreateFileA \"C:\\app\\uninstall.exe\""));
}

}  // namespace
