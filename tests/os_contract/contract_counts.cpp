// A reference count as the shared-file release reads and writes it: a query
// of at most 4 bytes into a zeroed number, whatever the value's type, and
// REG_DWORD writes that create a missing value.
#include <gtest/gtest.h>

#include <string>

#include "os/os.h"
#include "setup.h"

namespace {

class Counts : public ::testing::Test {
 protected:
  void SetUp() override {
    contract::Fresh();
    ASSERT_EQ(
        g_os->RegOpenKeyExA(OS_HKEY_CURRENT_USER, contract::ScratchKey().c_str(), 0, OS_KEY_READ | OS_KEY_WRITE, &key),
        (long)OS_ERROR_SUCCESS);
  }
  void TearDown() override {
    if (key) g_os->RegCloseKey(key);
  }
  long query(const char* name, u32* count, u32* size) {
    *count = 0;
    *size = 4;
    return g_os->RegQueryValueExA(key, name, nullptr, nullptr, (uint8_t*)count, size);
  }
  OsKey key = nullptr;
};

TEST_F(Counts, AtMostFourBytesAreReadWhateverTheType) {
  struct Case {
    const char* name;
    u32 type;
    std::string data;
    long result;
    u32 count;  // checked only on success
    u32 size;
  } cases[] = {
      {"dword", OS_REG_DWORD, std::string("\x05\0\0\0", 4), OS_ERROR_SUCCESS, 5, 4},
      {"largest dword", OS_REG_DWORD, std::string("\xff\xff\xff\xff", 4), OS_ERROR_SUCCESS, 0xFFFFFFFFu, 4},
      {"one byte", OS_REG_BINARY, std::string("\x05", 1), OS_ERROR_SUCCESS, 5, 1},
      {"empty binary", OS_REG_BINARY, "", OS_ERROR_SUCCESS, 0, 0},
      {"short string", OS_REG_SZ, std::string("3\0", 2), OS_ERROR_SUCCESS, 0x33, 2},
      {"eight bytes", OS_REG_BINARY, std::string("\x01\0\0\0\0\0\0\0", 8), OS_ERROR_MORE_DATA, 0, 8},
      {"long string", OS_REG_SZ, std::string("12345\0", 6), OS_ERROR_MORE_DATA, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    contract::SetValue(OS_HKEY_CURRENT_USER, contract::ScratchKey(), c.name, c.type, c.data);
    u32 count, size;
    EXPECT_EQ(query(c.name, &count, &size), (long)c.result);
    EXPECT_EQ(size, c.size);
    // The buffer's contents after ERROR_MORE_DATA are undefined.
    if (c.result == (long)OS_ERROR_SUCCESS) {
      EXPECT_EQ(count, c.count);
    }
  }
}

TEST_F(Counts, AMissingValueLeavesTheCountAndIsCreatedByTheWrite) {
  u32 count, size;
  EXPECT_EQ(query("C:\\missing.dll", &count, &size), (long)OS_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  const u32 zero = 0;
  EXPECT_EQ(g_os->RegSetValueExA(key, "C:\\missing.dll", 0, OS_REG_DWORD, (const uint8_t*)&zero, 4),
            (long)OS_ERROR_SUCCESS);
  u32 type = 0;
  size = 4;
  count = 9;
  EXPECT_EQ(g_os->RegQueryValueExA(key, "c:\\MISSING.DLL", nullptr, &type, (uint8_t*)&count, &size),
            (long)OS_ERROR_SUCCESS);
  EXPECT_EQ(type, OS_REG_DWORD);
  EXPECT_EQ(count, 0u);
  // Deleting it twice: the second time there is nothing left.
  EXPECT_EQ(g_os->RegDeleteValueA(key, "C:\\missing.dll"), (long)OS_ERROR_SUCCESS);
  EXPECT_EQ(g_os->RegDeleteValueA(key, "C:\\missing.dll"), (long)OS_ERROR_FILE_NOT_FOUND);
}

// A write replaces a value of another type by a REG_DWORD.
TEST_F(Counts, AWriteStoresADwordOverAnyType) {
  contract::SetValue(OS_HKEY_CURRENT_USER, contract::ScratchKey(), "v", OS_REG_SZ, std::string("12345\0", 6));
  const u32 four = 4;
  EXPECT_EQ(g_os->RegSetValueExA(key, "v", 0, OS_REG_DWORD, (const uint8_t*)&four, 4), (long)OS_ERROR_SUCCESS);
  u32 count, size;
  EXPECT_EQ(query("v", &count, &size), (long)OS_ERROR_SUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(size, 4u);
}

}  // namespace
