#include "package/package.h"

void ReadPackageHeader(const ByteString& text, PackageHeader& header) {
  header.productName.assign((const char*)nullptr);
  header.preRemovalMode.assign((const char*)nullptr);
  header.preRemovalProgram.assign((const char*)nullptr);
  // An empty text has no header line at all (nextLine would hand back its
  // "Out of bounds" marker text as if it were one).
  if (text.length == 0) return;

  ByteString line;
  i32 cursor = 0;
  text.nextLine(&cursor, line, true);

  ByteString* fields[3] = {&header.productName, &header.preRemovalMode, &header.preRemovalProgram};
  u32 start = 0;
  for (int f = 0; f < 3; ++f) {
    u32 nul = line.findByte(0, start);
    u32 end = nul == ByteString::kNotFound ? line.length : nul;
    if (end > start) fields[f]->append(line.data + start, end - start);
    if (nul == ByteString::kNotFound) break;
    start = nul + 1;
  }
}
