// The command line as one table: every command's help, options and common
// options come the same way, and the parser words its errors the same for
// all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "support/tool_support.h"

namespace {

// The commands as the overview lists them (drawn from the table).
std::vector<std::string> listedCommands() {
  std::string text = run({"help"}).out;
  std::vector<std::string> names;
  size_t at = text.find("commands:\n");
  if (at == std::string::npos) return names;
  at += 10;
  while (at < text.size() && text.compare(at, 2, "  ") == 0) {
    size_t end = text.find(' ', at + 2);
    names.push_back(text.substr(at + 2, end - at - 2));
    at = text.find('\n', at) + 1;
  }
  return names;
}

// The long options a command's help lists, "--json", ...
std::vector<std::string> listedOptions(const std::string& help) {
  std::vector<std::string> options;
  size_t at = 0;
  while ((at = help.find("\n  ", at)) != std::string::npos) {
    at += 3;
    if (help.compare(at, 4, "-q, ") == 0 || help[at] != '-') continue;
    size_t start = help.find("--", at);
    size_t end = help.find_first_of(" \n", start);
    if (start < help.find('\n', at)) options.push_back(help.substr(start, end - start));
  }
  return options;
}

TEST(CommandLine, EveryCommandOfTheTableHasItsHelpAndTheCommonOptions) {
  const std::vector<std::string> commands = listedCommands();
  for (const char* expected : {"build", "lint", "inspect", "verify", "preview", "snapshot", "diff", "capture", "help"})
    EXPECT_NE(std::find(commands.begin(), commands.end(), expected), commands.end()) << expected;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    Result help = run({command, "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.find("vemo-pack " + command), 0u) << help.out;
    EXPECT_NE(help.out.find("exit codes:"), std::string::npos);
    EXPECT_NE(help.out.find("-q, --quiet"), std::string::npos);
    EXPECT_EQ(run({"help", command}).out, help.out) << "help X and X --help are one text";
    EXPECT_EQ(run({command, "-h"}).out, help.out);
    EXPECT_EQ(run({"--help", command}).out, help.out);
    EXPECT_EQ(help.err, "");

    // The usage line in the overview is the help's own.
    std::string synopsis = help.out.substr(0, help.out.find('\n'));
    EXPECT_NE(run({"help"}).out.find("  " + synopsis + "\n"), std::string::npos) << synopsis;

    Result bogus = run({command, "--bogus"});
    EXPECT_EQ(bogus.code, 1);
    EXPECT_EQ(bogus.err, "vemo-pack: unknown option --bogus\n\n" + help.out.substr(0, help.out.find("\nexit codes:")));

    // -q is never an unknown option; the command then says what it lacks.
    for (const char* quiet : {"-q", "--quiet"}) {
      Result q = run({command, quiet});
      EXPECT_EQ(q.err.find("unknown option"), std::string::npos) << q.err;
      EXPECT_EQ(q.err.find("takes no value"), std::string::npos) << q.err;
    }

    // Every option the help lists is one the parser takes.
    for (const std::string& option : listedOptions(help.out)) {
      Result r = run({command, option});
      EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << option << ": " << r.err;
    }
  }
}

TEST(CommandLine, AnUnknownCommandIsWordedTheSameWhereverItIsNamed) {
  Result bare = run({"bogus"});
  Result help = run({"help", "bogus"});
  EXPECT_EQ(bare.code, 1);
  EXPECT_EQ(help.code, 1);
  EXPECT_EQ(bare.err.find("vemo-pack: unknown command bogus\n"), 0u) << bare.err;
  EXPECT_EQ(help.err, bare.err);
  EXPECT_EQ(bare.out + help.out, "");
}

TEST(CommandLine, TheParserWordsItsErrorsTheSameForEveryCommand) {
  const std::string known = "vemo-pack: no table for code page 65001 (known: " + vp::SupportedCodePages() + ")\n";
  const struct {
    std::vector<std::string> args;
    const char* says;  // the first line of stderr
  } cases[] = {
      {{"inspect", "a", "--codepage", "x1"}, "vemo-pack: --codepage takes a code page number"},
      {{"diff", "a", "b", "--codepage=x1"}, "vemo-pack: --codepage takes a code page number"},
      {{"capture", "--codepage", "0", "--", "setup.exe"}, "vemo-pack: --codepage takes a code page number"},
      {{"lint", "m.json", "--json=yes"}, "vemo-pack: --json takes no value"},
      {{"snapshot", "--no-default-excludes=1"}, "vemo-pack: --no-default-excludes takes no value"},
      {{"snapshot", "-o"}, "vemo-pack: -o needs a value"},
      {{"diff", "a", "b", "--output"}, "vemo-pack: --output needs a value"},
      {{"verify", "a", "-x"}, "vemo-pack: unknown option -x"},
      {{"verify", "a", "-qx"}, "vemo-pack: unknown option -qx"},
      {{"snapshot", "--product", "P"},
       "vemo-pack: unknown option --product: it is one of the options that belong "
       "to diff and capture"},
      {{"preview", "a", "--answer=maybe"}, "vemo-pack: --answer takes yes or no"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.code, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.says) << testing::PrintToString(c.args);
  }
  for (const char* command : {"inspect", "lint", "build", "preview", "diff", "capture"}) {
    Result r = run({command, "a", "--codepage", "65001"});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.err, known) << command;
  }
}

TEST(CommandLine, ValuesComeInEveryFormAndTwoDashesEndTheOptions) {
  TempDir dir;
  writeFile(dir / "-m.json", "{\"product\": \"P\"}");
  writeFile(dir / "stub.exe", Stub());
  const std::string m = dir / "-m.json", stub = dir / "stub.exe";
  const std::vector<std::vector<std::string>> forms = {
      {"build", m, "--stub", stub, "-o", dir / "a.exe"},
      {"build", m, "--stub=" + stub, "--output=" + dir / "b.exe"},
      {"build", "-q", "--stub", stub, "-o" + dir / "c.exe", "--", m},
      {"build", "--output", dir / "x.exe", "--stub", stub, "-o", dir / "d.exe", m},  // the last -o counts
  };
  for (const auto& args : forms) {
    Result r = run(args);
    EXPECT_EQ(r.code, 0) << testing::PrintToString(args) << r.err;
  }
  EXPECT_EQ(readFile(dir / "a.exe"), readFile(dir / "b.exe"));
  EXPECT_EQ(readFile(dir / "a.exe"), readFile(dir / "c.exe"));
  EXPECT_EQ(readFile(dir / "a.exe"), readFile(dir / "d.exe"));
  EXPECT_FALSE(exists(dir / "x.exe"));

  // After "--" a word with a dash is an operand.
  Result lint = run({"lint", "--", "--json"});
  EXPECT_EQ(lint.code, 6) << lint.err;
  EXPECT_NE(lint.err.find("--json"), std::string::npos) << lint.err;
}

TEST(CommandLine, QuietSilencesTheNotesOfTheSnapshotCommands) {
  TempDir dir;
  writeFile(dir / "before.txt", "vemo-snapshot 1\nroot-dir\tC:\\\n");
  writeFile(dir / "after.txt", "vemo-snapshot 1\nroot-dir\tC:\\\nfile\tC:\\new.dll\t1\t#5\t-\n");
  ASSERT_EQ(system(("mkdir -p '" + dir / "root/a" + "'").c_str()), 0);
  writeFile(dir / "root/a/f.txt", "x");

  Result loud = run({"snapshot", "-o", dir / "s.txt", "--root", dir / "root"});
  ASSERT_EQ(loud.code, 0) << loud.err;
  EXPECT_NE(loud.out.find("wrote "), std::string::npos);
  Result quiet = run({"snapshot", "-q", "-o", dir / "q.txt", "--root", dir / "root"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_EQ(readFile(dir / "q.txt"), readFile(dir / "s.txt"));

  Result diff = run({"diff", "--quiet", dir / "before.txt", dir / "after.txt", "--product", "P", "-o", dir / "m.json"});
  ASSERT_EQ(diff.code, 0) << diff.err;
  EXPECT_EQ(diff.out + diff.err, "");
  EXPECT_NE(readFile(dir / "m.json").find("C:\\\\new.dll"), std::string::npos);

  // A warning is no note: it stays.
  writeFile(dir / "changed.txt", "vemo-snapshot 1\nroot-dir\tC:\\\nfile\tC:\\new.dll\t2\t#5\t-\n");
  Result warned = run({"diff", "-q", dir / "after.txt", dir / "changed.txt", "--product", "P"});
  ASSERT_EQ(warned.code, 0) << warned.err;
  EXPECT_EQ(warned.err.find("warning: "), 0u) << warned.err;
}

}  // namespace
