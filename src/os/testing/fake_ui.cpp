// The scripted user: message boxes, dialogs, the progress window's controls
// and the thread's message queue.
#include "os/testing/fake_internal.h"
#include "ui/ids.h"

namespace fake {

namespace {

// Control handles encode the window's index and the control id.
OsWindow controlHandle(int window, int id) { return (OsWindow)(uintptr_t)(0x70000000u + window * 0x10000u + (u32)id); }
OsWindow windowHandle(int window) { return (OsWindow)(uintptr_t)(0x60000000u + (u32)window); }

int windowIndex(OsWindow w) {
  uintptr_t v = (uintptr_t)w;
  if (v >= 0x60000000u && v < 0x60000000u + M().windows.size()) return (int)(v - 0x60000000u);
  return -1;
}

Control* control(OsWindow item) {
  uintptr_t v = (uintptr_t)item;
  if (v < 0x70000000u) return nullptr;
  int window = (int)((v - 0x70000000u) / 0x10000u);
  int id = (int)((v - 0x70000000u) % 0x10000u);
  if (window >= (int)M().windows.size()) return nullptr;
  for (Control& c : M().windows[window].controls)
    if (c.id == id) return &c;
  return nullptr;
}

int controlId(OsWindow item) { return (int)(((uintptr_t)item - 0x70000000u) % 0x10000u); }

// The addressable controls of the progress window as it starts.
std::vector<Control> progressControls() {
  return {
      {IDC_CLOSE, "Close", true, false, true},     {IDC_DETAILS, "Details...", false, false, false},
      {IDC_SUMMARY, "", true, true, false},        {IDC_STATUS, "", true, true, false},
      {IDC_MARK_SHARED, "", false, true, false},   {IDC_MARK_BACKUPS, "", false, true, false},
      {IDC_MARK_FILES, "", false, true, false},    {IDC_MARK_DIRECTORIES, "", false, true, false},
      {IDC_MARK_REGISTRY, "", false, true, false},
  };
}

std::string quoted(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

}  // namespace

void ResetUi() {}

void QueueMessageBoxAnswer(int answer) { M().boxAnswers.push_back(answer); }
const std::vector<MessageBoxShown>& MessageBoxes() { return M().boxes; }
void QueueDialogAnswer(intptr_t answer) { M().dialogAnswers.push_back(answer); }
const std::vector<DialogShown>& Dialogs() { return M().dialogs; }
int WindowCount() { return (int)M().windows.size(); }
const Window& WindowAt(int index) { return M().windows.at(index); }
const Control* FindControl(int windowIndex, int id) {
  for (const Control& c : M().windows.at(windowIndex).controls)
    if (c.id == id) return &c;
  return nullptr;
}
void SetCreateDialogFails(bool fails) { M().createDialogFails = fails; }
void PostThreadMessage(unsigned message, uintptr_t wParam) {
  OsMsg msg = {};
  msg.message = message;
  msg.wParam = wParam;
  M().queue.push_back(msg);
}
void SetHook(std::function<void(const std::string& event)> hook) { M().hook = hook; }
void SetCloseCode(uintptr_t code) { M().closeCode = code; }
int WaitMessageCalls() { return M().waitMessageCalls; }

int FakeMessageBoxA(OsWindow owner, const char* text, const char* caption, unsigned type) {
  Machine& m = M();
  MessageBoxShown shown = {owner, text ? text : "", caption ? caption : "", type};
  m.boxes.push_back(shown);
  int answer = (type & 0xF) == OS_MB_YESNO ? OS_IDYES : OS_IDOK;
  if (!m.boxAnswers.empty()) {
    answer = m.boxAnswers.front();
    m.boxAnswers.pop_front();
  }
  Note("MessageBoxA " + quoted(text) + " type=" + std::to_string(type) + " = " + std::to_string(answer));
  return answer;
}

OsWindow FakeCreateDialogParamA(OsInstance instance, const char* name, OsWindow owner, OsDialogProc proc,
                                intptr_t param) {
  (void)instance;
  (void)proc;
  (void)param;
  Machine& m = M();
  int id = (int)(uintptr_t)name;
  Note("CreateDialogParamA " + std::to_string(id));
  if (m.createDialogFails) {
    m.lastError = OS_ERROR_INVALID_WINDOW_HANDLE;  // as without a display
    return nullptr;
  }
  Window w;
  w.templateId = id;
  w.owner = owner;
  w.focusId = 0;
  if (id == IDD_PROGRESS) w.controls = progressControls();
  m.windows.push_back(w);
  return windowHandle((int)m.windows.size() - 1);
}

intptr_t FakeDialogBoxParamA(OsInstance instance, const char* name, OsWindow owner, OsDialogProc proc, intptr_t param) {
  (void)instance;
  (void)proc;
  Machine& m = M();
  int id = (int)(uintptr_t)name;
  DialogShown shown = {id, owner, param ? std::string((const char*)param) : std::string()};
  m.dialogs.push_back(shown);
  intptr_t answer = -1;
  if (!m.dialogAnswers.empty()) {
    answer = m.dialogAnswers.front();
    m.dialogAnswers.pop_front();
  }
  Note("DialogBoxParamA " + std::to_string(id) + " " + quoted(shown.param.c_str()) + " = " + std::to_string(answer));
  return answer;
}

int FakeSetDlgItemTextA(OsWindow window, int id, const char* text) {
  int w = windowIndex(window);
  Note("SetDlgItemTextA " + std::to_string(id) + " " + quoted(text));
  if (w < 0) return 0;
  for (Control& c : M().windows[w].controls)
    if (c.id == id) {
      c.text = text ? text : "";
      return 1;
    }
  return 0;
}

OsWindow FakeGetDlgItem(OsWindow window, int id) {
  int w = windowIndex(window);
  if (w < 0) return nullptr;
  for (Control& c : M().windows[w].controls)
    if (c.id == id) return controlHandle(w, id);
  return nullptr;
}

int FakeShowWindow(OsWindow window, int command) {
  Control* c = control(window);
  if (!c) return 0;
  bool was = c->visible;
  c->visible = command != OS_SW_HIDE;
  Note("ShowWindow " + std::to_string(controlId(window)) + " " + std::to_string(command));
  return was;
}

int FakeEnableWindow(OsWindow window, int enable) {
  Control* c = control(window);
  if (!c) return 0;
  bool wasDisabled = !c->enabled;
  c->enabled = enable != 0;
  Note("EnableWindow " + std::to_string(controlId(window)) + " " + std::to_string(enable));
  return wasDisabled;
}

intptr_t FakeSendDlgItemMessageA(OsWindow window, int id, unsigned message, uintptr_t wParam, intptr_t lParam) {
  int w = windowIndex(window);
  Note("SendDlgItemMessageA " + std::to_string(id) + " " + std::to_string(message) + " " + std::to_string(wParam) +
       " " + std::to_string(lParam));
  if (w < 0) return 0;
  if (message == OS_BM_SETSTYLE)
    for (Control& c : M().windows[w].controls)
      if (c.id == id) c.defaultButton = (wParam & 0xF) == OS_BS_DEFPUSHBUTTON;
  return 0;
}

OsWindow FakeSetFocus(OsWindow window) {
  Control* c = control(window);
  Note("SetFocus " + std::to_string(c ? controlId(window) : 0));
  if (!c) return nullptr;
  int w = (int)(((uintptr_t)window - 0x70000000u) / 0x10000u);
  M().windows[w].focusId = c->id;
  return nullptr;
}

int FakePeekMessageA(OsMsg* msg, OsWindow window, unsigned first, unsigned last, unsigned how) {
  (void)window;
  (void)first;
  (void)last;
  Machine& m = M();
  if (m.queue.empty()) return 0;
  *msg = m.queue.front();
  if (how & OS_PM_REMOVE) m.queue.pop_front();
  return 1;
}

int FakeGetMessageA(OsMsg* msg, OsWindow window, unsigned first, unsigned last) {
  (void)window;
  (void)first;
  (void)last;
  Machine& m = M();
  if (m.queue.empty()) {
    // Nothing else will ever arrive: the user closes the window.
    PostThreadMessage(OS_WM_QUIT, m.closeCode);
  }
  *msg = m.queue.front();
  m.queue.pop_front();
  Note("GetMessageA " + std::to_string(msg->message) + " " + std::to_string(msg->wParam));
  return msg->message == OS_WM_QUIT ? 0 : 1;
}

int FakeTranslateMessage(const OsMsg* msg) {
  (void)msg;
  return 0;
}

intptr_t FakeDispatchMessageA(const OsMsg* msg) {
  Note("DispatchMessageA " + std::to_string(msg->message));
  return 0;
}

int FakeIsDialogMessageA(OsWindow window, OsMsg* msg) {
  (void)window;
  (void)msg;
  return 0;
}

int FakeWaitMessage() {
  Machine& m = M();
  m.waitMessageCalls++;
  Note("WaitMessage");
  if (m.queue.empty()) PostThreadMessage(OS_WM_QUIT, m.closeCode);
  return 1;
}

}  // namespace fake
