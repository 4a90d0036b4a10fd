// ISI sector transfers: whole and failed reads with their error texts, the
// recovery from a bad handle and from a file rebuilt under the same name, the
// write, and the sector cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fcb.h"
#include "core/lock.h"
#include "core/os.h"
#include "core/prologue.h"
#include "index/isi/isi_sector.h"
#include "testing/fixture.h"

using namespace zad;

namespace {

int OpenFds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

bool FdValid(int fd) { return fcntl(fd, F_GETFD) != -1; }

class IsiSector : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    path = dir / "x.idx";
    MakeFile(path, 8, 0x10);
    memset(&d, 0, sizeof d);
    IsiBindBuffers(&d);
    d.handle = open(path.c_str(), O_RDWR);
    ASSERT_GE(d.handle, 2);
    d.name = path.data();
    d.readSize = d.writeSize = kIsiSector;
    d.transfer = buf;
  }
  void TearDown() override {
    IsiShutdownCache(&d);
    if (d.handle >= 2) close(d.handle);
    LibTest::TearDown();
  }
  // A file of n sectors; every byte of sector i is tag + i.
  static void MakeFile(const std::string& p, uint32_t n, uint8_t tag) {
    std::vector<uint8_t> bytes(n * kIsiSector);
    for (uint32_t i = 0; i < n; ++i) memset(bytes.data() + i * kIsiSector, tag + i, kIsiSector);
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  // Overwrites sector i of the file through another descriptor.
  void Poke(uint32_t i, uint8_t v) {
    int fd = open(path.c_str(), O_RDWR);
    std::vector<uint8_t> s(kIsiSector, v);
    ASSERT_EQ(pwrite(fd, s.data(), s.size(), i * kIsiSector), ssize_t(kIsiSector));
    close(fd);
  }
  int32_t ReadAt(uint64_t pos) {
    d.qLFA = pos;
    d.transfer = buf;
    d.readSize = kIsiSector;
    return ReadIsiBlock(&d);
  }
  std::string Ext() const { return blocks.g->extErrorText; }
  uint32_t Reads() const { return blocks.g->sectorCounters[0]; }
  uint32_t Writes() const { return blocks.g->sectorCounters[2]; }

  std::string path;
  IsiDescriptor d;
  uint8_t buf[kIsiSector];
};

}  // namespace

TEST_F(IsiSector, WholeReadAndCounter) {
  EXPECT_EQ(ReadAt(3 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x13);
  EXPECT_EQ(buf[511], 0x13);
  EXPECT_EQ(Reads(), 1u);
  EXPECT_EQ(Ext(), "");
}

TEST_F(IsiSector, PositionNotOnASectorIsRefusedBeforeAnyIo) {
  errno = EINVAL;
  EXPECT_EQ(ReadAt(516), -1);
  EXPECT_EQ(Ext(), "SECRD:00000204h Invalid LFA!");
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(Reads(), 0u);
}

TEST_F(IsiSector, ShortReadOfAFileThatIsReallyShort) {
  int fds = OpenFds();
  int handle = d.handle;
  EXPECT_EQ(ReadAt(9 * kIsiSector), 0);
  // First read, then a second one on a handle opened again, which is closed
  // again because it reads no better.
  EXPECT_EQ(Ext(), "SECRD:00001200h SIZERR:(nil)h");
  EXPECT_EQ(Reads(), 2u);
  EXPECT_EQ(d.handle, handle);
  EXPECT_TRUE(FdValid(handle));
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(IsiSector, ShortReadOfAnIndexRebuiltUnderItsName) {
  // Another process replaces the index by a longer one (a compaction
  // writes a new file and renames it over the old).
  std::string fresh = dir / "fresh.idx";
  MakeFile(fresh, 12, 0x40);
  ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
  // This process still reads the old file (8 sectors) through its handle.
  int old = d.handle;
  EXPECT_EQ(ReadAt(10 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(Ext(), "");  // cleared by the successful second attempt
  EXPECT_EQ(buf[0], 0x4A);
  EXPECT_NE(d.handle, old);
  EXPECT_FALSE(FdValid(old));  // the old handle was closed
  EXPECT_TRUE(fcntl(d.handle, F_GETFD) & FD_CLOEXEC);
}

// Whether another process could take a write lock on a byte of the file.
bool OtherCanLock(const std::string& p, off_t at) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(p.c_str(), O_RDWR);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    _exit(fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The descriptors that a short read opens and closes again, or replaces, are
// closed without dropping the locks that another descriptor of the same
// file in this process holds.
TEST_F(IsiSector, ReopenKeepsLocksOfOtherDescriptors) {
  struct Case {
    const char* name;
    bool rebuilt;  // the index was rebuilt under its name, or is really short
    uint32_t sector;
  };
  const Case cases[] = {{"short file", false, 9}, {"rebuilt file", true, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(path, 8, 0x10);
    if (d.handle >= 2) close(d.handle);
    d.handle = open(path.c_str(), O_RDWR);
    FCB held{};
    FhInitFcb(&held);
    held.descriptor = open(path.c_str(), O_RDWR);
    ASSERT_EQ(LockFileRecord(&held, 3, 1), 0);
    if (c.rebuilt) {
      // The lock is held on the file this process opened first; the
      // rebuilt file replaces it under the name.
      std::string fresh = dir / "fresh.idx";
      MakeFile(fresh, 12, 0x40);
      std::string old = dir / "old.idx";
      ASSERT_EQ(link(path.c_str(), old.c_str()), 0);
      ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
      const uint32_t deferred = DeferredCloses();
      EXPECT_EQ(ReadAt(c.sector * kIsiSector), int32_t(kIsiSector));
      EXPECT_EQ(DeferredCloses(), deferred + 1);
      EXPECT_FALSE(OtherCanLock(old, 3));
      ASSERT_EQ(UnLockFileRecords(&held), 0);
      ASSERT_EQ(CloseDescriptor(held.descriptor), 0);
      unlink(old.c_str());
    } else {
      const uint32_t deferred = DeferredCloses();
      EXPECT_EQ(ReadAt(c.sector * kIsiSector), 0);
      EXPECT_EQ(DeferredCloses(), deferred + 1);
      EXPECT_FALSE(OtherCanLock(path, 3));
      ASSERT_EQ(UnLockFileRecords(&held), 0);
      ASSERT_EQ(CloseDescriptor(held.descriptor), 0);
    }
  }
}

TEST_F(IsiSector, ShortReadIsReturnedAsItIsWithoutReopen) {
  struct Case { const char* what; uint32_t options; uint8_t transLevel; };
  const Case cases[] = {{"no-reopen option", kOptNoReopen, 0}, {"in a transaction", 0, 1}};
  for (const auto& c : cases) {
    std::string fresh = dir / "fresh.idx";
    MakeFile(fresh, 12, 0x40);
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    blocks.g->options = c.options;
    blocks.g->transLevel = c.transLevel;
    int handle = d.handle;
    EXPECT_EQ(ReadAt(10 * kIsiSector), 0) << c.what;
    EXPECT_EQ(d.handle, handle) << c.what;
    EXPECT_EQ(Reads(), 1u) << c.what;
    EXPECT_EQ(Ext(), "SECRD:00001400h SIZERR:(nil)h") << c.what;
    blocks.g->options = 0;
    blocks.g->transLevel = 0;
    blocks.g->sectorCounters[0] = 0;
  }
}

TEST_F(IsiSector, BadHandleIsOpenedAgainByName) {
  close(d.handle);
  EXPECT_EQ(ReadAt(2 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_TRUE(FdValid(d.handle));
  EXPECT_TRUE(fcntl(d.handle, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(Ext(), "");
}

namespace {
std::vector<std::pair<std::string, uint32_t>> logged;
}  // namespace

TEST_F(IsiSector, ReopenAfterABadHandleIsLogged) {
  gIsiVerifyHooks.openAndLog = [](IsiDescriptor*, const char* t, uint32_t f) {
    logged.emplace_back(t, f);
    return 0;
  };
  logged.clear();
  blocks.g->options |= kOptIsiVerify;
  int old = d.handle;
  close(d.handle);
  EXPECT_EQ(ReadAt(2 * kIsiSector), int32_t(kIsiSector));
  char want[128];
  snprintf(want, sizeof want, "secread:     Bad File Handle = '0x%p'....ISI file was REOPENED!\r\n",
           reinterpret_cast<void*>(static_cast<intptr_t>(old)));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, want);
  EXPECT_EQ(logged[0].second, kIsiLogBrief);
  gIsiVerifyHooks = {};
  blocks.g->options = 0;
}

TEST_F(IsiSector, BadHandleThatCannotBeRepaired) {
  struct Case { const char* what; uint32_t options; bool removeName; const char* text; };
  const Case cases[] = {
      {"no-reopen option", kOptNoReopen, false, "SECRD:00000400h WINERR:0x9h"},
      {"name gone", 0, true, "SECRD:00000400h  FHERR:(nil)h"},
  };
  for (const auto& c : cases) {
    int fd = open(path.c_str(), O_RDWR);
    d.handle = fd;
    close(fd);
    if (c.removeName) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    blocks.g->options = c.options;
    EXPECT_EQ(ReadAt(2 * kIsiSector), -1) << c.what;
    EXPECT_EQ(errno, EBADF) << c.what;
    EXPECT_EQ(Ext(), c.text) << c.what;
    EXPECT_EQ(blocks.err, EBADF) << c.what;
    EXPECT_EQ(FhIOErr(), kErrNotOpen) << c.what;
    blocks.g->options = 0;
  }
  d.handle = 0;
}

TEST_F(IsiSector, FailedReadGivesTheOperatingSystemError) {
  int wo = open(path.c_str(), O_WRONLY);
  int handle = d.handle;
  d.handle = wo;
  EXPECT_EQ(ReadAt(2 * kIsiSector), -1);
  EXPECT_EQ(Ext(), "SECRD:00000400h WINERR:0x9h");
  EXPECT_EQ(blocks.g->lastOsError, EBADF);
  int32_t kind;
  uint32_t value;
  d.qLFA = 2 * kIsiSector;
  EXPECT_EQ(secread(&d, &kind, &value), kErrNotOpen);  // FhIOErr for EBADF
  EXPECT_EQ(kind, kSecReadFailed);
  EXPECT_EQ(value, uint32_t(EBADF));
  close(wo);
  d.handle = handle;
}

TEST_F(IsiSector, WriteAndItsFailures) {
  memset(buf, 0x77, sizeof buf);
  d.qLFA = 5 * kIsiSector;
  d.transfer = buf;
  EXPECT_EQ(secwrite(&d), int32_t(kIsiSector));
  EXPECT_EQ(Writes(), 1u);
  uint8_t back[kIsiSector];
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, back, sizeof back, 5 * kIsiSector), ssize_t(kIsiSector));
  EXPECT_EQ(memcmp(back, buf, sizeof buf), 0);

  int handle = d.handle;
  d.handle = fd;  // read-only: the write fails
  EXPECT_EQ(secwrite(&d), kErrNotOpen);
  EXPECT_EQ(Ext(), "SECWR:00000A00h WINERR:9h");
  EXPECT_EQ(Writes(), 2u);
  close(fd);
  d.handle = handle;
}

TEST_F(IsiSector, CacheSizes) {
  // Every open gets a cache; a size asked by the host holds a search path at
  // least and never more than the default bound.
  struct Case { uint32_t wanted; uint16_t rootLevel; uint32_t limit; };
  const Case cases[] = {{0, 3, kIsiCacheDefaultSectors},
                        {1, 3, 5},
                        {10, 0, 10},
                        {2, 0, 2},
                        {kIsiCacheDefaultSectors + 1, 0, kIsiCacheDefaultSectors}};
  for (const auto& c : cases) {
    d.cacheSlotsWanted = c.wanted;
    IsiTree{d.root}.SetLevel(c.rootLevel);
    EXPECT_EQ(IsiStartupCache(&d), 0);
    ASSERT_NE(d.cache, nullptr);
    EXPECT_EQ(d.cache->limit, c.limit) << c.wanted;
    EXPECT_EQ(IsiCachedSectors(&d), 0u);
    IsiShutdownCache(&d);
    EXPECT_EQ(d.cache, nullptr);
  }
}

TEST_F(IsiSector, CacheStartupOutOfMemory) {
  int64_t live = testhost::LiveBytes();
  for (int at : {1, 2, 3}) {
    testhost::FailMallocAt(at);
    EXPECT_EQ(IsiStartupCache(&d), 1) << at;
    EXPECT_EQ(d.cache, nullptr) << at;
    EXPECT_EQ(testhost::LiveBytes(), live) << at;
  }
  // Without memory for entries the cache holds nothing and reads go on.
  ASSERT_EQ(IsiStartupCache(&d), 0);
  testhost::FailMallocAt(1);
  EXPECT_EQ(ReadAt(4 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x14);
  EXPECT_EQ(ReadAt(4 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x14);
}

TEST_F(IsiSector, CacheHitMissAndWhatNeverTakesPart) {
  ASSERT_EQ(IsiStartupCache(&d), 0);
  EXPECT_EQ(ReadAt(4 * kIsiSector), int32_t(kIsiSector));
  Poke(4, 0xEE);  // a hit is served from the cache, not from the file
  EXPECT_EQ(ReadAt(4 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x14);
  EXPECT_EQ(d.cache->misses, 1u);
  EXPECT_EQ(d.cache->hits, 1u);
  // Header sectors and root: never cached.
  for (uint64_t pos : {uint64_t{0}, uint64_t{512}, uint64_t{1024}, uint64_t{1024}}) {
    Poke(static_cast<uint32_t>(pos / kIsiSector), 0x30);
    EXPECT_EQ(ReadAt(pos), int32_t(kIsiSector));
    EXPECT_EQ(buf[0], 0x30);
  }
  EXPECT_EQ(d.cache->misses, 1u);
  EXPECT_EQ(d.cache->hits, 1u);
  // A read of more than a sector comes from the file.
  uint8_t two[2 * kIsiSector];
  d.qLFA = 4 * kIsiSector;
  d.transfer = two;
  d.readSize = sizeof two;
  EXPECT_EQ(ReadIsiBlock(&d), int32_t(sizeof two));
  EXPECT_EQ(two[0], 0xEE);
  EXPECT_EQ(d.cache->misses + d.cache->hits, 2u);
}

// A miss reads the sectors behind the one asked for in the same transfer;
// a hit costs no system call and needs no handle.
TEST_F(IsiSector, ReadAheadAndHitsWithoutSystemCalls) {
  ASSERT_EQ(IsiStartupCache(&d), 0);
  IsiHeader{d.header}.SetEndLFA(8 * kIsiSector);  // the file's end
  uint64_t calls = gFileSysCalls;
  ASSERT_EQ(ReadAt(3 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(gFileSysCalls - calls, 1u);
  EXPECT_EQ(IsiCachedSectors(&d), 5u);  // 3 to 7: the file ends there
  calls = gFileSysCalls;
  const uint32_t reads = Reads();
  const int32_t handle = d.handle;
  d.handle = 9999;
  for (uint32_t s = 3; s < 8; ++s) {
    EXPECT_EQ(ReadAt(s * kIsiSector), int32_t(kIsiSector)) << s;
    EXPECT_EQ(buf[0], 0x10 + s) << s;
  }
  EXPECT_EQ(gFileSysCalls, calls);
  EXPECT_EQ(Reads(), reads + 5);  // still counted as sector reads
  EXPECT_EQ(d.cache->hits, 5u);
  EXPECT_EQ(Ext(), "");
  d.handle = handle;
  // A short read at the end places nothing.
  EXPECT_EQ(ReadAt(20 * kIsiSector), 0);
  EXPECT_EQ(IsiCachedSectors(&d), 5u);
}

// Held alone, a miss reads the whole run of sectors behind it that the cache
// lacks in one call, stopping at a sector it holds (newer than the file).
TEST_F(IsiSector, HeldAloneAMissReadsTheRunBehindIt) {
  d.mode = kModeExclusive;
  ASSERT_EQ(IsiStartupCache(&d), 0);
  IsiHeader{d.header}.SetEndLFA(8 * kIsiSector);
  memset(buf, 0x55, sizeof buf);
  d.qLFA = 5 * kIsiSector;
  ASSERT_EQ(secwrite(&d), int32_t(kIsiSector));  // held back
  struct Case {
    uint32_t sector;
    uint8_t first;   // its first byte
    uint64_t calls;  // system calls of the read
    uint32_t held;   // sectors cached after it
  };
  const Case cases[] = {{3, 0x13, 1, 3}, {4, 0x14, 0, 3}, {5, 0x55, 0, 3},
                        {6, 0x16, 1, 5}, {7, 0x17, 0, 5}};
  for (const Case& c : cases) {
    const uint64_t calls = gFileSysCalls;
    ASSERT_EQ(ReadAt(c.sector * kIsiSector), int32_t(kIsiSector)) << c.sector;
    EXPECT_EQ(buf[0], c.first) << c.sector;
    EXPECT_EQ(gFileSysCalls - calls, c.calls) << c.sector;
    EXPECT_EQ(IsiCachedSectors(&d), c.held) << c.sector;
  }
  EXPECT_EQ(d.cache->misses, 2u);
}

TEST_F(IsiSector, SmallCacheRecyclesAndKeepsTheSectorAskedFor) {
  d.cacheSlotsWanted = 2;
  ASSERT_EQ(IsiStartupCache(&d), 0);
  for (uint32_t s : {3u, 5u, 4u, 6u}) {
    ASSERT_EQ(ReadAt(s * kIsiSector), int32_t(kIsiSector));
    EXPECT_LE(IsiCachedSectors(&d), 2u);
    const uint32_t hits = d.cache->hits;
    Poke(s, 0xAA);
    ASSERT_EQ(ReadAt(s * kIsiSector), int32_t(kIsiSector));
    EXPECT_EQ(buf[0], 0x10 + s) << s;
    EXPECT_EQ(d.cache->hits, hits + 1) << s;
  }
}

TEST_F(IsiSector, CacheFollowsWrites) {
  ASSERT_EQ(IsiStartupCache(&d), 0);
  // A written sector is held as written; the file has the same bytes.
  memset(buf, 0x66, sizeof buf);
  d.qLFA = 6 * kIsiSector;
  EXPECT_EQ(secwrite(&d), int32_t(kIsiSector));
  Poke(6, 0x01);
  ASSERT_EQ(ReadAt(6 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x66);
  // A write of several sectors at once is held sector by sector.
  uint8_t run[2 * kIsiSector];
  memset(run, 0x21, kIsiSector);
  memset(run + kIsiSector, 0x22, kIsiSector);
  EXPECT_EQ(IsiWriteAt(&d, 3 * kIsiSector, run, sizeof run), int32_t(sizeof run));
  Poke(3, 0x01);
  Poke(4, 0x01);
  ASSERT_EQ(ReadAt(3 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x21);
  ASSERT_EQ(ReadAt(4 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x22);
  // A write over part of a cached sector, or one that fails, leaves the
  // cache without the sector: the next read asks the file.
  EXPECT_EQ(IsiWriteAt(&d, 3 * kIsiSector + 8, "zz", 2), 2);
  ASSERT_EQ(ReadAt(3 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[8], 'z');
  const int handle = d.handle;
  d.handle = open(path.c_str(), O_RDONLY);
  memset(buf, 0x77, sizeof buf);
  d.qLFA = 6 * kIsiSector;
  EXPECT_EQ(secwrite(&d), kErrNotOpen);
  close(d.handle);
  d.handle = handle;
  ASSERT_EQ(ReadAt(6 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x01);
}

TEST_F(IsiSector, ResetEmptiesTheCache) {
  ASSERT_EQ(IsiStartupCache(&d), 0);
  ReadAt(3 * kIsiSector);
  ASSERT_GT(IsiCachedSectors(&d), 0u);
  EXPECT_EQ(IsiResetCache(&d), 0);
  EXPECT_EQ(IsiCachedSectors(&d), 0u);
  Poke(3, 0x31);
  ReadAt(3 * kIsiSector);
  EXPECT_EQ(buf[0], 0x31);
  // However many times it was emptied, an old sector never comes back.
  d.cache->generation = 0xFFFFFFFFu;
  ReadAt(4 * kIsiSector);
  IsiResetCache(&d);
  EXPECT_EQ(IsiCachedSectors(&d), 0u);
  Poke(4, 0x41);
  ReadAt(4 * kIsiSector);
  EXPECT_EQ(buf[0], 0x41);
}

TEST_F(IsiSector, ReopenedFileStartsWithAnEmptyCache) {
  ASSERT_EQ(IsiStartupCache(&d), 0);
  ReadAt(3 * kIsiSector);
  std::string fresh = dir / "fresh.idx";
  MakeFile(fresh, 12, 0x40);
  ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
  EXPECT_EQ(ReadAt(10 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x4A);
  ReadAt(3 * kIsiSector);
  EXPECT_EQ(buf[0], 0x43);  // from the new file, not the old cache
}

// The table grows with the sectors it holds; every sector stays found.
TEST_F(IsiSector, ManySectorsStayFoundAsTheTableGrows) {
  ASSERT_EQ(IsiStartupCache(&d), 0);
  uint8_t s[kIsiSector];
  for (uint32_t i = 4; i < 1200; ++i) {
    memset(s, static_cast<int>(i % 251), sizeof s);
    memcpy(s, &i, sizeof i);
    ASSERT_EQ(IsiWriteAt(&d, uint64_t{i} * kIsiSector, s, sizeof s), int32_t(kIsiSector));
  }
  const uint64_t calls = gFileSysCalls;
  for (uint32_t i = 4; i < 1200; ++i) {
    ASSERT_EQ(ReadAt(uint64_t{i} * kIsiSector), int32_t(kIsiSector));
    uint32_t tag;
    memcpy(&tag, buf, sizeof tag);
    EXPECT_EQ(tag, i);
    EXPECT_EQ(buf[100], i % 251);
  }
  EXPECT_EQ(gFileSysCalls, calls);
}

// An index held alone keeps the tree sectors it writes until its flush,
// outside a transaction and inside the file's end; a sector the cache must
// give up goes to the file first, and so does everything before the cache
// is emptied.
TEST_F(IsiSector, HeldAloneWritesBack) {
  d.mode = kModeExclusive;
  ASSERT_EQ(IsiStartupCache(&d), 0);
  auto disk = [&](uint32_t i) {
    uint8_t b = 0;
    EXPECT_EQ(pread(d.handle, &b, 1, i * kIsiSector), 1);
    return b;
  };
  auto write = [&](uint32_t i, uint8_t v) {
    memset(buf, v, sizeof buf);
    d.qLFA = i * kIsiSector;
    return secwrite(&d);
  };
  uint64_t calls = gFileSysCalls;
  EXPECT_EQ(write(5, 0x55), int32_t(kIsiSector));
  EXPECT_EQ(write(6, 0x66), int32_t(kIsiSector));
  EXPECT_EQ(disk(5), 0x15);
  EXPECT_EQ(gFileSysCalls - calls, 1u);  // the file's end, asked once
  ASSERT_EQ(ReadAt(5 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x55);
  // A new sector just behind the end stays too: the end the index keeps
  // moves over it, without a call, and the next one behind it stays as well.
  calls = gFileSysCalls;
  EXPECT_EQ(write(8, 0x88), int32_t(kIsiSector));
  EXPECT_EQ(IsiFileEnd(&d), int64_t(9 * kIsiSector));
  EXPECT_EQ(write(9, 0x99), int32_t(kIsiSector));
  EXPECT_EQ(IsiFileEnd(&d), int64_t(10 * kIsiSector));
  EXPECT_EQ(gFileSysCalls - calls, 0u);
  EXPECT_EQ(lseek(d.handle, 0, SEEK_END), off_t(8 * kIsiSector));
  ASSERT_EQ(ReadAt(9 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x99);
  // What never stays: the control area, a sector that would leave a gap
  // behind the end, a write inside a transaction.
  EXPECT_EQ(write(3, 0x33), int32_t(kIsiSector));
  EXPECT_EQ(disk(3), 0x33);
  EXPECT_EQ(write(11, 0xBB), int32_t(kIsiSector));
  EXPECT_EQ(disk(11), 0xBB);
  blocks.g->transLevel = 1;
  EXPECT_EQ(write(7, 0x77), int32_t(kIsiSector));
  blocks.g->transLevel = 0;
  EXPECT_EQ(disk(7), 0x77);
  // The flush writes what was held back.
  EXPECT_EQ(d.cache->dirty, 4u);
  EXPECT_EQ(IsiFlushCache(&d), 0);
  EXPECT_EQ(d.cache->dirty, 0u);
  EXPECT_EQ(disk(5), 0x55);
  EXPECT_EQ(disk(6), 0x66);
  EXPECT_EQ(disk(8), 0x88);
  EXPECT_EQ(disk(9), 0x99);
  // Emptying the cache writes first.
  EXPECT_EQ(write(6, 0x61), int32_t(kIsiSector));
  IsiResetCache(&d);
  EXPECT_EQ(disk(6), 0x61);
  ASSERT_EQ(ReadAt(6 * kIsiSector), int32_t(kIsiSector));
  EXPECT_EQ(buf[0], 0x61);
  // A write over part of a held sector puts the held one out first.
  EXPECT_EQ(write(4, 0x44), int32_t(kIsiSector));
  EXPECT_EQ(IsiWriteAt(&d, 4 * kIsiSector + 10, "zz", 2), 2);
  uint8_t part[12];
  ASSERT_EQ(pread(d.handle, part, sizeof part, 4 * kIsiSector), ssize_t(sizeof part));
  EXPECT_EQ(part[0], 0x44);
  EXPECT_EQ(part[10], 'z');
  // A failed flush is reported and keeps the sectors held.
  EXPECT_EQ(write(5, 0x5A), int32_t(kIsiSector));
  const int handle = d.handle;
  d.handle = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(IsiFlushCache(&d), -1);
  EXPECT_EQ(d.cache->dirty, 1u);
  close(d.handle);
  d.handle = handle;
  EXPECT_EQ(IsiFlushCache(&d), 0);
  EXPECT_EQ(disk(5), 0x5A);
}

TEST_F(IsiSector, SmallHeldAloneCacheWritesWhatItGivesUp) {
  d.mode = kModeExclusive;
  d.cacheSlotsWanted = 2;
  ASSERT_EQ(IsiStartupCache(&d), 0);
  for (uint32_t i = 4; i < 8; ++i) {
    memset(buf, static_cast<int>(0x40 + i), sizeof buf);
    d.qLFA = i * kIsiSector;
    ASSERT_EQ(secwrite(&d), int32_t(kIsiSector));
    EXPECT_LE(d.cache->dirty, 2u);
  }
  ASSERT_EQ(IsiFlushCache(&d), 0);
  for (uint32_t i = 4; i < 8; ++i) {
    uint8_t b = 0;
    ASSERT_EQ(pread(d.handle, &b, 1, i * kIsiSector), 1);
    EXPECT_EQ(b, 0x40 + i) << i;
  }
}
