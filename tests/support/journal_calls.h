// The names of the journal's calls of the given kinds, in order: for tests
// of the order of a few calls among many.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "os/testing/instrument.h"

inline std::vector<std::string> JournalCalls(const std::set<instrument::Call>& kinds, size_t from = 0) {
  std::vector<std::string> names;
  const std::vector<instrument::Entry>& journal = instrument::Journal();
  for (size_t i = from; i < journal.size(); ++i)
    if (kinds.count(journal[i].call)) names.push_back(instrument::CallName(journal[i].call));
  return names;
}

// Where the first call of this kind stands in the journal (its size when
// there is none).
inline size_t JournalFind(instrument::Call kind) {
  const std::vector<instrument::Entry>& journal = instrument::Journal();
  size_t i = 0;
  while (i < journal.size() && journal[i].call != kind) ++i;
  return i;
}
