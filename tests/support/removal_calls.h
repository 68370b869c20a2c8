// The removal's changes to files as the fake describes them, each in the
// terms of its call by path: "DeleteFileA \"p\"", "RemoveDirectoryA \"p\"",
// "SetFileAttributesA \"p\" n". Before Vista the removal makes those calls;
// later the changes go through the checked handle
// (SetFileInformationByHandle), whose account names the path the handle was
// opened by and the kind of what it deletes. A test of which items are
// changed, and in what order, then holds on both systems.
#pragma once

#include <string>
#include <vector>

#include "os/testing/instrument.h"

inline std::vector<std::string> RemovalChanges() {
  std::vector<std::string> out;
  const std::string handle = "SetFileInformationByHandle ";
  for (const std::string& line : instrument::Described()) {
    for (const char* name : {"DeleteFileA ", "RemoveDirectoryA ", "SetFileAttributesA "})
      if (line.compare(0, std::string(name).size(), name) == 0) out.push_back(line);
    if (line.compare(0, handle.size(), handle) != 0 || line[handle.size()] != '"') continue;
    size_t close = line.find('"', handle.size() + 1);
    std::string path = line.substr(handle.size(), close + 1 - handle.size());
    std::string what = line.substr(close + 2);
    if (what == "disposition file") out.push_back("DeleteFileA " + path);
    if (what == "disposition folder") out.push_back("RemoveDirectoryA " + path);
    if (what.compare(0, 6, "basic ") == 0) out.push_back("SetFileAttributesA " + path + " " + what.substr(6));
  }
  return out;
}

// Only the changes made by one of the three calls' names.
inline std::vector<std::string> RemovalChanges(const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& line : RemovalChanges())
    if (line.compare(0, name.size() + 1, name + " ") == 0) out.push_back(line.substr(name.size() + 1));
  return out;
}
