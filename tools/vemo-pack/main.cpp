#include <stdio.h>

#include "commands/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  vp::EndOnOutOfMemory();
  vp::RestrictLibraryLoading();
  vp::UseBinaryOutput();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int code = vp::VemoPack(args, out, err, {vp::OutputIsTerminal(), vp::ErrorIsTerminal()});
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
  fwrite(err.data(), 1, err.size(), stderr);
  fflush(stderr);
  return code;
}
