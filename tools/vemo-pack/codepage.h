// Names and paths are bytes in the ANSI code page of the machine that runs
// the uninstaller. The manifest and the JSON output carry them as Unicode
// text; a code page table turns one into the other, both ways, so that any
// byte string survives the trip: also bytes the code page leaves undefined.
#pragma once

#include <stdint.h>

#include <string>

namespace vp {

struct CodePage {
  unsigned number;
  const uint16_t* high;  // characters of the bytes 0x80..0xFF
};

const unsigned kDefaultCodePage = 1252;

// Null for a code page we hold no table for.
const CodePage* FindCodePage(unsigned number);
// The numbers we hold tables for, as "437, 850, ...".
std::string SupportedCodePages();

// Bytes to UTF-8 text. Never fails: every byte has its character.
std::string BytesToText(const CodePage& cp, const std::string& bytes);
// UTF-8 text to bytes; false, with the reason in `error`, for text that is
// not UTF-8 or holds a character the code page cannot write.
bool TextToBytes(const CodePage& cp, const std::string& text, std::string& bytes, std::string& error);

}  // namespace vp
