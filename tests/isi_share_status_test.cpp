// The file status calls of Share statements on an ISI file pair. A statement
// asks its files for their size alone: a status call that also asks for the
// file's times marks them as seen, and the kernel then stamps the file's next
// write with a fine-grained time of its own (an inode update in the journal),
// which on every statement would cost a writer more than the call itself.
// This program stands in for the C library's status calls to see what each
// one asks for.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/os.h"

#include "tests/va_fixture.h"

namespace {

bool gWatching = false;
int gWholeStatus = 0;  // calls that return the whole status, times included
int gTimesAsked = 0;   // statx calls that ask for a time
int gStatxError = 0;   // when set, statx fails with this error

constexpr unsigned kTimes = STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;

}  // namespace

extern "C" int fstat64(int fd, struct stat64* st) noexcept {
  using Fn = int (*)(int, struct stat64*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fstat64"));
  if (gWatching) ++gWholeStatus;
  return real(fd, st);
}

extern "C" int statx(int dirfd, const char* __restrict path, int flags, unsigned int mask,
                     struct statx* __restrict buf) noexcept {
  using Fn = int (*)(int, const char*, int, unsigned int, struct statx*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "statx"));
  if (gWatching && (mask & kTimes)) ++gTimesAsked;
  if (gStatxError != 0) {
    errno = gStatxError;
    return -1;
  }
  return real(dirfd, path, flags, mask, buf);
}

namespace {

constexpr int kRec = 20;  // the key is columns 1-5

class IsiShareStatus : public zadtest::VaTest {
 protected:
  static std::string Rec(int i) {
    char key[8];
    snprintf(key, sizeof key, "k%04d", i);
    std::string r = std::string(key) + " record";
    r.resize(kRec, '.');
    return r;
  }
};

// Inserts (with splits and the new sectors they take), updates and deletes
// of a Share file ask no file for its times, and each still sees the sizes
// it needs: every record is there afterwards, or gone.
TEST_F(IsiShareStatus, StatementsAskForSizesOnly) {
  // Writers take the whole-file statement lock, or in record-locking mode
  // the index lock exclusive, which asks for the data file's end itself.
  for (bool recordLocking : {false, true}) {
    SCOPED_TRACE(recordLocking ? "record-locking mode" : "statement locks");
    const char* dat = recordLocking ? "r.dat" : "d.dat";
    const char* isi = recordLocking ? "r.isi" : "d.isi";
    VA_HANDLE h = VA_IsiPrep(dat, 5, isi, 5, kRec, "1-5", 0, VA_OPEN_SHARE | VA_FIXED);
    ASSERT_GT(h, 0);
    if (recordLocking) reinterpret_cast<VaHandle*>(h)->fcb.flagsG |= kFgRecLockMode;
    constexpr int kKeys = 400;
    struct Step {
      const char* what;
      int (*run)(VA_HANDLE h, int i);
    };
    const Step steps[] = {
        {"insert",
         [](VA_HANDLE h, int i) {
           const std::string r = Rec((i * 37) % kKeys);
           return VA_IsiWrite(h, r.data(), kRec, nullptr, 0) == kRec + 1 ? 0 : 1;
         }},
        {"read and update",
         [](VA_HANDLE h, int i) {
           std::string r = Rec(i);
           char buf[64];
           if (VA_IsiRead(h, buf, sizeof buf, r.data(), 5) != kRec + 1) return 1;
           r[kRec - 1] = 'u';
           return VA_IsiUpdate(h, r.data(), kRec) == kRec + 1 ? 0 : 2;
         }},
        {"delete every other",
         [](VA_HANDLE h, int i) {
           if (i % 2) return 0;
           const std::string r = Rec(i);
           return VA_IsiDelete(h, r.data(), 5) == 1 ? 0 : 1;
         }},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      gWholeStatus = gTimesAsked = 0;
      gWatching = true;
      int failed = 0;
      for (int i = 0; i < kKeys && failed == 0; ++i) failed = s.run(h, i);
      gWatching = false;
      ASSERT_EQ(failed, 0);
      EXPECT_EQ(gWholeStatus, 0);
      EXPECT_EQ(gTimesAsked, 0);
    }
    // Reading with no key stands before the first key (a record only when
    // the file has an empty key).
    char buf[64];
    ASSERT_LE(VA_IsiRead(h, buf, sizeof buf, "", 0), 0);
    int seen = 0;
    for (int n; (n = VA_IsiReadKS(h, buf, sizeof buf)) > 0; ++seen) {
      ASSERT_EQ(n, kRec + 1);
      std::string want = Rec(2 * seen + 1);
      want[kRec - 1] = 'u';
      EXPECT_EQ(std::string(buf, kRec), want);
    }
    EXPECT_EQ(seen, kKeys / 2);
    ASSERT_EQ(VA_IsiClose(h), 1);
  }
}

// Where statx is missing or a system-call filter refuses it, the size comes
// from the whole status, and a Share file is written as anywhere else.
TEST_F(IsiShareStatus, WithoutStatxTheWholeStatusGivesTheSize) {
  for (int error : {ENOSYS, EPERM, EINVAL}) {
    SCOPED_TRACE(error);
    unlink("d.dat");
    unlink("d.isi");
    gStatxError = error;
    VA_HANDLE h = VA_IsiPrep("d.dat", 5, "d.isi", 5, kRec, "1-5", 0, VA_OPEN_SHARE | VA_FIXED);
    ASSERT_GT(h, 0);
    for (int i = 0; i < 50; ++i) {
      const std::string r = Rec(i);
      ASSERT_EQ(VA_IsiWrite(h, r.data(), kRec, nullptr, 0), kRec + 1);
    }
    int fd = open("d.dat", O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    EXPECT_TRUE(zad::OsFileSize(fd, &size));
    EXPECT_EQ(size, uint64_t{50} * (kRec + 1));
    close(fd);
    uint64_t none = 7;
    EXPECT_FALSE(zad::OsFileSize(fd, &none));
    EXPECT_EQ(none, 7u);
    gStatxError = 0;
    char buf[64];
    const std::string last = Rec(49);
    EXPECT_EQ(VA_IsiRead(h, buf, sizeof buf, last.data(), 5), kRec + 1);
    EXPECT_EQ(std::string(buf, kRec), last);
    ASSERT_EQ(VA_IsiClose(h), 1);
  }
}

}  // namespace
