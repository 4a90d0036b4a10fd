// A started library for the utility tests: the environment lookup answers
// from a table (TMPDIR points into the test's directory), the information
// callback records every message, and commands run through FhSortIndex.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/names.h"
#include "testing/fixture.h"
#include "tests/names_env.h"
#include "util/cmd.h"

namespace zadtest {

// Connects each test to the library through state that lasts for the whole process. SetUp installs
// RecordMessage, which appends to the one list behind Messages(). Run empties that list before it
// calls FhSortIndex, so Said and AllMessages afterwards see what the latest command reported.
// TearDown resets the command state before LibTest takes down its own.
inline std::vector<std::string>& Messages() {
  static std::vector<std::string> m;
  return m;
}

inline uint32_t RecordMessage(void* text) {
  Messages().emplace_back(static_cast<const char*>(text));
  return 0;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the data is written out before the
  // function returns.
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as empty, so use Exists to tell the two apart.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link counts even when its target is gone.
  return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> DirEntries(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// The descriptor of the listing itself is counted too, so compare only results of this function
// with each other.
inline int OpenDescriptors() { return static_cast<int>(DirEntries("/proc/self/fd").size()); }

class UtilTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    UseEnvTable(g());
    g()->infoCallback = RecordMessage;
    Messages().clear();
    tmp = dir / "tmp";
    mkdir(tmp.c_str(), 0777);
    EnvTable()["TMPDIR"] = tmp;
    FhSetQorCurDir(dir.path().c_str(), static_cast<uint32_t>(dir.path().size()));
  }
  void TearDown() override {
    FhCmdCleanup();
    gCmdLine = nullptr;
    FhSetQorCurDir(nullptr, 0);
    LibTest::TearDown();
  }
  // Runs a command text (without the command word) in the test directory.
  int32_t Run(const std::string& command, bool sort = true) {
    Messages().clear();
    text_.assign(command.begin(), command.end());
    // FhSortIndex gets a writable text ended by a NUL; as a member, the copy outlives the call.
    text_.push_back(0);
    return FhSortIndex(0, nullptr, text_.data(), nullptr, nullptr, sort ? 1 : 0);
  }
  int32_t RunIndex(const std::string& command) { return Run(command, false); }
  bool Said(const std::string& text) const {
    for (const std::string& m : Messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  std::string AllMessages() const {
    std::string s;
    for (const std::string& m : Messages()) s += m;
    return s;
  }
  std::string tmp;
  std::vector<char> text_;
};

}  // namespace zadtest
