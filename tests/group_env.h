// The common ground of the FILEPI and transaction tests: the library started
// through the VA_ layer in a fresh directory, text, ISI and AAM files opened
// through it, the FCB behind a handle, and a second process that runs a body
// step by step with the test.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/filepi.h"
#include "core/lock.h"
#include "testing/records.h"
#include "testing/steps.h"
#include "tests/va_fixture.h"

namespace zadtest {

constexpr int kGroupRec = 12;  // record length of the test files; keys are columns 1-4

inline std::string GroupRec(const std::string& key, const std::string& rest) {
  std::string r = key + " " + rest;
  r.resize(kGroupRec, ' ');
  return r;
}

enum class FileKind { Text, Isi, Aam };
inline const char* KindName(FileKind k) {
  return k == FileKind::Text ? "text" : k == FileKind::Isi ? "ISI" : "AAM";
}

// A child process that runs a body with the test's steps; Join gives its
// exit status (0 when every check in it held). The child starts as another
// process would: the test's FILEPI and transaction are not its own.
class Child {
 public:
  explicit Child(const std::function<int(Steps&)>& body) {
    pid_ = fork();
    if (pid_ == 0) {
      if (pGlobalU) pGlobalU->filepiList = nullptr;
      if (pGlobalFhData) {
        pGlobalFhData->transLevel = 0;
        pGlobalFhData->transFiles = nullptr;
        pGlobalFhData->transFcbs = nullptr;
      }
      _exit(body(steps_));
    }
  }
  ~Child() {
    if (pid_ > 0) Join();
  }
  Steps& steps() { return steps_; }
  int Join() {
    int st = 0;
    if (pid_ > 0) waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
  }

 private:
  Steps steps_;
  pid_t pid_ = -1;
};

class GroupTest : public VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
  }
  void TearDown() override {
    FhUnFilepi();
    CloseAll();
    VaTest::TearDown();
  }
  static void CloseAll() {
    while (gVaFirstIsi) VA_IsiClose(reinterpret_cast<intptr_t>(gVaFirstIsi));
    while (gVaFirstAam) VA_AamClose(reinterpret_cast<intptr_t>(gVaFirstAam));
    while (gVaFirstTxt) VA_TxtClose(reinterpret_cast<intptr_t>(gVaFirstTxt));
  }
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
  std::string Path(const std::string& name) { return dir / name; }

  // Makes (prep) or opens a file of the kind, fixed-length records.
  static VA_HANDLE Make(FileKind k, const std::string& name, uint32_t mode, bool prep = true) {
    const std::string data = name + ".dat", index = name + ".idx";
    const uint32_t opts = mode | VA_FIXED | VA_EOR_LF;
    const auto dl = static_cast<int32_t>(data.size()), il = static_cast<int32_t>(index.size());
    switch (k) {
      case FileKind::Text:
        return prep ? VA_TxtPrep(data.c_str(), dl, opts, kGroupRec)
                    : VA_TxtOpen(data.c_str(), dl, opts, kGroupRec);
      case FileKind::Isi:
        return prep ? VA_IsiPrep(data.c_str(), dl, index.c_str(), il, kGroupRec, "1-4", 3, opts)
                    : VA_IsiOpen(index.c_str(), il, opts);
      case FileKind::Aam:
        return prep ? VA_AamPrep(data.c_str(), dl, index.c_str(), il, kGroupRec, "1-4", 3, opts)
                    : VA_AamOpen(index.c_str(), il, 0, opts);
    }
    return -1;
  }
  // Adds a record (text: at the end): > 0 on success.
  static int32_t Put(FileKind k, VA_HANDLE h, const std::string& rec) {
    const auto n = static_cast<int32_t>(rec.size());
    switch (k) {
      case FileKind::Text: return VA_TxtWrite(h, rec.data(), n, VA_POS_EOF);
      case FileKind::Isi: return VA_IsiWrite(h, rec.data(), n, nullptr, 0);
      case FileKind::Aam: return VA_AamWrite(h, rec.data(), n);
    }
    return -1;
  }
  // The record with the key (text: the first record that starts with it),
  // empty when there is none.
  static std::string Get(FileKind k, VA_HANDLE h, const std::string& key) {
    char buf[128];
    int32_t n = 0;
    switch (k) {
      case FileKind::Text:
        for (int64_t i = 0;; ++i) {
          n = VA_TxtRead(h, buf, sizeof buf, i);
          if (n <= 0) return "";
          if (std::string(buf, static_cast<size_t>(n - 1)).compare(0, key.size(), key) == 0) break;
        }
        break;
      case FileKind::Isi:
        n = VA_IsiRead(h, buf, sizeof buf, key.data(), static_cast<int32_t>(key.size()));
        break;
      case FileKind::Aam: {
        const std::string query = "01F" + key;  // key 1, fragment match
        n = VA_AamRead(h, buf, sizeof buf, query.data(), static_cast<int32_t>(query.size()));
        break;
      }
    }
    return n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : "";
  }
  // Links FCBs into the FILEPI list in this order.
  static void Group(const std::vector<FCB*>& fcbs) {
    pGlobalU->filepiList = nullptr;
    for (auto it = fcbs.rbegin(); it != fcbs.rend(); ++it) {
      (*it)->filepiLink = pGlobalU->filepiList;
      pGlobalU->filepiList = *it;
    }
  }
  static std::vector<FCB*> List() {
    std::vector<FCB*> v;
    for (FCB* p = pGlobalU->filepiList; p; p = p->filepiLink) v.push_back(p);
    return v;
  }
  // What another process, opening the file Share, reads of a key's record.
  std::string OtherReads(FileKind k, const std::string& name, const std::string& key) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    Child c([&](Steps&) {
      VA_HANDLE o = Make(k, name, VA_OPEN_SHARE, false);
      const std::string r = o > 0 ? Get(k, o, key) : "open failed";
      return write(pipefd[1], r.data(), r.size()) == static_cast<ssize_t>(r.size()) ? 0 : 1;
    });
    EXPECT_EQ(c.Join(), 0);
    close(pipefd[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    return got;
  }
  // Whether another process could take the whole-file lock of the file now
  // (asked from a child, which holds nothing of ours): 0 free, 1 busy.
  int OtherCanLock(const std::string& dataName) {
    Child c([&](Steps&) {
      FCB f{};
      f.descriptor = open(Path(dataName).c_str(), O_RDWR);
      f.fileLockStart = pGlobalFhData->fileLockStart;
      f.fileLockLen = pGlobalFhData->fileLockLen;
      if (f.descriptor < 0) return 10;
      const int32_t r = LockFH(&f, kLockNoWait, 0, 0);
      return r == 0 ? 0 : r == -3 ? 1 : 11;
    });
    return c.Join();
  }
};

}  // namespace zadtest
