// What vemo-pack writes and takes: only regular files as output, standard
// input and output, only the uninstaller as the stub, files with no package
// told in words, and signed stubs that stay signed (held against the real
// osslsigncode).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packfile/build.h"
#include "os/testing/fake.h"
#include "package/package.h"
#include "package/writer.h"
#include "support/pe_fixture.h"
#include "packfile/pe_image.h"
#include "packfile/signature.h"
#include "support/tool_support.h"
#include "support/byte_text.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_literals;

const char kManifest[] = "{\"product\": \"P\", \"files\": [\"C:\\\\app\\\\a.txt\"]}";

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    writeFile(dir / "stub.exe", Stub());
    writeFile(dir / "m.json", kManifest);
  }
  Result build(const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"build", dir / "m.json", "--stub", dir / "stub.exe", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // What a good build writes, for comparing.
  std::string expected() {
    Result r = build(dir / "expected.exe");
    EXPECT_EQ(r.code, 0) << r.err;
    return readFile(dir / "expected.exe");
  }
  TempDir dir;
};

std::string uninstallerText(const std::string& bytes) {
  fake::Reset();
  fake::AddFile("C:\\u.exe", bytes);
  ByteString text;
  if (ReadPackage("C:\\u.exe", text) != kPackageOk) return "<no package>";
  return support::Text(text);
}

mode_t kind(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST_F(Output, OnlyARegularFileIsWrittenAndNeverTheStub) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("stub.exe", (dir / "stub-link").c_str()), 0);
  ASSERT_EQ(link((dir / "stub.exe").c_str(), (dir / "stub-hard").c_str()), 0);
  struct Case {
    std::string what, target, says;
    mode_t kind;
  };
  std::vector<Case> cases = {
      {"FIFO", dir / "fifo", "is a FIFO (named pipe): the uninstaller is written only to a regular file", S_IFIFO},
      {"directory", dir / "folder", "is a directory", S_IFDIR},
      {"the stub", dir / "stub.exe", "is the stub itself", S_IFREG},
      {"a link to the stub", dir / "stub-link", "is the stub itself", S_IFLNK},
      {"another name of the stub", dir / "stub-hard", "is the stub itself", S_IFREG},
      {"the manifest", dir / "m.json", "is the manifest itself", S_IFREG},
  };
  // A device node of our own (root only), rather than one of the system's.
  if (geteuid() == 0 && mknod((dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0)
    cases.push_back({"device", dir / "device", "is a device", S_IFCHR});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = build(c.target);
    EXPECT_EQ(r.code, vp::kExitFile);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
    EXPECT_EQ(kind(c.target), c.kind) << "the target was replaced";
  }
  EXPECT_EQ(readFile(dir / "stub.exe"), Stub());
  EXPECT_EQ(readFile(dir / "m.json"), kManifest);
  std::set<std::string> left = {"fifo", "folder", "m.json", "stub-hard", "stub-link", "stub.exe"};
  if (cases.back().what == "device") left.insert("device");
  EXPECT_EQ(listing(dir.path()), left) << "no temporary file is left behind";
}

TEST_F(Output, ASymbolicLinkIsWrittenThrough) {
  const std::string good = expected();
  writeFile(dir / "real.exe", "old");
  ASSERT_EQ(symlink("real.exe", (dir / "link.exe").c_str()), 0);
  ASSERT_EQ(symlink("sub/new.exe", (dir / "dangling.exe").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  for (const char* name : {"link.exe", "dangling.exe"}) {
    SCOPED_TRACE(name);
    Result r = build(dir / name);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(kind(dir / name), (mode_t)S_IFLNK) << "the link itself was replaced";
    EXPECT_EQ(readFile(dir / name), good);
  }
  EXPECT_EQ(readFile(dir / "real.exe"), good);
  EXPECT_EQ(listing(dir / "sub"), (std::set<std::string>{"new.exe"}));
}

// Runs the tool with standard input read from `input`.
Result runWithInput(const std::vector<std::string>& args, const std::string& input) {
  fflush(stdin);
  int saved = dup(0);
  int fd = open(input.c_str(), O_RDONLY);
  dup2(fd, 0);
  close(fd);
  clearerr(stdin);
  Result r = run(args);
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  return r;
}

TEST_F(Output, DashIsStandardOutputAndStandardInput) {
  const std::string good = expected();
  Result toStdout = build("-");
  ASSERT_EQ(toStdout.code, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, good) << "standard output holds the uninstaller and nothing else";
  EXPECT_NE(toStdout.err.find("standard output"), std::string::npos) << toStdout.err;
  EXPECT_FALSE(exists(dir / "-"));
  Result terminal;
  vp::Terminals console;
  console.out = true;
  terminal.code = vp::VemoPack({"build", dir / "m.json", "--stub", dir / "stub.exe", "-o", "-"}, terminal.out,
                               terminal.err, console);
  EXPECT_EQ(terminal.code, vp::kExitFile);
  EXPECT_EQ(terminal.out, "") << "no program is written to a terminal";
  EXPECT_NE(terminal.err.find("standard output is a terminal"), std::string::npos) << terminal.err;

  Result fromStdin = runWithInput({"build", "-", "--stub", dir / "stub.exe", "-o", dir / "in.exe"}, dir / "m.json");
  ASSERT_EQ(fromStdin.code, 0) << fromStdin.err;
  EXPECT_EQ(readFile(dir / "in.exe"), good);

  writeFile(dir / "bad.json", "{\"product\": 5}");
  Result bad = runWithInput({"build", "-", "--stub", dir / "stub.exe", "-o", "-"}, dir / "bad.json");
  EXPECT_EQ(bad.code, vp::kExitManifest);
  EXPECT_NE(bad.err.find("<stdin>"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST_F(Output, OnlyTheUninstallerServesAsTheStub) {
  pefixture::Options dll;
  dll.resources = {{5, 102}, {5, 103}, {5, 105}, {2, 113}};
  dll.dll = true;
  pefixture::Options console;
  console.subsystem = 3;
  pefixture::Options lacking;
  lacking.resources = {{5, 102}, {5, 103}, {2, 113}, {5, 104}};
  pefixture::Options noBitmap;
  noBitmap.resources = {{5, 102}, {5, 103}, {5, 105}, {2, 112}};
  std::string dosOnly = "MZ" + std::string(126, '\0');
  const struct {
    const char* what;
    std::string stub;
    const char* says;
  } cases[] = {
      {"text", "just some text, not a program at all", "the stub is not a Windows program"},
      {"MS-DOS", dosOnly, "not a Windows program: an MS-DOS program without a PE header"},
      {"DLL", pefixture::Image(dll), "the stub is a DLL, not the 32-bit uninstaller"},
      {"other program", pefixture::Image(console),
       "the stub is a PE32 console program without the uninstaller's dialogs 102, 103, 105 and bitmap 113 (it has "
       "none of them)"},
      {"one dialog missing", pefixture::Image(lacking), "(it lacks dialog 105)"},
      {"no bitmap", pefixture::Image(noBitmap), "(it lacks bitmap 113)"},
      {"cut short", Stub().substr(0, 0x300), "the stub is cut short: its sections reach byte 1024 of a file of 768"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "stub.exe", c.stub);
    Result r = build(dir / "out.exe");
    EXPECT_EQ(r.code, vp::kExitFile);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "out.exe"));
  }
}

TEST_F(Output, APackagedStubIsRefusedUnlessItsPackageIsToBeReplaced) {
  const std::string good = expected();
  writeFile(dir / "m.json", "{\"product\": \"Older\"}");
  ASSERT_EQ(build(dir / "older.exe").code, 0);
  writeFile(dir / "m.json", kManifest);
  writeFile(dir / "stub.exe", readFile(dir / "older.exe"));
  Result refused = build(dir / "out.exe");
  EXPECT_EQ(refused.code, vp::kExitFile);
  EXPECT_NE(refused.err.find("already carries a package"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--replace-package"), std::string::npos) << refused.err;
  EXPECT_FALSE(exists(dir / "out.exe"));

  Result replaced = build(dir / "out.exe", {"--replace-package"});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(readFile(dir / "out.exe"), good) << "built from the bare part alone";

  // What is left of a damaged package rides along just the same.
  unlink((dir / "out.exe").c_str());
  std::string damaged = readFile(dir / "older.exe");
  damaged[Stub().size() + 2] ^= 1;
  writeFile(dir / "stub.exe", damaged);
  Result junk = build(dir / "out.exe");
  EXPECT_EQ(junk.code, vp::kExitFile);
  EXPECT_NE(junk.err.find("bytes appended to the program (a damaged package?)"), std::string::npos) << junk.err;
  EXPECT_FALSE(exists(dir / "out.exe"));
  ASSERT_EQ(build(dir / "out.exe", {"--replace-package"}).code, 0);
  EXPECT_EQ(readFile(dir / "out.exe"), good);
}

std::string withTail(std::string bytes, const std::string& tail) { return bytes.replace(bytes.size() - 4, 4, tail); }

TEST_F(Output, AFileWithoutAPackageIsSaidToHaveNone) {
  const struct {
    const char* what;
    std::string bytes;
    int code;
    const char* says;
  } cases[] = {
      {"text", "a text file, longer than a trailer", 4, "no uninstall package: the file is not a Windows program"},
      {"bare stub", Stub(), 5,
       "no uninstall package: a PE32 GUI program whose last 4 bytes point back into the program"},
      {"program", withTail(Stub(), "\xF0\xF0\xF0\xF0"), 4,
       "no uninstall package: a PE32 GUI program with nothing appended to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "f.exe", c.bytes);
    for (const char* command : {"verify", "inspect"}) {
      Result r = run({command, dir / "f.exe"});
      EXPECT_EQ(r.code, c.code) << command;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("the uninstaller would stop with"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// --- signing, with the real tools

int shell(const std::string& command, std::string* output = nullptr) {
  std::string captured;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) captured.append(buffer, n);
  int status = p ? pclose(p) : -1;
  if (output) *output = captured;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Signing : public Output {
 protected:
  void SetUp() override {
    Output::SetUp();
    std::string out;
    ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=vemo-pack test signer' -keyout '" +
                        (dir / "key.pem") + "' -out '" + (dir / "cert.pem") + "'",
                    &out),
              0)
        << out;
  }
  // osslsigncode's verdict on the file, its output shown on failure.
  void expectValid(const std::string& file) {
    std::string out;
    EXPECT_EQ(shell("osslsigncode verify -CAfile '" + (dir / "cert.pem") + "' -in '" + file + "'", &out), 0) << out;
    EXPECT_NE(out.find("Signature verification: ok"), std::string::npos) << out;
  }
  void sign(const std::string& in, const std::string& out) {
    std::string said;
    ASSERT_EQ(shell("osslsigncode sign -certs '" + (dir / "cert.pem") + "' -key '" + (dir / "key.pem") +
                        "' -n 'Test' -in '" + in + "' -out '" + out + "'",
                    &said),
              0)
        << said;
  }
};

TEST_F(Signing, ASignedStubGivesASignedUninstallerThatEndsWithItsTrailer) {
  const std::string unsignedBuild = expected();
  sign(dir / "stub.exe", dir / "signed-stub.exe");
  expectValid(dir / "signed-stub.exe");
  std::string signedStub = readFile(dir / "signed-stub.exe");
  writeFile(dir / "stub.exe", signedStub);

  Result r = build(dir / "out.exe");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("inside the stub's signature"), std::string::npos) << r.out;
  expectValid(dir / "out.exe");
  std::string out = readFile(dir / "out.exe");
  EXPECT_EQ(uninstallerText(out), uninstallerText(unsignedBuild)) << "the uninstaller reads the same package";

  // The table reaches the end of the file, in whole 8-byte steps, and says so
  // in both of its lengths; the checksum is the file's.
  vp::PeImage image;
  ASSERT_EQ(vp::ParsePe(out, image), nullptr);
  vp::SignatureInfo sig = vp::ReadSignature(out, image);
  ASSERT_TRUE(sig.present && sig.problem.empty()) << sig.problem;
  EXPECT_EQ((uint64_t)sig.tableOffset + sig.tableSize, out.size());
  EXPECT_EQ(sig.tableSize % 8, 0u);
  EXPECT_EQ(vp::ReadLe32(out, sig.entryOffset), out.size() - sig.entryOffset);
  size_t blob = sig.entryOffset + 8;
  EXPECT_EQ(out.compare(blob, sig.signatureEnd - blob, signedStub, blob, sig.signatureEnd - blob), 0)
      << "the signature is untouched";
  EXPECT_NE(image.checksum, 0u) << "osslsigncode sets the checksum";
  EXPECT_EQ(image.checksum, vp::PeChecksum(out, image.checksumAt));

  Result v = run({"verify", dir / "out.exe"});
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_NE(v.out.find("signed: the package lies inside the signature area"), std::string::npos) << v.out;
  Result plain = run({"verify", dir / "expected.exe"});
  EXPECT_NE(plain.out.find("not signed"), std::string::npos) << plain.out;

  // A signed uninstaller gives its package up again for a new one, and
  // what is left of it is the signed stub as it was.
  writeFile(dir / "stub.exe", out);
  Result again = build(dir / "again.exe", {"--replace-package"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(readFile(dir / "again.exe"), out);
  writeFile(dir / "m.json", "{\"product\": \"Next\"}");
  Result next = build(dir / "next.exe", {"--replace-package"});
  ASSERT_EQ(next.code, 0) << next.err;
  expectValid(dir / "next.exe");
  EXPECT_EQ(Json::parse(run({"inspect", dir / "next.exe", "--json"}).out)["product"], "Next");
}

TEST_F(Signing, APackageAppendedBehindTheTableIsNamedOutsideTheSignature) {
  sign(dir / "stub.exe", dir / "signed-stub.exe");
  // As a writer that knows nothing of signatures would do it.
  std::string text = "P\0\0\r\nShared:\r\nBackups:\r\nFiles:\r\nDirectories:\r\nRegistry:\r\n"s;
  writeFile(dir / "appended.exe",
            pack::AppendPackage(readFile(dir / "signed-stub.exe"), pack::BuildPackageBlock(text)));
  Result v = run({"verify", dir / "appended.exe"});
  EXPECT_EQ(v.code, 0) << "the uninstaller reads it";
  EXPECT_NE(v.err.find("warning: "), std::string::npos);
  EXPECT_NE(v.err.find("the package lies outside the signature area"), std::string::npos) << v.err;
  std::string said;
  EXPECT_NE(
      shell("osslsigncode verify -CAfile '" + (dir / "cert.pem") + "' -in '" + (dir / "appended.exe") + "'", &said), 0)
      << "the warning is right: " << said;
}

TEST_F(Signing, SigningAfterTheBuildIsCaughtByVerify) {
  expected();
  sign(dir / "expected.exe", dir / "after.exe");
  std::string after = readFile(dir / "after.exe");
  EXPECT_EQ(uninstallerText(after), "<no package>") << "the uninstaller no longer finds its package";
  for (const char* command : {"verify", "inspect"}) {
    Result r = run({command, dir / "after.exe"});
    EXPECT_NE(r.code, 0) << command;
    EXPECT_NE(r.err.find("signed after the build: a signature follows the package"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sign the bare stub, then build"), std::string::npos) << r.err;
  }
  // Nor does such a file serve as a stub: its old package would ride along.
  writeFile(dir / "stub.exe", after);
  for (const char* replace : {"", "--replace-package"}) {
    Result r = build(dir / "out.exe", replace[0] ? std::vector<std::string>{replace} : std::vector<std::string>{});
    EXPECT_EQ(r.code, vp::kExitFile) << replace;
    EXPECT_NE(r.err.find("signed after a build"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(exists(dir / "out.exe"));
}

TEST(Tool, VersionAndQuiet) {
  Result v = run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out.find("vemo-pack 1."), 0u) << v.out;
  EXPECT_NE(v.out.find("package"), std::string::npos) << v.out;

  TempDir dir;
  writeFile(dir / "stub.exe", Stub());
  // Clean for lint too: a finding is printed even under --quiet.
  writeFile(dir / "m.json",
            "{\"product\": \"P\", \"files\": [\"C:\\\\app\\\\a.txt\"], \"directories\": [\"C:\\\\app\"]}");
  Result loud = run({"build", dir / "m.json", "--stub", dir / "stub.exe", "-o", dir / "a.exe"});
  Result quiet = run({"build", dir / "m.json", "--stub", dir / "stub.exe", "-o", dir / "b.exe", "--quiet"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_NE(loud.out, "");
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_EQ(readFile(dir / "a.exe"), readFile(dir / "b.exe"));
  Result verify = run({"verify", "-q", dir / "a.exe"});
  EXPECT_EQ(verify.code, 0);
  EXPECT_EQ(verify.out + verify.err, "");
  EXPECT_EQ(run({"verify", "-q", dir / "m.json"}).code, 4) << "errors are never quiet";
  EXPECT_NE(run({"verify", "-q", dir / "m.json"}).err, "");
}

}  // namespace
