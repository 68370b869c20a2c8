// Inside the dry run: what its three parts (files, registry, answers)
// share, and how each puts its calls into the layer's table.
#pragma once

#include <string>
#include <vector>

#include "preview/dry_run.h"

namespace vp {
namespace dry {

// What every part reads; reset by DryRunBegin.
struct Layer {
  const OsTable* base = nullptr;
  Probes probes{};
  std::string module;  // folded absolute path of the uninstaller that would run
  bool answerYes = true;
  int phase = 0;
  std::vector<Event> events;
  // Set by a simulated call: the error GetLastError reports next. A call
  // passed through clears it, so the machine's own error shows again.
  bool ownError = false;
  u32 error = 0;
};
Layer& L();

void Record(Event::Kind kind, const std::string& path, const std::string& name, long result, u32 number = 0,
            u32 number2 = 0);
// A simulated call's outcome for GetLastError: 0 with the error, or 1.
int Fail(u32 error);
int Succeed();

std::string Text(const char* s);  // "" for null

// Each part starts with a clean overlay and puts its calls into `t`.
void InstallFileCalls(OsTable& t);
void InstallRegistryCalls(OsTable& t);
void InstallAnswers(OsTable& t);

}  // namespace dry
}  // namespace vp
