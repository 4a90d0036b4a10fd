// Shared parts of the keep-open tests: a started VA_ library, and other
// files opened on the descriptor numbers a kept FCB gave up, so that a
// statement that used such a number would land in one of them.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/va_fixture.h"

namespace zadtest {

inline const std::string kOtherText = "another file, not to be touched\n";

class KeepOpenTest : public VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
  }
  // Runs after the derived fixture has closed its handles.
  void TearDown() override {
    pGlobalU->keepOpenMode = 0;
    CloseOthers();
    VaTest::TearDown();
  }
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
  static int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
  }
  std::string Slurp(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Another file opened on exactly the descriptor number fd.
  void Occupy(int fd) {
    const std::string name = "other" + std::to_string(others_.size()) + ".txt";
    std::ofstream(dir / name, std::ios::binary) << kOtherText;
    int o = open((dir / name).c_str(), O_RDWR);
    ASSERT_GE(o, 0);
    if (o != fd) {
      ASSERT_EQ(dup2(o, fd), fd);
      close(o);
    }
    others_.push_back({fd, name});
  }
  void CloseOthers() {
    for (auto& o : others_) close(o.first);
    others_.clear();
  }
  // Every other file is as it was, its descriptor still names it, and the
  // kept FCB (data descriptor fcbFd, index descriptor indexFd) uses none.
  void ExpectOthersUntouched(int fcbFd, int indexFd) {
    for (auto& o : others_) {
      SCOPED_TRACE(o.second);
      EXPECT_EQ(Slurp(o.second), kOtherText);
      char head[8] = {};
      EXPECT_EQ(pread(o.first, head, 7, 0), 7);
      EXPECT_EQ(std::string(head), kOtherText.substr(0, 7));
      EXPECT_NE(fcbFd, o.first);
      EXPECT_NE(indexFd, o.first);
    }
  }
  std::vector<std::pair<int, std::string>> others_;  // descriptor, file name
};

}  // namespace zadtest
