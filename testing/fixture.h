// Test fixtures: a started library with fresh global and per-user blocks, and
// a temporary directory that is removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/global.h"
#include "core/lock.h"
#include "core/trans.h"
#include "core/prologue.h"
#include "testing/test_host.h"

namespace zadtest {

inline uint32_t NoEvent(uint32_t) { return 0; }

// Global and per-user blocks as a host fills them before FhStartup.
struct Blocks {
  std::unique_ptr<GlobalFhData> g{new GlobalFhData()};
  std::unique_ptr<UserData> u{new UserData()};
  int32_t err = 0;
  Blocks() {
    g->errCell = &err;
    g->eventCheck = NoEvent;
    g->fileLockStart = 0;
    g->fileLockLen = 0x7FFFFFFFFFFFFFFFull;
    g->indexLockOffset = 0x7FFFFFFFFFFFFFFDull;
    g->recordLockBase = 0;
    g->hostName = const_cast<char*>("testhost");
    g->userName = const_cast<char*>("tester");
  }
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zadtest-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr) abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A test with the library started on fresh blocks and a temporary directory.
class LibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testhost::Reset();
    ASSERT_EQ(FhStartup(53, blocks.g.get(), blocks.u.get()), 0u);
  }
  void TearDown() override {
    testhost::Reset();
    zad::LockPoolRelease(blocks.u.get());
    FhTransCleanup();
    pGlobalFhData = nullptr;
    pGlobalU = nullptr;
  }
  GlobalFhData* g() { return blocks.g.get(); }
  UserData* u() { return blocks.u.get(); }
  Blocks blocks;
  TempDir dir;
};

}  // namespace zadtest
