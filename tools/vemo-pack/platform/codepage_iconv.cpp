// The host's converter: glibc's iconv, by the code page's Windows name.
#include <errno.h>
#include <iconv.h>
#include <string.h>

#include "platform/codepage.h"

namespace vp {
namespace converter {

struct Handle {
  iconv_t toText, fromText;
  bool doubleByte;
};

Handle* Open(unsigned number) {
  // CP932 is glibc's Windows-31J, where 0x5C is the backslash (its
  // SHIFT_JIS reads a yen sign there); CP936, CP949 and CP950 are the
  // Windows forms of GBK, UHC and Big5 as well.
  std::string name = "CP" + std::to_string(number);
  iconv_t toText = iconv_open("UTF-32LE", name.c_str());
  if (toText == (iconv_t)-1) return nullptr;
  iconv_t fromText = iconv_open(name.c_str(), "UTF-32LE");
  if (fromText == (iconv_t)-1) {
    iconv_close(toText);
    return nullptr;
  }
  bool doubleByte = number == 932 || number == 936 || number == 949 || number == 950;
  return new Handle{toText, fromText, doubleByte};
}

void Close(Handle* h) {
  iconv_close(h->toText);
  iconv_close(h->fromText);
  delete h;
}

bool DoubleByte(Handle* h) { return h->doubleByte; }

Read ToChar(Handle* h, const unsigned char* bytes, size_t n, uint32_t& c) {
  iconv(h->toText, nullptr, nullptr, nullptr, nullptr);
  char out[16];
  char* in = (char*)bytes;
  char* o = out;
  size_t inLeft = n, outLeft = sizeof out;
  if (iconv(h->toText, &in, &inLeft, &o, &outLeft) == (size_t)-1) return errno == EINVAL ? kIncomplete : kInvalid;
  // 1255 and 1258 hold a letter back for a combining mark that may follow.
  if (iconv(h->toText, nullptr, nullptr, &o, &outLeft) == (size_t)-1) return kInvalid;
  if (o - out != 4) return kInvalid;
  memcpy(&c, out, 4);
  return kCharacter;
}

bool FromChar(Handle* h, uint32_t c, std::string& bytes) {
  iconv(h->fromText, nullptr, nullptr, nullptr, nullptr);
  char out[16];
  char* in = (char*)&c;
  char* o = out;
  size_t inLeft = 4, outLeft = sizeof out;
  if (iconv(h->fromText, &in, &inLeft, &o, &outLeft) == (size_t)-1) return false;
  if (iconv(h->fromText, nullptr, nullptr, &o, &outLeft) == (size_t)-1) return false;
  bytes.assign(out, (size_t)(o - out));
  return true;
}

unsigned SystemCodePage() { return 1252; }

}  // namespace converter
}  // namespace vp
