// vemo-pack lint, and build's checks before it writes: the trial's
// manifests (one clean, one with each author mistake) and a table of cases,
// each finding held at its line and column.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cli.h"
#include "manifest/lint.h"
#include "manifest/well_known.h"
#include "support/tool_support.h"

namespace {

using Json = nlohmann::ordered_json;

// An application with DLLs, per-user settings, an HKLM key, a file
// association, a counted shared DLL and a replaced system file whose
// original is kept as a backup, written the way it should be: the backup
// copy stays (so that a silent run cannot lose the original), and the
// folder that holds the uninstaller is left out.
const char kClean[] = R"({
  "product": "NoteNest 2.1",
  "uninstaller": "C:\\Program Files\\NoteNest\\uninstall.exe",
  "shared": ["C:\\Windows\\System32\\nnspell.dll"],
  "backups": [
    {"backup": "C:\\Windows\\NoteNest Backup\\richedit.dll", "target": "C:\\Windows\\System32\\richedit.dll",
     "version": "5.30.23.1230", "writeTime": "2024-03-11T09:15:00Z"}
  ],
  "files": [
    "C:\\Program Files\\NoteNest\\notenest.exe",
    "C:\\Program Files\\NoteNest\\nncore.dll",
    "C:\\Program Files\\NoteNest\\nnui.dll",
    "C:\\Program Files\\NoteNest\\plugins\\markdown.dll",
    "C:\\Program Files\\NoteNest\\Notizen für später.txt",
    "C:\\Users\\Ann\\AppData\\Roaming\\NoteNest\\settings.ini"
  ],
  "directories": [
    "C:\\Program Files\\NoteNest\\plugins",
    "C:\\Users\\Ann\\AppData\\Roaming\\NoteNest"
  ],
  "registry": {
    "HKCR": {"keys": [
      {"name": ".nnote", "delete": true, "values": [{"name": "", "delete": true}]},
      {"name": "NoteNest.Document", "delete": true, "keys": [
        {"name": "shell", "delete": true, "keys": [
          {"name": "open", "delete": true, "keys": [{"name": "command", "delete": true}]}]}]}
    ]},
    "HKCU": {"keys": [{"name": "Software", "delete": false, "keys": [
      {"name": "NoteNest", "delete": true, "values": [{"name": "WindowPos", "delete": true}]}]}]},
    "HKLM": {"keys": [{"name": "Software", "delete": false, "keys": [
      {"name": "NoteNest", "delete": true, "values": [{"name": "InstallDir", "delete": true}]}]}]}
  }
})";

// The same installation with each mistake the trial made or could make.
// (LONG becomes a file name that takes the path to 270 bytes.)
const char kMistakes[] = R"({
  "product": "",
  "uninstaller": "C:\\Program Files\\NoteNest\\uninstall.exe",
  "shared": ["C:\\Windows\\System32\\nnspell.dll", "c:/windows/system32/NNSPELL.DLL"],
  "backups": [
    {"backup": "C:\\Program Files\\NoteNest\\backup\\richedit.dll", "target": "C:\\Windows\\System32\\richedit.dll",
     "version": "5.30.23.1230", "writeTime": "2024-03-11T09:15:00Z"}
  ],
  "files": [
    "NoteNest\\notenest.exe",
    "%ProgramFiles%\\NoteNest\\nncore.dll",
    "C:\new\table.txt",
    "C:\\Program Files\\NoteNest\\nnui.dll",
    "C:\\PROGRAM FILES\\NoteNest\\NNUI.dll",
    "C:\\Windows\\System32\\nnspell.dll",
    "C:\\Program Files\\NoteNest\\backup\\richedit.dll",
    "C:\\Program Files\\NoteNest\\uninstall.exe",
    "C:\\Program Files\\NoteNest\\Ünterordner\\x.txt",
    "C:\\Program Files\\NoteNest\\文字.txt",
    "C:\\Program Files\\NoteNest\\LONG"
  ],
  "directories": {"order": "given", "paths": [
    "C:\\Program Files\\NoteNest",
    "C:\\Program Files\\NoteNest\\backup",
    "C:\\Program Files\\NoteNest\\plugins",
    "C:\\Program Files\\NoteNest\\plugins"
  ]},
  "registry": {
    "HKCR": {"keys": [{"name": ".nnote", "delete": true}, {"name": ".NNote", "delete": false}]},
    "HKCU": {"keys": [{"name": "Software\\NoteNest", "delete": true, "values": [{"name": "Pos\u0009X", "delete": true}]}]},
    "HKLM": {"keys": [{"name": "", "delete": true}, {"name": "Software\\\\NoteNest", "delete": true}]}
  }
})";

std::string mistakes() {
  std::string text = kMistakes;
  text.replace(text.find("LONG"), 4, std::string(240, 'x') + ".txt");
  return text;
}

struct Expected {
  size_t line, column;
  const char* severity;
  const char* path;
  const char* says;  // a part of the message
};

class Lint : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vemo-lint-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    dir_ = mkdtemp(buffer.data());
    writeFile(at("stub.exe"), pefixture::UninstallerStub());
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::string manifest(const std::string& text) {
    writeFile(at("m.json"), text);
    return at("m.json");
  }
  Result build(const std::string& text, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"build", manifest(text), "--stub", at("stub.exe"), "-o", at("out.exe")};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  vp::LintResult lint(const std::string& text) {
    vp::ManifestInput in;
    in.text = text;
    in.fileName = "m.json";
    return vp::LintManifest(in, false);
  }
  // The findings, notes only where the case expects one.
  void expectFindings(const std::string& text, const std::vector<Expected>& expected) {
    vp::LintResult r = lint(text);
    bool notes = false;
    for (const Expected& e : expected) notes = notes || std::string(e.severity) == "note";
    if (!notes)
      r.findings.erase(
          std::remove_if(r.findings.begin(), r.findings.end(), [](const vp::Finding& f) { return f.note; }),
          r.findings.end());
    std::string all = vp::FindingsText(r);
    ASSERT_EQ(r.findings.size(), expected.size()) << all;
    for (size_t i = 0; i < expected.size(); ++i) {
      const vp::Finding& f = r.findings[i];
      const Expected& e = expected[i];
      SCOPED_TRACE(e.path);
      EXPECT_EQ(f.line, e.line) << all;
      EXPECT_EQ(f.column, e.column) << all;
      EXPECT_EQ(f.note ? "note" : f.error ? "error" : "warning", std::string(e.severity));
      EXPECT_EQ(f.path, e.path);
      EXPECT_NE(f.message.find(e.says), std::string::npos) << f.message;
    }
  }

 private:
  std::string dir_;
};

const char kKeyNote[] =
    "note: $.registry.HKCR.keys[0].delete: a key marked for deletion goes with every value it holds on the machine, "
    "listed or not, once it has no subkeys left (preview shows which values a machine holds)\n";

TEST_F(Lint, TheTrialsCleanManifestHasNoFindingsAndBuilds) {
  // Nothing but the rule of a key's deletion, once.
  Result r = run({"lint", manifest(kClean)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, at("m.json") + ":23:36: " + kKeyNote);
  EXPECT_EQ(r.err, "");
  Result b = build(kClean);
  EXPECT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(b.err, r.out);
  EXPECT_TRUE(exists(at("out.exe")));
}

TEST_F(Lint, EveryMistakeOfTheTrialAtItsLineAndColumn) {
  expectFindings(
      mistakes(),
      {
          {2, 14, "error", "$.product", "the product name is empty"},
          {4, 52, "warning", "$.shared[1]", "listed twice (also at line 4:14): the uninstaller lowers its count"},
          {10, 5, "error", "$.files[0]", "a relative path"},
          {11, 5, "error", "$.files[1]", "%ProgramFiles% is not expanded"},
          {12, 5, "error", "$.files[2]",
           "\"\\n\" is a line break and \"\\t\" is a TAB (the JSON escape, not a backslash): write a backslash as "
           "\"\\\\\": \"C:\\\\new\\\\table.txt\""},
          {14, 5, "warning", "$.files[4]", "listed twice (also at line 13:5)"},
          {15, 5, "warning", "$.files[5]", "lies in a folder of Windows that other programs load files from"},
          {15, 5, "warning", "$.files[5]", "also a shared file (line 4:14)"},
          {16, 5, "warning", "$.files[6]", "a backup copy (line 6:16): a run that restores nothing"},
          {17, 5, "warning", "$.files[7]", "the uninstaller itself"},
          {18, 5, "warning", "$.files[8]", "its folder C:\\Program Files\\NoteNest\\Ünterordner is not among"},
          {19, 5, "error", "$.files[9]", "the character U+6587 has no byte in code page 1252"},
          {20, 5, "error", "$.files[10]", "270 bytes in code page 1252"},
          {23, 5, "warning", "$.directories.paths[0]",
           "comes before C:\\Program Files\\NoteNest\\backup (line 24:5), which is inside it"},
          {23, 5, "warning", "$.directories.paths[0]", "holds the uninstaller"},
          {26, 5, "warning", "$.directories.paths[3]", "listed twice (also at line 25:5)"},
          {29, 68, "warning", "$.registry.HKCR.keys[1].name",
           "ignores case, this is the key of line 29:32 again, with another delete flag"},
          {30, 32, "warning", "$.registry.HKCU.keys[0].name",
           "the uninstaller deletes only its last key, \"NoteNest\""},
          {30, 90, "error", "$.registry.HKCU.keys[0].values[0].name", "\"\\u0009\" is a TAB"},
          {31, 32, "error", "$.registry.HKLM.keys[0].name", "an empty key name"},
          {31, 62, "error", "$.registry.HKLM.keys[1].name", "an empty key name between backslashes"},
      });
}

std::string withFiles(const std::string& files) { return "{\"product\": \"P\", \"files\": [" + files + "]}"; }
std::string withKeys(const std::string& keys) {
  return "{\"product\": \"P\", \"registry\": {\"HKCU\": {\"keys\": [" + keys + "]}}}";
}

TEST_F(Lint, ATableOfCases) {
  // 259 and 260 bytes in 1252, more in UTF-8 (as JSON text).
  std::string p259 = "C:\\\\" + std::string(250, 'a') + "\\\\é.txt";
  std::string p260 = "C:\\\\" + std::string(251, 'a') + "\\\\é.txt";
  const struct {
    const char* what;
    std::string text;
    std::vector<Expected> findings;
  } cases[] = {
      {"not JSON", "{\n  \"product\": \"P\",\n  \"files\": [\"a\" \"b\"]\n}", {{3, 19, "error", "", "not valid JSON"}}},
      {"a number too large for any",
       "{\"product\": \"P\",\n  \"layers\": 1e999}",
       {{2, 13, "error", "", "not valid JSON: the number 1e999 is too large"}}},
      {"a key twice, at the second",
       "{\"product\": \"P\",\n \"product\": \"Q\"}",
       {{2, 2, "error", "$", "the key \"product\" is given twice in one object"}}},
      {"an unknown key, at the key",
       "{\"product\": \"P\",\n  \"fiels\": []}",
       {{2, 3, "error", "$", "unknown key \"fiels\""}}},
      {"no product", "{\n}", {{1, 1, "error", "$", "the key \"product\" is missing"}}},
      {"every fault of build's, in one pass",
       withFiles("\"C:\", 5, \"C:\\\\x\\\\Directories:\""),
       {{1, 28, "error", "$.files[0]", "a path of fewer than 3 bytes"},
        {1, 34, "error", "$.files[1]", "expected a string, found a number"},
        {1, 37, "error", "$.files[2]", "a line ending in \"Directories:\""}}},
      {"259 bytes in the code page",
       withFiles("\"" + p259 + "\""),
       {{1, 28, "warning", "$.files[0]", "is not among the directories"}}},
      {"260 bytes in the code page",
       withFiles("\"" + p260 + "\""),
       {{1, 28, "error", "$.files[0]", "260 bytes in code page 1252"}}},
      {"a drive-relative and a rooted path",
       withFiles("\"C:notes.txt\", \"\\\\notes.txt\""),
       {{1, 28, "error", "$.files[0]", "a relative path"}, {1, 43, "error", "$.files[1]", "a relative path"}}},
      {"a server path, and its share is no folder to list", withFiles("\"\\\\\\\\srv\\\\share\\\\a.txt\""), {}},
      {"a CR alone",
       withFiles("\"C:\\\\a\\rb\""),
       {{1, 28, "error", "$.files[0]",
         "\"\\r\" is a carriage return (the JSON escape, not a backslash): write a backslash as"}}},
      {"a control character as a number",
       withFiles("\"C:\\\\a\\u0001b\""),
       {{1, 28, "error", "$.files[0]", "\"\\u0001\" is a control character"}}},
      {"a TAB in the product's name",
       "{\"product\": \"Note\\tNest\"}",
       {{1, 13, "error", "$.product", "\"\\t\" is a TAB"}}},
      {"an empty shared path",
       "{\"product\": \"P\", \"shared\": [\"\"]}",
       {{1, 29, "warning", "$.shared[0]", "an empty path"}}},
      {"a pre-removal program and a backup target are paths too",
       "{\"product\": \"P\", \"preRemoval\": {\"program\": \"ask.exe\"}, \"backups\": [{\"backup\": \"C:\\\\b\", "
       "\"target\": \"t.dll\", \"version\": \"1.0.0.0\", \"writeTime\": \"2024-01-01T00:00:00Z\"}]}",
       {{1, 44, "error", "$.preRemoval.program", "a relative path"},
        {1, 79, "warning", "$.backups[0].backup", "lies outside the folders only administrators may change"},
        {1, 98, "error", "$.backups[0].target", "a relative path"}}},
      {"a key name of 255 characters", withKeys("{\"name\": \"" + std::string(255, 'k') + "\", \"delete\": true}"), {}},
      {"a key name of 256 characters",
       withKeys("{\"name\": \"" + std::string(256, 'k') + "\", \"delete\": true}"),
       {{1, 58, "error", "$.registry.HKCU.keys[0].name", "a key name of 256 characters"}}},
      {"a value name of 16384 characters",
       withKeys("{\"name\": \"k\", \"delete\": true, \"values\": [{\"name\": \"" + std::string(16384, 'v') +
                "\", \"delete\": true}]}"),
       {{1, 99, "error", "$.registry.HKCU.keys[0].values[0].name", "a value name of 16384 characters"}}},
      {"a path of keys that deletes none", withKeys("{\"name\": \"Software\\\\Velmor\", \"delete\": false}"), {}},
      {"two values that differ in case and flag",
       withKeys("{\"name\": \"k\", \"delete\": true, \"values\": [{\"name\": \"Pos\", \"delete\": true}, {\"name\": "
                "\"POS\", \"delete\": false}]}"),
       {{1, 132, "warning", "$.registry.HKCU.keys[0].values[1].name", "this is the value of line 1:99 again"}}},
      {"the same key twice with the same flag",
       withKeys("{\"name\": \"a\", \"delete\": true}, {\"name\": \"A\", "
                "\"delete\": 5}"),
       {}},
      {"Latin-1 letters fold as Windows folds them",
       withFiles("\"C:\\\\é.txt\", \"C:\\\\É.TXT\""),
       {{1, 41, "warning", "$.files[1]", "listed twice (also at line 1:28)"}}},
      {"and Cyrillic ones in their code page",
       "{\"product\": \"P\", \"codepage\": 1251, \"files\": [\"C:\\\\Данные\\\\a.txt\", \"c:/ДАННЫЕ/A.TXT\"]}",
       {{1, 46, "warning", "$.files[0]", "its folder C:\\Данные is not among"},
        {1, 67, "warning", "$.files[1]", "listed twice (also at line 1:46)"}}},
      {"a plain list of directories is written deepest first",
       "{\"product\": \"P\", \"directories\": [\"C:\\\\a\", \"C:\\\\a\\\\b\"]}",
       {}},
      {"the uninstaller's folder three levels up",
       "{\"product\": \"P\", \"uninstaller\": \"C:\\\\a\\\\b\\\\c\\\\u.exe\", \"directories\": [\"C:\\\\a\"]}",
       {{1, 33, "warning", "$.uninstaller", "lies outside the folders only administrators may change"},
        {1, 71, "warning", "$.directories[0]", "holds the uninstaller"}}},
      {"a variable in the uninstaller's place",
       "{\"product\": \"P\", \"uninstaller\": \"%APPDATA%\\\\u.exe\"}",
       {{1, 33, "error", "$.uninstaller", "%APPDATA% is not expanded"}}},
      {"a manifest that inspect wrote is built as it stands",
       "{\"product\": \"P\", \"files\": [\"rel\\\\a.txt\"], \"package\": {\"offset\": 1}}",
       {{1, 28, "warning", "$.files[0]", "a relative path: the uninstaller would take it"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectFindings(c.text, c.findings);
  }
}

std::string withKeysUnder(const char* root, const std::string& keys) {
  return std::string("{\"product\": \"P\", \"registry\": {\"") + root + "\": {\"keys\": [" + keys + "]}}}";
}
std::string key(const std::string& name, bool remove, const std::string& inner = "") {
  return "{\"name\": \"" + name + "\", \"delete\": " + (remove ? "true" : "false") + inner + "}";
}
std::string withDirectories(const std::string& dirs) { return "{\"product\": \"P\", \"directories\": [" + dirs + "]}"; }
std::string withProgram(const std::string& program) {
  return "{\"product\": \"P\", \"preRemoval\": {\"program\": \"" + program + "\"}}";
}
std::string withBackup(const std::string& copy, const std::string& target, const std::string& more = "") {
  return "{\"product\": \"P\", \"backups\": [{\"backup\": \"" + copy + "\", \"target\": \"" + target +
         "\", \"version\": \"1.0.0.0\", \"writeTime\": \"2024-01-01T00:00:00Z\"}]" + more + "}";
}

// What a removal would destroy or silently miss: each case a manifest that
// did harm, or did nothing while it seemed to, in a silent run.
const struct {
  const char* what;
  std::string text;
  std::vector<Expected> findings;
} kHarm[] = {
    {"a shared key, with a value of the product's own",
     withKeys(key("Environment", true, ", \"values\": [{\"name\": \"MY_HOME\", \"delete\": true}]")),
     {{1, 83, "error", "$.registry.HKCU.keys[0].delete",
       "HKEY_CURRENT_USER\\Environment holds the user's environment variables (PATH, TEMP and TMP among them), which"},
      {1, 83, "note", "$.registry.HKCU.keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"}}},
    {"the same kept, its value deleted",
     withKeys(key("Environment", false, ", \"values\": [{\"name\": \"MY_HOME\", \"delete\": true}]")),
     {}},
    {"another program's start entries, through a path of kept keys",
     withKeys(
         key("Software\\\\Microsoft\\\\Windows\\\\CurrentVersion", false, ", \"keys\": [" + key("Run", true) + "]")),
     {{1, 158, "error", "$.registry.HKCU.keys[0].keys[0].delete",
       "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run holds the programs Windows starts at "
       "logon,"},
      {1, 158, "note", "$.registry.HKCU.keys[0].keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"}}},
    {"every program's counts",
     withKeysUnder("HKLM", key("Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\SharedDLLs", true)),
     {{1, 58, "warning", "$.registry.HKLM.keys[0].name",
       "a backslash in a key name makes it a path: the uninstaller deletes only its last key, \"SharedDLLs\", and"},
      {1, 128, "error", "$.registry.HKLM.keys[0].delete",
       "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs holds the reference counts of "
       "every"},
      {1, 128, "note", "$.registry.HKLM.keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"}}},
    {"an ancestor of shared keys",
     withKeys(key("Software", true, ", \"keys\": [" + key("P", true) + "]")),
     {{1, 80, "error", "$.registry.HKCU.keys[0].delete",
       "HKEY_CURRENT_USER\\Software lies above HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run, "
       "which"},
      {1, 80, "note", "$.registry.HKCU.keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"}}},
    {"a parent of every program's entries, and the product's own entry below it",
     withKeysUnder("HKLM", key("Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall", true,
                               ", \"keys\": [" + key("P", true) + "]")),
     {{1, 58, "warning", "$.registry.HKLM.keys[0].name",
       "a backslash in a key name makes it a path: the uninstaller deletes only its last key, \"Uninstall\", and "
       "leaves"},
      {1, 127, "error", "$.registry.HKLM.keys[0].delete",
       "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall holds the Add or Remove Programs "
       "entry"},
      {1, 127, "note", "$.registry.HKLM.keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"}}},
    {"the product's own entry under a kept parent",
     withKeysUnder("HKLM", key("Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall", false,
                               ", \"keys\": [" + key("P", true) + "]")),
     {{1, 167, "note", "$.registry.HKLM.keys[0].keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"}}},
    {"a file type of everyone's, under HKCR and as the machine's classes",
     withKeysUnder("HKCR", key(".txt", true) + ", " + key("CLSID", true) + ", " +
                               key("CLSID\\\\{0A1B2C3D-0000-0000-0000-000000000001}", true)),
     {{1, 76, "error", "$.registry.HKCR.keys[0].delete",
       "HKEY_CLASSES_ROOT\\.txt holds the file type of every .txt file, which other programs share: marked for"},
      {1, 76, "note", "$.registry.HKCR.keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"},
      {1, 111, "error", "$.registry.HKCR.keys[1].delete",
       "HKEY_CLASSES_ROOT\\CLSID holds every COM class, one subkey each: marked for deletion, it goes with every "
       "value"},
      {1, 127, "warning", "$.registry.HKCR.keys[2].name",
       "a backslash in a key name makes it a path: the uninstaller deletes only its last key,"}}},
    {"the classes and the 32-bit view by their other names",
     withKeysUnder("HKLM",
                   key("Software\\\\Classes\\\\txtfile", true) + ", " +
                       key("Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\RunOnce", true)),
     {{1, 58, "warning", "$.registry.HKLM.keys[0].name",
       "a backslash in a key name makes it a path: the uninstaller deletes only its last key, \"txtfile\", and leaves"},
      {1, 98, "error", "$.registry.HKLM.keys[0].delete",
       "HKEY_LOCAL_MACHINE\\Software\\Classes\\txtfile holds a file type of Windows' own, which other programs share:"},
      {1, 98, "note", "$.registry.HKLM.keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"},
      {1, 114, "warning", "$.registry.HKLM.keys[1].name",
       "a backslash in a key name makes it a path: the uninstaller deletes only its last key, \"RunOnce\", and leaves"},
      {1, 194, "error", "$.registry.HKLM.keys[1].delete",
       "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce holds the programs "
       "Windows"}}},
    {"a user's keys under HKEY_USERS",
     withKeysUnder("HKU", key("S-1-5-21-1-2-3-1001\\\\Environment", true) + ", " + key(".DEFAULT", true)),
     {{1, 57, "warning", "$.registry.HKU.keys[0].name",
       "a backslash in a key name makes it a path: the uninstaller deletes only its last key, \"Environment\", and"},
      {1, 103, "error", "$.registry.HKU.keys[0].delete",
       "HKEY_USERS\\S-1-5-21-1-2-3-1001\\Environment holds the user's environment variables (PATH, TEMP and TMP among"},
      {1, 103, "note", "$.registry.HKU.keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"},
      {1, 141, "error", "$.registry.HKU.keys[1].delete",
       "HKEY_USERS\\.DEFAULT holds a user's whole registry, which other programs share: marked for deletion, it "
       "goes"}}},
    {"a key name that repeats its root",
     withKeys(key("HKEY_CURRENT_USER\\\\Software\\\\X", true) + ", " + key("HKLM\\\\Software\\\\X", true)),
     {{1, 58, "error", "$.registry.HKCU.keys[0].name",
       "begins with the name of a root (HKEY_CURRENT_USER): under HKEY_CURRENT_USER the uninstaller looks for a key"},
      {1, 102, "note", "$.registry.HKCU.keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"},
      {1, 118, "error", "$.registry.HKCU.keys[1].name",
       "begins with the name of a root (HKLM): under HKEY_CURRENT_USER the uninstaller looks for a key of that "
       "name,"}}},
    {"a slash in a key name",
     withKeys(key("Software", false, ", \"keys\": [" + key("Vendor/App", true) + "]")),
     {{1, 105, "warning", "$.registry.HKCU.keys[0].keys[0].name",
       "a \"/\" is part of a key's name to the registry, not a separator: the uninstaller looks for a key named"},
      {1, 129, "note", "$.registry.HKCU.keys[0].keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"}}},
    {"a backslash in the product's name",
     "{\"product\": \"My\\\\Product\"}",
     {{1, 13, "warning", "$.product",
       "a backslash in the product name: Windows refuses a lock name with a backslash, so this uninstaller takes"}}},
    {"\"..\" into the Windows folder",
     withFiles("\"C:\\\\Program Files\\\\T\\\\sub\\\\..\\\\..\\\\..\\\\windows\\\\win.ini\""),
     {{1, 28, "error", "$.files[0]",
       "a \"..\" component: Windows applies it before any file system sees the path, so this is "
       "C:\\windows\\win.ini,"}}},
    {"\".\" in a directory, a shared file, a backup copy and its target",
     withBackup(
         "C:\\\\Program Files\\\\P\\\\.\\\\b.dll", "C:\\\\Windows\\\\..\\\\x.dll",
         ", \"directories\": [\"C:\\\\P\\\\.\"], \"shared\": [\"C:\\\\Windows\\\\System32\\\\..\\\\..\\\\s.dll\"]"),
     {{1, 41, "error", "$.backups[0].backup",
       "a \".\" component: Windows applies it before any file system sees the path, so this is C:\\Program"},
      {1, 85, "error", "$.backups[0].target",
       "a \"..\" component: Windows applies it before any file system sees the path, so this is C:\\x.dll, which the"},
      {1, 188, "error", "$.directories[0]",
       "a \".\" component: Windows applies it before any file system sees the path, so this is C:\\P, which the"},
      {1, 212, "error", "$.shared[0]",
       "a \"..\" component: Windows applies it before any file system sees the path, so this is C:\\s.dll, which "
       "the"}}},
    {"device names, with an extension and inside a path",
     withFiles(
         "\"C:\\\\App\\\\CON\", \"C:\\\\App\\\\NUL.txt\", \"C:\\\\App\\\\com1.log\", \"C:\\\\App\\\\LPT9\\\\x.txt\", "
         "\"C:\\\\App\\\\COM10\", \"C:\\\\App\\\\console.txt\""),
     {{1, 28, "error", "$.files[0]",
       "\"CON\" is the device CON to Windows, with or without an extension: no file or folder of that name can be "
       "made"},
      {1, 44, "error", "$.files[1]",
       "\"NUL.txt\" is the device NUL to Windows, with or without an extension: no file or folder of that name can be"},
      {1, 64, "error", "$.files[2]",
       "\"com1.log\" is the device COM1 to Windows, with or without an extension: no file or folder of that name can "
       "be"},
      {1, 85, "error", "$.files[3]",
       "\"LPT9\" is the device LPT9 to Windows, with or without an extension: no file or folder of that name can be"},
      {1, 109, "warning", "$.files[4]",
       "its folder C:\\App is not among the directories: it stays when its files are gone"}}},
    {"a file with a trailing backslash, and a directory may have one",
     "{\"product\": \"P\", \"files\": [\"C:\\\\App\\\\a.txt\\\\\"], \"directories\": [\"C:\\\\App\\\\\"]}",
     {{1, 28, "error", "$.files[0]",
       "ends in a backslash: Windows then looks for a folder and finds no file, so the uninstaller counts it as"}}},
    {"names ending in a dot or a space",
     withFiles("\"C:\\\\App\\\\readme.\", \"C:\\\\App \\\\x.txt\""),
     {{1, 28, "error", "$.files[0]",
       "the name \"readme.\" ends in a dot: Windows drops a closing dot or space, so the uninstaller acts on "
       "\"readme\""},
      {1, 48, "error", "$.files[1]",
       "the name \"App \" ends in a space: Windows drops a closing dot or space, so the uninstaller acts on \"App\""}}},
    {"system and shell folders, as old and new Windows spell them",
     withDirectories(
         "\"C:\\\\users\\\\Public\\\\Documents\", \"C:\\\\\", \"D:\", \"c:/windows/system32\", "
         "\"C:\\\\Program Files (x86)\\\\Common Files\", \"C:\\\\Documents and Settings\\\\All Users\\\\Start "
         "Menu\\\\Programs\", \"C:\\\\ProgramData\", \"C:\\\\Users\\\\Ann\\\\AppData\\\\Roaming\\\\Microsoft\\\\"
         "Windows\\\\Start Menu\\\\Programs\", \"C:\\\\WINDOWS\\\\Desktop\", \"\\\\\\\\srv\\\\share\\\\\", "
         "\"C:\\\\Users\\\\Ann\", \"C:\\\\Program Files\\\\P\", \"C:\\\\Users\\\\Ann\\\\Documents\\\\P\""),
     {{1, 34, "error", "$.directories[0]",
       "C:\\users\\Public\\Documents is a known folder of a user's profile: the uninstaller removes a listed "
       "directory"},
      {1, 66, "error", "$.directories[1]",
       "C:\\ is a drive's root: the uninstaller removes a listed directory as soon as it is empty, and Windows and"},
      {1, 74, "error", "$.directories[2]", "a path of fewer than 3 bytes is passed over by the uninstaller"},
      {1, 80, "error", "$.directories[3]",
       "c:/windows/system32 is a folder of Windows itself: the uninstaller removes a listed directory as soon as it"},
      {1, 103, "error", "$.directories[4]",
       "C:\\Program Files (x86)\\Common Files is Common Files: the uninstaller removes a listed directory as soon as "
       "it"},
      {1, 144, "error", "$.directories[5]",
       "C:\\Documents and Settings\\All Users\\Start Menu\\Programs is a known folder of a user's profile: the"},
      {1, 207, "error", "$.directories[6]",
       "C:\\ProgramData is ProgramData, the data every program shares: the uninstaller removes a listed directory as"},
      {1, 226, "error", "$.directories[7]",
       "C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs is a known folder of a user's "
       "profile: the"},
      {1, 304, "error", "$.directories[8]",
       "C:\\WINDOWS\\Desktop is a known folder of a user's profile: the uninstaller removes a listed directory as "
       "soon"},
      {1, 328, "error", "$.directories[9]",
       "\\\\srv\\share\\ is a drive's root: the uninstaller removes a listed directory as soon as it is empty, and"},
      {1, 348, "error", "$.directories[10]",
       "C:\\Users\\Ann is a user's profile folder (Public and Default among them): the uninstaller removes a listed"}}},
    {"a backup's target also a file, and also a shared file",
     withBackup(
         "C:\\\\Windows\\\\P\\\\old.dll", "C:\\\\Windows\\\\System32\\\\x.dll",
         ", \"files\": [\"c:\\\\windows\\\\system32\\\\X.DLL\"], \"shared\": [\"C:\\\\Windows\\\\System32\\\\x.dll\"]"),
     {{1, 181, "warning", "$.files[0]",
       "lies in a folder of Windows that other programs load files from: the uninstaller deletes it outright,"},
      {1, 181, "warning", "$.files[0]",
       "also a shared file (line 1:225): it is deleted here even when other programs still count on it or the user"},
      {1, 181, "error", "$.files[0]",
       "the target of a backup (line 1:78): the Backups phase restores it and the Files phase after it deletes it, so"},
      {1, 225, "error", "$.shared[0]",
       "the target of a backup (line 1:78): the Shared phase deletes it when it finds no count or the last one, and "
       "a"}}},
    {"a pre-removal program with arguments",
     withProgram("C:\\\\Program Files\\\\P\\\\check.exe /q"),
     {{1, 44, "error", "$.preRemoval.program",
       "a program with arguments or quotes: the uninstaller takes the whole text as the program's file name and"}}},
    {"a pre-removal program that is no program",
     withProgram("C:\\\\Program Files\\\\P\\\\check.txt"),
     {{1, 44, "error", "$.preRemoval.program",
       "not the full path of a program Windows starts by its name (an .exe, .com, .bat or .cmd file): the "
       "uninstaller"}}},
    {"a pre-removal program a user may replace",
     withProgram("C:\\\\Users\\\\Ann\\\\check.cmd"),
     {{1, 44, "warning", "$.preRemoval.program",
       "lies outside the folders only administrators may change (Program Files, the Windows folder): a user can"}}},
    {"a backup copy in the Windows folder's Temp, and the uninstaller outside the protected folders",
     withBackup("C:\\\\Windows\\\\Temp\\\\old.dll", "C:\\\\Windows\\\\System32\\\\x.dll",
                ", \"uninstaller\": \"C:\\\\App\\\\uninstall.exe\""),
     {{1, 41, "warning", "$.backups[0].backup",
       "lies outside the folders only administrators may change (Program Files, the Windows folder): a user can"},
      {1, 189, "warning", "$.uninstaller",
       "lies outside the folders only administrators may change (Program Files, the Windows folder): a user can"}}},
    {"files in the Windows folders, and in a folder of the product's there",
     withFiles(
         "\"C:\\\\Windows\\\\System32\\\\msvcr71.dll\", \"C:\\\\WINNT\\\\win.ini\", \"C:\\\\Windows\\\\P\\\\p.ini\", "
         "\"C:\\\\Users\\\\Ann\\\\Desktop\\\\P.lnk\""),
     {{1, 28, "warning", "$.files[0]",
       "lies in a folder of Windows that other programs load files from: the uninstaller deletes it outright,"},
      {1, 66, "warning", "$.files[1]",
       "lies in a folder of Windows that other programs load files from: the uninstaller deletes it outright,"},
      {1, 88, "warning", "$.files[2]",
       "its folder C:\\Windows\\P is not among the directories: it stays when its files are gone"}}},
    {"the note once, for two keys marked for deletion",
     withKeys(key("Software", false, ", \"keys\": [" + key("P", true) + ", " + key("Q", true) + "]")),
     {{1, 120, "note", "$.registry.HKCU.keys[0].keys[0].delete",
       "a key marked for deletion goes with every value it holds on the machine, listed or not, once it has no"}}},
};

TEST_F(Lint, TheHarmARemovalWouldDoAtItsLineAndColumn) {
  for (const auto& c : kHarm) {
    SCOPED_TRACE(c.what);
    expectFindings(c.text, c.findings);
  }
}

// The path a harmful-path error names is the one Windows makes of it, so
// an author sees where the removal would really land.
TEST(WellKnown, DotsResolveAsWindowsReadsThem) {
  const struct {
    const char* path;
    const char* resolved;
  } cases[] = {
      {"C:\\Program Files\\T\\sub\\..\\..\\..\\windows\\win.ini", "C:\\windows\\win.ini"},
      {"C:\\App\\.\\data\\.\\a.txt", "C:\\App\\data\\a.txt"},
      {"C:\\..\\..\\x.txt", "C:\\x.txt"},
      {"\\\\server\\share\\..\\x.txt", "\\\\server\\share\\x.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(vp::ResolveDots(c.path), c.resolved) << c.path;
}

TEST_F(Lint, BuildWritesNothingForEachHarmfulCase) {
  for (const auto& c : kHarm) {
    bool refused = false;
    for (const Expected& e : c.findings) refused = refused || std::string(e.severity) == "error";
    if (!refused) continue;
    SCOPED_TRACE(c.what);
    Result r = build(c.text);
    EXPECT_EQ(r.code, vp::kExitManifest) << r.err;
    EXPECT_NE(r.err.find(": error: "), std::string::npos) << r.err;
    EXPECT_FALSE(exists(at("out.exe")));
  }
}

TEST_F(Lint, AManifestThatIsNotUtf8IsNamedForWhatItIs) {
  const std::string json = "{\n  \"product\": \"Caf\xC3\xA9\"\n}\n";
  std::string utf16 = "\xFF\xFE";
  for (char c : json) utf16 += std::string(1, c) + '\0';
  std::string noMark = utf16.substr(2);
  std::string latin1 = "{\n  \"product\": \"Caf\xE9\"\n}\n";
  const struct {
    const char* what;
    std::string text;
    Expected finding;
  } cases[] = {
      {"UTF-16 with its byte order mark",
       utf16,
       {1, 1, "error", "", "a UTF-16 byte order mark: the manifest is UTF-16"}},
      {"UTF-16 without one", noMark, {1, 2, "error", "", "a NUL byte: the manifest is UTF-16"}},
      {"a single-byte code page",
       latin1,
       {2, 18, "error", "", "the byte 0xE9 is not UTF-8: the manifest seems written in a single-byte code page"}},
      {"a cut UTF-8 sequence at the end",
       "{\"product\": \"P\"}\xC3",
       {1, 17, "error", "", "the byte 0xC3 is not UTF-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectFindings(c.text, {c.finding});
    EXPECT_NE(vp::FindingsText(lint(c.text)).find("save the file as UTF-8"), std::string::npos);
    Result r = build(c.text);
    EXPECT_EQ(r.code, vp::kExitManifest);
    EXPECT_FALSE(exists(at("out.exe")));
  }
  // A UTF-8 byte order mark is only a mark.
  expectFindings("\xEF\xBB\xBF{\"product\": \"P\"}", {});
}

TEST_F(Lint, TheCommandPrintsAndExitsAsCompilersDo) {
  std::string path = manifest(mistakes());
  Result text = run({"lint", path});
  EXPECT_EQ(text.code, vp::kExitManifest);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out.find(path + ":2:14: error: $.product: the product name is empty"), 0u) << text.out;
  EXPECT_NE(text.out.find("\n" + path + ":4:52: warning: $.shared[1]: listed twice"), std::string::npos);

  // The same findings as JSON.
  Result json = run({"lint", path, "--json"});
  EXPECT_EQ(json.code, vp::kExitManifest);
  Json list = Json::parse(json.out);
  std::string rebuilt;
  for (const Json& f : list)
    rebuilt += f["file"].get<std::string>() + ":" + std::to_string(f["line"].get<int>()) + ":" +
               std::to_string(f["column"].get<int>()) + ": " + f["severity"].get<std::string>() + ": " +
               f["path"].get<std::string>() + ": " + f["message"].get<std::string>() + "\n";
  EXPECT_EQ(rebuilt, text.out);

  // Warnings alone pass, unless they count as errors.
  std::string warned = manifest("{\"product\": \"P\", \"files\": [\"C:\\\\d\\\\a.txt\", \"C:\\\\d\\\\a.txt\"]}");
  Result ok = run({"lint", warned});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, warned +
                        ":1:28: warning: $.files[0]: its folder C:\\d is not among the directories: it stays "
                        "when its files are gone\n" +
                        warned +
                        ":1:44: warning: $.files[1]: listed twice (also at line 1:28): the second line finds "
                        "it gone\n");
  Result strict = run({"lint", warned, "--werror"});
  EXPECT_EQ(strict.code, vp::kExitManifest);
  EXPECT_NE(strict.out.find(":1:28: error: $.files[0]"), std::string::npos) << strict.out;

  Result missing = run({"lint", at("none.json")});
  EXPECT_EQ(missing.code, vp::kExitFile);
  EXPECT_NE(missing.err.find("none.json"), std::string::npos);
  EXPECT_EQ(run({"lint"}).code, vp::kExitUsage);
  Result help = run({"lint", "--help"});
  EXPECT_EQ(help.out.find("vemo-pack lint MANIFEST"), 0u);
}

TEST_F(Lint, BuildWritesNothingAfterAnErrorAndGoesOnAfterWarnings) {
  Result bad = build(mistakes());
  EXPECT_EQ(bad.code, vp::kExitManifest);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, run({"lint", at("m.json")}).out) << "build reports what lint finds";
  EXPECT_FALSE(exists(at("out.exe")));

  const std::string warned = "{\"product\": \"P\", \"files\": [\"C:\\\\d\\\\a.txt\"]}";
  Result strict = build(warned, {"--werror"});
  EXPECT_EQ(strict.code, vp::kExitManifest);
  EXPECT_NE(strict.err.find(":1:28: error: $.files[0]: its folder C:\\d"), std::string::npos) << strict.err;
  EXPECT_FALSE(exists(at("out.exe")));

  Result ok = build(warned);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, at("m.json") +
                        ":1:28: warning: $.files[0]: its folder C:\\d is not among the directories: it "
                        "stays when its files are gone\n");
  EXPECT_TRUE(exists(at("out.exe")));
}

TEST_F(Lint, FindingsFarIntoLongListsAndWideObjectsStandAtTheirValues) {
  // One item a line, so that each stands at column 1 of a line known here:
  // files in a long list, sibling keys, unknown keys of one wide object, and
  // a line of more than 4 KiB of two-byte characters before a value.
  std::string text = "{\"product\": \"P\",\n\"files\": [\n";
  int line = 3;
  std::vector<int> fileLine;
  for (int i = 0; i < 200; ++i, ++line) {
    fileLine.push_back(line);
    std::string path = i % 50 == 49 ? "rel\\\\f" + std::to_string(i) : "C:\\\\d\\\\f" + std::to_string(i);
    if (i == 190) path = "c:/D/F7";  // f7 again, as the registry compares
    text += "\"" + path + "\",\n";
  }
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "\xC3\xA9";
  const int wideLine = line++;
  text += "\"C:\\\\d\\\\" + wide + "\", \"rel2\"],\n";
  text += "\"directories\": [\"C:\\\\d\"],\n\"registry\": {\"HKCU\": {\"keys\": [\n";
  ++line;
  ++line;
  std::vector<int> keyLine;
  for (int i = 0; i < 300; ++i, ++line) {
    keyLine.push_back(line);
    std::string name = i == 250 ? "K10" : "k" + std::to_string(i);
    text +=
        std::string(i ? "," : "") + "{\"name\": \"" + name + "\", \"delete\": " + (i == 250 ? "false" : "true") + "}\n";
  }
  text += "]}},\n";
  ++line;
  std::vector<int> unknownLine;
  for (int i = 0; i < 100; ++i, ++line) {
    unknownLine.push_back(line);
    text += "\"x" + std::to_string(i) + "\": " + std::to_string(i) + ",\n";
  }
  text += "\"uninstaller\": \"C:\\\\Program Files\\\\u.exe\"}\n";

  vp::LintResult r = lint(text);
  auto expect = [&](const std::string& path, int atLine, size_t column, const std::string& says) {
    for (const vp::Finding& f : r.findings)
      if (f.path == path && f.message.find(says) != std::string::npos) {
        EXPECT_EQ(f.line, (size_t)atLine) << path;
        EXPECT_EQ(f.column, column) << path;
        return;
      }
    ADD_FAILURE() << "no finding at " << path << " saying " << says << "\n" << vp::FindingsText(r);
  };
  for (int i = 49; i < 200; i += 50) expect("$.files[" + std::to_string(i) + "]", fileLine[i], 1, "a relative path");
  expect("$.files[190]", fileLine[190], 1, "listed twice (also at line " + std::to_string(fileLine[7]) + ":1)");
  expect("$.files[201]", wideLine, 2500 + 8 + 4, "a relative path");
  expect("$.registry.HKCU.keys[250].name", keyLine[250], 11,
         "this is the key of line " + std::to_string(keyLine[10]) + ":11 again");
  for (int i : {0, 64, 65, 99}) expect("$", unknownLine[i], 1, "unknown key \"x" + std::to_string(i) + "\"");
}

TEST_F(Lint, AHugeManifestOnOneLineIsReadInOnePass) {
  // 100,000 files in 100,000 folders, all on one line: a place found by
  // counting from the start of the line each time would take hours.
  std::string files, dirs;
  for (int i = 0; i < 100000; ++i) {
    std::string d = "\"C:\\\\App\\\\d" + std::to_string(i);
    files += (i ? "," : "") + d + "\\\\f.txt\"";
    dirs += (i ? "," : "") + d + "\"";
  }
  std::string text = "{\"product\": \"P\", \"files\": [" + files +
                     "], \"directories\": {\"order\": \"given\", \"paths\": [" + dirs +
                     ", \"C:\\\\App\"]}, \"files \": 1}";
  vp::LintResult r = lint(text);
  ASSERT_EQ(r.findings.size(), 1u) << vp::FindingsText(r);
  EXPECT_EQ(r.findings[0].line, 1u);
  EXPECT_EQ(r.findings[0].column, text.size() - 11) << "the unknown key, last on the line";
}

}  // namespace
