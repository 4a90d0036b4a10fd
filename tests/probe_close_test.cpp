// Calls that open a file only for a moment (the redirect-file probe, the path
// search, the copy, the translation table) must not drop the record locks that
// this process holds on the same file through another descriptor: fcntl locks
// go with the close of any descriptor of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "core/config.h"
#include "core/dmname.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"
#include "core/os.h"
#include "testing/fixture.h"

namespace {

constexpr uint64_t kLockedPos = 3;
constexpr size_t kDataSize = 256;  // also the size of a translation table

// From a child process: 1 when another process holds a lock on the byte at
// `pos` of `path`, 0 when it is free, -1 when the child could not look.
int HeldByOther(const std::string& path, uint64_t pos) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) _exit(2);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(pos);
    fl.l_len = 1;
    if (fcntl(fd, F_GETLK, &fl) != 0) _exit(2);
    _exit(fl.l_type == F_UNLCK ? 0 : 1);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st) == 2 ? -1 : WEXITSTATUS(st);
}

class ProbeClose : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    path = dir / "data";
    other = dir / "other";
    std::string bytes(kDataSize, 'x');
    for (const std::string& p : {path, other}) {
      int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
    memset(&f, 0, sizeof f);
    FhInitFcb(&f);
    f.descriptor = open(path.c_str(), O_RDWR);
    ASSERT_GT(f.descriptor, 0);
    f.mode = kModeShare;
    f.endOfFile = kDataSize;
    struct stat st;
    fstat(f.descriptor, &st);
    f.inode = static_cast<uint32_t>(st.st_ino);
  }
  void TearDown() override {
    UnLockFileRecords(&f);
    if (f.descriptor > 0) zad::CloseDescriptor(f.descriptor);
    LibTest::TearDown();
  }
  std::string path, other;
  FCB f{};
};

TEST_F(ProbeClose, ShortOpensOfALockedFileKeepItsLocks) {
  struct Case {
    const char* what;
    // Opens and closes the locked file `path`; `other` is a second file.
    std::function<void(const std::string& path, const std::string& other)> probe;
  };
  const Case cases[] = {
      {"redirect-file probe",
       [](const std::string& path, const std::string&) {
         std::string name = path;
         FCB probe{};
         FhInitFcb(&probe);
         FmanagerInfo rec;
         // A plain data file is no redirect file.
         EXPECT_EQ(FhCheckForMfdFile(&probe, name.data(), &rec), 0u);
       }},
      {"path search whose name cannot be stored",
       [](const std::string& path, const std::string&) {
         std::string name = path;
         FCB probe{};
         FhInitFcb(&probe);
         testhost::FailMallocAt(1);
         errno = 0;
         EXPECT_EQ(FhPathOpen(&probe, name.data(), O_RDONLY, kStoreAlloc), -1);
         EXPECT_EQ(errno, ENOMEM);
         testhost::FailMallocAt(0);
       }},
      {"copy from the file",
       [](const std::string& path, const std::string& other) {
         EXPECT_EQ(OsCopyFile(path.c_str(), other.c_str()), 0);
       }},
      {"copy onto the file",
       [](const std::string& path, const std::string& other) {
         EXPECT_EQ(OsCopyFile(other.c_str(), path.c_str()), 0);
       }},
      {"translation table",
       [](const std::string& path, const std::string&) {
         uint8_t* table = nullptr;
         EXPECT_TRUE(zad::LoadXlatTable(path.c_str(), &table));
         if (table) OsFree(table);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(LockRecord_Nowait(&f, kLockedPos, 1), 0);
    ASSERT_EQ(HeldByOther(path, kLockedPos), 1);
    c.probe(path, other);
    EXPECT_EQ(HeldByOther(path, kLockedPos), 1);
    // The lock still works through its own descriptor, and goes when released.
    EXPECT_EQ(UnLockOneRecord(&f, kLockedPos, 1), 0);
    EXPECT_EQ(HeldByOther(path, kLockedPos), 0);
  }
  // Every deferred probe descriptor went with the last lock.
  EXPECT_EQ(zad::DeferredCloses(), 0u);
}

}  // namespace
