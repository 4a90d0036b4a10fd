// An environment lookup for tests: a table of names and values that the
// global block's lookup slot answers from.
#pragma once
#include <map>
#include <string>

#include "core/global.h"

namespace zadtest {

inline std::map<std::string, std::string>& EnvTable() {
  static std::map<std::string, std::string> table;
  return table;
}

// Answers like a host: from a buffer that the next lookup overwrites.
inline char* TableLookup(const char* name) {
  static std::string last;
  auto it = EnvTable().find(name);
  if (it == EnvTable().end()) return nullptr;
  last = it->second;
  return last.data();
}

// Installs the table lookup in the global block and clears the table.
inline void UseEnvTable(GlobalFhData* g) {
  EnvTable().clear();
  g->envLookup = TableLookup;
}

}  // namespace zadtest
