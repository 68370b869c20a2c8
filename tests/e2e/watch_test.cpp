// capture's settle watch on the real notifications: each change below is
// made after the watch is armed and the walked folders are listed (as the
// second look lists them), and the watch says whether a look would record
// it. Under Wine a subfolder is watched only once a program has opened it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "driver.h"
#include "snapshot/watch.h"

namespace {

void listFolder(const std::string& folder) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  while (FindNextFileA(h, &found)) {
  }
  FindClose(h);
}

struct Places {
  std::string dir = e2e::NewTestDir(), key = e2e::NewTestKey();
  std::string root = dir + "\\root", top = dir + "\\top", missing = dir + "\\later\\root";
};

TEST(Watch, TellsWhatALookWouldRecord) {
  struct Case {
    const char* name;
    std::function<void(const Places&)> change;
    const char* says;  // how the change is named; "" for none that counts
  } cases[] = {
      {"nothing", [](const Places&) {}, ""},
      {"a file in the root", [](const Places& p) { e2e::MakeFile(p.root + "\\new.txt"); }, "a change of "},
      {"a file in a subfolder", [](const Places& p) { e2e::MakeFile(p.root + "\\sub\\new.txt"); }, "a change of "},
      {"a file written again", [](const Places& p) { e2e::MakeFile(p.root + "\\sub\\old.txt", "longer now"); },
       "a change of "},
      {"a file deleted", [](const Places& p) { DeleteFileA((p.root + "\\sub\\old.txt").c_str()); }, "a change of "},
      {"a folder made", [](const Places& p) { e2e::MakeDirectory(p.root + "\\made"); }, "a change of "},
      {"the tool's own files",
       [](const Places& p) {
         e2e::MakeFile(p.root + "\\m.json.vemo-pack-12.tmp");
         MoveFileExA((p.root + "\\m.json.vemo-pack-12.tmp").c_str(), (p.root + "\\m.json").c_str(),
                     MOVEFILE_REPLACE_EXISTING);
       },
       ""},
      // Each of them passed over alone, but more than the system keeps:
      // what else changed meanwhile is not known.
      {"more changes at once than the notifications hold",
       [](const Places& p) {
         for (int i = 0; i < 3000; ++i) e2e::MakeFile(p.root + "\\m.json.vemo-pack-" + std::to_string(i) + ".tmp");
       },
       "more changes under "},
      {"excluded files",
       [](const Places& p) {
         e2e::MakeFile(p.root + "\\x.log");
         e2e::MakeFile(p.root + "\\sub\\y.log");
       },
       ""},
      {"a file at the top", [](const Places& p) { e2e::MakeFile(p.top + "\\new.txt"); }, "a change of "},
      {"a file below the top", [](const Places& p) { e2e::MakeFile(p.top + "\\deep\\new.txt"); }, ""},
      {"the way to a root not there yet", [](const Places& p) { e2e::MakeDirectory(p.dir + "\\later"); },
       "a change of "},
      {"beside the way to it", [](const Places& p) { e2e::MakeDirectory(p.dir + "\\other"); }, ""},
      {"a value under a key root",
       [](const Places& p) { e2e::SetString(HKEY_CURRENT_USER, p.key + "\\root\\sub", "new", "x"); },
       "a change beneath "},
      {"a key on the way to a key root not there yet",
       [](const Places& p) { e2e::MakeKey(HKEY_CURRENT_USER, p.key + "\\missing"); }, "a change beneath "},
      {"a value beside the way to it",
       [](const Places& p) { e2e::SetString(HKEY_CURRENT_USER, p.key + "\\elsewhere", "new", "x"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Places p;
    for (const std::string& folder : {p.root, p.root + "\\sub", p.top, p.top + "\\deep"}) e2e::MakeDirectory(folder);
    e2e::MakeFile(p.root + "\\sub\\old.txt");
    e2e::SetString(HKEY_CURRENT_USER, p.key + "\\root\\sub", "old", "x");
    e2e::SetString(HKEY_CURRENT_USER, p.key + "\\elsewhere", "old", "x");
    vp::WatchPlaces places;
    places.fileRoots = {p.root, p.missing};
    places.topRoots = {p.top};
    places.keyRoots = {"HKCU\\" + p.key + "\\root", "HKCU\\" + p.key + "\\missing\\deeper"};
    places.excludes = {p.root + "\\*.log"};
    places.ownFiles = {p.root + "\\m.json"};
    vp::ChangeWatch watch;
    watch.arm(places);
    for (const std::string& folder : {p.root, p.root + "\\sub", p.top, p.top + "\\deep"}) listFolder(folder);
    ASSERT_EQ(watch.changed(), "") << "nothing changed yet";
    c.change(p);
    watch.wait(0.5);
    std::string seen = watch.changed();
    EXPECT_EQ(seen.substr(0, strlen(c.says)), c.says) << seen;
    EXPECT_EQ(seen.empty(), !*c.says) << seen;
    e2e::DeleteKeyTree(HKEY_CURRENT_USER, p.key);
    e2e::RemoveTree(p.dir);
  }
}

// The settle time runs from the arming: a second look that walked longer
// than it waits no further, and a change while it walked still counts; a
// quick look waits for the rest.
TEST(Watch, SettleTimeCountsFromTheArming) {
  struct Case {
    const char* name;
    DWORD lookMs;  // how long the second look walks (a sleep stands in for it)
    bool change;   // a file made in a walked folder while it walks
  } cases[] = {
      {"a look longer than the settle time", 600, false},
      {"a change while that look walks", 600, true},
      {"a quick look", 0, false},
  };
  const double kSettle = 0.4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Places p;
    e2e::MakeDirectory(p.root);
    vp::WatchPlaces places;
    places.fileRoots = {p.root};
    vp::ChangeWatch watch;
    DWORD armed = GetTickCount();
    watch.arm(places);
    listFolder(p.root);
    if (c.change) e2e::MakeFile(p.root + "\\new.txt");
    Sleep(c.lookMs);
    DWORD before = GetTickCount();
    double waited = watch.settle(kSettle);
    DWORD after = GetTickCount();
    if (c.lookMs > kSettle * 1000) {
      EXPECT_LT(after - before, 150u) << "the look watched the whole settle time already";
      EXPECT_LT(waited, 0.15);
    } else {
      EXPECT_GE(after - armed, (DWORD)(kSettle * 1000) - 20) << "short of the settle time";
      EXPECT_GT(waited, kSettle / 2);
    }
    std::string seen = watch.changed();
    EXPECT_EQ(seen, c.change ? "a change of " + p.root + "\\new.txt" : "") << seen;
    e2e::RemoveTree(p.dir);
  }
}

// The first change is named; a folder that cannot be watched counts.
TEST(Watch, NamesTheChange) {
  Places p;
  e2e::MakeDirectory(p.root);
  e2e::MakeFile(p.dir + "\\plain");
  vp::WatchPlaces places;
  places.fileRoots = {p.root};
  vp::ChangeWatch watch;
  watch.arm(places);
  e2e::MakeFile(p.root + "\\new.txt");
  watch.wait(0.5);
  EXPECT_EQ(watch.changed(), "a change of " + p.root + "\\new.txt");

  vp::WatchPlaces file;
  file.fileRoots = {p.dir + "\\plain"};
  vp::ChangeWatch onFile;
  onFile.arm(file);
  EXPECT_EQ(onFile.changed(), p.dir + "\\plain is a file: it is not watched");
  e2e::RemoveTree(p.dir);
}

}  // namespace
