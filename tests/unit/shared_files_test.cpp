// The shared-file phase against the in-memory Windows: what each count and
// each answer does to the SharedDLLs value and to the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "support/removal_calls.h"
#include "phases/phases.h"

namespace {

const char kKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
const OsWindow kOwner = (OsWindow)(uintptr_t)0x5150;
const OsInstance kInstance = (OsInstance)(uintptr_t)0x400000;
const char kFile[] = "C:\\windows\\system\\a.dll";

const intptr_t kYes = 1005, kNo = 1006, kYesToAll = 1007, kNoToAll = 1008;

ByteString section(const std::string& text) {
  ByteString s;
  if (!text.empty()) s.append(text.data(), (u32)text.size());
  return s;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The value as the registry holds it: "type=4 05000000", or "missing".
std::string stored(const std::string& name) {
  if (!fake::ValueExists(OS_HKEY_LOCAL_MACHINE, kKey, name)) return "missing";
  std::string prefix = std::string("HKEY_LOCAL_MACHINE\\") + kKey + "\\\"" + name + "\" ";
  for (const std::string& line : fake::DumpRegistry())
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  return "unlisted";
}

std::string dword(u32 v) { return "type=4 " + hex(std::string((const char*)&v, 4)); }

// Journal lines that start with one of the given call names.
std::vector<std::string> calls(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& line : instrument::Described())
    for (const std::string& n : names)
      if (line.compare(0, n.size() + 1, n + " ") == 0) out.push_back(line);
  return out;
}

std::vector<std::string> prompted() {
  std::vector<std::string> paths;
  for (const fake::DialogShown& d : fake::Dialogs()) paths.push_back(d.param);
  return paths;
}

class SharedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    fake::AddKey(OS_HKEY_LOCAL_MACHINE, kKey);
  }

  void run(const std::string& text, bool silent) {
    ByteString shared = section(text);
    ReleaseSharedFiles(shared, silent, kOwner, kInstance, nullptr);
    EXPECT_EQ(fake::OpenKeys(), 0) << "the SharedDLLs key is left open";
    EXPECT_EQ(fake::OpenHandles(), 0);
    // Whatever happened to the files, this phase reports nothing.
    EXPECT_EQ(failedFiles.length, 0u);
    EXPECT_EQ(failedDirectories.length, 0u);
    EXPECT_EQ(failedRegistryKeys.length, 0u);
  }

  static constexpr u32 kReadOnlyHidden =
      OS_FILE_ATTRIBUTE_READONLY | OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_ARCHIVE;
  // Two read-only hidden shared files released silently; another program
  // keeps the second open without delete sharing.
  void releaseAReadOnlyFileAndAHeldOne() {
    fake::AddFile("C:\\s\\ro.dll", "x", kReadOnlyHidden);
    fake::AddFile("C:\\s\\held.dll", "x", kReadOnlyHidden);
    fake::HoldOpen("C:\\s\\held.dll", OS_FILE_SHARE_READ);
    run("C:\\s\\ro.dll\r\nC:\\s\\held.dll\r\n", true);
  }
};

// One listed file: its count (or no value), the run's mode and the answer.
struct Decision {
  const char* name;
  bool silent;
  bool hasValue;
  u32 count;
  bool prompt;      // whether the prompt must appear
  intptr_t answer;  // what it returns
  std::string valueAfter;
  bool fileAfter;
};

TEST_F(SharedFiles, EachCountAndAnswerDecidesValueAndFile) {
  const Decision cases[] = {
      {"count 5 is lowered", false, true, 5, false, 0, dword(4), true},
      {"count 2 is lowered to 1", false, true, 2, false, 0, dword(1), true},
      {"the largest count is lowered", false, true, 0xFFFFFFFFu, false, 0, dword(0xFFFFFFFEu), true},
      {"count 1, Yes", false, true, 1, true, kYes, "missing", false},
      {"count 1, No", false, true, 1, true, kNo, dword(0), true},
      {"count 0, Yes", false, true, 0, true, kYes, "missing", false},
      {"count 0, No", false, true, 0, true, kNo, dword(0), true},
      {"count 1, Yes to all", false, true, 1, true, kYesToAll, "missing", false},
      {"count 0, No to all", false, true, 0, true, kNoToAll, dword(0), true},
      {"no value, Yes", false, false, 0, true, kYes, "missing", false},
      {"no value, No creates count 0", false, false, 0, true, kNo, dword(0), true},
      {"no value, No to all creates count 0", false, false, 0, true, kNoToAll, dword(0), true},
      {"prompt cannot be created", false, true, 1, true, -1, "missing", false},
      {"prompt ends with 0", false, true, 1, true, 0, "missing", false},
      {"prompt ends with IDCANCEL", false, true, 1, true, 2, "missing", false},
      {"silent, count 1", true, true, 1, false, 0, "missing", false},
      {"silent, count 0", true, true, 0, false, 0, "missing", false},
      {"silent, no value", true, false, 0, false, 0, "missing", false},
      {"silent, count 5", true, true, 5, false, 0, dword(4), true},
      {"silent, the largest count", true, true, 0xFFFFFFFFu, false, 0, dword(0xFFFFFFFEu), true},
  };
  for (const Decision& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake::AddFile(kFile, "shared bytes");
    if (c.hasValue) fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, kFile, c.count);
    if (c.prompt) fake::QueueDialogAnswer(c.answer);
    run(std::string(kFile) + "\r\n", c.silent);

    if (c.prompt) {
      ASSERT_EQ(fake::Dialogs().size(), 1u);
      EXPECT_EQ(fake::Dialogs()[0].templateId, 105);
      EXPECT_EQ(fake::Dialogs()[0].owner, kOwner);
      EXPECT_EQ(fake::Dialogs()[0].param, kFile);
    } else {
      EXPECT_TRUE(fake::Dialogs().empty());
    }
    EXPECT_EQ(stored(kFile), c.valueAfter);
    EXPECT_EQ(fake::Exists(kFile), c.fileAfter);
    if (c.fileAfter) {
      EXPECT_EQ(fake::FileBytes(kFile), "shared bytes");
    }
  }
}

// The count is read as at most 4 bytes into a zeroed number, whatever the
// type; every write is a REG_DWORD. A value longer than a count is left be.
TEST_F(SharedFiles, ValuesThatAreNotDwordsOfFourBytes) {
  struct Case {
    const char* name;
    u32 type;
    std::string data;
    bool prompt;
    std::string valueAfter;
    bool fileAfter;
  } cases[] = {
      {"one byte of 5 counts 5", OS_REG_BINARY, std::string("\x05", 1), false, dword(4), true},
      {"a string of two bytes", OS_REG_SZ, std::string("3\0", 2), false, dword(0x32), true},
      {"an empty binary counts 0", OS_REG_BINARY, "", true, dword(0), true},
      {"eight bytes: left alone", OS_REG_BINARY, std::string("\x01\0\0\0\0\0\0\0", 8), false, "type=3 0100000000000000",
       true},
      {"a long string: left alone", OS_REG_SZ, std::string("12345\0", 6), false,
       "type=1 " + hex(std::string("12345\0", 6)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake::AddFile(kFile, "shared bytes");
    fake::SetValue(OS_HKEY_LOCAL_MACHINE, kKey, kFile, c.type, c.data);
    if (c.prompt) fake::QueueDialogAnswer(kNo);
    run(std::string(kFile) + "\r\n", false);
    EXPECT_EQ(fake::Dialogs().size(), c.prompt ? 1u : 0u);
    EXPECT_EQ(stored(kFile), c.valueAfter);
    EXPECT_EQ(fake::Exists(kFile), c.fileAfter);
  }
  // Not even a silent run deletes a file whose count it cannot read.
  SetUp();
  fake::AddFile(kFile);
  fake::SetValue(OS_HKEY_LOCAL_MACHINE, kKey, kFile, OS_REG_BINARY, std::string(8, '\0'));
  run(std::string(kFile) + "\r\n", true);
  EXPECT_TRUE(fake::Exists(kFile));
  EXPECT_EQ(stored(kFile), "type=3 0000000000000000");
}

TEST_F(SharedFiles, YesToAllRemovesLaterUnusedFilesWithoutAsking) {
  const char* paths[] = {"C:\\s\\a.dll", "C:\\s\\b.dll", "C:\\s\\c.dll", "C:\\s\\d.dll", "C:\\s\\e.dll"};
  for (const char* p : paths) fake::AddFile(p);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, paths[0], 1);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, paths[1], 5);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, paths[2], 0);
  // d.dll has no value at all
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, paths[4], 1);
  fake::QueueDialogAnswer(kYesToAll);
  fake::QueueDialogAnswer(kNo);  // must never be used
  std::string text;
  for (const char* p : paths) text += std::string(p) + "\r\n";
  run(text, false);

  EXPECT_EQ(prompted(), std::vector<std::string>{paths[0]});
  for (int i : {0, 2, 3, 4}) {
    EXPECT_FALSE(fake::Exists(paths[i])) << paths[i];
    EXPECT_EQ(stored(paths[i]), "missing") << paths[i];
  }
  // A file still used elsewhere is only lowered, Yes to all or not.
  EXPECT_TRUE(fake::Exists(paths[1]));
  EXPECT_EQ(stored(paths[1]), dword(4));
}

TEST_F(SharedFiles, NoToAllKeepsLaterUnusedFilesWithCountZero) {
  const char* paths[] = {"C:\\s\\a.dll", "C:\\s\\b.dll", "C:\\s\\c.dll", "C:\\s\\d.dll"};
  for (const char* p : paths) fake::AddFile(p);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, paths[0], 1);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, paths[1], 3);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, paths[2], 1);
  fake::QueueDialogAnswer(kNoToAll);
  fake::QueueDialogAnswer(kYes);  // must never be used
  std::string text;
  for (const char* p : paths) text += std::string(p) + "\r\n";
  run(text, false);

  EXPECT_EQ(prompted(), std::vector<std::string>{paths[0]});
  EXPECT_EQ(stored(paths[0]), dword(0));
  EXPECT_EQ(stored(paths[1]), dword(2));
  EXPECT_EQ(stored(paths[2]), dword(0));
  EXPECT_EQ(stored(paths[3]), dword(0));  // created
  for (const char* p : paths) EXPECT_TRUE(fake::Exists(p)) << p;
}

TEST_F(SharedFiles, EachUnusedFileGetsItsOwnPromptInOrder) {
  const char* paths[] = {"C:\\s\\a.dll", "C:\\s\\b.dll", "C:\\s\\c.dll"};
  for (const char* p : paths) fake::AddFile(p);
  fake::QueueDialogAnswer(kYes);
  fake::QueueDialogAnswer(kNo);
  fake::QueueDialogAnswer(kYes);
  run(std::string(paths[0]) + "\r\n" + paths[1] + "\r\n" + paths[2], false);

  EXPECT_EQ(prompted(), std::vector<std::string>(paths, paths + 3));
  EXPECT_FALSE(fake::Exists(paths[0]));
  EXPECT_TRUE(fake::Exists(paths[1]));
  EXPECT_EQ(stored(paths[1]), dword(0));
  EXPECT_FALSE(fake::Exists(paths[2]));  // the last line has no CR LF
}

TEST_F(SharedFiles, APathListedTwiceIsLoweredTwice) {
  fake::AddFile("C:\\s\\three.dll");
  fake::AddFile("C:\\s\\two.dll");
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, "C:\\s\\three.dll", 3);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, "C:\\s\\two.dll", 2);
  fake::QueueDialogAnswer(kNo);
  run("C:\\s\\three.dll\r\nC:\\s\\two.dll\r\nC:\\s\\three.dll\r\nC:\\s\\two.dll\r\n", false);

  EXPECT_EQ(stored("C:\\s\\three.dll"), dword(1));
  // The second line finds 1 and asks.
  EXPECT_EQ(prompted(), std::vector<std::string>{"C:\\s\\two.dll"});
  EXPECT_EQ(stored("C:\\s\\two.dll"), dword(0));
  EXPECT_TRUE(fake::Exists("C:\\s\\two.dll"));
}

TEST_F(SharedFiles, EmptyLinesAreProcessedAsPaths) {
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, "C:\\s\\a.dll", 5);
  fake::QueueDialogAnswer(kNo);
  run("C:\\s\\a.dll\r\n\r\nC:\\s\\a.dll\r\n", false);
  EXPECT_EQ(prompted(), std::vector<std::string>{""});
  EXPECT_EQ(stored(""), dword(0));
  EXPECT_EQ(stored("C:\\s\\a.dll"), dword(3));

  // A section of nothing but CR LF is one empty line.
  SetUp();
  fake::QueueDialogAnswer(kNo);
  run("\r\n", false);
  EXPECT_EQ(prompted(), std::vector<std::string>{""});
  EXPECT_EQ(stored(""), dword(0));

  SetUp();
  fake::SetFinalPathsMissing(true);  // by path, as before Vista: "" is still handed to DeleteFileA
  run("\r\n", true);
  EXPECT_EQ(calls({"RegDeleteValueA", "DeleteFileA"}).size(), 2u);
  EXPECT_EQ(calls({"DeleteFileA"}), std::vector<std::string>{"DeleteFileA \"\""});
}

TEST_F(SharedFiles, ShortSectionsAreProcessedAndAnEmptyOneOpensNothing) {
  run("", false);
  EXPECT_TRUE(calls({"RegOpenKeyExA"}).empty());
  EXPECT_TRUE(fake::Dialogs().empty());

  SetUp();
  fake::QueueDialogAnswer(kNo);
  run("x", false);
  EXPECT_EQ(prompted(), std::vector<std::string>{"x"});
  EXPECT_EQ(stored("x"), dword(0));
}

TEST_F(SharedFiles, OpensTheKeyForReadingAndWriting) {
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, kFile, 4);
  run(std::string(kFile) + "\r\n", false);
  // KEY_READ | KEY_WRITE
  EXPECT_EQ(calls({"RegOpenKeyExA"}),
            std::vector<std::string>{std::string("RegOpenKeyExA HKEY_LOCAL_MACHINE \"") + kKey + "\" 131103 = 0"});
}

// A key that is missing or may not be opened for both reading and writing
// ends the phase before the first line: nothing is asked, written or deleted.
TEST_F(SharedFiles, AKeyThatCannotBeOpenedEndsThePhaseSilently) {
  struct Case {
    const char* name;
    bool exists;
    u32 denied;
  } cases[] = {
      {"key missing", false, 0},
      {"setting values denied", true, 0x2},
      {"querying values denied", true, 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    if (c.exists) {
      fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, kFile, 1);
      fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, "C:\\s\\b.dll", 7);
      fake::DenyKey(OS_HKEY_LOCAL_MACHINE, kKey, c.denied);
    }
    fake::AddFile(kFile);
    std::vector<std::string> before = fake::DumpRegistry();
    run(std::string(kFile) + "\r\nC:\\s\\b.dll\r\n", true);
    EXPECT_EQ(fake::DumpRegistry(), before);
    EXPECT_TRUE(fake::Exists(kFile));
    EXPECT_TRUE(fake::Dialogs().empty());
    EXPECT_TRUE(fake::MessageBoxes().empty());
    EXPECT_EQ(calls({"RegQueryValueExA", "GetFileAttributesA", "DeleteFileA"}).size(), 0u);
  }
}

TEST_F(SharedFiles, ClearsOnlyTheReadOnlyBitThenDeletes) {
  fake::SetFinalPathsMissing(true);  // the calls by path, as before Vista; through a handle: below
  // The held file's delete fails, unreported.
  releaseAReadOnlyFileAndAHeldOne();

  EXPECT_FALSE(fake::Exists("C:\\s\\ro.dll"));
  EXPECT_TRUE(fake::Exists("C:\\s\\held.dll"));
  EXPECT_EQ(fake::Attributes("C:\\s\\held.dll"), (u32)(OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(stored("C:\\s\\held.dll"), "missing");

  // The reference goes first, then the attribute, then the file.
  std::vector<std::string> order =
      calls({"RegDeleteValueA", "GetFileAttributesA", "SetFileAttributesA", "DeleteFileA"});
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(order[0].compare(0, 16, "RegDeleteValueA "), 0) << order[0];
  EXPECT_EQ(order[1], "GetFileAttributesA \"C:\\s\\ro.dll\"");
  EXPECT_EQ(order[2], "SetFileAttributesA \"C:\\s\\ro.dll\" 34");
  EXPECT_EQ(order[3], "DeleteFileA \"C:\\s\\ro.dll\"");
  fake::ReleaseHolds();
}

TEST_F(SharedFiles, ThroughTheCheckedHandleTheSameBitsGoInTheSameOrder) {
  releaseAReadOnlyFileAndAHeldOne();

  EXPECT_FALSE(fake::Exists("C:\\s\\ro.dll"));
  // Held without delete sharing, the deletion is refused as DeleteFileA
  // refuses it, and the read-only bit is gone as before.
  EXPECT_TRUE(fake::Exists("C:\\s\\held.dll"));
  EXPECT_EQ(fake::Attributes("C:\\s\\held.dll"), (u32)(OS_FILE_ATTRIBUTE_HIDDEN | OS_FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(RemovalChanges(),
            (std::vector<std::string>{"SetFileAttributesA \"C:\\s\\ro.dll\" 34", "DeleteFileA \"C:\\s\\ro.dll\"",
                                      "SetFileAttributesA \"C:\\s\\held.dll\" 34"}));
  std::vector<std::string> order = calls({"RegDeleteValueA", "CreateFileA"});
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0].compare(0, 16, "RegDeleteValueA "), 0) << "the reference goes first: " << order[0];
  fake::ReleaseHolds();
}

TEST_F(SharedFiles, AMissingFileIsNoObstacle) {
  // No attributes to read: the attribute is not set, the delete just fails.
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, "C:\\s\\gone.dll", 1);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kKey, "C:\\s\\next.dll", 2);
  run("C:\\s\\gone.dll\r\nC:\\s\\next.dll\r\n", true);
  EXPECT_EQ(stored("C:\\s\\gone.dll"), "missing");
  EXPECT_TRUE(calls({"SetFileAttributesA"}).empty());
  EXPECT_EQ(stored("C:\\s\\next.dll"), dword(1));
}

}  // namespace
