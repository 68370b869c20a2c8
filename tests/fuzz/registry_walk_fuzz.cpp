// The registry walk in both modes over an arbitrary section, against a small
// registry whose keys have one-letter names, some of them refusing write
// access or all access (fuzz_registry.h). The walk reads the input's own
// bytes as its view, so a read at or past the end is one AddressSanitizer
// reports.
//
// Checked: every key the walk opens is closed, no more are open at once than
// a key can lie deep, and every block is freed; the check-only walk changes
// nothing and makes no call but opening and closing; the path stack holds
// the root alone after each root; the cursor never lies beyond the section;
// the pre-check is the check-only walk of the roots; the phase (with its
// hashed line index) leaves the registry and the failure list exactly as the
// walk by hand (with its line-by-line comparison) does; no failure line is
// there twice; a key is deleted only once the walk found it empty, asking
// with a 260-byte name buffer.
#include <string.h>

#include <set>
#include <string>

#include "fuzz_registry.h"
#include "fuzz_support.h"
#include "os/testing/instrument.h"
#include "package/format.h"
#include "phases/phases.h"
#include "phases/registry_tree.h"
#include "support/byte_text.h"

namespace {

const OsTable kTable = fuzzreg::SmallTable();

using support::Text;

// The four roots walked by hand, over the input's bytes as the view.
bool WalkByHand(const uint8_t* data, const ByteString& section, bool checkOnly) {
  i32 cursor = 0;
  bool all = true;
  for (u32 r = 0; r < format::kRootCount; ++r) {
    KeyPathStack stack;
    ByteString rootName(format::kRootNames[r]);
    stack.add(rootName.cStr(), -1);
    i32 before = cursor;
    bool result =
        WalkKeyRecord(format::RootKey(r), (const char*)data, section, cursor, checkOnly, checkOnly ? nullptr : &stack);
    FUZZ_CHECK(cursor == -1 || (cursor >= before && (u32)cursor <= section.length),
               "the cursor moves forward inside the section, or marks damage");
    FUZZ_CHECK(stack.count() == 1 && stack.get(0) == (const char*)rootName.data, "the stack holds the root alone");
    FUZZ_CHECK(fuzzreg::S().open == 0, "every key opened is closed");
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

void CheckDeletions() {
  const fuzzreg::Small& s = fuzzreg::S();
  FUZZ_CHECK(s.deletesOfKeysWithSubkeys == 0, "no key that still has a subkey is asked to be deleted");
  FUZZ_CHECK(s.calls[2] == 0 || s.enumBufferBytes == OS_MAX_PATH, "the walk asks with a 260-byte name buffer");
  FUZZ_CHECK(s.mostOpen <= (int)format::kMaxKeyDepth, "no more keys open at once than a key can lie deep");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (fake::Reset(), true);
  (void)once;
  int baseline = FuzzBaselineBlocks();
  g_os = &kTable;
  {
    ByteString section = FuzzString(data, size);

    fuzzreg::Reset();
    bool byHand = WalkByHand(data, section, true);
    FUZZ_CHECK(fuzzreg::SameState(fuzzreg::S().state, fuzzreg::Machine()), "the check changes nothing");
    const int* calls = fuzzreg::S().calls;
    FUZZ_CHECK(calls[1] == 0 && calls[2] == 0 && calls[3] == 0, "the check only opens and closes keys");
    CheckDeletions();
    ByteString copy(section);
    FUZZ_CHECK(CheckRegistryAccess(copy) == (size == 0 || byHand), "the pre-check is the walk of all roots");

    failedRegistryKeys.assign((const char*)nullptr);
    fuzzreg::Reset();
    WalkByHand(data, section, false);
    CheckDeletions();
    fuzzreg::State walked = fuzzreg::S().state;
    std::string lines = Text(failedRegistryKeys);
    CheckLinesUnique();

    failedRegistryKeys.assign((const char*)nullptr);
    fuzzreg::Reset();
    ByteString again(section);
    RemoveRegistryTree(again);
    FUZZ_CHECK(fuzzreg::S().open == 0, "the phase closes every key");
    FUZZ_CHECK(fuzzreg::SameState(fuzzreg::S().state, walked), "the phase removes what the walk removes");
    FUZZ_CHECK(Text(failedRegistryKeys) == lines, "the phase lists what the walk lists");
    failedRegistryKeys.assign((const char*)nullptr);
  }
  g_os = &g_fakeOs;
  // The fake journals the version query: an input that leaves its journal
  // longer looks to libFuzzer like one that leaks, and costs a leak scan.
  instrument::StartJournal();
  FUZZ_CHECK(fake::LiveBlocks() == baseline, "every block is freed");
  return 0;
}
