/*
 * Writes output through a temporary file in the target's own directory, and decides where output
 * may go, on POSIX systems. Both writers keep one order: exclusive create, write loop, fsync,
 * close, rename; a failure along the way unlinks the temporary. AtomicFile keeps its state in
 * handle_, failed_ and failure_, and handle_ is -1 while it owns no descriptor.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vp {

bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string& error) {
  std::string temp = path + ".vemo-pack-" + std::to_string(getpid()) + ".tmp";
  // O_EXCL makes an existing file of the same name an error instead of overwriting it. The mode
  // includes execute permission, less the umask, where AtomicFile::open asks for 0644.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // A signal that arrived before a byte was written is no failure. A short write only advances
    // done, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  bool ok = done == bytes.size();
  // errno is saved at once, since the close and unlink below may change it.
  int saved = ok ? 0 : errno;
  if (ok && fsync(fd) != 0) ok = false, saved = errno;
  // close runs after a failed step too, so the descriptor is released, but its own error counts
  // only if nothing failed earlier.
  if (close(fd) != 0 && ok) ok = false, saved = errno;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false, saved = errno;
  if (ok) return true;
  unlink(temp.c_str());
  error = "cannot write " + path + ": " + strerror(saved ? saved : EIO);
  return false;
}

AtomicFile::~AtomicFile() {
  // Negative when open never succeeded or commit has already dealt with the file.
  if (handle_ < 0) return;
  close((int)handle_);
  unlink(temp_.c_str());
}

bool AtomicFile::open(const std::string& path, std::string& error) {
  path_ = path;
  temp_ = path + ".vemo-pack-" + std::to_string(getpid()) + ".tmp";
  int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    error = "cannot create " + temp_ + ": " + strerror(errno);
    return false;
  }
  handle_ = fd;
  buffer_.reserve(kBuffer);
  return true;
}

bool AtomicFile::flush() {
  size_t done = 0;
  // failed_ is never reset, so after one failed write later calls send nothing and put refuses
  // more data.
  while (!failed_ && done < buffer_.size()) {
    ssize_t n = write((int)handle_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed_ = true, failure_ = n < 0 ? (unsigned long)errno : EIO;
    if (n > 0) done += (size_t)n;
  }
  buffer_.clear();
  return !failed_;
}

bool AtomicFile::commit(std::string& error) {
  // Sends what put has gathered but not yet written.
  bool ok = handle_ >= 0 && flush();
  if (ok && fsync((int)handle_) != 0) ok = false, failure_ = (unsigned long)errno;
  if (handle_ >= 0 && close((int)handle_) != 0 && ok) ok = false, failure_ = (unsigned long)errno;
  handle_ = -1;
  if (ok && rename(temp_.c_str(), path_.c_str()) != 0) ok = false, failure_ = (unsigned long)errno;
  if (ok) return true;
  unlink(temp_.c_str());
  error = "cannot write " + path_ + ": " + strerror(failure_ ? (int)failure_ : EIO);
  return false;
}

std::string OutputTarget(const std::string& path, const std::vector<KeptFile>& keep, std::string& target) {
  // Follow symbolic links by hand, so that a dangling one is followed too
  // and its target created, rather than the link replaced by a file.
  target = path;
  struct stat st;
  for (int hops = 0;; ++hops) {
    if (lstat(target.c_str(), &st) != 0) {
      // Nothing at this path, which may be the end of a dangling link: target then names the file
      // to create.
      if (errno == ENOENT) return "";
      return "cannot look at " + target + ": " + strerror(errno);
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == 40) return path + " is a loop of symbolic links";
    std::string link(4096, '\0');
    ssize_t n = readlink(target.c_str(), &link[0], link.size());
    if (n <= 0) return "cannot read the symbolic link " + target + ": " + strerror(errno);
    link.resize((size_t)n);
    size_t slash = target.find_last_of('/');
    // A relative link counts from the directory that holds it: /a/b/out leading to ../c/x gives
    // /a/b/../c/x.
    target = link[0] == '/' || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
  }
  const char* kind = S_ISDIR(st.st_mode)                          ? "a directory"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISFIFO(st.st_mode)                       ? "a FIFO (named pipe)"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                     : S_ISREG(st.st_mode)                        ? nullptr
                                                                  : "not a regular file";
  std::string shown = target == path ? path : path + " (through its link to " + target + ")";
  if (kind) return shown + " is " + kind + ": the uninstaller is written only to a regular file";
  for (const KeptFile& k : keep) {
    struct stat other;
    // Device and inode identify the file, so a hard link or another spelling of the path is
    // recognised as well.
    if (stat(k.path.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
      return shown + " is " + k.what + " itself: write the uninstaller to another file";
  }
  return "";
}

std::string OwnExecutablePath() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
  // readlink cuts a long path without an error, so a result that fills the buffer is treated as
  // unknown.
  if (n <= 0 || (size_t)n >= path.size()) return "";
  path.resize((size_t)n);
  return path;
}

bool OutputIsTerminal() { return isatty(1) != 0; }
bool ErrorIsTerminal() { return isatty(2) != 0; }

void UseBinaryOutput() {}

void RestrictLibraryLoading() {}

}  // namespace vp
