// What the tool needs from the system it runs on, one file per system.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace vp {

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error);
bool ReadStandardInput(std::string& bytes, std::string& error);

// A file read piece by piece, so that a reader holds only what it needs of
// a large file (a package's block, not the program around it).
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();
  bool Open(const std::string& path, std::string& error);
  uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }
  // True only when all `size` bytes at `offset` were read.
  bool ReadAt(uint64_t offset, void* into, size_t size);

 private:
  FILE* file_ = nullptr;
  std::string path_;
  uint64_t size_ = 0;
};

// Writes a temporary file beside `path`, then puts it in place with one
// rename, so that `path` holds either its old contents or all of the new.
bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string& error);

// The same for output too large to hold at once: written in pieces, put in
// place by commit(). Without a commit (an error, or the object dropped),
// `path` stays as it was and the temporary file goes.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();
  bool open(const std::string& path, std::string& error);
  // False once a write failed. Written here, once for both platforms: only
  // `flush` differs, and a program that writes no such file (the fuzz
  // targets) need not link either platform's.
  bool put(const char* bytes, size_t n) {
    if (failed_ || handle_ == -1) return false;
    if (buffer_.size() + n > kBuffer && !flush()) return false;
    if (n >= kBuffer) {
      buffer_.assign(bytes, n);
      return flush();
    }
    buffer_.append(bytes, n);
    return true;
  }
  bool commit(std::string& error);

 private:
  static constexpr size_t kBuffer = 1u << 20;  // bytes gathered before a write
  bool flush();
  std::string path_, temp_, buffer_;
  intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
  bool failed_ = false;
  unsigned long failure_ = 0;  // errno or the Windows error of the failed write
};

// A file the output must never replace, and what it is ("the stub").
struct KeptFile {
  std::string path;
  const char* what;
};

// Where an output may go. Empty, with the path to write in `target`, when
// `path` names a regular file or nothing yet; a symbolic link gives the file
// it leads to, so that the link stays. Otherwise why not: a directory, a
// device, a pipe or socket, or the same file as one of `keep`.
std::string OutputTarget(const std::string& path, const std::vector<KeptFile>& keep, std::string& target);

// The full path of the running tool, or "" when the system does not say.
std::string OwnExecutablePath();

// Whether standard output and standard error are terminals.
bool OutputIsTerminal();
bool ErrorIsTerminal();

// stdout and stderr pass bytes as they are (no CR added before LF).
void UseBinaryOutput();

// A failed allocation anywhere ends the tool with "vemo-pack: out of
// memory" and exit code 6 (as a file that cannot be written), never with
// an exception nobody catches; what is half written stays a temporary file.
void EndOnOutOfMemory();

// On Windows: libraries load from the system directory only, never from
// beside the tool or the current directory (preview and capture run on the
// target machine, often from a download folder). Elsewhere nothing.
void RestrictLibraryLoading();

}  // namespace vp
