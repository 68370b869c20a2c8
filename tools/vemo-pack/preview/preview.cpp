#include "preview/preview.h"

#include "commands/cli.h"
#include "platform/codepage.h"
#include "package/package.h"
#include "packfile/package_file.h"
#include "phases/phases.h"
#include "preview/preview_already_run.h"
#include "preview/preview_items.h"
#include "preview/preview_report.h"
#include "run/pre_removal.h"
#include "run/removal.h"
#include "run/run_texts.h"
#include "text/byte_string.h"

namespace vp {

namespace {

std::string bytesOf(const ByteString& s) { return std::string((const char*)s.data, s.length); }

std::vector<std::string> linesOf(const ByteString& list) {
  std::vector<std::string> out;
  ByteString line;
  i32 cursor = 0;
  while (list.isIndex(cursor)) {
    list.nextLine(&cursor, line, false);
    out.push_back(bytesOf(line));
  }
  return out;
}

void clearFailureLists() {
  failedFiles.assign((const char*)nullptr);
  failedDirectories.assign((const char*)nullptr);
  failedRegistryKeys.assign((const char*)nullptr);
  ForgetUnlistedFailures();
}

void tagStep(void*, RemovalStep step, int) { DryRunPhase(step); }

int readFailed(const PreviewOptions& o, PackageReadStatus status, std::string& err) {
  ReadStatus s = status == kPackageUnreadable    ? ReadStatus::unreadable
                 : status == kPackageOutOfMemory ? ReadStatus::outOfMemory
                                                 : ReadStatus::corrupt;
  err += o.file + ": " + StatusName(s) + ": the uninstaller would stop with \"" + PackageReadMessage(status) + "\"\n";
  return s == ReadStatus::unreadable ? kExitUnreadable : s == ReadStatus::outOfMemory ? kExitBadOffset : kExitCorrupt;
}

}  // namespace

int RunPreview(const PreviewOptions& o, const OsTable* base, const Probes& probes, std::string& out, std::string& err) {
  const CodePage& cp = *FindCodePage(o.codePage ? o.codePage : DefaultCodePage());
  const OsTable* saved = g_os;
  g_os = base;

  Report r;
  r.file = probes.absolutePath(o.file.c_str());
  // The file named on the command line stands for the uninstaller's own
  // path, in ANSI as the 95 family gives it.
  OwnPath ownPath;
  ownPath.ansi.assign(r.file.c_str());
  ownPath.ansiExact = true;
  ByteString text;
  PackageReadStatus status = ReadPackage(r.file.c_str(), text);
  if (status != kPackageOk) {
    g_os = saved;
    return readFailed(o, status, err);
  }
  Decoded decoded = DecodePackageText(bytesOf(text));
  PackageHeader header;
  ReadPackageHeader(text, header);
  r.product = bytesOf(header.productName);
  ByteString mutex;
  BuildMutexName(header.productName, mutex);
  r.anotherRun = probes.mutexHeld(mutex.cStr());
  r.alreadyRun = FindScheduledSelfRemoval(base, probes, r.file);

  // The failure lists are the process's own; the phases below fill them.
  clearFailureLists();

  // The run's steps from the pre-removal program on, in the run's order and
  // with the run's own routines, against the dry run. Unlike the run, the
  // preview goes on past a step that would stop it, to show the rest.
  DryRunBegin(base, probes, r.file, o.answerYes);
  DryRunPhase(kPreRemovalStep);
  RunPreRemovalStep(header);
  PackageSections sections;
  SplitSections(text, sections);
  DryRunPhase(kPrivilegeCheckStep);
  r.checkPasses = CheckRegistryAccess(sections.registry);
  Removal removal = {&sections, &ownPath, o.silent, o.noRemove, nullptr, nullptr, nullptr};
  RemoveInstallation(removal, tagStep, nullptr);
  DryRunEnd();

  ReportFromEvents(r, decoded.model, DryRunEvents(), base, probes, o.silent, sections.backups.length);
  r.failedFiles = linesOf(failedFiles);
  r.failedDirectories = linesOf(failedDirectories);
  r.failedRegistryKeys = linesOf(failedRegistryKeys);
  r.summary = kSummaryDone;
  if (RemovalLeftFailures()) r.summary += kSummaryNotAllRemoved;
  clearFailureLists();
  g_os = saved;

  out += o.json ? PreviewJson(r, cp) : PreviewText(r, cp);
  return kExitOk;
}

}  // namespace vp
