// What platform.h promises, held to both halves: this binary runs on the
// host against platform_posix.cpp and under Wine against platform_win32.cpp,
// with the same checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Each test works in a directory of its own, made before it and removed after it. The helpers read
// and write through the standard streams, not through vp, so a fault in the tested functions
// cannot hide in the check.
class PlatformContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock's tick count keeps the names of successive tests apart, so that files of one test
    // do not turn up in the name list of another.
    dir_ = fs::temp_directory_path() /
           ("vemo-platform-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code given, a directory that cannot be removed is left behind rather than
    // throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // The same file under another spelling of its path: "dir/./name".
  std::string respelled(const std::string& name) const { return (dir_ / "." / name).string(); }
  void put(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary: it closes at the end of the statement, so the bytes are written
    // out before the next call reads the file.
    std::ofstream(at(name), std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) found.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorted names can be compared with a literal list.
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path dir_;
};

// Bytes no text mode would leave alone: CR LF, a lone LF, NUL, ^Z.
const std::string kBinary = std::string("MZ\r\n\n\0\x1A\xFF", 8) + std::string(70000, 'x') + "\r\n";

TEST_F(PlatformContract, AFileIsReadAsItsBytes) {
  put("a.bin", kBinary);
  std::string bytes, error;
  ASSERT_TRUE(vp::ReadWholeFile(at("a.bin"), bytes, error)) << error;
  EXPECT_EQ(bytes, kBinary);
  put("empty", "");
  // bytes still holds the content of a.bin here, so a read that appended or left the string alone
  // would fail the next check.
  ASSERT_TRUE(vp::ReadWholeFile(at("empty"), bytes, error)) << error;
  EXPECT_EQ(bytes, "");

  EXPECT_FALSE(vp::ReadWholeFile(at("missing.bin"), bytes, error));
  EXPECT_NE(error.find("missing.bin"), std::string::npos) << "the message names the file: " << error;
  error.clear();
  EXPECT_FALSE(vp::ReadWholeFile(dir_.string(), bytes, error)) << "a directory is no file";
  EXPECT_NE(error, "");
}

TEST_F(PlatformContract, AnAtomicWriteLeavesTheWholeNewFileAndNothingElse) {
  std::string error;
  ASSERT_TRUE(vp::WriteFileAtomically(at("out.exe"), kBinary, error)) << error;
  EXPECT_EQ(get("out.exe"), kBinary);
  put("old.exe", "old bytes, longer than the new ones");
  // Written over in place without cutting the file, "new" would leave "new bytes, longer than the
  // new ones".
  ASSERT_TRUE(vp::WriteFileAtomically(at("old.exe"), "new", error)) << error;
  EXPECT_EQ(get("old.exe"), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"old.exe", "out.exe"})) << "no temporary file stays";

  error.clear();
  EXPECT_FALSE(vp::WriteFileAtomically(at("no-such-dir/x.exe"), "x", error));
  EXPECT_NE(error, "");
  EXPECT_EQ(names(), (std::vector<std::string>{"old.exe", "out.exe"}));
}

TEST_F(PlatformContract, AnOutputIsARegularFileOrNothingYetAndNeverAKeptFile) {
  put("stub.exe", "MZ stub");
  put("manifest.json", "{}");
  put("old.exe", "old");
  fs::create_directories(dir_ / "folder");
  const std::vector<vp::KeptFile> keep = {{at("stub.exe"), "the stub"}, {at("manifest.json"), "the manifest"}};
  const struct {
    std::string path;
    const char* says;  // "" when the path may be written
  } cases[] = {
      {at("new.exe"), ""},
      {at("old.exe"), ""},
      {at("folder"), "is a directory"},
      {at("stub.exe"), "the stub itself"},
      {respelled("stub.exe"), "the stub itself"},
      {respelled("manifest.json"), "the manifest itself"},
  };
  for (const auto& c : cases) {
    std::string target;
    std::string why = vp::OutputTarget(c.path, keep, target);
    // An empty says means the path is allowed: no objection, and target is the path as given.
    if (*c.says) {
      EXPECT_NE(why.find(c.says), std::string::npos) << c.path << ": " << why;
    } else {
      EXPECT_EQ(why, "") << c.path;
      EXPECT_EQ(target, c.path);
    }
  }
  EXPECT_EQ(get("stub.exe"), "MZ stub");
}

TEST_F(PlatformContract, TheToolKnowsWhereItIs) {
  std::string self = vp::OwnExecutablePath();
  ASSERT_NE(self, "");
  EXPECT_TRUE(fs::is_regular_file(self)) << self;
  // A search rather than equality allows for an extension such as .exe; the test binary must keep
  // platform_contract in its name.
  EXPECT_NE(fs::path(self).filename().string().find("platform_contract"), std::string::npos) << self;
}

}  // namespace
