// The uninstall package: its two layers, reading it from the end of the
// executable, the header line and the cut into sections. These are the tests
// of the format itself, so some packages here are put together by hand.
#include "package/package.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "os/testing/fake.h"
#include "os/testing/instrument.h"
#include "package/registry_record.h"
#include "package/writer.h"
#include "support/pe_fixture.h"
#include "support/byte_text.h"

namespace {

using support::Text;

using S = std::string;

const char kModule[] = "C:\\app\\uninstall.exe";
const S kStub = S("MZ\x90\0stub program", 17);
// The fixture image's data directory 4: its optional header starts at 0x58.
const size_t kSecurityEntry = 0x58 + 96 + 32;

void fill(ByteString& s, const S& content) {
  s.assign((const char*)nullptr);
  if (!content.empty()) s.append(content.data(), (u32)content.size());
}

// Control characters made visible, so that a failing table row reads well.
S show(const S& s) {
  S out;
  for (unsigned char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == 0)
      out += "\\0";
    else if (c == '\t')
      out += "\\t";
    else
      out += (char)c;
  }
  return out;
}

// Recomputes a layer's eight sums over everything before them, as a writer
// would after changing a byte, so that the layer passes its check again.
void reseal(S& layer) {
  size_t n = layer.size();
  uint8_t sums[8] = {0};
  for (size_t i = 0; i + 8 < n; ++i) sums[i % 8] = (uint8_t)(sums[i % 8] + (uint8_t)layer[i]);
  for (int j = 0; j < 8; ++j) layer[n - 8 + j] = (char)sums[j];
}

// Unwraps `layer`; the outcome and what the string holds afterwards.
struct Unwrapped {
  bool ok;
  S content;
};
Unwrapped unwrap(const S& layer) {
  ByteString s;
  fill(s, layer);
  bool ok = UnwrapLayer(s);
  EXPECT_EQ(fake::BlockSize(s.handle), (long)s.length);
  return {ok, Text(s)};
}

// --- layers

TEST(Layer, AHandMadeLayerUnwrapsAndTheWriterMakesTheSameBytes) {
  // 'A' and 'B' masked with base 0x10 and step 2: the first byte gains
  // base + 1 * step, the second base + 2 * step. Sums j = 0..3 are the four
  // stored bytes; 4..7 have no byte to add.
  const S layer(
      "\x53\x56\x02\x10"
      "\x53\x56\x02\x10"
      "\0\0\0\0",
      12);
  Unwrapped u = unwrap(layer);
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.content, "AB");
  EXPECT_EQ(pack::WrapLayer("AB", 2, 0x10), layer);
}

TEST(Layer, SumsRunModulo256OverPositionsModulo8) {
  // Twelve bytes of 0xF0 with step 0 and base 0 (positions 12 and 13):
  // positions 0..3 meet 8..11 in sums 0..3, 0xF0 + 0xF0 = 0xE0 after the
  // carry; sums 4 and 5 add the zero step and base to 0xF0.
  const S layer = S(12, '\xF0') + S("\0\0", 2) + "\xE0\xE0\xE0\xE0\xF0\xF0\xF0\xF0";
  Unwrapped u = unwrap(layer);
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.content, S(12, '\xF0'));
  EXPECT_EQ(pack::WrapLayer(S(12, '\xF0'), 0, 0), layer);
}

TEST(Layer, RoundTrips) {
  S all;
  for (int b = 0; b < 256; ++b) all.push_back((char)b);
  struct Case {
    S content;
    uint8_t step, base;
  } cases[] = {
      {"", 0, 0},        {"", 0xFF, 0xFF},        {"x", 0, 0},
      {"package", 0, 0}, {"package", 1, 0},       {"package", 0, 1},
      {all, 0x3B, 0xA7}, {all + all, 0xFF, 0x01}, {S("\0\0\0\r\n\0", 6), 0x80, 0x80},
  };
  for (const Case& c : cases) {
    S layer = pack::WrapLayer(c.content, c.step, c.base);
    EXPECT_EQ(layer.size(), c.content.size() + 10);
    Unwrapped u = unwrap(layer);
    EXPECT_TRUE(u.ok) << c.content.size() << " bytes, step " << (int)c.step << " base " << (int)c.base;
    EXPECT_EQ(u.content, c.content);
  }
  // Step and base 0 leave the content as it is.
  EXPECT_EQ(pack::WrapLayer("plain", 0, 0).substr(0, 5), "plain");
}

TEST(Layer, EverySingleByteChangeFails) {
  const S layer = pack::WrapLayer("a package text of some length", 0x3B, 0xA7);
  for (size_t i = 0; i < layer.size(); ++i) {
    S damaged = layer;
    damaged[i] = (char)(damaged[i] ^ 0x01);
    Unwrapped u = unwrap(damaged);
    EXPECT_FALSE(u.ok) << "byte " << i;
    // The ten bytes of step, base and sums go whatever the outcome.
    EXPECT_EQ(u.content.size(), layer.size() - 10) << "byte " << i;
  }
}

TEST(Layer, StepAndBaseChangedAndResealedUnmaskDifferently) {
  const S content = "ABCDEFGHIJ";
  const S layer = pack::WrapLayer(content, 5, 9);
  struct Case {
    const char* change;
    size_t at;
    S expected;  // what the content then unmasks to
  } cases[] = {
      // Byte i loses i + 1 more when the step grows by one (the multiplier
      // is the position plus one), so 'A', 'B', 'C'... all become '@'.
      {"step + 1", content.size(), S(10, '@')},
      {"base + 1", content.size() + 1, "@ABCDEFGHI"},
  };
  for (const Case& c : cases) {
    S changed = layer;
    changed[c.at] = (char)(changed[c.at] + 1);
    EXPECT_FALSE(unwrap(changed).ok) << c.change << " without new sums";
    reseal(changed);
    Unwrapped u = unwrap(changed);
    EXPECT_TRUE(u.ok) << c.change;
    EXPECT_EQ(u.content, c.expected) << c.change;
  }
}

TEST(Layer, ShorterThanTenBytesFailsUnchanged) {
  for (size_t n = 0; n < 10; ++n) {
    S layer(n, 'q');
    Unwrapped u = unwrap(layer);
    EXPECT_FALSE(u.ok) << n;
    EXPECT_EQ(u.content, layer) << n;
  }
  Unwrapped empty = unwrap(pack::WrapLayer("", 7, 7));
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.content, "");
}

// --- reading the package from the executable

class ReadPackageTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  void TearDown() override {
    if (instrument::Installed()) instrument::Uninstall();
  }
  // Reads the executable; checks the file is closed and nothing but the
  // text's block is left over, whatever the outcome.
  PackageReadStatus read(S* text = nullptr) {
    ByteString s;
    int blocks = fake::LiveBlocks();
    PackageReadStatus status = ReadPackage(kModule, s);
    EXPECT_EQ(fake::OpenHandles(), 0);
    EXPECT_EQ(fake::LiveBlocks(), blocks);
    EXPECT_EQ(fake::BlockSize(s.handle), (long)s.length);
    if (text) *text = Text(s);
    return status;
  }
};

S trailer(uint32_t offset) {
  S t;
  for (int i = 0; i < 4; ++i) t.push_back((char)(offset >> (8 * i)));
  return t;
}

TEST_F(ReadPackageTest, AWrittenPackageReadsBackExactly) {
  pack::PackageSpec pkg;
  pkg.productName = "Demo";
  pkg.preRemovalMode = "1";
  pkg.preRemovalProgram = "C:\\app\\pre.exe";
  pkg.files = {S("C:\\a\0b", 6), "C:\\c"};
  pkg.registry = S("\0\0\0\1Shared:\r\n\0\xFF", 15);  // NULs and marker texts are data
  const S text = pack::BuildPackageText(pkg);
  fake::AddFile(kModule, pack::BuildUninstaller(kStub, pkg));
  instrument::StartJournal();
  S got;
  EXPECT_EQ(read(&got), kPackageOk);
  EXPECT_EQ(got, text);
  EXPECT_EQ(instrument::Described()[0], "CreateFileA \"C:\\app\\uninstall.exe\" access=2147483648 share=1 creation=3");
  // Another reader does not stop it.
  fake::HoldOpen(kModule, OS_FILE_SHARE_READ);
  EXPECT_EQ(read(), kPackageOk);
}

TEST_F(ReadPackageTest, Statuses) {
  const S text = pack::BuildPackageText(pack::PackageSpec());
  const S block = pack::BuildPackageBlock(text);
  S outerDamaged = block;
  outerDamaged[3] ^= 0x20;
  S innerLayer = pack::WrapLayer(text, 1, 2);
  innerLayer[0] ^= 0x20;
  const S innerDamaged = pack::WrapLayer(innerLayer, 3, 4);
  const S stub = kStub;
  const uint32_t p = (uint32_t)stub.size();
  struct Case {
    const char* name;
    S file;  // "<none>": no file at the module path
    PackageReadStatus expected;
  } cases[] = {
      {"no file", "<none>", kPackageUnreadable},
      {"empty file", "", kPackageUnreadable},
      {"three bytes", "MZ\x90", kPackageUnreadable},
      {"offset one past the trailer", stub + block + trailer(p + (uint32_t)block.size() + 1), kPackageOutOfMemory},
      {"offset far out", stub + block + trailer(0xFFFFFFF0u), kPackageOutOfMemory},
      {"offset at the trailer: empty block", stub + block + trailer(p + (uint32_t)block.size()), kPackageCorrupt},
      {"only a trailer of 0", trailer(0), kPackageCorrupt},
      {"outer layer damaged", stub + outerDamaged + trailer(p), kPackageCorrupt},
      {"inner layer damaged", stub + innerDamaged + trailer(p), kPackageCorrupt},
      {"offset one byte early", stub + block + trailer(p - 1), kPackageCorrupt},
      {"offset from the start", stub + block + trailer(0), kPackageCorrupt},
      {"good", stub + block + trailer(p), kPackageOk},
      {"good without a stub", block + trailer(0), kPackageOk},
  };
  for (const Case& c : cases) {
    fake::Reset();
    if (c.file != "<none>") fake::AddFile(kModule, c.file);
    EXPECT_EQ(read(), c.expected) << c.name;
  }
}

TEST_F(ReadPackageTest, BlocksUnderTwentyBytesAreCorrupt) {
  for (size_t n = 0; n < 20; ++n) {
    // The best such a block can do: an outer layer that verifies around
    // fewer than the ten bytes an inner layer needs.
    S block = n >= 10 ? pack::WrapLayer(S(n - 10, 'i'), 1, 1) : S(n, 'o');
    fake::Reset();
    fake::AddFile(kModule, kStub + block + trailer((uint32_t)kStub.size()));
    EXPECT_EQ(read(), kPackageCorrupt) << n << " bytes";
  }
  // Twenty bytes are enough for two empty layers.
  fake::Reset();
  fake::AddFile(kModule, kStub + pack::BuildPackageBlock("") + trailer((uint32_t)kStub.size()));
  S text = "unchanged";
  EXPECT_EQ(read(&text), kPackageOk);
  EXPECT_EQ(text, "");
}

TEST_F(ReadPackageTest, AFileThatCannotBeReadWholeIsUnreadable) {
  fake::AddFile(kModule, pack::BuildUninstaller(kStub, pack::PackageSpec()));
  fake::HoldOpen(kModule, 0);  // held without read sharing
  EXPECT_EQ(read(), kPackageUnreadable);
  fake::ReleaseHolds();

  // The reads: the header, the trailer, the block.
  for (u32 nth : {1u, 2u, 3u}) {
    instrument::Install();
    ASSERT_TRUE(instrument::Arm(instrument::kReadFile, nth, OS_ERROR_ACCESS_DENIED));
    EXPECT_EQ(read(), kPackageUnreadable) << "read " << nth;
    EXPECT_EQ(instrument::Armed().fired, 1u);
    instrument::Uninstall();
  }
}

TEST_F(ReadPackageTest, NoMemoryForTheBlockIsOutOfMemory) {
  fake::AddFile(kModule, pack::BuildUninstaller(kStub, pack::PackageSpec()));
  ByteString text;
  int blocks = fake::LiveBlocks();
  instrument::Install();
  ASSERT_TRUE(instrument::Arm(instrument::kGlobalAlloc, 1, OS_ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(ReadPackage(kModule, text), kPackageOutOfMemory);
  EXPECT_EQ(instrument::Armed().fired, 1u);
  EXPECT_EQ(fake::OpenHandles(), 0);
  EXPECT_EQ(fake::LiveBlocks(), blocks);
  EXPECT_EQ(text.length, 0u);
}

// --- a signed file: the package in front of the certificate table

// As a signing tool leaves a file: zeros up to a multiple of 8, then the
// table, named by the security directory. `table` is the table's content.
S signLike(S file, const S& table = S("\x18\0\0\0\0\x02\x02\0signature bytes.", 24)) {
  file.append((8 - file.size() % 8) % 8, '\0');
  pefixture::put32(file, kSecurityEntry, (uint32_t)file.size());
  pefixture::put32(file, kSecurityEntry + 4, (uint32_t)table.size());
  return file + table;
}

TEST_F(ReadPackageTest, ASignedFileIsReadInFrontOfItsTable) {
  const S stub = pefixture::UninstallerStub();
  const uint32_t p = (uint32_t)stub.size();
  // Names of eight lengths give every padding a signing tool can add.
  std::set<size_t> paddings;
  for (int n = 0; n < 8; ++n) {
    pack::PackageSpec pkg;
    pkg.productName = S("Signed") + S((size_t)n, 'x');
    pkg.files = {"C:\\app\\a.txt"};
    const S text = pack::BuildPackageText(pkg);
    const S unsignedFile = stub + pack::BuildPackageBlock(text) + trailer(p);
    paddings.insert((8 - unsignedFile.size() % 8) % 8);
    // A package planted inside the table, where the signature does not
    // reach, ending the file as an unsigned one would.
    pack::PackageSpec evil;
    evil.productName = "Evil";
    evil.files = {"C:\\windows\\win.ini"};
    const S evilBlock = pack::BuildPackageBlock(pack::BuildPackageText(evil));
    const S signedFile = signLike(unsignedFile);
    const uint32_t tableAt = (uint32_t)(signedFile.size() - 24);
    const S planted = signLike(unsignedFile, S("\0\0\0\0\0\x02\x02\0", 8) + evilBlock + trailer(tableAt + 8));
    for (const S& file : {signedFile, planted}) {
      fake::Reset();
      fake::AddFile(kModule, file);
      S got;
      EXPECT_EQ(read(&got), kPackageOk) << n;
      EXPECT_EQ(got, text) << n << ": the package the signature covers";
    }
  }
  EXPECT_EQ(paddings.size(), 8u);
}

TEST_F(ReadPackageTest, ASignedFileThatDoesNotAddUpIsOneOfTheThreeFailures) {
  const S stub = pefixture::UninstallerStub();
  const uint32_t p = (uint32_t)stub.size();
  const S block = pack::BuildPackageBlock(pack::BuildPackageText(pack::PackageSpec()));
  const S good = signLike(stub + block + trailer(p));
  const uint32_t tableAt = (uint32_t)good.size() - 24;
  auto withDirectory = [&](uint32_t offset, uint32_t size) {
    S f = good;
    pefixture::put32(f, kSecurityEntry, offset);
    pefixture::put32(f, kSecurityEntry + 4, size);
    return f;
  };
  // Padding that is not all zeros, short enough that the true trailer lies
  // within reach: only the padding rule refuses it.
  S badPadding = stub + block + trailer(p) + S("\0\x01", 2);
  pefixture::put32(badPadding, kSecurityEntry, (uint32_t)badPadding.size());
  pefixture::put32(badPadding, kSecurityEntry + 4, 24);
  badPadding += S("\x18\0\0\0\0\x02\x02\0signature bytes.", 24);
  struct Case {
    const char* name;
    S file;
    PackageReadStatus expected;
  } cases[] = {
      {"good", good, kPackageOk},
      {"the table starts past the end", withDirectory((uint32_t)good.size() + 8, 24), kPackageCorrupt},
      {"the table runs past the end", withDirectory(tableAt, 32), kPackageCorrupt},
      {"the table's end wraps past 4 GiB", withDirectory(0xFFFFFFF8u, 24 + 8), kPackageCorrupt},
      {"a table near 4 GiB", withDirectory(tableAt, 0xFFFFFFF0u), kPackageCorrupt},
      {"a table of no entry", withDirectory((uint32_t)good.size() - 4, 4), kPackageCorrupt},
      {"bytes after the table", good + "appended", kPackageCorrupt},
      {"a package appended after the table", pack::AppendPackage(signLike(stub), block), kPackageCorrupt},
      {"the table starts inside the program", withDirectory(0x100, (uint32_t)good.size() - 0x100), kPackageCorrupt},
      {"padding that is not zero", badPadding, kPackageCorrupt},
      // Unlike an unsigned file's: no guess at the padding makes it a trailer.
      {"the trailer points past itself", signLike(stub + block + trailer(0xFFFFFF00u)), kPackageCorrupt},
      {"the trailer points into the program", signLike(stub + block + trailer(p - 16)), kPackageCorrupt},
      {"nothing in front of the table", signLike(stub), kPackageCorrupt},
      // An offset only shifted by the padding guesses must not be taken.
      {"a trailer of 0 in front of the table", signLike(stub + block + trailer(0)), kPackageCorrupt},
      // No security directory at all: read as today, from the last 4 bytes.
      {"a zero directory", withDirectory(0, 0), kPackageOutOfMemory},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::AddFile(kModule, c.file);
    EXPECT_EQ(read(), c.expected) << c.name;
  }
  // A failed read of the header is the file's being unreadable.
  fake::Reset();
  fake::AddFile(kModule, good);
  instrument::Install();
  ASSERT_TRUE(instrument::Arm(instrument::kReadFile, 1, OS_ERROR_ACCESS_DENIED));
  EXPECT_EQ(read(), kPackageUnreadable);
  instrument::Uninstall();
}

// --- the header line

TEST(PackageHeaderTest, Table) {
  struct Case {
    S text;
    S product, mode, program;
  } cases[] = {
      {S("Demo\0"
         "101\0C:\\pre.exe\r\nShared:\r\n",
         29),
       "Demo", "101", "C:\\pre.exe"},
      {"Whole line\r\nShared:\r\n", "Whole line", "", ""},
      {S("Name\0mode\r\n", 11), "Name", "mode", ""},
      {S("Name\0\0\r\n", 8), "Name", "", ""},
      {S("\0\0prog\r\n", 8), "", "", "prog"},
      {S("a\0b\0c\0ignored\0too\r\n", 19), "a", "b", "c"},
      {S("A\rB\0m\nx\0p\r\n", 11), "A\rB", "m\nx", "p"},  // only CR LF together end the line
      {S("No\0line\0end", 11), "No", "line", "end"},
      {"\r\nName", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    ByteString text;
    fill(text, c.text);
    PackageHeader h;
    h.productName.assign("stale");
    ReadPackageHeader(text, h);
    EXPECT_EQ(Text(h.productName), c.product) << show(c.text);
    EXPECT_EQ(Text(h.preRemovalMode), c.mode) << show(c.text);
    EXPECT_EQ(Text(h.preRemovalProgram), c.program) << show(c.text);
    EXPECT_EQ(Text(text), c.text);
  }
}

// --- the sections

S sectionDump(const S& text) {
  ByteString t;
  fill(t, text);
  PackageSections s;
  SplitSections(t, s);
  EXPECT_EQ(t.length, 0u) << "the text is consumed";
  const ByteString* all[5] = {&s.shared, &s.backups, &s.files, &s.directories, &s.registry};
  S dump;
  for (const ByteString* section : all) {
    EXPECT_EQ(fake::BlockSize(section->handle), (long)section->length);
    dump += "[" + show(Text(*section)) + "]";
  }
  return dump;
}

TEST(SplitSectionsTest, Table) {
  const S head = S("Demo\0\0\r\n", 8);
  const S full = head + "Shared:\r\nS\r\nBackups:\r\nB\r\nFiles:\r\nF\r\nDirectories:\r\nD\r\nRegistry:\r\nR";
  auto without = [&](const S& marker) {
    S t = full;
    t.erase(t.find(marker), marker.size());
    return t;
  };
  struct Case {
    const char* name;
    S text;
    S expected;
  } cases[] = {
      {"one line each", full, "[S\\r\\n][B\\r\\n][F\\r\\n][D\\r\\n][R]"},
      {"all empty", head + "Shared:\r\nBackups:\r\nFiles:\r\nDirectories:\r\nRegistry:\r\n", "[][][][][]"},
      {"empty between full ones", head + "Shared:\r\nS\r\nBackups:\r\nFiles:\r\nF\r\nDirectories:\r\nRegistry:\r\nR",
       "[S\\r\\n][][F\\r\\n][][R]"},
      {"last line without CR LF",
       head + "Shared:\r\nBackups:\r\nFiles:\r\nC:\\x\r\nC:\\y"
              "Directories:\r\nRegistry:\r\n",
       "[][][C:\\x\\r\\nC:\\y][][]"},
      {"marker inside a line",
       head + "Shared:\r\nBackups:\r\nC:\\b\tC:\\t\t1\t2\t3\tFiles:\r\nC:\\f\r\nFiles:\r\nC:\\g\r\n"
              "Directories:\r\nRegistry:\r\n",
       "[][C:\\b\\tC:\\t\\t1\\t2\\t3\\t][C:\\f\\r\\nFiles:\\r\\nC:\\g\\r\\n][][]"},
      {"lower case is no marker",
       head + "Shared:\r\nfiles:\r\nBackups:\r\nFiles:\r\ndirectories:\r\nDirectories:\r\nRegistry:\r\n",
       "[files:\\r\\n][][directories:\\r\\n][][]"},
      {"registry holds anything",
       head + "Shared:\r\nBackups:\r\nFiles:\r\nDirectories:\r\nRegistry:\r\n" + S("\0Shared:\r\nRegistry:\r\n\0", 22),
       "[][][][][\\0Shared:\\r\\nRegistry:\\r\\n\\0]"},
      {"NULs in lines", head + "Shared:\r\n" + S("a\0b\r\n", 5) + "Backups:\r\nFiles:\r\nDirectories:\r\nRegistry:\r\n",
       "[a\\0b\\r\\n][][][][]"},
      // From the first missing marker on, nothing is handed out: the end of
      // the section before it is not known either.
      {"no Shared marker", without("Shared:\r\n"), "[][][][][]"},
      {"no Backups marker", without("Backups:\r\n"), "[][][][][]"},
      {"no Files marker", without("Files:\r\n"), "[S\\r\\n][][][][]"},
      {"no Directories marker", without("Directories:\r\n"), "[S\\r\\n][B\\r\\n][][][]"},
      {"no Registry marker", without("Registry:\r\n"), "[S\\r\\n][B\\r\\n][F\\r\\n][][]"},
      {"markers out of order",
       head + "Shared:\r\nS\r\nFiles:\r\nF\r\nBackups:\r\nB\r\nDirectories:\r\nD\r\nRegistry:\r\nR",
       "[S\\r\\nFiles:\\r\\nF\\r\\n][][][][]"},
      {"empty text", "", "[][][][][]"},
  };
  for (const Case& c : cases) EXPECT_EQ(sectionDump(c.text), c.expected) << c.name;
}

TEST(SplitSectionsTest, SectionsAreFreshStringsAndTheTextsBlockIsKept) {
  ByteString text;
  fill(text, pack::BuildPackageText(pack::PackageSpec()));
  PackageSections s;
  s.files.assign("stale");
  OsHandle h = text.handle;
  int blocks = fake::LiveBlocks();
  SplitSections(text, s);
  EXPECT_EQ(Text(s.files), "");
  EXPECT_EQ(text.handle, h);
  EXPECT_EQ(fake::LiveBlocks(), blocks);
}

// --- the registry record cursor

// Everything the cursor hands out for the record at 0, as text, with where
// it stopped: "v name flag", "k name flag", "(" and ")" around a subkey's
// record, "cut" for a name that runs into the end, then "end@N" or
// "damage<kind>@N".
std::string CursorDump(const std::string& bytes) {
  RegistryRecordCursor in((const uint8_t*)bytes.data(), (u32)bytes.size(), 0);
  std::string out;
  RegistryRecordCursor::Entry e;
  for (;;) {
    RegistryRecordCursor::Kind kind = in.next(e);
    if (kind == RegistryRecordCursor::kDamage)
      return out + "damage" + std::to_string((int)in.damage()) + "@" + std::to_string(in.position());
    if (kind == RegistryRecordCursor::kEnd) {
      if (in.depth() == 0) return out + "end@" + std::to_string(in.position());
      out += ") ";
      continue;
    }
    out += (kind == RegistryRecordCursor::kValue ? "v " : "k ") + bytes.substr(e.name, e.nameLength) + " " +
           std::to_string(e.flag) + (e.nameCut ? " cut" : "") + (kind == RegistryRecordCursor::kSubkey ? " ( " : " ");
  }
}

TEST(RegistryRecordCursor, HandsOutCompleteEntriesAndStopsWhereTheDamageStarts) {
  const std::string zero(4, '\0'), one("\0\0\0\1", 4), two("\0\0\0\2", 4), huge("\xFF\xFF\xFF\xFF", 4);
  const std::string empty = zero + zero;
  // damage1: cut inside a number, damage2: inside a name, damage3: a count too large
  struct Case {
    std::string bytes;
    std::string dump;
  } cases[] = {
      {"", "damage1@0"},
      {empty, "end@8"},
      {empty + "trailing", "end@8"},
      {one + std::string("A\0", 2) + one + zero, "v A 1 end@14"},
      {one + "ABCDE", "damage2@4"},
      {one + std::string("AB\0\0\0", 5), "damage1@7"},
      {one + "A", "damage3@0"},
      {huge + std::string("A\0", 2) + one + zero, "damage3@0"},
      {zero + one + two + std::string("K\0", 2) + empty, "k K 2 ( ) end@22"},
      // A subkey whose name is there comes out even when its record is not.
      {zero + one + one + std::string("Lk\0", 3), "k Lk 1 ( damage1@15"},
      {zero + one + one + "Lk", "k Lk 1 cut ( damage2@12"},
      {zero + one + one + "L", "k L 1 cut ( damage2@12"},
      {zero + one + one, "damage3@4"},
      {zero + one + one + std::string(1, '\0'), "k  1 ( damage1@13"},
      // Every entry but the last must be able to be whole.
      {zero + two + one + std::string(1, '\0') + empty + one, "damage3@4"},
      {zero + two + one + std::string(1, '\0') + empty + one + std::string(1, '\0'), "k  1 ( ) k  1 ( damage1@26"},
  };
  for (const Case& c : cases) EXPECT_EQ(CursorDump(c.bytes), c.dump) << show(c.bytes);
}

}  // namespace
