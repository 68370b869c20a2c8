// The removal: the five phases in their fixed order, then the self-removal.
//
// The uninstaller's run and vemo-pack's preview both take the removal from
// here, each with its own routine before every step (the run shows the
// step's marker, the preview tags what it records), so a step added or
// moved reaches both at once.
#pragma once

#include "package/own_file.h"
#include "package/package.h"

enum RemovalStep {
  kStepSharedFiles,
  kStepBackups,
  kStepFiles,
  kStepDirectories,
  kStepRegistry,
  kStepSelfRemoval,
  kRemovalSteps
};

// What the steps are handed; the run owns all of it.
struct Removal {
  PackageSections* sections;
  const OwnPath* ownPath;
  bool silent;
  bool noRemove;
  OsWindow progress;              // owner of the questions and prompts; may be null
  OsInstance instance;            // for the shared-file prompt's template
  OsDialogProc sharedFilePrompt;  // the prompt's dialog procedure
};

// Called before each step with the progress window's marker for it; the
// self-removal has no marker (0).
typedef void (*BeforeRemovalStep)(void* context, RemovalStep step, int marker);

// Takes every step once, in order; none stops the others.
void RemoveInstallation(Removal& removal, BeforeRemovalStep before, void* context);
