// The program a package may name to run before anything is removed: when
// it is started, how, and what its exit code does to the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver.h"

namespace {

struct Installed {
  std::string dir;
  std::string exe;        // the uninstaller
  std::string program;    // the pre-removal program as the package names it
  std::string installed;  // a file the package removes
};

// An uninstaller whose package names `programName` (a copy of the test
// program `source`, unless `source` is empty) under `mode`.
Installed install(const std::string& mode, const std::string& programName, const std::string& source = "exit_by_name") {
  Installed s;
  s.dir = e2e::NewTestDir();
  s.exe = s.dir + "\\uninstall.exe";
  s.program = s.dir + "\\" + programName;
  s.installed = s.dir + "\\app\\data.txt";
  if (!source.empty()) {
    EXPECT_TRUE(CopyFileA(e2e::ProgramPath(source).c_str(), s.program.c_str(), FALSE)) << source;
  }
  e2e::MakeFile(s.installed);
  pack::PackageSpec pkg;
  pkg.productName = "Pre Removal Demo";
  pkg.preRemovalMode = mode;
  pkg.preRemovalProgram = s.program;
  pkg.files = {s.installed};
  e2e::WriteUninstaller(s.exe, pkg);
  return s;
}

bool ran(const Installed& s) { return e2e::FileExists(s.program + ".ran"); }

// A run with windows: confirms, then returns the first window that shows
// after the confirmation, or nullptr when the process ends without one.
HWND confirmAndWatch(e2e::Process& p) {
  HWND box = e2e::WaitWindow(p, "Velmor Uninstaller");
  EXPECT_NE(box, nullptr);
  if (!box) return nullptr;
  e2e::Click(box, IDYES);
  EXPECT_TRUE(e2e::WaitGone(box));
  HWND next = nullptr;
  e2e::WaitFor(
      [&] {
        std::vector<HWND> windows = e2e::VisibleWindows(p);
        if (!windows.empty()) next = windows.front();
        return next != nullptr || WaitForSingleObject(p.process, 0) == WAIT_OBJECT_0;
      },
      15000);
  return next;
}

TEST(PreRemoval, ExitCodeZeroEndsTheRunWithNothingRemoved) {
  {
    SCOPED_TRACE("with windows");
    Installed s = install("1", "stop_0.exe");
    e2e::Process p = e2e::Start(s.exe, "/NOREMOVE");
    HWND next = confirmAndWatch(p);
    EXPECT_EQ(next, nullptr) << "a window after the program: " << e2e::WindowText(next);
    unsigned code = 1;
    ASSERT_TRUE(e2e::WaitExit(p, 10000, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(ran(s));
    EXPECT_TRUE(e2e::FileExists(s.installed));
  }
  {
    SCOPED_TRACE("silent");
    Installed s = install("1", "stop_0.exe");
    EXPECT_EQ(e2e::RunToEnd(s.exe, "/SILENT /NOREMOVE"), 0u);
    EXPECT_TRUE(ran(s));
    EXPECT_TRUE(e2e::FileExists(s.installed));
  }
}

TEST(PreRemoval, OtherExitCodesAndAMissingProgramLetTheRunGoOn) {
  struct Case {
    const char* program;
    const char* source;
  };
  for (const Case& c : {Case{"go_1.exe", "exit_by_name"}, Case{"go_-1.exe", "exit_by_name"}, Case{"missing.exe", ""}}) {
    SCOPED_TRACE(c.program);
    Installed s = install("1", c.program, c.source);
    EXPECT_EQ(e2e::RunToEnd(s.exe, "/SILENT /NOREMOVE"), 1u);
    EXPECT_EQ(ran(s), c.source[0] != 0);
    EXPECT_FALSE(e2e::FileExists(s.installed));
  }
}

TEST(PreRemoval, AMissingProgramIsNotReported) {
  Installed s = install("1", "missing.exe", "");
  e2e::Process p = e2e::Start(s.exe, "/NOREMOVE");
  HWND next = confirmAndWatch(p);
  ASSERT_NE(next, nullptr);
  // The progress window, not a message box.
  EXPECT_TRUE(e2e::WaitItemText(next, 1001, "Uninstallation successful."));
  EXPECT_EQ(e2e::VisibleWindows(p).size(), 1u);
  e2e::Click(next, 1017);
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(p, 10000, &code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(e2e::FileExists(s.installed));
}

TEST(PreRemoval, TheModeDecidesWhetherTheProgramStarts) {
  struct Case {
    const char* mode;
    bool started;
  };
  for (const Case& c : {Case{"100", false}, Case{"101", false}, Case{"0100", true}}) {
    SCOPED_TRACE(c.mode);
    Installed s = install(c.mode, "go_1.exe");
    EXPECT_EQ(e2e::RunToEnd(s.exe, "/SILENT /NOREMOVE"), 1u);
    EXPECT_EQ(ran(s), c.started);
    EXPECT_FALSE(e2e::FileExists(s.installed));
  }
}

// The lines after the first (the current directory), sorted.
std::vector<std::string> variables(const std::string& dump) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < dump.size();) {
    size_t end = dump.find("\r\n", i);
    if (end == std::string::npos) end = dump.size();
    lines.push_back(dump.substr(i, end - i));
    i = end + 2;
  }
  if (!lines.empty()) lines.erase(lines.begin());
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string firstLine(const std::string& dump) { return dump.substr(0, dump.find("\r\n")); }

TEST(PreRemoval, TheProgramGetsNoVariablesAndOurCurrentDirectory) {
  Installed s = install("1", "environment.exe", "write_environment");

  // The baseline: what the system itself puts into an empty environment.
  std::string baseline = s.dir + "\\baseline.exe";
  ASSERT_TRUE(CopyFileA(e2e::ProgramPath("write_environment").c_str(), baseline.c_str(), FALSE));
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  ZeroMemory(&info, sizeof info);
  char empty[2] = {0, 0};
  ASSERT_TRUE(CreateProcessA(baseline.c_str(), nullptr, nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, empty,
                             nullptr, &startup, &info));
  CloseHandle(info.hThread);
  e2e::Process b;
  b.process = info.hProcess;
  b.pid = info.dwProcessId;
  ASSERT_TRUE(e2e::WaitExit(b, 10000, nullptr));
  std::vector<std::string> expected = variables(e2e::ReadFileBytes(baseline + ".txt"));
  for (const std::string& v : expected) EXPECT_NE(v.compare(0, 5, "PATH="), 0) << "not an empty environment";

  std::string work = s.dir + "\\work";
  e2e::MakeDirectory(work);
  char saved[MAX_PATH] = {0};
  GetCurrentDirectoryA(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryA(work.c_str()));
  unsigned code = e2e::RunToEnd(s.exe, "/SILENT /NOREMOVE");
  SetCurrentDirectoryA(saved);
  EXPECT_EQ(code, 1u);

  std::string dump = e2e::ReadFileBytes(s.program + ".txt");
  ASSERT_FALSE(dump.empty()) << "the program did not run";
  EXPECT_EQ(firstLine(dump), work);
  EXPECT_EQ(variables(dump), expected);
}

}  // namespace
