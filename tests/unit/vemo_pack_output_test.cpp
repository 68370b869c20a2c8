// What vemo-pack writes and takes: only regular files as output, standard
// input and output, only the uninstaller as the stub, files with no package
// told in words, and uninstallers signed after the build, checked by verify
// (held against the real osslsigncode).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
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
#include "commands/cli.h"
#include "support/byte_text.h"
#include "support/tool_support.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_literals;

// The backslashes are escaped twice, once for C++ and once for JSON: four in the source reach the
// tool as two and stand for one in the path, C:\app\a.txt. Tests also compare m.json with this
// text after a refused build, so the file has to be written from it unchanged.
const char kManifest[] = "{\"product\": \"P\", \"files\": [\"C:\\\\app\\\\a.txt\"]}";

// GoogleTest makes a new fixture object for each test, so `dir` is new each time and a test may
// overwrite stub.exe and m.json to suit its case. build() reads both files afresh on each call,
// which is how a test changes the input between two builds.
class Output : public ::testing::Test {
 protected:
  // Two file systems are in play: the tool works on real files under `dir`, while the
  // uninstaller's reader sees the in-memory Windows. The fake is process-wide state and has to be
  // reset here, or files of an earlier test would still be in it.
  void SetUp() override {
    fake::Reset();
    writeFile(dir / "stub.exe", Stub());
    writeFile(dir / "m.json", kManifest);
  }
  // Extra options are put after the output name, so a test can add a flag such as
  // --replace-package without repeating the fixed part of the command line.
  Result build(const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"build", dir / "m.json", "--stub", dir / "stub.exe", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // What a good build writes, for comparing.
  std::string expected() {
    // Builds from whatever stub.exe and m.json hold at the moment, so a test that compares with
    // this result has to call it before it changes them. The file stays on disk as expected.exe,
    // and the signing tests use it as their input. The check is an EXPECT because ASSERT macros
    // can't be used in a function that returns a value.
    Result r = build(dir / "expected.exe");
    EXPECT_EQ(r.code, 0) << r.err;
    return readFile(dir / "expected.exe");
  }
  TempDir dir;
};

// Runs the uninstaller's own reader over the bytes by placing them in the emptied in-memory
// Windows. A status other than kPackageOk becomes the marker "<no package>", which lets a caller
// assert that the reader finds nothing as easily as it compares two texts.
std::string uninstallerText(const std::string& bytes) {
  fake::Reset();
  fake::AddFile("C:\\u.exe", bytes);
  ByteString text;
  if (ReadPackage("C:\\u.exe", text) != kPackageOk) return "<no package>";
  return support::Text(text);
}

// lstat looks at the name itself and not at what it points to, so a symbolic link that was
// replaced by a regular file shows up as a changed kind. A missing path gives 0, which is none of
// the kinds the tests compare with.
mode_t kind(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST_F(Output, OnlyARegularFileIsWrittenAndNeverTheStub) {
  // The targets differ in how they reach the stub. The symbolic link is relative and resolves
  // inside the folder, and the hard link is a second name for the same file, so comparing path
  // strings would recognise neither of them as the stub.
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
  // A tool that writes a temporary file and renames it over the target could replace a FIFO or a
  // link without an error from the system. That is why the kind of the target is checked after the
  // refusal, besides the exit code and the message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = build(c.target);
    EXPECT_EQ(r.code, vp::kExitFile);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
    EXPECT_EQ(kind(c.target), c.kind) << "the target was replaced";
  }
  // The kind alone would not show an overwrite of a regular file, so the contents of the stub and
  // the manifest are compared too. Reading stub.exe also covers its symbolic and hard links, which
  // lead to the same bytes.
  EXPECT_EQ(readFile(dir / "stub.exe"), Stub());
  EXPECT_EQ(readFile(dir / "m.json"), kManifest);
  // The listing has to match exactly, so a leftover temporary file fails the test whatever its
  // name is. The device is expected only if the node could be made; its case is pushed last, so
  // the last entry tells.
  std::set<std::string> left = {"fifo", "folder", "m.json", "stub-hard", "stub-link", "stub.exe"};
  if (cases.back().what == "device") left.insert("device");
  EXPECT_EQ(listing(dir.path()), left) << "no temporary file is left behind";
}

TEST_F(Output, ASymbolicLinkIsWrittenThrough) {
  const std::string good = expected();
  // One link leads to an existing file and the other to a name that does not exist yet. The folder
  // `sub` has to be there, since the link's target can be created only in an existing folder.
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
  // The new bytes have to arrive in the file behind the link, and the target's folder may hold
  // nothing besides the new file, so a temporary file made beside the target must be gone as well.
  EXPECT_EQ(readFile(dir / "real.exe"), good);
  EXPECT_EQ(listing(dir / "sub"), (std::set<std::string>{"new.exe"}));
}

// Runs the tool with standard input read from `input`.
Result runWithInput(const std::vector<std::string>& args, const std::string& input) {
  // The tool runs inside this process, so descriptor 0 itself is switched to the file and put back
  // afterwards. Input that stdio has already buffered is dropped first; otherwise the tool could
  // see bytes of the former input before those of the file.
  fflush(stdin);
  int saved = dup(0);
  int fd = open(input.c_str(), O_RDONLY);
  dup2(fd, 0);
  close(fd);
  // The end-of-file mark stays on a stream until it is cleared. It is cleared before the run so
  // that the manifest can be read, and again after it so that the next reader of stdin doesn't
  // stop at once.
  clearerr(stdin);
  Result r = run(args);
  // dup2 closes the file that stood on descriptor 0 while it puts the saved input back. The saved
  // copy is then closed, so repeated calls use up no descriptors.
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  return r;
}

TEST_F(Output, DashIsStandardOutputAndStandardInput) {
  const std::string good = expected();
  // With "-" as the output, the program's bytes and the tool's messages must not mix: standard
  // output has to equal the file a normal build writes, and the note on what was written goes to
  // the error stream.
  Result toStdout = build("-");
  ASSERT_EQ(toStdout.code, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, good) << "standard output holds the uninstaller and nothing else";
  EXPECT_NE(toStdout.err.find("standard output"), std::string::npos) << toStdout.err;
  EXPECT_FALSE(exists(dir / "-"));
  // The terminal state is passed to the tool as a parameter, so the refusal can be tested without
  // a real terminal. The tool is called directly here in order to hand over a Terminals whose
  // `out` is set.
  Result terminal;
  vp::Terminals console;
  console.out = true;
  terminal.code = vp::VemoPack({"build", dir / "m.json", "--stub", dir / "stub.exe", "-o", "-"}, terminal.out,
                               terminal.err, console);
  EXPECT_EQ(terminal.code, vp::kExitFile);
  EXPECT_EQ(terminal.out, "") << "no program is written to a terminal";
  EXPECT_NE(terminal.err.find("standard output is a terminal"), std::string::npos) << terminal.err;

  // The same manifest read from standard input has to give the same file, so the bytes written
  // can't depend on where the manifest came from.
  Result fromStdin = runWithInput({"build", "-", "--stub", dir / "stub.exe", "-o", dir / "in.exe"}, dir / "m.json");
  ASSERT_EQ(fromStdin.code, 0) << fromStdin.err;
  EXPECT_EQ(readFile(dir / "in.exe"), good);

  // The product is a number here, which the manifest reader refuses. The message has to name
  // <stdin> in the place where a file name would stand, and nothing may have reached standard
  // output before the error.
  writeFile(dir / "bad.json", "{\"product\": 5}");
  Result bad = runWithInput({"build", "-", "--stub", dir / "stub.exe", "-o", "-"}, dir / "bad.json");
  EXPECT_EQ(bad.code, vp::kExitManifest);
  EXPECT_NE(bad.err.find("<stdin>"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST_F(Output, OnlyTheUninstallerServesAsTheStub) {
  // This image has the wanted resources, written as pairs of type and number: 5 is a dialog and 2
  // a bitmap, as the expected messages show. With nothing missing, being a DLL is the one ground
  // for refusing it.
  pefixture::Options dll;
  dll.resources = {{5, 102}, {5, 103}, {5, 105}, {2, 113}};
  dll.dll = true;
  pefixture::Options console;
  console.subsystem = 3;
  // Dialog 104 stands where 105 is wanted, and below bitmap 112 where 113 is. The check therefore
  // has to look at the numbers; counting the dialogs and bitmaps would accept both images.
  pefixture::Options lacking;
  lacking.resources = {{5, 102}, {5, 103}, {2, 113}, {5, 104}};
  pefixture::Options noBitmap;
  noBitmap.resources = {{5, 102}, {5, 103}, {5, 105}, {2, 112}};
  // 128 bytes are long enough to hold the header field that gives the place of the PE header, and
  // that field is zero. The file is thus recognised as an MS-DOS program and not merely as one
  // that is too short.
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
  // Each case replaces the stub and builds to the same output name. The output must not exist
  // after a refusal, so a later case can't be satisfied by a file an earlier one left. In the last
  // case 0x300 keeps 768 bytes of a program whose sections reach byte 1024.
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
  // The good result is built first, from the bare stub. The stub is then replaced by an
  // uninstaller for another product, so that any part of the older package surviving in the new
  // file would make the comparison with `good` fail.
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
  // The trailer takes the last 4 bytes, so size - 8 is the first of the 4 bytes just before it, at
  // the end of the block. One flipped bit there leaves the trailer intact but makes the package
  // unreadable, which calls for another message than a whole package does.
  damaged[damaged.size() - 8] ^= 1;  // a sum of the outer layer
  writeFile(dir / "stub.exe", damaged);
  Result junk = build(dir / "out.exe");
  EXPECT_EQ(junk.code, vp::kExitFile);
  EXPECT_NE(junk.err.find("bytes appended to the program (a damaged package?)"), std::string::npos) << junk.err;
  EXPECT_FALSE(exists(dir / "out.exe"));
  // The option also removes what can't be read as a package. The result equals the one from the
  // bare stub, so the cut is made where the program ends and doesn't depend on the damaged block.
  ASSERT_EQ(build(dir / "out.exe", {"--replace-package"}).code, 0);
  EXPECT_EQ(readFile(dir / "out.exe"), good);
}

// Overwrites the last 4 bytes and keeps the length, so the file has the same program but a
// different value where the trailer is read. The bytes have to number at least 4.
std::string withTail(std::string bytes, const std::string& tail) { return bytes.replace(bytes.size() - 4, 4, tail); }

TEST_F(Output, AFileWithoutAPackageIsSaidToHaveNone) {
  // The exit code follows from the last 4 bytes read as an offset. The text ends in "iler", which
  // is 0x72656C69 in little-endian order and far past its end, hence 4, as for F0 F0 F0 F0. The
  // bare stub's last bytes point into the program, hence 5. The message is worded by what the file
  // is.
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

// --- large files: only the header, the trailer and the block are read

// A file of `size` bytes whose middle is a hole: `head`, then zeros, then
// `tail` at the end.
void writeSparse(const std::string& path, const std::string& head, uint64_t size, const std::string& tail) {
  // Writing at an offset past the end makes the file that long without storing the gap, which
  // reads as zeros. A file of several GiB therefore costs little disk space. `size` has to be at
  // least the length of `tail`, or the offset would wrap.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), (ssize_t)head.size());
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), (off_t)(size - tail.size())), (ssize_t)tail.size());
  close(fd);
}

// Linux gives this value in kilobytes. It is the highest use so far and doesn't fall when memory
// is freed, so the difference of two readings is the growth of the peak in between, even if the
// tool has already released the memory.
long peakKilobytes() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_F(Output, ALargeFileCostsItsBlockNotItsSize) {
  const uint64_t size = 768ull << 20;
  std::string text = "Big\0\0\r\nShared:\r\nBackups:\r\nFiles:\r\nC:\\app\\a.txt\r\nDirectories:\r\nRegistry:\r\n"s;
  std::string block = pack::BuildPackageBlock(text);
  // The block ends right before the trailer, so its offset is the file size less the block and 4
  // bytes. 768 MiB is 805306368, which fits the 32-bit trailer. The commands have to print this
  // offset, which shows that they found the block behind the hole.
  uint32_t offset = (uint32_t)(size - block.size() - 4);
  std::string trailer(4, '\0');
  vp::WriteLe32(trailer, 0, offset);
  writeSparse(dir / "big.exe", Stub(), size, block + trailer);
  long before = peakKilobytes();
  for (const char* command : {"verify", "inspect"}) {
    Result r = run({command, dir / "big.exe"});
    EXPECT_EQ(r.code, 0) << command << r.err;
    EXPECT_NE(r.out.find(std::to_string(offset)), std::string::npos) << r.out;
  }
  // The limit is 64 MiB of growth against a file of 768 MiB. It leaves room for ordinary
  // allocations but not for a copy of the file.
  EXPECT_LT(peakKilobytes() - before, 64 * 1024) << "the file was read whole";

  // 4 GiB and more: refused at once, with the size.
  const uint64_t huge = (4ull << 30) + 8;
  // This is 8 bytes more than a 32-bit offset can span, 4294967304 in all. The trailer is reused
  // from the smaller file, because the refusal has to come from the size and not from what the
  // trailer says.
  writeSparse(dir / "huge.exe", Stub(), huge, trailer);
  for (const char* command : {"verify", "inspect"}) {
    Result r = run({command, dir / "huge.exe"});
    EXPECT_EQ(r.code, vp::kExitUnreadable) << command;
    EXPECT_NE(r.err.find("the file is " + std::to_string(huge) + " bytes long, larger than the 4 GiB"),
              std::string::npos)
        << r.err;
  }
}

// --- signing, with the real tools

int shell(const std::string& command, std::string* output = nullptr) {
  // The error stream is joined to the output, so a failed check can show what the tool said on
  // either. The result is the command's exit code, or -1 if it could not be started or was ended
  // by a signal, so comparing with 0 covers those cases too.
  std::string captured;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) captured.append(buffer, n);
  int status = p ? pclose(p) : -1;
  if (output) *output = captured;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// These tests need openssl and osslsigncode to be installed, as they run both by name through the
// shell. A test creates its own key and certificate and then signs the files the Output helpers
// build.
class Signing : public Output {
 protected:
  void SetUp() override {
    // This override replaces the base version, so it has to call it; otherwise stub.exe and m.json
    // would be missing. The certificate is self-signed and therefore serves both as the signer's
    // and as the CA file. The key has no passphrase, so signing doesn't stop to ask for one.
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
    // Both the exit status and the wording are checked, so a change in what the tool counts as
    // success doesn't pass unnoticed.
    std::string out;
    EXPECT_EQ(shell("osslsigncode verify -CAfile '" + (dir / "cert.pem") + "' -in '" + file + "'", &out), 0) << out;
    EXPECT_NE(out.find("Signature verification: ok"), std::string::npos) << out;
  }
  // The signed file gets a name of its own, so the unsigned one stays available for comparison.
  // The fatal check ends this helper but not the calling test.
  void sign(const std::string& in, const std::string& out) {
    std::string said;
    ASSERT_EQ(shell("osslsigncode sign -certs '" + (dir / "cert.pem") + "' -key '" + (dir / "key.pem") +
                        "' -n 'Test' -in '" + in + "' -out '" + out + "'",
                    &said),
              0)
        << said;
  }
};

// Build, then sign: the signature covers the package, verify checks it as
// osslsigncode does, and signing again keeps the package.
TEST_F(Signing, SigningAfterTheBuildCoversThePackage) {
  const std::string built = expected();
  // The certificate table starts on a multiple of 8 bytes. If the build left another length, the
  // signing tool would put padding between the trailer and the table, and the trailer would no
  // longer stand directly in front of it.
  EXPECT_EQ(built.size() % 8, 0u) << "the signing tool adds no padding";
  sign(dir / "expected.exe", dir / "signed.exe");
  expectValid(dir / "signed.exe");
  const std::string signedFile = readFile(dir / "signed.exe");
  vp::PeImage image;
  ASSERT_EQ(vp::ParsePe(signedFile, image), nullptr);
  // Together these two checks fix the layout: program, package and trailer fill the file up to the
  // table, and the table runs to the last byte. The uninstaller's reader then has to find the same
  // package as before signing.
  EXPECT_EQ(image.certOffset, built.size()) << "the table follows the trailer directly";
  EXPECT_EQ((uint64_t)image.certOffset + image.certSize, signedFile.size());
  EXPECT_EQ(uninstallerText(signedFile), uninstallerText(built)) << "the uninstaller reads the same package";

  Result v = run({"verify", dir / "signed.exe", "--ca", dir / "cert.pem"});
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_NE(v.out.find("signed by CN=vemo-pack test signer (SHA256): unchanged since signing"), std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("the signer's chain leads to a certificate of"), std::string::npos) << v.out;
  // Without --ca the file still passes, because its digest matches what was signed. The output
  // must say that the chain was not followed, so that this result isn't mistaken for the stronger
  // one above.
  Result noCa = run({"verify", dir / "signed.exe"});
  EXPECT_EQ(noCa.code, 0) << noCa.err;
  EXPECT_NE(noCa.out.find("chain was not followed (give --ca FILE)"), std::string::npos) << noCa.out;
  // Another CA: the signature holds, the chain does not lead there.
  std::string out;
  ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=someone else' -keyout '" +
                      (dir / "other.key") + "' -out '" + (dir / "other.pem") + "'",
                  &out),
            0)
      << out;
  // The digest is still right and only the issuer differs, so this has an exit code of its own,
  // separate from the one for a changed file. osslsigncode is asked the same question to show that
  // both tools judge alike.
  Result other = run({"verify", dir / "signed.exe", "--ca", dir / "other.pem"});
  EXPECT_EQ(other.code, vp::kExitUntrusted) << other.out << other.err;
  EXPECT_NE(other.err.find("does not lead to a certificate of"), std::string::npos) << other.err;
  EXPECT_NE(shell("osslsigncode verify -CAfile '" + (dir / "other.pem") + "' -in '" + (dir / "signed.exe") + "'"), 0)
      << "osslsigncode agrees";
  // A file without a signature is no error for verify, as long as its package is sound; the output
  // just says so.
  Result plain = run({"verify", dir / "expected.exe"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_NE(plain.out.find("not signed"), std::string::npos) << plain.out;
  EXPECT_EQ(Json::parse(run({"inspect", dir / "signed.exe", "--json"}).out)["product"], "P");

  // A pipeline that signs everything signs it again.
  sign(dir / "signed.exe", dir / "resigned.exe");
  expectValid(dir / "resigned.exe");
  EXPECT_EQ(uninstallerText(readFile(dir / "resigned.exe")), uninstallerText(built));
  Result again = run({"verify", dir / "resigned.exe", "--ca", dir / "cert.pem"});
  EXPECT_EQ(again.code, 0) << again.err;
}

// A stub with a checksum gives an uninstaller with a true one, as the
// signing tool computes it.
TEST_F(Signing, TheChecksumIsTheFilesAsOsslsigncodeComputesIt) {
  std::string stub = Stub();
  vp::PeImage image;
  ASSERT_EQ(vp::ParsePe(stub, image), nullptr);
  // A value other than 0 marks the stub as one that carries a checksum. The number itself is not
  // the right sum for the file, so it would be noticed if the build merely copied it.
  vp::WriteLe32(stub, image.checksumAt, 0x12345);
  writeFile(dir / "stub.exe", stub);
  // The two manifests give files with different contents, so one fixed value could not satisfy
  // both rounds. expected() reads the manifest just written.
  for (const char* manifest : {"{\"product\": \"P\"}", "{\"product\": \"Q\", \"files\": [\"C:\\\\a\\\\b.txt\"]}"}) {
    writeFile(dir / "m.json", manifest);
    const std::string built = expected();
    ASSERT_EQ(vp::ParsePe(built, image), nullptr);
    std::string said;
    // The exit status is ignored, since the file is unsigned and only the checksum lines of the
    // report matter here. The text is searched for the file's value and for the complaint that
    // would go with a wrong one.
    shell("osslsigncode verify -in '" + (dir / "expected.exe") + "'", &said);
    // osslsigncode names the checksum alone when it agrees, and gives its
    // own beside the file's when it does not.
    char current[32];
    snprintf(current, sizeof current, "PE checksum   : %08X", image.checksum);
    EXPECT_NE(said.find(current), std::string::npos) << said;
    EXPECT_EQ(said.find("invalid PE checksum"), std::string::npos) << said;
  }
}

// The file with its package rewritten as an attacker would: the program the
// vendor signed, another package, the vendor's table after it.
std::string repackaged(const std::string& signedFile, const std::string& text) {
  vp::PeImage image;
  EXPECT_EQ(vp::ParsePe(signedFile, image), nullptr);
  std::string program = signedFile.substr(0, image.imageEnd);
  std::string block = pack::BuildPackageBlock(text);
  // Pads the program so that program, block and 4-byte trailer end on a multiple of 8, where the
  // table has to start. With a program of 1024 bytes and a block of 101 the sum is 1129, one over
  // a multiple, so 7 zeros are added.
  program.append((8 - (program.size() + block.size() + 4) % 8) % 8, '\0');
  std::string file = pack::AppendPackage(program, block);
  // The table now starts at another offset, so its entry in the header is pointed there. The size
  // field stays as it was because the table is copied unchanged.
  vp::WriteLe32(file, image.securityEntryAt, (uint32_t)file.size());
  return file + signedFile.substr(image.certOffset);
}

TEST_F(Signing, ChangesAfterSigningAreCaught) {
  // The return value isn't needed; the call is made for expected.exe, which is signed next.
  expected();
  sign(dir / "expected.exe", dir / "signed.exe");
  const std::string signedFile = readFile(dir / "signed.exe");
  vp::PeImage image;
  ASSERT_EQ(vp::ParsePe(signedFile, image), nullptr);
  const std::string evil =
      "Evil\0\0\r\nShared:\r\nBackups:\r\nFiles:\r\nC:\\windows\\win.ini\r\nDirectories:\r\n"
      "Registry:\r\n"s;
  std::string flipped = signedFile;
  flipped[image.sections[0].rawOffset + 100] ^= 0x01;  // a byte of code
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {{"the package rewritten", repackaged(signedFile, evil)}, {"a code byte flipped", flipped}};
  // Both changes leave a file with a well-formed header and table, so nothing but the digest can
  // give them away. The tool has to report that with its own exit code and name the signer whose
  // signature no longer fits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "changed.exe", c.file);
    std::string said;
    EXPECT_NE(
        shell("osslsigncode verify -CAfile '" + (dir / "cert.pem") + "' -in '" + (dir / "changed.exe") + "'", &said), 0)
        << said;
    Result v = run({"verify", dir / "changed.exe", "--ca", dir / "cert.pem"});
    EXPECT_EQ(v.code, vp::kExitBadSignature) << v.out << v.err;
    EXPECT_NE(v.err.find("changed since it was signed by CN=vemo-pack test signer"), std::string::npos) << v.err;
    EXPECT_NE(v.err.find("digest is not the one that was signed"), std::string::npos) << v.err;
  }
  // The rewritten package is what the uninstaller would read: only the
  // signature tells.
  EXPECT_NE(uninstallerText(cases[0].file).find("win.ini"), std::string::npos);
}

// Packages where a writer that knows nothing of signatures puts them: the
// signature's digest leaves them out, so osslsigncode passes the file.
TEST_F(Signing, APackageOutsideTheSignatureIsNamed) {
  sign(dir / "stub.exe", dir / "signed-stub.exe");
  const std::string stub = readFile(dir / "signed-stub.exe");
  vp::PeImage image;
  ASSERT_EQ(vp::ParsePe(stub, image), nullptr);
  std::string block =
      pack::BuildPackageBlock("P\0\0\r\nShared:\r\nBackups:\r\nFiles:\r\nDirectories:\r\nRegistry:\r\n"s);
  // Inside the table: padded to the table's 8 bytes, its two lengths grown.
  std::string inside = stub;
  // The padding is counted from the start of the table, so that the table's length with block and
  // trailer becomes a multiple of 8.
  inside.append((8 - (inside.size() - image.certOffset + block.size() + 4) % 8) % 8, '\0');
  inside = pack::AppendPackage(inside, block);
  // The length is stored twice, in the table's own first field and in the header's entry, 4 bytes
  // after the offset. Both have to grow by the same amount, or the table would no longer add up
  // and the file would be refused for that instead.
  vp::WriteLe32(inside, image.certOffset, (uint32_t)(inside.size() - image.certOffset));
  vp::WriteLe32(inside, image.securityEntryAt + 4, (uint32_t)(inside.size() - image.certOffset));
  // The names are more than labels: the message is expected to contain the name followed by an
  // opening bracket, so they have to match the tool's wording.
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {{"inside the certificate table", inside},
               {"after the certificate table", pack::AppendPackage(stub, block)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "outside.exe", c.file);
    Result v = run({"verify", dir / "outside.exe", "--ca", dir / "cert.pem"});
    EXPECT_EQ(v.code, vp::kExitOutsideSignature) << v.out << v.err;
    EXPECT_NE(v.err.find("anyone can change what it deletes"), std::string::npos) << v.err;
    EXPECT_NE(v.err.find(std::string(c.name) + " ("), std::string::npos) << v.err;
    EXPECT_EQ(uninstallerText(c.file), "<no package>") << "the uninstaller reads nothing from the table";
  }
  writeFile(dir / "inside.exe", inside);
  expectValid(dir / "inside.exe");
}

TEST_F(Signing, ASignedFileIsNoStub) {
  // Both signed files have to be made before the loop, because the loop overwrites stub.exe. The
  // plain stub is still in place when expected() builds from it.
  sign(dir / "stub.exe", dir / "signed-stub.exe");
  expected();
  sign(dir / "expected.exe", dir / "signed.exe");
  // An empty option stands for none and is turned into an empty list below. The second and third
  // cases use the same file, which shows that --replace-package doesn't lift the refusal but
  // changes its reason.
  struct Case {
    const char* file;
    const char* option;
    const char* says;
  } cases[] = {{"signed-stub.exe", "", "the stub is signed: a package added to it would lie outside the signature"},
               {"signed.exe", "", "the stub is signed"},
               {"signed.exe", "--replace-package", "the file is signed: its signature covers the package"}};
  for (const Case& c : cases) {
    writeFile(dir / "stub.exe", readFile(dir / c.file));
    Result r = build(dir / "out.exe", c.option[0] ? std::vector<std::string>{c.option} : std::vector<std::string>{});
    EXPECT_EQ(r.code, vp::kExitFile) << c.file << " " << c.option;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sign"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(exists(dir / "out.exe"));
}

// A signed file's header that does not add up: the uninstaller's status,
// and the reason in words.
TEST_F(Signing, DamagedTablesAreTheUninstallersFailures) {
  expected();
  sign(dir / "expected.exe", dir / "signed.exe");
  const std::string good = readFile(dir / "signed.exe");
  vp::PeImage image;
  ASSERT_EQ(vp::ParsePe(good, image), nullptr);
  // Returns a copy of the good file with just the table's offset and size in the header changed,
  // so that each case departs from a valid file in one place.
  auto directory = [&](uint32_t offset, uint32_t size) {
    std::string f = good;
    vp::WriteLe32(f, image.securityEntryAt, offset);
    vp::WriteLe32(f, image.securityEntryAt + 4, size);
    return f;
  };
  std::string padded = good;
  // The byte before the table is the last one of the trailer and, in little-endian order, its
  // highest. Setting it to 1 makes the offset at least 0x01000000, about 16 million, which is far
  // outside this small file.
  padded[image.certOffset - 1] = 1;
  // In the second case the sum of offset and size passes 32 bits: 0x500 + 0xFFFFFFF0 would come
  // out as 0x4F0 and look harmless if it were added in 32-bit numbers. The fourth range ends
  // exactly at the end of the file, so only its start is wrong.
  struct Case {
    const char* name;
    std::string file;
    int code;
    const char* says;
  } cases[] = {
      {"outside the file", directory(image.certOffset + 8, image.certSize), vp::kExitCorrupt, "does not hold"},
      {"near 4 GiB", directory(image.certOffset, 0xFFFFFFF0u), vp::kExitCorrupt, "does not hold"},
      {"not at the end", good + "tail", vp::kExitCorrupt, "4 bytes follow the certificate table"},
      {"into the program", directory(0x200, (uint32_t)good.size() - 0x200), vp::kExitCorrupt,
       "starts inside the program"},
      {"a damaged trailer", padded, vp::kExitCorrupt, "no trailer in front of the certificate table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "damaged.exe", c.file);
    for (const char* command : {"verify", "inspect"}) {
      Result r = run({command, dir / "damaged.exe"});
      EXPECT_EQ(r.code, c.code) << command << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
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
  // The two builds differ in --quiet and the output name alone. The loud one has to print
  // something, or the silence of the other would prove nothing, and the files have to be equal.
  Result loud = run({"build", dir / "m.json", "--stub", dir / "stub.exe", "-o", dir / "a.exe"});
  Result quiet = run({"build", dir / "m.json", "--stub", dir / "stub.exe", "-o", dir / "b.exe", "--quiet"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_NE(loud.out, "");
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_EQ(readFile(dir / "a.exe"), readFile(dir / "b.exe"));
  Result verify = run({"verify", "-q", dir / "a.exe"});
  EXPECT_EQ(verify.code, 0);
  EXPECT_EQ(verify.out + verify.err, "");
  // The manifest is no packaged program. Its last 4 bytes, p"]} read as an offset, give
  // 0x7D5D2270, far past its end, which is the bad-offset status 4 as without -q.
  EXPECT_EQ(run({"verify", "-q", dir / "m.json"}).code, 4) << "errors are never quiet";
  EXPECT_NE(run({"verify", "-q", dir / "m.json"}).err, "");
}

}  // namespace
