// vemo-pack's manifest checks over arbitrary text: no crash, every finding
// in order and at a place of the text, and a manifest with no error is one
// that build then writes.
#include <stdint.h>

#include <string>

#include "packfile/build.h"
#include "fuzz_support.h"
#include "manifest/lint.h"
#include "packfile/package_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vp::ManifestInput in;
  in.text.assign((const char*)data, size);
  in.fileName = "m.json";
  vp::LintResult result = vp::LintManifest(in, false);
  size_t lines = 1;
  for (char c : in.text) lines += c == '\n';
  size_t errors = 0;
  for (size_t i = 0; i < result.findings.size(); ++i) {
    const vp::Finding& f = result.findings[i];
    FUZZ_CHECK(f.line >= 1 && f.line <= lines && f.column >= 1, "a finding stands in the text");
    if (i) {
      const vp::Finding& before = result.findings[i - 1];
      FUZZ_CHECK(before.line < f.line || (before.line == f.line && before.column <= f.column),
                 "findings come in the order of the text");
    }
    errors += f.error;
  }
  FUZZ_CHECK(errors == result.errors && result.findings.size() == errors + result.warnings + result.notes,
             "the counts");
  if (result.errors == 0) {
    vp::ManifestOutput manifest;
    FUZZ_CHECK(vp::ParseManifest(in, manifest), "what lint accepts, build reads");
    std::string exe, error;
    FUZZ_CHECK(vp::BuildUninstallerFile("MZ" + std::string(62, '\0'), manifest.model, exe, error),
               "what lint accepts, build writes");
  }
  return 0;
}
