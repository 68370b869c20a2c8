// The dialog procedures (Win32 only).
#pragma once

#include <windows.h>

INT_PTR CALLBACK ProgressDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK DetailsDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK SharedFilePromptProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
