// Any file given to vemo-pack as a stub or to verify: the PE headers, the
// resource tree, the certificate table and where a package would sit are
// read within the file's bytes, and a stub the tool accepts takes a package
// that the uninstaller then reads, the file a multiple of 8 bytes long.
// The snapshot's version reader takes the same bytes in pieces.
#include <string>

#include "fuzz_support.h"
#include "packfile/build.h"
#include "packfile/package_file.h"
#include "packfile/pe_image.h"
#include "packfile/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes((const char*)data, size);
  vp::PeImage image;
  if (!vp::ParsePe(bytes, image)) {
    for (uint32_t id : {102u, 103u, 105u}) vp::HasResource(bytes, image, 5, id);
    vp::HasResource(bytes, image, 2, 113);
    if (image.certOffset < size) {
      std::string blob, why;
      if (vp::FirstSignature(bytes.substr(image.certOffset), blob, why))
        FUZZ_CHECK(blob.size() + 8 <= size - image.certOffset, "the signature lies inside its table");
    }
  }
  // The snapshot's version reader, through pieces of the same bytes: it
  // asks only for what the file has, a few times.
  unsigned reads = 0;
  auto read = [&](uint64_t offset, uint32_t length, std::string& out) {
    ++reads;
    out = offset < bytes.size() ? bytes.substr((size_t)offset, length) : std::string();
    return true;
  };
  uint32_t ms = 0, ls = 0;
  vp::ReadPeVersion(read, ms, ls);
  FUZZ_CHECK(reads <= 9, "a version takes a few small reads");

  vp::PackageFile package = vp::ReadPackageBytes(bytes);
  if (package.status != vp::ReadStatus::ok) vp::NoPackageReason(bytes, package);
  if (package.signedFile && package.status == vp::ReadStatus::ok)
    FUZZ_CHECK((uint64_t)package.tableOffset + package.tableSize == size && package.end <= package.tableOffset &&
                   package.end + 7 >= package.tableOffset && package.offset >= package.programEnd,
               "a signed file's package lies between the program and its table");

  std::string stub;
  if (!vp::PrepareStub(bytes, true, stub).empty()) return 0;
  FUZZ_CHECK(!image.certOffset && !image.certSize, "a signed stub is refused");
  vp::Model model;
  model.productName = "P";
  model.files = {"C:\\app\\a.txt"};
  std::string out, error;
  vp::BuildInfo info;
  FUZZ_CHECK(vp::BuildUninstallerFile(stub, model, out, error, &info), "an accepted stub takes a package");
  vp::PackageFile built = vp::ReadPackageBytes(out);
  FUZZ_CHECK(built.status == vp::ReadStatus::ok && built.offset == info.blockOffset, "the package reads back");
  FUZZ_CHECK(out.size() % 8 == 0, "a signing tool adds no padding");
  vp::PeImage built2;
  FUZZ_CHECK(!vp::ParsePe(out, built2), "the output is the stub's image");
  std::string head = out.substr(0, stub.size());
  vp::WriteLe32(head, built2.checksumAt, image.checksum);
  FUZZ_CHECK(head == stub, "the stub comes first, unchanged but for its checksum");
  FUZZ_CHECK(!image.checksum || built2.checksum == vp::PeChecksum(out, built2.checksumAt), "a true checksum");
  return 0;
}
