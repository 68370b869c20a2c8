#include "ui/texts.h"
#include "support/byte_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using support::Text;

const char kFilesHeading[] = "Couldn't delete following files:\r\n";
const char kDirectoriesHeading[] = "Couldn't remove following directories:\r\n";
const char kKeysHeading[] = "Couldn't delete following registry keys:\r\n";

class DetailsText : public ::testing::Test {
 protected:
  void SetUp() override { fill("", "", ""); }
  void TearDown() override { fill("", "", ""); }

  static void fill(const char* files, const char* directories, const char* keys) {
    failedFiles.assign(files);
    failedDirectories.assign(directories);
    failedRegistryKeys.assign(keys);
  }

  static std::string build() {
    ByteString text;
    BuildDetailsText(text);
    return Text(text);
  }
};

TEST_F(DetailsText, IsEmptyWhenNothingFailed) {
  ByteString text("left over from before");
  BuildDetailsText(text);
  EXPECT_EQ(text.length, 0u);
}

TEST_F(DetailsText, OneListAloneIsItsHeadingAndItsLinesWithNothingAfter) {
  struct Case {
    const char* files;
    const char* directories;
    const char* keys;
    std::string expected;
  };
  const Case cases[] = {
      {"C:\\app\\a.txt\r\n", "", "", std::string(kFilesHeading) + "C:\\app\\a.txt\r\n"},
      {"", "C:\\app\\data\r\n", "", std::string(kDirectoriesHeading) + "C:\\app\\data\r\n"},
      {"", "", "HKEY_CURRENT_USER\\Software\\Demo\r\n",
       std::string(kKeysHeading) + "HKEY_CURRENT_USER\\Software\\Demo\r\n"},
      {"A\r\nB\r\nC\r\n", "", "", std::string(kFilesHeading) + "A\r\nB\r\nC\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    fill(c.files, c.directories, c.keys);
    EXPECT_EQ(build(), c.expected);
  }
}

TEST_F(DetailsText, GroupsComeInFixedOrderSeparatedByOneEmptyLine) {
  fill("A\r\nB\r\n", "D\r\n", "K\r\n");
  EXPECT_EQ(build(),
            std::string(kFilesHeading) + "A\r\nB\r\n\r\n" + kDirectoriesHeading + "D\r\n\r\n" + kKeysHeading + "K\r\n");

  // A missing middle group leaves no trace: still one empty line between
  // the two that are there.
  fill("A\r\nB\r\n", "", "K\r\n");
  EXPECT_EQ(build(), std::string(kFilesHeading) + "A\r\nB\r\n\r\n" + kKeysHeading + "K\r\n");
  fill("", "D\r\n", "K\r\n");
  EXPECT_EQ(build(), std::string(kDirectoriesHeading) + "D\r\n\r\n" + kKeysHeading + "K\r\n");
}

TEST_F(DetailsText, LeavesTheListsAsTheyWereAndBuildsTheSameTextAgain) {
  fill("A\r\n", "D\r\n", "K\r\n");
  std::string first = build();
  EXPECT_EQ(Text(failedFiles), "A\r\n");
  EXPECT_EQ(Text(failedDirectories), "D\r\n");
  EXPECT_EQ(Text(failedRegistryKeys), "K\r\n");
  EXPECT_EQ(build(), first);
}

TEST(SharedFileQuestion, NamesThePathExactlyAsRecorded) {
  const char* paths[] = {"C:\\WINDOWS\\SYSTEM\\X.DLL", "c:\\Program Files\\Common Files\\odd name (2).dll", ""};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    ByteString question("left over from before");
    BuildSharedFileQuestion(path, question);
    EXPECT_EQ(Text(question), std::string("Shared file ") + path +
                                  " doesn't seem to be used by any programs. Do you want to remove this file?");
  }
}

}  // namespace
