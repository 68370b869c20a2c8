#include "run/run_texts.h"

#include "phases/failure_lists.h"

const char kSummaryDone[] = "Uninstallation successful.";
const char kSummaryNotAllRemoved[] = "\nSome elements couldn't be removed.";

const char* PackageReadMessage(PackageReadStatus status) {
  switch (status) {
    case kPackageOk:
      return "";
    case kPackageUnreadable:
      return "Couldn't read uninstallation information. Aborting.";
    case kPackageOutOfMemory:
      return "Out of memory. Aborting.";
    case kPackageCorrupt:
      break;
  }
  return "Uninstallation information corrupt. Aborting.";
}

bool BuildMutexName(const ByteString& productName, ByteString& name) {
  if (productName.findByte('\\', 0) == ByteString::kNotFound) {
    name.assign("vemo_").append(productName).append("_mutex");
    return name.length == 5 + productName.length + 6;
  }
  // A backslash ends a namespace's name in an object name, and no namespace
  // has such a name: the lock could never be taken. Such a name gets a form
  // of its own, which no name of the other form can have ("vemo/" where
  // they hold "vemo_") and no two products share (each '/' doubled, each
  // '\\' written "/b").
  u32 extra = 0;
  for (u32 i = 0; i < productName.length; ++i)
    if (productName.data[i] == '\\' || productName.data[i] == '/') ++extra;
  name.assign("vemo/");
  for (u32 i = 0; i < productName.length; ++i) {
    uint8_t c = productName.data[i];
    if (c == '\\' || c == '/') name.appendByte('/');
    name.appendByte(c == '\\' ? 'b' : c);
  }
  name.append("_mutex");
  return name.length == 5 + productName.length + extra + 6;
}

bool RemovalLeftFailures() {
  return failedFiles.length || failedDirectories.length || failedRegistryKeys.length || HasUnlistedFailures();
}
