// vemo-pack on the host: manifests in and out, the package it writes read
// back by the uninstaller's own reader, its errors, and the dry run under
// preview held against a real run on the in-memory Windows.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build.h"
#include "cli.h"
#include "codepage.h"
#include "dry_run.h"
#include "manifest.h"
#include "os/fake.h"
#include "package/package.h"
#include "package/writer.h"
#include "package_file.h"
#include "preview.h"
#include "run/uninstaller_main.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_literals;

struct Result {
  int code;
  std::string out;
  std::string err;
};

Result run(const std::vector<std::string>& args) {
  Result r;
  r.code = vp::VemoPack(args, r.out, r.err);
  return r;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// What a directory holds, for "nothing else was written".
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  std::string command = "ls -A '" + dir + "'";
  FILE* p = popen(command.c_str(), "r");
  char line[512];
  while (p && fgets(line, sizeof line, p)) {
    std::string n = line;
    if (!n.empty() && n.back() == '\n') n.pop_back();
    names.insert(n);
  }
  if (p) pclose(p);
  return names;
}

// A fresh directory of the test's own on the host.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "vemo-pack-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    path_ = mkdtemp(buffer.data());
  }
  ~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A stand-in for the bare uninstall.exe: a Windows program's first bytes.
std::string Stub() { return "MZ" + std::string(254, '\x90'); }

// Every kind of item, with names outside ASCII, flags other than 0 and 1,
// and a tree of directories given out of order.
const char kRichManifest[] = R"({
  "product": "Velmor Démo",
  "preRemoval": {"program": "C:\\Program Files\\Velmor\\ask.exe"},
  "shared": ["C:\\windows\\system32\\velmor.dll", ""],
  "backups": [
    {"backup": "C:\\Program Files\\Velmor\\bak\\v.dll", "target": "C:\\windows\\system32\\v.dll",
     "version": "2.0.65535.1", "writeTime": "2024-02-29T23:59:59.1234567Z"},
    {"backup": "C:\\b.dll", "target": "C:\\t.dll", "version": "0.0.0.0", "writeTime": {"high": 4294967295, "low": 7}}
  ],
  "files": ["C:\\Program Files\\Velmor\\readme.txt", "C:\\Program Files\\Velmor\\data\\café€.dat"],
  "directories": ["C:\\Program Files\\Velmor", "C:\\Program Files\\Velmor\\data\\deep", "C:\\Program Files\\Velmor\\data"],
  "registry": {
    "HKCU": {"keys": [{"name": "Software", "delete": false, "keys": [
      {"name": "Velmor", "delete": true, "values": [{"name": "Path", "delete": true}, {"name": "", "delete": 2}],
       "keys": [{"name": "Sub\\Nested", "delete": 7}]}]}]},
    "HKEY_LOCAL_MACHINE": {"values": [{"name": "rootvalue", "delete": false}]}
  }
})";

class VemoPack : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    writeFile(dir / "stub.exe", Stub());
  }
  Result build(const std::string& manifest, const std::string& out, std::vector<std::string> extra = {}) {
    writeFile(dir / "m.json", manifest);
    std::vector<std::string> args = {"build", dir / "m.json", "--stub", dir / "stub.exe", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  TempDir dir;
};

// The package text the uninstaller's own reader takes out of a file.
std::string UninstallerText(const std::string& fileBytes) {
  fake::AddFile("C:\\u.exe", fileBytes);
  ByteString text;
  EXPECT_EQ(ReadPackage("C:\\u.exe", text), kPackageOk);
  return std::string((const char*)text.data, text.length);
}

TEST_F(VemoPack, ManifestBuildInspectBuildGivesTheSameBytes) {
  Result first = build(kRichManifest, dir / "a.exe");
  ASSERT_EQ(first.code, 0) << first.err;
  std::string a = readFile(dir / "a.exe");
  ASSERT_EQ(a.compare(0, Stub().size(), Stub()), 0) << "the stub comes first, unchanged";

  Result json = run({"inspect", dir / "a.exe", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  Result second = build(json.out, dir / "b.exe");
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(readFile(dir / "b.exe"), a);
  EXPECT_EQ(run({"inspect", dir / "b.exe", "--json"}).out, json.out);
  // The readable text too, but for its first line, which names the file.
  std::string textA = run({"inspect", dir / "a.exe"}).out, textB = run({"inspect", dir / "b.exe"}).out;
  EXPECT_EQ(textA.substr(textA.find('\n')), textB.substr(textB.find('\n')));
}

TEST_F(VemoPack, TheUninstallerReadsWhatTheManifestSays) {
  ASSERT_EQ(build(kRichManifest, dir / "a.exe").code, 0);
  std::string text = UninstallerText(readFile(dir / "a.exe"));

  pack::RegRoots roots;
  pack::RegKey software;
  software.deleteKey = 0;
  software.name = "Software";
  pack::RegKey velmor;
  velmor.name = "Velmor";
  velmor.values = {{"Path", 1}, {"", 2}};
  pack::RegKey nested;
  nested.name = "Sub\\Nested";
  nested.deleteKey = 7;
  velmor.subkeys = {nested};
  software.subkeys = {velmor};
  roots.root[1].subkeys = {software};
  roots.root[2].values = {{"rootvalue", 0}};

  pack::PackageSpec contents;
  contents.productName = "Velmor D\xE9mo";
  contents.preRemovalMode = "1";
  contents.preRemovalProgram = "C:\\Program Files\\Velmor\\ask.exe";
  contents.shared = {"C:\\windows\\system32\\velmor.dll", ""};
  // 2024-02-29T23:59:59.1234567Z as a FILETIME.
  uint64_t ticks = 133537247991234567ull;
  contents.backups = {pack::BackupLine("C:\\Program Files\\Velmor\\bak\\v.dll", "C:\\windows\\system32\\v.dll", 0x20000,
                                       0xFFFF0001, (uint32_t)(ticks >> 32), (uint32_t)ticks),
                      pack::BackupLine("C:\\b.dll", "C:\\t.dll", 0, 0, 0xFFFFFFFF, 7)};
  contents.files = {"C:\\Program Files\\Velmor\\readme.txt", "C:\\Program Files\\Velmor\\data\\caf\xE9\x80.dat"};
  // Deepest first, the others in the order given.
  contents.directories = {"C:\\Program Files\\Velmor\\data\\deep", "C:\\Program Files\\Velmor\\data",
                          "C:\\Program Files\\Velmor"};
  contents.registry = pack::EncodeRegistrySection(roots);
  EXPECT_EQ(text, pack::BuildPackageText(contents));
}

TEST_F(VemoPack, APackageFromElsewhereRoundTripsAsTheUninstallerSeesIt) {
  // What no manifest would write: a third NUL in the header, a NUL inside a
  // line, short lines, a backup line with two TABs and junk in a number,
  // a Directories section whose last line has no CR LF, registry bytes past
  // the fourth record.
  std::string registry = std::string(32, '\0') + "tail";
  std::string text = "P\0mode\0prog\0ignored\r\n"s + "Shared:\r\nx\r\n" + "Backups:\r\nab\r\n" +
                     "C:\\b\tC:\\t\t+12abc\r\n" + "Files:\r\nC:\\f1\r\n" + "C:\\f2\0cut\r\n"s +
                     "\r\nDirectories:\r\nC:\\d" + "Registry:\r\n" + registry;
  writeFile(dir / "other.exe",
            Stub() + std::string("\x01\x02", 2) + pack::BuildPackageBlock(text) + std::string("\x02\x01\x00\x00", 4));
  Result json = run({"inspect", dir / "other.exe", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  Json j = Json::parse(json.out);
  EXPECT_EQ(j["product"], "P");
  EXPECT_EQ(j["preRemoval"]["program"], "prog");
  EXPECT_EQ(j["backups"][0]["backup"], "C:\\b");
  EXPECT_EQ(j["backups"][0]["version"], "0.12.0.12") << "fields after the last TAB repeat it";
  EXPECT_EQ(j["files"], Json({"C:\\f1", "C:\\f2"}));
  EXPECT_EQ(j["directories"]["paths"], Json({"C:\\d"}));
  EXPECT_EQ(j["registry"]["trailing"], "7461696c");
  EXPECT_EQ(j["notes"].size(), 3u) << json.out;

  Result rebuilt = build(json.out, dir / "again.exe");
  ASSERT_EQ(rebuilt.code, 0) << rebuilt.err;
  Json again = Json::parse(run({"inspect", dir / "again.exe", "--json"}).out);
  for (const char* key : {"product", "preRemoval", "shared", "backups", "files", "directories", "registry", "layers"})
    EXPECT_EQ(again[key], j[key]) << key;
  // Of what the uninstaller passes over, only the bytes after the registry
  // records are kept (so that the section comes back whole).
  EXPECT_EQ(again["notes"].size(), 1u) << again["notes"];
}

TEST_F(VemoPack, ADamagedRegistrySectionIsKeptWhole) {
  // A root record that promises a value the section cannot hold.
  std::string registry = "\0\0\0\x05x"s;
  std::string text = "P\0\0\r\nShared:\r\nBackups:\r\nFiles:\r\nDirectories:\r\nRegistry:\r\n"s + registry;
  writeFile(dir / "d.exe", pack::AppendPackage(Stub(), pack::BuildPackageBlock(text)));
  Result json = run({"inspect", dir / "d.exe", "--json"});
  ASSERT_EQ(json.code, 0);
  Json j = Json::parse(json.out);
  EXPECT_EQ(j["registry"], Json({{"raw", "0000000578"}}));
  EXPECT_NE(j["notes"][0].get<std::string>().find("damaged at byte 0"), std::string::npos) << json.out;
  ASSERT_EQ(build(json.out, dir / "d2.exe").code, 0);
  EXPECT_EQ(UninstallerText(readFile(dir / "d2.exe")), text);
}

TEST_F(VemoPack, KeysAtTheDeepestLevelBuildAndDeeperOnesAreKeptWhole) {
  // 512 levels below the root is as deep as the uninstaller goes: such a
  // manifest builds, and reads back as a tree.
  auto nested = [](int levels) {
    pack::RegKey k;
    k.name = "k";
    for (int i = 1; i < levels; ++i) {
      pack::RegKey outer;
      outer.name = "k";
      outer.subkeys = {k};
      k = outer;
    }
    pack::RegRoots roots;
    roots.root[1].subkeys = {k};
    return pack::EncodeRegistrySection(roots);
  };
  for (int levels : {512, 513}) {
    SCOPED_TRACE(levels);
    pack::PackageSpec pkg;
    pkg.productName = "P";
    pkg.registry = nested(levels);
    writeFile(dir / "deep.exe", pack::BuildUninstaller(Stub(), pkg));
    Result json = run({"inspect", dir / "deep.exe", "--json"});
    ASSERT_EQ(json.code, 0);
    Json j = Json::parse(json.out);
    EXPECT_EQ(j["registry"].contains("raw"), levels > 512) << json.out.substr(0, 400);
    if (levels > 512) {
      EXPECT_NE(j["notes"][0].get<std::string>().find("passes over them"), std::string::npos) << j["notes"];
    }
    ASSERT_EQ(build(json.out, dir / "deep2.exe").code, 0);
    EXPECT_EQ(readFile(dir / "deep2.exe"), readFile(dir / "deep.exe"));
  }
}

TEST(CodePages, EveryByteSurvivesTextAndBack) {
  for (unsigned number :
       {437u, 850u, 852u, 866u, 874u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u, 1257u, 1258u}) {
    const vp::CodePage* cp = vp::FindCodePage(number);
    ASSERT_NE(cp, nullptr) << number;
    std::set<std::string> texts;
    for (int b = 0; b < 256; ++b) {
      std::string one(1, (char)b), back, error;
      std::string text = vp::BytesToText(*cp, one);
      texts.insert(text);
      ASSERT_TRUE(vp::TextToBytes(*cp, text, back, error)) << number << " byte " << b << ": " << error;
      EXPECT_EQ(back, one) << number << " byte " << b;
    }
    EXPECT_EQ(texts.size(), 256u) << "two bytes of code page " << number << " share a character";
  }
  // The holes of 1252 read as the C1 characters, as Windows reads them.
  EXPECT_EQ(vp::BytesToText(*vp::FindCodePage(1252), "\x81\x80"), "\xC2\x81\xE2\x82\xAC");
}

TEST_F(VemoPack, EveryByteOfANameRoundTripsThroughBuildAndInspect) {
  // A registry name may hold any byte but NUL; a file path any but NUL and
  // the CR LF pair.
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back((char)b);
  std::string path = all;  // bytes in rising order: CR never stands before LF
  for (unsigned number : {1252u, 1251u, 437u, 1255u}) {
    SCOPED_TRACE(number);
    vp::Model m;
    m.productName = "P";
    m.files = {path};
    m.hasRegistry = true;
    pack::RegKey key;
    key.name = all;
    m.registry.root[0].subkeys = {key};
    std::string exe, error;
    ASSERT_TRUE(vp::BuildUninstallerFile(Stub(), m, exe, error)) << error;
    writeFile(dir / "a.exe", exe);
    std::string cp = std::to_string(number);
    Result json = run({"inspect", dir / "a.exe", "--json", "--codepage", cp});
    ASSERT_EQ(json.code, 0) << json.err;
    // The JSON names its code page, so build needs no option.
    ASSERT_EQ(build(json.out, dir / "b.exe").code, 0);
    EXPECT_EQ(readFile(dir / "b.exe"), exe);
    EXPECT_NE(build(json.out, dir / "c.exe", {"--codepage", number == 1252 ? "1251" : "1252"}).code, 0)
        << "a code page other than the manifest's own is refused";
  }
}

struct BadManifest {
  const char* what;
  std::string manifest;
  int code;
  std::string message;  // what the error must say, place included
};

std::string withFiles(const std::string& files) { return "{\"product\": \"P\", \"files\": [" + files + "]}"; }

TEST_F(VemoPack, BadManifestsNameThePlaceAndWriteNothing) {
  std::string deep = "{\"product\": \"P\", \"registry\": {\"HKCU\": {\"keys\": [";
  for (int i = 0; i < 512; ++i) deep += "{\"name\": \"k\", \"delete\": true, \"keys\": [";
  deep += "{\"name\": \"k\", \"delete\": true}";
  for (int i = 0; i < 512; ++i) deep += "]}";
  deep += "]}}}";
  const BadManifest cases[] = {
      {"syntax", "{\n  \"product\": \"P\",\n  \"files\": [\"a\" \"b\"]\n}", 2, "m.json:3:19: not valid JSON"},
      {"unknown key", "{\"product\": \"P\", \"fiels\": []}", 2, "$: unknown key \"fiels\""},
      {"no product", "{\"files\": []}", 2, "$: the key \"product\" is missing"},
      {"wrong type", withFiles("\"C:\\\\ok\", 5"), 2, "$.files[1]: expected a string, found a number"},
      {"short path", withFiles("\"C:\""), 2, "$.files[0]: a path of fewer than 3 bytes"},
      {"marker in a path", withFiles("\"C:\\\\x\\\\Directories:\""), 2,
       "$.files[0]: a line ending in \"Directories:\""},
      {"CR LF", withFiles("\"C:\\\\a\\r\\nb\""), 2, "$.files[0]: CR followed by LF"},
      {"NUL", withFiles("\"C:\\\\a\\u0000b\""), 2, "$.files[0]: a NUL byte"},
      {"not in the code page", withFiles("\"C:\\\\中\""), 2,
       "$.files[0]: the character U+4E2D has no byte in code page 1252"},
      {"shared marker", "{\"product\": \"P\", \"shared\": [\"x Backups:\"]}", 2,
       "$.shared[0]: a line ending in \"Backups:\""},
      {"header marker", "{\"product\": \"P\", \"preRemoval\": {\"program\": \"Shared:\"}}", 2,
       "$.preRemoval.program: a header ending in \"Shared:\""},
      {"version",
       "{\"product\": \"P\", \"backups\": [{\"backup\": \"C:\\\\b\", \"target\": \"C:\\\\t\", \"version\": \"1.2.3\", "
       "\"writeTime\": \"2024-01-01T00:00:00Z\"}]}",
       2, "$.backups[0].version: expected \"a.b.c.d\""},
      {"time",
       "{\"product\": \"P\", \"backups\": [{\"backup\": \"C:\\\\b\", \"target\": \"C:\\\\t\", \"version\": "
       "\"1.2.3.4\", \"writeTime\": \"2023-02-29T00:00:00Z\"}]}",
       2, "$.backups[0].writeTime: expected a UTC time"},
      {"TAB",
       "{\"product\": \"P\", \"backups\": [{\"backup\": \"C:\\\\b\\tc\", \"target\": \"C:\\\\t\", \"version\": "
       "\"1.2.3.4\", \"writeTime\": \"2024-01-01T00:00:00Z\"}]}",
       2, "$.backups[0].backup: a TAB separates"},
      {"key flag", "{\"product\": \"P\", \"registry\": {\"HKCU\": {\"keys\": [{\"name\": \"k\", \"delete\": -1}]}}}", 2,
       "$.registry.HKCU.keys[0].delete: expected true, false or a number"},
      {"value without flag", "{\"product\": \"P\", \"registry\": {\"HKU\": {\"values\": [{\"name\": \"v\"}]}}}", 2,
       "$.registry.HKU.values[0]: the key \"delete\" is missing"},
      {"root twice", "{\"product\": \"P\", \"registry\": {\"HKCU\": {}, \"HKEY_CURRENT_USER\": {}}}", 2,
       "$.registry: HKEY_CURRENT_USER is given twice"},
      {"too deep", deep, 2, "the keys nest deeper than a registry can"},
      {"raw", "{\"product\": \"P\", \"registry\": {\"raw\": \"0g\"}}", 2,
       "$.registry.raw: expected the section's bytes"},
      {"layer",
       "{\"product\": \"P\", \"layers\": {\"outer\": {\"step\": 256, \"base\": 0}, \"inner\": {\"step\": 0, \"base\": "
       "0}}}",
       2, "$.layers.outer.step: expected a whole number from 0 to 255"},
      {"order", "{\"product\": \"P\", \"directories\": {\"order\": \"random\", \"paths\": []}}", 2,
       "$.directories.order: expected \"given\" or \"deepest-first\""},
      {"duplicate", "{\"product\": \"P\", \"files\": [], \"files\": [\"C:\\\\x\"]}", 2,
       "the key \"files\" is given twice"},
      {"code page", "{\"product\": \"P\", \"codepage\": 65001}", 2, "$.codepage: no table for code page 65001"},
  };
  writeFile(dir / "out.exe", "old bytes");
  for (const BadManifest& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = build(c.manifest, dir / "out.exe");
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir / "out.exe"), "old bytes");
  }
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"m.json", "out.exe", "stub.exe"}));
}

TEST_F(VemoPack, BuildRefusesStubsThatAreNoBareUninstaller) {
  const char manifest[] = "{\"product\": \"P\"}";
  ASSERT_EQ(build(manifest, dir / "packed.exe").code, 0);
  struct {
    const char* what;
    std::string stub;
    const char* message;
  } cases[] = {
      {"not a program", "plain text, not a program", "the stub is not a Windows program"},
      {"already packed", readFile(dir / "packed.exe"), "the stub already carries a package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "stub.exe", c.stub);
    Result r = build(manifest, dir / "out.exe");
    EXPECT_EQ(r.code, vp::kExitFile);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "out.exe"));
  }
  Result missing = run({"build", dir / "m.json", "--stub", dir / "none.exe", "-o", dir / "out.exe"});
  EXPECT_EQ(missing.code, vp::kExitFile);
  EXPECT_NE(missing.err.find("none.exe"), std::string::npos);
}

TEST_F(VemoPack, TheOutputIsReplacedWholeByARename) {
  writeFile(dir / "out.exe", "old bytes");
  // A second name for the old file: an in-place overwrite would change it too.
  ASSERT_EQ(link((dir / "out.exe").c_str(), (dir / "old-link").c_str()), 0);
  Result r = build("{\"product\": \"P\"}", dir / "out.exe");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(dir / "old-link"), "old bytes");
  EXPECT_EQ(readFile(dir / "out.exe").compare(0, 2, "MZ"), 0);
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"m.json", "old-link", "out.exe", "stub.exe"}))
      << "no temporary file is left behind";

  Result unwritable = build("{\"product\": \"P\"}", dir / "no-such-dir/out.exe");
  EXPECT_EQ(unwritable.code, vp::kExitFile);
  EXPECT_NE(unwritable.err.find("cannot"), std::string::npos) << unwritable.err;
}

TEST_F(VemoPack, BrokenPackagesGetTheUninstallersStatusInWords) {
  ASSERT_EQ(build("{\"product\": \"P\", \"files\": [\"C:\\\\abc\"]}", dir / "good.exe").code, 0);
  std::string good = readFile(dir / "good.exe");
  size_t block = Stub().size();
  std::string outerBroken = good;
  outerBroken[block + 3] ^= 0x40;
  // The inner layer damaged, the outer one sealed again over it, so that
  // only the inner check can catch it.
  std::string inner = pack::WrapLayer("P\0\0\r\nShared:\r\n"s, 3, 5);
  inner[2] ^= 1;
  std::string innerBroken = pack::AppendPackage(Stub(), pack::WrapLayer(inner, 7, 9));
  std::string farOffset = good;
  farOffset.replace(farOffset.size() - 4, 4, std::string("\xFF\xFF\x00\x00", 4));
  struct {
    const char* what;
    std::string bytes;  // empty: no file at all
    int code;
    const char* status;
    const char* words;
    PackageReadStatus reader;
  } cases[] = {
      {"no file", "", 3, "unreadable", "cannot open", kPackageUnreadable},
      {"no trailer", "MZ\x90", 3, "unreadable", "too short for the 4-byte offset trailer", kPackageUnreadable},
      {"bad offset", farOffset, 4, "outOfMemory", "bad offset: the trailer gives 65535", kPackageOutOfMemory},
      {"outer", outerBroken, 5, "corrupt", "the outer layer's sums do not match", kPackageCorrupt},
      {"inner", innerBroken, 5, "corrupt", "the inner layer's sums do not match", kPackageCorrupt},
      {"short block", Stub() + std::string(9, 'x') + std::string("\x00\x01\x00\x00", 4), 5, "corrupt",
       "the outer layer is 9 bytes long", kPackageCorrupt},
      {"bare stub", Stub() + std::string(4, '\0'), 5, "corrupt", "the trailer reads 0", kPackageCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir / "broken.exe";
    unlink(path.c_str());
    if (!c.bytes.empty()) writeFile(path, c.bytes);
    for (const char* command : {"inspect", "verify"}) {
      Result r = run({command, path});
      EXPECT_EQ(r.code, c.code) << command;
      EXPECT_NE(r.err.find(std::string(": ") + c.status + ": "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    // The uninstaller's own reader comes to the same status.
    fake::Reset();
    if (!c.bytes.empty()) fake::AddFile("C:\\u.exe", c.bytes);
    ByteString text;
    EXPECT_EQ(ReadPackage("C:\\u.exe", text), c.reader);
  }
  Result ok = run({"verify", dir / "good.exe"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_NE(ok.out.find("ok"), std::string::npos);
}

TEST_F(VemoPack, DirectoriesComeDeepestFirstUnlessTheOrderIsGiven) {
  const char tree[] = R"({"product": "P", "directories": ["C:\\a", "C:\\a\\b\\c", "C:\\z", "C:\\a\\b", "C:\\y\\"]})";
  const char given[] = R"({"product": "P", "directories": {"order": "given", "paths": ["C:\\a", "C:\\a\\b"]}})";
  ASSERT_EQ(build(tree, dir / "t.exe").code, 0);
  ASSERT_EQ(build(given, dir / "g.exe").code, 0);
  Json t = Json::parse(run({"inspect", dir / "t.exe", "--json"}).out);
  Json g = Json::parse(run({"inspect", dir / "g.exe", "--json"}).out);
  EXPECT_EQ(t["directories"]["paths"], Json({"C:\\a\\b\\c", "C:\\a\\b", "C:\\a", "C:\\z", "C:\\y\\"}));
  EXPECT_EQ(g["directories"]["paths"], Json({"C:\\a", "C:\\a\\b"}));
}

TEST_F(VemoPack, TheToolChoosesOddStepsTheSameWayEachTime) {
  ASSERT_EQ(build("{\"product\": \"P\"}", dir / "a.exe").code, 0);
  ASSERT_EQ(build("{\"product\": \"P\"}", dir / "b.exe").code, 0);
  ASSERT_EQ(build("{\"product\": \"Q\"}", dir / "c.exe").code, 0);
  EXPECT_EQ(readFile(dir / "a.exe"), readFile(dir / "b.exe"));
  Json a = Json::parse(run({"inspect", dir / "a.exe", "--json"}).out);
  Json c = Json::parse(run({"inspect", dir / "c.exe", "--json"}).out);
  EXPECT_NE(a["layers"], c["layers"]);
  for (const Json* j : {&a, &c})
    for (const char* layer : {"outer", "inner"}) EXPECT_EQ((*j)["layers"][layer]["step"].get<int>() % 2, 1);
}

TEST_F(VemoPack, TheCommandLine) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{}, 1, "usage:"},
      {{"frobnicate"}, 1, "unknown command frobnicate"},
      {{"inspect"}, 1, "inspect takes one file"},
      {{"inspect", "a", "--bogus"}, 1, "unknown option --bogus"},
      {{"inspect", "a", "--codepage", "65001"}, 1, "no table for code page 65001"},
      {{"build", "m.json", "-o"}, 1, "-o needs a value"},
      {{"build", "m.json", "--stub=s.exe", "--output"}, 1, "--output needs a value"},
      {{"build", "m.json", "-o", "x.exe"}, 1, "build needs --stub"},
      {{"preview", "a", "--answer", "maybe"}, 1, "--answer takes yes or no"},
      {{"verify", "a", "--json"}, 1, "unknown option --json"},
      {{"preview", "a.exe"}, 7, "vemo-pack.exe"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  for (const char* command : {"build", "inspect", "verify", "preview"}) {
    Result r = run({command, "--help"});
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_EQ(r.out.find(std::string("vemo-pack ") + command), 0u) << r.out;
    EXPECT_NE(r.out.find("exit codes:"), std::string::npos);
    EXPECT_EQ(run({"help", command}).out, r.out);
  }
}

// The first JSON block of a Markdown file of the repository.
std::string jsonBlock(const std::string& file) {
  std::string text = readFile(std::string(VEMO_SOURCE_DIR) + "/" + file);
  size_t start = text.find("```json\n");
  size_t end = start == std::string::npos ? start : text.find("\n```", start + 8);
  EXPECT_NE(end, std::string::npos) << "no JSON example in " << file;
  return end == std::string::npos ? std::string() : text.substr(start + 8, end - start - 8);
}

TEST_F(VemoPack, TheDocumentedExamplesBuild) {
  std::string documented = jsonBlock("docs/manifest.md");
  EXPECT_EQ(Json::parse(documented),
            Json::parse(readFile(std::string(VEMO_SOURCE_DIR) + "/tools/vemo-pack/demo/velmor-demo.json")))
      << "the complete example is the demo's manifest";
  for (const std::string& example : {documented, jsonBlock("README.md")}) {
    Result r = build(example, dir / "example.exe");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no warnings either";
  }
}

// --- preview's dry run, held against a real run on the in-memory Windows

const char kSharedDlls[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
const u32 kSetValueAndCreate = 0x6;  // KEY_SET_VALUE | KEY_CREATE_SUB_KEY

// The probes over the in-memory Windows; `held` stands for the files other
// processes hold open, which the fake keeps to itself.
std::set<std::string> g_held;
bool g_canSchedule = true;

std::string fakeAbsolute(const char* path) {
  std::string p = path;
  for (char& c : p)
    if (c == '/') c = '\\';
  if (p.size() >= 2 && p[1] == ':') return p;
  std::string cwd = fake::CurrentDirectory();
  if (p == ".") return cwd;
  return cwd + (cwd.back() == '\\' ? "" : "\\") + p;
}

bool fakeList(const char* path, std::vector<std::string>& names) {
  std::string prefix = vp::Folded(fakeAbsolute(path));
  if (prefix.back() != '\\') prefix += '\\';
  for (const std::string& line : fake::ListTree()) {
    std::string entry = line.substr(0, line.find(" attr="));
    if (entry.back() == '\\') entry.pop_back();
    if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0 &&
        entry.find('\\', prefix.size()) == std::string::npos)
      names.push_back(entry.substr(prefix.size()));
  }
  return fake::IsDirectory(path);
}

u32 fakeTryOpen(const char* path, u32, bool) { return g_held.count(vp::Folded(fakeAbsolute(path))) ? 32 : 0; }
bool fakeCanSchedule() { return g_canSchedule; }
bool fakeMutexHeld(const char*) { return false; }

const vp::Probes kFakeProbes = {fakeAbsolute, fakeList, fakeTryOpen, fakeCanSchedule, fakeMutexHeld};

Json PreviewJson(const std::string& exe, bool silent = false, bool answerYes = true) {
  vp::PreviewOptions o;
  o.file = exe;
  o.json = true;
  o.silent = silent;
  o.answerYes = answerYes;
  std::string out, err;
  EXPECT_EQ(vp::RunPreview(o, &g_fakeOs, kFakeProbes, out, err), 0) << err;
  return Json::parse(out);
}

std::vector<std::string> Lines(const ByteString& list) {
  std::vector<std::string> out;
  std::string all((const char*)list.data, list.length);
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find("\r\n", at);
    out.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    g_held.clear();
    g_canSchedule = true;
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
    failedRegistryKeys.assign((const char*)nullptr);
  }
  void TearDown() override { fake::ReleaseHolds(); }

  void hold(const std::string& path) {
    fake::HoldOpen(path, 0);
    g_held.insert(vp::Folded(path));
  }

  // A machine and a package where every phase acts and some things fail.
  void SetUpInstallation() {
    const std::string app = "C:\\Program Files\\Velmor";
    fake::AddFile(app + "\\readme.txt", "r");
    fake::AddFile(app + "\\locked.dat", "l");
    hold(app + "\\locked.dat");
    fake::AddFile(app + "\\ro.txt", "ro", OS_FILE_ATTRIBUTE_READONLY);
    fake::AddFile(app + "\\data\\deep\\a.bin", "a");
    fake::AddFile(app + "\\keep\\user.txt", "mine");
    fake::AddFile("C:\\windows\\system32\\once.dll", "1");
    fake::AddFile("C:\\windows\\system32\\many.dll", "m");
    fake::AddFile("C:\\windows\\system32\\twice.dll", "2");
    fake::AddKey(OS_HKEY_LOCAL_MACHINE, kSharedDlls);
    fake::SetDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, "C:\\windows\\system32\\once.dll", 1);
    fake::SetDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, "C:\\windows\\system32\\many.dll", 3);
    fake::SetDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, "C:\\windows\\system32\\twice.dll", 2);
    OsFileTime t = {1000, 2000};
    fake::AddFile(app + "\\bak\\same.dll", "old same");
    fake::AddFile("C:\\windows\\system32\\same.dll", "new same");
    fake::SetWriteTime("C:\\windows\\system32\\same.dll", t);
    fake::SetVersion("C:\\windows\\system32\\same.dll", 0x20000, 0);
    fake::AddFile(app + "\\bak\\changed.dll", "old changed");
    fake::AddFile("C:\\windows\\system32\\changed.dll", "changed since");
    fake::SetWriteTime("C:\\windows\\system32\\changed.dll", {999, 2000});
    fake::AddFile(app + "\\bak\\missing.dll", "old missing");
    fake::AddKey(OS_HKEY_CURRENT_USER, "Software\\Velmor\\Settings");
    fake::SetDword(OS_HKEY_CURRENT_USER, "Software\\Velmor", "Path", 1);
    fake::SetDword(OS_HKEY_CURRENT_USER, "Software\\Velmor\\Settings", "Size", 1);
    fake::AddKey(OS_HKEY_CURRENT_USER, "Software\\Stays\\NotOurs");
    // Writing refused, reading allowed: the walk goes on through a
    // read-only handle (the record lists no values of its own).
    fake::AddKey(OS_HKEY_CURRENT_USER, "Software\\Denied\\Child");
    fake::SetDword(OS_HKEY_CURRENT_USER, "Software\\Denied\\Child", "v", 1);
    fake::DenyKey(OS_HKEY_CURRENT_USER, "Software\\Denied", kSetValueAndCreate);

    vp::Model m;
    m.productName = "Velmor";
    m.shared = {"C:\\windows\\system32\\once.dll", "C:\\windows\\system32\\many.dll",
                "C:\\windows\\system32\\twice.dll", "C:\\windows\\system32\\twice.dll"};
    m.backups = {{app + "\\bak\\same.dll", "C:\\windows\\system32\\same.dll", 0x20000, 0, 2000, 1000},
                 {app + "\\bak\\changed.dll", "C:\\windows\\system32\\changed.dll", 0, 0, 2000, 1000},
                 {app + "\\bak\\missing.dll", "C:\\windows\\system32\\missing.dll", 0, 0, 0, 0}};
    m.files = {app + "\\readme.txt",        app + "\\locked.dat",       app + "\\ro.txt",
               app + "\\data\\deep\\a.bin", app + "\\readme.txt",       app + "\\gone.txt",
               app + "\\bak\\same.dll",     app + "\\bak\\changed.dll", app + "\\bak\\missing.dll"};
    m.directories = {app + "\\data\\deep", app + "\\data", app + "\\keep", app + "\\bak", app};
    m.hasRegistry = true;
    pack::RegKey settings;
    settings.name = "Settings";
    settings.values = {{"Size", 1}};
    pack::RegKey velmor;
    velmor.name = "Velmor";
    velmor.values = {{"Path", 1}, {"Absent", 1}};
    velmor.subkeys = {settings};
    pack::RegKey stays;
    stays.name = "Stays";
    pack::RegKey missing;
    missing.name = "Missing";
    missing.subkeys = {settings};
    pack::RegKey child;
    child.name = "Child";
    child.values = {{"v", 1}};
    pack::RegKey denied;
    denied.name = "Denied";
    denied.subkeys = {child};
    pack::RegKey software;
    software.name = "Software";
    software.deleteKey = 0;
    software.subkeys = {velmor, stays, missing, denied};
    m.registry.root[1].subkeys = {software};
    std::string exe, error;
    ASSERT_TRUE(vp::BuildUninstallerFile(Stub(), m, exe, error)) << error;
    fake::AddFile(kExe, exe);
    fake::SetModulePath(kExe);
  }

  static constexpr const char* kExe = "C:\\Program Files\\Velmor\\uninstall.exe";
};

TEST_F(Preview, ChangesNothing) {
  SetUpInstallation();
  std::vector<std::string> files = fake::ListTree(), registry = fake::DumpRegistry();
  Json p = PreviewJson(kExe);
  EXPECT_EQ(fake::ListTree(), files);
  EXPECT_EQ(fake::DumpRegistry(), registry);
  EXPECT_TRUE(fake::PendingDeletions().empty());
  EXPECT_EQ(fake::OpenKeys(), 0);
  EXPECT_EQ(fake::OpenHandles(), 0);
  EXPECT_EQ(failedFiles.length + failedDirectories.length + failedRegistryKeys.length, 0u);
  EXPECT_FALSE(p["stopsBeforeRemoval"]);
}

TEST_F(Preview, PredictsWhatTheRunThenDoesItemByItem) {
  SetUpInstallation();
  Json p = PreviewJson(kExe);

  auto outcomes = [&](const char* section) {
    std::vector<std::string> list;
    for (const Json& it : p[section])
      list.push_back(it.value("path", it.value("key", std::string())) +
                     (it.contains("value") ? "|" + it["value"].get<std::string>() : "") + " " +
                     it["outcome"].get<std::string>());
    return list;
  };
  const std::string app = "C:\\Program Files\\Velmor";
  EXPECT_EQ(outcomes("shared"),
            (std::vector<std::string>{
                "C:\\windows\\system32\\once.dll removed", "C:\\windows\\system32\\many.dll lowered",
                "C:\\windows\\system32\\twice.dll lowered", "C:\\windows\\system32\\twice.dll removed"}));
  EXPECT_EQ(p["shared"][1]["newCount"], 2);
  EXPECT_EQ(p["shared"][3]["offered"], true) << "the second line finds the count the first one left";
  std::vector<std::string> backups;
  for (const Json& b : p["backups"]) backups.push_back(b["outcome"]);
  EXPECT_EQ(backups, (std::vector<std::string>{"restored", "not restored", "restored"}));
  EXPECT_EQ(outcomes("files"), (std::vector<std::string>{
                                   app + "\\readme.txt removed", app + "\\locked.dat fails", app + "\\ro.txt removed",
                                   app + "\\data\\deep\\a.bin removed", app + "\\readme.txt gone",
                                   app + "\\gone.txt gone", app + "\\bak\\same.dll removed",
                                   app + "\\bak\\changed.dll removed", app + "\\bak\\missing.dll removed"}));
  EXPECT_EQ(outcomes("directories"),
            (std::vector<std::string>{app + "\\data\\deep removed", app + "\\data removed", app + "\\keep fails",
                                      app + "\\bak removed", app + " fails"}));
  EXPECT_EQ(outcomes("registry"),
            (std::vector<std::string>{
                "HKEY_CURRENT_USER\\Software kept", "HKEY_CURRENT_USER\\Software\\Velmor deleted",
                "HKEY_CURRENT_USER\\Software\\Velmor|Path deleted", "HKEY_CURRENT_USER\\Software\\Velmor|Absent gone",
                "HKEY_CURRENT_USER\\Software\\Velmor\\Settings deleted",
                "HKEY_CURRENT_USER\\Software\\Velmor\\Settings|Size deleted",
                "HKEY_CURRENT_USER\\Software\\Stays stays", "HKEY_CURRENT_USER\\Software\\Missing gone",
                "HKEY_CURRENT_USER\\Software\\Denied deleted", "HKEY_CURRENT_USER\\Software\\Denied\\Child deleted",
                "HKEY_CURRENT_USER\\Software\\Denied\\Child|v deleted"}));
  EXPECT_NE(p["registry"][8]["detail"].get<std::string>().find("reading only"), std::string::npos) << p["registry"][8];
  EXPECT_EQ(p["selfRemoval"]["outcome"], "scheduled");

  // The real run, on the same machine.
  EXPECT_EQ(UninstallerMain(nullptr), 1);
  EXPECT_EQ(Json(Lines(failedFiles)), p["failedFiles"]);
  EXPECT_EQ(Json(Lines(failedDirectories)), p["failedDirectories"]);
  EXPECT_EQ(Json(Lines(failedRegistryKeys)), p["failedRegistryKeys"]);
  EXPECT_EQ(p["failedFiles"], Json({app + "\\locked.dat"}));
  EXPECT_EQ(p["failedRegistryKeys"], Json({"HKEY_CURRENT_USER\\Software\\Stays"}));
  for (const char* section : {"files", "directories"})
    for (const Json& it : p[section]) EXPECT_EQ(fake::Exists(it["path"]), it["outcome"] == "fails") << it;
  for (const Json& it : p["shared"])
    if (it["outcome"] == "removed") {
      EXPECT_FALSE(fake::Exists(it["path"])) << it;
    }
  EXPECT_EQ(fake::ValueDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, "C:\\windows\\system32\\many.dll"), 2u);
  EXPECT_EQ(fake::FileBytes("C:\\windows\\system32\\same.dll"), "old same");
  EXPECT_EQ(fake::FileBytes("C:\\windows\\system32\\changed.dll"), "changed since");
  EXPECT_EQ(fake::FileBytes("C:\\windows\\system32\\missing.dll"), "old missing");
  for (const Json& it : p["registry"]) {
    std::string key = it["key"].get<std::string>().substr(strlen("HKEY_CURRENT_USER\\"));
    bool there = it.contains("value") ? fake::ValueExists(OS_HKEY_CURRENT_USER, key, it["value"])
                                      : fake::KeyExists(OS_HKEY_CURRENT_USER, key);
    EXPECT_EQ(there, it["outcome"] == "kept" || it["outcome"] == "stays" || it["outcome"] == "denied") << it;
  }
  EXPECT_EQ(fake::PendingDeletions().size(), 1u);

  // Afterwards the same command lists what is still there.
  failedFiles.assign((const char*)nullptr);
  failedDirectories.assign((const char*)nullptr);
  failedRegistryKeys.assign((const char*)nullptr);
  Json after = PreviewJson(kExe);
  std::vector<std::string> left;
  for (const Json& l : after["leftovers"]) left.push_back(l.value("path", l.value("key", std::string())));
  EXPECT_EQ(left, (std::vector<std::string>{app + "\\locked.dat", app + "\\keep", app,
                                            "HKEY_CURRENT_USER\\Software\\Stays"}));
}

TEST_F(Preview, AnsweringNoKeepsSharedFilesAndBackups) {
  SetUpInstallation();
  Json p = PreviewJson(kExe, false, false);
  std::vector<std::string> shared, backups;
  for (const Json& it : p["shared"]) shared.push_back(it["outcome"]);
  for (const Json& it : p["backups"]) backups.push_back(it["outcome"]);
  EXPECT_EQ(shared, (std::vector<std::string>{"kept", "lowered", "lowered", "kept"}));
  EXPECT_EQ(backups, (std::vector<std::string>{"not restored", "not restored", "not restored"}));

  // The same answers in a real run: Yes to go on, No to the backups, No to
  // both prompts.
  fake::QueueMessageBoxAnswer(OS_IDYES);
  fake::QueueMessageBoxAnswer(OS_IDNO);
  fake::QueueDialogAnswer(1006);
  fake::QueueDialogAnswer(1006);
  EXPECT_EQ(UninstallerMain(nullptr), 1);
  EXPECT_EQ(fake::Dialogs().size(), 2u);
  for (const char* dll : {"once.dll", "twice.dll"}) {
    std::string path = std::string("C:\\windows\\system32\\") + dll;
    EXPECT_TRUE(fake::Exists(path)) << dll;
    EXPECT_EQ(fake::ValueDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, path), 0u) << dll;
  }
  EXPECT_EQ(fake::FileBytes("C:\\windows\\system32\\same.dll"), "new same");
  EXPECT_FALSE(fake::Exists("C:\\windows\\system32\\missing.dll"));
  EXPECT_EQ(Json(Lines(failedFiles)), p["failedFiles"]);
  EXPECT_EQ(Json(Lines(failedDirectories)), p["failedDirectories"]);
}

TEST_F(Preview, ASilentRunAndAFailedPrivilegeCheck) {
  SetUpInstallation();
  Json silent = PreviewJson(kExe, true);
  for (const Json& b : silent["backups"]) EXPECT_EQ(b["outcome"], "not restored");
  EXPECT_EQ(silent["shared"][0]["offered"], false);
  EXPECT_EQ(silent["shared"][0]["outcome"], "removed");

  // A key whose record lists a value and that refuses even reading stops
  // the run before anything is removed.
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Software\\Denied", OS_KEY_READ | OS_KEY_WRITE);
  g_canSchedule = false;
  Json p = PreviewJson(kExe);
  EXPECT_FALSE(p["privilegeCheck"]["passes"]);
  EXPECT_EQ(p["privilegeCheck"]["deniedKey"], "HKEY_CURRENT_USER\\Software\\Denied");
  EXPECT_TRUE(p["stopsBeforeRemoval"]);
  EXPECT_EQ(p["selfRemoval"]["outcome"], "wininit");
  fake::SetCommandLine("uninstall.exe /SILENT");
  std::vector<std::string> files = fake::ListTree();
  EXPECT_EQ(UninstallerMain(nullptr), 0);
  EXPECT_EQ(fake::ListTree(), files);
}

}  // namespace
