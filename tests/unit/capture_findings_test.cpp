// What capture and diff make of the things an installer does outside a plain
// copy: the installer's command line, replacements pending a restart,
// services and scheduled tasks, Add/Remove Programs entries, and folders
// that appear at the top of a drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "snapshot/capture.h"
#include "snapshot/diff.h"
#include "snapshot/snapshot.h"
#include "snapshot/watch.h"

namespace {

using namespace std::string_literals;

// Checks how the snapshot library reads installer leftovers and what a diff reports about them.
// Most findings tests write two snapshots as tab-separated text, parse each through `read`,
// compare them with `vp::DiffSnapshots` and then examine the manifest model, warnings, errors and
// report. The rest feed raw text straight to the parsers for command lines, pending renames and
// the watch limit. Before and after texts are usually built on a shared base, so whatever stands
// only in the after text is the installer's doing. Warning totals are checked beside single
// messages, so an extra finding fails too.
vp::Snapshot read(const std::string& body) {
  vp::Snapshot s;
  std::string error;
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so can't stand
  // in a function that returns one. After a failed parse the test goes on with whatever `s` then
  // holds.
  EXPECT_TRUE(vp::ReadSnapshot("vemo-snapshot 1\n" + body, s, error)) << error << "\n" << body;
  return s;
}

// Counts lines, not occurrences: a line holding `part` twice adds one, since the comparison yields
// 0 or 1. Expecting 0 proves that no message mentions the text.
int countOf(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// The raw text after a "--" is kept only when it splits into exactly `command`; otherwise the
// arguments are quoted afresh. In the third row the text after the first "--" splits into three
// arguments, so the second "--" is the one that fits. In the fourth, two backslashes before a
// quote stand for one backslash and the quote opens a quoted part, giving `a\b c` and `d`.
TEST(InstallerCommandLine, TheTextAfterTheDashesAsTyped) {
  struct Case {
    const char* own;
    std::vector<std::string> command;  // as the C runtime split it
    const char* installer;
  } cases[] = {
      // NSIS takes /D= unquoted to the end of the line.
      {"vemo-pack.exe capture -o m.json -- setup.exe /S /D=C:\\My Dir",
       {"setup.exe", "/S", "/D=C:\\My", "Dir"},
       "setup.exe /S /D=C:\\My Dir"},
      {"\"C:\\tools\\vemo-pack.exe\" capture --product \"A B\" -- \"C:\\x y\\setup.exe\" \"/D=C:\\H1 Custom Dir\"  ",
       {"C:\\x y\\setup.exe", "/D=C:\\H1 Custom Dir"},
       "\"C:\\x y\\setup.exe\" \"/D=C:\\H1 Custom Dir\""},
      // A "--" among the tool's own values is not the one.
      {"vemo-pack.exe capture --exclude -- -- setup.exe --", {"setup.exe", "--"}, "setup.exe --"},
      {"vemo-pack.exe capture -- a\\\\\"b c\" d", {"a\\b c", "d"}, "a\\\\\"b c\" d"},
      // Text that does not split into the command: quoted again.
      {"something else entirely", {"setup.exe", "/D=C:\\My Dir"}, "setup.exe \"/D=C:\\My Dir\""},
      {"vemo-pack.exe capture -- x", {"setup.exe"}, "setup.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(vp::InstallerCommandLine(c.own, c.command), c.installer) << c.own;
  // Quotes go only around arguments that need them: one with a space, one with a quote, and an
  // empty one, which would otherwise vanish. The backslash ending `c\` stays single because no
  // quote follows it.
  EXPECT_EQ(vp::QuoteCommandLine({"a b", "c\\", "d\"e", ""}), "\"a b\" c\\ \"d\\\"e\" \"\"");
}

TEST(PendingRenames, TheSystemsListsRead) {
  std::vector<vp::SnapRename> r = vp::ParsePendingRenames(
      "\\??\\C:\\App\\core.dll.new\0!\\??\\C:\\App\\core.dll\0\\??\\C:\\App\\old.tmp\0\0\\??\\C:\\x\0\0"s);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].from, "C:\\App\\core.dll.new");
  EXPECT_EQ(r[0].to, "C:\\App\\core.dll");
  EXPECT_EQ(r[1].from, "C:\\App\\old.tmp");
  EXPECT_EQ(r[1].to, "") << "a deletion";
  EXPECT_EQ(r[2].from, "C:\\x");
  EXPECT_TRUE(vp::ParsePendingRenames(""s).empty());
  // A lone NUL is an empty source with no target and must give no entry.
  EXPECT_TRUE(vp::ParsePendingRenames("\0"s).empty());

  // Here the order is turned round, target before the "=" and source after it, and a target of NUL
  // means deletion. The entry without "=" is skipped, which leaves two of three.
  r = vp::ParseWininitRenames("C:\\APP\\CORE.DLL=C:\\APP\\CORE.NEW\0NUL=C:\\APP\\OLD.TMP\0broken\0"s);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].from, "C:\\APP\\CORE.NEW");
  EXPECT_EQ(r[0].to, "C:\\APP\\CORE.DLL");
  EXPECT_EQ(r[1].from, "C:\\APP\\OLD.TMP");
  EXPECT_EQ(r[1].to, "");
}

// The order of the operations matters, so the names count down from 11 to 0: sorting by name would
// reverse them. Twelve entries also pass the step from one digit to two, where numbers compared as
// unpadded text would put 10 before 2. Every second entry is a deletion.
TEST(PendingRenames, SnapshotKeepsTheSystemsOrder) {
  vp::Snapshot s;
  s.topRoots = {"C:\\"};
  for (int i = 0; i < 12; ++i) s.renames.push_back({"C:\\" + std::to_string(11 - i), i % 2 ? "" : "C:\\t"});
  std::string text = vp::WriteSnapshot(s), error;
  vp::Snapshot back;
  ASSERT_TRUE(vp::ReadSnapshot(text, back, error)) << error << text;
  ASSERT_EQ(back.renames.size(), 12u) << text;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(back.renames[i].from, "C:\\" + std::to_string(11 - i)) << text;
  EXPECT_EQ(back.topRoots, s.topRoots);
  // Numbering starts at 00000000, so a list whose first entry is 00000001 has lost one and the
  // whole snapshot is refused.
  EXPECT_FALSE(vp::ReadSnapshot("vemo-snapshot 1\nrename\t00000001\tC:\\a\t\n", back, error)) << "a gap";
}

// The state common to both sides. The `root-` lines say which places were looked at, the `dir` and
// `key` lines what was found there. `C:\App` is a root without a `dir` line, so each test decides
// on which side the folder exists; the two `Old` entries are there from the start and must never
// be reported as new.
const std::string kRoots =
    "root-dir\tC:\\App\n"
    "root-key\tHKLM\\Software\n"
    "root-key\tHKLM\\System\\CurrentControlSet\\Services\n"
    "root-top\tC:\\\n"
    "dir\tC:\\\n"
    "dir\tC:\\Old\n"
    "key\tHKLM\\Software\n"
    "key\tHKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\n"
    "key\tHKLM\\System\\CurrentControlSet\\Services\n"
    "key\tHKLM\\System\\CurrentControlSet\\Services\\Old\n";

vp::DiffResult diff(const std::string& before, const std::string& after) {
  vp::DiffOptions options;
  options.product = "App";
  return vp::DiffSnapshots(read(before), read(after), options);
}

// The after text extends the before text, so rename 00000000 is on both sides and the new ones
// continue from 00000001. Each new rename takes another course: a target that is new, a target
// that already existed, a deletion inside a root, and a deletion outside every root.
TEST(Findings, APendingReplacementIsListedAsItWillBe) {
  std::string before = kRoots + "dir\tC:\\App\nfile\tC:\\App\\kept.dll\t1\t2024-01-01T00:00:00Z\t-\n" +
                       "rename\t00000000\tC:\\Elsewhere\\x\t\n";
  std::string after = before +
                      "file\tC:\\App\\core.dll.new\t1\t2024-01-01T00:00:00Z\t-\n"
                      "file\tC:\\App\\kept.dll.new\t1\t2024-01-01T00:00:00Z\t-\n"
                      "file\tC:\\App\\scratch.tmp\t1\t2024-01-01T00:00:00Z\t-\n"
                      "rename\t00000001\tC:\\App\\core.dll.new\tC:\\App\\core.dll\n"
                      "rename\t00000002\tC:\\App\\kept.dll.new\tC:\\App\\kept.dll\n"
                      "rename\t00000003\tC:\\App\\scratch.tmp\t\n"
                      "rename\t00000004\tC:\\users\\me\\Temp\\other.exe\t\n";
  vp::DiffResult r = diff(before, after);
  // Exactly one file: core.dll under its final name. Neither `.new` name is listed, as both are
  // gone after the restart, and kept.dll is left out because it isn't the installer's to delete.
  EXPECT_EQ(r.model.files, std::vector<std::string>{"C:\\App\\core.dll"}) << vp::DiffReport(r);
  EXPECT_EQ(
      countOf(r.warnings, "C:\\App\\core.dll.new replaces C:\\App\\core.dll; the manifest names C:\\App\\core.dll"), 1)
      << vp::DiffReport(r);
  EXPECT_EQ(countOf(r.warnings, "C:\\App\\kept.dll was there before, and an uninstall cannot give the old file back"),
            1)
      << vp::DiffReport(r);
  EXPECT_EQ(countOf(r.warnings, "C:\\App\\scratch.tmp is deleted then; not listed"), 1) << vp::DiffReport(r);
  EXPECT_EQ(countOf(r.warnings, "other.exe"), 0) << "outside every place looked at";
  EXPECT_EQ(countOf(r.warnings, "Elsewhere"), 0) << "pending before the installer ran";
  EXPECT_EQ(r.warnings.size(), 3u) << vp::DiffReport(r);
}

// Each new item has a neighbour that must stay silent: NewSvc has a subkey, the old service gains
// one, and `C:\App` appears at the top of the drive but is a root itself.
TEST(Findings, ServicesTasksEntriesAndFoldersAtTheTop) {
  std::string after = kRoots +
                      "key\tHKLM\\System\\CurrentControlSet\\Services\\NewSvc\n"
                      "key\tHKLM\\System\\CurrentControlSet\\Services\\NewSvc\\Parameters\n"
                      "key\tHKLM\\System\\CurrentControlSet\\Services\\Old\\Enum\n"
                      "key\tHKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NewApp\n"
                      "value\tHKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NewApp\tUninstallString"
                      "\tREG_SZ\t=C:\\My Dir\\uninst.exe\n"
                      "dir\tC:\\My Dir\n"
                      "dir\tC:\\App\n"
                      "file\tC:\\setup.log\t1\t2024-01-01T00:00:00Z\t-\n"
                      "root-dir\tC:\\windows\\Tasks\n"
                      "dir\tC:\\windows\\Tasks\n"
                      "file\tC:\\windows\\Tasks\\NewApp.job\t1\t2024-01-01T00:00:00Z\t-\n";
  std::string before = kRoots + "root-dir\tC:\\windows\\Tasks\ndir\tC:\\windows\\Tasks\n";
  vp::DiffResult r = diff(before, after);
  std::string report = vp::DiffReport(r);
  EXPECT_EQ(countOf(r.warnings, "a service was registered (HKLM\\System\\CurrentControlSet\\Services\\NewSvc)"), 1)
      << report;
  EXPECT_EQ(countOf(r.warnings, "a service was registered"), 1) << "its subkeys and an old service's are no service";
  EXPECT_EQ(countOf(r.warnings, "a scheduled task appeared (C:\\windows\\Tasks\\NewApp.job)"), 1) << report;
  EXPECT_EQ(countOf(r.warnings, "the folder C:\\My Dir appeared at the top of its drive"), 1) << report;
  // The folder is quoted because of its space, so the hint can be typed as it stands. It belongs
  // to the folder warning, which is why four matched texts come to three warnings below.
  EXPECT_EQ(countOf(r.warnings, "--root \"C:\\My Dir\""), 1) << report;
  EXPECT_EQ(countOf(r.warnings, "C:\\App appeared"), 0) << "a root walks it";
  EXPECT_EQ(r.warnings.size(), 3u) << report;
  // The uninstall entry is kept apart from the warnings and shows up in the report as a note.
  EXPECT_EQ(r.uninstallEntries,
            std::vector<std::string>{"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NewApp"});
  EXPECT_NE(report.find("note: an Add/Remove Programs entry appeared: "
                        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NewApp"),
            std::string::npos)
      << report;
  EXPECT_NE(std::find(r.model.files.begin(), r.model.files.end(), "C:\\setup.log"), r.model.files.end())
      << "a file at the top is listed as any other";
  // The same rule without a full diff: a new folder directly under a `root-top` counts unless a
  // root covers it, and the file setup.log doesn't.
  EXPECT_EQ(vp::NewTopFolders(read(before), read(after)), std::vector<std::string>{"C:\\My Dir"});
}

// Only the before side carries the `exclude` line, yet x.tmp on the after side is dropped. The
// exclude is a full path, so the other folder named Temp, under `C:\App`, keeps its file.
TEST(Findings, TheWalksExcludesApplyToBothSides) {
  // A machine's temp folder, recorded by the snapshot that left it out, is
  // left out of the other snapshot too.
  std::string before = kRoots + "exclude\tC:\\users\\me\\Temp\n";
  std::string after = kRoots + "root-dir\tC:\\users\\me\nroot-dir\tC:\\App\\Temp\n" +
                      "file\tC:\\users\\me\\Temp\\x.tmp\t1\t2024-01-01T00:00:00Z\t-\n"
                      "file\tC:\\App\\Temp\\mine.txt\t1\t2024-01-01T00:00:00Z\t-\n";
  vp::DiffResult r = diff(before, after);
  EXPECT_EQ(r.model.files, std::vector<std::string>{"C:\\App\\Temp\\mine.txt"}) << vp::DiffReport(r);
}

}  // namespace

// 64-bit Windows: the uninstaller's registry calls reach the 32-bit view
// only, so whatever appeared in the 64-bit view is an error that names the
// key; what changed or went there is a warning, as in the 32-bit view.
TEST(View64, WhatTheUninstallerCannotReachIsAnError) {
  // Both views have the same root path, so only the `64` in the line's tag tells them apart.
  const std::string roots = "root-key\tHKLM\\Software\nroot-key64\tHKLM\\Software\nexcluded\t0\n";
  // The three values of `Old` each meet one fate: Changed goes from a to b, Gone is missing
  // afterwards, and Kept stays equal and must not be mentioned.
  vp::Snapshot before = read(roots +
                             "key\tHKLM\\Software\n"
                             "key64\tHKLM\\Software\n"
                             "key64\tHKLM\\Software\\Old\n"
                             "value64\tHKLM\\Software\\Old\tChanged\tREG_SZ\t=a\n"
                             "value64\tHKLM\\Software\\Old\tGone\tREG_SZ\t=x\n"
                             "value64\tHKLM\\Software\\Old\tKept\tREG_SZ\t=a\n");
  vp::Snapshot after = read(roots +
                            "key\tHKLM\\Software\n"
                            "key\tHKLM\\Software\\Shared\n"
                            "key64\tHKLM\\Software\n"
                            "key64\tHKLM\\Software\\New\n"
                            "key64\tHKLM\\Software\\New\\A\n"
                            "key64\tHKLM\\Software\\New\\A\\B\n"
                            "key64\tHKLM\\Software\\Old\n"
                            "key64\tHKLM\\Software\\Wine\\Cache\n"
                            "value64\tHKLM\\Software\\New\\A\tv\tREG_DWORD\tx01000000\n"
                            "value64\tHKLM\\Software\\Old\tAdded1\tREG_SZ\t=1\n"
                            "value64\tHKLM\\Software\\Old\tAdded2\tREG_SZ\t=2\n"
                            "value64\tHKLM\\Software\\Old\tChanged\tREG_SZ\t=b\n"
                            "value64\tHKLM\\Software\\Old\tKept\tREG_SZ\t=a\n");
  vp::Snapshot again;
  std::string error;
  ASSERT_TRUE(vp::ReadSnapshot(vp::WriteSnapshot(after), again, error)) << error;
  EXPECT_EQ(vp::WriteSnapshot(again), vp::WriteSnapshot(after)) << "64-bit lines read back as written";
  // Six keys include `Wine\Cache`: reading a snapshot keeps it, and only the diff leaves it out.
  EXPECT_EQ(again.keys64.size(), 6u);
  EXPECT_EQ(again.values64.size(), 5u);
  EXPECT_EQ(again.keyRoots64, std::vector<std::string>({"HKLM\\Software"}));

  vp::DiffOptions o;
  o.product = "P";
  vp::DiffResult r = vp::DiffSnapshots(before, after, o);
  // One error per topmost new key, not per key: `New` stands for `A` and `A\B`, the "2 keys" of
  // its message. An older key that gained values gets one error naming them all.
  ASSERT_EQ(r.errors.size(), 2u) << vp::DiffReport(r);
  EXPECT_EQ(r.errors[0].find("the key HKLM\\Software\\New appeared in the 64-bit registry view (with 2 keys and 1 "
                             "value beneath it): the uninstaller, a 32-bit program, reaches the 32-bit registry view "
                             "only"),
            0u)
      << r.errors[0];
  EXPECT_EQ(r.errors[1].find("the key HKLM\\Software\\Old of the 64-bit registry view gained the values \"Added1\", "
                             "\"Added2\""),
            0u)
      << r.errors[1];
  EXPECT_EQ(countOf(r.errors, "Wine"), 0) << "the default excludes hold in the 64-bit view too";
  ASSERT_EQ(r.warnings.size(), 2u) << vp::DiffReport(r);
  EXPECT_EQ(countOf(r.warnings, "changed HKLM\\Software\\Old value \"Changed\" in the 64-bit registry view"), 1);
  EXPECT_EQ(countOf(r.warnings, "HKLM\\Software\\Old value \"Gone\" deleted by the installer in the 64-bit"), 1);
  // The 32-bit view's key is in the manifest, the 64-bit view's are not.
  const pack::RegRoots tree = r.model.registry.ToRoots();
  // `root[2]` is where HKLM paths land, with Software beneath it. A single subkey there shows that
  // `New` from the other view wasn't merged in.
  ASSERT_EQ(tree.root[2].subkeys.size(), 1u);
  ASSERT_EQ(tree.root[2].subkeys[0].subkeys.size(), 1u);
  EXPECT_EQ(tree.root[2].subkeys[0].subkeys[0].name, "Shared");
  std::string report = vp::DiffReport(r);
  EXPECT_NE(report.find("2 warnings, 2 errors;"), std::string::npos) << report;
  // The leading newline ties each match to the start of a line, and the first error must come
  // before the first warning.
  EXPECT_LT(report.find("\nerror: "), report.find("\nwarning: ")) << report;

  // Without a 64-bit view (32-bit Windows) nothing changes.
  before.keyRoots64.clear(), before.keys64.clear(), before.values64.clear();
  // What remains differs only by the key `Shared`, an ordinary addition that raises neither a
  // warning nor an error.
  after.keyRoots64.clear(), after.keys64.clear(), after.values64.clear();
  r = vp::DiffSnapshots(before, after, o);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.warnings.empty()) << vp::DiffReport(r);
  EXPECT_EQ(vp::DiffReport(r).find("errors"), std::string::npos);
}

namespace {

// Under Wine a watch past the user's inotify limit sees nothing and says
// nothing: capture must count that as a change rather than trust the quiet.
TEST(WatchLimit, MoreFoldersThanTheLimitOrAnUnreadLimitIsAChange) {
  // The limit is passed as raw text so that bad content can be tried. Equality is still enough:
  // 8192 folders fit a limit of 8192 and 8193 don't. The final newline is optional, but "-1" must
  // not wrap to a huge number, nor "12 34" pass as 12.
  struct Case {
    uint64_t folders;
    const char* limit;      // the file's text
    const char* shortfall;  // a part of the reason; empty: none
  } cases[] = {
      {500, "192496\n", ""},
      {8192, "8192\n", ""},
      {8193, "8192\n", "the 8193 folders walked are more than Wine watches (the user's inotify limit, 8192)"},
      {0, "8192", ""},
      {1, "", "could not be read"},
      {1, "many\n", "could not be read"},
      {1, "-1\n", "could not be read"},
      {1, "12 34\n", "could not be read"},
  };
  for (const Case& c : cases) {
    std::string why = vp::WatchLimitShortfall(c.folders, c.limit);
    // Rows without a shortfall are compared exactly, since searching for an empty part would
    // succeed in any text and hide an unwanted reason.
    if (!*c.shortfall)
      EXPECT_EQ(why, "") << c.folders << " / " << c.limit;
    else
      EXPECT_NE(why.find(c.shortfall), std::string::npos) << why;
  }
}

}  // namespace
