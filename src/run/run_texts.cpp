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

void BuildMutexName(const ByteString& productName, ByteString& name) {
  name.assign("vemo_").append(productName).append("_mutex");
}

bool RemovalLeftFailures() { return failedFiles.length || failedDirectories.length || failedRegistryKeys.length; }
