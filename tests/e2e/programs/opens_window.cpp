// Opens a window and closes it again, then ends with 0: what makes the
// system load the libraries a window needs (the theme library among them),
// in a program that leaves the library search as the system has it.
#include <windows.h>

int main() {
  HWND window = CreateWindowExA(0, "BUTTON", "opens_window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 50, nullptr,
                                nullptr, GetModuleHandleA(nullptr), nullptr);
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  if (window) DestroyWindow(window);
  return window ? 0 : 1;
}
