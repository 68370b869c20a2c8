#include "run/removal.h"

#include "phases/path_check.h"
#include "phases/phases.h"
#include "ui/ids.h"

void RemoveInstallation(Removal& r, BeforeRemovalStep before, void* context) {
  PackageSections& s = *r.sections;
  // Every phase that acts on a path checks it against these.
  SetInstallationFolders(s.directories);
  before(context, kStepSharedFiles, IDC_MARK_SHARED);
  ReleaseSharedFiles(s.shared, r.silent, r.progress, r.instance, r.sharedFilePrompt);
  before(context, kStepBackups, IDC_MARK_BACKUPS);
  RestoreBackups(s.backups, r.silent, r.progress);
  before(context, kStepFiles, IDC_MARK_FILES);
  RemoveFiles(s.files);
  before(context, kStepDirectories, IDC_MARK_DIRECTORIES);
  // A listed directory cannot be removed while it is our current directory.
  g_os->SetCurrentDirectoryA("c:\\");
  RemoveDirectories(s.directories);
  before(context, kStepRegistry, IDC_MARK_REGISTRY);
  RemoveRegistryTree(s.registry);
  before(context, kStepSelfRemoval, 0);
  ScheduleSelfRemoval(*r.ownPath, r.noRemove);
  ForgetInstallationFolders();
}
