// The whole run against the in-memory Windows, once per OS call and error:
// the nth call of each kind that the clean run makes is made to fail, alone,
// and after every run the same rules are checked.
//
// The package below has every section filled, a registry tree four keys
// deep, and something in each phase that does not go away, so that the
// failure lists are not empty even in the clean run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/writer.h"
#include "phases/phases.h"
#include "phases/self_removal.h"
#include "run/run_texts.h"
#include "run/uninstaller_main.h"
#include "ui/ids.h"
#include "support/builders.h"
#include "text/byte_string.h"
#include "support/byte_text.h"

namespace {

using support::Text;

using instrument::Call;

const char kModule[] = "C:\\app\\uninstall.exe";
const char kWininit[] = "C:\\windows\\wininit.ini";
const char kWininitText[] =
    "[boot]\r\nshell=explorer.exe\r\n[rename]\r\nNUL=C:\\OLD\\GONE.EXE\r\nlast line without end";
const char kSharedDlls[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
const OsFileTime kInstalledTime = {0x11111111u, 0x01D20000u};
const OsFileTime kChangedTime = {0x22222222u, 0x01D30000u};

std::string upper(std::string s) {
  for (char& c : s) c = (char)ByteString::foldByte((uint8_t)c);
  return s;
}

// --- the package and the machine it was installed on

struct RecordedKey {
  std::string path;  // with the root's full name, as failure lines give it
  std::string name;
  bool deleteKey;
};

struct Fixture {
  pack::PackageSpec package;
  std::vector<RecordedKey> keys;             // every recorded key below a root
  std::set<std::string> namedPaths;          // folded: what the package may touch on disk
  std::set<std::string> backupCopies;        // folded: what it may read
  std::set<std::string> removableKeys;       // folded key paths marked for deletion
  std::set<std::string> removableValues;     // folded "key\"name\"" marked for deletion
  std::set<std::string> sharedFiles;         // folded
  std::set<std::string> filesSection;        // as listed
  std::set<std::string> directoriesSection;  // as listed
};

pack::RegKey key(const std::string& name, uint32_t deleteKey, std::vector<pack::RegValue> values,
                 std::vector<pack::RegKey> subkeys = {}) {
  pack::RegKey k;
  k.name = name;
  k.deleteKey = deleteKey;
  k.values = values;
  k.subkeys = subkeys;
  return k;
}

void collect(Fixture& f, const std::string& parent, const pack::RegKey& k) {
  std::string path = parent + "\\" + k.name;
  f.keys.push_back({path, k.name, k.deleteKey != 0});
  if (k.deleteKey) f.removableKeys.insert(upper(path));
  for (const pack::RegValue& v : k.values)
    if (v.deleteValue == 1) f.removableValues.insert(upper(path + "\\\"" + v.name + "\""));
  for (const pack::RegKey& sub : k.subkeys) collect(f, path, sub);
}

const Fixture& TheFixture() {
  static Fixture* f = nullptr;
  if (f) return *f;
  f = new Fixture();
  pack::PackageSpec& s = f->package;
  s.productName = "Sweep";
  s.preRemovalMode = "1";
  s.preRemovalProgram = "C:\\tools\\pre.exe";
  s.shared = {"C:\\windows\\system\\sweepa.dll", "C:\\windows\\system\\sweepb.dll", "C:\\windows\\system\\sweepc.dll"};
  s.backups = {
      pack::BackupLine("C:\\backup\\one.bak", "C:\\windows\\system\\one.dll", 0x10000, 0, 0, 0),
      pack::BackupLine("C:\\backup\\two.bak", "C:\\windows\\system\\two.dll", 0x10002, 3, kInstalledTime.dwHighDateTime,
                       kInstalledTime.dwLowDateTime),
      pack::BackupLine("C:\\backup\\three.bak", "C:\\windows\\system\\three.dll", 0x10000, 0,
                       kInstalledTime.dwHighDateTime, kInstalledTime.dwLowDateTime),
      pack::BackupLine("C:\\backup\\lost.bak", "C:\\windows\\system\\four.dll", 0, 0, 0, 0),
  };
  s.files = {"C:\\app\\readme.txt", "C:\\app\\locked.dat", "C:\\app\\data\\hidden.bin", "C:\\app\\gone.txt",
             "C:\\app\\nodir\\x.txt"};
  s.directories = {"C:\\app\\data\\sub", "C:\\app\\data", "C:\\app\\extra", "C:\\app", "C:\\app\\never"};
  pack::RegRoots roots;
  roots.root[1].subkeys = {key("Software", 0, {},
                               {key("SweepVendor", 1, {{"Path", 1}, {"Keep", 0}},
                                    {key("SweepMissing", 1, {}, {key("SweepGhost", 1, {{"G", 1}})}),
                                     key("SweepProduct", 1, {{"Version", 1}}, {key("SweepLevel3", 1, {{"Data", 1}})}),
                                     key("SweepClean", 2, {{"X", 1}, {"", 1}})})})};
  roots.root[2].subkeys = {key("Software", 0, {}, {key("SweepMachine", 1, {{"Installed", 1}})})};
  s.registry = pack::EncodeRegistrySection(roots);

  const char* rootNames[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};
  for (int r = 0; r < 4; ++r)
    for (const pack::RegKey& k : roots.root[r].subkeys) collect(*f, rootNames[r], k);
  for (const std::string& p : s.shared) {
    f->namedPaths.insert(upper(p));
    f->sharedFiles.insert(upper(p));
    f->removableValues.insert(upper(std::string("HKEY_LOCAL_MACHINE\\") + kSharedDlls + "\\\"" + p + "\""));
  }
  for (const std::string& line : s.backups) f->backupCopies.insert(upper(line.substr(0, line.find('\t'))));
  for (const std::string& line : s.backups)
    f->namedPaths.insert(
        upper(line.substr(line.find('\t') + 1, line.find('\t', line.find('\t') + 1) - line.find('\t') - 1)));
  for (const std::string& p : s.files) {
    f->namedPaths.insert(upper(p));
    f->filesSection.insert(p);
  }
  for (const std::string& p : s.directories) {
    f->namedPaths.insert(upper(p));
    f->directoriesSection.insert(p);
  }
  f->namedPaths.insert(upper(kWininit));  // the self-removal's fallback
  return *f;
}

// On a tidy machine nothing stands in the way: no file held open, nothing
// unlisted in a listed folder or key, so the clean run removes everything
// and says so; what a fault leaves behind must then show in the summary.
bool g_tidy = false;
// Before Vista: no GetFinalPathNameByHandleA and no SetFileInformationByHandle,
// so the folders' attributes are the check and every change is made by path.
bool g_beforeVista = false;

const char* ModulePath() { return g_tidy ? "C:\\setup\\uninstall.exe" : kModule; }
const char* ShortModulePath() { return g_tidy ? "C:\\SETUP\\UNINST~1.EXE" : "C:\\APP\\UNINST~1.EXE"; }

void BuildMachine(bool silent) {
  const Fixture& f = TheFixture();
  fake::Reset();
  fake::SetCommandLine(silent ? "\"C:\\app\\uninstall.exe\" /silent" : "\"C:\\app\\uninstall.exe\"");
  // The uninstaller's own folder keeps C:\app from going, unless it lives
  // elsewhere.
  const char* module = ModulePath();
  fake::SetModulePath(module);
  fake::SetFinalPathsMissing(g_beforeVista);
  fake::AddFile(module, pack::BuildUninstaller("MZ stub of the sweep", f.package));
  fake::SetShortPath(module, ShortModulePath());
  fake::SetMoveFileExFails(true);  // wininit.ini is used
  fake::AddFile(kWininit, kWininitText);
  fake::AddProgram("C:\\tools\\pre.exe", 1);

  // Shared files: one still used elsewhere, one last user (read-only), one
  // without a count that another process holds open.
  fake::AddFile("C:\\windows\\system\\sweepa.dll", "a");
  fake::AddFile("C:\\windows\\system\\sweepb.dll", "b", OS_FILE_ATTRIBUTE_READONLY);
  fake::AddFile("C:\\windows\\system\\sweepc.dll", "c");
  if (!g_tidy) fake::HoldOpen("C:\\windows\\system\\sweepc.dll", OS_FILE_SHARE_READ);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, "C:\\windows\\system\\sweepa.dll", 3);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, "C:\\windows\\system\\sweepb.dll", 1);
  fake::SetDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, "C:\\windows\\system\\other.dll", 7);
  fake::AddFile("C:\\windows\\system\\other.dll", "o");

  // Backups: target missing; target as installed; target changed since;
  // a backup copy that is gone.
  fake::AddFile("C:\\backup\\one.bak", "one backup");
  fake::AddFile("C:\\backup\\two.bak", "two backup");
  fake::AddFile("C:\\backup\\three.bak", "three backup");
  fake::AddFile("C:\\windows\\system\\two.dll", "two installed");
  fake::SetWriteTime("C:\\windows\\system\\two.dll", kInstalledTime);
  fake::SetVersion("C:\\windows\\system\\two.dll", 0x10002, 3);
  fake::AddFile("C:\\windows\\system\\three.dll", "three changed");
  fake::SetWriteTime("C:\\windows\\system\\three.dll", kChangedTime);
  fake::SetVersion("C:\\windows\\system\\three.dll", 0x10000, 0);

  // Files and directories: one file held open without delete sharing, one
  // unlisted file that keeps its directory.
  fake::AddFile("C:\\app\\readme.txt", "r");
  fake::AddFile("C:\\app\\locked.dat", "l", OS_FILE_ATTRIBUTE_READONLY);
  if (!g_tidy) fake::HoldOpen("C:\\app\\locked.dat", OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE);
  fake::AddFile("C:\\app\\data\\hidden.bin", "h", OS_FILE_ATTRIBUTE_HIDDEN);
  fake::AddDirectory("C:\\app\\data\\sub");
  if (g_tidy)
    fake::AddDirectory("C:\\app\\extra");
  else
    fake::AddFile("C:\\app\\extra\\unlisted.txt", "u");

  // Registry: the vendor tree, with an unlisted subkey deep down that keeps
  // three keys in place, and things nobody listed.
  fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\SweepVendor", "Path", OS_REG_SZ, "C:\\app");
  // A value the package keeps: on the tidy machine its key goes, and the value with it.
  if (!g_tidy) fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\SweepVendor", "Keep", OS_REG_SZ, "k");
  fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\SweepVendor\\SweepProduct", "Version", OS_REG_SZ, "1");
  fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\SweepVendor\\SweepProduct\\SweepLevel3", "Data", OS_REG_BINARY,
                 std::string("\0\1", 2));
  if (!g_tidy)
    fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\SweepVendor\\SweepProduct\\SweepLevel3\\SweepStray", "Other",
                   OS_REG_SZ, "s");
  fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\SweepVendor\\SweepClean", "X", OS_REG_SZ, "x");
  fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\SweepVendor\\SweepClean", "", OS_REG_SZ, "default");
  fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\Unrelated", "Keep", OS_REG_SZ, "u");
  fake::SetValue(OS_HKEY_LOCAL_MACHINE, "Software\\SweepMachine", "Installed", OS_REG_DWORD,
                 std::string("\1\0\0\0", 4));
}

// --- what a run did

struct Snapshot {
  std::vector<std::string> tree;
  std::vector<std::string> registry;
  std::vector<std::string> pending;
  bool operator==(const Snapshot& o) const { return tree == o.tree && registry == o.registry && pending == o.pending; }
};

Snapshot Take() { return {fake::ListTree(), fake::DumpRegistry(), fake::PendingDeletions()}; }

// "C:\APP\X attr=32 size=1" -> "C:\APP\X"; directories carry a trailing '\'.
std::string treePath(const std::string& line) {
  std::string p = line.substr(0, line.find(" attr="));
  if (p.size() > 3 && p.back() == '\\') p.pop_back();
  return p;
}

// Registry dump lines: "ROOT\path\" for a key, "ROOT\path\"name" type=..."
// for a value. Gives the folded key or value path and which it is.
std::string registryItem(const std::string& line, bool* isValue) {
  size_t quote = line.find("\\\"");
  *isValue = quote != std::string::npos;
  if (!*isValue) return upper(line.substr(0, line.size() - 1));
  size_t end = line.find("\" type=", quote + 2);
  return upper(line.substr(0, end + 1));
}

std::vector<std::string> difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The first quoted argument of a journal entry's text.
std::string firstArgument(const std::string& text) {
  size_t open = text.find('"');
  if (open == std::string::npos) return "";
  return text.substr(open + 1, text.find('"', open + 1) - open - 1);
}

std::multiset<std::string> lineSet(const ByteString& list) {
  std::vector<std::string> lines = support::CrLfLines(Text(list));
  return std::multiset<std::string>(lines.begin(), lines.end());
}

struct Outcome {
  int exitCode = -1;
  Snapshot initial, atCheck, final;
  bool reachedCheck = false;
  std::vector<instrument::Entry> journal;
  std::vector<fake::MessageBoxShown> boxes;
  std::string wininit;
  bool wininitExists = false;
  std::multiset<std::string> failedFiles, failedDirectories, failedKeys;
  // What the run told: the summary's text (GUI), or whether Details would
  // have had anything to show (silent).
  std::string summary;
  bool saidAllRemoved = false;
  std::string shortPath;  // the uninstaller's
  std::string module;     // its long path
  int blocksLeft = 0;     // beyond the process-wide strings
  int handlesLeft = 0, keysLeft = 0;
  instrument::Fault fault;
  // Per backup line: its copy's bytes, and its target's before and after
  // ("" with `false` when there is none).
  std::vector<std::string> backupBytes;
  std::vector<std::pair<bool, std::string>> targetBefore, targetAfter;
};

// The backup lines' two paths.
std::vector<std::pair<std::string, std::string>> BackupPaths() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : TheFixture().package.backups) {
    size_t tab = line.find('\t');
    out.push_back({line.substr(0, tab), line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1)});
  }
  return out;
}

std::pair<bool, std::string> FileState(const std::string& path) {
  return fake::Exists(path) ? std::make_pair(true, fake::FileBytes(path)) : std::make_pair(false, std::string());
}

void emptyFailureLists() {
  failedFiles.assign((const char*)nullptr);
  failedDirectories.assign((const char*)nullptr);
  failedRegistryKeys.assign((const char*)nullptr);
}

Outcome RunOnce(bool silent, Call call, u32 nth, u32 error, bool persistent,
                instrument::Effect effect = instrument::kFails) {
  Outcome o;
  BuildMachine(silent);
  emptyFailureLists();
  int baseline = fake::LiveBlocks();
  o.initial = Take();
  for (const auto& paths : BackupPaths()) {
    o.backupBytes.push_back(fake::FileBytes(paths.first));
    o.targetBefore.push_back(FileState(paths.second));
  }

  instrument::Install();
  instrument::StartJournal();
  // CheckRegistryAccess asks for the version first, right before the phases:
  // the machine must be as it was up to there.
  instrument::SetBeforeCall([&o](Call c, const std::string&) {
    if (c == instrument::kGetVersionExA && !o.reachedCheck) {
      o.reachedCheck = true;
      o.atCheck = Take();
    }
  });
  if (call != instrument::kCallCount) {
    if (effect == instrument::kFails)
      instrument::Arm(call, nth, error, persistent);
    else
      instrument::ArmEffect(call, nth, effect, persistent);
  }
  o.exitCode = UninstallerMain(nullptr);
  o.fault = instrument::Armed();
  instrument::Disarm();
  o.journal = instrument::Journal();
  instrument::Uninstall();

  o.final = Take();
  for (const auto& paths : BackupPaths()) o.targetAfter.push_back(FileState(paths.second));
  o.boxes = fake::MessageBoxes();
  o.wininitExists = fake::Exists(kWininit);
  o.wininit = fake::FileBytes(kWininit);
  o.failedFiles = lineSet(failedFiles);
  o.failedDirectories = lineSet(failedDirectories);
  o.failedKeys = lineSet(failedRegistryKeys);
  if (fake::WindowCount() > 0) {
    const fake::Control* summary = fake::FindControl(0, IDC_SUMMARY);
    if (summary) o.summary = summary->text;
  }
  o.shortPath = ShortModulePath();
  o.module = ModulePath();
  o.saidAllRemoved = silent ? !RemovalLeftFailures() : o.summary == kSummaryDone;
  emptyFailureLists();
  o.blocksLeft = fake::LiveBlocks() - baseline;
  o.handlesLeft = fake::OpenHandles();
  o.keysLeft = fake::OpenKeys();
  return o;
}

bool isMemory(Call c) { return c == instrument::kGlobalAlloc || c == instrument::kGlobalReAlloc; }

const char* const kPackageMessages[] = {"Couldn't read uninstallation information. Aborting.",
                                        "Out of memory. Aborting.", "Uninstallation information corrupt. Aborting."};
const char kPrivilegeMessage[] =
    "You don't have required privileges to uninstall this software. Please have your system "
    "administrator (or other user with higher privileges) uninstall this software.";

// A deletion through a handle: SetFileInformationByHandle with
// FileDispositionInfo.
bool IsDisposition(const instrument::Entry& e) {
  return e.call == instrument::kSetFileInformationByHandle && !e.numbers.empty() &&
         e.numbers[0] == OS_FILE_DISPOSITION_INFO;
}

// The item each journal entry acts on: its first text argument, or for a
// call on a handle the path of the file opened last and not yet closed
// (the removal opens an item, then the folder its check starts from,
// closes that, and changes and closes the item; a restore opens the backup
// copy, then its target, and writes and changes the target).
std::vector<std::string> ItemsOfEntries(const std::vector<instrument::Entry>& journal) {
  std::vector<std::string> out;
  std::vector<std::string> open;  // the files open, the last opened last
  for (const instrument::Entry& e : journal) {
    bool onHandle = e.call == instrument::kSetFileInformationByHandle ||
                    e.call == instrument::kGetFileInformationByHandle ||
                    e.call == instrument::kGetFinalPathNameByHandleA || e.call == instrument::kWriteFile;
    out.push_back(onHandle ? (open.empty() ? "" : open.back()) : firstArgument(e.text));
    if (e.call == instrument::kCreateFileA && e.result != (long long)(intptr_t)OS_INVALID_HANDLE)
      open.push_back(firstArgument(e.text));
    if (e.call == instrument::kCloseHandle && !open.empty()) open.pop_back();
  }
  return out;
}

// Checks one run against the rules; returns what broke, empty when none.
// `persistent`: every call of the kind failed, not just one.
std::string Judge(const Outcome& o, bool silent, Call call, u32 error, bool persistent = false) {
  const Fixture& f = TheFixture();
  std::ostringstream bad;
  bool phasesRan = false;
  size_t phasesAt = o.journal.size();
  for (size_t i = 0; i < o.journal.size(); ++i)
    if (o.journal[i].call == instrument::kSetCurrentDirectoryA) {
      phasesRan = true;
      phasesAt = i;
      break;
    }

  // Exit code: the phases never stop, so a run that reached them completes.
  // An early stop must be one the package reading or the privilege check
  // gives, and must leave the machine as it was.
  if (phasesRan) {
    if (o.exitCode != 1) bad << "phases ran but exit code " << o.exitCode << "; ";
  } else {
    if (o.exitCode != 0) bad << "stopped before the phases with exit code " << o.exitCode << "; ";
    bool packageKind = call == instrument::kCreateFileA || call == instrument::kGetFileSize ||
                       call == instrument::kGetModuleFileNameW || call == instrument::kCreateFileW ||
                       call == instrument::kSetFilePointer || call == instrument::kReadFile ||
                       call == instrument::kGetModuleFileNameA || isMemory(call);
    bool privilegeKind = call == instrument::kRegOpenKeyExA && error == OS_ERROR_ACCESS_DENIED;
    if (!packageKind && !privilegeKind) bad << "a fault of this kind stopped the run; ";
    if (!(o.final == o.initial)) bad << "an early stop changed the machine; ";
    if (silent) {
      if (!o.boxes.empty()) bad << "a silent run showed a box; ";
    } else {
      std::string last = o.boxes.empty() ? "" : o.boxes.back().text;
      bool known = privilegeKind ? last == kPrivilegeMessage
                                 : std::find(std::begin(kPackageMessages), std::end(kPackageMessages), last) !=
                                       std::end(kPackageMessages);
      if (!known) bad << "early stop with the box \"" << last << "\"; ";
    }
  }
  if (o.reachedCheck && !(o.atCheck == o.initial)) bad << "the machine changed before the phases; ";

  // Nothing the package does not name.
  for (const std::string& line : difference(o.initial.tree, o.final.tree))
    if (!f.namedPaths.count(treePath(line))) bad << "touched " << line << "; ";
  for (const std::string& line : difference(o.initial.registry, o.final.registry)) {
    bool isValue;
    std::string item = registryItem(line, &isValue);
    bool allowed = isValue ? f.removableValues.count(item) > 0 : f.removableKeys.count(item) > 0;
    if (!allowed) bad << "touched " << line << "; ";
  }
  if (!o.final.pending.empty()) bad << "a delayed deletion was recorded although MoveFileExA fails; ";
  // Nor does it open or look at a file the package does not name (or that
  // is not its own): a path made of bytes from past a text's end would.
  // The check for links also opens the folders above a named path
  // (phases/path_check.h), and nothing else.
  std::set<std::string> above;
  {
    std::vector<std::string> named(f.namedPaths.begin(), f.namedPaths.end());
    named.insert(named.end(), f.backupCopies.begin(), f.backupCopies.end());
    named.push_back(upper(o.module));
    for (std::string p : named)
      for (size_t cut; (cut = p.find_last_of('\\')) != std::string::npos && p.size() > 3;) {
        p = cut == 2 ? p.substr(0, 3) : p.substr(0, cut);
        above.insert(p);
      }
  }
  for (const instrument::Entry& e : o.journal) {
    if (e.call != instrument::kCreateFileA && e.call != instrument::kCreateFileW &&
        e.call != instrument::kGetFileAttributesA)
      continue;
    std::string path = upper(firstArgument(e.text));
    // Before Vista the check reads the attributes of those folders instead.
    bool folderOpen = ((e.call == instrument::kCreateFileA && e.numbers.size() >= 4 &&
                        (e.numbers[3] & OS_FILE_FLAG_BACKUP_SEMANTICS)) ||
                       e.call == instrument::kGetFileAttributesA) &&
                      above.count(path);
    if (!f.namedPaths.count(path) && !f.backupCopies.count(path) && path != upper(o.module) && !folderOpen)
      bad << instrument::CallName(e.call) << " \"" << firstArgument(e.text) << "\" names nothing of the package; ";
  }

  // wininit.ini keeps every line it held. Once no write at all can succeed,
  // the file that CREATE_ALWAYS emptied cannot be filled again: the one case
  // where its lines are lost, and it takes a disk that refuses every write.
  bool noWriteSucceeds = persistent && call == instrument::kWriteFile;
  if (!o.wininitExists) {
    bad << "wininit.ini is gone; ";
  } else if (!noWriteSucceeds) {
    std::vector<std::string> after = support::CrLfLines(o.wininit);
    std::multiset<std::string> have(after.begin(), after.end());
    for (const std::string& line : support::CrLfLines(kWininitText)) {
      auto it = have.find(line);
      if (it == have.end()) {
        bad << "wininit.ini lost \"" << line << "\"; ";
      } else {
        have.erase(it);
      }
    }
    // What was added names this uninstaller, by its short path, or nothing
    // (no short path to be had): never bytes from beyond a text's end.
    for (const std::string& line : have)
      if (line != "NUL=" + o.shortPath && line != "NUL=" && line != "[Rename]" && !line.empty())
        bad << "wininit.ini gained \"" << line << "\"; ";
  }

  // The failure lists hold exactly what failed, as the calls answered. A
  // file or directory is removed by its call by path (DeleteFileA,
  // RemoveDirectoryA) or, where the system has it, through the handle
  // its check opened with the right to delete it (SetFileInformationByHandle
  // with FileDispositionInfo, on the item that open named). It counts as
  // gone when that call, or the last such open, said 2 or 3; as removed
  // when the call succeeded; every other listed item must be listed: one
  // its calls refused, one the check for links left alone
  // (phases/path_check.h), and the program itself when its deletion was
  // never scheduled.
  std::multiset<std::string> files, directories, keys;
  const std::vector<std::string> onItem = ItemsOfEntries(o.journal);
  if (phasesRan) {
    std::map<std::string, bool> doneWith;  // "F" or "D" + path: removed or gone
    for (size_t i = 0; i < o.journal.size(); ++i) {
      const instrument::Entry& e = o.journal[i];
      bool byPath = e.call == instrument::kDeleteFileA || e.call == instrument::kRemoveDirectoryA;
      bool deleteOpen = e.call == instrument::kCreateFileA && !e.numbers.empty() && (e.numbers[0] & OS_DELETE);
      bool disposition = IsDisposition(e);
      if (!byPath && !deleteOpen && !disposition) continue;
      const std::string& path = onItem[i];
      bool isFile = byPath ? e.call == instrument::kDeleteFileA : f.filesSection.count(path) > 0;
      if (!(isFile ? f.filesSection : f.directoriesSection).count(path)) continue;
      u32 err = 0;
      bool failed = deleteOpen ? e.result == (long long)(intptr_t)OS_INVALID_HANDLE : e.result == 0;
      if (failed)
        for (size_t j = i + 1; j < o.journal.size(); ++j)
          if (o.journal[j].call == instrument::kGetLastError) {
            err = (u32)o.journal[j].result;
            break;
          }
      bool gone = err == OS_ERROR_FILE_NOT_FOUND || err == OS_ERROR_PATH_NOT_FOUND;
      std::string key = (isFile ? "F" : "D") + path;
      // An open that succeeded decides nothing yet: its deletion does.
      if (deleteOpen)
        doneWith[key] = failed && gone;
      else
        doneWith[key] = !failed || gone;
    }
    for (const std::string& p : f.package.files)
      if (!doneWith["F" + p]) files.insert(p);
    for (const std::string& p : f.package.directories)
      if (!doneWith["D" + p]) directories.insert(p);
    bool scheduled = false;
    for (const instrument::Entry& e : o.journal)
      if (e.call == instrument::kMoveFileExA || e.call == instrument::kMoveFileExW) scheduled = true;
    if (!scheduled) files.insert(o.module);
  }
  // A key marked for deletion that the removal opened, or that refused the
  // removal's last open of it, and that is still there must be listed,
  // once; nothing else may be.
  std::set<std::string> existing;
  for (const std::string& line : o.final.registry) {
    bool isValue;
    std::string item = registryItem(line, &isValue);
    if (!isValue) existing.insert(item);
  }
  for (const RecordedKey& k : f.keys) {
    if (!k.deleteKey || !existing.count(upper(k.path))) continue;
    bool opened = false, refused = false;
    for (size_t i = phasesAt; i < o.journal.size(); ++i) {
      const instrument::Entry& e = o.journal[i];
      if (e.call != instrument::kRegOpenKeyExA || firstArgument(e.text) != k.name) continue;
      if (!e.faulted && e.result == 0) opened = true;
      refused = e.result == OS_ERROR_ACCESS_DENIED;
    }
    if (opened || refused) keys.insert(k.path);
  }
  auto compare = [&](const char* what, const std::multiset<std::string>& got, const std::multiset<std::string>& want) {
    // Without memory any text can come out short (a path, a line, the
    // terminator of a path), and no routine reports it: the lists are then
    // only as good as the strings, so they are not compared.
    if (got == want || isMemory(call)) return;
    bad << what << " {";
    for (const std::string& s : got) bad << s << ";";
    bad << "} expected {";
    for (const std::string& s : want) bad << s << ";";
    bad << "}; ";
  };
  compare("failedFiles", o.failedFiles, files);
  compare("failedDirectories", o.failedDirectories, directories);
  std::multiset<std::string> foldedKeys;
  for (const std::string& s : o.failedKeys) foldedKeys.insert(upper(s));
  std::multiset<std::string> foldedWant;
  for (const std::string& s : keys) foldedWant.insert(upper(s));
  compare("failedRegistryKeys", foldedKeys, foldedWant);

  // Every changing call of a line loop names the item of the line being
  // handled: one of its section's lines, at or after the last line named,
  // and once per line. A line that could not be read must not be acted on
  // as an earlier line, nor as the empty path.
  {
    std::vector<std::string> shared(f.package.shared.begin(), f.package.shared.end());
    std::vector<std::string> files(f.package.files.begin(), f.package.files.end());
    std::vector<std::string> directories(f.package.directories.begin(), f.package.directories.end());
    std::vector<std::string> copies, targets;
    for (const std::string& line : f.package.backups) {
      size_t tab = line.find('\t');
      targets.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
      copies.push_back(line.substr(0, tab) + " -> " + targets.back());
    }
    auto join = [](std::initializer_list<const std::vector<std::string>*> parts) {
      std::vector<std::string> all;
      for (const std::vector<std::string>* p : parts) all.insert(all.end(), p->begin(), p->end());
      return all;
    };
    const std::vector<std::string> all = join({&shared, &files, &directories});
    // The phases run in section order, so one kind's items are the lines of
    // the sections it serves, one after the other.
    const std::map<Call, std::vector<std::string>> items = {
        {instrument::kRegSetValueExA, shared},
        {instrument::kRegDeleteValueA, shared},  // before the registry phase
        {instrument::kDeleteFileA, join({&shared, &files})},
        {instrument::kSetFileAttributesA, join({&shared, &files, &directories})},
        {instrument::kRemoveDirectoryA, directories},
        {instrument::kCopyFileA, copies},
        {instrument::kSetFileInformationByHandle, all},
        {instrument::kWriteFile, targets},
    };
    // Through a handle: the deletion and the attribute change of the item
    // the handle was opened on, each kind a call of its own; on a backup's
    // target also its emptying and its writes, a line's copy in as many
    // writes as it takes.
    const int kDisposition = instrument::kCallCount, kBasic = instrument::kCallCount + 1;
    const int kTargetEnd = instrument::kCallCount + 2, kTargetBasic = instrument::kCallCount + 3,
              kTargetDeletion = instrument::kCallCount + 4;
    const std::set<std::string> targetSet(targets.begin(), targets.end());
    std::map<int, size_t> last;
    std::set<std::pair<int, size_t>> seen;
    for (size_t i = 0; i < o.journal.size(); ++i) {
      const instrument::Entry& e = o.journal[i];
      int kind = e.call;
      const std::vector<std::string>* lines = nullptr;
      if (e.call == instrument::kSetFileInformationByHandle) {
        if (onItem[i].empty()) continue;  // the probe for the call, on no handle
        kind = IsDisposition(e) ? kDisposition : kBasic;
        if (targetSet.count(onItem[i])) {
          lines = &targets;
          kind = IsDisposition(e)                                                 ? kTargetDeletion
                 : !e.numbers.empty() && e.numbers[0] == OS_FILE_END_OF_FILE_INFO ? kTargetEnd
                                                                                  : kTargetBasic;
        }
      }
      // Writes elsewhere (wininit.ini) are judged by what the tree shows.
      if (e.call == instrument::kWriteFile && !targetSet.count(onItem[i])) continue;
      auto it = items.find(e.call);
      if (it == items.end() || (e.call == instrument::kRegDeleteValueA && i > phasesAt)) continue;
      std::string item = onItem[i];
      if (e.call == instrument::kCopyFileA) {
        size_t second = e.text.find('"', e.text.find('"', e.text.find('"') + 1) + 1);
        item += " -> " + (second == std::string::npos ? std::string() : firstArgument(e.text.substr(second)));
      }
      if (!lines) lines = &it->second;
      size_t index = std::find(lines->begin(), lines->end(), item) - lines->begin();
      std::string what =
          std::string(instrument::CallName(e.call)) + (kind == kDisposition ? " (deletion)" : "") + " \"" + item + "\"";
      if (index == lines->size()) {
        bad << what << " names no line of its section; ";
        continue;
      }
      if (index < last[kind]) bad << what << " goes back to an earlier line; ";
      bool again = !seen.insert({kind, index}).second;
      if (again && !(e.call == instrument::kWriteFile && index == last[kind])) bad << what << " a second time; ";
      last[kind] = index;
    }
  }

  // A backup's target is left as it was, holds its own line's backup copy
  // whole, or is gone (a copy that failed part way takes it away rather
  // than leave part of it): never part of a copy, nor another line's.
  for (size_t i = 0; i < o.targetAfter.size(); ++i) {
    const auto& after = o.targetAfter[i];
    if (after.first && after != o.targetBefore[i] && after.second != o.backupBytes[i])
      bad << "the target " << BackupPaths()[i].second << " holds \"" << after.second << "\"; ";
  }

  // What the run says: "successful" only when every item it names was
  // handled. A file or directory is gone or listed, a key marked for
  // deletion gone or listed, a shared file's count lowered (or its value
  // gone). Where the fault itself told the program that an item was gone
  // (errors 2 and 3), the item counts as handled: the program cannot know
  // better.
  if (phasesRan && o.saidAllRemoved) {
    bool toldGone = error == OS_ERROR_FILE_NOT_FOUND || error == OS_ERROR_PATH_NOT_FOUND;
    std::set<std::string> toldGonePaths;  // folded first arguments of the faulted calls
    bool aKeyToldGone = false;
    for (const instrument::Entry& e : o.journal)
      if (e.faulted && toldGone) {
        toldGonePaths.insert(upper(onItem[&e - &o.journal[0]]));
        if (e.call == instrument::kRegOpenKeyExA) aKeyToldGone = true;
      }
    std::set<std::string> present;
    for (const std::string& line : o.final.tree) present.insert(upper(treePath(line)));
    auto handled = [&](const std::string& path, const std::multiset<std::string>& listed) {
      return !present.count(upper(path)) || listed.count(path) || toldGonePaths.count(upper(path));
    };
    for (const std::string& p : f.filesSection)
      if (!handled(p, o.failedFiles)) bad << "said successful, but " << p << " is there and not listed; ";
    for (const std::string& p : f.directoriesSection)
      if (!handled(p, o.failedDirectories)) bad << "said successful, but " << p << " is there and not listed; ";
    std::set<std::string> existingKeys, listedKeys;
    for (const std::string& line : o.final.registry) {
      bool isValue;
      std::string item = registryItem(line, &isValue);
      if (!isValue) existingKeys.insert(item);
    }
    for (const std::string& k : o.failedKeys) listedKeys.insert(upper(k));
    for (const RecordedKey& k : f.keys)
      if (k.deleteKey && existingKeys.count(upper(k.path)) && !listedKeys.count(upper(k.path)) && !aKeyToldGone)
        bad << "said successful, but the key " << k.path << " is there and not listed; ";
    for (const std::string& p : f.package.shared) {
      std::string value = std::string("HKEY_LOCAL_MACHINE\\") + kSharedDlls + "\\\"" + p + "\"";
      auto countIn = [&](const std::vector<std::string>& dump, bool* found) {
        for (const std::string& line : dump) {
          bool isValue;
          if (upper(registryItem(line, &isValue)) != upper(value) || !isValue) continue;
          *found = true;
          std::string hex = line.substr(line.rfind(' ') + 1);  // the data, byte by byte
          u32 count = 0;
          for (size_t i = 0; i + 1 < hex.size() && i < 8; i += 2)
            count |= (u32)std::stoul(hex.substr(i, 2), nullptr, 16) << (4 * i);
          return count;
        }
        *found = false;
        return 0u;
      };
      bool before, after;
      u32 was = countIn(o.initial.registry, &before), now = countIn(o.final.registry, &after);
      bool lowered = !after || (before && now < was) || (!before && now == 0);
      if (!lowered && !toldGonePaths.count(upper(p)) && !(toldGone && call == instrument::kRegOpenKeyExA))
        bad << "said successful, but the count of " << p << " was not lowered; ";
    }
  }

  // Everything released.
  if (o.blocksLeft != 0) bad << o.blocksLeft << " memory blocks left; ";
  if (o.handlesLeft != 0) bad << o.handlesLeft << " handles left open; ";
  if (o.keysLeft != 0) bad << o.keysLeft << " keys left open; ";
  return bad.str();
}

// The errors each kind is failed with: the ones Windows gives for it.
std::vector<u32> ErrorsFor(Call c) {
  using namespace instrument;
  switch (c) {
    case kGlobalAlloc:
    case kGlobalReAlloc:
      return {OS_ERROR_NOT_ENOUGH_MEMORY};
    case kCreateFileA:
      return {OS_ERROR_ACCESS_DENIED, OS_ERROR_SHARING_VIOLATION, OS_ERROR_FILE_NOT_FOUND};
    case kDeleteFileA:
      return {OS_ERROR_ACCESS_DENIED, OS_ERROR_SHARING_VIOLATION, OS_ERROR_FILE_NOT_FOUND, OS_ERROR_PATH_NOT_FOUND};
    case kRemoveDirectoryA:
      return {OS_ERROR_SHARING_VIOLATION, OS_ERROR_DIR_NOT_EMPTY, OS_ERROR_FILE_NOT_FOUND};
    // The deletion through a handle refused (a read-only file, a folder not
    // empty), the item gone, and the call missing as before Vista.
    case kSetFileInformationByHandle:
      return {OS_ERROR_ACCESS_DENIED, OS_ERROR_DIR_NOT_EMPTY, OS_ERROR_FILE_NOT_FOUND, OS_ERROR_CALL_NOT_IMPLEMENTED};
    case kGetFileAttributesA:
      return {OS_ERROR_ACCESS_DENIED, OS_ERROR_FILE_NOT_FOUND};
    // A disk that fills while a copy or wininit.ini is written.
    case kWriteFile:
      return {OS_ERROR_ACCESS_DENIED, OS_ERROR_DISK_FULL};
    case kCreateProcessA:
      return {OS_ERROR_FILE_NOT_FOUND, OS_ERROR_BAD_EXE_FORMAT};
    case kGetFileVersionInfoSizeA:
      return {OS_ERROR_RESOURCE_TYPE_NOT_FOUND};
    case kRegOpenKeyExA:
    case kRegQueryValueExA:
    case kRegDeleteValueA:
      return {OS_ERROR_ACCESS_DENIED, OS_ERROR_FILE_NOT_FOUND};
    case kRegEnumKeyExA:
      return {OS_ERROR_ACCESS_DENIED, OS_ERROR_NO_MORE_ITEMS};
    case kMsgWaitForMultipleObjects:
    case kGetExitCodeProcess:
      return {OS_ERROR_INVALID_HANDLE};
    case kCreateDialogParamA:
      return {1400};
    default:
      return {OS_ERROR_ACCESS_DENIED};
  }
}

class FaultSweep : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The scratch string of substring lives from its first use to the
    // process's end: make it before any count is taken.
    ByteString warm("x");
    warm.substring(0, 1);
  }
};

TEST_P(FaultSweep, CleanRunHasFailuresInEveryPhase) {
  bool silent = GetParam();
  Outcome o = RunOnce(silent, instrument::kCallCount, 0, 0, false);
  EXPECT_EQ(Judge(o, silent, instrument::kCallCount, 0), "");
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.failedFiles, (std::multiset<std::string>{"C:\\app\\locked.dat"}));
  EXPECT_EQ(o.failedDirectories, (std::multiset<std::string>{"C:\\app\\extra", "C:\\app"}));
  EXPECT_EQ(o.failedKeys,
            (std::multiset<std::string>{"HKEY_CURRENT_USER\\Software\\SweepVendor",
                                        "HKEY_CURRENT_USER\\Software\\SweepVendor\\SweepProduct",
                                        "HKEY_CURRENT_USER\\Software\\SweepVendor\\SweepProduct\\SweepLevel3"}));
  EXPECT_NE(o.wininit, kWininitText) << "the self-removal should have used wininit.ini";
  // The missing target and the one as installed get their backups; the
  // changed one and the one whose backup is lost stay. A silent run
  // restores nothing.
  const std::vector<std::pair<bool, std::string>> restored = {
      {true, "one backup"}, {true, "two backup"}, {true, "three changed"}, {false, ""}};
  EXPECT_EQ(o.targetAfter, silent ? o.targetBefore : restored);
}

const char* EffectName(instrument::Effect effect) {
  return effect == instrument::kShortRead ? "short read" : effect == instrument::kUnterminated ? "unterminated" : "";
}

// Every call of the clean run failing alone, with each error Windows gives
// for it, and each call that can go wrong otherwise (a short read, a text
// without terminator) doing so alone.
void SweepEveryCall(bool silent) {
  Outcome clean = RunOnce(silent, instrument::kCallCount, 0, 0, false);
  u32 counts[instrument::kCallCount] = {};
  for (const instrument::Entry& e : clean.journal) counts[e.call]++;

  int runs = 0, failures = 0;
  auto judge = [&](const Outcome& o, const std::string& what, Call call, u32 error) {
    ++runs;
    std::string broken = Judge(o, silent, call, error);
    if (o.fault.fired != 1) broken += "the fault did not fire once; ";
    if (!broken.empty() && ++failures <= 40) ADD_FAILURE() << what << ": " << broken;
  };
  for (int c = 0; c < instrument::kCallCount; ++c) {
    Call call = (Call)c;
    std::string name = instrument::CallName(call);
    for (u32 nth = 1; nth <= counts[c]; ++nth) {
      if (instrument::CanFail(call))
        for (u32 error : ErrorsFor(call))
          judge(RunOnce(silent, call, nth, error, false),
                name + " #" + std::to_string(nth) + " error " + std::to_string(error), call, error);
      for (instrument::Effect effect : {instrument::kShortRead, instrument::kUnterminated})
        if (instrument::CanAlter(call, effect))
          judge(RunOnce(silent, call, nth, 0, false, effect),
                name + " #" + std::to_string(nth) + " " + EffectName(effect), call, 0);
    }
  }
  EXPECT_GT(runs, 0);
}

void SweepEveryKind(bool silent) {
  Outcome clean = RunOnce(silent, instrument::kCallCount, 0, 0, false);
  std::set<int> reached;
  for (const instrument::Entry& e : clean.journal) reached.insert(e.call);
  for (int c : reached) {
    Call call = (Call)c;
    if (instrument::CanFail(call))
      for (u32 error : ErrorsFor(call)) {
        Outcome o = RunOnce(silent, call, 1, error, true);
        std::string broken = Judge(o, silent, call, error, true);
        EXPECT_EQ(broken, "") << instrument::CallName(call) << " from the first call on, error " << error;
        EXPECT_GE(o.fault.fired, 1u) << instrument::CallName(call);
      }
    for (instrument::Effect effect : {instrument::kShortRead, instrument::kUnterminated})
      if (instrument::CanAlter(call, effect)) {
        Outcome o = RunOnce(silent, call, 1, 0, true, effect);
        EXPECT_EQ(Judge(o, silent, call, 0, true), "")
            << instrument::CallName(call) << " from the first call on, " << EffectName(effect);
      }
  }
}

TEST_P(FaultSweep, EveryCallFailingAloneKeepsTheRules) { SweepEveryCall(GetParam()); }

TEST_P(FaultSweep, EveryKindFailingForGoodKeepsTheRules) { SweepEveryKind(GetParam()); }

// On the tidy machine the clean run removes everything and says so; under
// each fault the summary must tell what the fault left behind.
struct Tidy {
  Tidy() { g_tidy = true; }
  ~Tidy() { g_tidy = false; }
};

TEST_P(FaultSweep, OnATidyMachineTheCleanRunSaysSuccessful) {
  Tidy tidy;
  bool silent = GetParam();
  Outcome o = RunOnce(silent, instrument::kCallCount, 0, 0, false);
  EXPECT_EQ(Judge(o, silent, instrument::kCallCount, 0), "");
  EXPECT_TRUE(o.saidAllRemoved) << o.summary;
  if (!silent) {
    EXPECT_EQ(o.summary, kSummaryDone);
  }
}

TEST_P(FaultSweep, OnATidyMachineEveryCallFailingAloneIsTold) {
  Tidy tidy;
  SweepEveryCall(GetParam());
}

TEST_P(FaultSweep, OnATidyMachineEveryKindFailingForGoodIsTold) {
  Tidy tidy;
  SweepEveryKind(GetParam());
}

// The same sweeps on a system before Vista, whose removal acts by path.
struct BeforeVista {
  BeforeVista() { g_beforeVista = true; }
  ~BeforeVista() { g_beforeVista = false; }
};

TEST_P(FaultSweep, BeforeVistaEveryCallFailingAloneKeepsTheRules) {
  BeforeVista old;
  SweepEveryCall(GetParam());
}

TEST_P(FaultSweep, BeforeVistaOnATidyMachineEveryCallFailingAloneIsTold) {
  BeforeVista old;
  Tidy tidy;
  SweepEveryCall(GetParam());
}

// What the sweep found, each pinned to the one call that shows it.
class OneFault : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    ASSERT_TRUE(instrument::Install());
  }
  void TearDown() override { instrument::Uninstall(); }
};

TEST_F(OneFault, ATerminatorWithoutMemoryIsAnEmptyTextNotAnOpenEnd) {
  ByteString s("abc");
  instrument::Arm(instrument::kGlobalReAlloc, 1, OS_ERROR_NOT_ENOUGH_MEMORY);
  const char* view = s.cStr();
  EXPECT_EQ(instrument::Armed().fired, 1u);
  EXPECT_STREQ(view, "");
  EXPECT_NE((const void*)view, (const void*)s.data);
  EXPECT_EQ(Text(s), "abc");
  EXPECT_STREQ(s.cStr(), "abc") << "the next call has the memory again";
}

TEST_F(OneFault, AFileWhoseSizeCannotBeReadIsNotTakenForEmpty) {
  fake::AddFile("C:\\w.ini", "[boot]\r\n");
  ByteString s("old");
  instrument::Arm(instrument::kSetFilePointer, 1, OS_ERROR_ACCESS_DENIED);
  EXPECT_EQ(s.loadFile("C:\\w.ini", 0, 0), -1);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(fake::OpenHandles(), 0);
}

struct SelfRemovalFault {
  const char* name;
  Call call;
  u32 nth;
  bool persistent;
};

TEST_F(OneFault, SelfRemovalNeverLosesOrMisplacesWininit) {
  const SelfRemovalFault cases[] = {
      {"the write fails after the file was emptied", instrument::kWriteFile, 1, false},
      {"no Windows directory", instrument::kGetWindowsDirectoryA, 1, false},
      {"no memory for anything", instrument::kGlobalReAlloc, 1, true},
      {"the size of the file cannot be read", instrument::kSetFilePointer, 1, false},
  };
  const std::string old = "[boot]\r\nshell=x\r\n[rename]\r\nNUL=C:\\OLD.EXE\r\n";
  for (const SelfRemovalFault& c : cases) {
    fake::Reset();
    fake::SetMoveFileExFails(true);
    fake::AddFile(kModule, "MZ");
    fake::AddFile(kWininit, old);
    std::vector<std::string> tree = fake::ListTree();
    OwnPath module;
    module.ansi.assign(kModule);
    module.ansiExact = true;
    instrument::Arm(c.call, c.nth, OS_ERROR_ACCESS_DENIED, c.persistent);
    ScheduleSelfRemoval(module, false);
    EXPECT_GE(instrument::Armed().fired, 1u) << c.name;
    instrument::Disarm();
    EXPECT_EQ(fake::FileBytes(kWininit), old) << c.name;
    EXPECT_EQ(fake::ListTree(), tree) << c.name << ": no other file written";
  }
}

TEST_F(OneFault, AnEditWithoutMemoryReportsItselfUnfinished) {
  for (const char* file : {"[Rename]\r\nNUL=C:\\OLD.EXE\r\n", "[boot]\r\n", "[Rename]"}) {
    ByteString contents(file);
    ByteString entry("NUL=C:\\NEW.EXE\r\n");
    instrument::Arm(instrument::kGlobalReAlloc, 1, OS_ERROR_NOT_ENOUGH_MEMORY, true);
    bool done = AddRenameEntry(contents, entry);
    instrument::Disarm();
    EXPECT_FALSE(done) << file;
  }
}

TEST_F(OneFault, ASilentRunWithoutMemoryStaysSilent) {
  fake::SetCommandLine("uninstall.exe /Silent /noremove");
  fake::AddFile("C:\\app\\uninstall.exe", pack::BuildUninstaller("MZ", pack::PackageSpec()));
  instrument::Arm(instrument::kGlobalReAlloc, 1, OS_ERROR_NOT_ENOUGH_MEMORY, true);
  EXPECT_EQ(UninstallerMain(nullptr), 0);
  EXPECT_TRUE(fake::MessageBoxes().empty());
  EXPECT_TRUE(fake::PendingDeletions().empty()) << "/NOREMOVE was read as well";
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultSweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Silent" : "Gui"; });

}  // namespace
