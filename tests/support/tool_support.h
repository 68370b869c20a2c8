// What the tool's host tests share: running vemo-pack in-process, files in
// a directory of the test's own, and a stand-in for the bare stub.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cli.h"
#include "support/pe_fixture.h"

namespace {

struct Result {
  int code;
  std::string out;
  std::string err;
};

inline Result run(const std::vector<std::string>& args) {
  Result r;
  r.code = vp::VemoPack(args, r.out, r.err);
  return r;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// What a directory holds, for "nothing else was written".
inline std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  std::string command = "ls -A '" + dir + "'";
  FILE* p = popen(command.c_str(), "r");
  char line[512];
  while (p && fgets(line, sizeof line, p)) {
    std::string n = line;
    if (!n.empty() && n.back() == '\n') n.pop_back();
    names.insert(n);
  }
  if (p) pclose(p);
  return names;
}

// A fresh directory of the test's own on the host.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "vemo-pack-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    path_ = mkdtemp(buffer.data());
  }
  ~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A stand-in for the bare uninstall.exe: a small PE32 program with the
// uninstaller's dialogs and bitmap.
inline std::string Stub() { return pefixture::UninstallerStub(); }

// A 32-bit offset as the trailer stores it.
inline std::string le32(size_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = (char)(n >> (8 * i));
  return s;
}

}  // namespace
