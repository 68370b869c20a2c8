// Starting a program and waiting for its end, as the pre-removal step does.
#include <gtest/gtest.h>
#include <string.h>

#include "setup.h"

namespace {

// Checks that a failed CreateProcessA leaves its reason in the last error, that a wait on the
// process handle ends with the program, and that a closed handle is refused. start() launches a
// path with a cleared OsProcessInfo; once it succeeds, the caller owns both handles in it and
// closes them. Fresh() comes before any file or program is made.
char emptyEnvironment[2] = {0, 0};

int start(const std::string& path, OsProcessInfo* info) {
  OsStartupInfo startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = 68;
  memset(info, 0, sizeof *info);
  // Two zero bytes are an empty environment block; a null pointer here would hand down this
  // process's own environment.
  return g_os->CreateProcessA(path.c_str(), nullptr, nullptr, nullptr, 0, OS_CREATE_DEFAULT_ERROR_MODE,
                              emptyEnvironment, nullptr, &startup, info);
}

TEST(ContractProcesses, WhatCannotStartSaysWhy) {
  contract::Fresh();
  const std::string dir = contract::Dir();
  contract::MakeFile(dir + "\\notes.exe", "not a program");
  contract::MakeDirectory(dir + "\\folder.exe");
  const struct {
    std::string path;
    u32 error;
  } cases[] = {
      {dir + "\\missing.exe", OS_ERROR_FILE_NOT_FOUND},
      {dir + "\\nowhere\\missing.exe", OS_ERROR_PATH_NOT_FOUND},
      {dir + "\\notes.exe", OS_ERROR_BAD_EXE_FORMAT},
      // Wine answers a directory with ERROR_INVALID_HANDLE; the fake plays Windows.
      {dir + "\\folder.exe", contract::UnderWine() ? OS_ERROR_INVALID_HANDLE : OS_ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    OsProcessInfo info;
    EXPECT_EQ(start(c.path, &info), 0);
    EXPECT_EQ(g_os->GetLastError(), c.error);
  }
}

TEST(ContractProcesses, TheWaitEndsWithTheProgramAndItsExitCode) {
  for (u32 code : {0u, 1u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    contract::Fresh();
    std::string path = contract::MakeProgram("ends", code);
    OsProcessInfo info;
    ASSERT_NE(start(path, &info), 0) << g_os->GetLastError();
    // Nothing is posted to this thread, so only the program's end wakes
    // the wait; a bounded wait keeps a stuck program from stalling the check.
    EXPECT_EQ(g_os->MsgWaitForMultipleObjects(1, &info.hProcess, 0, 20000, OS_QS_ALLINPUT_NO_RAW), OS_WAIT_OBJECT_0);
    // Differs from all three codes under test, so a query that succeeds without writing the exit
    // code is caught.
    u32 exitCode = 12345;
    EXPECT_NE(g_os->GetExitCodeProcess(info.hProcess, &exitCode), 0);
    EXPECT_EQ(exitCode, code);
    EXPECT_NE(g_os->CloseHandle(info.hThread), 0);
    EXPECT_NE(g_os->CloseHandle(info.hProcess), 0);
  }
}

TEST(ContractProcesses, WaitingOnAClosedHandleFails) {
  contract::Fresh();
  std::string path = contract::MakeProgram("ends", 1);
  OsProcessInfo info;
  ASSERT_NE(start(path, &info), 0) << g_os->GetLastError();
  g_os->CloseHandle(info.hThread);
  g_os->CloseHandle(info.hProcess);
  // info still holds the old handle value, so this must come back as a failure and not as a
  // timeout after 5000 ms.
  EXPECT_EQ(g_os->MsgWaitForMultipleObjects(1, &info.hProcess, 0, 5000, OS_QS_ALLINPUT_NO_RAW), OS_WAIT_FAILED);
  EXPECT_EQ(g_os->GetLastError(), OS_ERROR_INVALID_HANDLE);
  u32 exitCode = 12345;
  EXPECT_EQ(g_os->GetExitCodeProcess(info.hProcess, &exitCode), 0);
  // The failed query leaves the caller's variable untouched.
  EXPECT_EQ(exitCode, 12345u);
}

}  // namespace
