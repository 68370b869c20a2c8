// The real uninstaller's first steps as a user meets them: a package it
// cannot use, a second run, the confirmation, and a silent run to its end.
#include <gtest/gtest.h>

#include <string>

#include "driver.h"

namespace {

const char kCaption[] = "Velmor Uninstaller";
const char kOutOfMemory[] = "Out of memory. Aborting.";
const char kCorrupt[] = "Uninstallation information corrupt. Aborting.";

// Writes the offset low byte first: 0x00012345 becomes 45 23 01 00. It lets a case append an
// offset of its own choice, which AppendPackage would not take as an argument.
std::string trailer(uint32_t offset) {
  std::string t;
  for (int i = 0; i < 4; ++i) t.push_back((char)(offset >> (8 * i)));
  return t;
}

// Runs exe to its end while watching for any window of it. A run that does
// not end within the time limit is killed and fails the test.
struct Watched {
  bool ended = false;
  unsigned code = 0xFFFFFFFFu;
  bool sawWindow = false;
};
// A program that cannot be started returns the defaults, so ended is false and the caller's first
// assertion fails.
Watched RunWatching(const std::string& exe, const std::string& args) {
  Watched w;
  e2e::Process p = e2e::Start(exe, args);
  if (!p.process) return w;
  DWORD start = GetTickCount();
  // The 10 ms wait is also the polling interval: windows are looked for between waits, for as long
  // as the process runs.
  while (WaitForSingleObject(p.process, 10) != WAIT_OBJECT_0) {
    if (!e2e::VisibleWindows(p).empty()) w.sawWindow = true;
    if (GetTickCount() - start > 20000) {
      e2e::Kill(p);
      ADD_FAILURE() << exe << " " << args << " did not end within 20 s";
      return w;
    }
  }
  // The process has already ended here, so this only fetches the exit code and closes the handle.
  w.ended = e2e::WaitExit(p, 1000, &w.code);
  return w;
}

class Spine : public ::testing::Test {
 protected:
  // The listed file is the witness of each test: it still exists unless a run really removed what
  // its package names.
  void SetUp() override {
    dir_ = e2e::NewTestDir();
    listed_ = dir_ + "\\app\\listed.txt";
    e2e::MakeFile(listed_, "listed");
    // A product name of this test run alone, so that runs in parallel never
    // share a mutex.
    product_ = std::string("Spine ") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + " " +
               std::to_string(GetCurrentProcessId());
  }

  pack::PackageSpec pkg() const {
    pack::PackageSpec s;
    s.productName = product_;
    s.files = {listed_};
    return s;
  }

  // Each call overwrites the same uninstall.exe, so the previous run must have ended first;
  // Windows does not let a running executable be rewritten.
  std::string exe(const std::string& bytes) const {
    std::string path = dir_ + "\\uninstall.exe";
    e2e::WriteBytes(path, bytes);
    return path;
  }

  std::string dir_, listed_, product_;
};

// make receives the intact stub and package text and returns the bytes of a whole executable, so
// each damage starts from good input.
struct Damage {
  const char* name;
  std::string (*make)(const std::string& stub, const std::string& text);
  const char* message;
};

const Damage kDamages[] = {
    {"trailer offset past the block",
     [](const std::string& stub, const std::string& text) {
       // With a stub of 1000 bytes and a block of 200 the trailer says 1201, one past the block's
       // end at 1200.
       std::string block = pack::BuildPackageBlock(text);
       return stub + block + trailer((uint32_t)(stub.size() + block.size() + 1));
     },
     kOutOfMemory},
    {"outer layer damaged",
     [](const std::string& stub, const std::string& text) {
       std::string block = pack::BuildPackageBlock(text);
       // One flipped bit in the middle of the finished block; the trailer added afterwards is
       // still right.
       block[block.size() / 2] ^= 0x10;
       return pack::AppendPackage(stub, block);
     },
     kCorrupt},
    {"inner layer damaged, outer sealed over it",
     [](const std::string& stub, const std::string& text) {
       // The flip comes before the outer wrapping, so the outer layer is intact and only the inner
       // one can reveal the damage.
       std::string inner = pack::WrapLayer(text, 0x3B, 0xA7);
       inner[0] ^= 0x10;
       return pack::AppendPackage(stub, pack::WrapLayer(inner, 0x91, 0x1D));
     },
     kCorrupt},
    {"block of 19 bytes",
     [](const std::string& stub, const std::string&) {
       // The nine bytes were never wrapped as an inner layer, so the one layer here is sound but
       // holds no package.
       return pack::AppendPackage(stub, pack::WrapLayer("ninebytes", 1, 2));
     },
     kCorrupt},
};

TEST_F(Spine, AnUnusablePackageShowsItsMessageAndEndsWithZero) {
  const std::string stub = e2e::ReadStub();
  const std::string text = pack::BuildPackageText(pkg());
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    std::string path = exe(d.make(stub, text));
    e2e::Process p = e2e::Start(path, "/NOREMOVE");
    HWND box = e2e::WaitWindow(p, kCaption);
    ASSERT_NE(box, nullptr) << "no message box";
    // The box can be visible before its text can be read, and an unanswered read also gives an
    // empty string, so the comparison waits for some text.
    ASSERT_TRUE(e2e::WaitFor([&] { return !e2e::MessageBoxText(box).empty(); }, 5000));
    EXPECT_EQ(e2e::MessageBoxText(box), d.message);
    EXPECT_TRUE(e2e::ItemVisible(box, IDOK));
    // The confirmation has the same caption but offers No, so a missing No button shows that this
    // is the plain message.
    EXPECT_FALSE(e2e::ItemVisible(box, IDNO));
    e2e::Click(box, IDOK);
    unsigned code = 0xFFFFFFFFu;
    ASSERT_TRUE(e2e::WaitExit(p, 10000, &code)) << "still running after OK";
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(e2e::FileExists(listed_));
  }
}

TEST_F(Spine, AnUnusablePackageInASilentRunEndsWithZeroAndShowsNothing) {
  const std::string stub = e2e::ReadStub();
  const std::string text = pack::BuildPackageText(pkg());
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    Watched w = RunWatching(exe(d.make(stub, text)), "/SILENT /NOREMOVE");
    ASSERT_TRUE(w.ended);
    EXPECT_EQ(w.code, 0u);
    EXPECT_FALSE(w.sawWindow);
    EXPECT_TRUE(e2e::FileExists(listed_));
  }
}

// The test holds the mutex itself in place of a first run, under the name the program builds from
// its product name.
TEST_F(Spine, ASecondRunWhileTheFirstHoldsTheMutexEndsAtOnceWithZero) {
  std::string path = exe(pack::BuildUninstaller(e2e::ReadStub(), pkg()));
  std::string name = "vemo_" + product_ + "_mutex";
  HANDLE held = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(held, nullptr);
  // A name that was already taken would mean that another process, not this test, might be holding
  // the mutex.
  ASSERT_NE(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  Watched w = RunWatching(path, "/NOREMOVE");  // with windows: still none
  // Released before the assertions, since a failing ASSERT returns from the test at once.
  CloseHandle(held);
  ASSERT_TRUE(w.ended);
  EXPECT_EQ(w.code, 0u);
  EXPECT_FALSE(w.sawWindow);
  EXPECT_TRUE(e2e::FileExists(listed_));
}

TEST_F(Spine, TheConfirmationAsksByNameAndNoEndsWithZero) {
  std::string path = exe(pack::BuildUninstaller(e2e::ReadStub(), pkg()));
  e2e::Process p = e2e::Start(path, "/NOREMOVE");
  HWND box = e2e::WaitWindow(p, kCaption);
  ASSERT_NE(box, nullptr) << "no confirmation";
  ASSERT_TRUE(e2e::WaitFor([&] { return !e2e::MessageBoxText(box).empty(); }, 5000));
  EXPECT_EQ(e2e::MessageBoxText(box), "This will remove " + product_ + " from your system, do you want to continue?");
  EXPECT_TRUE(e2e::ItemVisible(box, IDYES));
  EXPECT_TRUE(e2e::ItemVisible(box, IDNO));
  e2e::Click(box, IDNO);
  unsigned code = 0xFFFFFFFFu;
  ASSERT_TRUE(e2e::WaitExit(p, 10000, &code)) << "still running after No";
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(e2e::FileExists(listed_));
}

TEST_F(Spine, ASilentRunOfAGoodPackageRemovesWhatItNamesAndEndsWithOne) {
  std::string path = exe(pack::BuildUninstaller(e2e::ReadStub(), pkg()));
  // The switches are in lower case here and in upper case in the other tests, so both spellings
  // have to work.
  Watched w = RunWatching(path, "/silent /noremove");
  ASSERT_TRUE(w.ended);
  // A completed run ends with 1, while the refused, declined and second runs above end with 0.
  EXPECT_EQ(w.code, 1u);
  EXPECT_FALSE(w.sawWindow);
  EXPECT_FALSE(e2e::FileExists(listed_));
  EXPECT_TRUE(e2e::FileExists(path));
}

}  // namespace
