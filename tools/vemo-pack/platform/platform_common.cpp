#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "platform/platform.h"

namespace vp {

namespace {

bool readAll(FILE* f, std::string& bytes) {
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  return ferror(f) == 0;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error) {
  bytes.clear();
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = readAll(f, bytes);
  fclose(f);
  if (!ok) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

namespace {

void outOfMemory() {
  static const char kMessage[] = "vemo-pack: out of memory\n";
  fflush(stdout);
  fwrite(kMessage, 1, sizeof kMessage - 1, stderr);
  fflush(stderr);
  _Exit(6);
}

}  // namespace

void EndOnOutOfMemory() { std::set_new_handler(outOfMemory); }

bool ReadStandardInput(std::string& bytes, std::string& error) {
  bytes.clear();
  if (!readAll(stdin, bytes)) {
    error = "cannot read standard input";
    return false;
  }
  return true;
}

}  // namespace vp
