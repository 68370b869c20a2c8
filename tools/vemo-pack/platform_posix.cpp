#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform.h"

namespace vp {

bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string& error) {
  std::string temp = path + ".vemo-pack-" + std::to_string(getpid()) + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  bool ok = done == bytes.size();
  int saved = ok ? 0 : errno;
  if (ok && fsync(fd) != 0) ok = false, saved = errno;
  if (close(fd) != 0 && ok) ok = false, saved = errno;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false, saved = errno;
  if (ok) return true;
  unlink(temp.c_str());
  error = "cannot write " + path + ": " + strerror(saved ? saved : EIO);
  return false;
}

void UseBinaryOutput() {}

void RestrictLibraryLoading() {}

}  // namespace vp
