// The registry calls the uninstall walk and the shared-file release make:
// opening keys by the names a package records, values, the emptiness test,
// key deletion and per-key denial of access.
#include <gtest/gtest.h>

#include <string>

#include "os/os.h"
#include "setup.h"

namespace {

// Builds small key trees with the contract helpers, acts on them through g_os and compares each
// returned code with the expected one; KeyExists or a second query then shows whether the tree
// really changed. Registry calls return their error directly, so nothing here reads GetLastError.
// Keys are made below the scratch key in HKEY_CURRENT_USER, except in the last test, which works
// under HKEY_LOCAL_MACHINE and removes its own tree. Trees are built before the handles to them
// are opened.
const long kBadPathname = 161;  // ERROR_BAD_PATHNAME

// Fixture that calls Fresh() before every test. open() and scratch() are for keys that must open:
// a refusal is recorded as a failure, and the caller closes the handle it gets. openResult() is
// for tests that expect a certain code, refusals included, and keeps no handle.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { contract::Fresh(); }

  // A path below the scratch key, relative to HKEY_CURRENT_USER.
  std::string at(const std::string& name) { return contract::ScratchKey() + "\\" + name; }

  // The scratch key itself, opened for everything.
  OsKey scratch() { return open(contract::ScratchKey(), OS_KEY_ALL_ACCESS); }

  // A key below HKEY_CURRENT_USER, opened; null (and a failure) when it does not open.
  OsKey open(const std::string& path, u32 access) {
    OsKey key = nullptr;
    long rc = g_os->RegOpenKeyExA(OS_HKEY_CURRENT_USER, path.c_str(), 0, access, &key);
    EXPECT_EQ(rc, (long)OS_ERROR_SUCCESS) << path;
    // The null lets a test stop with ASSERT_TRUE before it passes a handle that was never opened
    // to further calls.
    return rc == (long)OS_ERROR_SUCCESS ? key : nullptr;
  }

  // RegEnumKeyExA at `index` into a buffer of `bufferBytes`.
  long enumAt(OsKey key, u32 index, u32 bufferBytes, std::string* name = nullptr, u32* length = nullptr) {
    char buffer[260] = {0};
    // Goes in as the buffer's size and comes out as the name's length without terminator: for
    // "Child", 260 in and 5 out. The real buffer has 260 bytes, so bufferBytes must not exceed
    // that; a smaller value only pretends the buffer is short.
    u32 bytes = bufferBytes;
    long rc = g_os->RegEnumKeyExA(key, index, buffer, &bytes, nullptr, nullptr, nullptr, nullptr);
    if (name) *name = buffer;
    if (length) *length = bytes;
    return rc;
  }

  long openResult(OsKey parent, const std::string& name, u32 access) {
    OsKey key = nullptr;
    long rc = g_os->RegOpenKeyExA(parent, name.c_str(), 0, access, &key);
    // Only a successful open yields a handle to close; on failure key is still null.
    if (rc == (long)OS_ERROR_SUCCESS) g_os->RegCloseKey(key);
    return rc;
  }

  long queryDword(OsKey key, const char* name, u32* value) {
    // bytes tells the call that value has room for four bytes, and on success must come back as
    // exactly that. Type and size are checked only on success, so a test can also use this to
    // expect a missing value.
    u32 type = 0, bytes = 4;
    long rc = g_os->RegQueryValueExA(key, name, nullptr, &type, (uint8_t*)value, &bytes);
    if (rc == (long)OS_ERROR_SUCCESS) {
      EXPECT_EQ(type, OS_REG_DWORD);
      EXPECT_EQ(bytes, 4u);
    }
    return rc;
  }
};

TEST_F(Registry, ValuesAreSetQueriedAndDeleted) {
  OsKey key = scratch();
  const u32 seven = 7;
  for (const char* name : {"Count", ""}) {  // "" is the key's default value
    SCOPED_TRACE(std::string("value '") + name + "'");
    ASSERT_EQ(g_os->RegSetValueExA(key, name, 0, OS_REG_DWORD, (const uint8_t*)&seven, 4), (long)OS_ERROR_SUCCESS);
    u32 read = 0;
    EXPECT_EQ(queryDword(key, name, &read), (long)OS_ERROR_SUCCESS);
    EXPECT_EQ(read, 7u);
    EXPECT_EQ(g_os->RegDeleteValueA(key, name), (long)OS_ERROR_SUCCESS);
    // The second delete finds nothing, which shows that the first one really removed the value;
    // the query after it must agree.
    EXPECT_EQ(g_os->RegDeleteValueA(key, name), (long)OS_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(queryDword(key, name, &read), (long)OS_ERROR_FILE_NOT_FOUND);
  }
  // Value names ignore letter case.
  g_os->RegSetValueExA(key, "Path", 0, OS_REG_DWORD, (const uint8_t*)&seven, 4);
  EXPECT_EQ(g_os->RegDeleteValueA(key, "PATH"), (long)OS_ERROR_SUCCESS);
  g_os->RegCloseKey(key);
}

TEST_F(Registry, OpeningByTheNamesAPackageMayRecord) {
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Demo\\Inner"));
  OsKey key = scratch();
  struct Case {
    const char* name;
    long result;
  } cases[] = {
      {"Demo", OS_ERROR_SUCCESS},
      {"dEMO", OS_ERROR_SUCCESS},
      {"Demo\\Inner", OS_ERROR_SUCCESS},
      {"Demo\\", OS_ERROR_SUCCESS},
      {"Demo\\\\Inner", OS_ERROR_SUCCESS},
      {"Missing", OS_ERROR_FILE_NOT_FOUND},
      {"Missing\\Inner", OS_ERROR_FILE_NOT_FOUND},
      {"..", OS_ERROR_FILE_NOT_FOUND},
      {"\\Demo", kBadPathname},
      {"\\", kBadPathname},
  };
  // One handle serves all the names. A trailing or doubled backslash is tolerated, while a leading
  // one is a bad path and not a missing key. ".." is looked up as an ordinary name, so it does not
  // climb to the parent.
  for (const Case& c : cases) EXPECT_EQ(openResult(key, c.name, OS_KEY_READ), c.result) << "'" << c.name << "'";

  // An empty name opens the same key again.
  const u32 one = 1;
  g_os->RegSetValueExA(key, "Marker", 0, OS_REG_DWORD, (const uint8_t*)&one, 4);
  OsKey again = nullptr;
  ASSERT_EQ(g_os->RegOpenKeyExA(key, "", 0, OS_KEY_READ, &again), (long)OS_ERROR_SUCCESS);
  u32 read = 0;
  // Marker was written through the first handle, so finding it here proves that both handles refer
  // to the same key.
  EXPECT_EQ(queryDword(again, "Marker", &read), (long)OS_ERROR_SUCCESS);
  g_os->RegCloseKey(again);
  EXPECT_EQ(openResult(OS_HKEY_CURRENT_USER, "", OS_KEY_READ), (long)OS_ERROR_SUCCESS);
  g_os->RegCloseKey(key);
}

TEST_F(Registry, EnumeratingIndexZeroTellsWhetherASubkeyIsLeft) {
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Empty"));
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Full\\Child"));
  // Opened as "full" although created as "Full", so that the name read below can be told apart
  // from the spelling used to open.
  OsKey empty = open(at("Empty"), OS_KEY_READ), full = open(at("full"), OS_KEY_READ);
  ASSERT_TRUE(empty && full);
  EXPECT_EQ(enumAt(empty, 0, 260), (long)OS_ERROR_NO_MORE_ITEMS);
  std::string name;
  u32 length = 0;
  EXPECT_EQ(enumAt(full, 0, 260, &name, &length), (long)OS_ERROR_SUCCESS);
  EXPECT_EQ(name, "Child");  // as created, not as opened
  EXPECT_EQ(length, 5u);
  // "Child" needs six bytes with its terminator and gets three. The code still differs from
  // OS_ERROR_NO_MORE_ITEMS, so even a short buffer tells a key with subkeys from an empty one.
  EXPECT_EQ(enumAt(full, 0, 3), (long)OS_ERROR_MORE_DATA);
  EXPECT_EQ(enumAt(full, 1, 260), (long)OS_ERROR_NO_MORE_ITEMS);
  g_os->RegCloseKey(empty);
  g_os->RegCloseKey(full);
}

TEST_F(Registry, DeletingAKey) {
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Parent\\Child"));
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Leaf"));
  OsKey key = scratch();
  EXPECT_EQ(g_os->RegDeleteKeyA(key, "Parent"), (long)OS_ERROR_ACCESS_DENIED);  // a subkey is left
  EXPECT_TRUE(contract::KeyExists(OS_HKEY_CURRENT_USER, at("Parent\\Child")));
  // Order matters: once the child is gone, the same parent that was refused above can be deleted,
  // here in another letter case.
  EXPECT_EQ(g_os->RegDeleteKeyA(key, "Parent\\Child"), (long)OS_ERROR_SUCCESS);
  EXPECT_EQ(g_os->RegDeleteKeyA(key, "PARENT"), (long)OS_ERROR_SUCCESS);
  EXPECT_FALSE(contract::KeyExists(OS_HKEY_CURRENT_USER, at("Parent")));
  EXPECT_EQ(g_os->RegDeleteKeyA(key, "Parent"), (long)OS_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(g_os->RegDeleteKeyA(key, "Missing\\Child"), (long)OS_ERROR_FILE_NOT_FOUND);
  // Deletion treats backslashes as opening does: a leading one is refused, and a trailing one on
  // the next line is ignored.
  EXPECT_EQ(g_os->RegDeleteKeyA(key, "\\Leaf"), kBadPathname);
  EXPECT_EQ(g_os->RegDeleteKeyA(key, "Leaf\\"), (long)OS_ERROR_SUCCESS);
  EXPECT_FALSE(contract::KeyExists(OS_HKEY_CURRENT_USER, at("Leaf")));
  g_os->RegCloseKey(key);
}

TEST_F(Registry, DeletingNeedsNoWriteAccessOnTheParent) {
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Parent\\Child"));
  OsKey parent = open(at("Parent"), OS_KEY_READ);
  ASSERT_TRUE(parent);
  // The parent handle was opened with OS_KEY_READ alone, yet removing a subkey through it
  // succeeds.
  EXPECT_EQ(g_os->RegDeleteKeyA(parent, "Child"), (long)OS_ERROR_SUCCESS);
  EXPECT_FALSE(contract::KeyExists(OS_HKEY_CURRENT_USER, at("Parent\\Child")));
  g_os->RegCloseKey(parent);
}

TEST_F(Registry, AnEmptyNameDeletesTheKeyOfTheHandle) {
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Self"));
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Busy\\Child"));
  OsKey self = open(at("Self"), OS_KEY_READ), busy = open(at("Busy"), OS_KEY_READ);
  ASSERT_TRUE(self && busy);
  EXPECT_EQ(g_os->RegDeleteKeyA(self, ""), (long)OS_ERROR_SUCCESS);
  EXPECT_FALSE(contract::KeyExists(OS_HKEY_CURRENT_USER, at("Self")));
  // The rule about remaining subkeys holds for the empty name too, so Busy survives with its
  // child.
  EXPECT_EQ(g_os->RegDeleteKeyA(busy, ""), (long)OS_ERROR_ACCESS_DENIED);
  EXPECT_TRUE(contract::KeyExists(OS_HKEY_CURRENT_USER, at("Busy")));
  EXPECT_EQ(g_os->RegDeleteKeyA(OS_HKEY_CURRENT_USER, ""), (long)OS_ERROR_ACCESS_DENIED);
  // The key behind this handle is already deleted, but the handle itself still has to be closed.
  g_os->RegCloseKey(self);
  g_os->RegCloseKey(busy);
}

TEST_F(Registry, AHandleDoesOnlyWhatItWasOpenedFor) {
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Key\\Child"));
  contract::SetDword(OS_HKEY_CURRENT_USER, at("Key"), "Value", 3);
  OsKey readOnly = open(at("Key"), OS_KEY_READ);
  ASSERT_TRUE(readOnly);
  const u32 one = 1;
  EXPECT_EQ(g_os->RegSetValueExA(readOnly, "Value", 0, OS_REG_DWORD, (const uint8_t*)&one, 4),
            (long)OS_ERROR_ACCESS_DENIED);
  EXPECT_EQ(g_os->RegDeleteValueA(readOnly, "Value"), (long)OS_ERROR_ACCESS_DENIED);
  u32 read = 0;
  // Both refused calls must have left the value in place, still 3 and not 1.
  EXPECT_EQ(queryDword(readOnly, "Value", &read), (long)OS_ERROR_SUCCESS);
  EXPECT_EQ(read, 3u);

  const u32 kSetValue = 0x2;
  OsKey setOnly = open(at("Key"), kSetValue);
  ASSERT_TRUE(setOnly);
  // A right to set values does not include listing subkeys, so this is a refusal and not an empty
  // result. A caller testing for emptiness must tell the two codes apart.
  EXPECT_EQ(enumAt(setOnly, 0, 260), (long)OS_ERROR_ACCESS_DENIED);
  g_os->RegCloseKey(readOnly);
  g_os->RegCloseKey(setOnly);
}

TEST_F(Registry, AKeyDenyingWriteStillOpensForReading) {
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Locked\\Child"));
  contract::DenyKeyAccess(OS_HKEY_CURRENT_USER, at("Locked"), false);
  // One denied right fails the whole request: asking for read and write together is refused,
  // although read alone succeeds two lines below.
  EXPECT_EQ(openResult(OS_HKEY_CURRENT_USER, at("Locked"), OS_KEY_READ | OS_KEY_WRITE), (long)OS_ERROR_ACCESS_DENIED);
  EXPECT_EQ(openResult(OS_HKEY_CURRENT_USER, at("Locked"), OS_KEY_WRITE), (long)OS_ERROR_ACCESS_DENIED);
  EXPECT_EQ(openResult(OS_HKEY_CURRENT_USER, at("Locked"), OS_KEY_READ), (long)OS_ERROR_SUCCESS);

  // The denial is the key's own: its subkey opens fully, by its whole path
  // and below a read-only handle of the locked key.
  EXPECT_EQ(openResult(OS_HKEY_CURRENT_USER, at("Locked\\Child"), OS_KEY_READ | OS_KEY_WRITE), (long)OS_ERROR_SUCCESS);
  OsKey locked = open(at("Locked"), OS_KEY_READ);
  ASSERT_TRUE(locked);
  EXPECT_EQ(openResult(locked, "Child", OS_KEY_READ | OS_KEY_WRITE), (long)OS_ERROR_SUCCESS);
  EXPECT_EQ(enumAt(locked, 0, 260), (long)OS_ERROR_SUCCESS);
  g_os->RegCloseKey(locked);
}

TEST_F(Registry, AKeyDenyingEverythingRefusesReadingToo) {
  contract::MakeKey(OS_HKEY_CURRENT_USER, at("Sealed\\Child"));
  // With true the denial covers reading as well; the test before passes false and can still read.
  contract::DenyKeyAccess(OS_HKEY_CURRENT_USER, at("Sealed"), true);
  for (u32 access : {OS_KEY_READ | OS_KEY_WRITE, OS_KEY_READ, OS_KEY_WRITE, OS_KEY_ALL_ACCESS})
    EXPECT_EQ(openResult(OS_HKEY_CURRENT_USER, at("Sealed"), access), (long)OS_ERROR_ACCESS_DENIED) << access;
  EXPECT_EQ(openResult(OS_HKEY_CURRENT_USER, at("Sealed\\Child"), OS_KEY_READ | OS_KEY_WRITE), (long)OS_ERROR_SUCCESS);
  // A missing key is still missing, not refused.
  EXPECT_EQ(openResult(OS_HKEY_CURRENT_USER, at("Sealed\\Missing"), OS_KEY_READ), (long)OS_ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ClassesRootIsTheMachineClassesKey) {
  // A name of this check's own below HKLM\Software\Classes.
  std::string scratch = contract::ScratchKey();
  // Takes the text after the last backslash, so "A\B" gives "B". Without a backslash, npos + 1
  // wraps to 0 and the whole name is kept.
  std::string leaf = scratch.substr(scratch.find_last_of('\\') + 1);
  std::string machine = "Software\\Classes\\" + leaf;
  // Clears what an interrupted run may have left; an old FromClasses key, for instance, would
  // satisfy the KeyExists check below by itself.
  contract::DeleteKeyTree(OS_HKEY_LOCAL_MACHINE, machine);

  contract::MakeKey(OS_HKEY_LOCAL_MACHINE, machine + "\\FromMachine");
  EXPECT_EQ(openResult(OS_HKEY_CLASSES_ROOT, leaf + "\\FromMachine", OS_KEY_READ), (long)OS_ERROR_SUCCESS);
  // The reverse direction: a key made through the classes root must appear under the machine key,
  // and a deletion through it must take effect there.
  contract::MakeKey(OS_HKEY_CLASSES_ROOT, leaf + "\\FromClasses");
  EXPECT_TRUE(contract::KeyExists(OS_HKEY_LOCAL_MACHINE, machine + "\\FromClasses"));
  EXPECT_EQ(g_os->RegDeleteKeyA(OS_HKEY_CLASSES_ROOT, (leaf + "\\FromMachine").c_str()), (long)OS_ERROR_SUCCESS);
  EXPECT_FALSE(contract::KeyExists(OS_HKEY_LOCAL_MACHINE, machine + "\\FromMachine"));

  contract::DeleteKeyTree(OS_HKEY_LOCAL_MACHINE, machine);
}

}  // namespace
