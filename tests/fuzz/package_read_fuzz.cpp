// A whole executable as the uninstaller finds it on disk: ReadPackage with
// both layers, then the header and the sections, as the run takes them.
// Whatever the bytes, the read ends with a status, closes the file, and
// leaves no memory block behind.
#include <string.h>

#include "fuzz_support.h"
#include "package/package.h"

namespace {

const char kModule[] = "C:\\app\\uninstall.exe";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int baseline = FuzzBaselineBlocks();
  fake::Reset();
  fake::AddFile(kModule, std::string((const char*)data, size));
  {
    ByteString text;
    PackageReadStatus status = ReadPackage(kModule, text);
    FUZZ_CHECK(status == kPackageOk || status == kPackageUnreadable || status == kPackageOutOfMemory ||
                   status == kPackageCorrupt,
               "a known status");
    FUZZ_CHECK(fake::OpenHandles() == 0, "the executable is closed on every path");
    if (status == kPackageOk) {
      // Two layers of ten bytes each and the 4-byte trailer came off.
      FUZZ_CHECK(size >= 24 && text.length <= size - 24, "the text is inside the block");
      PackageHeader header;
      ReadPackageHeader(text, header);
      FUZZ_CHECK(header.productName.findByte(0, 0) == ByteString::kNotFound, "no NUL in the name");
      FUZZ_CHECK(header.preRemovalMode.findByte(0, 0) == ByteString::kNotFound, "no NUL in the mode");
      FUZZ_CHECK(header.preRemovalProgram.findByte(0, 0) == ByteString::kNotFound, "no NUL in the program");
      u32 before = text.length;
      PackageSections sections;
      SplitSections(text, sections);
      u32 total = sections.shared.length + sections.backups.length + sections.files.length +
                  sections.directories.length + sections.registry.length;
      FUZZ_CHECK(total <= before, "the sections are cut from the text");
      FUZZ_CHECK(text.length == 0, "the text is consumed");
    }
  }
  FUZZ_CHECK(fake::LiveBlocks() == baseline, "every block released");
  return 0;
}
