// The registry walk in both modes over an arbitrary section, against a small
// in-memory registry whose keys have one-letter names, some of them refusing
// write access or all access. The walk reads the input's own bytes as its
// view, so a read at or past the end is one AddressSanitizer reports.
//
// Checked: every key the walk opens is closed and every block freed; the
// check-only walk changes nothing and makes no call but opening and
// closing; the path stack holds the root alone after each root; the cursor
// never lies beyond the section; the phase (with its hashed line index)
// leaves the registry and the failure list exactly as the walk by hand
// (with its line-by-line comparison) does; no failure line is there twice.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "phases/phases.h"
#include "phases/registry_tree.h"

namespace {

const OsKey kRoots[4] = {OS_HKEY_CLASSES_ROOT, OS_HKEY_CURRENT_USER, OS_HKEY_LOCAL_MACHINE, OS_HKEY_USERS};
const char* const kRootNames[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

void BuildMachine() {
  fake::Reset();
  for (OsKey root : {OS_HKEY_CLASSES_ROOT, OS_HKEY_CURRENT_USER, OS_HKEY_LOCAL_MACHINE}) {
    fake::SetValue(root, "A", "A", OS_REG_SZ, "a");
    fake::SetValue(root, "A", "", OS_REG_SZ, "default");
    fake::SetValue(root, "A\\B", "B", OS_REG_SZ, "b");
    fake::AddKey(root, "A\\B\\C");
    fake::AddKey(root, "A\\C");
    fake::SetValue(root, "B", "A", OS_REG_SZ, "a");
    fake::AddKey(root, "B\\A");
    fake::AddKey(root, "C\\A");
  }
  fake::DenyKey(OS_HKEY_CURRENT_USER, "B", OS_KEY_WRITE & ~OS_KEY_READ);
  fake::DenyKey(OS_HKEY_CURRENT_USER, "C", OS_KEY_ALL_ACCESS);
  fake::DenyKey(OS_HKEY_LOCAL_MACHINE, "A\\B", OS_KEY_WRITE & ~OS_KEY_READ);
  instrument::StartJournal();
}

std::string Text(const ByteString& s) { return std::string((const char*)s.data, s.length); }

// The four roots walked by hand, over the input's bytes as the view.
bool WalkByHand(const uint8_t* data, const ByteString& section, bool checkOnly) {
  i32 cursor = 0;
  bool all = true;
  for (int r = 0; r < 4; ++r) {
    KeyPathStack stack;
    ByteString rootName(kRootNames[r]);
    stack.add(rootName.cStr(), -1);
    i32 before = cursor;
    bool result = WalkKeyRecord(kRoots[r], (const char*)data, section, cursor, checkOnly, checkOnly ? nullptr : &stack);
    FUZZ_CHECK(cursor == -1 || (cursor >= before && (u32)cursor <= section.length),
               "the cursor moves forward inside the section, or marks damage");
    FUZZ_CHECK(stack.count() == 1 && stack.get(0) == (const char*)rootName.data, "the stack holds the root alone");
    FUZZ_CHECK(fake::OpenKeys() == 0, "every key opened is closed");
    all = all && result;
    if (checkOnly && !result) break;
  }
  return all;
}

void CheckLinesUnique() {
  std::set<std::string> seen;
  std::string list = Text(failedRegistryKeys);
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find("\r\n", start);
    FUZZ_CHECK(end != std::string::npos, "every failure line ends in CR LF");
    std::string line = list.substr(start, end - start);
    for (char& c : line) c = (char)ByteString::foldByte((uint8_t)c);
    FUZZ_CHECK(line.compare(0, 5, "HKEY_") == 0, "a failure line starts with its root");
    FUZZ_CHECK(seen.insert(line).second, "no failure line twice");
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int baseline = FuzzBaselineBlocks();
  {
    ByteString section = FuzzString(data, size);

    BuildMachine();
    std::vector<std::string> before = fake::DumpRegistry();
    bool byHand = WalkByHand(data, section, true);
    FUZZ_CHECK(fake::DumpRegistry() == before, "the check changes nothing");
    for (const std::string& call : instrument::Described())
      FUZZ_CHECK(call.compare(0, 14, "RegOpenKeyExA ") == 0 || call.compare(0, 12, "RegCloseKey ") == 0,
                 "the check only opens and closes keys");
    ByteString copy(section);
    FUZZ_CHECK(CheckRegistryAccess(copy) == (size == 0 || byHand), "the pre-check is the walk of all roots");

    failedRegistryKeys.assign((const char*)nullptr);
    BuildMachine();
    WalkByHand(data, section, false);
    std::vector<std::string> walked = fake::DumpRegistry();
    std::string lines = Text(failedRegistryKeys);
    CheckLinesUnique();

    failedRegistryKeys.assign((const char*)nullptr);
    BuildMachine();
    ByteString again(section);
    RemoveRegistryTree(again);
    FUZZ_CHECK(fake::OpenKeys() == 0, "the phase closes every key");
    FUZZ_CHECK(fake::DumpRegistry() == walked, "the phase removes what the walk removes");
    FUZZ_CHECK(Text(failedRegistryKeys) == lines, "the phase lists what the walk lists");
    failedRegistryKeys.assign((const char*)nullptr);
  }
  FUZZ_CHECK(fake::LiveBlocks() == baseline, "every block is freed");
  return 0;
}
