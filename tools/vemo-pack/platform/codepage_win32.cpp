// vemo-pack.exe's converter: the code page functions of Windows itself.
#include <windows.h>

#include "platform/codepage.h"

namespace vp {
namespace converter {

struct Handle {
  UINT number;
  bool doubleByte;
};

Handle* Open(unsigned number) {
  CPINFO info;
  if (!IsValidCodePage(number) || !GetCPInfo(number, &info)) return nullptr;
  return new Handle{number, info.MaxCharSize == 2};
}

void Close(Handle* h) { delete h; }

bool DoubleByte(Handle* h) { return h->doubleByte; }

Read ToChar(Handle* h, const unsigned char* bytes, size_t n, uint32_t& c) {
  if (n == 1 && h->doubleByte && IsDBCSLeadByteEx(h->number, bytes[0])) return kIncomplete;
  WCHAR wide[4];
  int got = MultiByteToWideChar(h->number, MB_ERR_INVALID_CHARS, (const char*)bytes, (int)n, wide, 4);
  if (got != 1) return kInvalid;
  c = wide[0];
  return kCharacter;
}

bool FromChar(Handle* h, uint32_t c, std::string& bytes) {
  if (c > 0xFFFF) return false;
  WCHAR wide = (WCHAR)c;
  char out[8];
  BOOL usedDefault = FALSE;
  // No best fit: a character the code page lacks must not become a look-alike
  // (a yen sign the backslash, say).
  int got = WideCharToMultiByte(h->number, WC_NO_BEST_FIT_CHARS, &wide, 1, out, sizeof out, nullptr, &usedDefault);
  if (got <= 0 || usedDefault) return false;
  bytes.assign(out, (size_t)got);
  return true;
}

unsigned SystemCodePage() { return GetACP(); }

}  // namespace converter
}  // namespace vp
