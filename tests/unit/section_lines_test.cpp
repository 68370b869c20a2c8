// How the removal loops read their sections: one line at a time, its text
// cut at the first NUL, short lines passed over, and a line that memory
// could not be found for acted on as nothing else.
//
// The phase cases fail each memory call of a clean run in turn, alone, and
// check that every changing call names its own line's item, once, in
// section order, and that what was not touched is not passed off as done.
#include "phases/section_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/writer.h"
#include "phases/phases.h"
#include "support/byte_text.h"

namespace {

using support::Text;

using instrument::Call;

const char kSharedDlls[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";

ByteString text(const std::string& bytes) {
  ByteString s;
  if (!bytes.empty()) s.append(bytes.data(), (u32)bytes.size());
  return s;
}

// The quoted arguments of a journal entry, in order.
std::vector<std::string> arguments(const std::string& entryText) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t open = entryText.find('"', at);
    if (open == std::string::npos) return out;
    size_t close = entryText.find('"', open + 1);
    out.push_back(entryText.substr(open + 1, close - open - 1));
    at = close + 1;
  }
}

TEST(SectionLines, ReadsTheLinesTheLoopsActOn) {
  struct Case {
    const char* what;
    std::string section;
    u32 shortest;
    std::vector<std::string> texts;
  } cases[] = {
      {"every line, an empty one included", "a\r\n\r\nbc", 0, {"a", "", "bc"}},
      {"a last CR LF makes no extra line", "abc\r\n", 3, {"abc"}},
      {"short lines are passed over", "ab\r\nabc\r\n\r\nx", 3, {"abc"}},
      {"a NUL ends a line", std::string("abc\0d\r\nef\0g", 11), 0, {"abc", "ef"}},
      {"what is left before a NUL counts", std::string("ab\0cd\r\nab\0cd", 12), 3, {}},
      {"a lone CR or LF belongs to the line", "a\rb\nc\r\r\n", 3, {"a\rb\nc\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteString section = text(c.section);
    SectionLines lines(section, c.shortest);
    std::vector<std::string> got;
    while (lines.next()) {
      ASSERT_NE(lines.text(), nullptr);
      EXPECT_EQ(std::string(lines.text()), Text(lines.line()));
      EXPECT_EQ(std::string((const char*)lines.bytes(), lines.length()), Text(lines.line()));
      got.push_back(Text(lines.line()));
    }
    EXPECT_EQ(got, c.texts);
    EXPECT_EQ(Text(section), c.section) << "the section is read, not changed";
  }
}

// --- the phases under memory faults

class LinesUnderMemoryFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ByteString warm("x");
    warm.substring(0, 1);  // the scratch string lives from its first use on
    clearLists();
  }
  void TearDown() override { clearLists(); }
  static void clearLists() {
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
    failedRegistryKeys.assign((const char*)nullptr);
  }

  struct Run {
    std::vector<instrument::Entry> journal;
    u32 fired = 0;
  };

  // The machine made by `setup`, then `phase` with the nth call of `call`
  // failing (nothing fails for nth 0).
  static Run runOnce(const std::function<void()>& setup, const std::function<void()>& phase, Call call, u32 nth) {
    fake::Reset();
    clearLists();
    setup();
    Run r;
    instrument::Install();
    instrument::StartJournal();
    if (nth) instrument::Arm(call, nth, OS_ERROR_NOT_ENOUGH_MEMORY);
    phase();
    r.fired = instrument::Armed().fired;
    instrument::Disarm();
    r.journal = instrument::Journal();
    instrument::Uninstall();
    return r;
  }

  // Runs `check` after the clean run and after every run in which one
  // memory call of the clean run fails.
  static void sweep(const std::function<void()>& setup, const std::function<void()>& phase,
                    const std::function<void(const Run&, const std::string& where)>& check) {
    Run clean = runOnce(setup, phase, instrument::kCallCount, 0);
    check(clean, "clean run");
    for (Call call : {instrument::kGlobalAlloc, instrument::kGlobalReAlloc}) {
      u32 calls = 0;
      for (const instrument::Entry& e : clean.journal) calls += e.call == call;
      ASSERT_GT(calls, 0u);
      for (u32 nth = 1; nth <= calls; ++nth) {
        std::string where = std::string(instrument::CallName(call)) + " #" + std::to_string(nth);
        Run r = runOnce(setup, phase, call, nth);
        ASSERT_EQ(r.fired, 1u) << where;
        check(r, where);
      }
    }
  }
};

// The items of a section, in line order, and what each changing call may
// name: an item of a line at or after the last one named, and each kind of
// call once per item.
struct LineItems {
  std::vector<std::string> items;
  std::set<Call> changing;

  // What broke the rules, empty when nothing did.
  std::string judge(const std::vector<instrument::Entry>& journal,
                    const std::function<std::string(const instrument::Entry&)>& itemOf) const {
    std::string bad;
    size_t last = 0;
    std::set<std::pair<Call, size_t>> seen;
    for (const instrument::Entry& e : journal) {
      if (!changing.count(e.call)) continue;
      std::string item = itemOf(e);
      size_t index = 0;
      while (index < items.size() && items[index] != item) ++index;
      std::string call = std::string(instrument::CallName(e.call)) + " \"" + item + "\"";
      if (index == items.size()) {
        bad += call + " names no line; ";
      } else if (index < last) {
        bad += call + " goes back to an earlier line; ";
      } else if (!seen.insert({e.call, index}).second) {
        bad += call + " a second time; ";
      }
      if (index < items.size()) last = index;
    }
    return bad;
  }
};

std::string firstOf(const instrument::Entry& e) {
  std::vector<std::string> a = arguments(e.text);
  return a.empty() ? std::string() : a[0];
}

TEST_F(LinesUnderMemoryFaults, ASharedFileIsReleasedOnlyByItsOwnLine) {
  const std::vector<std::string> paths = {"C:\\sys\\one.dll", "C:\\sys\\two.dll", "C:\\sys\\three.dll"};
  const u32 counts[] = {2, 0, 5};  // two.dll has no users left
  auto setup = [&] {
    for (size_t i = 0; i < paths.size(); ++i) {
      fake::AddFile(paths[i], "shared");
      if (counts[i]) fake::SetDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, paths[i], counts[i]);
    }
  };
  ByteString section = text(paths[0] + "\r\n" + paths[1] + "\r\n" + paths[2]);
  auto phase = [&] { ReleaseSharedFiles(section, true, nullptr, nullptr, nullptr); };
  LineItems rules = {paths,
                     {instrument::kRegSetValueExA, instrument::kRegDeleteValueA, instrument::kSetFileAttributesA,
                      instrument::kDeleteFileA}};
  sweep(setup, phase, [&](const Run& r, const std::string& where) {
    EXPECT_EQ(rules.judge(r.journal, firstOf), "") << where;
    // Files other programs use stay, and lose at most this installation's
    // reference.
    for (size_t i : {0u, 2u}) {
      EXPECT_TRUE(fake::Exists(paths[i])) << where << ": " << paths[i];
      u32 now = fake::ValueDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, paths[i]);
      EXPECT_TRUE(now == counts[i] || now == counts[i] - 1) << where << ": " << paths[i] << " count " << now;
    }
  });
}

TEST_F(LinesUnderMemoryFaults, AFileOrDirectoryNotTriedIsListedAsNotRemoved) {
  struct Case {
    const char* what;
    void (*remove)(const ByteString&);
    Call call;
    ByteString* list;
    bool directories;
  } cases[] = {
      {"files", RemoveFiles, instrument::kDeleteFileA, &failedFiles, false},
      {"directories", RemoveDirectories, instrument::kRemoveDirectoryA, &failedDirectories, true},
  };
  const std::vector<std::string> paths = {"C:\\app\\one", "C:\\app\\two", "C:\\app\\three"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto setup = [&] {
      for (const std::string& p : paths) c.directories ? fake::AddDirectory(p) : fake::AddFile(p, "x");
    };
    ByteString section = text(paths[0] + "\r\n" + paths[1] + "\r\n" + paths[2] + "\r\n");
    auto phase = [&] { c.remove(section); };
    LineItems rules = {paths, {instrument::kSetFileAttributesA, c.call}};
    sweep(setup, phase, [&](const Run& r, const std::string& where) {
      EXPECT_EQ(rules.judge(r.journal, firstOf), "") << where;
      std::string listed = Text(*c.list);
      std::string expected;
      for (const std::string& p : paths)
        if (fake::Exists(p)) expected += p + "\r\n";
      EXPECT_EQ(listed, expected) << where << ": what is still there, and nothing else";
    });
  }
}

TEST_F(LinesUnderMemoryFaults, ABackupIsCopiedOnlyOverItsOwnTarget) {
  const std::vector<std::string> backups = {"C:\\bak\\one.bak", "C:\\bak\\two.bak", "C:\\bak\\three.bak"};
  const std::vector<std::string> targets = {"C:\\sys\\one.dll", "C:\\sys\\two.dll", "C:\\sys\\three.dll"};
  auto setup = [&] {
    for (const std::string& b : backups) fake::AddFile(b, "backup " + b);
  };
  std::string lines;
  for (size_t i = 0; i < backups.size(); ++i) lines += pack::BackupLine(backups[i], targets[i], 0, 0, 0, 0) + "\r\n";
  ByteString section = text(lines);
  auto phase = [&] { RestoreBackups(section, false, nullptr); };
  // A copy is named by its pair: a backup over another line's target, or
  // over the empty path, names no line. Through handles (Vista and later)
  // the copy is the target's open for writing (OPEN_ALWAYS), from the
  // backup copy opened for reading last.
  std::vector<std::string> pairs;
  for (size_t i = 0; i < backups.size(); ++i) pairs.push_back(backups[i] + " -> " + targets[i]);
  LineItems copies = {pairs, {instrument::kCopyFileA}};
  LineItems opens = {targets, {instrument::kCreateFileA}};
  sweep(setup, phase, [&](const Run& r, const std::string& where) {
    std::vector<instrument::Entry> copied, targetOpens;
    std::string readFrom;
    for (const instrument::Entry& e : r.journal) {
      bool open = e.call == instrument::kCreateFileA && e.numbers.size() >= 4;
      bool reparse = open && (e.numbers[3] & (OS_FILE_FLAG_BACKUP_SEMANTICS | OS_FILE_FLAG_OPEN_REPARSE_POINT));
      if (open && reparse && e.numbers[2] == OS_OPEN_EXISTING && (e.numbers[0] & OS_GENERIC_READ))
        readFrom = firstOf(e);
      if (open && e.numbers[2] == OS_OPEN_ALWAYS) {
        instrument::Entry c = e;
        c.call = instrument::kCopyFileA;
        c.text = "\"" + readFrom + "\" \"" + firstOf(e) + "\"";
        copied.push_back(c);
      } else if (e.call == instrument::kCopyFileA) {
        copied.push_back(e);
      }
      // The opens that decide: those that check for links or copy (with
      // FILE_FLAG_BACKUP_SEMANTICS or FILE_FLAG_OPEN_REPARSE_POINT) are
      // judged above or name the copy's folders.
      if (!reparse) targetOpens.push_back(e);
    }
    EXPECT_EQ(copies.judge(copied,
                           [](const instrument::Entry& e) {
                             std::vector<std::string> a = arguments(e.text);
                             return a.size() == 2 ? a[0] + " -> " + a[1] : std::string();
                           }),
              "")
        << where;
    EXPECT_EQ(opens.judge(targetOpens, firstOf), "") << where;
    for (size_t i = 0; i < targets.size(); ++i)
      if (fake::Exists(targets[i])) {
        EXPECT_EQ(fake::FileBytes(targets[i]), "backup " + backups[i]) << where;
      }
  });
}

}  // namespace
