// The progress window, the Details window and the shared-file prompt of a
// real uninstall.exe, driven as a user drives them.
//
// A run goes through its phases without waiting, so a test that wants to see
// the window part-way holds the run at one of its modal questions: the
// privilege message (before any phase, no mark yet) or the shared-file
// prompt (the first phase's mark only).
#include <windows.h>

#include <sddl.h>
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "support/builders.h"
#include "ui/dialogs.h"

namespace {

const char kCaption[] = "Velmor Uninstaller";
const char kSharedDlls[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
const int kMarkers[] = {1014, 1013, 1012, 1011, 1010};  // in phase order

// The windows that share a title, told apart by a control: the progress
// window (1016), a message box (0xFFFF), the prompt (1003), the Details
// window (1009).
HWND WaitProgress(const e2e::Process& p) { return e2e::WaitDialog(p, kCaption, 1016); }
HWND WaitBox(const e2e::Process& p) { return e2e::WaitDialog(p, kCaption, 0xFFFF); }
HWND WaitPrompt(const e2e::Process& p) { return e2e::WaitDialog(p, "Remove shared file", 1003); }
HWND WaitDetails(const e2e::Process& p) { return e2e::WaitDialog(p, "Details", 1009); }

// Starts the uninstaller and answers Yes to its confirmation.
e2e::Process StartConfirmed(const std::string& exe) {
  e2e::Process p = e2e::Start(exe, "/NOREMOVE");
  HWND box = WaitBox(p);
  EXPECT_NE(box, nullptr) << "no confirmation";
  if (box) {
    e2e::Click(box, IDYES);
    EXPECT_TRUE(e2e::WaitGone(box));
  }
  return p;
}

// Ends the program when a test stops early, so that no window outlives its
// test.
struct Running {
  e2e::Process p;
  ~Running() { e2e::Kill(p); }
};

bool WaitSummary(HWND progress) {
  return e2e::WaitFor([&] { return e2e::SummaryShown(progress); }, 10000);
}

// Sent, not posted: when it returns the window has handled the message, so
// a window that is still visible afterwards has ignored it.
void SendCommand(HWND window, int id, int notification) {
  DWORD_PTR result;
  SendMessageTimeoutA(window, WM_COMMAND, MAKEWPARAM(id, notification), 0, SMTO_NORMAL, 5000, &result);
}

HWND FocusOf(HWND window) {
  GUITHREADINFO info;
  ZeroMemory(&info, sizeof info);
  info.cbSize = sizeof info;
  GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info);
  return info.hwndFocus;
}

bool ItemIsDefault(HWND window, int id) {
  return (GetWindowLongA(GetDlgItem(window, id), GWL_STYLE) & 0xF) == BS_DEFPUSHBUTTON;
}

std::string CurrentUserSection(const std::string& path, const pack::RegKey& last) {
  pack::RegRoots roots;
  roots.root[1].subkeys = {support::Chain(path, last)};
  return pack::EncodeRegistrySection(roots);
}

void SetKeyDacl(const std::string& path, const char* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr));
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, WRITE_DAC, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
  RegCloseKey(key);
  LocalFree(sd);
}

// A shared file with one reference left: the first phase asks about it.
struct SharedFile {
  std::string path;
  explicit SharedFile(const std::string& p) : path(p) {
    e2e::MakeFile(path, "MZ shared");
    e2e::SetDword(HKEY_LOCAL_MACHINE, kSharedDlls, path, 1);
  }
  ~SharedFile() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSharedDlls, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      RegDeleteValueA(key, path.c_str());
      RegCloseKey(key);
    }
  }
};

// A file another process holds open without delete sharing.
struct HeldFile {
  HANDLE handle;
  explicit HeldFile(const std::string& path) {
    e2e::MakeFile(path, "held");
    handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
  }
  void release() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  ~HeldFile() { release(); }
};

TEST(ProgressWindow, OpensCentredWithItsStatusTextAndNoMarkBeforeThePhases) {
  std::string dir = e2e::NewTestDir();
  std::string key = e2e::NewTestKey();
  e2e::SetDword(HKEY_CURRENT_USER, key, "Level", 3);
  // The pre-check cannot change this key: the run stops at the privilege
  // message, before any phase, over the window as it first opened.
  SetKeyDacl(key, "D:(D;;0x6;;;WD)(A;;KA;;;WD)");
  pack::RegKey record;
  record.values = {{"Level", 1}};
  pack::PackageSpec pkg;
  pkg.productName = "Velmor Demo";
  pkg.registry = CurrentUserSection(key, record);
  e2e::WriteUninstaller(dir + "\\uninstall.exe", pkg);

  Running run{StartConfirmed(dir + "\\uninstall.exe")};
  e2e::Process& p = run.p;
  HWND box = WaitBox(p);
  ASSERT_NE(box, nullptr) << "no privilege message";
  HWND progress = WaitProgress(p);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(GetWindow(box, GW_OWNER), progress);

  EXPECT_TRUE(IsWindowVisible(progress));
  EXPECT_EQ(e2e::WindowText(progress), kCaption);
  EXPECT_EQ(e2e::ItemText(progress, 1016), "Removing Velmor Demo from your system...");
  for (int id : kMarkers) EXPECT_FALSE(e2e::ItemVisible(progress, id)) << "marker " << id;
  EXPECT_TRUE(e2e::ItemVisible(progress, 1017));
  EXPECT_FALSE(e2e::ItemEnabled(progress, 1017));
  EXPECT_FALSE(e2e::ItemVisible(progress, 1000));
  EXPECT_FALSE(e2e::ItemEnabled(progress, 1000));
  EXPECT_EQ(e2e::ItemText(progress, 1001), "");

  RECT r;
  GetWindowRect(progress, &r);
  RECT work;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_LE(abs((r.left + r.right) - (work.left + work.right)), 2) << "centred across";
  EXPECT_LE(abs((r.top + r.bottom) - (work.top + work.bottom)), 2) << "centred down";

  e2e::Click(box, IDOK);
  unsigned code = 0;
  EXPECT_TRUE(e2e::WaitExit(p, 10000, &code));
  EXPECT_EQ(code, 0u);
  SetKeyDacl(key, "D:(A;;KA;;;WD)");
  e2e::DeleteKeyTree(HKEY_CURRENT_USER, key);
}

TEST(ProgressWindow, MarksTheFirstPhaseAloneWhileItsPromptIsOpen) {
  std::string dir = e2e::NewTestDir();
  SharedFile shared(dir + "\\system\\VMSHARED.DLL");
  pack::PackageSpec pkg;
  pkg.productName = "Velmor Demo";
  pkg.shared = {shared.path};
  e2e::WriteUninstaller(dir + "\\uninstall.exe", pkg);

  Running run{StartConfirmed(dir + "\\uninstall.exe")};
  e2e::Process& p = run.p;
  HWND prompt = WaitPrompt(p);
  ASSERT_NE(prompt, nullptr);
  HWND progress = WaitProgress(p);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(GetWindow(prompt, GW_OWNER), progress);
  EXPECT_FALSE(IsWindowEnabled(progress)) << "the owner of a modal prompt";

  EXPECT_TRUE(e2e::ItemVisible(progress, 1014));
  for (int id : {1013, 1012, 1011, 1010}) EXPECT_FALSE(e2e::ItemVisible(progress, id)) << "marker " << id;

  EXPECT_EQ(
      e2e::ItemText(prompt, 1003),
      "Shared file " + shared.path + " doesn't seem to be used by any programs. Do you want to remove this file?");
  EXPECT_EQ(FocusOf(prompt), GetDlgItem(prompt, 1007)) << "Yes to all has the first focus";
  EXPECT_TRUE(ItemIsDefault(prompt, 1005)) << "Yes is the default button";

  // Escape and the close box give no answer: the prompt stays.
  SendCommand(prompt, IDCANCEL, 0);
  SendMessageTimeoutA(prompt, WM_CLOSE, 0, 0, SMTO_NORMAL, 5000, nullptr);
  SendMessageTimeoutA(prompt, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_NORMAL, 5000, nullptr);
  EXPECT_TRUE(IsWindowVisible(prompt));

  e2e::Click(prompt, 1006);
  EXPECT_TRUE(e2e::WaitGone(prompt));
  ASSERT_TRUE(WaitSummary(progress));
  for (int id : kMarkers) EXPECT_TRUE(e2e::ItemVisible(progress, id)) << "marker " << id;
  EXPECT_TRUE(e2e::FileExists(shared.path)) << "answered No";
  e2e::Click(progress, 1017);
  unsigned code = 0;
  EXPECT_TRUE(e2e::WaitExit(p, 10000, &code));
  EXPECT_EQ(code, 1u);
}

TEST(ProgressWindow, ClosingItWhileThePhasesRunStillEndsTheRun) {
  std::string dir = e2e::NewTestDir();
  SharedFile shared(dir + "\\system\\VMSHARED.DLL");
  e2e::MakeFile(dir + "\\app\\after.txt");
  pack::PackageSpec pkg;
  pkg.productName = "Velmor Demo";
  pkg.shared = {shared.path};
  pkg.files = {dir + "\\app\\after.txt"};
  pkg.directories = {dir + "\\app"};
  e2e::WriteUninstaller(dir + "\\uninstall.exe", pkg);

  Running run{StartConfirmed(dir + "\\uninstall.exe")};
  e2e::Process& p = run.p;
  HWND prompt = WaitPrompt(p);
  ASSERT_NE(prompt, nullptr);
  HWND progress = WaitProgress(p);
  ASSERT_NE(progress, nullptr);
  // The window's close command, arriving while the first phase asks.
  e2e::CloseWindow(progress);

  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(p, 10000, &code)) << "the run never ended";
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(e2e::FileExists(dir + "\\app\\after.txt")) << "the later phases still ran";
  EXPECT_FALSE(e2e::FileExists(dir + "\\app"));
}

TEST(Summary, CloseAndTheWindowsCloseCommandsEndTheProgramWithExitCode1) {
  struct Case {
    const char* how;
    void (*close)(HWND progress);
  };
  const Case cases[] = {
      {"Close", [](HWND w) { e2e::Click(w, 1017); }},
      {"WM_CLOSE", [](HWND w) { e2e::CloseWindow(w); }},
      {"system menu Close", [](HWND w) { PostMessageA(w, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::string dir = e2e::NewTestDir();
    e2e::MakeFile(dir + "\\app\\data.txt");
    pack::PackageSpec pkg;
    pkg.productName = "Velmor Demo";
    pkg.files = {dir + "\\app\\data.txt"};
    pkg.directories = {dir + "\\app"};
    e2e::WriteUninstaller(dir + "\\uninstall.exe", pkg);

    Running run{StartConfirmed(dir + "\\uninstall.exe")};
    e2e::Process& p = run.p;
    HWND progress = WaitProgress(p);
    ASSERT_NE(progress, nullptr);
    ASSERT_TRUE(WaitSummary(progress));
    EXPECT_TRUE(e2e::WaitItemText(progress, 1001, "Uninstallation successful."));
    for (int id : kMarkers) EXPECT_TRUE(e2e::ItemVisible(progress, id)) << "marker " << id;
    EXPECT_TRUE(ItemIsDefault(progress, 1017));
    EXPECT_EQ(FocusOf(progress), GetDlgItem(progress, 1017));
    EXPECT_FALSE(e2e::ItemVisible(progress, 1000));
    EXPECT_FALSE(e2e::ItemEnabled(progress, 1000));
    EXPECT_FALSE(e2e::FileExists(dir + "\\app"));

    // A notification other than a click from Close is no click.
    SendCommand(progress, 1017, BN_SETFOCUS);
    EXPECT_TRUE(IsWindowVisible(progress));

    c.close(progress);
    unsigned code = 0;
    EXPECT_TRUE(e2e::WaitExit(p, 10000, &code));
    EXPECT_EQ(code, 1u);
  }
}

TEST(Summary, WhatCouldNotBeRemovedIsListedInTheDetailsWindow) {
  std::string dir = e2e::NewTestDir();
  std::string key = e2e::NewTestKey();
  HeldFile held(dir + "\\app\\held.dll");
  e2e::MakeFile(dir + "\\app\\data\\unlisted.txt");
  e2e::MakeKey(HKEY_CURRENT_USER, key + "\\Unlisted");
  pack::RegKey record;  // the key goes, but it holds a key nobody recorded
  pack::PackageSpec pkg;
  pkg.productName = "Velmor Demo";
  pkg.files = {dir + "\\app\\held.dll"};
  pkg.directories = {dir + "\\app\\data"};
  pkg.registry = CurrentUserSection(key, record);
  e2e::WriteUninstaller(dir + "\\uninstall.exe", pkg);
  const std::string expected = "Couldn't delete following files:\r\n" + dir + "\\app\\held.dll\r\n\r\n" +
                               "Couldn't remove following directories:\r\n" + dir + "\\app\\data\r\n\r\n" +
                               "Couldn't delete following registry keys:\r\n" + "HKEY_CURRENT_USER\\" + key + "\r\n";

  Running run{StartConfirmed(dir + "\\uninstall.exe")};
  e2e::Process& p = run.p;
  HWND progress = WaitProgress(p);
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(WaitSummary(progress));
  EXPECT_TRUE(e2e::WaitItemText(progress, 1001, "Uninstallation successful.\nSome elements couldn't be removed."));
  EXPECT_TRUE(e2e::ItemVisible(progress, 1000));
  EXPECT_TRUE(e2e::ItemEnabled(progress, 1000));

  // Three openings, each ended another way: Close, the close box, Enter.
  struct Ending {
    const char* how;
    void (*end)(HWND details);
  };
  const Ending endings[] = {
      {"Close", [](HWND d) { e2e::Click(d, IDOK); }},
      {"close box", [](HWND d) { e2e::CloseWindow(d); }},
      {"Enter",
       [](HWND d) {
         PostMessageA(GetDlgItem(d, IDOK), WM_KEYDOWN, VK_RETURN, 0);
         PostMessageA(GetDlgItem(d, IDOK), WM_KEYUP, VK_RETURN, 0);
       }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.how);
    e2e::Click(progress, 1000);
    HWND details = WaitDetails(p);
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(GetWindow(details, GW_OWNER), progress);
    EXPECT_FALSE(IsWindowEnabled(progress)) << "the owner of a modal window";
    EXPECT_EQ(e2e::ItemText(details, 1009), expected);
    EXPECT_TRUE(GetWindowLongA(GetDlgItem(details, 1009), GWL_STYLE) & ES_READONLY);

    SendCommand(details, IDCANCEL, 0);  // Escape
    EXPECT_TRUE(IsWindowVisible(details)) << "Escape closed the Details window";

    e.end(details);
    EXPECT_TRUE(e2e::WaitGone(details));
    EXPECT_TRUE(e2e::WaitFor([&] { return IsWindowEnabled(progress) != FALSE; }, 5000));
  }

  e2e::Click(progress, 1017);
  unsigned code = 0;
  EXPECT_TRUE(e2e::WaitExit(p, 10000, &code));
  EXPECT_EQ(code, 1u);
  e2e::DeleteKeyTree(HKEY_CURRENT_USER, key);
}

// --- the procedures themselves, on windows of this process made from the
// stub's templates: what another process cannot see (fonts, colours) and the
// prompt's result.

class Procedures : public ::testing::Test {
 protected:
  void SetUp() override {
    module = LoadLibraryExA(e2e::StubPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override {
    if (module) FreeLibrary(module);
  }
  HMODULE module = nullptr;
};

LOGFONTA FontOf(HWND window, int id) {
  LOGFONTA font;
  ZeroMemory(&font, sizeof font);
  GetObjectA((HFONT)SendDlgItemMessageA(window, id, WM_GETFONT, 0, 0), sizeof font, &font);
  return font;
}

BOOL CALLBACK CollectStatic(HWND child, LPARAM param) {
  char name[32] = {0};
  GetClassNameA(child, name, sizeof name);
  if (lstrcmpiA(name, "Static") == 0) ((std::vector<HWND>*)param)->push_back(child);
  return TRUE;
}

TEST_F(Procedures, TheSummaryIsTheDialogFontInBoldAndEveryStaticDrawsOnWhite) {
  HWND progress = CreateDialogParamA(module, MAKEINTRESOURCEA(102), nullptr, ProgressDialogProc, 0);
  ASSERT_NE(progress, nullptr) << GetLastError();

  LOGFONTA dialog = FontOf(progress, 1016);
  LOGFONTA summary = FontOf(progress, 1001);
  EXPECT_EQ(summary.lfWeight, FW_BOLD);
  EXPECT_NE(dialog.lfWeight, FW_BOLD);
  EXPECT_EQ(summary.lfHeight, dialog.lfHeight);
  EXPECT_EQ(summary.lfItalic, dialog.lfItalic);
  EXPECT_EQ(summary.lfCharSet, dialog.lfCharSet);
  EXPECT_STREQ(summary.lfFaceName, dialog.lfFaceName);

  std::vector<HWND> statics;
  EnumChildWindows(progress, CollectStatic, (LPARAM)&statics);
  EXPECT_EQ(statics.size(), 16u);
  for (HWND child : statics) {
    SCOPED_TRACE("static " + std::to_string(GetDlgCtrlID(child)) + " \"" + e2e::WindowText(child) + "\"");
    HDC dc = GetDC(child);
    SetTextColor(dc, RGB(1, 2, 3));
    SetBkColor(dc, RGB(9, 9, 9));
    LRESULT brush = SendMessageA(progress, WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)child);
    EXPECT_EQ((HGDIOBJ)brush, GetStockObject(WHITE_BRUSH));
    EXPECT_EQ(GetBkColor(dc), RGB(255, 255, 255));
    EXPECT_EQ(GetTextColor(dc), RGB(1, 2, 3)) << "the text colour is left alone";
    ReleaseDC(child, dc);
  }

  // A summary font that cannot be read stays as it is.
  SendDlgItemMessageA(progress, 1001, WM_SETFONT, 0, FALSE);
  SendMessageA(progress, WM_INITDIALOG, 0, 0);
  EXPECT_EQ(SendDlgItemMessageA(progress, 1001, WM_GETFONT, 0, 0), 0);
  DestroyWindow(progress);
}

TEST_F(Procedures, EachButtonEndsThePromptWithItsOwnIdAndNothingElseEndsIt) {
  const char path[] = "C:\\WINDOWS\\SYSTEM\\X.DLL";
  e2e::Process self;
  self.pid = GetCurrentProcessId();
  for (int id : {1007, 1005, 1006, 1008}) {
    SCOPED_TRACE(id);
    bool pressed = false;
    // Should the prompt never come, or a press not end it, the driver ends
    // the modal loop: a failure, not a hang.
    INT_PTR result = e2e::RunModal(
        [&] { return DialogBoxParamA(module, MAKEINTRESOURCEA(105), nullptr, SharedFilePromptProc, (LPARAM)path); },
        [&] {
          HWND prompt = e2e::WaitDialog(self, "Remove shared file", 1003, 5000);
          if (!prompt) return;
          SendCommand(prompt, IDCANCEL, 0);
          SendMessageTimeoutA(prompt, WM_CLOSE, 0, 0, SMTO_NORMAL, 5000, nullptr);
          e2e::Click(prompt, id);
          pressed = true;
        });
    EXPECT_TRUE(pressed) << "no prompt";
    EXPECT_EQ(result, id);
  }
}

// --- not a test: scripts/screenshots runs it to picture every window.
//
// At each window it prints "shot <name> <left> <top> <width> <height>" and
// waits until the file <name>.done appears in the directory that
// VEMO_SHOT_ACK names, so the script can take the picture undisturbed.

void Shot(const char* name, HWND window) {
  const char* ack = getenv("VEMO_SHOT_ACK");
  ASSERT_NE(ack, nullptr) << "run through scripts/screenshots";
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  RECT r;
  GetWindowRect(window, &r);
  printf("shot %s %ld %ld %ld %ld\n", name, r.left, r.top, r.right - r.left, r.bottom - r.top);
  fflush(stdout);
  std::string done = std::string(ack) + "\\" + name + ".done";
  EXPECT_TRUE(e2e::WaitFor([&] { return e2e::FileExists(done); }, 30000)) << "no picture of " << name;
}

TEST(Screenshots, DISABLED_EveryWindow) {
  const std::string app = "C:\\Program Files\\Velmor Demo";
  const std::string key = "Software\\Velmor Demo";
  e2e::RemoveTree(app);
  e2e::MakeFile(app + "\\readme.txt");
  e2e::MakeFile(app + "\\Samples\\first sketch.vds");
  HeldFile held(app + "\\velmor.exe");
  SharedFile shared("C:\\windows\\system32\\vmdraw32.dll");
  e2e::MakeKey(HKEY_CURRENT_USER, key + "\\Recent Files");
  pack::RegKey record;
  pack::PackageSpec pkg;
  pkg.productName = "Velmor Demo";
  pkg.shared = {shared.path};
  pkg.files = {app + "\\velmor.exe", app + "\\readme.txt"};
  pkg.directories = {app + "\\Samples", app};
  pkg.registry = CurrentUserSection(key, record);
  e2e::WriteUninstaller(app + "\\uninstall.exe", pkg);

  Running run{e2e::Start(app + "\\uninstall.exe", "/NOREMOVE")};
  e2e::Process& p = run.p;
  HWND box = WaitBox(p);
  ASSERT_NE(box, nullptr);
  Shot("confirmation", box);
  e2e::Click(box, IDYES);

  HWND prompt = WaitPrompt(p);
  ASSERT_NE(prompt, nullptr);
  HWND progress = WaitProgress(p);
  ASSERT_NE(progress, nullptr);
  // Both windows are centred: move the prompt aside to show the window
  // behind it, then put it back.
  RECT r;
  GetWindowRect(prompt, &r);
  SetWindowPos(prompt, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Shot("progress", progress);
  SetWindowPos(prompt, nullptr, r.left, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Shot("shared-file-prompt", prompt);
  e2e::Click(prompt, 1006);

  ASSERT_TRUE(WaitSummary(progress));
  Shot("summary", progress);
  e2e::Click(progress, 1000);
  HWND details = WaitDetails(p);
  ASSERT_NE(details, nullptr);
  Shot("details", details);
  e2e::Click(details, IDOK);
  ASSERT_TRUE(e2e::WaitGone(details));
  e2e::Click(progress, 1017);
  unsigned code = 0;
  EXPECT_TRUE(e2e::WaitExit(p, 10000, &code));
  EXPECT_EQ(code, 1u);
  held.release();
  e2e::RemoveTree(app);
  DeleteFileA(shared.path.c_str());
  e2e::DeleteKeyTree(HKEY_CURRENT_USER, key);
}

}  // namespace
