// vemo-pack.exe with the real uninstaller: a package the tool builds from a
// manifest is removed by uninstall.exe, and what preview predicts on the
// machine is what the run then does, item by item.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "driver.h"

namespace {

using Json = nlohmann::ordered_json;

// The uninstaller's message boxes carry this same caption, so the tests never find the progress
// window by title alone: they also ask for a control it holds, such as kClose.
const char kCaption[] = "Velmor Uninstaller";
const char kProduct[] = "Pack Demo";
const char kSharedKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
// Control ids in the uninstaller's own windows. The Details button, summary and Close sit on the
// progress window, kDetailsText in the Details window and kPromptYes in the shared-file prompt.
// They must equal the ids in the real program, since the driver finds controls by number.
const int kDetailsButton = 1000, kSummary = 1001, kDetailsText = 1009, kClose = 1017, kPromptYes = 1005;

std::string buildDir() {
  std::string stub = e2e::StubPath();
  return stub.substr(0, stub.find_last_of('\\'));
}
std::string tool() { return buildDir() + "\\vemo-pack.exe"; }
std::string library(const std::string& name) { return buildDir() + "\\versioned\\" + name; }
// Adds the quotes and escapes nothing. The text must hold no quote and must not end in a
// backslash, because the usual Windows argument parsing reads a backslash before a quote as a
// literal quote.
std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

using Output = e2e::Captured;

Output runTool(const std::string& dir, const std::string& args) { return e2e::RunCaptured(tool(), args, dir); }

// Another process holding a file open without delete sharing, until the
// end of the scope (hold_open.exe, released through its marker file).
class Holder {
 public:
  explicit Holder(const std::string& path) : marker_(path + ".holding") {
    // The share mode goes over as a decimal number: 1 | 2 gives "3". FILE_SHARE_DELETE is absent,
    // so a deletion fails with a sharing violation while reading and writing stay possible. The
    // path may be a directory too, as the first test uses it.
    process_ =
        e2e::Start(e2e::ProgramPath("hold_open"),
                   inQuotes(path) + " " + std::to_string(FILE_SHARE_READ | FILE_SHARE_WRITE) + " " + inQuotes(marker_));
    // Starting the process does not mean the handle is open yet. The marker file shows that it is;
    // without this wait a preview or a run could get in before the lock. The marker lies beside
    // the held path, so the parent directory is not empty while the Holder lives.
    EXPECT_TRUE(e2e::WaitFor([&] { return e2e::FileExists(marker_); }, 10000)) << "hold_open did not take " << path;
  }
  // Deleting the marker is the request to let go, and waiting for the exit confirms it. When the
  // scope has ended the path can be deleted again, which matters for the cleanup of the test
  // directory.
  ~Holder() {
    DeleteFileA(marker_.c_str());
    unsigned code = 0;
    EXPECT_TRUE(e2e::WaitExit(process_, 10000, &code)) << "hold_open did not let go";
  }

 private:
  std::string marker_;
  e2e::Process process_;
};

// FILE_WRITE_ATTRIBUTES is all that SetFileTime needs, and the two null pointers leave the
// creation and access times as they are. A failed ASSERT returns from this helper only; the
// calling test goes on.
void setWriteTime(const std::string& path, FILETIME time) {
  HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

// The time has to be set after the copy, because CopyFileA gives the new file the write time of
// its source. An existing target is overwritten.
void copyWithTime(const std::string& from, const std::string& to, FILETIME time) {
  e2e::MakeDirectory(to.substr(0, to.find_last_of('\\')));
  ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from << " -> " << to;
  setWriteTime(to, time);
}

// A key of the manifest's registry tree, with its values.
Json key(const std::string& name, bool remove, Json values = Json::array(), Json keys = Json::array()) {
  // All four fields are written even when the arrays are empty. With remove false the key itself
  // is to stay, while the values and keys listed inside it are still handled by their own records.
  return {{"name", name}, {"delete", remove}, {"values", values}, {"keys", keys}};
}
Json value(const std::string& name) { return {{"name", name}, {"delete", true}}; }

// The test key's path as nested records, each kept, around `inner`.
Json keptPath(const std::string& path, Json inner) {
  // Works from the last component outwards. For A\B and inner [App], the first call makes B with
  // keys [App] and calls itself with A and [B]; the second finds no backslash and returns [A]. The
  // result is an array with one element, to which a caller can append further top-level keys.
  size_t slash = path.find_last_of('\\');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  Json k = key(last, false, Json::array(), inner);
  return slash == std::string::npos ? Json::array({k}) : keptPath(path.substr(0, slash), Json::array({k}));
}

// The lines of the Details window, without its group headings.
std::vector<std::string> detailLines(const std::string& text) {
  std::vector<std::string> lines;
  // For "a\r\nb" the ends are 1 and 4 and the starts 0 and 3; the last step puts at to 6, past the
  // size, and the loop stops. The text's end thus counts as a line end, and empty lines between
  // groups are dropped. A heading is known by the 9 characters of "Couldn't ".
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.compare(0, 9, "Couldn't ") != 0) lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

// From the progress window to the run's end, as a user reads it: the
// summary preview predicted, Details listing what preview said would stay,
// then Close; a run with something left exits with 1.
void expectSummaryAndDetails(e2e::Process& run, const std::string& summary, const std::vector<std::string>& predicted) {
  // The caller must have answered all questions before this. A failed ASSERT leaves only this
  // function, so the caller carries on with its own checks, and the destructor of run ends the
  // program if it still stands.
  HWND progress = e2e::WaitDialog(run, kCaption, kClose);
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(e2e::WaitFor([&] { return e2e::SummaryShown(progress); }, 20000)) << "no summary";
  EXPECT_EQ(e2e::ItemText(progress, kSummary), summary);
  e2e::Click(progress, kDetailsButton);
  HWND details = e2e::WaitDialog(run, "Details", kDetailsText);
  ASSERT_NE(details, nullptr) << "no Details window";
  // Compares vectors, so the order counts as well as the text: Details must list the items in the
  // order in which the caller joined the predicted lists.
  EXPECT_EQ(detailLines(e2e::ItemText(details, kDetailsText)), predicted);
  e2e::Click(details, IDOK);
  // Click only posts the press. Waiting here makes sure that Details has closed before the
  // progress window is told to close.
  e2e::WaitGone(details);
  e2e::Click(progress, kClose);
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(run, 20000, &code));
  // This code tells that the removal ran, not that something stayed: the silent runs below that
  // remove everything they check also end with 1, whereas a package refused at the start ends with
  // 0.
  EXPECT_EQ(code, 1u);
}

// A null list gives an empty vector, since iterating a null Json value visits nothing. An element
// that is not a string makes get throw.
std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& s : list) out.push_back(s.get<std::string>());
  return out;
}

// Each test gets its own directory and registry key, builds its package to exe with build(), and
// reads the tool's prediction with preview(). Both go through the same path, so a second build in
// a test replaces the package that later previews and runs use. A test that adds SharedDLLs values
// must put their names in sharedNames for TearDown.
class PackTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = e2e::NewTestDir();
    testKey = e2e::NewTestKey();
    exe = dir + "\\app\\uninstall.exe";
    e2e::MakeDirectory(dir + "\\app");
  }
  // Runs after a failed ASSERT too. The test key is the test's own and goes as a whole, but
  // SharedDLLs belongs to the entire machine, so only the values named in sharedNames are deleted
  // there. Names that the run has already removed are simply not found.
  void TearDown() override {
    e2e::DeleteKeyTree(HKEY_CURRENT_USER, testKey);
    HKEY shared;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSharedKey, 0, KEY_SET_VALUE, &shared) == ERROR_SUCCESS) {
      for (const std::string& name : sharedNames) RegDeleteValueA(shared, name.c_str());
      RegCloseKey(shared);
    }
  }
  // Returns the tool's result unchecked, because some tests expect a refusal. Strings in the
  // manifest have to be UTF-8: dump throws on other bytes.
  Output build(const Json& manifest) {
    e2e::WriteBytes(dir + "\\manifest.json", manifest.dump(2));
    return runTool(dir, "build " + inQuotes(dir + "\\manifest.json") + " --stub " + inQuotes(e2e::StubPath()) + " -o " +
                            inQuotes(exe));
  }
  Json preview() {
    Output o = runTool(dir, "preview --json " + inQuotes(exe));
    EXPECT_EQ(o.code, 0u) << o.err;
    // The false turns exceptions off, so output that is not JSON gives a discarded value and a
    // failed expectation that shows the output, instead of a throw.
    Json j = Json::parse(o.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << o.out;
    return j;
  }
  std::string dir, testKey, exe;
  std::vector<std::string> sharedNames;
};

TEST_F(PackTool, PreviewPredictsWhatTheRunDoesItemByItem) {
  const std::string app = dir + "\\app", sys = dir + "\\sys";
  e2e::MakeFile(app + "\\readme.txt");
  // Read-only, yet expected among the removed files below: the attribute must not stop the
  // uninstaller.
  e2e::MakeFile(app + "\\ro.txt", "x", FILE_ATTRIBUTE_READONLY);
  e2e::MakeFile(app + "\\data\\deep\\a.bin");
  e2e::MakeFile(app + "\\locked.dat");
  // The manifest lists the directory keep but not this file, so keep is not empty when its turn
  // comes and has to stay, and app with it.
  e2e::MakeFile(app + "\\keep\\user.txt", "not ours");
  e2e::MakeDirectory(app + "\\held");
  e2e::MakeFile(sys + "\\once.dll");
  e2e::MakeFile(sys + "\\many.dll");
  // Named before the values are created, so that TearDown clears them wherever the test stops. The
  // count of 1 brings up the prompt and, after Yes, the removal of file and value; the count of 3
  // is only lowered and the file stays.
  sharedNames = {sys + "\\once.dll", sys + "\\many.dll"};
  e2e::MakeKey(HKEY_LOCAL_MACHINE, kSharedKey);
  e2e::SetDword(HKEY_LOCAL_MACHINE, kSharedKey, sharedNames[0], 1);
  e2e::SetDword(HKEY_LOCAL_MACHINE, kSharedKey, sharedNames[1], 3);
  // Backups: a target still as installed, one written since, one missing.
  const FILETIME installed = {0x89ABCDEFu, 0x01C2D3E4u}, later = {0x89ABCDF0u, 0x01C2D3E4u};
  // Both targets get the same bytes and differ in time alone: later is one FILETIME unit, 100 ns,
  // after installed. That is enough to make changed.dll count as written since installation, and
  // its backup is not put back.
  copyWithTime(library("ver-1-2-3-4.dll"), sys + "\\same.dll", installed);
  copyWithTime(library("ver-1-2-3-4.dll"), sys + "\\changed.dll", later);
  // The backups come from a library of another version, so their bytes tell a restored target from
  // an untouched one. missing.dll gets a backup but no target in sys, and is expected to be
  // restored as well.
  for (const char* name : {"same.dll", "changed.dll", "missing.dll"})
    copyWithTime(library("ver-65535-32768-1-0.dll"), app + "\\bak\\" + name, installed);
  // Has to be read before the run, which removes the backup files and overwrites same.dll.
  const std::string backupBytes = e2e::ReadFileBytes(app + "\\bak\\same.dll");
  const std::string installedBytes = e2e::ReadFileBytes(sys + "\\same.dll");
  e2e::SetString(HKEY_CURRENT_USER, testKey + "\\App", "Path", "x");
  e2e::SetDword(HKEY_CURRENT_USER, testKey + "\\App\\Settings", "Size", 1);
  // NotOurs is not in the manifest. Stays is marked for deletion but holds this subkey, so it is
  // the one key expected in failedRegistryKeys.
  e2e::MakeKey(HKEY_CURRENT_USER, testKey + "\\Stays\\NotOurs");

  Json backups = Json::array();
  for (const char* name : {"same.dll", "changed.dll", "missing.dll"})
    backups.push_back({{"backup", app + "\\bak\\" + name},
                       {"target", sys + "\\" + name},
                       {"version", "1.2.3.4"},
                       {"writeTime", {{"high", installed.dwHighDateTime}, {"low", installed.dwLowDateTime}}}});
  // readme.txt is listed twice on purpose: the second record finds it deleted by the first and
  // must be predicted as "gone". The value Absent and the key Missing appear in the manifest
  // alone, to cover records with nothing to delete.
  Json manifest = {
      {"product", kProduct},
      {"shared", sharedNames},
      {"backups", backups},
      {"files",
       {app + "\\readme.txt", app + "\\ro.txt", app + "\\data\\deep\\a.bin", app + "\\locked.dat", app + "\\readme.txt",
        app + "\\bak\\same.dll", app + "\\bak\\changed.dll", app + "\\bak\\missing.dll"}},
      // A tree: the tool writes it deepest first.
      {"directories", {app, app + "\\data", app + "\\keep", app + "\\data\\deep", app + "\\bak", app + "\\held"}},
      {"registry",
       {{"HKCU",
         {{"keys", keptPath(testKey, {key("App", true, {value("Path"), value("Absent")},
                                          {key("Settings", true, {value("Size")})}),
                                      key("Stays", true), key("Missing", true)})}}}}}};
  Output built = build(manifest);
  ASSERT_EQ(built.code, 0u) << built.err;
  Output verified = runTool(dir, "verify " + inQuotes(exe));
  EXPECT_EQ(verified.code, 0u) << verified.err;

  // Taken after the build and before preview, and kept to the end of the test, so that the first
  // preview, the run and the last preview all meet the same two locks.
  Holder holder(app + "\\locked.dat"), directoryHolder(app + "\\held");
  Json p = preview();
  // Indexing a value that failed to parse would throw, so the test stops here in that case.
  ASSERT_TRUE(p.is_object());
  EXPECT_TRUE(e2e::FileExists(app + "\\readme.txt")) << "preview changed the machine";
  EXPECT_TRUE(e2e::KeyExists(HKEY_CURRENT_USER, testKey + "\\App"));
  EXPECT_FALSE(p["stopsBeforeRemoval"]);

  // The run, answering Yes to everything, as preview assumes by default.
  e2e::Process run = e2e::Start(exe, "/NOREMOVE");
  // The waits follow the order of the program's questions: confirmation, shared file, backups. The
  // message boxes are matched by their text because their title is also that of the progress
  // window.
  HWND box = e2e::WaitMessageBox(
      run, std::string("This will remove ") + kProduct + " from your system, do you want to continue?");
  ASSERT_NE(box, nullptr) << "no confirmation";
  e2e::Click(box, IDYES);
  HWND prompt = e2e::WaitWindow(run, "Remove shared file");
  ASSERT_NE(prompt, nullptr) << "no shared-file prompt";
  e2e::Click(prompt, kPromptYes);
  box = e2e::WaitMessageBox(run,
                            "Velmor Installer has taken backup copies of DLL, VxD, drv and other system files "
                            "during installation. Do you want to restore these backups? (This is recommended "
                            "if the program has caused malicious functionality.)");
  ASSERT_NE(box, nullptr) << "no backup question";
  e2e::Click(box, IDYES);
  // Joined as files, directories, then registry keys, the order in which Details shows its groups.
  std::vector<std::string> predicted = strings(p["failedFiles"]);
  for (const char* list : {"failedDirectories", "failedRegistryKeys"})
    for (const std::string& s : strings(p[list])) predicted.push_back(s);
  expectSummaryAndDetails(run, p["summary"], predicted);

  // Item by item.
  for (const char* section : {"files", "directories"})
    for (const Json& it : p[section]) {
      std::string path = it["path"];
      // One rule covers all outcomes: an item is still there exactly when "fails" was predicted,
      // so "removed" and "gone" both mean absent. FileExists answers for directories as well.
      EXPECT_EQ(e2e::FileExists(path), it["outcome"] == "fails") << it.dump();
    }
  for (const Json& it : p["shared"]) {
    std::string path = it["path"];
    bool found = false;
    // A missing value reads as 0xFFFFFFFF, which could also be a real count, so found decides
    // whether the value exists.
    DWORD count = e2e::ReadDword(HKEY_LOCAL_MACHINE, kSharedKey, path, &found);
    if (it["outcome"] == "removed") {
      EXPECT_FALSE(e2e::FileExists(path)) << path;
      EXPECT_FALSE(found) << path;
    } else {
      EXPECT_EQ(it["outcome"], "lowered");
      EXPECT_TRUE(found && count == it["newCount"].get<DWORD>()) << path << " holds " << count;
      EXPECT_TRUE(e2e::FileExists(path));
    }
  }
  for (const Json& it : p["backups"]) {
    std::string target = it["target"];
    std::string now = e2e::ReadFileBytes(target);
    if (it["outcome"] == "restored")
      EXPECT_EQ(now, backupBytes) << target;
    else
      EXPECT_EQ(now, installedBytes) << target;
  }
  for (const Json& it : p["registry"]) {
    // Preview writes the root's full name in front of the path, while the helpers take the root
    // apart, so the prefix is cut off. A record with a "value" field stands for that value, one
    // without it for the key itself.
    std::string path = it["key"].get<std::string>().substr(strlen("HKEY_CURRENT_USER\\"));
    bool there = it.contains("value") ? e2e::ValueExists(HKEY_CURRENT_USER, path, it["value"])
                                      : e2e::KeyExists(HKEY_CURRENT_USER, path);
    EXPECT_EQ(there, it["outcome"] == "kept" || it["outcome"] == "stays") << it.dump();
  }

  // And the prediction is the one that was meant: every phase acted, and
  // some of it failed.
  std::vector<std::string> outcomes;
  for (const char* section : {"shared", "backups", "files", "directories"})
    for (const Json& it : p[section]) outcomes.push_back(it["outcome"]);
  // Pins the outcomes themselves, since the loops above would also agree with a prediction of
  // empty sections. In order: 2 shared files, 3 backups, 8 files, 6 directories. The directories
  // read deep, data, keep, bak, held, app: app comes last and fails because keep and held are
  // still in it.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"removed", "lowered", "restored", "not restored", "restored", "removed",
                                                "removed", "removed", "fails", "gone", "removed", "removed", "removed",
                                                "removed", "removed", "fails", "removed", "fails", "fails"}));
  EXPECT_EQ(p["failedRegistryKeys"], Json({"HKEY_CURRENT_USER\\" + testKey + "\\Stays"}));

  // After the run the same command lists what is still there.
  Json after = preview();
  std::set<std::string> left;
  // A leftover names either a path or a key; whichever is present is taken. A set is used, so the
  // order of the leftovers does not matter.
  for (const Json& l : after["leftovers"]) left.insert(l.value("path", l.value("key", std::string())));
  EXPECT_EQ(left, (std::set<std::string>{app + "\\locked.dat", app + "\\keep", app + "\\held", app,
                                         "HKEY_CURRENT_USER\\" + testKey + "\\Stays"}));
}

// Every value of a key, name to data.
std::map<std::string, std::string> valuesOf(HKEY root, const std::string& path) {
  std::map<std::string, std::string> out;
  HKEY key;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    // A registry value name has at most 16383 characters, so this holds the longest one and its
    // terminator.
    char name[16384];
    BYTE data[8192];
    // Set anew for each value: the call takes the buffer sizes in these variables and replaces
    // them with the lengths it found.
    DWORD nameLength = sizeof name, dataLength = sizeof data, type = 0;
    if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS) break;
    // The type goes in front of the data, so a REG_SZ starts with "1:" and a value rewritten with
    // the same bytes but another type still compares as different.
    out[std::string(name, nameLength)] = std::to_string(type) + ":" + std::string((const char*)data, dataLength);
  }
  RegCloseKey(key);
  return out;
}

// A manifest that marked HKCU\Environment for deletion to remove one value
// of its own took PATH, TEMP and TMP with it. Now build refuses it, writes
// nothing, and its corrected form removes the product's value alone.
TEST_F(PackTool, TheEnvironmentKeyIsRefusedAndTheCorrectedManifestTakesOnlyTheProductsValue) {
  const char kEnvironment[] = "Environment";
  const std::string prod = dir + "\\prod";
  e2e::MakeFile(prod + "\\app.exe");
  // Order matters: this value is set before the snapshot and MY_HOME after it, so others holds
  // everything in the key except the product's own value.
  e2e::SetString(HKEY_CURRENT_USER, kEnvironment, "VEMO_OTHER_PROGRAM", "another program's");
  std::map<std::string, std::string> others = valuesOf(HKEY_CURRENT_USER, kEnvironment);
  e2e::SetString(HKEY_CURRENT_USER, kEnvironment, "MY_HOME", prod);
  e2e::SetString(HKEY_CURRENT_USER, testKey + "\\App", "Path", prod);
  // The planted value alone would make 1; at least one more shows that the key held something
  // before the test.
  ASSERT_GE(others.size(), 2u) << "the prefix's environment holds values of its own";

  auto manifest = [&](bool deleteTheKey) {
    Json keys = keptPath(testKey, {key("App", true, {value("Path")})});
    // Appended after the single entry from keptPath, so this record is keys[1], the index that the
    // expected error message names.
    keys.push_back(key(kEnvironment, deleteTheKey, {value("MY_HOME")}));
    return Json{{"product", kProduct},
                {"files", {prod + "\\app.exe"}},
                {"directories", {prod}},
                {"registry", {{"HKCU", {{"keys", keys}}}}}};
  };
  Output refused = build(manifest(true));
  EXPECT_EQ(refused.code, 2u) << refused.err;
  EXPECT_NE(refused.err.find(": error: $.registry.HKCU.keys[1].delete: HKEY_CURRENT_USER\\Environment holds the "
                             "user's environment variables (PATH, TEMP and TMP among them)"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(e2e::FileExists(exe)) << "nothing is written after an error";

  // Written all the same (as from a manifest that inspect wrote), and only
  // previewed: preview lists what the key would take with it.
  Json forced = manifest(true);
  // Even an empty "package" object makes build write what it refused a moment ago. This package
  // must never be started: it would delete the real Environment key of the user who runs the
  // tests.
  forced["package"] = Json::object();
  ASSERT_EQ(build(forced).code, 0u);
  std::set<std::string> taken;
  Json seen = preview();
  for (const Json& it : seen["registry"])
    if (it["outcome"] == "deleted with the key") taken.insert(it["value"].get<std::string>());
  EXPECT_FALSE(taken.empty()) << seen["registry"].dump(1);
  for (const auto& v : others) EXPECT_TRUE(taken.count(v.first)) << v.first << " goes with the key";
  EXPECT_FALSE(taken.count("MY_HOME")) << "deleted by its own record";

  // Overwrites the forced package, so what RunToEnd starts below is the corrected one.
  Output built = build(manifest(false));
  ASSERT_EQ(built.code, 0u) << built.err;
  EXPECT_EQ(built.err.find("error:"), std::string::npos) << built.err;
  // preview names what goes; the Environment key is not among it.
  Json p = preview();
  for (const Json& it : p["registry"]) EXPECT_NE(it["outcome"], "deleted with the key") << it;
  EXPECT_EQ(e2e::RunToEnd(exe, "/SILENT /NOREMOVE", 60000), 1u);
  EXPECT_FALSE(e2e::ValueExists(HKEY_CURRENT_USER, kEnvironment, "MY_HOME"));
  // Compares names, types and data of the whole key, so a value lost, changed or added by the run
  // would show.
  EXPECT_EQ(valuesOf(HKEY_CURRENT_USER, kEnvironment), others) << "every other value as it was";
  EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, testKey + "\\App"));
  EXPECT_FALSE(e2e::FileExists(prod + "\\app.exe"));
  EXPECT_FALSE(e2e::FileExists(prod));

  // Environment lies outside testKey, where TearDown does not reach, so the test takes its own
  // values out by hand. MY_HOME is normally gone by now, and deleting it again does no harm.
  HKEY environment;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kEnvironment, 0, KEY_SET_VALUE, &environment) == ERROR_SUCCESS) {
    RegDeleteValueA(environment, "VEMO_OTHER_PROGRAM");
    RegDeleteValueA(environment, "MY_HOME");
    RegCloseKey(environment);
  }
}

// A file listed as C:\Program Files\T\sub\..\..\..\windows\win.ini deleted
// the Windows folder's win.ini. Now build refuses such a path; the package
// written anyway (as from a manifest that inspect wrote) shows the harm on
// a file of the test's own in the Windows folder, preview says where the
// path leads, and the corrected manifest leaves the Windows folder alone.
TEST_F(PackTool, ADotDotPathIntoTheWindowsFolderIsRefusedAndTheCorrectedManifestLeavesItAlone) {
  char windows[MAX_PATH] = "";
  ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 0u);
  // A file made for this purpose, because the harmful package really is run and really deletes it.
  const std::string victim = std::string(windows) + "\\vemo-lint-victim.ini";
  const std::string prod = dir + "\\prod";
  e2e::MakeFile(prod + "\\app.exe");
  e2e::MakeFile(victim, "the system's");
  // From the product's folder up to the drive, then down into Windows.
  std::string climb = prod + "\\sub";
  // Counted before the loop, as each step adds a backslash of its own. C:\t\prod\sub has 3, and
  // three ".." lead back to C:\. The folder sub is never created: Windows resolves the dots in the
  // text of the path.
  size_t levels = std::count(climb.begin(), climb.end(), '\\');
  for (size_t i = 0; i < levels; ++i) climb += "\\..";
  // Drops the drive letter and colon and keeps the leading backslash. The path therefore reaches
  // the victim only when the test directory and the Windows folder are on the same drive.
  climb += victim.substr(2);

  Json harmful = {{"product", kProduct}, {"files", {prod + "\\app.exe", climb}}, {"directories", {prod}}};
  Output refused = build(harmful);
  EXPECT_EQ(refused.code, 2u) << refused.err;
  EXPECT_NE(refused.err.find(": error: $.files[1]: a \"..\" component: Windows applies it before any file system "
                             "sees the path, so this is " +
                             victim + ", which the uninstaller would delete"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(e2e::FileExists(exe));

  // The same package written all the same, and what it does.
  harmful["package"] = Json::object();
  Output forced = build(harmful);
  ASSERT_EQ(forced.code, 0u) << forced.err;
  Json p = preview();
  ASSERT_EQ(p["files"].size(), 2u) << p.dump(1);
  EXPECT_EQ(p["files"][1]["outcome"], "removed");
  EXPECT_EQ(p["files"][1]["detail"], "the path is " + victim) << p["files"][1];
  EXPECT_EQ(e2e::RunToEnd(exe, "/SILENT /NOREMOVE", 60000), 1u);
  EXPECT_FALSE(e2e::FileExists(victim)) << "the run goes where preview said";

  // The harmful run has deleted its files, so both are made again; otherwise the checks after the
  // corrected run would prove nothing.
  e2e::MakeFile(victim, "the system's");
  e2e::MakeFile(prod + "\\app.exe");
  Json corrected = {{"product", kProduct}, {"files", {prod + "\\app.exe"}}, {"directories", {prod}}};
  Output built = build(corrected);
  ASSERT_EQ(built.code, 0u) << built.err;
  EXPECT_EQ(e2e::RunToEnd(exe, "/SILENT /NOREMOVE", 60000), 1u);
  EXPECT_TRUE(e2e::FileExists(victim));
  EXPECT_TRUE(e2e::FileExists(std::string(windows) + "\\win.ini"));
  EXPECT_FALSE(e2e::FileExists(prod + "\\app.exe"));
  EXPECT_FALSE(e2e::FileExists(prod));
  // The Windows folder is not part of the test directory, so nothing else removes this file.
  DeleteFileA(victim.c_str());
}

// Names Windows takes for devices: lint refuses them, and a package that
// holds them all the same is previewed as the run then goes (measured
// under Wine: DeleteFileA gives 6 for CON and 87 for NUL.txt, and the run
// lists both under Details).
TEST_F(PackTool, DeviceNamesArePreviewedAsTheRunFailsOnThem) {
  const std::string prod = dir + "\\prod";
  e2e::MakeFile(prod + "\\app.exe");
  // NUL.txt is there besides CON because an extension does not make a device name an ordinary one.
  // Neither file is created; only app.exe exists and can be removed.
  Json manifest = {{"product", kProduct}, {"files", {prod + "\\app.exe", prod + "\\CON", prod + "\\NUL.txt"}}};
  Output refused = build(manifest);
  EXPECT_EQ(refused.code, 2u) << refused.err;
  EXPECT_NE(refused.err.find("$.files[1]: \"CON\" is the device CON to Windows"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("$.files[2]: \"NUL.txt\" is the device NUL to Windows"), std::string::npos);
  manifest["package"] = Json::object();
  ASSERT_EQ(build(manifest).code, 0u);
  Json p = preview();
  ASSERT_EQ(p["files"].size(), 3u) << p.dump(1);
  EXPECT_EQ(p["files"][1]["outcome"], "fails") << p["files"][1];
  EXPECT_EQ(p["files"][2]["outcome"], "fails") << p["files"][2];
  EXPECT_EQ(p["failedFiles"], Json({prod + "\\CON", prod + "\\NUL.txt"}));

  e2e::Process run = e2e::Start(exe, "/NOREMOVE");
  HWND box = e2e::WaitMessageBox(
      run, std::string("This will remove ") + kProduct + " from your system, do you want to continue?");
  ASSERT_NE(box, nullptr) << "no confirmation";
  e2e::Click(box, IDYES);
  // Run with windows rather than silently, because the Details text is what shows that both device
  // names were reported, in the predicted order.
  expectSummaryAndDetails(run, p["summary"], strings(p["failedFiles"]));
  EXPECT_FALSE(e2e::FileExists(prod + "\\app.exe"));
}

TEST_F(PackTool, PreviewWarnsOnceTheUninstallerHasRunHere) {
  e2e::MakeFile(dir + "\\app\\readme.txt");
  Output built = build({{"product", kProduct}, {"files", {dir + "\\app\\readme.txt"}}});
  ASSERT_EQ(built.code, 0u) << built.err;
  EXPECT_EQ(preview()["alreadyRun"], false);

  // A run that completes schedules its own deletion; until the next start
  // of Windows the file is still there to be run again.
  e2e::Process run = e2e::Start(exe, "/SILENT");
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(run, 20000, &code));
  EXPECT_EQ(code, 1u);
  ASSERT_TRUE(e2e::FileExists(exe));
  Json p = preview();
  EXPECT_EQ(p["alreadyRun"], true);
  EXPECT_EQ(p["alreadyRunSeenIn"], "PendingFileRenameOperations");
  // The text form must give the warning too, and the exit code stays 0: having run before is no
  // error for preview.
  Output text = runTool(dir, "preview " + inQuotes(exe));
  EXPECT_EQ(text.code, 0u) << text.err;
  EXPECT_NE(text.out.find("Warning: this uninstaller has already run on this machine"), std::string::npos) << text.out;
}

TEST_F(PackTool, VerifyAndTheUninstallerAgreeOnBrokenPackages) {
  Output built = build({{"product", kProduct}, {"files", {dir + "\\nothing.txt"}}});
  ASSERT_EQ(built.code, 0u) << built.err;
  const std::string good = e2e::ReadFileBytes(exe);
  std::string corrupt = good;
  // The package follows the stub, so this flips one bit in the sixth byte of the package. The stub
  // stays whole and the program still starts.
  corrupt[e2e::ReadStub().size() + 5] ^= 0x10;
  std::string farOffset = good;
  // Replaces the last four bytes and keeps the file's size. Read low byte first they make
  // 0x7FFFFFFF, an offset far beyond the end of the file.
  farOffset.replace(farOffset.size() - 4, 4, std::string("\xFF\xFF\xFF\x7F", 4));
  const struct {
    const char* what;
    std::string bytes;
    unsigned code;
    const char* message;
  } cases[] = {
      {"bad offset", farOffset, 4, "Out of memory. Aborting."},
      {"corrupt", corrupt, 5, "Uninstallation information corrupt. Aborting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::WriteBytes(exe, c.bytes);
    Output v = runTool(dir, "verify " + inQuotes(exe));
    EXPECT_EQ(v.code, c.code);
    EXPECT_NE(v.err.find(c.message), std::string::npos) << v.err;
    e2e::Process run = e2e::Start(exe, "/NOREMOVE");
    HWND box = e2e::WaitMessageBox(run, c.message);
    ASSERT_NE(box, nullptr) << "the uninstaller did not say " << c.message;
    e2e::Click(box, IDOK);
    // Starts at 1 so that the 0 expected below can only come from WaitExit. A package that cannot
    // be read ends the program with 0 once the box is answered.
    unsigned code = 1;
    ASSERT_TRUE(e2e::WaitExit(run, 10000, &code));
    EXPECT_EQ(code, 0u);
  }
}

// UTF-8 text as this process's ANSI bytes, for the A functions.
std::string ansi(const std::string& utf8) {
  // UTF-8 never has fewer bytes than the text has UTF-16 units, so this size is enough. The length
  // is passed explicitly, so no terminator is counted in n.
  std::wstring wide(utf8.size() + 1, L'\0');
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), &wide[0], (int)wide.size());
  // Two bytes for each UTF-16 unit cover a double-byte code page such as 932, where 表 is 3 bytes
  // in UTF-8 and becomes 0x95 0x5C.
  std::string bytes(utf8.size() * 2 + 1, '\0');
  BOOL lost = FALSE;
  int m =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, &bytes[0], (int)bytes.size(), nullptr, &lost);
  // Best-fit mapping is off, so a character the code page lacks sets lost instead of turning into
  // a similar one, and the failure names the text. Empty input fails here as well, because the
  // conversion refuses a length of 0.
  EXPECT_TRUE(n > 0 && m > 0 && !lost) << "no ANSI form of " << utf8;
  bytes.resize(m > 0 ? (size_t)m : 0);
  return bytes;
}

// Japanese names on a machine whose ANSI code page is 932: its own ctest
// entry, e2e_vemo_pack_932, runs it with LANG=ja_JP.UTF-8 (Wine follows the
// Unix locale). The names hold 表 and ソ, whose trail byte is 0x5C, the
// backslash of a byte-wise reader.
TEST_F(PackTool, JapaneseNamesOnAJapaneseMachine) {
  // On other code pages the names have no ANSI form. That is an ordinary skip, unless
  // VEMO_TEST_CODE_PAGE says that this run was meant for 932: then a skip would hide a wrong
  // setup, so it fails.
  if (GetACP() != 932) {
    if (getenv("VEMO_TEST_CODE_PAGE"))
      FAIL() << "the ANSI code page is " << GetACP() << ", not 932: is the ja_JP.UTF-8 locale generated "
             << "(scripts/bootstrap)?";
    GTEST_SKIP() << "runs in e2e_vemo_pack_932, with LANG=ja_JP.UTF-8";
  }
  const std::string product = "表示ソフト", root = dir + "\\表示", sub = root + "\\ソ";
  const std::vector<std::string> files = {root + "\\ファイル.txt", sub + "\\データ.bin", sub + "\\表.ini"};
  // Lies beside root and not in it, as does the Holder's marker, so root can become empty and be
  // removed although this file stays.
  const std::string held = dir + "\\開いた表.txt";
  for (const std::string& f : files) e2e::MakeFile(ansi(f));
  e2e::MakeFile(ansi(held));
  std::vector<std::string> listed = files;
  listed.push_back(held);
  const std::string appKey = testKey + "\\" + ansi(product);
  e2e::SetString(HKEY_CURRENT_USER, appKey, ansi("設定"), "x");
  e2e::MakeKey(HKEY_CURRENT_USER, appKey + "\\" + ansi("ソ"));
  // Shows that the setup worked under these names. Without it, the checks at the end that the
  // files are gone could pass because they were never made.
  for (const std::string& f : listed) ASSERT_TRUE(e2e::FileExists(ansi(f))) << "cannot make " << f;
  ASSERT_TRUE(e2e::ValueExists(HKEY_CURRENT_USER, appKey, ansi("設定")));

  Json manifest = {
      {"product", product},
      {"files", listed},
      {"directories", {root, sub}},
      {"registry",
       {{"HKCU", {{"keys", keptPath(testKey, {key(product, true, {value("設定")}, {key("ソ", true)})})}}}}}};
  // Does the work of build() by hand to add --codepage 932. The manifest holds UTF-8, while the
  // files and keys on the machine were made from the ANSI forms.
  e2e::WriteBytes(dir + "\\manifest.json", manifest.dump(2));
  Output built = runTool(dir, "build " + inQuotes(dir + "\\manifest.json") + " --codepage 932 --stub " +
                                  inQuotes(e2e::StubPath()) + " -o " + inQuotes(exe));
  ASSERT_EQ(built.code, 0u) << built.err;

  // Read back as the same text, in the machine's code page unless told.
  for (const char* option : {"--codepage 932", ""}) {
    Output json = runTool(dir, "inspect --json " + std::string(option) + " " + inQuotes(exe));
    ASSERT_EQ(json.code, 0u) << json.err;
    Json j = Json::parse(json.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json.out;
    EXPECT_EQ(j["codepage"], 932);
    EXPECT_EQ(j["product"], product);
    EXPECT_EQ(j["files"], Json(listed));
    // The manifest gave root first; the package holds the directories deepest first, so that sub
    // is gone before root is tried.
    EXPECT_EQ(j["directories"]["paths"], Json({sub, root}));
    // And built again, byte for byte.
    e2e::WriteBytes(dir + "\\again.json", json.out);
    std::string again = dir + "\\again.exe";
    // No --codepage here: the JSON from inspect carries the code page itself, and the bytes must
    // still come out the same.
    Output rebuilt = runTool(dir, "build " + inQuotes(dir + "\\again.json") + " --stub " + inQuotes(e2e::StubPath()) +
                                      " -o " + inQuotes(again));
    ASSERT_EQ(rebuilt.code, 0u) << rebuilt.err;
    EXPECT_EQ(e2e::ReadFileBytes(again), e2e::ReadFileBytes(exe));
  }

  Holder holder(ansi(held));
  e2e::Process run = e2e::Start(exe, "/NOREMOVE");
  HWND progress = e2e::ConfirmAndWaitProgress(run, ansi(product));
  ASSERT_NE(progress, nullptr) << "no confirmation for " << product;
  ASSERT_TRUE(e2e::WaitFor([&] { return e2e::SummaryShown(progress); }, 20000)) << "no summary";
  e2e::Click(progress, kDetailsButton);
  HWND details = e2e::WaitDialog(run, "Details", kDetailsText);
  ASSERT_NE(details, nullptr) << "no Details window";
  // Splitting at "\r\n" works on these bytes because a trail byte in 932 is never below 0x40, so
  // neither character can be half of a Japanese one.
  EXPECT_EQ(detailLines(e2e::ItemText(details, kDetailsText)), std::vector<std::string>{ansi(held)});
  e2e::Click(details, IDOK);
  e2e::WaitGone(details);
  e2e::Click(progress, kClose);
  unsigned code = 0;
  ASSERT_TRUE(e2e::WaitExit(run, 20000, &code));
  EXPECT_EQ(code, 1u);

  for (const std::string& f : files) EXPECT_FALSE(e2e::FileExists(ansi(f))) << f;
  EXPECT_FALSE(e2e::FileExists(ansi(sub))) << sub;
  EXPECT_FALSE(e2e::FileExists(ansi(root))) << root;
  EXPECT_TRUE(e2e::FileExists(ansi(held)));
  EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, appKey));
  // The records around the product's key were written with delete false, so the run stops at
  // appKey and leaves its parent.
  EXPECT_TRUE(e2e::KeyExists(HKEY_CURRENT_USER, testKey));
}

}  // namespace
