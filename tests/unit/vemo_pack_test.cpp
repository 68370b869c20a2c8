// vemo-pack on the host: manifests in and out, the package it writes read
// back by the uninstaller's own reader, its errors, and the dry run under
// preview held against a real run on the in-memory Windows.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packfile/build.h"
#include "commands/cli.h"
#include "platform/codepage.h"
#include "preview/dry_run.h"
#include "manifest/manifest.h"
#include "os/testing/fake.h"
#include "package/package.h"
#include "package/writer.h"
#include "packfile/package_file.h"
#include "packfile/pe_image.h"
#include "support/pe_fixture.h"
#include "support/tool_support.h"
#include "preview/preview.h"
#include "run/uninstaller_main.h"
#include "support/byte_text.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_literals;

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

// Each test gets a new folder with a bare stub. The tests go through the command line and then
// check the written file either with the tool itself or with the uninstaller's reader, so an error
// made alike in the tool's writer and reader can still be found.
class VemoPack : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    writeFile(dir / "stub.exe", Stub());
  }
  // The manifest is given as text and saved as m.json before each build, which is why error
  // messages name m.json. The stub is not rewritten, so a test may put another one in its place
  // first.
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
  // Places the bytes in the in-memory Windows under a fixed name and reads them as the uninstaller
  // would. It expects success, so it suits files with a sound package; tests of broken ones call
  // ReadPackage themselves.
  fake::AddFile("C:\\u.exe", fileBytes);
  ByteString text;
  EXPECT_EQ(ReadPackage("C:\\u.exe", text), kPackageOk);
  return support::Text(text);
}

TEST_F(VemoPack, ManifestBuildInspectBuildGivesTheSameBytes) {
  Result first = build(kRichManifest, dir / "a.exe");
  ASSERT_EQ(first.code, 0) << first.err;
  std::string a = readFile(dir / "a.exe");
  // The package has to be appended without touching the program, so the front of the file is
  // compared with the stub over the stub's whole length.
  ASSERT_EQ(a.compare(0, Stub().size(), Stub()), 0) << "the stub comes first, unchanged";

  Result json = run({"inspect", dir / "a.exe", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The JSON is fed back as a manifest without further options. Equal files mean that the JSON
  // holds whatever decides the bytes, the parameters of the two layers among them; anything lost
  // on the way would show up here.
  Result second = build(json.out, dir / "b.exe");
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(readFile(dir / "b.exe"), a);
  EXPECT_EQ(run({"inspect", dir / "b.exe", "--json"}).out, json.out);
  // The readable text too, but for its first line, which names the file.
  std::string textA = run({"inspect", dir / "a.exe"}).out, textB = run({"inspect", dir / "b.exe"}).out;
  EXPECT_EQ(textA.substr(textA.find('\n')), textB.substr(textB.find('\n')));
}

// The column, in characters, at which `what` starts in the line.
size_t columnOf(const std::string& line, const std::string& what) {
  // Columns are counted in characters, as a reader sees them. In UTF-8 the bytes after the first
  // one of a character have the form 10xxxxxx and are skipped, so "é", two bytes long, counts
  // once. A text that isn't found gives npos, which would stand out in the sets built below.
  size_t at = line.find(what), n = 0;
  if (at == std::string::npos) return std::string::npos;
  for (size_t i = 0; i < at; ++i)
    if (((unsigned char)line[i] & 0xC0) != 0x80) ++n;
  return n;
}

TEST_F(VemoPack, InspectMarksAnAssumedCodePageAndKeepsItsColumns) {
  Json m = {{"product", "Columns"}, {"files", Json::array()}, {"backups", Json::array()}};
  // Eleven files and ten backups bring the item numbers to two digits, and the tenth file has a
  // name with more bytes than characters. Both would shift the columns if the widths were fixed
  // for one digit or counted in bytes.
  for (int i = 1; i <= 11; ++i) m["files"].push_back("C:\\app\\f" + std::to_string(i) + (i == 10 ? "é€.txt" : ".txt"));
  for (int i = 1; i <= 10; ++i)
    m["backups"].push_back({{"backup", "C:\\b" + std::to_string(i)},
                            {"target", "C:\\t"},
                            {"version", "1.0.0.0"},
                            {"writeTime", {{"high", 0}, {"low", 0}}}});
  // The two key names have the same number of characters but different byte lengths, and so have
  // the two value names. A flag column padded by bytes would therefore come out uneven.
  m["registry"] = Json::parse(R"({"HKCU": {"keys": [{"name": "Software", "delete": false, "keys": [
      {"name": "Vélmor Démo", "delete": true, "values": [{"name": "Pàth", "delete": true}, {"name": "Path", "delete": true}]},
      {"name": "Velmor Demo", "delete": true}]}]}})");
  ASSERT_EQ(build(m.dump(), dir / "a.exe").code, 0);

  // The same package is listed twice, without and with a code page. The text is read as 1252 in
  // both cases, but the word "assumed" may appear only when nobody chose it.
  std::string assumed = run({"inspect", dir / "a.exe"}).out;
  EXPECT_NE(assumed.find("\ncode page    1252 (assumed; the package does not record it)\n"), std::string::npos)
      << assumed;
  std::string given = run({"inspect", dir / "a.exe", "--codepage", "1252"}).out;
  EXPECT_NE(given.find("\ncode page    1252\n"), std::string::npos) << given;
  EXPECT_EQ(given.find("assumed"), std::string::npos);

  // The columns are collected in sets, so one element in a set means that its lines are aligned,
  // and a second element shows at once which column is off.
  std::set<size_t> items, continuations, flags;
  std::istringstream lines(assumed);
  for (std::string line; std::getline(lines, line);) {
    // A path in an item line starts at the item column. Lines with "restores" also hold a path,
    // but they continue a backup's entry, so they are left out here and measured by their
    // indentation below.
    if (line.find("C:\\") != std::string::npos && line.find("restores") == std::string::npos)
      items.insert(columnOf(line, "C:\\"));
    if (line.find("restores") != std::string::npos || line.find("when the target") != std::string::npos)
      continuations.insert(line.find_first_not_of(' '));
    // The fragment "lmor" finds both spellings of the key name. The other tests in the condition
    // pick the remaining registry lines, so that the words keep and delete elsewhere in the
    // listing aren't measured.
    for (const char* flag : {"keep", "delete"})
      if (line.find("Software") != std::string::npos || line.find("lmor") != std::string::npos ||
          line.find("Path") != std::string::npos || line.find("Pàth") != std::string::npos)
        if (line.find(flag) != std::string::npos) flags.insert(columnOf(line, flag));
  }
  EXPECT_EQ(items, std::set<size_t>{6}) << assumed;
  EXPECT_EQ(continuations, std::set<size_t>{6}) << assumed;
  EXPECT_EQ(flags, std::set<size_t>{48}) << assumed;
}

TEST_F(VemoPack, TheUninstallerReadsWhatTheManifestSays) {
  ASSERT_EQ(build(kRichManifest, dir / "a.exe").code, 0);
  std::string text = UninstallerText(readFile(dir / "a.exe"));

  // The expected content is put together by hand with the package writer's own types and not taken
  // from the tool. In `roots` index 1 is HKEY_CURRENT_USER and index 2 HKEY_LOCAL_MACHINE, as the
  // manifest's entries show.
  pack::RegRoots roots;
  pack::RegKey software;
  // In the manifest false becomes 0 and true becomes 1, while a number is kept as it is, hence the
  // 2 and the 7 below. Velmor sets no flag here because a new key already counts as one to delete.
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
  // Text goes into the package in code page 1252, where é is the single byte 0xE9 and, in a file
  // name below, € is 0x80.
  contents.productName = "Velmor D\xE9mo";
  contents.preRemovalMode = "1";
  contents.preRemovalProgram = "C:\\Program Files\\Velmor\\ask.exe";
  contents.shared = {"C:\\windows\\system32\\velmor.dll", ""};
  // 2024-02-29T23:59:59.1234567Z as a FILETIME.
  uint64_t ticks = 133537247991234567ull;
  // A version is packed in two 32-bit halves: 2.0.65535.1 gives 0x20000 for 2.0 and 0xFFFF0001 for
  // 65535.1. The time is split into high and low halves in the same way, and the second backup
  // shows that halves given as numbers go through unchanged.
  contents.backups = {pack::BackupLine("C:\\Program Files\\Velmor\\bak\\v.dll", "C:\\windows\\system32\\v.dll", 0x20000,
                                       0xFFFF0001, (uint32_t)(ticks >> 32), (uint32_t)ticks),
                      pack::BackupLine("C:\\b.dll", "C:\\t.dll", 0, 0, 0xFFFFFFFF, 7)};
  contents.files = {"C:\\Program Files\\Velmor\\readme.txt", "C:\\Program Files\\Velmor\\data\\caf\xE9\x80.dat"};
  // Deepest first, the others in the order given.
  contents.directories = {"C:\\Program Files\\Velmor\\data\\deep", "C:\\Program Files\\Velmor\\data",
                          "C:\\Program Files\\Velmor"};
  // The registry section is encoded separately because the package holds it as bytes. Comparing
  // the complete text then covers the order of the sections and the line ends as well as the
  // contents.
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
  // Two stray bytes stand between the program and the block, and the trailer points past them. The
  // reader has to follow the trailer instead of assuming that the package begins where the stub
  // ends.
  writeFile(dir / "other.exe",
            Stub() + std::string("\x01\x02", 2) + pack::BuildPackageBlock(text) + le32(Stub().size() + 2));
  Result json = run({"inspect", dir / "other.exe", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  Json j = Json::parse(json.out);
  EXPECT_EQ(j["product"], "P");
  EXPECT_EQ(j["preRemoval"]["program"], "prog");
  EXPECT_EQ(j["backups"][0]["backup"], "C:\\b");
  // The line has a single number field, "+12abc", read as 12. The four numbers are therefore all
  // 12, and each half of the version, being 12, is shown as 0.12.
  EXPECT_EQ(j["backups"][0]["version"], "0.12.0.12") << "fields after the last TAB repeat it";
  // The second line ends at its NUL, so "cut" is dropped, and the empty line after it isn't listed
  // as a file.
  EXPECT_EQ(j["files"], Json({"C:\\f1", "C:\\f2"}));
  EXPECT_EQ(j["directories"]["paths"], Json({"C:\\d"}));
  // Bytes beyond the four root records are kept as hexadecimal digits: 74 61 69 6c is "tail".
  EXPECT_EQ(j["registry"]["trailing"], "7461696c");
  EXPECT_EQ(j["notes"].size(), 3u) << json.out;

  Result rebuilt = build(json.out, dir / "again.exe");
  ASSERT_EQ(rebuilt.code, 0) << rebuilt.err;
  Json again = Json::parse(run({"inspect", dir / "again.exe", "--json"}).out);
  // The parts that a package stores are compared one by one. The notes are left out because they
  // describe the odd input, most of which is gone after the rebuild.
  for (const char* key : {"product", "preRemoval", "shared", "backups", "files", "directories", "registry", "layers"})
    EXPECT_EQ(again[key], j[key]) << key;
  // Of what the uninstaller passes over, only the bytes after the registry
  // records are kept (so that the section comes back whole).
  EXPECT_EQ(again["notes"].size(), 1u) << again["notes"];
}

// A section's last line ends at its first NUL as every other line does:
// what inspect lists is what the phases act on.
TEST(DecodePackageText, ASectionsLastLineEndsAtItsFirstNul) {
  // The last line of each section has no CR LF before the next marker, so its end is found in
  // another way than that of the lines before it. A NUL is put into both kinds of line to show
  // that they are cut alike.
  std::string text = "P\0\0\r\n"s + "Shared:\r\nC:\\s1\0one\r\nC:\\s2\0two"s +
                     "Backups:\r\nab\0\tC:\\b\tC:\\t\t0\t0\t0\t0"s + "Files:\r\nC:\\f1\0one\r\nC:\\f2\0two"s +
                     "Directories:\r\nC:\\d\0\r\nC:\\e\0"s + "Registry:\r\n" + std::string(32, '\0');
  vp::Decoded d = vp::DecodePackageText(text);
  EXPECT_EQ(d.model.shared, (std::vector<std::string>{"C:\\s1", "C:\\s2"}));
  // The backup line is complete after its NUL, but the cut comes first and leaves "ab". Two bytes
  // are too few for a line, so it is skipped with a note and no backup results.
  EXPECT_TRUE(d.model.backups.empty()) << "two bytes before the NUL";
  EXPECT_EQ(d.model.files, (std::vector<std::string>{"C:\\f1", "C:\\f2"}));
  EXPECT_EQ(d.model.directories, (std::vector<std::string>{"C:\\d", "C:\\e"}));
  ASSERT_EQ(d.notes.size(), 1u);
  EXPECT_NE(d.notes[0].find("Backups line 1 (2 bytes)"), std::string::npos) << d.notes[0];
}

// Lines too short for the phases are left out wherever they stand, each
// with a note that counts every line of its section.
TEST(DecodePackageText, ShortLinesAreLeftOutWithTheirLineNumbers) {
  // Line numbers count the skipped lines too. In the second case the empty line is number 2 and
  // "xy" is number 4, although just two files are kept. The size given is the one up to the NUL,
  // hence 2 bytes for "xy" with more text behind it.
  const struct {
    std::string files;
    std::vector<std::string> kept;
    std::vector<std::string> notes;
  } cases[] = {
      {"ab\r\nC:\\f1\r\nC:\\f2", {"C:\\f1", "C:\\f2"}, {"Files line 1 (2 bytes)"}},
      {"C:\\f1\r\n\r\nC:\\f2\r\nxy\0long", {"C:\\f1", "C:\\f2"}, {"Files line 2 (0 bytes)", "Files line 4 (2 bytes)"}},
      {"C:\\f1\r\nC:\\f2\r\nC:", {"C:\\f1", "C:\\f2"}, {"Files line 3 (2 bytes)"}},
      {"a\r\nb", {}, {"Files line 1 (1 bytes)", "Files line 2 (1 bytes)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    std::string text = "P\0\0\r\nShared:\r\nBackups:\r\nFiles:\r\n"s + c.files + "\r\nDirectories:\r\nRegistry:\r\n" +
                       std::string(32, '\0');
    vp::Decoded d = vp::DecodePackageText(text);
    EXPECT_EQ(d.model.files, c.kept);
    ASSERT_EQ(d.notes.size(), c.notes.size());
    // The note has to begin with the section and line, so only its start is compared and the
    // wording after it stays free.
    for (size_t i = 0; i < c.notes.size(); ++i) EXPECT_EQ(d.notes[i].find(c.notes[i]), 0u) << d.notes[i];
  }
}

// A decoder that takes the text lets it go once it holds the bytes, and
// reads the same: the notes on missing markers, which look at the text,
// included.
TEST(DecodePackageText, TakingTheTextReadsTheSame) {
  const std::string registry = std::string(28, '\0') + "\x00\x00\x00\x01"s;  // HKU promises a value it lacks
  // Each text has something to report: the first a short backup line and bytes after the registry,
  // the second a missing Backups marker, the third a damaged registry. Without notes, the
  // comparison below would hold even for a decoder that lost them.
  const std::string texts[] = {
      "P\0\0\r\nShared:\r\nC:\\s\r\nBackups:\r\nC:\\b\tC:\\t\t1\t2\t3\t4\r\nab\r\nFiles:\r\nC:\\f\r\n"
      "Directories:\r\nC:\\d\r\nRegistry:\r\n"s +
          std::string(32, '\0') + "tail",
      "P\0\0\r\nShared:\r\nC:\\s\r\nFiles:\r\nC:\\f\r\nDirectories:\r\nC:\\d\r\nRegistry:\r\n"s,
      "P\0\0\r\nShared:\r\nBackups:\r\nFiles:\r\nC:\\f\r\nDirectories:\r\nRegistry:\r\n"s + registry,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, text.find("Registry:")));
    vp::Decoded kept = vp::DecodePackageText(text);
    // The taking form empties its argument, so it gets a copy, and the original remains for the
    // other decoder. That the copy is empty afterwards shows that the memory was really given up.
    std::string taken = text;
    vp::Decoded d = vp::DecodePackageTextTaking(taken);
    EXPECT_EQ(taken, "");
    EXPECT_EQ(d.notes, kept.notes);
    EXPECT_FALSE(d.notes.empty());
    EXPECT_EQ(d.model.productName, kept.model.productName);
    EXPECT_EQ(d.model.shared, kept.model.shared);
    EXPECT_EQ(d.model.backups.size(), kept.model.backups.size());
    EXPECT_EQ(d.model.files, kept.model.files);
    EXPECT_EQ(d.model.directories, kept.model.directories);
    // The registries are compared in their encoded form, which covers names, flags and order in
    // the tree at once.
    EXPECT_EQ(vp::EncodeRegistry(d.model), vp::EncodeRegistry(kept.model));
    EXPECT_EQ(d.registrySize, kept.registrySize);
  }
}

// What the uninstaller would read other than given is refused, and the
// first section in the package's order that reads back otherwise is named.
TEST(EncodePackageText, AModelThatReadsBackOtherwiseIsRefusedWithItsSection) {
  // Returns a sound model, made anew for each case so that changes don't add up. The lists hold
  // two entries apiece, which lets a case damage either the first or a later one.
  auto base = [] {
    vp::Model m;
    m.productName = "P";
    m.preRemovalMode = "1";
    m.preRemovalProgram = "C:\\p\\pre.exe";
    m.shared = {"C:\\s\\one.dll", "C:\\s\\two.dll"};
    vp::Backup b;
    b.backupPath = "C:\\b\\one.bak";
    b.targetPath = "C:\\t\\one.dll";
    b.versionMS = 0x10002;
    m.backups = {b, b};
    m.files = {"C:\\f\\one.txt", "C:\\f\\two.txt"};
    m.directories = {"C:\\f", "C:\\g"};
    m.hasRegistry = true;
    pack::RegKey key;
    key.name = "Software";
    key.deleteKey = 0;
    key.values = {{"V", 1}, {"W", 0}};
    key.subkeys.resize(2);
    key.subkeys[0].name = "A";
    key.subkeys[1].name = "B";
    pack::RegRoots roots;
    roots.root[1].subkeys = {key};
    m.registry = vp::RegTree::FromRoots(roots);
    m.registryTrailing = "tail";
    return m;
  };
  // The model's tree edited as a tree of nodes.
  auto edit = [](vp::Model& m, const std::function<void(pack::RegRoots&)>& change) {
    // The model keeps its registry in a compact tree that isn't edited in place here. It is turned
    // into nodes, changed and turned back, and the new tree replaces the old one.
    pack::RegRoots roots = m.registry.ToRoots();
    change(roots);
    m.registry = vp::RegTree::FromRoots(roots);
  };
  auto deep = [&](vp::Model& m) {
    edit(m, [](pack::RegRoots& roots) {
      pack::RegKey* k = &roots.root[2];
      // The loop includes its upper bound and so makes kMaxKeyDepth + 1 keys below the root, one
      // more than is accepted. Growing the list of a deeper key doesn't move the keys above it, so
      // `k` stays valid on the way down.
      for (uint32_t level = 0; level <= vp::kMaxKeyDepth; ++level) {
        k->subkeys.resize(1);
        k = &k->subkeys[0];
        k->name = "K";
      }
    });
  };
  // A case changes the sound model and names the section expected in the error. The first three
  // show what must still pass: the model as given, a registry kept as raw bytes and none at all.
  const struct {
    const char* name;
    std::function<void(vp::Model&)> change;
    const char* section;  // empty: it reads back as given
  } cases[] = {
      {"as given", [](vp::Model&) {}, ""},
      {"a registry kept as raw bytes",
       [](vp::Model& m) {
         m.hasRegistry = false;
         m.isRegistryRaw = true;
         m.registryRaw = "\x01\x02\x03"s;
       },
       ""},
      {"no registry", [](vp::Model& m) { m.hasRegistry = false; }, ""},
      {"a product name with CR LF", [](vp::Model& m) { m.productName = "P\r\nQ"; }, "the header"},
      {"a program ending in the Shared marker", [](vp::Model& m) { m.preRemovalProgram += "Shared:"; },
       "the Shared section"},
      {"a shared line with CR LF", [](vp::Model& m) { m.shared[1] = "C:\\s\r\nt"; }, "the Shared section"},
      {"a shared line with a NUL", [](vp::Model& m) { m.shared[0] = "C:\\s\0t"s; }, "the Shared section"},
      {"a backup path with CR LF", [](vp::Model& m) { m.backups[0].backupPath = "C:\\b\r\nx"; }, "the Backups section"},
      {"a backup path with a TAB", [](vp::Model& m) { m.backups[1].backupPath = "C:\\b\tx"; }, "the Backups section"},
      {"a short file", [](vp::Model& m) { m.files[0] = "ab"; }, "the Files section"},
      {"a file ending in the Directories marker", [](vp::Model& m) { m.files[1] = "C:\\Directories:"; },
       "the Files section"},
      {"a directory with CR LF", [](vp::Model& m) { m.directories[0] = "C:\\d\r\ne"; }, "the Directories section"},
      {"a directory ending in the Registry marker", [](vp::Model& m) { m.directories[1] = "C:\\Registry:"; },
       "the Directories section"},
      {"a key name with a NUL",
       [&](vp::Model& m) { edit(m, [](pack::RegRoots& r) { r.root[1].subkeys[0].subkeys[1].name = "B\0C"s; }); },
       "the registry tree"},
      {"a value name with a NUL",
       [&](vp::Model& m) { edit(m, [](pack::RegRoots& r) { r.root[1].subkeys[0].values[0].name = "V\0W"s; }); },
       "the registry tree"},
      {"a key deeper than a registry holds", deep, "the registry tree"},
      {"a backup with a TAB and a short file",
       [](vp::Model& m) {
         m.backups[0].backupPath = "C:\\b\tx";
         m.files[0] = "ab";
       },
       "the Files section"},
      {"a short file and a key name with a NUL",
       [&](vp::Model& m) {
         // Two things are wrong here. The Files section stands before the registry in the package,
         // so it is the one that has to be named.
         m.files[0] = "ab";
         edit(m, [](pack::RegRoots& r) { r.root[1].subkeys[0].name = "S\0T"s; });
       },
       "the Files section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vp::Model m = base();
    // The change works on this round's own copy. The encoder then writes the text, reads it back
    // and compares it with the model.
    c.change(m);
    std::string text, error;
    bool ok = vp::EncodePackageText(m, text, error);
    // The text is the package writer's, checked or refused.
    pack::PackageSpec pkg;
    // The package text is built a second time straight from the model. The encoder has to deliver
    // this same text when it refuses as well, so `text` is filled even if `ok` is false.
    pkg.productName = m.productName;
    pkg.preRemovalMode = m.preRemovalMode;
    pkg.preRemovalProgram = m.preRemovalProgram;
    pkg.shared = m.shared;
    for (const vp::Backup& b : m.backups)
      pkg.backups.push_back(
          pack::BackupLine(b.backupPath, b.targetPath, b.versionMS, b.versionLS, b.writeTimeHigh, b.writeTimeLow));
    pkg.files = m.files;
    pkg.directories = m.directories;
    pkg.registry = vp::EncodeRegistry(m);
    EXPECT_EQ(text, pack::BuildPackageText(pkg));
    // An empty section name marks a model that must be accepted, with no error text. The checks
    // after this block apply to the refused ones.
    if (!*c.section) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, std::string(c.section) + " would not read back as given");
  }
}

TEST_F(VemoPack, ADamagedRegistrySectionIsKeptWhole) {
  // A root record that promises a value the section cannot hold.
  std::string registry = "\0\0\0\x05x"s;
  std::string text = "P\0\0\r\nShared:\r\nBackups:\r\nFiles:\r\nDirectories:\r\nRegistry:\r\n"s + registry;
  writeFile(dir / "d.exe", pack::AppendPackage(Stub(), pack::BuildPackageBlock(text)));
  Result json = run({"inspect", dir / "d.exe", "--json"});
  ASSERT_EQ(json.code, 0);
  Json j = Json::parse(json.out);
  // The section can't be read as a tree, so its five bytes are given in hexadecimal: 00 00 00 05
  // and 78 for the letter x. Building from that JSON has to restore the section exactly, although
  // it is damaged.
  EXPECT_EQ(j["registry"], Json({{"raw", "0000000578"}}));
  EXPECT_NE(j["notes"][0].get<std::string>().find("damaged at byte 0"), std::string::npos) << json.out;
  ASSERT_EQ(build(json.out, dir / "d2.exe").code, 0);
  EXPECT_EQ(UninstallerText(readFile(dir / "d2.exe")), text);
}

TEST_F(VemoPack, KeysAtTheDeepestLevelBuildAndDeeperOnesAreKeptWhole) {
  // 512 levels below the root is as deep as the uninstaller goes: such a
  // manifest builds, and reads back as a tree.
  auto nested = [](int levels) {
    // Starts with the innermost key and wraps it levels - 1 times, which makes a chain of exactly
    // `levels` keys below HKEY_CURRENT_USER.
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
  // The two values lie on either side of the limit. At 512 the registry comes out as a tree, and
  // at 513 it is kept as raw bytes with a note that the uninstaller passes over the keys below.
  for (int levels : {512, 513}) {
    SCOPED_TRACE(levels);
    pack::PackageSpec pkg;
    pkg.productName = "P";
    pkg.registry = nested(levels);
    // These files are made by the package writer directly, because a manifest with 513 levels
    // would be refused before a file existed.
    writeFile(dir / "deep.exe", pack::BuildUninstaller(Stub(), pkg));
    Result json = run({"inspect", dir / "deep.exe", "--json"});
    ASSERT_EQ(json.code, 0);
    Json j = Json::parse(json.out);
    EXPECT_EQ(j["registry"].contains("raw"), levels > 512) << json.out.substr(0, 400);
    if (levels > 512) {
      EXPECT_NE(j["notes"][0].get<std::string>().find("passes over them"), std::string::npos) << j["notes"];
    }
    // Both forms of the JSON have to lead back to the same package text, so nothing is lost when a
    // registry is too deep to be shown as a tree.
    ASSERT_EQ(build(json.out, dir / "deep2.exe").code, 0);
    EXPECT_EQ(vp::ReadPackageBytes(readFile(dir / "deep2.exe")).text,
              vp::ReadPackageBytes(readFile(dir / "deep.exe")).text);
  }
}

TEST_F(VemoPack, InspectJsonIndentsAsTheLibraryDoesUpToABoundedDepth) {
  // A shallow manifest is written exactly as the JSON library indents it.
  ASSERT_EQ(build(kRichManifest, dir / "a.exe").code, 0);
  Result rich = run({"inspect", dir / "a.exe", "--json"});
  ASSERT_EQ(rich.code, 0) << rich.err;
  // The output is parsed and written again by the library with an indent of 2. Any difference in
  // spacing, escapes or line ends would show.
  EXPECT_EQ(rich.out, Json::parse(rich.out).dump(2) + "\n");

  // A deep one stops indenting, so that its text grows with the depth, not
  // with its square, and still reads back as the same tree.
  auto chain = [](int levels) {
    // Builds the chain from the inside outwards and moves the finished part into its new parent.
    // Copying it would repeat the whole chain for each level.
    pack::RegKey k;
    k.name = "k";
    for (int i = 1; i < levels; ++i) {
      pack::RegKey outer;
      outer.name = "k";
      outer.subkeys.push_back(std::move(k));
      k = std::move(outer);
    }
    pack::RegRoots roots;
    roots.root[1].subkeys.push_back(std::move(k));
    return pack::EncodeRegistrySection(roots);
  };
  size_t sizes[2];
  // The first round has 256 levels and the second 512, and their sizes are kept to be compared
  // after the loop.
  for (int i = 0; i < 2; ++i) {
    pack::PackageSpec pkg;
    pkg.productName = "P";
    pkg.registry = chain(i ? 512 : 256);
    writeFile(dir / "deep.exe", pack::BuildUninstaller(Stub(), pkg));
    Result json = run({"inspect", dir / "deep.exe", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    sizes[i] = json.out.size();
    size_t widest = 0;
    // Goes from line start to line start and measures the leading spaces. It ends because the
    // output closes with a line feed: the last search finds that one, and the next start equals
    // the size of the text.
    for (size_t line = 0; line < json.out.size(); line = json.out.find('\n', line) + 1)
      widest = std::max(widest, json.out.find_first_not_of(' ', line) - line);
    // Indentation stops after 32 levels of 2 spaces each, so no line may start beyond column 64.
    EXPECT_LE(widest, 64u);
    Json tree = Json::parse(json.out)["registry"]["HKEY_CURRENT_USER"];
    int depth = 0;
    // Walks down the first key of each level and counts, which shows that the part written on a
    // single line still holds the full depth.
    for (; tree.contains("keys"); tree = tree["keys"][0]) ++depth;
    EXPECT_EQ(depth, i ? 512 : 256);
    ASSERT_EQ(build(json.out, dir / "deep2.exe").code, 0);
    Json again = Json::parse(run({"inspect", dir / "deep2.exe", "--json"}).out), first = Json::parse(json.out);
    EXPECT_EQ(again["registry"], first["registry"]);
  }
  // Twice the depth may take at most 2.1 times the space. With an indent that grew at each level
  // the size would tend towards four times.
  EXPECT_LT(sizes[1], sizes[0] * 21 / 10) << sizes[0] << " " << sizes[1];
}

// The layout inspect --json has always had, over any document: the JSON
// library's own dump with an indent of two, and a container 32 levels down
// or deeper on one line.
void libraryLayout(const Json& j, int level, std::string& out) {
  // Plain values, empty containers and anything from level 32 on are written by the library on one
  // line, and that is where the recursion ends. The replace handler puts a substitute for invalid
  // UTF-8, where the default one would throw.
  const bool object = j.is_object();
  if ((!object && !j.is_array()) || j.empty() || level >= 32) {
    out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += object ? "{\n" : "[\n";
  // Members are indented one step further than the bracket that holds them, while the closing
  // bracket below goes back to the level of its container.
  const std::string indent((size_t)(level + 1) * 2, ' ');
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The comma is written in front of each member but the first, so none is left after the last
    // one.
    out += first ? "" : ",\n";
    first = false;
    out += indent;
    // The key is dumped as a JSON string of its own so that quotes and control characters in it
    // are escaped by the library as well.
    if (object) out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace) + ": ";
    libraryLayout(*it, level + 1, out);
  }
  out += "\n" + std::string((size_t)level * 2, ' ') + (object ? "}" : "]");
}

TEST(ManifestJson, WrittenFromTheModelAsTheLibraryLaysOutTheDocument) {
  // Escapes and bytes outside ASCII in every kind of text, a time past what
  // the text form holds, flags other than 0 and 1, an empty root, values
  // and keys below the depth where the layout goes onto one line.
  std::string controls;
  // Collects the control characters from 0x01 to 0x1F and then a quote, a backslash, a slash and
  // 0x7F, which JSON writers treat differently. NUL is left out because a name in the package ends
  // there.
  for (int b = 1; b < 0x20; ++b) controls.push_back((char)b);
  controls += "\"\\/\x7F";
  vp::Model m;
  m.productName = "Velmor \xC4\xE5\xEC\xEE \"q\"";  // Cyrillic in 1251
  m.preRemovalMode = "1";
  m.preRemovalProgram = "C:\\Program Files\\Velmor\\ask.exe";
  m.shared = {"C:\\windows\\system32\\v\xE5.dll", ""};
  // The numbers are the two halves of the version and then the high and low halves of the time.
  // The second entry's time has all bits set, which is more than the readable time form can
  // express, so it needs the form with two numbers.
  m.backups = {{"C:\\b\\one", "C:\\t\\one", 0x10002, 0x30004, 0x01D0A1B2, 0x3C4D5E6F},
               {"C:\\b\\two", "C:\\t\\two", 0, 0, 0xFFFFFFFF, 0xFFFFFFFF}};
  m.files = {"C:\\Program Files\\Velmor\\a\tb", "C:\\x\x01y"};
  m.directories = {"C:\\Program Files\\Velmor"};
  m.hasRegistry = true;
  pack::RegKey chain;
  chain.name = "leaf" + controls;
  chain.deleteKey = 7;
  chain.values = {{"v" + controls, 0}, {"", 1}, {"w", 9}};
  // Thirty-nine wraps around the leaf give 40 nested keys. A key adds two JSON levels, its object
  // and the list around it, so the chain goes well below level 32. The flags vary with the level,
  // and each fifth one gets a sibling so that lists with more than one key occur too.
  for (int level = 1; level < 40; ++level) {
    pack::RegKey outer;
    outer.name = "k" + std::to_string(level);
    outer.deleteKey = (uint32_t)(level % 3);
    outer.values = {{"n" + std::to_string(level), (uint32_t)(level % 2)}};
    outer.subkeys.push_back(std::move(chain));
    if (level % 5 == 0) outer.subkeys.push_back({0, "side", {}, {}});
    chain = std::move(outer);
  }
  pack::RegRoots roots;
  roots.root[1].subkeys.push_back(std::move(chain));
  roots.root[2].values = {{"Root value", 1}};
  m.registry = vp::RegTree::FromRoots(roots);
  // The length is given explicitly because the text starts with a NUL, at which a plain string
  // literal would end.
  m.registryTrailing = std::string("\x00\xFF", 2);
  m.hasLayers = true;
  m.outer = {3, 200};
  m.inner = {255, 0};
  vp::PackageFacts facts;
  // The size is chosen above 4294967295, so a 32-bit number on the way to the output would cut it.
  facts.fileSize = 5000000000ull;
  facts.offset = 4096;
  facts.blockSize = 77;
  facts.textSize = 55;
  const std::vector<std::string> notes = {"a note with \"quotes\"", "another"};

  const vp::CodePage& cp = *vp::FindCodePage(1251);
  const vp::PackageFacts* withAndWithout[] = {&facts, nullptr};
  // The JSON is written with the facts about the package and without them; the notes go along with
  // the facts. A null pointer has to leave out the "package" part altogether, which is checked at
  // the end of the round.
  for (const vp::PackageFacts* package : withAndWithout) {
    std::string error;
    std::string text = vp::ManifestJson(m, cp, package, package ? notes : std::vector<std::string>(), &error);
    ASSERT_EQ(error, "");
    std::string laidOut;
    // The text is parsed and laid out again by the slow reference above. Equal results mean that
    // the direct writer agrees with the library in escapes and in the place where it changes to
    // one line.
    libraryLayout(Json::parse(text), 0, laidOut);
    EXPECT_EQ(text, laidOut + "\n");

    // And it says what the model holds: build reads the same model back.
    vp::ManifestInput in;
    in.text = text;
    in.fileName = "m.json";
    vp::ManifestOutput back;
    ASSERT_TRUE(vp::ParseManifest(in, back)) << back.error;
    // The code page isn't passed to the parser, so 1251 can only come from the text itself. Names
    // outside ASCII depend on it, because their bytes are restored through that table.
    EXPECT_EQ(back.codePage, 1251u);
    EXPECT_EQ(back.model.productName, m.productName);
    EXPECT_EQ(back.model.shared, m.shared);
    EXPECT_EQ(back.model.files, m.files);
    ASSERT_EQ(back.model.backups.size(), 2u);
    EXPECT_EQ(back.model.backups[1].writeTimeHigh, 0xFFFFFFFFu);
    EXPECT_EQ(back.model.backups[0].versionLS, 0x30004u);
    // Comparing the encoded sections checks the whole tree, including the flags other than 0 and 1
    // and the two trailing bytes.
    EXPECT_EQ(vp::EncodeRegistry(back.model), vp::EncodeRegistry(m));
    EXPECT_EQ(back.model.outer.base, 200);
    EXPECT_EQ(Json::parse(text).contains("package"), package != nullptr);
  }
  // A name no text gives back, deep in the tree, is named by its path.
  pack::RegKey* deep = &roots.root[1].subkeys[0];
  // Five steps down from the first key make six keys in a row, which is why keys[0] occurs six
  // times in the expected path. The nested chain stands first in each list, and the siblings added
  // above come after it.
  for (int level = 0; level < 5; ++level) deep = &deep->subkeys[0];
  deep->values[0].name = "x\x95";  // in 932 a lead byte that ends the name
  m.registry = vp::RegTree::FromRoots(roots);
  // The product name and the shared path hold bytes meant for 1251. They are replaced or removed
  // before the model is read in 932, so that the registry name is the one reported.
  m.productName = "P";
  m.shared.clear();
  std::string error;
  // A failure gives an empty text and puts the reason into `error`; a partly written manifest
  // isn't returned. What stands before the first colon is the path to the value.
  EXPECT_EQ(vp::ManifestJson(m, *vp::FindCodePage(932), nullptr, {}, &error), "");
  EXPECT_EQ(error.substr(0, error.find(':')),
            "$.registry.HKEY_CURRENT_USER.keys[0].keys[0].keys[0].keys[0].keys[0].keys[0].values[0].name");
}

TEST_F(VemoPack, EveryByteOfANameRoundTripsThroughBuildAndInspect) {
  // A registry name may hold any byte but NUL; a file path any but NUL and
  // the CR LF pair.
  std::string all;
  // Collects the bytes from 1 to 255. Their rising order matters, as the path made from them must
  // not contain CR followed by LF.
  for (int b = 1; b < 256; ++b) all.push_back((char)b);
  std::string path = all;  // bytes in rising order: CR never stands before LF
  // One double-byte page isn't among these: in the four tables a byte is read by itself. They have
  // to give back even bytes that stand for no character, or the names could not survive the way
  // through JSON.
  for (unsigned number : {1252u, 1251u, 437u, 1255u}) {
    SCOPED_TRACE(number);
    // The model is filled with bytes directly, because a JSON manifest holds text and would
    // already have passed through a code page.
    vp::Model m;
    m.productName = "P";
    m.files = {path};
    m.hasRegistry = true;
    pack::RegKey key;
    key.name = all;
    pack::RegRoots roots;
    roots.root[0].subkeys = {key};
    m.registry = vp::RegTree::FromRoots(roots);
    std::string exe, error;
    ASSERT_TRUE(vp::BuildUninstallerFile(Stub(), m, exe, error)) << error;
    writeFile(dir / "a.exe", exe);
    std::string cp = std::to_string(number);
    Result json = run({"inspect", dir / "a.exe", "--json", "--codepage", cp});
    ASSERT_EQ(json.code, 0) << json.err;
    // The JSON names its code page, so build needs no option.
    ASSERT_EQ(build(json.out, dir / "b.exe").code, 0);
    EXPECT_EQ(readFile(dir / "b.exe"), exe);
    // The option names a page that differs from the one recorded in the JSON. Taking either would
    // change the bytes of the names, so the build has to fail instead of choosing.
    EXPECT_NE(build(json.out, dir / "c.exe", {"--codepage", number == 1252 ? "1251" : "1252"}).code, 0)
        << "a code page other than the manifest's own is refused";
  }
}

// Japanese names in 932, with the trail bytes 0x5C of 表 and ソ that a
// byte-wise reader would take for backslashes.
const char kJapaneseManifest[] = R"({
  "product": "表示ソフト",
  "files": ["C:\\表示\\ファイル.txt", "C:\\表示\\ソ\\データ.bin"],
  "directories": ["C:\\表示", "C:\\表示\\ソ"],
  "registry": {"HKCU": {"keys": [{"name": "Software", "delete": false, "keys": [
    {"name": "表示ソフト", "delete": true, "values": [{"name": "設定", "delete": true}]}]}]}}
})";

TEST_F(VemoPack, JapaneseNamesBuildAsCodePage932AndInspectBackUnchanged) {
  // The manifest doesn't name a code page, so it is given as an option. The JSON that inspect
  // prints later does record it, and the second build gets along without one.
  Result built = build(kJapaneseManifest, dir / "a.exe", {"--codepage", "932"});
  ASSERT_EQ(built.code, 0) << built.err;
  std::string text = UninstallerText(readFile(dir / "a.exe"));
  // 表 is stored as 0x95 0x5C, whose second byte equals a backslash, and a real separator follows
  // only after the next character. The directory below even ends in such a byte, 0x83 0x5C, which
  // must not be taken for a closing backslash.
  EXPECT_NE(text.find("C:\\\x95\x5C\x8E\xA6\\\x83\x74\x83\x40\x83\x43\x83\x8B.txt\r\n"), std::string::npos);
  EXPECT_NE(text.find("C:\\\x95\x5C\x8E\xA6\\\x83\x5C\r\n"), std::string::npos);

  Result json = run({"inspect", dir / "a.exe", "--json", "--codepage", "932"});
  ASSERT_EQ(json.code, 0) << json.err;
  Json j = Json::parse(json.out);
  EXPECT_EQ(j["codepage"], 932);
  EXPECT_EQ(j["product"], "表示ソフト");
  EXPECT_EQ(j["files"], Json::parse(kJapaneseManifest)["files"]);
  EXPECT_EQ(j["registry"]["HKEY_CURRENT_USER"]["keys"][0]["keys"][0]["values"][0]["name"], "設定");
  ASSERT_EQ(build(json.out, dir / "b.exe").code, 0);
  EXPECT_EQ(readFile(dir / "b.exe"), readFile(dir / "a.exe"));

  Result shown = run({"inspect", dir / "a.exe", "--codepage", "932"});
  EXPECT_NE(shown.out.find("  1  C:\\表示\\ファイル.txt\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("code page    932"), std::string::npos);
  // Read in 1252 the same bytes are other text, and still come back whole.
  Result latin = run({"inspect", dir / "a.exe", "--json"});
  ASSERT_EQ(latin.code, 0) << latin.err;
  // No option is given here either, since the JSON names 1252 as its page. The names are
  // unreadable in it, but writing them in the same page returns the original bytes.
  ASSERT_EQ(build(latin.out, dir / "c.exe").code, 0);
  EXPECT_EQ(readFile(dir / "c.exe"), readFile(dir / "a.exe"));
}

TEST_F(VemoPack, BytesThatNoTextGivesBackStopInspectJsonWithTheirPlace) {
  vp::Model m;
  m.productName = "P";
  // In 932 the byte 0x95 needs a second one after it. It stands at byte 4, counted from 0 after C,
  // colon, backslash and a, and that is the position in the message below. The entry is the second
  // in its list, hence files[1].
  m.files = {"C:\\ok", "C:\\a\x95"};  // a lead byte that ends the path
  m.hasRegistry = true;
  pack::RegKey key;
  key.name = "x\xED\x40";  // NEC's copy of a character Windows writes as 0xFA 0x5C
  pack::RegRoots roots;
  roots.root[1].subkeys = {key};
  m.registry = vp::RegTree::FromRoots(roots);
  std::string exe, error;
  // The builder accepts these names because the package stores bytes. The difficulty comes up when
  // they are to be written as JSON text from which the same bytes can be restored.
  ASSERT_TRUE(vp::BuildUninstallerFile(Stub(), m, exe, error)) << error;
  writeFile(dir / "a.exe", exe);
  Result json = run({"inspect", dir / "a.exe", "--json", "--codepage", "932"});
  EXPECT_EQ(json.code, 2);
  EXPECT_EQ(json.out, "");
  EXPECT_NE(json.err.find("$.files[1]: the lead byte 0x95 at byte 4 ends the text without its trail byte"),
            std::string::npos)
      << json.err;
  // The reader stops at the first name it can't express. The bad path is removed so that the
  // second run gets as far as the registry key.
  m.files.pop_back();
  ASSERT_TRUE(vp::BuildUninstallerFile(Stub(), m, exe, error)) << error;
  writeFile(dir / "a.exe", exe);
  json = run({"inspect", dir / "a.exe", "--json", "--codepage", "932"});
  EXPECT_EQ(json.code, 2);
  EXPECT_NE(json.err.find("$.registry.HKEY_CURRENT_USER.keys[0].name: the bytes 0xED 0x40 at byte 1"),
            std::string::npos)
      << json.err;
  // The readable form shows what it can and the bytes of the rest.
  Result shown = run({"inspect", dir / "a.exe", "--codepage", "932"});
  EXPECT_EQ(shown.code, 0);
  // The readable list isn't meant to be read back, so it may escape the byte that doesn't convert.
  // The second byte, 0x40, is shown as the character @.
  EXPECT_NE(shown.out.find("x\\xED@"), std::string::npos) << shown.out;
}

TEST_F(VemoPack, AnUnknownCodePageGetsOneLineWithTheKnownOnes) {
  // The command lines are incomplete on purpose: build has neither a stub nor an output, and "a"
  // need not exist. The code page has to be checked before any of that for this message to come.
  for (const char* command : {"inspect", "build", "preview"}) {
    Result r = run({command, "a", "--codepage", "65001"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vemo-pack: no table for code page 65001 (known: " + vp::SupportedCodePages() + ")\n");
    for (const char* listed : {"437", "932", "936", "949", "950", "1252", "1258"})
      EXPECT_NE(r.err.find(listed), std::string::npos) << listed;
  }
  // Here the table exists but has no byte for the character. That is a fault in the manifest and
  // not in the command line, so the code is 2 instead of 1 and the message gives the place.
  Result r = build("{\"product\": \"表\"}", dir / "x.exe", {"--codepage", "1252"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("$.product: the character U+8868 has no byte in code page 1252"), std::string::npos) << r.err;
}

struct BadManifest {
  const char* what;
  std::string manifest;
  int code;
  std::string message;  // what the error must say, place included
};

// The argument is the inside of a JSON list, quotes included, so a case can also pass something
// that isn't a string.
std::string withFiles(const std::string& files) { return "{\"product\": \"P\", \"files\": [" + files + "]}"; }

TEST_F(VemoPack, BadManifestsNameThePlaceAndWriteNothing) {
  // 512 open keys with one more inside them make 513 levels, one beyond what is accepted. Each
  // "]}" then closes the list and the object of one wrapping key.
  std::string deep = "{\"product\": \"P\", \"registry\": {\"HKCU\": {\"keys\": [";
  for (int i = 0; i < 512; ++i) deep += "{\"name\": \"k\", \"delete\": true, \"keys\": [";
  deep += "{\"name\": \"k\", \"delete\": true}";
  for (int i = 0; i < 512; ++i) deep += "]}";
  deep += "]}}}";
  const BadManifest cases[] = {
      {"syntax", "{\n  \"product\": \"P\",\n  \"files\": [\"a\" \"b\"]\n}", 2, "m.json:3:19: error: not valid JSON"},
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
  // An older output is put in place first. It has to keep its bytes through all the cases, so a
  // refused build may neither empty nor remove it.
  writeFile(dir / "out.exe", "old bytes");
  for (const BadManifest& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = build(c.manifest, dir / "out.exe");
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir / "out.exe"), "old bytes");
  }
  // The exact list of names also rules out temporary files left by one of the failed builds.
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"m.json", "out.exe", "stub.exe"}));
}

TEST_F(VemoPack, BuildRefusesStubsThatAreNoBareUninstaller) {
  const char manifest[] = "{\"product\": \"P\"}";
  // The packed file is made while the stub is still the bare one; the loop replaces stub.exe
  // afterwards.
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
  // A stub that doesn't exist gets the same exit code as an unusable one, and its name has to be
  // in the message. The manifest is the one saved by the last build in the loop.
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
  // The old bytes are still reachable through the second name, so the new file was made separately
  // and then put in place of the old one. Somebody reading the output during a build thus sees
  // either the old file or the new one.
  EXPECT_EQ(readFile(dir / "old-link"), "old bytes");
  EXPECT_EQ(readFile(dir / "out.exe").compare(0, 2, "MZ"), 0);
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"m.json", "old-link", "out.exe", "stub.exe"}))
      << "no temporary file is left behind";

  // The folder is missing, so no file can be created there, and the tool has to report the failure
  // as one of the output file.
  Result unwritable = build("{\"product\": \"P\"}", dir / "no-such-dir/out.exe");
  EXPECT_EQ(unwritable.code, vp::kExitFile);
  EXPECT_NE(unwritable.err.find("cannot"), std::string::npos) << unwritable.err;
}

TEST_F(VemoPack, BrokenPackagesGetTheUninstallersStatusInWords) {
  ASSERT_EQ(build("{\"product\": \"P\", \"files\": [\"C:\\\\abc\"]}", dir / "good.exe").code, 0);
  std::string good = readFile(dir / "good.exe");
  // The block's place is taken from the reader so that the damage is certain to hit the outer
  // layer and not the program before it.
  size_t block = vp::ReadPackageBytes(good).offset;
  std::string outerBroken = good;
  outerBroken[block + 3] ^= 0x40;
  // The inner layer damaged, the outer one sealed again over it, so that
  // only the inner check can catch it.
  std::string inner = pack::WrapLayer("P\0\0\r\nShared:\r\n"s, 3, 5);
  // The change is made before the outer layer is wrapped around, so the outer sums are computed
  // over the damaged bytes and are right.
  inner[2] ^= 1;
  std::string innerBroken = pack::AppendPackage(Stub(), pack::WrapLayer(inner, 7, 9));
  std::string farOffset = good;
  // The trailer is set to 0x0000FFFF, lowest byte first, which is 65535 and lies past the end of
  // this small file.
  farOffset.replace(farOffset.size() - 4, 4, std::string("\xFF\xFF\x00\x00", 4));
  // The exit codes 3, 4 and 5 go with the reader's unreadable, out of memory and corrupt. A bad
  // offset counts as out of memory, and that is the status the uninstaller's own reader gives too.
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
      {"short block", Stub() + std::string(9, 'x') + le32(Stub().size()), 5, "corrupt",
       "the outer layer is 9 bytes long", kPackageCorrupt},
      {"bare stub", Stub() + std::string(4, '\0'), 5, "corrupt", "the trailer reads 0", kPackageCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir / "broken.exe";
    // The same path is used for each case, so the file of the previous one has to go. The case
    // with empty bytes means a missing file and would otherwise find the older one.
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
    // The in-memory Windows gets the same bytes as the disk, or no file at all in the first case,
    // so both readers judge the same input.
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
  // With the order marked as given, the parent stays in front of its child although that isn't the
  // order in which they could be emptied.
  const char given[] = R"({"product": "P", "directories": {"order": "given", "paths": ["C:\\a", "C:\\a\\b"]}})";
  ASSERT_EQ(build(tree, dir / "t.exe").code, 0);
  ASSERT_EQ(build(given, dir / "g.exe").code, 0);
  Json t = Json::parse(run({"inspect", dir / "t.exe", "--json"}).out);
  Json g = Json::parse(run({"inspect", dir / "g.exe", "--json"}).out);
  EXPECT_EQ(t["directories"]["paths"], Json({"C:\\a\\b\\c", "C:\\a\\b", "C:\\a", "C:\\z", "C:\\y\\"}));
  EXPECT_EQ(g["directories"]["paths"], Json({"C:\\a", "C:\\a\\b"}));
}

TEST_F(VemoPack, TheToolChoosesOddStepsTheSameWayEachTime) {
  // Two builds from one manifest have to be identical, so the parameters of the layers can't come
  // from a clock or a random source. Another product changes them, which points to the package's
  // content as their origin.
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
  // Wrong usage gives 1 in these cases. The last one is a correct command that can't work on this
  // host, so it has its own code, 7, and names the Windows program to use instead.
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
  // The help text goes to standard output with code 0, since it was asked for. Both ways of asking
  // have to give the same text, so there is a single source for it.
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
  // The fence line with its line feed is 8 characters long, which gives the start of the JSON. The
  // end is searched as a line feed followed by a fence, so backquotes within a line don't end it.
  std::string text = readFile(std::string(VEMO_SOURCE_DIR) + "/" + file);
  size_t start = text.find("```json\n");
  size_t end = start == std::string::npos ? start : text.find("\n```", start + 8);
  EXPECT_NE(end, std::string::npos) << "no JSON example in " << file;
  // Without a complete block the result is empty and the expectation above has already failed. The
  // offset is used only when both ends were found.
  return end == std::string::npos ? std::string() : text.substr(start + 8, end - start - 8);
}

TEST_F(VemoPack, TheDocumentedExamplesBuild) {
  // The documentation and the demo file are compared as parsed JSON, so they may differ in spacing
  // but not in content or in the order of their keys.
  std::string documented = jsonBlock("docs/manifest.md");
  EXPECT_EQ(Json::parse(documented),
            Json::parse(readFile(std::string(VEMO_SOURCE_DIR) + "/tools/vemo-pack/demo/velmor-demo.json")))
      << "the complete example is the demo's manifest";
  // An example with a warning would teach readers something the tool advises against, so the
  // output is searched for warnings as well as errors.
  for (const std::string& example : {documented, jsonBlock("README.md")}) {
    Result r = build(example, dir / "example.exe");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("warning:"), std::string::npos) << "no warnings either: " << r.err;
    EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
  }
}

// --- preview's dry run, held against a real run on the in-memory Windows

const char kSharedDlls[] = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
const u32 kSetValueAndCreate = 0x6;  // KEY_SET_VALUE | KEY_CREATE_SUB_KEY

// The probes over the in-memory Windows; `held` stands for the files other
// processes hold open, which the fake keeps to itself.
std::set<std::string> g_held;
// Stands for the system's ability to remove a file at the next start. The fixture sets it to true
// before a test, and a test clears it to have preview predict the wininit.ini way.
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
  // An empty folder and a missing one both yield no names. The result tells them apart.
  return fake::IsDirectory(path);
}

// A held file gives 32, the Windows code for a sharing violation, and others give 0. The path is
// made absolute and folded first because g_held stores folded names.
u32 fakeTryOpen(const char* path, u32, bool) { return g_held.count(vp::Folded(fakeAbsolute(path))) ? 32 : 0; }
bool fakeCanSchedule() { return g_canSchedule; }
bool fakeMutexHeld(const char*) { return false; }
// Compares folded full paths on both sides, so a difference in case doesn't hide an entry that is
// already waiting for removal.
bool fakeDeletionPending(const char* path) {
  for (const std::string& p : fake::PendingDeletions())
    if (vp::Folded(p) == vp::Folded(fakeAbsolute(path))) return true;
  return false;
}

// The values of a key, from the fake's dump: KEY\"NAME" type=...
bool fakeValues(const char* key, std::vector<std::string>& names) {
  // A value's line starts with the key, a backslash and a quote, which sets it apart from the line
  // of the key itself and from those of its subkeys. The lengths are taken from the folded prefix
  // and applied to the line as dumped, so folding must not change the length.
  std::string prefix = vp::Folded(key) + "\\\"";
  bool found = false;
  for (const std::string& line : fake::DumpRegistry()) {
    // The key's own line ends in a backslash. It is looked for separately, so that a key without
    // values is still reported as present.
    if (vp::Folded(line) == vp::Folded(key) + "\\") found = true;
    if (vp::Folded(line).compare(0, prefix.size(), prefix) != 0) continue;
    // The search runs from the end because a name may itself contain a quote. The last match is
    // the one that closes it.
    size_t end = line.rfind("\" type=");
    names.push_back(line.substr(prefix.size(), end - prefix.size()));
  }
  return found;
}

// The functions are assigned by position, so their order has to follow the members of vp::Probes.
// Where the types agree, an exchange would compile without complaint.
const vp::Probes kFakeProbes = {fakeAbsolute,        fakeList,  fakeTryOpen, fakeCanSchedule, fakeMutexHeld,
                                fakeDeletionPending, fakeValues};

std::string PreviewOutput(const std::string& exe, bool json, bool silent, bool answerYes) {
  // Runs preview with the in-memory Windows and the probes above in place of the real system. The
  // return code has to be 0 in both output forms, and what it wrote to the error text is shown if
  // it isn't.
  vp::PreviewOptions o;
  o.file = exe;
  o.json = json;
  o.silent = silent;
  o.answerYes = answerYes;
  std::string out, err;
  EXPECT_EQ(vp::RunPreview(o, &g_fakeOs, kFakeProbes, out, err), 0) << err;
  return out;
}

Json PreviewJson(const std::string& exe, bool silent = false, bool answerYes = true) {
  return Json::parse(PreviewOutput(exe, true, silent, answerYes));
}

std::string PreviewReadable(const std::string& exe, bool silent = false, bool answerYes = true) {
  return PreviewOutput(exe, false, silent, answerYes);
}

std::vector<std::string> Lines(const ByteString& list) {
  // Splits a list kept as text into its lines. Each line has to end in CR LF, because the next
  // start is computed as the position of that pair plus 2. An empty list gives an empty result.
  std::vector<std::string> out;
  std::string all = support::Text(list);
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find("\r\n", at);
    out.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// These tests preview a removal on the in-memory machine and then mostly carry it out there. Both
// use the same fake, so a prediction can be compared with the result item by item.
class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    g_held.clear();
    g_canSchedule = true;
    // The lists of failures are global variables of the uninstaller and outlive a test. They are
    // emptied here so that a test doesn't find the items of an earlier run in them. The cast tells
    // assign which kind of null pointer is meant.
    failedFiles.assign((const char*)nullptr);
    failedDirectories.assign((const char*)nullptr);
    failedRegistryKeys.assign((const char*)nullptr);
  }
  // Ends the holds on files, which the fake keeps until they are released.
  void TearDown() override { fake::ReleaseHolds(); }

  // A hold has to be recorded twice: in the fake, where it makes the real run fail on the file,
  // and in g_held, where the preview's probe finds it. With one of them missing, prediction and
  // run would disagree.
  void hold(const std::string& path) {
    fake::HoldOpen(path, 0);
    g_held.insert(vp::Folded(path));
  }

  // A machine and a package where every phase acts and some things fail.
  void SetUpInstallation() {
    // The folder gets one file for each outcome: a plain one, a locked one that has to fail, a
    // read-only one that has to go all the same, and user.txt, which the package doesn't list and
    // which therefore keeps its folder from being removed.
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
    // The counts are chosen for the three outcomes. once.dll falls from 1 to 0 and goes, many.dll
    // falls from 3 to 2 and stays, and twice.dll starts at 2 and is listed twice, so its second
    // line brings it to 0.
    fake::SetDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, "C:\\windows\\system32\\once.dll", 1);
    fake::SetDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, "C:\\windows\\system32\\many.dll", 3);
    fake::SetDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, "C:\\windows\\system32\\twice.dll", 2);
    // The low half of the time comes first here, while the package's backup entries put the high
    // half first. So 1000, 2000 here is the same time as 2000, 1000 in the model below.
    OsFileTime t = {1000, 2000};
    fake::AddFile(app + "\\bak\\same.dll", "old same");
    fake::AddFile("C:\\windows\\system32\\same.dll", "new same");
    fake::SetWriteTime("C:\\windows\\system32\\same.dll", t);
    fake::SetVersion("C:\\windows\\system32\\same.dll", 0x20000, 0);
    fake::AddFile(app + "\\bak\\changed.dll", "old changed");
    fake::AddFile("C:\\windows\\system32\\changed.dll", "changed since");
    // The low half is one less than the recorded time, which is enough for the file to count as
    // changed since the installation. Its backup must then not be restored over it.
    fake::SetWriteTime("C:\\windows\\system32\\changed.dll", {999, 2000});
    fake::AddFile(app + "\\bak\\missing.dll", "old missing");
    fake::AddKey(OS_HKEY_CURRENT_USER, "Software\\Velmor\\Settings");
    fake::SetDword(OS_HKEY_CURRENT_USER, "Software\\Velmor", "Path", 1);
    fake::SetDword(OS_HKEY_CURRENT_USER, "Software\\Velmor\\Settings", "Size", 1);
    // The package doesn't list the subkey NotOurs. As it remains, its parent Stays can't be
    // deleted and ends up among the failed keys.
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
    // The first entry agrees with the target's version and time, the second differs in time, and
    // the target of the third doesn't exist. They lead to restored, not restored and restored.
    m.backups = {{app + "\\bak\\same.dll", "C:\\windows\\system32\\same.dll", 0x20000, 0, 2000, 1000},
                 {app + "\\bak\\changed.dll", "C:\\windows\\system32\\changed.dll", 0, 0, 2000, 1000},
                 {app + "\\bak\\missing.dll", "C:\\windows\\system32\\missing.dll", 0, 0, 0, 0}};
    // readme.txt is listed twice and gone.txt doesn't exist, which gives the outcome "gone" for
    // both reasons. The backup copies are listed as well, so they have to be restored before the
    // files are deleted.
    m.files = {app + "\\readme.txt",        app + "\\locked.dat",       app + "\\ro.txt",
               app + "\\data\\deep\\a.bin", app + "\\readme.txt",       app + "\\gone.txt",
               app + "\\bak\\same.dll",     app + "\\bak\\changed.dll", app + "\\bak\\missing.dll"};
    // Children stand before their parents, because a folder can be removed only when it is empty.
    // `keep` and the application folder still hold something at the end.
    m.directories = {app + "\\data\\deep", app + "\\data", app + "\\keep", app + "\\bak", app};
    m.hasRegistry = true;
    pack::RegKey settings;
    settings.name = "Settings";
    settings.values = {{"Size", 1}};
    pack::RegKey velmor;
    velmor.name = "Velmor";
    // "Absent" is listed in the package but wasn't created on the machine, so it has to come out
    // as gone and not as a failure. The same is meant by the key "Missing" below.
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
    pack::RegRoots roots;
    roots.root[1].subkeys = {software};
    m.registry = vp::RegTree::FromRoots(roots);
    std::string exe, error;
    ASSERT_TRUE(vp::BuildUninstallerFile(Stub(), m, exe, error)) << error;
    // The uninstaller reads its package from its own file. The module path has to name the place
    // where the built file was put, both for the run and for what preview says about the removal
    // of the program itself.
    fake::AddFile(kExe, exe);
    fake::SetModulePath(kExe);
  }

  // The program lies inside the folder it removes, so that folder isn't empty during the run,
  // whatever else is deleted.
  static constexpr const char* kExe = "C:\\Program Files\\Velmor\\uninstall.exe";
};

TEST_F(Preview, ChangesNothing) {
  SetUpInstallation();
  // The state of files and registry is recorded before the preview and compared afterwards. The
  // package used makes each phase act, so a change that really reached the machine would be seen.
  std::vector<std::string> files = fake::ListTree(), registry = fake::DumpRegistry();
  Json p = PreviewJson(kExe);
  EXPECT_EQ(fake::ListTree(), files);
  EXPECT_EQ(fake::DumpRegistry(), registry);
  EXPECT_TRUE(fake::PendingDeletions().empty());
  // Keys and files opened for looking have to be closed again. The uninstaller's lists of failures
  // have to be empty as well, since preview reports failures in its output and must not leave them
  // for a later run.
  EXPECT_EQ(fake::OpenKeys(), 0);
  EXPECT_EQ(fake::OpenHandles(), 0);
  EXPECT_EQ(failedFiles.length + failedDirectories.length + failedRegistryKeys.length, 0u);
  EXPECT_FALSE(p["stopsBeforeRemoval"]);
}

// Links planted in the installation: preview says what the run refuses,
// and the run then refuses exactly that.
TEST_F(Preview, SaysWhatALinkKeepsTheRunFrom) {
  const std::string app = "C:\\Program Files\\Velmor";
  fake::AddFile("C:\\Users\\joe\\victim.txt", "victim");
  fake::AddFile("C:\\Users\\joe\\sys.dll", "user's dll");
  fake::AddFile(app + "\\plain.txt", "p");
  // The folder `data` is a link into a user's folder, so a listed path that looks as if it were
  // inside the application really leads to that user's files. The package lists a file and a
  // backup copy behind it and the folder itself.
  fake::AddLink(app + "\\data", "C:\\Users\\joe", true);
  vp::Model m;
  m.productName = "Linked";
  m.backups = {{app + "\\data\\sys.dll", "C:\\windows\\system32\\sys.dll", 0, 0, 0, 0}};
  m.files = {app + "\\data\\victim.txt", app + "\\plain.txt"};
  m.directories = {app + "\\data", app};
  std::string exe, error;
  ASSERT_TRUE(vp::BuildUninstallerFile(Stub(), m, exe, error)) << error;
  fake::AddFile(kExe, exe);
  fake::SetModulePath(kExe);

  // Preview comes first, while the link is still there. The file and the backup behind the link
  // are refused with a reason that names the link, and the plain file next to it isn't affected.
  Json p = PreviewJson(kExe);
  ASSERT_EQ(p["files"].size(), 2u);
  EXPECT_EQ(p["files"][0]["path"], app + "\\data\\victim.txt");
  EXPECT_EQ(p["files"][0]["outcome"], "fails");
  EXPECT_NE(p["files"][0]["detail"].get<std::string>().find("link"), std::string::npos);
  EXPECT_EQ(p["files"][1]["outcome"], "removed");
  ASSERT_EQ(p["backups"].size(), 1u);
  EXPECT_EQ(p["backups"][0]["outcome"], "not restored");
  EXPECT_NE(p["backups"][0]["detail"].get<std::string>().find("link"), std::string::npos);
  // The listed folder that is a link goes as the link, as on Windows.
  EXPECT_EQ(p["directories"][0]["outcome"], "removed");

  fake::SetCommandLine("uninstall.exe /SILENT /NOREMOVE");
  // The return value 1 means that the run went through, even though one file was refused.
  // /NOREMOVE keeps the uninstaller's own program out of what is scheduled for removal.
  EXPECT_EQ(UninstallerMain(nullptr), 1);
  EXPECT_EQ(fake::FileBytes("C:\\Users\\joe\\victim.txt"), "victim");
  EXPECT_EQ(Lines(failedFiles), (std::vector<std::string>{app + "\\data\\victim.txt"}));
  EXPECT_FALSE(fake::Exists(app + "\\plain.txt"));
  // The link is gone, but the two files in the folder it led to are untouched. Removing the link
  // must not reach through it.
  EXPECT_FALSE(fake::Exists(app + "\\data"));
  EXPECT_EQ(fake::FileBytes("C:\\Users\\joe\\sys.dll"), "user's dll");
  EXPECT_FALSE(fake::Exists("C:\\windows\\system32\\sys.dll"));
}

TEST_F(Preview, PredictsWhatTheRunThenDoesItemByItem) {
  SetUpInstallation();
  // The prediction has to be made before the run, because the run changes the machine it
  // describes.
  Json p = PreviewJson(kExe);

  // Makes one line per item from its path or key, the value's name after a bar if there is one,
  // and the outcome. The order is kept, so the comparison also checks the order in which the run
  // takes the items.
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
  // The count of many.dll was 3 and is lowered by one. The two lines for twice.dll work on the
  // same count, so preview has to remember its own change from 2 to 1 to find that the second one
  // brings it to 0.
  EXPECT_EQ(p["shared"][1]["newCount"], 2);
  EXPECT_EQ(p["shared"][3]["offered"], true) << "the second line finds the count the first one left";
  std::vector<std::string> backups;
  for (const Json& b : p["backups"]) backups.push_back(b["outcome"]);
  EXPECT_EQ(backups, (std::vector<std::string>{"restored", "not restored", "restored"}));
  // readme.txt is removed by its first line and gone for the second, so the dry run has to keep
  // track of what it has already deleted. The restored copies are still removed from the backup
  // folder.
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
  // Index 8 is the key Denied: Software comes first, then Velmor with its two values, Settings
  // with one, Stays and Missing. The detail says that the walk went on with a handle for reading.
  EXPECT_NE(p["registry"][8]["detail"].get<std::string>().find("reading only"), std::string::npos) << p["registry"][8];
  EXPECT_EQ(p["selfRemoval"]["outcome"], "scheduled");

  // The real run, on the same machine.
  EXPECT_EQ(UninstallerMain(nullptr), 1);
  // The three lists of the run are compared with those of the preview in content and order. The
  // checks after them also pin the expected names, so two lists that are empty by mistake could
  // not pass.
  EXPECT_EQ(Json(Lines(failedFiles)), p["failedFiles"]);
  EXPECT_EQ(Json(Lines(failedDirectories)), p["failedDirectories"]);
  EXPECT_EQ(Json(Lines(failedRegistryKeys)), p["failedRegistryKeys"]);
  EXPECT_EQ(p["failedFiles"], Json({app + "\\locked.dat"}));
  EXPECT_EQ(p["failedRegistryKeys"], Json({"HKEY_CURRENT_USER\\Software\\Stays"}));
  // A path exists after the run exactly when its outcome was "fails". Items marked removed or gone
  // have to be absent.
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
    // The package has entries under HKEY_CURRENT_USER alone, so the root's name can be cut off by
    // its length to get the key as the fake expects it.
    std::string key = it["key"].get<std::string>().substr(strlen("HKEY_CURRENT_USER\\"));
    bool there = it.contains("value") ? fake::ValueExists(OS_HKEY_CURRENT_USER, key, it["value"])
                                      : fake::KeyExists(OS_HKEY_CURRENT_USER, key);
    // The three outcomes named here leave the key or value in place; the others mean that it isn't
    // there after the run.
    EXPECT_EQ(there, it["outcome"] == "kept" || it["outcome"] == "stays" || it["outcome"] == "denied") << it;
  }
  // One deletion is pending, that of the uninstaller's own file, which matches the predicted
  // "scheduled".
  EXPECT_EQ(fake::PendingDeletions().size(), 1u);

  // Afterwards the same command lists what is still there.
  failedFiles.assign((const char*)nullptr);
  // The run filled these lists with its failures. They are emptied so that the second preview
  // starts as a new process would.
  failedDirectories.assign((const char*)nullptr);
  failedRegistryKeys.assign((const char*)nullptr);
  Json after = PreviewJson(kExe);
  std::vector<std::string> left;
  for (const Json& l : after["leftovers"]) left.push_back(l.value("path", l.value("key", std::string())));
  // What is left is the locked file, the folder with the user's file, the application folder and
  // the key that has a foreign subkey. Items that the run removed no longer appear.
  EXPECT_EQ(left, (std::vector<std::string>{app + "\\locked.dat", app + "\\keep", app,
                                            "HKEY_CURRENT_USER\\Software\\Stays"}));
}

TEST_F(Preview, AKeyGoesWithTheValuesItHoldsAndASharedFileWithoutACountGoes) {
  // A key the package marks for deletion holds values it does not list
  // (one it lists as kept among them), and a system DLL has no count.
  fake::SetDword(OS_HKEY_CURRENT_USER, "Environment", "MY_HOME", 1);
  // The length is given so that the closing NUL belongs to the value, as it does for text stored
  // in the registry: C:\bin and the NUL are 7 bytes.
  fake::SetValue(OS_HKEY_CURRENT_USER, "Environment", "PATH", 1, std::string("C:\\bin\0", 7));
  fake::SetValue(OS_HKEY_CURRENT_USER, "Environment", "TEMP", 1, std::string("C:\\t\0", 5));
  fake::AddFile("C:\\windows\\system32\\kernel32.dll", "k");
  // The key for the counts exists but has no entry for the DLL. That is a different case from a
  // count of 1, and the file goes without a question.
  fake::AddKey(OS_HKEY_LOCAL_MACHINE, kSharedDlls);
  vp::Model m;
  m.productName = "Velmor";
  m.shared = {"C:\\windows\\system32\\kernel32.dll"};
  m.hasRegistry = true;
  pack::RegKey env;
  env.name = "Environment";
  // TEMP is marked as kept and PATH isn't listed at all. The key itself is to be deleted, however,
  // and its values can't outlive it.
  env.values = {{"MY_HOME", 1}, {"TEMP", 0}};
  pack::RegRoots roots;
  roots.root[1].subkeys = {env};
  m.registry = vp::RegTree::FromRoots(roots);
  std::string exe, error;
  ASSERT_TRUE(vp::BuildUninstallerFile(Stub(), m, exe, error)) << error;
  fake::AddFile(kExe, exe);
  fake::SetModulePath(kExe);

  // The silent form is used because the run below is silent too. Preview has to name the values
  // that go along with the key, so that the loss is visible beforehand.
  Json p = PreviewJson(kExe, true);
  std::vector<std::string> registry;
  for (const Json& it : p["registry"])
    registry.push_back(it["key"].get<std::string>() +
                       (it.contains("value") ? "|" + it["value"].get<std::string>() : "") + " " +
                       it["outcome"].get<std::string>());
  EXPECT_EQ(registry, (std::vector<std::string>{"HKEY_CURRENT_USER\\Environment deleted",
                                                "HKEY_CURRENT_USER\\Environment|MY_HOME deleted",
                                                "HKEY_CURRENT_USER\\Environment|PATH deleted with the key",
                                                "HKEY_CURRENT_USER\\Environment|TEMP deleted with the key"}));
  EXPECT_EQ(p["shared"][0]["outcome"], "removed");
  EXPECT_EQ(p["shared"][0]["detail"], "no count: deleted without asking");
  std::string text = PreviewReadable(kExe, true);
  // The readable report has to give the same reasons as the JSON, so both places where more is
  // deleted than the package lists are searched for in the text.
  EXPECT_NE(text.find("HKEY_CURRENT_USER\\Environment\\PATH\n      present, deleted with the key: a key marked for "
                      "deletion goes with every value it holds, listed or not\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kernel32.dll\n      present, removed: no count: deleted without asking\n"), std::string::npos)
      << text;

  // The run does what the preview said.
  fake::SetCommandLine("uninstall.exe /SILENT");
  EXPECT_EQ(UninstallerMain(nullptr), 1);
  EXPECT_FALSE(fake::KeyExists(OS_HKEY_CURRENT_USER, "Environment"));
  EXPECT_FALSE(fake::Exists("C:\\windows\\system32\\kernel32.dll"));
}

int countOf(const std::string& text, const std::string& part) {
  // Counts the places where the part begins. The search goes on one character after a match, so
  // overlapping occurrences count too.
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Preview, ABackupCopyAndAProgramThatAUserMayReplaceAreNamed) {
  // The program and one backup copy lie in a user's folder, the other copy under Program Files.
  // The same package thus holds an item of each kind, and the marking can be seen to follow the
  // place of the file.
  fake::AddFile("C:\\Users\\Ann\\check.exe", "MZ");
  fake::AddProgram("C:\\Users\\Ann\\check.exe", 1);
  fake::AddFile("C:\\Users\\Ann\\bak\\x.dll", "old");
  fake::AddFile("C:\\Program Files\\Velmor\\bak\\y.dll", "old");
  vp::Model m;
  m.productName = "Velmor";
  m.preRemovalMode = "1";
  m.preRemovalProgram = "C:\\Users\\Ann\\check.exe";
  m.backups = {{"C:\\Users\\Ann\\bak\\x.dll", "C:\\windows\\system32\\x.dll", 0, 0, 0, 0},
               {"C:\\Program Files\\Velmor\\bak\\y.dll", "C:\\windows\\system32\\y.dll", 0, 0, 0, 0}};
  std::string exe, error;
  ASSERT_TRUE(vp::BuildUninstallerFile(Stub(), m, exe, error)) << error;
  fake::AddFile(kExe, exe);
  fake::SetModulePath(kExe);
  Json p = PreviewJson(kExe);
  EXPECT_EQ(p["preRemoval"]["outsideProtectedFolders"], true) << p["preRemoval"];
  ASSERT_EQ(p["backups"].size(), 2u);
  EXPECT_EQ(p["backups"][0]["outsideProtectedFolders"], true);
  EXPECT_EQ(p["backups"][1]["outsideProtectedFolders"], false);
  std::string text = PreviewReadable(kExe);
  EXPECT_NE(text.find("The program C:\\Users\\Ann\\check.exe (it lies outside the folders only administrators may "
                      "change (Program Files, the Windows folder): a user can replace it before an elevated run, which "
                      "then starts the user's program) runs first"),
            std::string::npos)
      << text;
  // The remark has to appear once. Two would mean that the copy under Program Files was marked
  // too.
  EXPECT_EQ(countOf(text, "the copy lies outside the folders only administrators may change"), 1) << text;
}

TEST_F(Preview, ADotDotPathAndAFileWithAClosingBackslashAsTheRunTakesThem) {
  fake::AddFile("C:\\windows\\win.ini", "w");
  fake::AddFile("C:\\App\\a.txt", "a");
  vp::Model m;
  m.productName = "Velmor";
  // The first path climbs with its ".." parts back to the root of the drive and then into the
  // Windows folder. The second names a file as if it were a folder. Both are accepted into a
  // package, so preview has to show what becomes of them.
  m.files = {"C:\\Program Files\\T\\sub\\..\\..\\..\\windows\\win.ini", "C:\\App\\a.txt\\"};
  std::string exe, error;
  ASSERT_TRUE(vp::BuildUninstallerFile(Stub(), m, exe, error)) << error;
  fake::AddFile(kExe, exe);
  fake::SetModulePath(kExe);
  Json p = PreviewJson(kExe, true);
  ASSERT_EQ(p["files"].size(), 2u) << p.dump(1);
  EXPECT_EQ(p["files"][0]["outcome"], "removed");
  // The detail gives the path as it is after the dots are resolved, since the listed form hides
  // which file is meant.
  EXPECT_EQ(p["files"][0]["detail"], "the path is C:\\windows\\win.ini");
  EXPECT_EQ(p["files"][1]["outcome"], "gone");
  // The outcome is "gone" because the run treats the name as not found, while `present` is true
  // because the file without the backslash exists. The detail has to explain why it stays.
  EXPECT_EQ(p["files"][1]["present"], true);
  EXPECT_NE(p["files"][1]["detail"].get<std::string>().find("the file C:\\App\\a.txt stays"), std::string::npos)
      << p["files"][1];
  // Both are there now: the run would take win.ini, and leave a.txt.
  ASSERT_EQ(p["leftovers"].size(), 2u) << p["leftovers"];
  EXPECT_EQ(p["leftovers"][1]["path"], "C:\\App\\a.txt\\");
}

TEST_F(Preview, AnsweringNoKeepsSharedFilesAndBackups) {
  SetUpInstallation();
  // The last argument stands for the answer No. The counts are lowered all the same: twice.dll is
  // lowered by its first line, and only when the count reaches 0 does the answer decide, which
  // gives "kept".
  Json p = PreviewJson(kExe, false, false);
  std::vector<std::string> shared, backups;
  for (const Json& it : p["shared"]) shared.push_back(it["outcome"]);
  for (const Json& it : p["backups"]) backups.push_back(it["outcome"]);
  EXPECT_EQ(shared, (std::vector<std::string>{"kept", "lowered", "lowered", "kept"}));
  EXPECT_EQ(backups, (std::vector<std::string>{"not restored", "not restored", "not restored"}));

  // The same answers in a real run: Yes to go on, No to the backups, No to
  // both prompts.
  fake::QueueMessageBoxAnswer(OS_IDYES);
  // The answers are queued in the order in which the run asks: first to go on, then about the
  // backups, and at last one for each of the two shared files whose count reaches 0.
  fake::QueueMessageBoxAnswer(OS_IDNO);
  fake::QueueDialogAnswer(1006);
  fake::QueueDialogAnswer(1006);
  EXPECT_EQ(UninstallerMain(nullptr), 1);
  EXPECT_EQ(fake::Dialogs().size(), 2u);
  for (const char* dll : {"once.dll", "twice.dll"}) {
    std::string path = std::string("C:\\windows\\system32\\") + dll;
    EXPECT_TRUE(fake::Exists(path)) << dll;
    // The files stay, but their counts are 0. The run lowers the count before it asks, so No keeps
    // the file and doesn't restore the number.
    EXPECT_EQ(fake::ValueDword(OS_HKEY_LOCAL_MACHINE, kSharedDlls, path), 0u) << dll;
  }
  EXPECT_EQ(fake::FileBytes("C:\\windows\\system32\\same.dll"), "new same");
  EXPECT_FALSE(fake::Exists("C:\\windows\\system32\\missing.dll"));
  EXPECT_EQ(Json(Lines(failedFiles)), p["failedFiles"]);
  EXPECT_EQ(Json(Lines(failedDirectories)), p["failedDirectories"]);
}

TEST_F(Preview, ASilentRunAndAFailedPrivilegeCheck) {
  SetUpInstallation();
  // A silent run can't ask. It leaves the backups alone, yet it removes a shared file whose count
  // reaches 0 without offering the choice.
  Json silent = PreviewJson(kExe, true);
  for (const Json& b : silent["backups"]) EXPECT_EQ(b["outcome"], "not restored");
  EXPECT_EQ(silent["shared"][0]["offered"], false);
  EXPECT_EQ(silent["shared"][0]["outcome"], "removed");

  // A key whose record lists a value and that refuses even reading stops
  // the run before anything is removed.
  fake::DenyKey(OS_HKEY_CURRENT_USER, "Software\\Denied", OS_KEY_READ | OS_KEY_WRITE);
  // Without scheduling, the uninstaller's own removal has to be predicted as an entry in
  // wininit.ini.
  g_canSchedule = false;
  Json p = PreviewJson(kExe);
  // The denied key makes the check fail, and preview has to name that key and say that the run
  // stops. The run itself then returns 0 and the list of files is the same as before it.
  EXPECT_FALSE(p["privilegeCheck"]["passes"]);
  EXPECT_EQ(p["privilegeCheck"]["deniedKey"], "HKEY_CURRENT_USER\\Software\\Denied");
  EXPECT_TRUE(p["stopsBeforeRemoval"]);
  EXPECT_EQ(p["selfRemoval"]["outcome"], "wininit");
  fake::SetCommandLine("uninstall.exe /SILENT");
  std::vector<std::string> files = fake::ListTree();
  EXPECT_EQ(UninstallerMain(nullptr), 0);
  EXPECT_EQ(fake::ListTree(), files);
}

TEST_F(Preview, TheReadableReportBreaksTheSummaryWhereTheWindowDoes) {
  SetUpInstallation();
  // The summary has a line break in it. In the report it has to start a new, indented line and
  // must not appear as a backslash and an n, as it would if the text were quoted.
  std::string text = PreviewReadable(kExe);
  EXPECT_NE(
      text.find("\nThe summary would read:\n  Uninstallation successful.\n  Some elements couldn't be removed.\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("successful.\\n"), std::string::npos) << "the line break is not escaped";
}

TEST_F(Preview, BackupsShowTheirCopyAndTargetAsTheyAreInEveryKindOfRun) {
  SetUpInstallation();
  // In two of the three runs no backup is restored. The state of copy and target must be reported
  // from the machine even then, and not be left at a default because the restoring was skipped.
  const struct {
    const char* run;
    bool silent, answerYes;
  } runs[] = {{"asked, Yes", false, true}, {"asked, No", false, false}, {"silent", true, true}};
  for (const auto& c : runs) {
    SCOPED_TRACE(c.run);
    Json p = PreviewJson(kExe, c.silent, c.answerYes);
    ASSERT_EQ(p["backups"].size(), 3u);
    for (const Json& b : p["backups"]) {
      // What preview says is compared with the fake itself, so the expectation holds for each
      // backup without being written out.
      EXPECT_EQ(b["present"], fake::Exists(b["backup"])) << b;
      EXPECT_EQ(b["targetPresent"], fake::Exists(b["target"])) << b;
    }
    // This makes sure that one target really is absent; otherwise the comparison above could hold
    // with `true` everywhere.
    EXPECT_EQ(p["backups"][2]["targetPresent"], false) << "missing.dll is not there";
    std::string text = PreviewReadable(kExe, c.silent, c.answerYes);
    EXPECT_NE(text.find("\\bak\\same.dll -> C:\\windows\\system32\\same.dll\n      copy present, target present, "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\\bak\\missing.dll -> C:\\windows\\system32\\missing.dll\n      copy present, "
                        "target not there, "),
              std::string::npos)
        << text;
  }
}

TEST_F(Preview, WarnsWhenTheUninstallerHasAlreadyRunHere) {
  // This is the form of an entry in wininit.ini that deletes a file at the next start: NUL as the
  // new name and the program's path as the old one.
  const std::string entry = std::string("NUL=") + kExe + "\r\n";
  // A run leaves a trace in one of two places: the system's pending list, or wininit.ini if that
  // way fails. /NOREMOVE leaves none, so no warning is possible. The last two cases show that an
  // entry counts only in the rename section and that the case of the header doesn't matter.
  const struct {
    const char* what;
    const char* commandLine;  // the earlier run, or none
    bool moveFileFails;
    std::string wininit;  // written before the preview, unless empty
    const char* seenIn;   // null: no warning
  } cases[] = {
      {"never ran", nullptr, false, "", nullptr},
      {"ran with /NOREMOVE", "uninstall.exe /SILENT /NOREMOVE", false, "", nullptr},
      {"ran: the system's pending list", "uninstall.exe /SILENT", false, "", "PendingFileRenameOperations"},
      {"ran: wininit.ini", "uninstall.exe /SILENT", true, "", "wininit.ini"},
      {"an entry in another section", nullptr, false, "[Rename]\r\n[boot]\r\n" + entry, nullptr},
      {"an entry under a lower-case header", nullptr, false, "[boot]\r\nx=1\r\n[rename]\r\n" + entry, "wininit.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The loop needs a new machine for each case, but the fixture prepares one per test. So the
    // holds are released and SetUp is called by hand before the installation is set up again.
    fake::ReleaseHolds();
    SetUp();
    SetUpInstallation();
    if (!c.wininit.empty()) fake::AddFile("C:\\windows\\wininit.ini", c.wininit);
    if (c.commandLine) {
      fake::SetCommandLine(c.commandLine);
      // The failure is switched on for the earlier run alone and taken back right after it, so
      // that the preview meets a system that works normally.
      fake::SetMoveFileExFails(c.moveFileFails);
      EXPECT_EQ(UninstallerMain(nullptr), 1);
      fake::SetMoveFileExFails(false);
    }
    Json p = PreviewJson(kExe);
    std::string text = PreviewReadable(kExe);
    bool warned = text.find("Warning: this uninstaller has already run on this machine") != std::string::npos;
    EXPECT_EQ(p["alreadyRun"], c.seenIn != nullptr);
    EXPECT_EQ(warned, c.seenIn != nullptr) << text;
    // The remaining checks concern the wording of the warning, so the cases without one end here.
    // The place where the trace was found has to be named, and the reason why a second run does
    // harm.
    if (!c.seenIn) continue;
    EXPECT_EQ(p["alreadyRunSeenIn"], c.seenIn);
    EXPECT_NE(text.find("lowers the shared counts again and can delete a DLL that other programs still use"),
              std::string::npos)
        << text;
  }
}

}  // namespace

namespace {

// A directory's entries come named first, then numbered: its counts say
// where the numbers begin. An entry counted among the named ones is a
// name, whatever its field holds; taken for a number, a damaged directory
// would pass a stub check for a resource it does not have.
TEST(PeResources, AnEntryCountedAsNamedIsNeverTakenForANumber) {
  std::string image = pefixture::UninstallerStub();
  vp::PeImage pe;
  ASSERT_EQ(vp::ParsePe(image, pe), nullptr);
  // Shows that the dialog is found in the undamaged image, so that its absence below can only come
  // from the changed counts.
  ASSERT_TRUE(vp::HasResource(image, pe, 5, 102));
  // The dialogs' directory: from the root's entry for type 5.
  const size_t root = 0x200;  // the resource section's file offset in the fixture
  // A resource directory has a header of 16 bytes followed by entries of 8. The upper half of the
  // word at 12 is the number of numbered entries. An entry holds its number and then an offset,
  // whose highest bit marks a further directory and is masked away.
  size_t dialogs = 0;
  for (uint32_t i = 0; i < vp::ReadLe32(image, root + 12) >> 16; ++i)
    if (vp::ReadLe32(image, root + 16 + 8 * i) == 5)
      dialogs = root + (vp::ReadLe32(image, root + 20 + 8 * i) & 0x7FFFFFFF);
  ASSERT_NE(dialogs, 0u);
  // 102 is the first of three entries: count it as named.
  pefixture::put16(image, dialogs + 12, 1);
  // The counts become one named and two numbered entries and still add up to three, so the
  // directory keeps its length. Only the entry for 102 changes its kind.
  pefixture::put16(image, dialogs + 14, 2);
  // The field of the first entry still holds 102, yet it must not be found. The other two have to
  // be found as before, so the named entry is stepped over and the search goes on behind it.
  EXPECT_FALSE(vp::HasResource(image, pe, 5, 102));
  EXPECT_TRUE(vp::HasResource(image, pe, 5, 103));
  EXPECT_TRUE(vp::HasResource(image, pe, 5, 105));
}

}  // namespace
