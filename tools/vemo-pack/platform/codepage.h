// Names and paths are bytes in the ANSI code page of the machine that runs
// the uninstaller. The manifest and the JSON output carry them as Unicode
// text; the platform's own converter (iconv on the host, the Windows code
// page functions in vemo-pack.exe) turns one into the other.
//
// Text written back gives the same bytes, or the conversion says where it
// cannot:
// - bytes 0x00..0x7F are ASCII in every code page, whatever the converter
//   thinks of them;
// - in a single-byte code page, a byte the code page leaves undefined stands
//   for the character with the same number (U+0081 for 0x81 in 1252, as
//   Windows reads it), so every byte string has its text. Where the code
//   page has that character at another byte as well (a few holes of 857 and
//   864), the byte has no text of its own and is refused;
// - in a double-byte code page (932, 936, 949, 950), a lead byte without a
//   valid trail byte, an undefined byte, and a pair that the code page reads
//   as a character it writes as other bytes are refused, with their place.
// A character the converter reads as a private-use one (user-defined
// characters, and Windows' stand-ins for holes) counts as undefined, so that
// both builds draw the line at the same place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace vp {

struct CodePage {
  unsigned number = 0;
  bool doubleByte = false;
  // The character of each byte on its own; or kLeadByte; or kUndefined.
  uint32_t single[256] = {};
  // Double-byte code pages: the character of lead * 256 + trail, or
  // kUndefined; kOtherBytes is or'ed to a character written as other bytes.
  std::vector<uint32_t> pairs;
  // A character's bytes: one byte, or lead * 256 + trail.
  std::unordered_map<uint32_t, uint16_t> bytesOf;
};

const uint32_t kUndefined = 0xFFFFFFFFu;
const uint32_t kLeadByte = 0xFFFFFFFEu;
const uint32_t kOtherBytes = 0x80000000u;

// The code page the tool assumes when neither --codepage nor the manifest
// names one: 1252 in the host build, the machine's ANSI code page (GetACP)
// in vemo-pack.exe, or 1252 where the machine's is not one we can convert.
unsigned DefaultCodePage();

// The code page, its tables read from the platform's converter at first
// use; null for a number that is no Windows ANSI or OEM code page or that
// the converter does not offer.
const CodePage* FindCodePage(unsigned number);
// The numbers FindCodePage accepts here, as "437, 737, ...".
std::string SupportedCodePages();

// Bytes to UTF-8 text; false, with the reason and the byte's place in
// `error` (and its offset in `at`), for bytes the code page cannot read back
// unchanged. Never fails in a single-byte code page but at the holes above.
bool BytesToText(const CodePage& cp, const std::string& bytes, std::string& text, std::string& error,
                 size_t* at = nullptr);
// The same for showing: every byte it cannot read as U+FFFD, a character
// that no code page writes, so that such text is never built back into
// other bytes.
std::string BytesToText(const CodePage& cp, const std::string& bytes);
// For a terminal: control bytes as \t, \r, \n or \xNN, bytes the code page
// cannot read as \xNN, and "" for an empty string.
std::string TerminalText(const CodePage& cp, const std::string& bytes);

// Appends the UTF-8 form of one Unicode character.
void AppendUtf8(std::string& out, uint32_t character);

// UTF-8 text to bytes; false, with the reason in `error`, for text that is
// not UTF-8 or holds a character the code page cannot write. `at` gets the
// offset in `text` of the first character it cannot write (count the
// characters before it for a column).
bool TextToBytes(const CodePage& cp, const std::string& text, std::string& bytes, std::string& error,
                 size_t* at = nullptr);

// What the platform's converter says of one code page; the tables above are
// built from its answers (codepage_iconv.cpp, codepage_win32.cpp).
namespace converter {
struct Handle;
Handle* Open(unsigned number);  // null when the platform has no converter for it
void Close(Handle* h);
bool DoubleByte(Handle* h);
enum Read { kCharacter, kIncomplete, kInvalid };
// Reads exactly one character from the bytes; kIncomplete for a lead byte
// given alone.
Read ToChar(Handle* h, const unsigned char* bytes, size_t n, uint32_t& c);
// The bytes the converter writes for the character; false where it has
// none or only a substitute.
bool FromChar(Handle* h, uint32_t c, std::string& bytes);
unsigned SystemCodePage();
}  // namespace converter

}  // namespace vp
