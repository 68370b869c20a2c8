// ParseBackupLine over arbitrary lines, checked against a plain reading of
// the same format: six TAB-separated fields, every field after the last TAB
// repeating what is left, numbers in decimal modulo 2^32.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "phases/backups.h"
#include "support/byte_text.h"

namespace {

using support::Text;

u32 referenceNumber(const std::string& field) {
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || (field[i] >= 9 && field[i] <= 13))) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  u32 value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) value = value * 10u + (u32)(field[i] - '0');
  return negative ? 0u - value : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int baseline = FuzzBaselineBlocks();
  {
    std::string text((const char*)data, size);
    std::vector<std::string> fields;
    std::string rest = text;
    for (int f = 0; f < 5; ++f) {
      size_t tab = rest.find('\t');
      fields.push_back(rest.substr(0, tab));
      if (tab != std::string::npos) rest.erase(0, tab + 1);
    }
    fields.push_back(rest);

    ByteString line = FuzzString(data, size);
    BackupRecord record;
    ParseBackupLine(line, record);
    FUZZ_CHECK(Text(line) == text, "the line is not changed");
    FUZZ_CHECK(Text(record.backupPath) == fields[0], "backupPath");
    FUZZ_CHECK(Text(record.targetPath) == fields[1], "targetPath");
    FUZZ_CHECK(record.versionMS == referenceNumber(fields[2]), "versionMS");
    FUZZ_CHECK(record.versionLS == referenceNumber(fields[3]), "versionLS");
    FUZZ_CHECK(record.writeTimeHigh == referenceNumber(fields[4]), "writeTimeHigh");
    FUZZ_CHECK(record.writeTimeLow == referenceNumber(fields[5]), "writeTimeLow");
  }
  FUZZ_CHECK(fake::LiveBlocks() == baseline, "every block released");
  return 0;
}
