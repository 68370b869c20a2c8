// The tables of a code page are read from the platform's converter once, a
// byte and a pair of bytes at a time, and every name then converts through
// them character by character. That way a failure has its place (the
// Windows functions name none), glibc's 1255 and 1258 do not combine
// characters across bytes, and both builds apply one rule to what their
// converter leaves undefined.
#include "platform/codepage.h"

#include <stdio.h>

#include <algorithm>
#include <memory>

namespace vp {

namespace {

// The Windows ANSI code pages, then the OEM ones: code pages that keep ASCII
// and that a Windows machine can have for its names.
const unsigned kWindowsCodePages[] = {874,  932,  936,  949, 950, 1250, 1251, 1252, 1253, 1254, 1255,
                                      1256, 1257, 1258, 437, 720, 737,  775,  850,  852,  855,  857,
                                      858,  860,  861,  862, 863, 864,  865,  866,  869};

bool privateUse(uint32_t c) { return c >= 0xE000 && c <= 0xF8FF; }

// The converter's character, or kUndefined.
uint32_t defined(converter::Handle* h, const unsigned char* bytes, size_t n, converter::Read* read = nullptr) {
  uint32_t c = 0;
  converter::Read r = converter::ToChar(h, bytes, n, c);
  if (read) *read = r;
  return r == converter::kCharacter && !privateUse(c) ? c : kUndefined;
}

// Whether the converter writes `c` as exactly these bytes.
bool writesAs(converter::Handle* h, uint32_t c, const unsigned char* bytes, size_t n) {
  std::string out;
  return converter::FromChar(h, c, out) && out == std::string((const char*)bytes, n);
}

void buildSingleByte(CodePage& cp, converter::Handle* h) {
  for (unsigned b = 0x80; b < 0x100; ++b) {
    unsigned char byte = (unsigned char)b;
    cp.single[b] = defined(h, &byte, 1);
    // Of two bytes that read as one character, only the first has it.
    if (cp.single[b] != kUndefined && !cp.bytesOf.emplace(cp.single[b], (uint16_t)b).second)
      cp.single[b] |= kOtherBytes;
  }
  // The holes take the characters of their own numbers where those are free.
  for (unsigned b = 0x80; b < 0x100; ++b)
    if (cp.single[b] == kUndefined && cp.bytesOf.emplace(b, (uint16_t)b).second) cp.single[b] = b;
}

void buildDoubleByte(CodePage& cp, converter::Handle* h) {
  cp.pairs.assign(0x10000, kUndefined);
  for (unsigned lead = 0x80; lead < 0x100; ++lead) {
    unsigned char pair[2] = {(unsigned char)lead, 0};
    converter::Read read;
    uint32_t c = defined(h, pair, 1, &read);
    if (read == converter::kIncomplete) {
      cp.single[lead] = kLeadByte;
      for (unsigned trail = 0; trail < 0x100; ++trail) {
        pair[1] = (unsigned char)trail;
        uint32_t two = defined(h, pair, 2);
        if (two == kUndefined) continue;
        bool own = writesAs(h, two, pair, 2);
        cp.pairs[lead * 256 + trail] = own ? two : two | kOtherBytes;
        if (own) cp.bytesOf.emplace(two, (uint16_t)(lead * 256 + trail));
      }
      continue;
    }
    // Windows reads a few undefined bytes of these code pages as the C1
    // character of their number; they are holes all the same.
    if (c == lead) c = kUndefined;
    if (c != kUndefined && !writesAs(h, c, pair, 1)) c |= kOtherBytes;
    cp.single[lead] = c;
    if (c != kUndefined && !(c & kOtherBytes)) cp.bytesOf.emplace(c, (uint16_t)lead);
  }
}

std::unique_ptr<CodePage> load(unsigned number) {
  converter::Handle* h = converter::Open(number);
  if (!h) return nullptr;
  std::unique_ptr<CodePage> cp(new CodePage);
  cp->number = number;
  cp->doubleByte = converter::DoubleByte(h);
  for (unsigned b = 0; b < 0x80; ++b) {
    cp->single[b] = b;
    cp->bytesOf.emplace(b, (uint16_t)b);
  }
  if (cp->doubleByte)
    buildDoubleByte(*cp, h);
  else
    buildSingleByte(*cp, h);
  converter::Close(h);
  return cp;
}

std::string hexByte(unsigned char b) {
  char text[8];
  snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

std::string bytesText(uint16_t bytes) {
  return bytes > 0xFF ? hexByte((unsigned char)(bytes >> 8)) + " " + hexByte((unsigned char)bytes)
                      : hexByte((unsigned char)bytes);
}

std::string codePoint(uint32_t c) {
  char text[16];
  snprintf(text, sizeof text, "U+%04X", (unsigned)c);
  return text;
}

}  // namespace

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back((char)c);
  } else if (c < 0x800) {
    out.push_back((char)(0xC0 | (c >> 6)));
    out.push_back((char)(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back((char)(0xE0 | (c >> 12)));
    out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    out.push_back((char)(0x80 | (c & 0x3F)));
  } else {
    out.push_back((char)(0xF0 | (c >> 18)));
    out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
    out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    out.push_back((char)(0x80 | (c & 0x3F)));
  }
}

namespace {

// The character at `i` and how many bytes it takes; 0 where the bytes there
// read as no character that writes back the same, with the reason.
size_t readChar(const CodePage& cp, const std::string& bytes, size_t i, uint32_t& c, std::string* why) {
  unsigned char b = (unsigned char)bytes[i];
  uint32_t one = cp.single[b];
  if (one < 0x110000) {
    c = one;
    return 1;
  }
  unsigned char t = one == kLeadByte && i + 1 < bytes.size() ? (unsigned char)bytes[i + 1] : 0;
  uint32_t two = one == kLeadByte && i + 1 < bytes.size() ? cp.pairs[b * 256u + t] : kUndefined;
  if (two < 0x110000) {
    c = two;
    return 2;
  }
  if (!why) return 0;
  std::string at = " at byte " + std::to_string(i);
  std::string in = " code page " + std::to_string(cp.number);
  // A character written as other bytes: which ones.
  auto elsewhere = [&](uint32_t ch, const char* reads) {
    auto own = cp.bytesOf.find(ch & ~kOtherBytes);
    return std::string(reads) + codePoint(ch & ~kOtherBytes) + ", which" + in +
           (own == cp.bytesOf.end() ? std::string(" cannot write") : " writes as " + bytesText(own->second));
  };
  if (one == kLeadByte && i + 1 >= bytes.size())
    *why = "the lead byte " + hexByte(b) + at + " ends the text without its trail byte";
  else if (one == kLeadByte && two == kUndefined)
    *why = "the lead byte " + hexByte(b) + at + " has no valid trail byte in" + in + " (" + hexByte(t) + " follows it)";
  else if (one == kLeadByte)
    *why = "the bytes " + hexByte(b) + " " + hexByte(t) + at + elsewhere(two, " read as ") +
           ": no text gives these bytes back";
  else if (one == kUndefined)
    *why = "the byte " + hexByte(b) + at + " is no character of" + in;
  else
    *why = "the byte " + hexByte(b) + at + elsewhere(one, " reads as ") + ": no text gives this byte back";
  return 0;
}

// The next character of UTF-8 text at `i`; false for a malformed sequence.
bool nextChar(const std::string& text, size_t& i, uint32_t& c) {
  unsigned char b = (unsigned char)text[i];
  int more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  if (more < 0 || i + (size_t)more >= text.size()) return false;
  c = more == 0 ? b : more == 1 ? (b & 0x1Fu) : more == 2 ? (b & 0x0Fu) : (b & 0x07u);
  for (int k = 1; k <= more; ++k) {
    unsigned char t = (unsigned char)text[i + (size_t)k];
    if ((t & 0xC0) != 0x80) return false;
    c = (c << 6) | (t & 0x3Fu);
  }
  static const uint32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
  if (c < kLeast[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  i += (size_t)more + 1;
  return true;
}

}  // namespace

unsigned DefaultCodePage() {
  unsigned system = converter::SystemCodePage();
  return FindCodePage(system) ? system : 1252;
}

const CodePage* FindCodePage(unsigned number) {
  static std::unique_ptr<CodePage> loaded[sizeof kWindowsCodePages / sizeof kWindowsCodePages[0]];
  static bool tried[sizeof kWindowsCodePages / sizeof kWindowsCodePages[0]];
  for (size_t k = 0; k < sizeof kWindowsCodePages / sizeof kWindowsCodePages[0]; ++k) {
    if (kWindowsCodePages[k] != number) continue;
    if (!tried[k]) {
      tried[k] = true;
      loaded[k] = load(number);
    }
    return loaded[k].get();
  }
  return nullptr;
}

std::string SupportedCodePages() {
  std::vector<unsigned> numbers;
  for (unsigned n : kWindowsCodePages) {
    // Asking the converter is enough here; the tables wait for a real use.
    converter::Handle* h = converter::Open(n);
    if (!h) continue;
    converter::Close(h);
    numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  std::string list;
  for (unsigned n : numbers) list += (list.empty() ? "" : ", ") + std::to_string(n);
  return list;
}

bool BytesToText(const CodePage& cp, const std::string& bytes, std::string& text, std::string& error, size_t* at) {
  text.clear();
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t c = 0;
    size_t n = readChar(cp, bytes, i, c, &error);
    if (!n) {
      if (at) *at = i;
      return false;
    }
    AppendUtf8(text, c);
    i += n;
  }
  return true;
}

std::string BytesToText(const CodePage& cp, const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t c = 0xFFFD;
    size_t n = readChar(cp, bytes, i, c, nullptr);
    AppendUtf8(text, c);
    i += n ? n : 1;
  }
  return text;
}

std::string TerminalText(const CodePage& cp, const std::string& bytes) {
  if (bytes.empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    unsigned char b = (unsigned char)bytes[i];
    uint32_t c = 0;
    size_t n = b < 0x20 || b == 0x7F ? 0 : readChar(cp, bytes, i, c, nullptr);
    if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (!n) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      AppendUtf8(out, c);
    }
    i += n ? n : 1;
  }
  return out;
}

bool TextToBytes(const CodePage& cp, const std::string& text, std::string& bytes, std::string& error, size_t* at) {
  bytes.clear();
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    uint32_t c = 0;
    if (!nextChar(text, i, c)) {
      error = "the text is not valid UTF-8";
      if (at) *at = start;
      return false;
    }
    if (c < 0x80) {
      bytes.push_back((char)c);
      continue;
    }
    auto found = cp.bytesOf.find(c);
    if (found == cp.bytesOf.end()) {
      error = "the character " + codePoint(c) + " has no byte in code page " + std::to_string(cp.number);
      if (at) *at = start;
      return false;
    }
    if (found->second > 0xFF) bytes.push_back((char)(found->second >> 8));
    bytes.push_back((char)(found->second & 0xFF));
  }
  return true;
}

}  // namespace vp
