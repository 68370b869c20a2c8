// The three windows' procedures. They hold no state of their own beyond the
// summary's bold font, which lives as long as the process.
#include "ui/dialogs.h"

#include "ui/ids.h"
#include "ui/texts.h"

namespace {
HFONT boldFont = nullptr;
}  // namespace

INT_PTR CALLBACK ProgressDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  (void)lParam;
  switch (message) {
    case WM_INITDIALOG: {
      // The summary is the dialog's own font in bold. When that font cannot
      // be read, the summary keeps it: a bold font made from an empty record
      // would be some other face and size altogether.
      HFONT font = (HFONT)SendDlgItemMessageA(window, IDC_SUMMARY, WM_GETFONT, 0, 0);
      LOGFONTA record;
      ZeroMemory(&record, sizeof record);
      if (GetObjectA(font, sizeof record, &record)) {
        record.lfWeight = FW_BOLD;
        boldFont = CreateFontIndirectA(&record);
        if (boldFont) SendDlgItemMessageA(window, IDC_SUMMARY, WM_SETFONT, (WPARAM)boldFont, TRUE);
      }
      return TRUE;
    }
    case WM_CTLCOLORSTATIC:
      SetBkColor((HDC)wParam, RGB(255, 255, 255));
      return (INT_PTR)GetStockObject(WHITE_BRUSH);
    case WM_COMMAND:
      if (HIWORD(wParam) != 0) return FALSE;
      if (LOWORD(wParam) == IDC_DETAILS) {
        DialogBoxParamA((HINSTANCE)GetWindowLongA(window, GWL_HINSTANCE), MAKEINTRESOURCEA(IDD_DETAILS), window,
                        DetailsDialogProc, 0);
        return FALSE;
      }
      if (LOWORD(wParam) == IDC_CLOSE) {
        EndDialog(window, 1);
        PostQuitMessage(1);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(window, 1);
      PostQuitMessage(1);
      return FALSE;
  }
  return FALSE;
}

INT_PTR CALLBACK DetailsDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  (void)lParam;
  switch (message) {
    case WM_INITDIALOG: {
      ByteString text;
      BuildDetailsText(text);
      SendDlgItemMessageA(window, IDC_DETAILS_TEXT, WM_SETTEXT, 0, (LPARAM)text.cStr());
      SendDlgItemMessageA(window, IDC_DETAILS_TEXT, EM_SETREADONLY, TRUE, 0);
      return TRUE;
    }
    case WM_COMMAND:
      // Only Close (IDOK, also Enter) ends the window; Escape's IDCANCEL does not.
      if (LOWORD(wParam) == IDOK) EndDialog(window, 1);
      return FALSE;
    case WM_CLOSE:
      EndDialog(window, 1);
      return FALSE;
  }
  return FALSE;
}

INT_PTR CALLBACK SharedFilePromptProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      ByteString question;
      BuildSharedFileQuestion((const char*)lParam, question);
      SetDlgItemTextA(window, IDC_QUESTION, question.cStr());
      return TRUE;
    }
    case WM_COMMAND: {
      // Only the four answers end the prompt: Escape and the close box
      // produce no command in this range.
      WORD id = LOWORD(wParam);
      if (id >= IDC_ANSWER_YES && id <= IDC_ANSWER_NO_TO_ALL) EndDialog(window, id);
      return FALSE;
    }
  }
  return FALSE;
}
