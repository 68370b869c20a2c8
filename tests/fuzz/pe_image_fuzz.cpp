// Any file given to vemo-pack as a stub or to verify: the PE headers, the
// resource tree, the certificate table and where a package would sit are
// read within the file's bytes, and a stub the tool accepts takes a package
// that the uninstaller then reads, inside the signature when it is signed.
// The snapshot's version reader takes the same bytes in pieces.
#include <string>

#include "packfile/build.h"
#include "fuzz_support.h"
#include "packfile/package_file.h"
#include "packfile/pe_image.h"
#include "packfile/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes((const char*)data, size);
  vp::PeImage image;
  if (!vp::ParsePe(bytes, image)) {
    for (uint32_t id : {102u, 103u, 105u}) vp::HasResource(bytes, image, 5, id);
    vp::HasResource(bytes, image, 2, 113);
    vp::SignatureInfo sig = vp::ReadSignature(bytes, image);
    if (sig.present && sig.problem.empty())
      FUZZ_CHECK(sig.tableOffset <= sig.entryOffset && sig.signatureEnd <= (uint64_t)sig.tableOffset + sig.tableSize &&
                     (uint64_t)sig.tableOffset + sig.tableSize <= size,
                 "the signature lies inside its table, and the table inside the file");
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

  vp::PackageFile package = vp::ReadPackageBytes(bytes), before;
  if (package.status == vp::ReadStatus::ok)
    vp::PackagePlacement(bytes, package);
  else {
    vp::NoPackageReason(bytes, package);
    vp::PackageBeforeSignature(bytes, before);
  }

  std::string stub;
  if (!vp::PrepareStub(bytes, true, stub).empty()) return 0;
  vp::Model model;
  model.productName = "P";
  model.files = {"C:\\app\\a.txt"};
  std::string out, error;
  vp::BuildInfo info;
  FUZZ_CHECK(vp::BuildUninstallerFile(stub, model, out, error, &info), "an accepted stub takes a package");
  vp::PackageFile built = vp::ReadPackageBytes(out);
  FUZZ_CHECK(built.status == vp::ReadStatus::ok && built.offset == info.blockOffset, "the package reads back");
  FUZZ_CHECK(vp::PackagePlacement(out, built) ==
                 (info.insideSignature ? vp::Placement::insideSignature : vp::Placement::unsigned_),
             "the package sits where the build says");
  if (!info.insideSignature)
    FUZZ_CHECK(out.compare(0, stub.size(), stub) == 0, "an unsigned stub comes first, unchanged");
  return 0;
}
