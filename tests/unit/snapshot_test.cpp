// Snapshots and their diff on the host: the text format both ways, the
// exclude patterns, and the manifest two small snapshots give, which build
// must take as it stands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packfile/build.h"
#include "commands/cli.h"
#include "manifest/lint.h"
#include "snapshot/capture.h"
#include "snapshot/diff.h"
#include "manifest/manifest.h"
#include "packfile/pe_image.h"
#include "support/pe_fixture.h"
#include "snapshot/snapshot.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_literals;

// A fresh folder under the test's temporary folder.
std::string tempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable, NUL-terminated copy instead of
  // the string itself. The folder stays until the caller deletes it; the tests end with rm -rf for
  // that.
  std::string pattern = ::testing::TempDir() + "vemo-snapshot-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  EXPECT_TRUE(mkdtemp(name.data())) << pattern;
  return name.data();
}

// The header goes in front here, so a line number in an error is one more than the line's place in
// body. The check is an EXPECT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns a Snapshot.
vp::Snapshot read(const std::string& body) {
  vp::Snapshot s;
  std::string error;
  EXPECT_TRUE(vp::ReadSnapshot("vemo-snapshot 1\n" + body, s, error)) << error << "\n" << body;
  return s;
}

// Writes a snapshot full of awkward values, checks the text line by line, reads it back and writes
// it again. Values are then compared by search, because the writer sorts them and the order given
// here is lost.
TEST(Snapshot, EveryByteComesBackAndEachEntryIsOneAsciiLine) {
  vp::Snapshot s;
  s.fileRoots = {"C:\\Program Files"};
  s.keyRoots = {"HKLM\\Software"};
  s.excludes = {"*\\Cache"};
  s.excluded = 3;
  // The second path needs escapes for four reasons: a percent sign that would read back as an
  // escape, a tab that would split the field, a byte outside ASCII, and a blank at the end.
  s.directories = {"C:\\Program Files\\App", "C:\\Program Files\\A%20b\t\xE9 "};
  vp::SnapFile plain;
  plain.path = "C:\\Program Files\\App\\readme.txt";
  plain.size = 12;
  plain.writeTime = 133000000000000001ull;
  vp::SnapFile versioned = plain;
  versioned.path = "C:\\Program Files\\App\\app.exe";
  versioned.hasVersion = true;
  // Two 16-bit halves to a number, high half first: 0x00010002 and 0x00030004 are written as
  // 1.2.3.4.
  versioned.versionMS = 0x00010002;
  versioned.versionLS = 0x00030004;
  // More than 32 bits can hold; a size cut to 32 bits would come back as 705032704.
  versioned.size = 5000000000ull;
  versioned.writeTime = 0xFFFFFFFFFFFFFFFFull;  // past year 9999
  s.files = {plain, versioned};
  s.keys = {"HKLM\\Software\\App", "HKLM\\Software\\App\\Line\r\nBreak"};
  // The s suffix keeps the NUL bytes inside the literals. A REG_SZ with its closing NUL is written
  // as plain text, "=C:\x", and the NUL is left unsaid; NoNul has none, so it must be written in a
  // way that tells the two apart. 0x1234 is a type without a name and has to come back unchanged.
  s.values = {{"HKLM\\Software\\App", "", 1, "C:\\x\0"s}, {"HKLM\\Software\\App", "Multi", 7, "a\0b\0\0"s},
              {"HKLM\\Software\\App", "NoNul", 1, "abc"}, {"HKLM\\Software\\App", "Count", 4, "\x05\0\0\0"s},
              {"HKLM\\Software\\App", "Empty", 3, ""},    {"HKLM\\Software\\App", "Odd\ttype", 0x1234, "\xFF"}};
  s.shared = {{"C:\\windows\\system32\\a.dll", 4294967295u}};
  std::string text = vp::WriteSnapshot(s);

  ASSERT_EQ(text.compare(0, 16, "vemo-snapshot 1\n"), 0);
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    for (char c : line) EXPECT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7F)) << line;
    EXPECT_NE(line.back(), ' ') << line;
    // compare returns 0 on a match, so this keeps the lines that start with neither "root" nor
    // "exclude"; a start of 0 is the header line. What is left are the entries, which must be in
    // byte order because diff merges two files by it.
    if (line.compare(0, 4, "root") && line.compare(0, 7, "exclude") && start) entries.push_back(line);
    start = end + 1;
  }
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end())) << text;
  EXPECT_NE(text.find("value\tHKLM\\Software\\App\t\tREG_SZ\t=C:\\x\n"), std::string::npos) << text;
  EXPECT_NE(text.find("file\tC:\\Program Files\\App\\app.exe\t5000000000\t#18446744073709551615\t1.2.3.4\n"),
            std::string::npos)
      << text;

  vp::Snapshot back;
  std::string error;
  ASSERT_TRUE(vp::ReadSnapshot(text, back, error)) << error;
  // Equal text after a second pass shows that the reader and writer agree with each other; the
  // comparisons with s below catch what both might get wrong in the same way.
  EXPECT_EQ(vp::WriteSnapshot(back), text);
  EXPECT_EQ(back.fileRoots, s.fileRoots);
  EXPECT_EQ(back.excludes, s.excludes);
  EXPECT_EQ(back.excluded, 3u);
  ASSERT_EQ(back.values.size(), s.values.size());
  for (const vp::SnapValue& v : s.values) {
    bool found = false;
    for (const vp::SnapValue& b : back.values)
      found = found || (b.key == v.key && b.name == v.name && b.type == v.type && b.data == v.data);
    EXPECT_TRUE(found) << v.name;
  }
  bool foundDir = false;
  for (const std::string& d : back.directories) foundDir = foundDir || d == s.directories[1];
  EXPECT_TRUE(foundDir);
}

TEST(Snapshot, ReaderRefusesWhatIsNoSnapshotWithTheLine) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "line 0: empty file"},
      {"{\"product\": \"x\"}\n", "line 1: not a snapshot"},
      {"vemo-snapshot 2\n", "line 1: snapshot format 2 is not known"},
      {"vemo-snapshot 1\ndir\n", "line 2: not an entry"},
      {"vemo-snapshot 1\ndir\tC:\\a\tx\n", "line 2: not an entry"},
      {"vemo-snapshot 1\ndir\tC:\\a%4\n", "line 2: not an entry"},
      {"vemo-snapshot 1\nfile\tC:\\a\t-1\t2024-01-01T00:00:00Z\t-\n", "line 2: bad size -1"},
      {"vemo-snapshot 1\nfile\tC:\\a\t1\tyesterday\t-\n", "line 2: bad time yesterday"},
      {"vemo-snapshot 1\nfile\tC:\\a\t1\t2024-01-01T00:00:00Z\t1.2.3\n", "line 2: bad version 1.2.3"},
      {"vemo-snapshot 1\n\nvalue\tHKLM\\a\tn\tREG_SZ\tabc\n", "line 3: bad data abc"},
      {"vemo-snapshot 1\nvalue\tHKLM\\a\tn\tREG_TEXT\tx\n", "line 2: bad type REG_TEXT"},
      {"vemo-snapshot 1\nshared\tC:\\a.dll\t4294967296\n", "line 2: bad count 4294967296"},
  };
  for (const Case& c : cases) {
    vp::Snapshot s;
    std::string error;
    EXPECT_FALSE(vp::ReadSnapshot(c.text, s, error)) << c.text;
    EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << c.text << " gave " << error;
  }
  vp::Snapshot s;
  std::string error;
  // The CR has to go with the line end: left on, it would become part of the folder's path.
  EXPECT_TRUE(vp::ReadSnapshot("vemo-snapshot 1\r\ndir\tC:\\a\r\n", s, error)) << "lines ended by CR LF: " << error;
  EXPECT_EQ(s.directories, std::vector<std::string>{"C:\\a"});
}

TEST(Snapshot, PatternsIgnoreCaseAndCoverWhatLiesBeneath) {
  struct Case {
    const char* pattern;
    const char* path;
    bool excluded;
  } cases[] = {
      {"*\\Temp", "C:\\windows\\TEMP", true},
      {"*\\Temp", "C:\\windows\\temp\\nsu1.tmp\\System.dll", true},
      {"*\\Temp", "C:\\windows\\Temporary", false},
      {"*\\Temp", "C:\\Temp2\\x", false},
      {"?:\\windows\\Prefetch", "D:\\Windows\\prefetch\\A.pf", true},
      {"HK??\\Software\\Wine", "HKCU\\Software\\Wine\\Fonts", true},
      {"HK??\\Software\\Wine", "HKU\\Software\\Wine", false},
      {"HK??\\Software\\Wine", "HKLM\\Software\\Winer", false},
      {"*MRU*", "HKCU\\Software\\App\\FileMRU\\1", true},
      {"C:\\a*b*c", "C:\\aXbYc", true},
      {"C:\\a*b*c", "C:\\aXbY", false},
      {"", "C:\\a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(vp::Excluded({c.pattern}, c.path), c.excluded) << c.pattern << " / " << c.path;
  for (const std::string& p : vp::DefaultExcludes())
    EXPECT_FALSE(vp::Excluded({p}, "C:\\Program Files\\App\\app.exe")) << p << " keeps out an ordinary file";
  // Full paths only: a product's own Temp or Recent folder is its own.
  EXPECT_TRUE(vp::Excluded(vp::DefaultExcludes(), "C:\\windows\\Temp\\x.tmp"));
  for (const char* own : {"C:\\My App\\Temp\\x", "C:\\Program Files\\App\\Tmp\\x", "C:\\App\\Recent\\x",
                          "C:\\App\\INetCache\\x", "C:\\App\\Temporary Internet Files\\x"})
    EXPECT_FALSE(vp::Excluded(vp::DefaultExcludes(), own)) << own;
  // A default starts at a drive's root or at a registry root; one that began with "*" could hit a
  // folder inside a product.
  for (const std::string& p : vp::DefaultExcludes())
    EXPECT_TRUE(p.compare(0, 3, "?:\\") == 0 || p.compare(0, 2, "HK") == 0) << p << " is a full path";
  EXPECT_TRUE(vp::Excluded(vp::DefaultExcludes(),
                           "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs\\.txt"));
}

// expect lists just the manifest keys a case cares about, and null there means that the key must
// be absent. warnings is the full list: one more or one less from the run fails the case.
struct DiffCase {
  const char* name;
  std::string before, after;
  Json expect;                        // the keys of the manifest to compare
  std::vector<std::string> warnings;  // each a substring of one warning, in order
};

// Closed by a line end, so cases can append lines to it. Its lines are not in byte order, which
// ReadSnapshot accepts; the diff command does not, so its tests pass this text through
// snapshotFile first.
const std::string kExisting =
    "dir\tC:\\Program Files\n"
    "dir\tC:\\windows\\system32\n"
    "file\tC:\\windows\\system32\\old.dll\t100\t2020-01-01T00:00:00Z\t1.0.0.0\n"
    "key\tHKLM\\Software\n"
    "key\tHKCU\\Software\n"
    "key\tHKCU\\Software\\Kept\n"
    "value\tHKCU\\Software\\Kept\tColour\tREG_SZ\t=red\n";

// The table fixes what an uninstall may take away: what AFTER has and BEFORE has not, and shared
// counts that rose. Something that was there and changed or vanished gives a warning and no entry.
// Folders are listed with subfolders before their parents: App\bin\x, App\bin, App\doc, App. Keys
// that were there, or that the system shares, appear with delete false, as the way down to the new
// ones.
TEST(Diff, TableOfBeforeAndAfter) {
  // Without root lines nothing counts as outside. In the case with roots, five entries drop out:
  // the path with "..", C:\Elsewhere\b.txt, C:\R2, and the key HKCU\Software\Other with its value.
  // C:\R2 shows that sharing the first letters of a root is not enough to lie beneath it. In the
  // shared cases a new file with a new count is listed under shared and not under files, and a
  // rise from 7 to 9 is listed once, with a warning.
  const DiffCase cases[] = {
      {"nothing happened", kExisting, kExisting, Json::parse(R"({"files": [], "directories": [], "shared": []})"), {}},
      {"new files in new folders, deepest first",
       kExisting,
       kExisting + "dir\tC:\\Program Files\\App\n"
                   "dir\tC:\\Program Files\\App\\bin\n"
                   "dir\tC:\\Program Files\\App\\bin\\x\n"
                   "dir\tC:\\Program Files\\App\\doc\n"
                   "file\tC:\\Program Files\\App\\bin\\app.exe\t5\t2024-01-01T00:00:00Z\t2.0.0.0\n"
                   "file\tC:\\windows\\system32\\new.dll\t5\t2024-01-01T00:00:00Z\t-\n",
       Json::parse(R"({"files": ["C:\\Program Files\\App\\bin\\app.exe", "C:\\windows\\system32\\new.dll"],
                       "directories": ["C:\\Program Files\\App\\bin\\x", "C:\\Program Files\\App\\bin",
                                       "C:\\Program Files\\App\\doc", "C:\\Program Files\\App"]})"),
       {}},
      {"a file replaced, one deleted, letter case alone is no change",
       kExisting + "file\tC:\\windows\\system32\\gone.dll\t1\t2020-01-01T00:00:00Z\t-\n"
                   "file\tC:\\windows\\system32\\same.dll\t1\t2020-01-01T00:00:00Z\t-\n",
       "dir\tC:\\Program Files\n"
       "dir\tC:\\windows\\system32\n"
       "file\tC:\\windows\\system32\\old.dll\t100\t2020-01-01T00:00:00Z\t1.0.0.1\n"
       "file\tC:\\WINDOWS\\system32\\SAME.DLL\t1\t2020-01-01T00:00:00Z\t-\n"
       "key\tHKLM\\Software\n"
       "key\tHKCU\\Software\n"
       "key\tHKCU\\Software\\Kept\n"
       "value\tHKCU\\Software\\Kept\tColour\tREG_SZ\t=red\n",
       Json::parse(R"({"files": []})"),
       {"changed file C:\\windows\\system32\\old.dll: it was there before and the installer changed it; an "
        "uninstall cannot give the old file back (save a copy and name it under \"backups\"",
        "file deleted by the installer: C:\\windows\\system32\\gone.dll"}},
      {"a file rewritten with the same size and version: its write time alone is a change",
       kExisting,
       "dir\tC:\\Program Files\n"
       "dir\tC:\\windows\\system32\n"
       "file\tC:\\windows\\system32\\old.dll\t100\t2020-01-01T00:00:00.0000001Z\t1.0.0.0\n"
       "key\tHKLM\\Software\n"
       "key\tHKCU\\Software\n"
       "key\tHKCU\\Software\\Kept\n"
       "value\tHKCU\\Software\\Kept\tColour\tREG_SZ\t=red\n",
       Json::parse(R"({"files": []})"),
       {"changed file C:\\windows\\system32\\old.dll: it was there before and the installer changed it; an "
        "uninstall cannot give the old file back"}},
      {"new keys go, kept keys stay, only their new values go",
       kExisting,
       kExisting + "key\tHKLM\\Software\\App\n"
                   "key\tHKLM\\Software\\App\\Settings\n"
                   "value\tHKLM\\Software\\App\\Settings\tLevel\tREG_DWORD\tx03000000\n"
                   "value\tHKCU\\Software\\Kept\tAdded\tREG_SZ\t=new\n",
       Json::parse(R"({"registry": {
           "HKEY_CLASSES_ROOT": {},
           "HKEY_CURRENT_USER": {"keys": [{"name": "Software", "delete": false, "keys": [
               {"name": "Kept", "delete": false, "values": [{"name": "Added", "delete": true}]}]}]},
           "HKEY_LOCAL_MACHINE": {"keys": [{"name": "Software", "delete": false, "keys": [
               {"name": "App", "delete": true, "keys": [
                   {"name": "Settings", "delete": true, "values": [{"name": "Level", "delete": true}]}]}]}]},
           "HKEY_USERS": {}}})"),
       {}},
      {"a changed value and a deleted one are warnings, not entries",
       kExisting + "value\tHKCU\\Software\\Kept\tSize\tREG_DWORD\tx01000000\n",
       "dir\tC:\\Program Files\n"
       "dir\tC:\\windows\\system32\n"
       "file\tC:\\windows\\system32\\old.dll\t100\t2020-01-01T00:00:00Z\t1.0.0.0\n"
       "key\tHKLM\\Software\n"
       "key\tHKCU\\Software\n"
       "key\tHKCU\\Software\\Kept\n"
       "value\tHKCU\\Software\\Kept\tColour\tREG_SZ\t=blue\n",
       Json::parse(R"({"files": []})"),
       {"changed HKCU\\Software\\Kept value \"Colour\": it was there before",
        "HKCU\\Software\\Kept value \"Size\" deleted by the installer"}},
      {"a key under a root that was not looked at: the parts above the root stay",
       "",
       "key\tHKLM\\Software\\Classes\\.vdemo\n"
       "value\tHKLM\\Software\\Classes\\.vdemo\t\tREG_SZ\t=Demo.File\n",
       Json::parse(R"({"registry": {
           "HKEY_CLASSES_ROOT": {},
           "HKEY_CURRENT_USER": {},
           "HKEY_LOCAL_MACHINE": {"keys": [{"name": "Software", "delete": false, "keys": [
               {"name": "Classes", "delete": false, "keys": [
                   {"name": ".vdemo", "delete": true, "values": [{"name": "", "delete": true}]}]}]}]},
           "HKEY_USERS": {}}})"),
       {}},
      {"shared counts: new and raised are shared entries and not files; the count values are not repeated",
       kExisting + "shared\tC:\\windows\\system32\\old.dll\t1\n"
                   "shared\tC:\\windows\\system32\\other.dll\t7\n"
                   "key\tHKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs\n",
       kExisting + "shared\tC:\\windows\\system32\\old.dll\t2\n"
                   "shared\tC:\\windows\\system32\\other.dll\t9\n"
                   "shared\tC:\\windows\\system32\\new.dll\t1\n"
                   "file\tC:\\windows\\system32\\new.dll\t5\t2024-01-01T00:00:00Z\t-\n"
                   "key\tHKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs\n"
                   "value\tHKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs\tC:\\windows\\system32\\new."
                   "dll\tREG_DWORD\tx01000000\n",
       Json::parse(R"({"files": [], "registry": null,
                       "shared": ["C:\\windows\\system32\\new.dll", "C:\\windows\\system32\\old.dll",
                                  "C:\\windows\\system32\\other.dll"]})"),
       {"SharedDLLs count of C:\\windows\\system32\\other.dll rose by 2: listed once"}},
      {"the key of the counts stays, also when the installer made it",
       kExisting,
       kExisting + "key\tHKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs\n"
                   "shared\tC:\\windows\\system32\\new.dll\t1\n",
       Json::parse(R"({"registry": null, "shared": ["C:\\windows\\system32\\new.dll"]})"),
       {}},
      {"a count that appears on a file that was there already is left alone",
       kExisting,
       kExisting + "shared\tC:\\windows\\system32\\old.dll\t1\n",
       Json::parse(R"({"shared": []})"),
       {"SharedDLLs count of C:\\windows\\system32\\old.dll appeared, but the file was there before"}},
      {"a count that fell or went",
       kExisting + "shared\tC:\\a.dll\t3\nshared\tC:\\b.dll\t1\n",
       kExisting + "shared\tC:\\a.dll\t2\n",
       Json::parse(R"({"shared": []})"),
       {"SharedDLLs count of C:\\a.dll fell from 3 to 2", "SharedDLLs count of C:\\b.dll was deleted"}},
      {"lines outside the recorded roots, and a path that climbs out of them, are left out",
       "root-dir\tC:\\R\nroot-key\tHKCU\\Software\\R\n",
       "root-dir\tC:\\R\nroot-key\tHKCU\\Software\\R\n"
       "dir\tC:\\R\\app\n"
       "file\tC:\\R\\app\\a.txt\t1\t2024-01-01T00:00:00Z\t-\n"
       "file\tC:\\R\\..\\..\\Windows\\win.ini\t1\t2024-01-01T00:00:00Z\t-\n"
       "file\tC:\\Elsewhere\\b.txt\t1\t2024-01-01T00:00:00Z\t-\n"
       "dir\tC:\\R2\n"
       "key\tHKCU\\Software\\R\\App\n"
       "key\tHKCU\\Software\\Other\n"
       "value\tHKCU\\Software\\Other\tv\tREG_SZ\t=x\n",
       Json::parse(R"({"files": ["C:\\R\\app\\a.txt"], "directories": ["C:\\R\\app"], "registry": {
           "HKEY_CLASSES_ROOT": {},
           "HKEY_CURRENT_USER": {"keys": [{"name": "Software", "delete": false, "keys": [
               {"name": "R", "delete": false, "keys": [{"name": "App", "delete": true}]}]}]},
           "HKEY_LOCAL_MACHINE": {}, "HKEY_USERS": {}}})"),
       {"5 entries of AFTER lie outside the folders and keys it recorded, or name a \".\" or \"..\" folder: left out"}},
      {"a system folder or a shared key an installer made first is not the installation's",
       kExisting,
       kExisting + "dir\tC:\\windows\\Installer\n"
                   "file\tC:\\windows\\Installer\\1.msi\t1\t2024-01-01T00:00:00Z\t-\n"
                   "dir\tC:\\Users\\Public\\Documents\n"
                   "key\tHKCU\\Environment\n"
                   "value\tHKCU\\Environment\tAPP_HOME\tREG_SZ\t=C:\\App\n"
                   "key\tHKCU\\Software\\Microsoft\n"
                   "key\tHKCU\\Software\\Microsoft\\Windows\n"
                   "key\tHKCU\\Software\\Microsoft\\Windows\\CurrentVersion\n"
                   "key\tHKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\n"
                   "value\tHKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\tApp\tREG_SZ\t=C:\\App\\a.exe\n"
                   "key\tHKLM\\Software\\Classes\n"
                   "key\tHKLM\\Software\\Classes\\Installer\n"
                   "key\tHKLM\\Software\\Classes\\Installer\\Products\n"
                   "key\tHKLM\\Software\\Classes\\Installer\\Products\\ABC\n",
       Json::parse(R"({"files": ["C:\\windows\\Installer\\1.msi"], "directories": [], "registry": {
           "HKEY_CLASSES_ROOT": {},
           "HKEY_CURRENT_USER": {"keys": [
               {"name": "Environment", "delete": false, "values": [{"name": "APP_HOME", "delete": true}]},
               {"name": "Software", "delete": false, "keys": [{"name": "Microsoft", "delete": false, "keys": [
                   {"name": "Windows", "delete": false, "keys": [{"name": "CurrentVersion", "delete": false, "keys": [
                       {"name": "Run", "delete": false, "values": [{"name": "App", "delete": true}]}]}]}]}]}]},
           "HKEY_LOCAL_MACHINE": {"keys": [{"name": "Software", "delete": false, "keys": [
               {"name": "Classes", "delete": false, "keys": [{"name": "Installer", "delete": false, "keys": [
                   {"name": "Products", "delete": false, "keys": [{"name": "ABC", "delete": true}]}]}]}]}]},
           "HKEY_USERS": {}}})"),
       {}},
      {"volatile places are left out by default",
       kExisting,
       kExisting +
           "dir\tC:\\windows\\Temp\\nsx1\n"
           "file\tC:\\windows\\Temp\\nsx1\\System.dll\t1\t2024-01-01T00:00:00Z\t-\n"
           "key\tHKCU\\Software\\Wine\\Fonts\n"
           "value\tHKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs\ta\tREG_BINARY\tx00\n",
       Json::parse(R"({"files": [], "directories": [], "registry": null})"),
       {}},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    vp::DiffOptions options;
    options.product = "Demo";
    vp::DiffResult r = vp::DiffSnapshots(read(c.before), read(c.after), options);
    Json manifest = Json::parse(vp::DiffManifestJson(r, *vp::FindCodePage(1252)));
    EXPECT_EQ(manifest["product"], "Demo");
    // What diff writes, lint passes.
    vp::ManifestInput in;
    in.text = vp::DiffManifestJson(r, *vp::FindCodePage(1252));
    in.fileName = "diff.json";
    vp::LintResult lint = vp::LintManifest(in, false);
    EXPECT_EQ(lint.errors, 0u) << vp::FindingsText(lint);
    // The null case uses contains, because [] on a non-const Json adds a missing key as null. In
    // the other branch that makes a missing key fail as a plain mismatch.
    for (const auto& item : c.expect.items()) {
      if (item.value().is_null())
        EXPECT_FALSE(manifest.contains(item.key())) << manifest.dump(1);
      else
        EXPECT_EQ(manifest[item.key()], item.value()) << item.key() << " in\n" << manifest.dump(1);
    }
    ASSERT_EQ(r.warnings.size(), c.warnings.size()) << vp::DiffReport(r);
    for (size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_NE(r.warnings[i].find(c.warnings[i]), std::string::npos) << r.warnings[i];
  }
}

// Follows one diff through to the uninstaller: the result becomes manifest text, the text is
// parsed, and the parsed model is built into a file. Comparing parsed.model with r.model shows
// that the list of files survives the trip through text.
TEST(Diff, ExcludesAreCountedAndTheManifestBuilds) {
  std::string after = kExisting +
                      "dir\tC:\\Program Files\\App\n"
                      "dir\tC:\\Program Files\\App\\logs\n"
                      "file\tC:\\Program Files\\App\\logs\\1.log\t1\t2024-01-01T00:00:00Z\t-\n"
                      "file\tC:\\Program Files\\App\\app.exe\t1\t2024-01-01T00:00:00Z\t-\n"
                      "dir\tC:\\windows\\Temp\n"
                      "key\tHKCU\\Software\\App\n"
                      "value\tHKCU\\Software\\App\tPath\tREG_SZ\t=C:\\Program Files\\App\n";
  vp::DiffOptions options;
  options.product = "App";
  options.excludes = {"*\\logs"};
  vp::DiffResult r = vp::DiffSnapshots(read(kExisting), read(after), options);
  EXPECT_EQ(r.excludedBefore, 0u);
  // logs, logs\1.log and C:\windows\Temp: an excluded folder and the file in it count separately
  // here, since both are lines of the snapshot.
  EXPECT_EQ(r.excludedAfter, 3u) << "the folder, its file and Temp";
  EXPECT_EQ(r.model.files, std::vector<std::string>{"C:\\Program Files\\App\\app.exe"});
  EXPECT_NE(vp::DiffReport(r).find("excluded: 0 entries of BEFORE, 3 of AFTER"), std::string::npos)
      << vp::DiffReport(r);
  // The option's own pattern still applies without the defaults: logs and its file stay excluded,
  // Temp no longer does, so 3 becomes 2.
  options.defaultExcludes = false;
  EXPECT_EQ(vp::DiffSnapshots(read(kExisting), read(after), options).excludedAfter, 2u);

  vp::ManifestInput in;
  in.text = vp::DiffManifestJson(r, *vp::FindCodePage(1252));
  in.fileName = "manifest.json";
  vp::ManifestOutput parsed;
  ASSERT_TRUE(vp::ParseManifest(in, parsed)) << parsed.error << "\n" << in.text;
  EXPECT_TRUE(parsed.warnings.empty());
  std::string exe, error;
  // 256 bytes that start with MZ are enough of a stub here; the question is whether the builder
  // takes the model, not whether the program runs.
  ASSERT_TRUE(vp::BuildUninstallerFile("MZ" + std::string(254, '\x90'), parsed.model, exe, error)) << error;
  EXPECT_EQ(parsed.model.files, r.model.files);
  EXPECT_EQ(parsed.model.directories, std::vector<std::string>{"C:\\Program Files\\App"});
  // Index 1 is HKEY_CURRENT_USER, second after HKEY_CLASSES_ROOT. The ASSERT on one subkey guards
  // the [0] that follows.
  const pack::RegRoots roots = parsed.model.registry.ToRoots();
  ASSERT_EQ(roots.root[1].subkeys.size(), 1u);
  EXPECT_EQ(roots.root[1].subkeys[0].deleteKey, 0u) << "Software stays";
  EXPECT_EQ(roots.root[1].subkeys[0].subkeys[0].deleteKey, 1u) << "App goes";
}

// A snapshot file as the tool writes one: its roots, then the entries
// sorted by their bytes.
std::string snapshotFile(const std::string& body) {
  std::vector<std::string> lines;
  // Cuts at line ends, so body must close its last line; the sorted lines get theirs back below.
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at);
    lines.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  // diff refuses a file that is out of order, and std::string compares as unsigned bytes, the
  // order it expects.
  std::sort(lines.begin(), lines.end());
  // Roots wide enough for the entries of kExisting and of the tests that add to it; an entry
  // outside them would make diff refuse the file.
  std::string text = "vemo-snapshot 1\nroot-dir\tC:\\\nroot-key\tHKLM\\Software\nroot-key\tHKCU\\Software\n";
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// Drives the program through its command line, first the runs that work, then a table of refusals.
// Nothing here calls the diff functions directly, so exit codes, the split between out and err,
// and the messages are what is tested.
TEST(Diff, CommandLine) {
  std::string d = tempDir();
  auto write = [](const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  };
  write(d + "/before.txt", snapshotFile(kExisting));
  write(d + "/after.txt", snapshotFile(kExisting + "file\tC:\\windows\\system32\\new.dll\t1\t#5\t-\n"));
  write(d + "/bad.txt", "vemo-snapshot 1\nfile\tC:\\x\n");
  // What diff refuses in a file that another program wrote or changed: the
  // merge needs both files in the writer's order, each entry once.
  const std::string header = "vemo-snapshot 1\nroot-dir\tC:\\Program Files\nroot-key\tHKLM\\Software\n";
  write(d + "/unsorted.txt", header + "dir\tC:\\Program Files\\b\ndir\tC:\\Program Files\\a\n");
  write(d + "/repeated.txt", header + "dir\tC:\\Program Files\\a\ndir\tC:\\Program Files\\a\n");
  // The two lines differ in size and are in order, so neither the order check nor the check for
  // repeats catches them; the path has to be compared by itself.
  write(d + "/twice.txt", header +
                              "file\tC:\\Program Files\\a.dll\t1\t#5\t-\n"
                              "file\tC:\\Program Files\\a.dll\t2\t#5\t-\n");
  // The path begins with the text of the root C:\Program Files but goes on with a blank instead of
  // a backslash, so it does not lie beneath it.
  write(d + "/outside-dir.txt", header + "dir\tC:\\Program Files\ndir\tC:\\Program Files (x86)\\a\n");
  write(d + "/outside-key.txt", header + "key\tHKLM\\Software\\a\nvalue\tHKLM\\System\tn\tREG_SZ\t=x\n");
  write(d + "/late-root.txt", header + "dir\tC:\\Program Files\nroot-dir\tC:\\windows\n");
  std::string out, err;
  // Without -o the manifest goes to out and the summary to err, so the two can be read apart. The
  // product is UTF-8 for an e with an acute accent, which code page 1252 has; the Omega among the
  // refusals is not in it and is turned down.
  EXPECT_EQ(vp::VemoPack({"diff", d + "/before.txt", d + "/after.txt", "--product", "D\xC3\xA9mo"}, out, err), 0)
      << err;
  EXPECT_EQ(Json::parse(out)["files"], Json::parse(R"(["C:\\windows\\system32\\new.dll"])"));
  EXPECT_EQ(Json::parse(out)["product"], "D\xC3\xA9mo") << "the command line's text, not its bytes read as 1252";
  EXPECT_NE(err.find("1 files, 0 directories"), std::string::npos) << err;

  out.clear(), err.clear();
  // The product may also follow an equals sign. With -o the manifest is written to m.json, which
  // the build below takes as it is.
  EXPECT_EQ(
      vp::VemoPack({"diff", d + "/before.txt", d + "/after.txt", "--product=Demo", "-o", d + "/m.json"}, out, err), 0)
      << err;
  std::string buildOut, buildErr;
  write(d + "/stub.exe", pefixture::UninstallerStub());
  EXPECT_EQ(vp::VemoPack({"build", d + "/m.json", "--stub", d + "/stub.exe", "-o", d + "/u.exe"}, buildOut, buildErr),
            0)
      << buildErr;

  // Codes in this table: 1 for a faulty command line, 6 for a snapshot that is missing or not
  // accepted, 7 for work the host program cannot do, such as reading the registry. The text in
  // says has to occur in err.
  struct Refusal {
    std::vector<std::string> args;
    int code;
    const char* says;
  } refusals[] = {
      {{"diff", d + "/before.txt", d + "/after.txt"}, 1, "diff needs --product"},
      {{"diff", d + "/before.txt", "--product", "x"}, 1, "two snapshots"},
      {{"diff", d + "/before.txt", d + "/after.txt", "--product", "\xCE\xA9mega"}, 1, "--product: "},
      {{"diff", d + "/before.txt", d + "/bad.txt", "--product", "x"}, 6, "bad.txt: line 2: not an entry"},
      {{"diff", d + "/before.txt", d + "/missing.txt", "--product", "x"}, 6, "missing.txt"},
      {{"diff", d + "/unsorted.txt", d + "/after.txt", "--product", "x"},
       6,
       "unsorted.txt: line 5: out of order: it sorts before line 4"},
      {{"diff", d + "/before.txt", d + "/repeated.txt", "--product", "x"}, 6, "repeated.txt: line 5: repeats line 4"},
      {{"diff", d + "/before.txt", d + "/twice.txt", "--product", "x"},
       6,
       "twice.txt: line 5: names the same entry as line 4"},
      {{"diff", d + "/before.txt", d + "/outside-dir.txt", "--product", "x"},
       6,
       "outside-dir.txt: line 5: C:\\Program Files (x86)\\a lies outside the roots"},
      {{"diff", d + "/outside-key.txt", d + "/after.txt", "--product", "x"},
       6,
       "outside-key.txt: line 5: HKLM\\System lies outside the roots"},
      {{"diff", d + "/before.txt", d + "/late-root.txt", "--product", "x"},
       6,
       "late-root.txt: line 5: \"root-dir\" after the entries"},
      {{"diff", d + "/before.txt", d + "/after.txt", "--product", "x", "--root", "C:\\"}, 1, "belong to snapshot"},
      {{"snapshot", "-o", d + "/s.txt", "--key", "HKLM\\Software"}, 7, "registry"},
      {{"snapshot", "-o", d + "/s.txt", "--key", "HKXX\\Software"}, 1, "starts with HKCR"},
      {{"snapshot"}, 1, "needs -o"},
      {{"capture", "--product", "x", "-o", d + "/m.json"}, 1, "-- INSTALLER"},
      {{"capture", "--product", "x", "-o", d + "/m.json", "--root", d, "--", "setup.exe"}, 7, "vemo-pack.exe"},
  };
  for (const Refusal& r : refusals) {
    out.clear(), err.clear();
    EXPECT_EQ(vp::VemoPack(r.args, out, err), r.code) << r.args.back() << ": " << err;
    EXPECT_NE(err.find(r.says), std::string::npos) << err;
  }
  std::string cmd = "rm -rf '" + d + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// A line that both snapshots hold is read once for both, yet each file's
// own order and roots still hold it: a fault is refused at its line, in the
// file that has it, whichever side reads it from the other.
TEST(Diff, ALineBothSnapshotsHoldIsCheckedInEach) {
  std::string d = tempDir();
  // Three lines here and four in both, so the same entry can have different line numbers in the
  // two files, which shows whose count a message uses.
  const std::string programs = "vemo-snapshot 1\nroot-dir\tC:\\Program Files\nroot-key\tHKLM\\Software\n";
  const std::string both = programs + "root-dir\tC:\\windows\n";
  const std::string a = "dir\tC:\\Program Files\\a\n", b = "dir\tC:\\Program Files\\b\n";
  const std::string windows = "dir\tC:\\windows\\x\n";
  const std::string newFile = "file\tC:\\Program Files\\b\\new.dll\t1\t#5\t-\n";
  // After the insert the LF stands at at + 1, so the search goes on at at + 2; from at + 1 it
  // would find the same LF forever. For "a\nb" the text becomes "a\r\nb" and the search resumes at
  // 3.
  auto crlf = [](std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
    return text;
  };
  struct Case {
    const char* what;
    std::string before, after;
    int code;
    std::string says;
  } cases[] = {
      {"out of order in both", programs + b + a, programs + b + a, 6,
       "before.txt: line 5: out of order: it sorts before line 4"},
      {"repeated in both", programs + a + a, programs + a + a, 6, "before.txt: line 5: repeats line 4"},
      {"one entry twice in both",
       programs + "file\tC:\\Program Files\\a\t1\t#5\t-\nfile\tC:\\Program Files\\a\t2\t#5\t-\n",
       programs + "file\tC:\\Program Files\\a\t1\t#5\t-\nfile\tC:\\Program Files\\a\t2\t#5\t-\n", 6,
       "before.txt: line 5: names the same entry as line 4"},
      {"a bad size in both", programs + "file\tC:\\Program Files\\a\t-1\t#5\t-\n",
       programs + "file\tC:\\Program Files\\a\t-1\t#5\t-\n", 6, "before.txt: line 4: bad size -1"},
      {"outside the roots of both", programs + a + windows, programs + a + windows, 6,
       "before.txt: line 5: C:\\windows\\x lies outside the roots"},
      // AFTER reads the line after BEFORE has: AFTER's roots decide.
      {"outside the roots of AFTER alone", both + a + windows, programs + a + windows, 6,
       "after.txt: line 5: C:\\windows\\x lies outside the roots"},
      // BEFORE reads the line after AFTER has (BEFORE was behind): BEFORE's roots decide.
      {"outside the roots of BEFORE alone", programs + b + windows, both + a + windows, 6,
       "before.txt: line 5: C:\\windows\\x lies outside the roots"},
      {"the same lines, one file ended by CR LF", crlf(programs + a + b), programs + a + b + newFile, 0,
       "1 files, 0 directories, 0 keys, 0 values"},
      {"the same lines, the other file ended by CR LF", programs + a + b, crlf(programs + a + b + newFile), 0,
       "1 files, 0 directories, 0 keys, 0 values"},
  };
  auto write = [](const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  };
  for (const Case& c : cases) {
    write(d + "/before.txt", c.before);
    write(d + "/after.txt", c.after);
    std::string out, err;
    EXPECT_EQ(vp::VemoPack({"diff", d + "/before.txt", d + "/after.txt", "--product", "x"}, out, err), c.code)
        << c.what << ": " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
    // In the two good cases the files also differ in their line ends. If a CR stayed on the lines
    // of one file, folders a and b would no longer pair up, and the summary would not say 0
    // directories.
    if (c.code == 0) {
      EXPECT_EQ(Json::parse(out)["files"], Json::parse(R"(["C:\\Program Files\\b\\new.dll"])")) << c.what;
    }
  }
  std::string cmd = "rm -rf '" + d + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// Files larger than the reader's buffer, with a line longer than it: each
// line comes whole across the buffer's refills, and the merge pairs up all
// but what changed.
TEST(Diff, SnapshotsLargerThanTheReadersBufferStreamWhole) {
  std::string d = tempDir();
  std::string body;
  for (int i = 0; i < 40000; ++i) body += "dir\tC:\\Program Files\\App\\folder " + std::to_string(i) + "\n";
  // 3145728 hex digits, 1.5 MiB of data, on one line. With the folder lines, some 1.5 million
  // bytes, the file passes the 4194304 bytes that the ASSERT below insists on.
  std::string big = "value\tHKLM\\Software\\App\tBlob\tREG_BINARY\tx" + std::string(3 << 20, 'a') + "\n";
  std::string keys = "key\tHKLM\\Software\\App\n" + big;
  auto write = [](const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  };
  std::string before = snapshotFile(body + keys);
  std::string changedBig = big;
  // The last digit before the line end: the two lines agree for three million characters and
  // differ in the final one, so a comparison that stopped early would call them equal.
  changedBig[changedBig.size() - 2] = 'b';
  std::string after =
      snapshotFile(body + "dir\tC:\\Program Files\\App\\folder 20000x\n" + "key\tHKLM\\Software\\App\n" + changedBig);
  // A smaller file might fit in the buffer, and the test would then pass without a single refill.
  ASSERT_GT(before.size(), 4u << 20);
  write(d + "/before.txt", before);
  write(d + "/after.txt", after);
  std::string out, err;
  ASSERT_EQ(vp::VemoPack({"diff", d + "/before.txt", d + "/after.txt", "--product", "App"}, out, err), 0) << err;
  Json m = Json::parse(out);
  EXPECT_EQ(m["directories"], Json::parse(R"(["C:\\Program Files\\App\\folder 20000x"])"));
  // The changed value is a warning and no entry, hence 0 values; the folder that sorts between
  // 20000 and 20001 is the one addition.
  EXPECT_NE(err.find("0 files, 1 directories, 0 keys, 0 values"), std::string::npos) << err;
  EXPECT_NE(err.find("changed HKLM\\Software\\App value \"Blob\""), std::string::npos) << err;
  out.clear(), err.clear();
  // A file against itself pairs up line for line, long line included; a line cut differently on
  // the two sides would appear as an addition or a warning.
  ASSERT_EQ(vp::VemoPack({"diff", d + "/after.txt", d + "/after.txt", "--product", "App"}, out, err), 0) << err;
  EXPECT_NE(err.find("0 files, 0 directories, 0 keys, 0 values, 0 shared files appeared; 0 warnings"),
            std::string::npos)
      << err;
  std::string cmd = "rm -rf '" + d + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(Snapshot, HostWalkRecordsAFolderTree) {
  std::string d = tempDir();
  // Two files that count, a/b/f.txt with 5 bytes and an empty top, and one under Temp that the
  // pattern must keep out.
  std::string cmd = "mkdir -p '" + d + "/a/b' '" + d + "/Temp' && printf 12345 > '" + d + "/a/b/f.txt' && touch '" + d +
                    "/Temp/t' '" + d + "/top'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string out, err;
  // The root is given with a slash at its end, yet it has to be recorded without one, as a folder
  // of its own.
  ASSERT_EQ(vp::VemoPack({"snapshot", "-o", d + "/snap.txt", "--root", d + "/", "--exclude", "*\\Temp"}, out, err), 0)
      << err;
  std::string text;
  {
    FILE* f = fopen((d + "/snap.txt").c_str(), "rb");
    char buffer[4096];
    // A single read of up to 4096 bytes, which holds the snapshot of this small tree; a test with
    // a larger tree needs a larger buffer or a loop.
    size_t n = fread(buffer, 1, sizeof buffer, f);
    text.assign(buffer, n);
    fclose(f);
  }
  vp::Snapshot s;
  std::string error;
  ASSERT_TRUE(vp::ReadSnapshot(text, s, error)) << error;
  std::sort(s.directories.begin(), s.directories.end());
  EXPECT_EQ(s.directories, (std::vector<std::string>{d, d + "/a", d + "/a/b"})) << text;
  ASSERT_EQ(s.files.size(), 2u) << text;
  EXPECT_EQ(s.files[0].path, d + "/a/b/f.txt");
  EXPECT_EQ(s.files[0].size, 5u);
  // The number is the start of 1970 in units of 100 ns since 1601, so a Unix time stored without
  // conversion would fall far below it.
  EXPECT_GT(s.files[0].writeTime, 116444736000000000ull) << "after 1970";
  // The walk does not go into an excluded folder, so t beneath Temp is not counted: 1 and not 2.
  EXPECT_EQ(s.excluded, 1u) << "Temp";
  cmd = "rm -rf '" + d + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// A later look takes a version only for the file it was read from, as the
// listing shows it: each of the fields that decide, changed alone, makes
// the file one to read again (under Wine, where the creation time is the
// write time, the end-to-end test cannot change it alone).
TEST(KnownVersions, EachFieldOfTheListingDecides) {
  vp::SnapFile read;
  read.path = "C:\\Program Files\\App\\core.dll";
  read.size = 13312;
  read.writeTime = 133000000000000000ull;
  read.hasVersion = true;
  read.versionMS = 0x00010002, read.versionLS = 0x00030004;
  const uint64_t created = 132000000000000000ull;
  // change alters one field of the listing or the creation time, which is passed apart from the
  // file. The path is compared with its letter case although Windows ignores it: a mismatch there
  // costs another read of the file, not a wrong version.
  struct Case {
    const char* name;
    std::function<void(vp::SnapFile&, uint64_t&)> change;
    bool taken;
  } cases[] = {
      {"as it was", [](vp::SnapFile&, uint64_t&) {}, true},
      {"the path in other letter case", [](vp::SnapFile& f, uint64_t&) { f.path[3] = 'p'; }, false},
      {"another file beside it", [](vp::SnapFile& f, uint64_t&) { f.path.back() = 'x'; }, false},
      {"one byte larger", [](vp::SnapFile& f, uint64_t&) { ++f.size; }, false},
      {"written 100 ns later", [](vp::SnapFile& f, uint64_t&) { ++f.writeTime; }, false},
      {"created anew", [](vp::SnapFile&, uint64_t& c) { ++c; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vp::KnownVersions known;
    known.remember(read, created);
    vp::SnapFile listed;  // as the later look lists it: no version yet
    listed.path = read.path, listed.size = read.size, listed.writeTime = read.writeTime;
    uint64_t creation = created;
    c.change(listed, creation);
    // find both answers and fills in the version. On a miss listed stays without one, so the
    // caller can tell that the file still has to be read.
    EXPECT_EQ(known.find(listed, creation), c.taken);
    EXPECT_EQ(listed.hasVersion, c.taken);
    EXPECT_EQ(listed.versionMS, c.taken ? read.versionMS : 0u);
    EXPECT_EQ(listed.versionLS, c.taken ? read.versionLS : 0u);
  }
  // A later reading replaces the one before: a file read "none" stays so.
  vp::KnownVersions known;
  known.remember(read, created);
  vp::SnapFile none = read;
  none.hasVersion = false, none.versionMS = none.versionLS = 0;
  // The path stays and the time moves on, as when a file is rewritten in place, so this reading
  // takes the place of the first instead of standing beside it.
  ++none.writeTime;
  known.remember(none, created);
  vp::SnapFile listed = none;
  // Set on purpose: find has to clear it, because a remembered "no version" is an answer too and
  // must not leave an old flag standing.
  listed.hasVersion = true;
  EXPECT_TRUE(known.find(listed, created));
  EXPECT_FALSE(listed.hasVersion);
  vp::SnapFile old = read;
  EXPECT_FALSE(known.find(old, created)) << "the first reading is gone";
}

// The version reader against images whose layout is known: the version it
// finds, what it leaves to the system, and how many reads it takes (the
// snapshot pays for each read).
TEST(PeVersionReader, FindsTheFixedVersionInAFewReads) {
  // Builds a program with an icon (type 3) and a version resource (type 16). resourcesAt decides
  // how many reads are needed: 0x200 lies inside a first read of 4096 bytes, while 0x3000 is 12288
  // and lies past it.
  auto image = [](uint32_t resourcesAt, const std::string& block) {
    pefixture::Options o;
    o.resources = {{3, 1}, {16, 1}};
    if (!block.empty()) o.data[{16, 1}] = block;
    o.resourcesAt = resourcesAt;
    return pefixture::Image(o);
  };
  const std::string good = pefixture::VersionBlock(0x00010002, 0x00030004);
  const std::string far = image(0x3000, good);
  pefixture::Options plain;
  plain.resources = {{3, 1}};
  // kNone and kUndecided are kept apart: the first says that there is no version to find, the
  // second that a version resource is there but its block cannot be used, so the answer is left to
  // the system. firstRead is how much the reader asks for at first; set to the file's size it
  // saves the second read.
  const struct {
    const char* what;
    std::string bytes;
    uint32_t firstRead;
    vp::PeVersion expected;
    unsigned reads;
  } kCases[] = {
      {"the resources within the first page", image(0x200, good), 4096, vp::PeVersion::kFound, 1},
      {"the resources past the first page", far, 4096, vp::PeVersion::kFound, 2},
      {"the same file read whole at once", far, (uint32_t)far.size(), vp::PeVersion::kFound, 1},
      {"no version resource", pefixture::Image(plain), 4096, vp::PeVersion::kNone, 1},
      {"a block without the fixed info's signature", image(0x3000, pefixture::VersionBlock(1, 2, 0x12345678)), 4096,
       vp::PeVersion::kUndecided, 2},
      {"a block too short for the fixed info", image(0x3000, good.substr(0, 60)), 4096, vp::PeVersion::kUndecided, 2},
      {"not a Windows program", std::string(8192, 'x'), 4096, vp::PeVersion::kNone, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    unsigned reads = 0;
    // Gives fewer bytes than asked at the end of the file and none beyond it, and still returns
    // true, so the reader has to judge by the length it got.
    auto read = [&](uint64_t offset, uint32_t length, std::string& bytes) {
      ++reads;
      bytes = offset < c.bytes.size() ? c.bytes.substr((size_t)offset, length) : "";
      return true;
    };
    uint32_t ms = 0, ls = 0;
    EXPECT_EQ(vp::ReadPeVersion(read, ms, ls, c.firstRead), c.expected);
    EXPECT_EQ(reads, c.reads);
    // ms and ls are looked at for kFound alone, since the other answers come without a version.
    if (c.expected == vp::PeVersion::kFound) {
      EXPECT_EQ(vp::FormatVersion(ms, ls), "1.2.3.4");
    }
  }
}

}  // namespace
