/*
 * Reads whole files, standard input or pieces of a file through C stdio, and installs the handler
 * that ends the process when memory runs out. Whole reads append chunks until fread returns
 * nothing, then ask ferror whether that was the end or an error. InputFile measures the file once
 * in Open, and ReadAt checks each request against that size before it seeks.
 */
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
  // A static array, because building a string here could call operator new and enter this handler
  // again.
  static const char kMessage[] = "vemo-pack: out of memory\n";
  fflush(stdout);
  fwrite(kMessage, 1, sizeof kMessage - 1, stderr);
  fflush(stderr);
  // _Exit runs no destructors and need not flush streams, hence the explicit fflush calls before
  // it.
  _Exit(6);
}

bool seekTo(FILE* f, uint64_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(f, (__int64)offset, whence) == 0;
#else
  return fseeko(f, (off_t)offset, whence) == 0;
#endif
}

int64_t position(FILE* f) {
#ifdef _WIN32
  return _ftelli64(f);
#else
  return ftello(f);
#endif
}

}  // namespace

void EndOnOutOfMemory() { std::set_new_handler(outOfMemory); }

InputFile::~InputFile() {
  if (file_) fclose(file_);
}

bool InputFile::Open(const std::string& path, std::string& error) {
  path_ = path;
  file_ = fopen(path.c_str(), "rb");
  if (!file_) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  int64_t end = seekTo(file_, 0, SEEK_END) ? position(file_) : -1;
  if (end < 0) {
    error = "cannot read " + path + ": it has no size (not a regular file?)";
    return false;
  }
  size_ = (uint64_t)end;
  return true;
}

bool InputFile::ReadAt(uint64_t offset, void* into, size_t size) {
  // Testing offset first keeps size_ - offset from wrapping: with size_ 100 and offset 90, a size
  // of 20 exceeds the 10 left and is refused.
  if (!file_ || offset > size_ || size > size_ - offset || !seekTo(file_, offset, SEEK_SET)) return false;
  return fread(into, 1, size, file_) == size;
}

bool ReadStandardInput(std::string& bytes, std::string& error) {
  bytes.clear();
  if (!readAll(stdin, bytes)) {
    error = "cannot read standard input";
    return false;
  }
  return true;
}

}  // namespace vp
