#include "preview/dry_run.h"

#include "preview/dry_run_layer.h"
#include "text/byte_string.h"

namespace vp {

std::string Folded(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = (char)ByteString::foldByte((uint8_t)c);
  return out;
}

namespace dry {

Layer& L() {
  static Layer* layer = new Layer();
  return *layer;
}

void Record(Event::Kind kind, const std::string& path, const std::string& name, long result, u32 number, u32 number2) {
  Event e;
  e.kind = kind;
  e.phase = L().phase;
  e.path = path;
  e.name = name;
  e.result = result;
  e.number = number;
  e.number2 = number2;
  L().events.push_back(e);
}

int Fail(u32 error) {
  L().ownError = true;
  L().error = error;
  return 0;
}

int Succeed() {
  L().ownError = true;
  L().error = 0;
  return 1;
}

std::string Text(const char* s) { return s ? s : ""; }

}  // namespace dry

namespace {

using dry::L;

OsTable g_dryRunTable;

u32 DryGetLastError() { return L().ownError ? L().error : L().base->GetLastError(); }

// Every call no part takes over goes through untouched; each clears the
// error that a simulated call left for GetLastError.
#define DRY_FORWARD(ret, name, params, args, fault) \
  ret Forward##name params {                        \
    L().ownError = false;                           \
    return L().base->name args;                     \
  }
OS_CALLS(DRY_FORWARD, 0)
#undef DRY_FORWARD

}  // namespace

void DryRunBegin(const OsTable* base, const Probes& probes, const std::string& modulePath, bool answerYes) {
  dry::Layer& l = L();
  l = dry::Layer();
  l.base = base;
  l.probes = probes;
  l.module = Folded(probes.absolutePath(modulePath.c_str()));
  l.answerYes = answerYes;

  OsTable& t = g_dryRunTable;
#define DRY_ENTRY(ret, name, params, args, fault) t.name = Forward##name;
  OS_CALLS(DRY_ENTRY, 0)
#undef DRY_ENTRY
  t.GetLastError = DryGetLastError;
  dry::InstallFileCalls(t);
  dry::InstallRegistryCalls(t);
  dry::InstallAnswers(t);
  g_os = &t;
}

void DryRunPhase(int phase) { L().phase = phase; }

void DryRunEnd() {
  if (g_os == &g_dryRunTable) g_os = L().base;
}

const std::vector<Event>& DryRunEvents() { return L().events; }

}  // namespace vp
