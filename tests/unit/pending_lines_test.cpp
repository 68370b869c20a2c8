// Failure lines gathered in blocks before they reach their list: the list
// ends up with every line in order and exactly its size, it is re-sized a
// few times rather than once per line, and when no block can be had the
// lines still arrive, in order, and the registry's de-duplication holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "package/writer.h"
#include "phases/failure_lists.h"
#include "phases/phases.h"
#include "support/byte_text.h"

namespace {

using support::Text;

// Which blocks the test refuses, and what it counts.
const ByteString* watched = nullptr;  // re-sizes of this string are counted
int resizes = 0;
int gatheringBlocksLeft = -1;  // -1: every block is granted

// A block for gathering lines: no zero-fill asked, and at least the first
// block's size. Strings, the index and the walk's stacks ask otherwise.
bool isGatheringBlock(u32 flags, u32 bytes) { return flags == OS_GMEM_MOVEABLE && bytes >= 64 * 1024; }

OsHandle countingReAlloc(OsHandle mem, u32 bytes, u32 flags) {
  if (watched && mem == watched->handle) ++resizes;
  return g_fakeOs.GlobalReAlloc(mem, bytes, flags);
}

OsHandle refusingAlloc(u32 flags, u32 bytes) {
  if (isGatheringBlock(flags, bytes) && gatheringBlocksLeft >= 0) {
    if (gatheringBlocksLeft == 0) return nullptr;
    --gatheringBlocksLeft;
  }
  return g_fakeOs.GlobalAlloc(flags, bytes);
}

class PendingLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    for (ByteString* list : {&failedFiles, &failedDirectories, &failedRegistryKeys}) list->assign((const char*)nullptr);
    ByteString().substring(0, 0);  // the process-wide scratch exists from here on
    table_ = g_fakeOs;
    table_.GlobalReAlloc = countingReAlloc;
    table_.GlobalAlloc = refusingAlloc;
    g_os = &table_;
    watched = nullptr;
    resizes = 0;
    gatheringBlocksLeft = -1;
    blocks_ = fake::LiveBlocks();
  }
  void TearDown() override {
    for (ByteString* list : {&failedFiles, &failedDirectories, &failedRegistryKeys}) list->assign((const char*)nullptr);
    g_os = &g_fakeOs;
    watched = nullptr;
    EXPECT_EQ(fake::LiveBlocks(), blocks_) << "every block is freed";
  }

  OsTable table_;
  int blocks_ = 0;
};

// Lines of 50 to 99 bytes, more than several blocks' worth, and one longer
// than the first block in their midst.
std::vector<std::string> manyLines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    std::string line = "C:\\Program Files\\Product\\file" + std::to_string(i) + ".dat";
    line.append(i % 50, 'x');
    lines.push_back(line);
  }
  lines[count / 2] = std::string(100 * 1024, 'L');
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\r\n";
  return all;
}

TEST_F(PendingLinesTest, EveryLineReachesTheListInOrderAndTheListIsResizedByBlocks) {
  std::vector<std::string> lines = manyLines(6000);
  ByteString list("earlier\r\n");
  watched = &list;
  {
    PendingLines pending(list);
    for (const std::string& l : lines) {
      const uint8_t* kept = pending.add((const uint8_t*)l.data(), (u32)l.size());
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(std::string((const char*)kept, l.size() + 2), l + "\r\n");
    }
    EXPECT_EQ(Text(list), "earlier\r\n") << "nothing reaches the list before the flush";
  }
  EXPECT_EQ(Text(list), "earlier\r\n" + joined(lines));
  EXPECT_EQ(fake::BlockSize(list.handle), (long)list.length) << "the list keeps its exact size";
  // About 600 KB of lines: one re-size per line would be 6000.
  EXPECT_GT(resizes, 0);
  EXPECT_LE(resizes, 12);
  list.release();
}

TEST_F(PendingLinesTest, WithoutBlocksTheLinesStillArriveInOrder) {
  std::vector<std::string> lines = manyLines(3000);
  // Blocks granted before the refusals start: none, one, two.
  for (int granted : {0, 1, 2}) {
    SCOPED_TRACE("blocks granted: " + std::to_string(granted));
    gatheringBlocksLeft = granted;
    ByteString list;
    int direct = 0;
    {
      PendingLines pending(list);
      for (const std::string& l : lines)
        if (!pending.add((const uint8_t*)l.data(), (u32)l.size())) ++direct;
    }
    EXPECT_GT(direct, 0);
    EXPECT_EQ(Text(list), joined(lines));
    EXPECT_EQ(fake::BlockSize(list.handle), (long)list.length);
    list.release();
  }
}

TEST_F(PendingLinesTest, LongFailureListsOfBothFilePhasesAreWhole) {
  std::string files, directories, expectedFiles, expectedDirectories;
  for (int i = 0; i < 3000; ++i) {
    // Every listed file is a directory with something in it: neither phase
    // can remove anything.
    std::string dir = "C:\\app\\dir" + std::to_string(i % 40);
    std::string file = dir + "\\a file with a long enough name " + std::to_string(i) + ".dat";
    fake::AddDirectory(file + "\\inside");
    files += file + "\r\n";
    expectedFiles += file + "\r\n";
    if (i < 40) {
      directories += dir + "\r\n";
      expectedDirectories += dir + "\r\n";
    }
  }
  ByteString fileSection(files.c_str()), directorySection(directories.c_str());
  watched = &failedFiles;
  RemoveFiles(fileSection);
  EXPECT_LE(resizes, 6) << "about 190 KB of failures";
  RemoveDirectories(directorySection);
  EXPECT_EQ(Text(failedFiles), expectedFiles);
  EXPECT_EQ(Text(failedDirectories), expectedDirectories);
  fileSection.release();
  directorySection.release();
}

pack::RegKey Key(uint32_t deleteKey, const std::string& name, std::vector<pack::RegKey> subkeys = {}) {
  pack::RegKey k;
  k.deleteKey = deleteKey;
  k.name = name;
  k.subkeys = std::move(subkeys);
  return k;
}

std::string upper(std::string s) {
  for (char& c : s) c = (char)ByteString::foldByte((uint8_t)c);
  return s;
}

TEST_F(PendingLinesTest, RegistryLinesStayUniqueAcrossBlocksAndWithoutThem) {
  // Keys that all stay, recorded twice, the second time in capitals: the
  // first lines fill more than one block before the repeats come.
  std::vector<pack::RegKey> first, second;
  std::string expected;
  for (int i = 0; i < 700; ++i) {
    std::string name = "Product key with a long name " + std::to_string(i) + std::string(80, '-');
    fake::AddKey(OS_HKEY_CURRENT_USER, "Software\\" + name + "\\Unlisted");
    first.push_back(Key(1, name));
    second.push_back(Key(1, upper(name)));
    expected += "HKEY_CURRENT_USER\\Software\\" + name + "\r\n";
  }
  pack::RegRoots roots;
  roots.root[1].subkeys = {Key(0, "Software", first), Key(0, "SOFTWARE", second)};
  std::string bytes = pack::EncodeRegistrySection(roots);
  for (int granted : {-1, 0, 1}) {
    SCOPED_TRACE("blocks granted: " + std::to_string(granted));
    gatheringBlocksLeft = granted;
    failedRegistryKeys.assign((const char*)nullptr);
    ByteString section;
    section.append(bytes.data(), (u32)bytes.size());
    RemoveRegistryTree(section);
    EXPECT_EQ(Text(failedRegistryKeys), expected);
    section.release();
  }
}

}  // namespace

// Lines the list cannot take for want of memory, whether gathered in a
// block or on the way without one, still tell the summary that something
// stayed: a run that lost its only failure line would call itself
// successful.
TEST(UnlistedFailures, ALineTheListCannotTakeStillCountsAsAFailure) {
  fake::Reset();
  ByteString().substring(0, 0);
  for (bool gathered : {true, false}) {
    SCOPED_TRACE(gathered ? "from a block" : "without a block");
    failedFiles.assign((const char*)nullptr);
    ForgetUnlistedFailures();
    OsTable table = g_fakeOs;
    // The list never grows; gathering blocks are granted or not.
    table.GlobalReAlloc = [](OsHandle, u32, u32) -> OsHandle { return nullptr; };
    if (!gathered) table.GlobalAlloc = [](u32, u32) -> OsHandle { return nullptr; };
    g_os = &table;
    {
      PendingLines pending(failedFiles);
      const char line[] = "C:\\app\\locked.dat";
      pending.add((const uint8_t*)line, sizeof line - 1);
    }
    g_os = &g_fakeOs;
    EXPECT_EQ(failedFiles.length, 0u);
    EXPECT_TRUE(HasUnlistedFailures());
  }
  ForgetUnlistedFailures();
}
