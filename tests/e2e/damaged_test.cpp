// Damaged executables, run as a user would meet them: silently and with the
// windows. Each must end with its message or with a completed run, never a
// crash (exit code 5 under Wine) or a hang, and must touch nothing that its
// package does not name.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "driver.h"

namespace {

const char kCorrupt[] = "Uninstallation information corrupt. Aborting.";
const char kOutOfMemory[] = "Out of memory. Aborting.";

enum Ending {
  kMessageCorrupt,
  kMessageOutOfMemory,
  kByTrailer,  // truncated: the message follows from whatever the last four bytes now say
  kCompleted,
};

// What the pieces of one executable are, before the damage.
struct Parts {
  std::string stub;
  std::string text;      // the package text
  std::string registry;  // its registry section
};

const uint8_t kInnerStep = 0x3B, kInnerBase = 0xA7, kOuterStep = 0x91, kOuterBase = 0x1D;

std::string inner(const std::string& text) { return pack::WrapLayer(text, kInnerStep, kInnerBase); }
std::string outer(const std::string& layer) { return pack::WrapLayer(layer, kOuterStep, kOuterBase); }
std::string whole(const Parts& p) { return pack::AppendPackage(p.stub, outer(inner(p.text))); }

std::string withOffset(std::string exe, uint32_t offset) {
  for (int i = 0; i < 4; ++i) exe[exe.size() - 4 + i] = (char)(offset >> (8 * i));
  return exe;
}

std::string flip(std::string bytes, size_t at) {
  bytes[at] = (char)(bytes[at] ^ 0x40);
  return bytes;
}

std::string textWithRegistry(const Parts& p, const std::string& registry) {
  return p.text.substr(0, p.text.size() - p.registry.size()) + registry;
}

std::string without(std::string text, const std::string& what) {
  size_t at = text.find(what);
  if (at != std::string::npos) text.erase(at, what.size());
  return text;
}

void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (char)(v >> (8 * i));
}

// Where data directory 4, the security directory, lies in a PE32 file.
size_t securityEntry(const std::string& exe) {
  uint32_t pe = 0;
  for (int i = 0; i < 4; ++i) pe |= (uint32_t)(uint8_t)exe[0x3C + i] << (8 * i);
  return pe + 24 + 96 + 4 * 8;
}

// As a signing tool leaves a file: zeros up to 8 bytes, then a certificate
// table named by the security directory. The uninstaller never looks inside
// the table, so any bytes stand in for the signature.
std::string signLike(std::string exe,
                     const std::string& table = std::string("\x18\0\0\0\0\x02\x02\0", 8) + "signature bytes.") {
  exe.append((8 - exe.size() % 8) % 8, '\0');
  put32(exe, securityEntry(exe), (uint32_t)exe.size());
  put32(exe, securityEntry(exe) + 4, (uint32_t)table.size());
  return exe + table;
}

std::string withDirectory(std::string exe, uint32_t offset, uint32_t size) {
  put32(exe, securityEntry(exe), offset);
  put32(exe, securityEntry(exe) + 4, size);
  return exe;
}

struct Case {
  const char* name;
  std::function<std::string(const Parts&)> make;
  Ending ending;
  bool removesFile;  // for a completed run: the listed file goes
  bool removesKey;   // and the listed key
};

// The registry section: Software\VemoE2E\<test> kept, its subkey Damaged
// deleted with its value V.
std::string registryFor(const std::string& keyPath) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= keyPath.size()) {
    size_t end = keyPath.find('\\', start);
    if (end == std::string::npos) end = keyPath.size();
    parts.push_back(keyPath.substr(start, end - start));
    start = end + 1;
  }
  pack::RegKey damaged;
  damaged.name = "Damaged";
  damaged.values = {{"V", 1}};
  pack::RegKey chain = damaged;
  for (size_t i = parts.size(); i-- > 0;) {
    pack::RegKey up;
    up.name = parts[i];
    up.deleteKey = 0;
    up.subkeys = {chain};
    chain = up;
  }
  pack::RegRoots roots;
  roots.root[1].subkeys = {chain};
  return pack::EncodeRegistrySection(roots);
}

// Where in the section the Damaged record's value name lies, and where the
// current user's record ends.
size_t insideDamaged(const std::string& registry) { return registry.find("Damaged") + 8 + 4 + 1; }
size_t afterCurrentUser(const std::string& registry) { return registry.size() - 16; }

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Cut short: the trailer is then whatever the last four bytes are.
      {"CutToTheStub", [](const Parts& p) { return p.stub; }, kByTrailer, false, false},
      {"CutInsideTheTrailer",
       [](const Parts& p) {
         std::string e = whole(p);
         return e.substr(0, e.size() - 2);
       },
       kByTrailer, false, false},
      {"CutFourBytesIntoTheBlock", [](const Parts& p) { return whole(p).substr(0, p.stub.size() + 4); }, kByTrailer,
       false, false},
      {"CutHalfwayThroughTheBlock",
       [](const Parts& p) {
         std::string e = whole(p);
         return e.substr(0, p.stub.size() + (e.size() - p.stub.size()) / 2);
       },
       kByTrailer, false, false},
      // The offset pointing anywhere.
      {"OffsetZero", [](const Parts& p) { return withOffset(whole(p), 0); }, kMessageCorrupt, false, false},
      {"OffsetOneIntoTheBlock", [](const Parts& p) { return withOffset(whole(p), (uint32_t)p.stub.size() + 1); },
       kMessageCorrupt, false, false},
      {"OffsetOneBeforeTheBlock", [](const Parts& p) { return withOffset(whole(p), (uint32_t)p.stub.size() - 1); },
       kMessageCorrupt, false, false},
      {"OffsetAtTheTrailer",
       [](const Parts& p) {
         std::string e = whole(p);
         return withOffset(e, (uint32_t)e.size() - 4);
       },
       kMessageCorrupt, false, false},
      {"OffsetInsideTheTrailer",
       [](const Parts& p) {
         std::string e = whole(p);
         return withOffset(e, (uint32_t)e.size() - 3);
       },
       kMessageOutOfMemory, false, false},
      {"OffsetAllBitsSet", [](const Parts& p) { return withOffset(whole(p), 0xFFFFFFFFu); }, kMessageOutOfMemory, false,
       false},
      // Flipped bytes in each layer; re-sealing the outer sums reaches the inner check.
      {"OuterContentFlipped", [](const Parts& p) { return flip(whole(p), p.stub.size()); }, kMessageCorrupt, false,
       false},
      {"OuterStepFlipped",
       [](const Parts& p) {
         std::string e = whole(p);
         return flip(e, e.size() - 4 - 10);
       },
       kMessageCorrupt, false, false},
      {"OuterSumFlipped",
       [](const Parts& p) {
         std::string e = whole(p);
         return flip(e, e.size() - 4 - 1);
       },
       kMessageCorrupt, false, false},
      {"InnerContentFlippedOuterResealed",
       [](const Parts& p) { return pack::AppendPackage(p.stub, outer(flip(inner(p.text), 3))); }, kMessageCorrupt,
       false, false},
      {"InnerBaseFlippedOuterResealed",
       [](const Parts& p) {
         std::string l = inner(p.text);
         return pack::AppendPackage(p.stub, outer(flip(l, l.size() - 9)));
       },
       kMessageCorrupt, false, false},
      {"TextFlippedBothResealed",
       [](const Parts& p) { return pack::AppendPackage(p.stub, outer(inner(flip(p.text, 0)))); }, kCompleted, true,
       true},
      // A registry section cut mid-record: nothing of the cut record is acted on.
      {"RegistryCutInsideARecord",
       [](const Parts& p) {
         return pack::AppendPackage(p.stub,
                                    outer(inner(textWithRegistry(p, p.registry.substr(0, insideDamaged(p.registry))))));
       },
       kCompleted, true, false},
      {"RegistryCutAfterTheCurrentUser",
       [](const Parts& p) {
         return pack::AppendPackage(
             p.stub, outer(inner(textWithRegistry(p, p.registry.substr(0, afterCurrentUser(p.registry))))));
       },
       kCompleted, true, true},
      // Sections without their markers: what cannot be told apart is not removed.
      {"NoFilesMarker",
       [](const Parts& p) { return pack::AppendPackage(p.stub, outer(inner(without(p.text, "Files:\r\n")))); },
       kCompleted, false, false},
      // Signed: the package in front of the certificate table, and nothing
      // ever read from the table.
      {"SignedReadsInFrontOfTheTable", [](const Parts& p) { return signLike(whole(p)); }, kCompleted, true, true},
      {"SignedWithAnEmptyPackagePlantedInTheTable",
       [](const Parts& p) {
         std::string exe = whole(p);
         exe.append((8 - exe.size() % 8) % 8, '\0');
         std::string planted = outer(inner(p.text.substr(0, p.text.find("\r\n") + 2)));
         std::string table = std::string("\0\0\0\0\0\x02\x02\0", 8) + planted;
         table = pack::AppendPackage(table, "");
         put32(table, table.size() - 4, (uint32_t)(exe.size() + 8));
         return signLike(exe, table);
       },
       kCompleted, true, true},
      {"SignedTableNotAtTheEnd", [](const Parts& p) { return signLike(whole(p)) + "tail"; }, kMessageCorrupt, false,
       false},
      {"SignedTableOutsideTheFile",
       [](const Parts& p) {
         std::string e = signLike(whole(p));
         return withDirectory(e, (uint32_t)e.size() + 8, 24);
       },
       kMessageCorrupt, false, false},
      {"SignedTableNearFourGiB",
       [](const Parts& p) {
         std::string e = signLike(whole(p));
         return withDirectory(e, (uint32_t)e.size() - 24, 0xFFFFFFF0u);
       },
       kMessageCorrupt, false, false},
      {"SignedPaddingNotZero",
       [](const Parts& p) {
         std::string e = whole(p) + std::string(3, '\0') + "\x01" + std::string(4, '\0');
         return signLike(e);
       },
       kMessageCorrupt, false, false},
      {"NoMarkersAtAll",
       [](const Parts& p) {
         return pack::AppendPackage(p.stub, outer(inner(p.text.substr(0, p.text.find("\r\n") + 2))));
       },
       kCompleted, false, false},
  };
  return cases;
}

// The message the reader gives for a file whose trailer says `offset`: past
// the end is out of memory, anything else reaches the sums, which a cut
// block cannot pass.
const char* messageByTrailer(const std::string& exe) {
  uint32_t offset = 0;
  for (int i = 0; i < 4; ++i) offset |= (uint32_t)(uint8_t)exe[exe.size() - 4 + i] << (8 * i);
  return offset > exe.size() - 4 ? kOutOfMemory : kCorrupt;
}

struct Seen {
  bool ended = false;
  unsigned code = 0;
  std::vector<std::string> boxes;
  std::string summary;
  bool windowInSilentRun = false;
};

// Plays the user until the process ends: Yes to the confirmation, No to any
// other question, OK to a message, Close on the summary. A run that is still
// going after the time limit is killed and reported as a hang.
Seen Play(const std::string& exe, bool silent) {
  Seen seen;
  e2e::Process p = e2e::Start(exe, silent ? "/SILENT /NOREMOVE" : "/NOREMOVE");
  std::set<HWND> answered;
  DWORD deadline = GetTickCount() + 30000;
  for (;;) {
    if (WaitForSingleObject(p.process, 25) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(p.process, &code);
      seen.ended = true;
      seen.code = code;
      return seen;
    }
    if (GetTickCount() > deadline) {
      e2e::Kill(p);
      return seen;
    }
    for (HWND w : e2e::VisibleWindows(p)) {
      if (silent) {
        seen.windowInSilentRun = true;
        e2e::Kill(p);
        return seen;
      }
      if (answered.count(w)) continue;
      if (GetDlgItem(w, 0xFFFF)) {
        std::string text = e2e::MessageBoxText(w);
        if (text.empty()) continue;  // not filled in yet
        answered.insert(w);
        seen.boxes.push_back(text);
        if (text.rfind("This will remove ", 0) == 0)
          e2e::Click(w, IDYES);
        else
          e2e::Click(w, GetDlgItem(w, IDNO) ? IDNO : IDOK);
      } else if (GetDlgItem(w, 1017) && e2e::ItemEnabled(w, 1017)) {
        answered.insert(w);
        seen.summary = e2e::ItemText(w, 1001);
        e2e::Click(w, 1017);
      }
    }
  }
}

class Damaged : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(Damaged, EndsWithItsMessageOrACompletedRunAndTouchesNothingElse) {
  const Case& c = Cases()[std::get<0>(GetParam())];
  bool silent = std::get<1>(GetParam());
  std::string dir = e2e::NewTestDir();
  std::string key = e2e::NewTestKey();

  // What the package names, and what it does not.
  std::string listed = dir + "\\app\\listed.txt";
  std::string listedDir = dir + "\\app\\empty";
  std::string bystander = dir + "\\app\\bystander.txt";
  e2e::MakeFile(listed, "listed");
  e2e::MakeDirectory(listedDir);
  e2e::MakeFile(bystander, "bystander");
  e2e::SetDword(HKEY_CURRENT_USER, key + "\\Damaged", "V", 1);
  e2e::SetDword(HKEY_CURRENT_USER, key + "\\Damaged", "Other", 2);
  e2e::SetDword(HKEY_CURRENT_USER, key + "\\Bystander", "B", 3);

  Parts parts;
  parts.stub = e2e::ReadStub();
  ASSERT_GT(parts.stub.size(), 4u);
  parts.registry = registryFor(key);
  pack::PackageSpec package;
  package.productName = "Damaged";
  package.files = {listed};
  package.directories = {listedDir};
  package.registry = parts.registry;
  parts.text = pack::BuildPackageText(package);

  std::string exe = dir + "\\uninstall.exe";
  std::string bytes = c.make(parts);
  e2e::WriteBytes(exe, bytes);

  Seen seen = Play(exe, silent);
  ASSERT_TRUE(seen.ended) << c.name << ": hung, killed after 30 s";
  ASSERT_FALSE(seen.windowInSilentRun) << c.name << ": a silent run showed a window";
  ASSERT_TRUE(seen.code == 0 || seen.code == 1) << c.name << ": exit code " << seen.code << " (5 is a crash)";

  if (c.ending == kCompleted) {
    EXPECT_EQ(seen.code, 1u) << c.name;
    if (!silent) {
      EXPECT_EQ(seen.summary.rfind("Uninstallation successful.", 0), 0u) << c.name << ": " << seen.summary;
      ASSERT_FALSE(seen.boxes.empty()) << c.name;
      EXPECT_EQ(seen.boxes[0].rfind("This will remove ", 0), 0u) << c.name;
    }
    EXPECT_EQ(e2e::FileExists(listed), !c.removesFile) << c.name;
    EXPECT_EQ(e2e::FileExists(listedDir), !c.removesFile) << c.name;
    EXPECT_EQ(e2e::KeyExists(HKEY_CURRENT_USER, key + "\\Damaged"), !c.removesKey) << c.name;
  } else {
    const char* message = c.ending == kMessageCorrupt       ? kCorrupt
                          : c.ending == kMessageOutOfMemory ? kOutOfMemory
                                                            : messageByTrailer(bytes);
    EXPECT_EQ(seen.code, 0u) << c.name;
    if (!silent) {
      EXPECT_EQ(seen.boxes, std::vector<std::string>{message}) << c.name;
    }
    EXPECT_TRUE(e2e::FileExists(listed)) << c.name << ": removed before the package was read";
    EXPECT_TRUE(e2e::FileExists(listedDir)) << c.name;
    EXPECT_TRUE(e2e::ValueExists(HKEY_CURRENT_USER, key + "\\Damaged", "V")) << c.name;
  }
  // Never what the package does not name, whatever it says.
  EXPECT_EQ(e2e::ReadFileBytes(bystander), "bystander") << c.name;
  EXPECT_TRUE(e2e::FileExists(exe)) << c.name << ": /NOREMOVE keeps the executable";
  EXPECT_TRUE(e2e::ValueExists(HKEY_CURRENT_USER, key + "\\Damaged", "Other") ||
              !e2e::KeyExists(HKEY_CURRENT_USER, key + "\\Damaged"))
      << c.name << ": an unlisted value was deleted from a key that stayed";
  EXPECT_TRUE(e2e::ValueExists(HKEY_CURRENT_USER, key + "\\Bystander", "B")) << c.name;

  e2e::DeleteKeyTree(HKEY_CURRENT_USER, key);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<size_t, bool>>& info) {
  return std::string(Cases()[std::get<0>(info.param)].name) + (std::get<1>(info.param) ? "Silent" : "Gui");
}

INSTANTIATE_TEST_SUITE_P(Executables, Damaged,
                         ::testing::Combine(::testing::Range<size_t>(0, Cases().size()), ::testing::Bool()), caseName);

}  // namespace
