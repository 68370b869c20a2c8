// What --version prints.
#pragma once

namespace vp {

const char kToolVersion[] = "1.0.0";
// The one layout the uninstaller reads: a 4-byte offset trailer at the end of
// the file, two masked layers with eight sums each, a header line and the
// sections Shared, Backups, Files, Directories and Registry.
const char kPackageFormat[] =
    "1 (offset trailer, two layers with eight sums, header line, sections Shared, Backups, Files, Directories, "
    "Registry)";

}  // namespace vp
