// capture's settle time: whether anything a look records changed after the
// installer ended, told by the system's change notifications instead of a
// third walk of the machine (watch_win32.cpp; elsewhere nothing is watched
// and every change has to be looked for).
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

namespace vp {

// What one look walked, as its snapshot names it.
struct WatchPlaces {
  std::vector<std::string> fileRoots;   // each with everything beneath it
  std::vector<std::string> topRoots;    // their own entries only
  std::vector<std::string> keyRoots;    // each with its subkeys
  std::vector<std::string> keyRoots64;  // the same in the 64-bit registry view
  std::vector<std::string> excludes;    // patterns: what they cover is never recorded
  std::vector<std::string> ownFiles;    // the tool's own output, never an entry
};

class ChangeWatch {
 public:
  ChangeWatch();
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Starts watching every place of `places`. A place that cannot be watched
  // counts as changed: nothing is known of it.
  void arm(const WatchPlaces& places);
  // How many folders the look after arm() walked. Wine watches a folder and
  // its subfolders with one inotify watch a folder, up to the limit of the
  // user's watches, and past it watches no further folders without a word:
  // more folders than that limit, or a limit that cannot be read, counts
  // as a change.
  void walked(uint64_t folders);
  // Waits, taking in the notifications as they come.
  void wait(double seconds);
  // Waits until `seconds` have passed since arm() ended, taking in the
  // notifications as they come: what ran since (the second look) was
  // watched for them already, so only the rest is waited, none where that
  // took longer. The seconds it waited.
  double settle(double seconds);
  // Empty while nothing a look records has changed since arm(); else the
  // first change seen, or why a place could not be watched.
  std::string changed();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Why `folders` folders are more than a system watching one a folder can
// watch, where `limitText` is its limit as the system's file gives it
// (empty: not read); empty when they are not. What other programs of the
// user already watch is not known: the limit is the most there can be.
inline std::string WatchLimitShortfall(uint64_t folders, const std::string& limitText) {
  char* end = nullptr;
  unsigned long long limit = strtoull(limitText.c_str(), &end, 10);
  bool read = !limitText.empty() && limitText[0] >= '0' && limitText[0] <= '9' && (*end == '\n' || !*end);
  if (!read) return "Wine's limit of watched folders (the user's inotify watches) could not be read";
  if (folders <= limit) return "";
  return "the " + std::to_string(folders) + " folders walked are more than Wine watches (the user's inotify limit, " +
         std::to_string(limit) + ")";
}

}  // namespace vp
