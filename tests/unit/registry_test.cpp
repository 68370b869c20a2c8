// The registry section's walk against the in-memory registry: both passes,
// the failure lines, damaged sections and the path stack.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/writer.h"
#include "phases/phases.h"
#include "phases/registry_tree.h"
#include "support/builders.h"
#include "support/byte_text.h"

namespace {

using pack::RegKey;
using pack::RegValue;
using support::Key;

const u32 kReadWrite = OS_KEY_READ | OS_KEY_WRITE;
// Taking out the bits shared with OS_KEY_READ matters: a denial of 131103 - 131097 = 6 refuses the
// read-and-write open but lets the read-only one through. Denying all of OS_KEY_WRITE would refuse
// both.
const u32 kWriteOnlyBits = OS_KEY_WRITE & ~OS_KEY_READ;  // refused: KEY_READ still opens

// The format's fixture: the 79 bytes of a section for HKCU\Software\Demo
// with its value Path, Software kept.
const unsigned char kWorkedExample[79] = {
    0, 0, 0, 0, 0,   0,   0,   0,                           // HKCR: no values, no subkeys
    0, 0, 0, 0, 0,   0,   0,   1,                           // HKCU: no values, one subkey
    0, 0, 0, 0, 'S', 'o', 'f', 't', 'w', 'a', 'r', 'e', 0,  // keep, Software
    0, 0, 0, 0, 0,   0,   0,   1,                           // Software: no values, one subkey
    0, 0, 0, 1, 'D', 'e', 'm', 'o', 0,                      // delete once empty, Demo
    0, 0, 0, 1, 'P', 'a', 't', 'h', 0,   0,   0,   0,   1,  // Demo: one value, Path, delete
    0, 0, 0, 0,                                             // Demo: no subkeys
    0, 0, 0, 0, 0,   0,   0,   0,                           // HKLM
    0, 0, 0, 0, 0,   0,   0,   0,                           // HKU
};

// The length is given explicitly because the array is full of zero bytes; taken as a C string it
// would end at its first byte.
std::string workedExample() { return std::string((const char*)kWorkedExample, sizeof kWorkedExample); }

// A section with records under HKEY_CURRENT_USER only.
std::string CurrentUser(std::vector<RegKey> subkeys, std::vector<RegValue> values = {}) {
  // Index 1 is HKEY_CURRENT_USER, in the order of kRoots. The three roots left empty still take
  // eight zero bytes each, so this record starts at offset 8 and 16 bytes follow it; tests below
  // count on both numbers.
  pack::RegRoots roots;
  roots.root[1].values = std::move(values);
  roots.root[1].subkeys = std::move(subkeys);
  return pack::EncodeRegistrySection(roots);
}

// The bytes go in with their length, so embedded zeros survive. Empty input leaves the ByteString
// as constructed, which is the empty section the phases are tested with.
ByteString Section(const std::string& bytes) {
  ByteString s;
  if (!bytes.empty()) s.append(bytes.data(), (u32)bytes.size());
  return s;
}

// The list is a process-wide string in which each path ends in CR LF, in the order the walk gave
// up on the keys.
std::string failedKeys() { return support::Text(failedRegistryKeys); }

// The registry calls the walk made, as the fake describes them.
std::vector<std::string> RegistryCalls() {
  std::vector<std::string> calls;
  // The journal also holds calls such as GetVersionExA. Keeping only the Reg lines, in call order,
  // lets tests compare the whole sequence.
  for (const std::string& line : instrument::Described())
    if (line.compare(0, 3, "Reg") == 0) calls.push_back(line);
  return calls;
}

// Matching by prefix lets a caller choose how much to pin down: "RegDeleteKeyA" counts every
// attempt, while a full line ending in "= 0" counts only the successes on one key.
int CountCalls(const std::string& prefix) {
  int n = 0;
  for (const std::string& line : RegistryCalls()) n += line.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// This is the order of the root records in a section, so index r picks the handle, the name and
// the record alike. The two arrays must stay in step.
const OsKey kRoots[4] = {OS_HKEY_CLASSES_ROOT, OS_HKEY_CURRENT_USER, OS_HKEY_LOCAL_MACHINE, OS_HKEY_USERS};
// These become the bottom item of the path stack and therefore the start of each failure line,
// spelled in full.
const char* const kRootNames[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

// Both passes' walks done by hand, root by root, over a view that holds the
// section's bytes and nothing after them: any read at or past the end is
// one that AddressSanitizer reports.
struct Walk {
  // A root that is not walked keeps true, so after an early stop these have to be read together
  // with the roots count.
  bool results[4] = {true, true, true, true};
  // Where the walk stood after each root's record: an offset into the section, or -1 once damage
  // was met. Roots not walked keep 0.
  i32 cursors[4] = {0, 0, 0, 0};
  int roots = 0;  // root records walked
};

// Runs WalkKeyRecord on the four roots in section order and keeps what each call returned and
// where it left the cursor. Every root walked must also leave its path stack balanced.
Walk WalkRoots(const std::string& bytes, bool checkOnly) {
  ByteString section = Section(bytes);
  // The block is exactly as long as the section, with no terminator, so a read one byte too far
  // leaves the allocation. An empty section gets a block of no bytes, where any read is out of
  // bounds.
  std::unique_ptr<char[]> view(new char[bytes.size()]);
  if (!bytes.empty()) memcpy(view.get(), bytes.data(), bytes.size());
  Walk w;
  // One cursor runs through all four roots, since each record starts where the one before it
  // ended. Damage sets it to -1, and it stays so for the roots that follow.
  i32 cursor = 0;
  for (int r = 0; r < 4; ++r) {
    // Each root gets a fresh stack. It stores pointers, not copies, so rootName has to stay alive
    // and unchanged for the whole walk.
    KeyPathStack stack;
    ByteString rootName(kRootNames[r]);
    stack.add(rootName.cStr(), -1);
    // The check writes no failure lines and so needs no path; only the removal is handed the
    // stack.
    w.results[r] = WalkKeyRecord(kRoots[r], view.get(), section, cursor, checkOnly, checkOnly ? nullptr : &stack);
    w.cursors[r] = cursor;
    w.roots = r + 1;
    EXPECT_EQ(stack.count(), 1) << "every push has its pop";
    // A refusal ends the check at that root, while the removal goes on through all four whatever
    // each one returned.
    if (checkOnly && !w.results[r]) break;
  }
  return w;
}

// A table of OS calls with some entries replaced, in force while it lives.
struct Override {
  // Starting from a copy of the fake's table keeps every entry that a test does not replace
  // working as usual.
  OsTable table = g_fakeOs;
  Override() = default;
  // Kept apart from construction so that a test can fill in its entries first. g_os then points
  // into this object, which must stay in place until it is destroyed.
  void install() { g_os = &table; }
  // Restoring here covers a test that leaves early through an ASSERT as well.
  ~Override() { g_os = &g_fakeOs; }
};

// Each test starts with a reset fake and an empty failure list. Afterwards the fixture compares
// open keys and live blocks with the state at the start, so a leak on any path a test takes makes
// that test fail.
class RegistryWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    // Assigning null empties the list. It outlives single tests, so lines from an earlier one
    // would otherwise show up in this one.
    failedRegistryKeys.assign((const char*)nullptr);
    ByteString().substring(0, 0);  // the process-wide scratch exists from here on
    // Taken last, so that the scratch block made just above is in the count both before and after
    // the test.
    blocks_ = fake::LiveBlocks();
  }
  void TearDown() override {
    g_os = &g_fakeOs;
    EXPECT_EQ(fake::OpenKeys(), 0) << "every key the walk opened is closed";
    // The list has to be emptied before the blocks are counted, or the text of its lines would
    // look like a leak.
    failedRegistryKeys.assign((const char*)nullptr);
    EXPECT_EQ(fake::LiveBlocks(), blocks_) << "every block the walk took is freed";
  }

  // Goes through the phase's own entry function, unlike WalkRoots, so its handling of the four
  // roots is tested too. Lines it adds stay in failedRegistryKeys until something clears them.
  void Remove(const std::string& bytes) {
    ByteString section = Section(bytes);
    RemoveRegistryTree(section);
  }
  // The phase's own check. It asks for the Windows version before it opens any key, so its answer
  // depends on the platform the fake reports.
  bool Check(const std::string& bytes) {
    ByteString section = Section(bytes);
    return CheckRegistryAccess(section);
  }

  int blocks_ = 0;
};

// Ties the bytes written out by hand to the encoder that the other tests build their sections
// with; a change of layout on one side alone shows up here.
TEST_F(RegistryWalk, TheWorkedExampleIsWhatTheWriterEncodes) {
  EXPECT_EQ(CurrentUser({Key(0, "Software", {}, {Key(1, "Demo", {{"Path", 1}})})}), workedExample());
}

TEST_F(RegistryWalk, WorkedExampleInDeleteMode) {
  fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\Demo", "Path", OS_REG_SZ, "C:\\demo");
  fake::SetValue(OS_HKEY_CURRENT_USER, "Software", "Other", OS_REG_SZ, "stays");
  Walk w = WalkRoots(workedExample(), false);
  // The empty HKCR record ends at 8. HKCU takes 8 for its counts, 13 for flag and "Software", 8
  // for counts, 9 for flag and "Demo", 13 for the value count and Path, and 4 for the subkey
  // count: 55 bytes, ending at 63. HKLM and HKU add 8 each.
  EXPECT_EQ(std::vector<i32>(w.cursors, w.cursors + 4), (std::vector<i32>{8, 63, 71, 79}));
  // The order matters. The listed value goes first, then enumeration answering 259, no more items,
  // shows that no subkey is left, then Demo's handle is closed, and only then is Demo deleted
  // through its parent, which must still be open. Software has flag 0, so it is closed without
  // being enumerated.
  EXPECT_EQ(RegistryCalls(), (std::vector<std::string>{
                                 "RegOpenKeyExA HKEY_CURRENT_USER \"Software\" 131103 = 0",
                                 "RegOpenKeyExA HKEY_CURRENT_USER\\SOFTWARE \"Demo\" 131103 = 0",
                                 "RegDeleteValueA HKEY_CURRENT_USER\\SOFTWARE\\DEMO \"Path\" = 0",
                                 "RegEnumKeyExA HKEY_CURRENT_USER\\SOFTWARE\\DEMO 0 = 259",
                                 "RegCloseKey HKEY_CURRENT_USER\\SOFTWARE\\DEMO = 0",
                                 "RegDeleteKeyA HKEY_CURRENT_USER\\SOFTWARE \"Demo\" = 0",
                                 "RegCloseKey HKEY_CURRENT_USER\\SOFTWARE = 0",
                             }));
  EXPECT_FALSE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Software\\Demo"));
  EXPECT_TRUE(fake::ValueExists(OS_HKEY_CURRENT_USER, "Software", "Other"));
  EXPECT_EQ(failedKeys(), "");

  // The phase itself does the same.
  fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\Demo", "Path", OS_REG_SZ, "C:\\demo");
  // Starts the journal afresh, so the count below covers the phase's run and not the walk done by
  // hand above.
  instrument::StartJournal();
  Remove(workedExample());
  EXPECT_EQ(CountCalls("RegDeleteKeyA HKEY_CURRENT_USER\\SOFTWARE \"Demo\" = 0"), 1);
  EXPECT_FALSE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Software\\Demo"));
}

TEST_F(RegistryWalk, WorkedExampleInCheckOnlyMode) {
  fake::SetValue(OS_HKEY_CURRENT_USER, "Software\\Demo", "Path", OS_REG_SZ, "C:\\demo");
  std::vector<std::string> before = fake::DumpRegistry();
  Walk w = WalkRoots(workedExample(), true);
  // The cursors match those of the removal: the check steps over the same flags, names and counts
  // although it changes nothing.
  EXPECT_EQ(std::vector<i32>(w.cursors, w.cursors + 4), (std::vector<i32>{8, 63, 71, 79}));
  EXPECT_EQ(std::vector<bool>(w.results, w.results + 4), std::vector<bool>(4, true));
  // The check opens each key with the same access the removal will ask for, so a refusal comes to
  // light before anything has been deleted. It neither enumerates nor deletes.
  EXPECT_EQ(RegistryCalls(), (std::vector<std::string>{
                                 "RegOpenKeyExA HKEY_CURRENT_USER \"Software\" 131103 = 0",
                                 "RegOpenKeyExA HKEY_CURRENT_USER\\SOFTWARE \"Demo\" 131103 = 0",
                                 "RegCloseKey HKEY_CURRENT_USER\\SOFTWARE\\DEMO = 0",
                                 "RegCloseKey HKEY_CURRENT_USER\\SOFTWARE = 0",
                             }));
  EXPECT_TRUE(Check(workedExample()));
  EXPECT_EQ(fake::DumpRegistry(), before);
  EXPECT_EQ(failedKeys(), "");
}

TEST_F(RegistryWalk, EmptySectionsAndEmptyRecordsMakeNoRegistryCall) {
  EXPECT_TRUE(Check(""));
  Remove("");
  // One entry for two calls: the check asks for the version even when the section is empty, and
  // the removal does not ask at all.
  EXPECT_EQ(instrument::Described(), (std::vector<std::string>{"GetVersionExA size=148"}));

  instrument::StartJournal();
  // Four roots, each with a 4-byte value count and a 4-byte subkey count, all zero: 4 * 8 = 32.
  std::string zeros(32, '\0');
  for (bool checkOnly : {true, false}) {
    Walk w = WalkRoots(zeros, checkOnly);
    EXPECT_EQ(w.cursors[3], 32) << checkOnly;
    EXPECT_EQ(w.roots, 4) << checkOnly;
  }
  EXPECT_TRUE(Check(zeros));
  Remove(zeros);
  EXPECT_EQ(RegistryCalls(), std::vector<std::string>());
}

TEST_F(RegistryWalk, OnlyExactlyOneDeletesAValueAndAnyNonZeroDeletesAKey) {
  // A value goes only when its flag equals 1, a key when its flag is anything but 0. So 2 spares
  // the value and deletes the key, and 0x80000000, negative when read as signed, behaves the same.
  struct Case {
    uint32_t flag;
    bool valueGoes, keyGoes;
  } cases[] = {
      {0, false, false}, {1, true, true}, {2, false, true}, {0x80000000u, false, true}, {0xFFFFFFFFu, false, true}};
  for (const Case& c : cases) {
    fake::Reset();
    // This value is not in the section. It shows that a key with leftover values still counts as
    // empty; only a remaining subkey holds it back.
    fake::SetValue(OS_HKEY_CURRENT_USER, "Flagged", "Value", OS_REG_SZ, "v");
    fake::SetValue(OS_HKEY_CURRENT_USER, "Holder", "Value", OS_REG_SZ, "v");
    // Holder has flag 0 so that the key survives and its value can be looked at on its own.
    Remove(CurrentUser({Key(c.flag, "Flagged"), Key(0, "Holder", {{"Value", c.flag}})}));
    EXPECT_EQ(fake::KeyExists(OS_HKEY_CURRENT_USER, "Flagged"), !c.keyGoes) << c.flag;
    EXPECT_EQ(fake::ValueExists(OS_HKEY_CURRENT_USER, "Holder", "Value"), !c.valueGoes) << c.flag;
    EXPECT_EQ(failedKeys(), "") << c.flag;
  }
}

TEST_F(RegistryWalk, AnEmptyValueNameDeletesTheDefaultValue) {
  fake::SetValue(OS_HKEY_CURRENT_USER, "App", "", OS_REG_SZ, "default");
  fake::SetValue(OS_HKEY_CURRENT_USER, "App", "Named", OS_REG_SZ, "named");
  Remove(CurrentUser({Key(0, "App", {{"", 1}})}));
  EXPECT_FALSE(fake::ValueExists(OS_HKEY_CURRENT_USER, "App", ""));
  EXPECT_TRUE(fake::ValueExists(OS_HKEY_CURRENT_USER, "App", "Named"));
}

TEST_F(RegistryWalk, AnEmptySubkeyNameNeverDeletesTheKeyAroundIt) {
  // "" opens Keep itself; deleting it would remove a key marked to stay.
  fake::SetValue(OS_HKEY_CURRENT_USER, "Keep", "Value", OS_REG_SZ, "v");
  // The inner entry is marked for deletion, yet only its value is removed. The key is not reported
  // as left behind either.
  Remove(CurrentUser({Key(0, "Keep", {}, {Key(1, "", {{"Value", 1}})})}));
  EXPECT_TRUE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Keep"));
  EXPECT_FALSE(fake::ValueExists(OS_HKEY_CURRENT_USER, "Keep", "Value"));
  EXPECT_EQ(CountCalls("RegDeleteKeyA"), 0);
  EXPECT_EQ(failedKeys(), "");
}

TEST_F(RegistryWalk, AMissingKeysRecordsAreSkippedWholeAndTheSiblingIsHandled) {
  // The missing key's records name a key and values that exist at the
  // level above: read at the wrong level, they would be acted on.
  fake::SetValue(OS_HKEY_CURRENT_USER, "Present", "Value", OS_REG_SZ, "v");
  fake::SetValue(OS_HKEY_CURRENT_USER, "", "RootValue", OS_REG_SZ, "r");
  // Every level repeats names from the level above. If a skip stopped one record early, Present or
  // RootValue would be handled as part of the wrong key and the checks below would notice.
  RegKey missing = Key(1, "Missing", {{"RootValue", 1}},
                       {Key(1, "Deeper", {{"Value", 1}}, {Key(1, "Present", {{"Value", 1}}, {Key(1, "Deepest")})})});
  std::string bytes = CurrentUser({missing, Key(1, "Present", {{"Value", 1}})});
  // The check has to come first, because the removal deletes Present and the second open would
  // then no longer succeed.
  for (bool checkOnly : {true, false}) {
    instrument::StartJournal();
    Walk w = WalkRoots(bytes, checkOnly);
    EXPECT_TRUE(w.results[1]);
    EXPECT_EQ(w.cursors[3], (i32)bytes.size());
    // Result 2 is file not found. A missing key is no refusal, so neither pass fails over it and
    // no line is written.
    EXPECT_EQ(CountCalls("RegOpenKeyExA HKEY_CURRENT_USER \"Missing\" 131103 = 2"), 1);
    EXPECT_EQ(CountCalls("RegOpenKeyExA HKEY_CURRENT_USER \"Present\" 131103 = 0"), 1);
  }
  EXPECT_EQ(RegistryCalls().size(), 6u);  // the two opens, then Value, the test, close and delete
  EXPECT_FALSE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Present"));
  EXPECT_TRUE(fake::ValueExists(OS_HKEY_CURRENT_USER, "", "RootValue"));
  EXPECT_EQ(failedKeys(), "");
}

TEST_F(RegistryWalk, AnUnlistedSubkeyKeepsEveryEnclosingMarkedKeyEachWithItsLine) {
  // Unlisted does not appear in the section, so the walk can learn of it only by enumerating
  // Cache.
  fake::AddKey(OS_HKEY_CURRENT_USER, "Vendor\\Product\\Cache\\Unlisted");
  fake::SetValue(OS_HKEY_CURRENT_USER, "Vendor\\Product\\Cache", "Size", OS_REG_DWORD, "1234");
  // Vendor and Cache are marked, Product is kept: two lines, the deepest first.
  Remove(CurrentUser({Key(1, "Vendor", {}, {Key(0, "Product", {}, {Key(1, "Cache", {{"Size", 1}})})})}));
  // Product stays as well, but its flag is 0, so staying is what was asked for and it gets no
  // line.
  EXPECT_EQ(failedKeys(), "HKEY_CURRENT_USER\\Vendor\\Product\\Cache\r\nHKEY_CURRENT_USER\\Vendor\r\n");
  EXPECT_TRUE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Vendor\\Product\\Cache\\Unlisted"));
  // Values are deleted before the key is tested for subkeys, so a listed value goes even when its
  // key has to stay.
  EXPECT_FALSE(fake::ValueExists(OS_HKEY_CURRENT_USER, "Vendor\\Product\\Cache", "Size"));
}

// On the Windows 95 family RegDeleteKeyA takes a key's subkeys with it, so the call itself cannot
// be relied on to refuse. The walk has to find out first, and this test looks at what was asked,
// not just at what remained.
TEST_F(RegistryWalk, AKeyThatStillHasASubkeyIsNeverAskedToBeDeleted) {
  fake::AddKey(OS_HKEY_CURRENT_USER, "Vendor\\Product\\Cache\\Unlisted");
  fake::AddKey(OS_HKEY_CURRENT_USER, "Vendor\\Empty");
  ASSERT_TRUE(instrument::Install());
  instrument::StartJournal();
  Remove(CurrentUser({Key(1, "Vendor", {}, {Key(1, "Product", {}, {Key(1, "Cache")}), Key(1, "Empty")})}));
  std::vector<std::string> deleted;
  // Counts the enumerations. Index 0 is enough for the question, since a single subkey already
  // settles that the key stays.
  int asked = 0;
  for (const instrument::Entry& e : instrument::Journal()) {
    if (e.call == instrument::kRegDeleteKeyA) deleted.push_back(e.text);
    if (e.call != instrument::kRegEnumKeyExA) continue;
    ++asked;
    ASSERT_GE(e.numbers.size(), 2u);
    EXPECT_EQ(e.numbers[0], 0) << "index";
    EXPECT_EQ(e.numbers[1], 260) << "the name buffer's length";
  }
  instrument::Uninstall();
  // One question for each marked key: Cache, Product, Empty and Vendor. Empty is deleted before
  // Vendor is asked about, but Product still keeps Vendor.
  EXPECT_EQ(asked, 4);
  // Cache, Product and Vendor still hold a subkey once their records are
  // walked: only Empty goes.
  EXPECT_EQ(deleted, std::vector<std::string>{" \"Empty\""});
  // The lines come out as the walk climbs back up, so a child stands before its parent.
  EXPECT_EQ(failedKeys(),
            "HKEY_CURRENT_USER\\Vendor\\Product\\Cache\r\nHKEY_CURRENT_USER\\Vendor\\Product\r\n"
            "HKEY_CURRENT_USER\\Vendor\r\n");
}

TEST_F(RegistryWalk, ASectionEndingWithTheSmallestSubkeyEntriesIsWellFormed) {
  // The smallest subkey entry is 13 bytes: a flag, an empty name and two
  // empty counts. Sections that end with one, and with ten of them, are read
  // whole, and the key around the entries is deleted.
  for (size_t entries : {1u, 10u}) {
    fake::AddKey(OS_HKEY_USERS, "Around");
    pack::RegRoots roots;
    // HKEY_USERS is the last root, so after Around's subkey count exactly 13 * entries bytes
    // remain: 13 or 130. This is the edge at which a count only just fits, and a test that is one
    // byte too strict would reject the section.
    roots.root[3].subkeys = {Key(1, "Around", {}, std::vector<RegKey>(entries, Key(1, "")))};
    std::string bytes = pack::EncodeRegistrySection(roots);
    ASSERT_EQ(bytes.substr(bytes.size() - 13), std::string("\0\0\0\1\0\0\0\0\0\0\0\0\0", 13));
    Walk w = WalkRoots(bytes, false);
    EXPECT_EQ(w.cursors[3], (i32)bytes.size()) << entries;
    EXPECT_FALSE(fake::KeyExists(OS_HKEY_USERS, "Around")) << entries;
    EXPECT_EQ(failedKeys(), "") << entries;
  }
}

TEST_F(RegistryWalk, OnePathLeftTwiceInAnyLetterCaseGivesOneLineAsFirstWritten) {
  fake::AddKey(OS_HKEY_CURRENT_USER, "Software\\Demo\\Unlisted");
  // Registry names ignore case, so both entries lead to the same key. It stays because of
  // Unlisted, and the second attempt must find the first one's line despite its different
  // spelling.
  std::string bytes = CurrentUser({Key(0, "Software", {}, {Key(1, "Demo")}), Key(0, "SOFTWARE", {}, {Key(1, "dEMO")})});
  Remove(bytes);
  EXPECT_EQ(failedKeys(), "HKEY_CURRENT_USER\\Software\\Demo\r\n");
  // A later pass meets the line already in the list.
  Remove(bytes);
  EXPECT_EQ(failedKeys(), "HKEY_CURRENT_USER\\Software\\Demo\r\n");
}

TEST_F(RegistryWalk, ManyFailureLinesAreEachWrittenOnce) {
  // More lines than the index starts with room for, each path twice.
  std::vector<RegKey> keys;
  std::string expected;
  // Each key keeps an unlisted subkey and so cannot go. Key1 is also the beginning of Key10 to
  // Key19, so paths must be told apart by their whole text.
  for (int i = 0; i < 300; ++i) {
    std::string name = "Key" + std::to_string(i);
    fake::AddKey(OS_HKEY_CURRENT_USER, name + "\\Unlisted");
    keys.push_back(Key(1, name));
    expected += "HKEY_CURRENT_USER\\" + name + "\r\n";
  }
  // The same 300 paths in upper case. They must add nothing, which leaves 300 lines for 600
  // entries, in the order and spelling of the first round.
  for (int i = 0; i < 300; ++i) keys.push_back(Key(1, "KEY" + std::to_string(i)));
  Remove(CurrentUser(keys));
  EXPECT_EQ(failedKeys(), expected);
}

TEST_F(RegistryWalk, AKeyThatCannotBeDeletedGetsItsLine) {
  fake::AddKey(OS_HKEY_CURRENT_USER, "Stubborn");
  fake::AddKey(OS_HKEY_CURRENT_USER, "Willing");
  Override o;
  // Only Stubborn is refused and everything else is passed on to the fake, so the key has no
  // subkey and the failure comes from the delete call alone.
  o.table.RegDeleteKeyA = [](OsKey key, const char* sub) -> long {
    if (std::string(sub) == "Stubborn") return OS_ERROR_ACCESS_DENIED;
    return g_fakeOs.RegDeleteKeyA(key, sub);
  };
  o.install();
  Remove(CurrentUser({Key(1, "Stubborn"), Key(1, "Willing")}));
  EXPECT_EQ(failedKeys(), "HKEY_CURRENT_USER\\Stubborn\r\n");
  // A failed deletion does not end the parent's record; the sibling after it is still handled.
  EXPECT_FALSE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Willing"));
}

// The key stays, so it is listed like any key that stays: a run that said
// nothing of it would call itself successful.
TEST_F(RegistryWalk, WithoutTheNameBufferAKeyIsClosedLeftAndListed) {
  fake::AddKey(OS_HKEY_CURRENT_USER, "App");
  Override o;
  // The request for 260 bytes is the name buffer used for enumerating. Only that size fails, so
  // the walk's other allocations go on as usual.
  o.table.GlobalAlloc = [](u32 flags, u32 bytes) -> OsHandle {
    return bytes == 260 ? nullptr : g_fakeOs.GlobalAlloc(flags, bytes);
  };
  o.install();
  Remove(CurrentUser({Key(1, "App")}));
  EXPECT_TRUE(fake::KeyExists(OS_HKEY_CURRENT_USER, "App"));
  // Without the buffer the walk cannot ask whether a subkey is left, and so it must not delete the
  // key.
  EXPECT_EQ(CountCalls("RegEnumKeyExA"), 0);
  EXPECT_EQ(CountCalls("RegCloseKey HKEY_CURRENT_USER\\APP = 0"), 1);
  EXPECT_EQ(failedKeys(), "HKEY_CURRENT_USER\\App\r\n");
}

TEST_F(RegistryWalk, APushWithoutMemoryStillWritesTheRightPath) {
  fake::AddKey(OS_HKEY_CURRENT_USER, "Outer\\Inner\\Unlisted");
  // The stack grows to three items (root, Outer, Inner) right after Outer
  // is opened: that growth fails.
  static bool failNextGrowth;
  // The table holds plain function pointers, so the two lambdas cannot capture anything and share
  // this static instead. It is set here because a static keeps its value from an earlier run of
  // the test.
  failNextGrowth = false;
  Override o;
  o.table.RegOpenKeyExA = [](OsKey key, const char* sub, u32 options, u32 access, OsKey* result) -> long {
    // True only from Outer's open until the next open, which limits the failure to what happens in
    // between.
    failNextGrowth = std::string(sub) == "Outer";
    return g_fakeOs.RegOpenKeyExA(key, sub, options, access, result);
  };
  o.table.GlobalReAlloc = [](OsHandle mem, u32 bytes, u32 flags) -> OsHandle {
    // The size singles out the growth to three pointers. The flag is cleared before returning, so
    // just one request fails.
    if (failNextGrowth && bytes == 3 * sizeof(const char*)) {
      failNextGrowth = false;
      return nullptr;
    }
    return g_fakeOs.GlobalReAlloc(mem, bytes, flags);
  };
  o.install();
  Walk w = WalkRoots(CurrentUser({Key(1, "Outer", {}, {Key(1, "Inner")})}), false);
  // Inner never got onto the stack, yet its line has to name it. Outer's line then shows that no
  // pop took away an item that was still needed, as does the count that WalkRoots tests after each
  // root.
  EXPECT_EQ(failedKeys(), "HKEY_CURRENT_USER\\Outer\\Inner\r\nHKEY_CURRENT_USER\\Outer\r\n");
  EXPECT_EQ(w.roots, 4);
}

// --- denied access

class DeniedAccess : public RegistryWalk {
 protected:
  // HKCU\Locked with a subkey Below; what is refused varies.
  void SetUp() override {
    // The base class resets the registry, so it has to run before the keys are added.
    RegistryWalk::SetUp();
    fake::SetValue(OS_HKEY_CURRENT_USER, "Locked", "Value", OS_REG_SZ, "v");
    fake::SetValue(OS_HKEY_CURRENT_USER, "Locked\\Below", "Value", OS_REG_SZ, "v");
    // A key under a later root shows whether the walk gets past a refusal under HKEY_CURRENT_USER.
    fake::AddKey(OS_HKEY_LOCAL_MACHINE, "Later");
  }
};

TEST_F(DeniedAccess, TheCheckGoesOnBelowAKeyThatOnlyRefusesWriting) {
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Locked", kWriteOnlyBits);
  std::string bytes = CurrentUser({Key(1, "Locked", {}, {Key(1, "Below", {{"Value", 1}})})});
  Walk w = WalkRoots(bytes, true);
  EXPECT_TRUE(w.results[1]);
  // Result 5 is access denied. Locked lists no values, so nothing has to be written in it and the
  // second, read-only open is enough to reach Below, which is then opened for reading and writing
  // as usual.
  EXPECT_EQ(RegistryCalls(), (std::vector<std::string>{
                                 "RegOpenKeyExA HKEY_CURRENT_USER \"Locked\" 131103 = 5",
                                 "RegOpenKeyExA HKEY_CURRENT_USER \"Locked\" 131097 = 0",
                                 "RegOpenKeyExA HKEY_CURRENT_USER\\LOCKED \"Below\" 131103 = 0",
                                 "RegCloseKey HKEY_CURRENT_USER\\LOCKED\\BELOW = 0",
                                 "RegCloseKey HKEY_CURRENT_USER\\LOCKED = 0",
                             }));
  EXPECT_TRUE(Check(bytes));

  // Below it the check still fails where a key refuses what it needs.
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Locked\\Below", kWriteOnlyBits);
  // Below does list a value, so reading alone will not do there and the refusal counts.
  EXPECT_FALSE(Check(bytes));
}

TEST_F(DeniedAccess, TheCheckFailsAtOnceWhenTheRefusingKeyListsValues) {
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Locked", kWriteOnlyBits);
  // The flag makes no difference: even with 0 or 2, which would leave the value alone, a value
  // count above 0 is enough for the refusal to fail the check.
  for (uint32_t flag : {0u, 1u, 2u}) {
    instrument::StartJournal();
    std::string bytes = CurrentUser({Key(1, "Locked", {{"Value", flag}}, {Key(1, "Below")}), Key(1, "Sibling")});
    Walk w = WalkRoots(bytes, true);
    EXPECT_FALSE(w.results[1]) << flag;
    EXPECT_EQ(w.roots, 2) << flag;  // the later roots are not walked
    // The 16 bytes are the empty HKLM and HKU records. Below and Sibling are stepped over without
    // being opened, so the cursor is valid even though the result is false.
    EXPECT_EQ(w.cursors[1], (i32)bytes.size() - 16) << "the cursor stands after the record";
    EXPECT_EQ(RegistryCalls(), (std::vector<std::string>{"RegOpenKeyExA HKEY_CURRENT_USER \"Locked\" 131103 = 5"}))
        << flag;
  }
}

TEST_F(DeniedAccess, TheCheckFailsWhenReadingIsRefusedToo) {
  // With no values listed the walk tries again for reading only; denying everything makes that
  // second open fail too.
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Locked", OS_KEY_ALL_ACCESS);
  std::string bytes = CurrentUser({Key(1, "Locked", {}, {Key(1, "Below")})});
  instrument::StartJournal();
  EXPECT_FALSE(Check(bytes));
  EXPECT_EQ(RegistryCalls(), (std::vector<std::string>{
                                 "RegOpenKeyExA HKEY_CURRENT_USER \"Locked\" 131103 = 5",
                                 "RegOpenKeyExA HKEY_CURRENT_USER \"Locked\" 131097 = 5",
                             }));
}

TEST_F(DeniedAccess, APeekBeyondTheEndTriesReadingOnly) {
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Locked", kWriteOnlyBits);
  // The section ends right after the name, or two bytes into the record:
  // the peek yields -1. A count read as negative is not above 0 either. (The
  // missing key first makes room for two entries, so that the subkey count
  // itself still fits.)
  std::string full = CurrentUser({Key(0, "AnEarlierKeyWithALongName"), Key(1, "Locked")});
  // Six letters and the NUL: the offset where Locked's own record starts, with its value count
  // first.
  size_t record = full.find("Locked") + 7;
  // Replaces the value count by the bytes 80 00 00 00, which are -2147483648 as a signed number,
  // and leaves the rest as it was.
  std::string negative = full.substr(0, record) + std::string("\x80\0\0\0", 4) + full.substr(record + 4);
  for (const std::string& bytes : {full.substr(0, record), full.substr(0, record + 2), negative}) {
    instrument::StartJournal();
    EXPECT_TRUE(Check(bytes));  // the damage behind the peek ends the walk
    EXPECT_EQ(RegistryCalls(), (std::vector<std::string>{
                                   "RegOpenKeyExA HKEY_CURRENT_USER \"AnEarlierKeyWithALongName\" 131103 = 2",
                                   "RegOpenKeyExA HKEY_CURRENT_USER \"Locked\" 131103 = 5",
                                   "RegOpenKeyExA HKEY_CURRENT_USER \"Locked\" 131097 = 0",
                                   "RegCloseKey HKEY_CURRENT_USER\\LOCKED = 0",
                               }));
  }
}

TEST_F(DeniedAccess, ARefusedKeyWhoseEntryEndsTheSectionStillFailsTheCheck) {
  // A short name leaves less than a whole entry's 13 bytes after the subkey
  // count; a name without NUL runs into the section's end. Either way the
  // key is there to be opened, and a refusal there must stop the run.
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Lk", OS_KEY_ALL_ACCESS);
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Locked", kWriteOnlyBits);
  // After the subkey count, Lk's flag and name take 4 + 3 = 7 bytes, fewer than the 13 of a
  // smallest entry. A size test alone would drop the key before it was ever opened.
  std::string lk = CurrentUser({Key(1, "Lk")});
  std::string locked = CurrentUser({Key(1, "Locked")});
  // Each case is run through both phases: passes and calls are what the check returns and opens,
  // listed is what the removal leaves in failedRegistryKeys.
  struct Case {
    const char* what;
    std::string bytes;
    bool passes;
    std::vector<std::string> calls;
    const char* listed;  // a key the removal was refused and that stays
  } cases[] = {
      {"refused, the section ends after the name",
       lk.substr(0, lk.find("Lk") + 3),
       false,
       {"RegOpenKeyExA HKEY_CURRENT_USER \"Lk\" 131103 = 5", "RegOpenKeyExA HKEY_CURRENT_USER \"Lk\" 131097 = 5"},
       "HKEY_CURRENT_USER\\Lk\r\n"},
      {"refused, the name without its NUL",
       lk.substr(0, lk.find("Lk") + 2),
       false,
       {"RegOpenKeyExA HKEY_CURRENT_USER \"Lk\" 131103 = 5", "RegOpenKeyExA HKEY_CURRENT_USER \"Lk\" 131097 = 5"},
       ""},
      {"writing refused, the name without its NUL",
       locked.substr(0, locked.find("Locked") + 6),
       true,
       {"RegOpenKeyExA HKEY_CURRENT_USER \"Locked\" 131103 = 5",
        "RegOpenKeyExA HKEY_CURRENT_USER \"Locked\" 131097 = 0", "RegCloseKey HKEY_CURRENT_USER\\LOCKED = 0"},
       ""},
      {"a name's first byte alone",
       lk.substr(0, lk.find("Lk") + 1),
       true,
       {"RegOpenKeyExA HKEY_CURRENT_USER \"L\" 131103 = 2"},
       ""},
      {"the flag alone: no name to open", lk.substr(0, lk.find("Lk")), true, {}, ""},
  };
  for (const Case& c : cases) {
    instrument::StartJournal();
    EXPECT_EQ(Check(c.bytes), c.passes) << c.what;
    EXPECT_EQ(RegistryCalls(), c.calls) << c.what;
    // The removal makes the same opens and acts on nothing.
    std::vector<std::string> before = fake::DumpRegistry();
    // The list is kept from call to call, so it is emptied to hold only this case's line.
    failedRegistryKeys.assign((const char*)nullptr);
    Remove(c.bytes);
    EXPECT_EQ(fake::DumpRegistry(), before) << c.what;
    EXPECT_EQ(failedKeys(), c.listed) << c.what;
  }
}

TEST_F(DeniedAccess, RemovalGoesOnBelowAReadOnlyKeyAndDeletesIt) {
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Locked", kWriteOnlyBits);
  // The read-only open leads to Below, which is cleared and deleted. Locked itself is deleted
  // through its parent's handle, so its refusal of writing does not stand in the way.
  Remove(CurrentUser({Key(1, "Locked", {}, {Key(1, "Below", {{"Value", 1}})})}));
  EXPECT_FALSE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Locked"));
  EXPECT_EQ(failedKeys(), "");
}

TEST_F(DeniedAccess, ARefusedKeyEndsItsParentsRecordButNotTheRemoval) {
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Vendor\\Locked", kWriteOnlyBits);
  fake::SetValue(OS_HKEY_CURRENT_USER, "Vendor\\Locked", "Value", OS_REG_SZ, "v");
  fake::AddKey(OS_HKEY_CURRENT_USER, "Vendor\\Skipped");
  pack::RegRoots roots;
  // Locked lists a value, so the refusal to write ends its record and Vendor's with it, which
  // leaves Skipped out. Sibling, one level up, must still be reached.
  roots.root[1].subkeys = {Key(1, "Vendor", {}, {Key(1, "Locked", {{"Value", 1}}), Key(1, "Skipped")}),
                           Key(1, "Sibling")};
  roots.root[2].subkeys = {Key(1, "Later")};
  fake::AddKey(OS_HKEY_CURRENT_USER, "Sibling");
  std::string bytes = pack::EncodeRegistrySection(roots);
  Walk w = WalkRoots(bytes, false);
  // The rest of the broken-off records was still read through, otherwise the cursor would not
  // stand at the end and Later would be looked for in the wrong place.
  EXPECT_EQ(w.cursors[3], (i32)bytes.size());
  // Skipped is never opened; Locked, which refused, and Vendor, which keeps
  // its children, get their lines; the walks around go on.
  EXPECT_EQ(CountCalls("RegOpenKeyExA HKEY_CURRENT_USER\\VENDOR \"Skipped\""), 0);
  EXPECT_TRUE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Vendor\\Skipped"));
  EXPECT_EQ(failedKeys(), "HKEY_CURRENT_USER\\Vendor\\Locked\r\nHKEY_CURRENT_USER\\Vendor\r\n");
  EXPECT_FALSE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Sibling"));
  EXPECT_FALSE(fake::KeyExists(OS_HKEY_LOCAL_MACHINE, "Later"));
}

TEST_F(DeniedAccess, TheCheckIsMadeOnWindowsNtOnly) {
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Locked", OS_KEY_ALL_ACCESS);
  std::string bytes = CurrentUser({Key(1, "Locked")});
  // The key refuses everything in all three cases, so only the version decides. When the version
  // cannot be had, the check passes just as it does on the Windows 95 family.
  struct Case {
    const char* what;
    u32 platform;
    bool versionFails;
    bool result;
  } cases[] = {
      {"Windows NT", OS_VER_PLATFORM_WIN32_NT, false, false},
      {"Windows 95 family", OS_VER_PLATFORM_WIN32_WINDOWS, false, true},
      {"no version", OS_VER_PLATFORM_WIN32_NT, true, true},
  };
  for (const Case& c : cases) {
    fake::SetPlatform(c.platform);
    fake::SetGetVersionFails(c.versionFails);
    instrument::StartJournal();
    EXPECT_EQ(Check(bytes), c.result) << c.what;
    // Where the check passes, it must be because it was not made at all, so not one key may have
    // been opened.
    EXPECT_EQ(RegistryCalls().empty(), c.result) << c.what;
    EXPECT_EQ(instrument::Described().front(), "GetVersionExA size=148") << c.what;
  }
}

TEST_F(DeniedAccess, ARefusalBeforeDamageStillFailsTheCheck) {
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Locked", OS_KEY_ALL_ACCESS);
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Outer\\Locked", OS_KEY_ALL_ACCESS);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"in one record", CurrentUser({Key(1, "Locked"), Key(1, "Cut")})},
      {"the refusal a level below", CurrentUser({Key(1, "Outer", {}, {Key(1, "Locked"), Key(1, "Cut")})})},
  };
  for (const Case& c : cases) {
    // Cut two bytes into Cut's record: the refusal comes first.
    std::string cut = c.bytes.substr(0, c.bytes.find("Cut") + 4 + 2);
    EXPECT_FALSE(Check(cut)) << c.what;
    Walk w = WalkRoots(cut, true);
    // Damage is told by the cursor and refusal by the result. Both hold here, and the damage met
    // later must not turn the earlier refusal back into a pass.
    EXPECT_EQ(w.cursors[1], -1) << c.what;
  }
  // Damage alone is no refusal.
  fake::Reset();
  // The reset has removed the denial, so the same cut section now holds nothing but damage, which
  // the check lets pass.
  EXPECT_TRUE(Check(cases[1].bytes.substr(0, cases[1].bytes.find("Cut") + 6)));
}

// --- damaged sections

// Where each entry of the fixture ends: the walk may act on an entry only
// once the section holds all of it.
struct Item {
  const char* key;    // path under its root
  const char* value;  // null for the key itself
  OsKey root;
  // Offset just past the entry's last byte, so the entry is whole in a section of the given length
  // when end <= length.
  size_t end;
};

TEST_F(RegistryWalk, ACutSectionActsOnCompleteEntriesOnly) {
  RegKey inner1 = Key(1, "InnerOne", {{"ValueInner", 1}}, {Key(1, "InnerDeep")});
  RegKey inner2 = Key(1, "InnerTwo");
  RegKey app = Key(1, "AppKey", {{"ValueOne", 1}, {"ValueTwo", 1}}, {inner1, inner2});
  RegKey machine = Key(1, "MachineKey", {{"ValueMachine", 1}});
  pack::RegRoots roots;
  roots.root[1].values = {{"ValueRoot", 1}};
  roots.root[1].subkeys = {app};
  roots.root[2].subkeys = {machine};
  std::string bytes = pack::EncodeRegistrySection(roots);

  // A value entry is its name, a NUL and a 4-byte flag. Searching with the NUL included matches a
  // name only where it ends.
  auto valueEnd = [&](const std::string& name) { return bytes.find(name + '\0') + name.size() + 1 + 4; };
  // A key's entry is whole only when its complete record, nested subkeys included, is there. The
  // flag stands before the name and so adds nothing to the end.
  auto keyEnd = [&](const RegKey& k) {
    return bytes.find(k.name + '\0') + k.name.size() + 1 + pack::EncodeKeyRecord(k.values, k.subkeys).size();
  };
  // Listed in the order in which entries become complete. A key may end at the same byte as its
  // last subkey, as InnerOne and InnerDeep do.
  const Item items[] = {
      {"", "ValueRoot", OS_HKEY_CURRENT_USER, valueEnd("ValueRoot")},
      {"AppKey", "ValueOne", OS_HKEY_CURRENT_USER, valueEnd("ValueOne")},
      {"AppKey", "ValueTwo", OS_HKEY_CURRENT_USER, valueEnd("ValueTwo")},
      {"AppKey\\InnerOne", "ValueInner", OS_HKEY_CURRENT_USER, valueEnd("ValueInner")},
      {"AppKey\\InnerOne\\InnerDeep", nullptr, OS_HKEY_CURRENT_USER, keyEnd(inner1.subkeys[0])},
      {"AppKey\\InnerOne", nullptr, OS_HKEY_CURRENT_USER, keyEnd(inner1)},
      {"AppKey\\InnerTwo", nullptr, OS_HKEY_CURRENT_USER, keyEnd(inner2)},
      {"AppKey", nullptr, OS_HKEY_CURRENT_USER, keyEnd(app)},
      {"MachineKey", "ValueMachine", OS_HKEY_LOCAL_MACHINE, valueEnd("ValueMachine")},
      {"MachineKey", nullptr, OS_HKEY_LOCAL_MACHINE, keyEnd(machine)},
  };
  // Each length needs the full registry again, because the removal for the length before has
  // already deleted part of it. Setting a value creates its key as well.
  auto build = [&] {
    fake::Reset();
    for (const Item& item : items) {
      if (item.value)
        fake::SetValue(item.root, item.key, item.value, OS_REG_SZ, "v");
      else
        fake::AddKey(item.root, item.key);
    }
  };

  // Tries every possible cut, from no bytes at all to the whole section, with the check first
  // because it has to find the registry untouched.
  for (size_t length = 0; length <= bytes.size(); ++length) {
    std::string cut = bytes.substr(0, length);
    build();
    std::vector<std::string> before = fake::DumpRegistry();
    Walk check = WalkRoots(cut, true);
    // No key refuses anything here, so damage must not be reported as a failed check at any
    // length.
    EXPECT_TRUE(check.results[0] && check.results[1] && check.results[2] && check.results[3]) << length;
    EXPECT_EQ(fake::DumpRegistry(), before) << length;

    Walk removal = WalkRoots(cut, false);
    // Only the full length ends with a proper cursor; a section short by a single byte already
    // ends at -1.
    EXPECT_EQ(removal.cursors[3], length == bytes.size() ? (i32)length : -1) << length;
    for (const Item& item : items) {
      bool gone =
          item.value ? !fake::ValueExists(item.root, item.key, item.value) : !fake::KeyExists(item.root, item.key);
      // This works both ways: a complete entry is acted on even if the next one is cut, and an
      // incomplete one is left alone.
      EXPECT_EQ(gone, item.end <= length)
          << "cut at " << length << ": " << item.key << " " << (item.value ? item.value : "");
    }
    // Keys that stay because their record was cut off get no line.
    EXPECT_EQ(failedKeys(), "") << length;
    EXPECT_EQ(fake::OpenKeys(), 0) << length;
  }
}

TEST_F(RegistryWalk, CountsThatCannotFitEndTheWalkAtOnce) {
  // Both names exist, so a walk that believed the count and read on would make registry calls that
  // the test can see.
  fake::SetValue(OS_HKEY_CLASSES_ROOT, "Entry", "A", OS_REG_SZ, "v");
  fake::SetValue(OS_HKEY_CLASSES_ROOT, "", "A", OS_REG_SZ, "v");
  std::string u32max("\xFF\xFF\xFF\xFF", 4), zero(4, '\0'), one("\0\0\0\1", 4);
  // Six bytes, one more than the smallest value entry, which is an empty name's NUL and a 4-byte
  // flag.
  std::string valueEntry = std::string("A\0", 2) + one;
  std::string subkeyEntry = one + std::string("Entry\0", 6) + one + valueEntry + zero;
  // The two wrapping counts are chosen so that a 32-bit product looks harmless: 0x33333334 * 5 and
  // 0x13B13B14 * 13 are both 2^32 + 4, which wraps to 4 and would seem to fit in the bytes that
  // follow.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"value count 2^32-1", u32max + valueEntry + zero},
      {"value count whose 5-byte total wraps to 4", std::string("\x33\x33\x33\x34", 4) + valueEntry + zero},
      {"subkey count 2^32-1", zero + u32max + subkeyEntry},
      {"subkey count whose 13-byte total wraps to 4", zero + std::string("\x13\xB1\x3B\x14", 4) + subkeyEntry},
  };
  for (const Case& c : cases) {
    instrument::StartJournal();
    // Three empty roots of 8 bytes each. They are well formed, so the -1 at the last root shows
    // that the damage carries over.
    std::string bytes = c.bytes + std::string(24, '\0');  // the other roots, never reached
    for (bool checkOnly : {true, false}) {
      Walk w = WalkRoots(bytes, checkOnly);
      EXPECT_TRUE(w.results[0]) << c.what;
      EXPECT_EQ(w.cursors[0], -1) << c.what;
      EXPECT_EQ(w.cursors[3], -1) << c.what;
    }
    EXPECT_EQ(RegistryCalls(), std::vector<std::string>()) << c.what;
  }
}

TEST_F(RegistryWalk, NestingBelowTheDeepestKeyIsPassedOverAndTheRestIsRead) {
  // An empty name opens the same key again, so such records nest as deep as
  // the section has room for. What lies below level 512 is passed over
  // without a call; the walk goes on with the rest of the section.
  for (int depth : {512, 513, 600}) {
    // The removal deletes these values, so each round has to set them again. The empty path stands
    // for the root itself.
    fake::SetValue(OS_HKEY_CURRENT_USER, "", "Deepest", OS_REG_SZ, "v");
    fake::SetValue(OS_HKEY_CURRENT_USER, "", "Sibling", OS_REG_SZ, "v");
    fake::SetValue(OS_HKEY_LOCAL_MACHINE, "Later", "Value", OS_REG_SZ, "v");
    instrument::StartJournal();
    // Built from the inside out: k alone is level 1 and each turn of the loop wraps it once more,
    // so the value ends up at level depth.
    RegKey k = Key(0, "", {{"Deepest", 1}});
    for (int i = 1; i < depth; ++i) k = Key(0, "", {}, {k});
    pack::RegRoots roots;
    roots.root[1].subkeys = {k, Key(0, "", {{"Sibling", 1}})};
    roots.root[2].subkeys = {Key(0, "Later", {{"Value", 1}})};
    std::string bytes = pack::EncodeRegistrySection(roots);
    Walk w = WalkRoots(bytes, false);
    bool walked = depth <= 512;
    EXPECT_EQ(w.cursors[3], (i32)bytes.size()) << depth;
    EXPECT_EQ(fake::ValueExists(OS_HKEY_CURRENT_USER, "", "Deepest"), !walked) << depth;
    EXPECT_FALSE(fake::ValueExists(OS_HKEY_CURRENT_USER, "", "Sibling")) << depth;
    EXPECT_FALSE(fake::ValueExists(OS_HKEY_LOCAL_MACHINE, "Later", "Value")) << depth;
    // Two more opens come from the sibling with the empty name and from Later. Depth 512 gives
    // 514, and 513 and 600 give 514 too, because nothing below level 512 is opened.
    EXPECT_EQ(CountCalls("RegOpenKeyExA"), (walked ? depth : 512) + 2) << depth;
    // Run after the calls were counted, since the check's own opens would otherwise be included.
    EXPECT_TRUE(WalkRoots(bytes, true).results[1]) << depth;
  }
}

// --- the path stack

TEST(KeyPathStack, KeepsPointersInOrderInABlockOfExactlyTheirSize) {
  uint64_t empty = fake::LiveBytes();
  {
    KeyPathStack stack;
    // Separate arrays instead of literals, because a compiler may store equal literals once and
    // the two texts "A" must have different addresses.
    const char a[] = "A", b[] = "B", c[] = "C", sameText[] = "A";
    // Position -1 means append. The result is 1 when the item went in and -1 when it did not.
    EXPECT_EQ(stack.add(a, -1), 1);
    EXPECT_EQ(stack.add(b, -1), 1);
    EXPECT_EQ(stack.add(a, -1), -1) << "the same pointer again";
    EXPECT_EQ(stack.add(sameText, -1), 1) << "pointers are compared, not texts";
    EXPECT_EQ(stack.add(c, 1), 1) << "appended, then moved to 1";
    EXPECT_EQ(stack.count(), 4);
    // The block grows and shrinks with every item and keeps no spare room, which is why each add
    // can fail for lack of memory.
    EXPECT_EQ(fake::LiveBytes() - empty, 4 * sizeof(const char*));
    const char* order[] = {a, c, b, sameText};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stack.get(i), order[i]) << i;
    EXPECT_EQ(stack.get(-1), nullptr);
    EXPECT_EQ(stack.get(4), nullptr);
    EXPECT_EQ(stack.indexOf(sameText), 3);
    // The text is in the stack but this literal has another address, so it is not found.
    EXPECT_EQ(stack.indexOf("B"), -1);

    EXPECT_EQ(stack.remove(c), 1);
    EXPECT_EQ(stack.remove(c), -1);
    EXPECT_EQ(stack.count(), 3);
    EXPECT_EQ(stack.get(1), b) << "later items move one place forward";
    EXPECT_EQ(fake::LiveBytes() - empty, 3 * sizeof(const char*));

    const char d[] = "D", e[] = "E";
    EXPECT_EQ(stack.add(d, 3), 1) << "a position at the new end is the append itself";
    EXPECT_EQ(stack.add(e, 7), 1) << "a position beyond it appends";
    EXPECT_EQ(stack.get(3), d);
    EXPECT_EQ(stack.get(4), e);
    // After an early release the destructor runs on an empty stack; the live bytes are compared
    // again below to cover that.
    stack.release();
    EXPECT_EQ(fake::LiveBytes(), empty);
  }
  EXPECT_EQ(fake::LiveBytes(), empty);
}

TEST(KeyPathStack, ARemoveThatCannotShrinkTheBlockStillRemoves) {
  KeyPathStack stack;
  const char a[] = "A", b[] = "B";
  stack.add(a, -1);
  stack.add(b, -1);
  // Declared after the stack, so it is destroyed first and the stack's own cleanup runs on the
  // normal table. The two adds above also still need a working GlobalReAlloc.
  Override o;
  o.table.GlobalReAlloc = [](OsHandle, u32, u32) -> OsHandle { return nullptr; };
  o.install();
  EXPECT_EQ(stack.remove(a), 1);
  EXPECT_EQ(stack.count(), 1);
  EXPECT_EQ(stack.get(0), b);
  // The old block still has its two places, but the count decides what can be reached.
  EXPECT_EQ(stack.get(1), nullptr);
  // The pointer was removed before, so -1 is not about a duplicate here. An add asks for a new
  // block size even though the old block would have room, and when that fails the stack stays as
  // it was.
  EXPECT_EQ(stack.add(a, -1), -1) << "no room to grow";
  EXPECT_EQ(stack.count(), 1);
}

}  // namespace
