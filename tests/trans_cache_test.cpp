// The record cache of the transaction layer for a file held alone: reads
// and seeks without system calls, writes through to the file and into the
// blocks, gaps as zeros, and the events that end or empty it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/lock.h"
#include "core/os.h"
#include "core/trans.h"
#include "core/trans_cache.h"
#include "testing/fixture.h"

namespace {

class TransCacheTest : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    path = dir / "data";
    std::string bytes(40000, 0);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    Put(bytes);
    fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    zad::TransCacheStop(fd);
    close(fd);
    LibTest::TearDown();
  }
  void Put(const std::string& bytes) {
    int d = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_EQ(write(d, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(d);
  }
  std::string Disk(uint64_t at, uint32_t n) {
    std::string s(n, '?');
    int d = open(path.c_str(), O_RDONLY);
    ssize_t r = pread(d, s.data(), n, static_cast<off_t>(at));
    close(d);
    s.resize(r < 0 ? 0 : static_cast<size_t>(r));
    return s;
  }
  std::string Read(uint64_t at, uint32_t n) {
    std::string s(n, '?');
    int32_t r = TransReadAt(fd, s.data(), n, at);
    s.resize(r < 0 ? 0 : static_cast<size_t>(r));
    return s;
  }
  std::string path;
  int fd = -1;
};

}  // namespace

TEST_F(TransCacheTest, ReadsAndSeeksCostNoSystemCallOnceABlockIsIn) {
  ASSERT_TRUE(zad::TransCacheStart(fd));
  EXPECT_EQ(Read(16380, 8), Disk(16380, 8));  // across two blocks
  const uint64_t calls = zad::gFileSysCalls;
  for (uint64_t at : {16000u, 16384u, 20000u, 16390u}) EXPECT_EQ(Read(at, 100), Disk(at, 100)) << at;
  EXPECT_EQ(TransLseek(fd, 0, 2), 40000);
  EXPECT_EQ(TransLseek(fd, 16384, 0), 16384);
  char c[3];
  EXPECT_EQ(TransRead(fd, c, 3), 3);
  EXPECT_EQ(std::string(c, 3), Disk(16384, 3));
  EXPECT_EQ(TransLseek(fd, 0, 1), 16387);
  EXPECT_EQ(TransFileEnd(fd), 40000);
  EXPECT_EQ(zad::gFileSysCalls, calls);
  // The end of the file ends a read; the descriptor's own position is
  // where the layer kept it once the cache goes.
  EXPECT_EQ(Read(39990, 100), Disk(39990, 10));
  EXPECT_EQ(Read(40000, 10), "");
  zad::TransCacheStop(fd);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 16387);
}

// A miss reads the blocks behind it that the cache lacks in the same call,
// up to one it holds already; each block holds what the file holds.
TEST_F(TransCacheTest, AMissReadsTheFollowingBlocksInOneCall) {
  std::string bytes(5 * zad::kTransCacheBlock + 100, 0);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 23);
  Put(bytes);
  ASSERT_TRUE(zad::TransCacheStart(fd));
  const uint32_t b = zad::kTransCacheBlock;
  struct Case {
    uint64_t at;
    uint64_t calls;  // system calls of the read
  };
  const Case cases[] = {
      {3 * b + 5, 1},   // blocks 3 to 5 (the last one short)
      {5 * b + 50, 0},  // held
      {10, 1},          // blocks 0 to 2, stopping at block 3
      {2 * b + 7, 0},
      {b - 3, 0},       // across blocks 0 and 1
  };
  for (const Case& c : cases) {
    const uint64_t before = zad::gFileSysCalls;
    EXPECT_EQ(Read(c.at, 40), Disk(c.at, 40)) << c.at;
    EXPECT_EQ(zad::gFileSysCalls - before, c.calls) << c.at;
  }
  EXPECT_EQ(Read(5 * b + 90, 40), Disk(5 * b + 90, 10));
}

// Blocks are found again wherever the file grows to: near its start, far
// behind its end at the open, and beyond the first 16 GiB.
TEST_F(TransCacheTest, BlocksAreFoundWhereverTheFileGrows) {
  ASSERT_TRUE(zad::TransCacheStart(fd));
  ASSERT_EQ(Read(0, 8), Disk(0, 8));
  const uint64_t far[] = {uint64_t{3} << 20, uint64_t{40} << 20, (uint64_t{17} << 30) + 5};
  for (uint64_t at : far) {
    const std::string bytes = "block at " + std::to_string(at);
    ASSERT_EQ(TransWriteAt(fd, bytes.data(), static_cast<uint32_t>(bytes.size()), at),
              static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(Read(at - 4, 4), std::string(4, '\0')) << at;  // loads the block
  }
  const uint64_t calls = zad::gFileSysCalls;
  for (uint64_t at : far) EXPECT_EQ(Read(at, 8), "block at") << at;
  EXPECT_EQ(Read(0, 8), Disk(0, 8));
  EXPECT_EQ(Read(20000, 8), Disk(20000, 8));
  EXPECT_EQ(zad::gFileSysCalls, calls);
}

TEST_F(TransCacheTest, WritesGoThroughAndIntoTheBlocks) {
  ASSERT_TRUE(zad::TransCacheStart(fd));
  ASSERT_EQ(Read(0, 10), Disk(0, 10));
  ASSERT_EQ(Read(39000, 10), Disk(39000, 10));
  struct Case { uint64_t at; std::string bytes; };
  const Case cases[] = {{5, "XYZ"}, {16382, "across"}, {39998, "past the end"}};
  for (const Case& w : cases) {
    EXPECT_EQ(TransWriteAt(fd, w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), w.at),
              static_cast<int32_t>(w.bytes.size()));
    EXPECT_EQ(Disk(w.at, static_cast<uint32_t>(w.bytes.size())), w.bytes) << w.at;
    EXPECT_EQ(Read(w.at, static_cast<uint32_t>(w.bytes.size())), w.bytes) << w.at;
  }
  EXPECT_EQ(TransFileEnd(fd), 40010);
  // A write far behind the end leaves a gap that reads as zeros, in a block
  // read before as in one read after.
  EXPECT_EQ(TransWriteAt(fd, "end", 3, 70000), 3);
  EXPECT_EQ(Read(40005, 10), Disk(40005, 10));
  EXPECT_EQ(Read(40010, 4), std::string(4, '\0'));
  EXPECT_EQ(Read(60000, 4), std::string(4, '\0'));
  EXPECT_EQ(Read(69999, 10), std::string("\0end", 4));
  // Sequential writes go on from the kept position.
  EXPECT_EQ(TransLseek(fd, 100, 0), 100);
  EXPECT_EQ(TransWrite(fd, "ab", 2), 2);
  EXPECT_EQ(TransWrite(fd, "cd", 2), 2);
  EXPECT_EQ(Read(100, 4), "abcd");
  EXPECT_EQ(Disk(100, 4), "abcd");
}

TEST_F(TransCacheTest, WhatEndsOrEmptiesTheCache) {
  // A second descriptor of the file in this process.
  FCB first{};
  FhInitFcb(&first);
  first.descriptor = fd;
  ASSERT_EQ(LockFileRecord(&first, 1, 1), 0);
  EXPECT_TRUE(zad::SoleDescriptor(fd));
  ASSERT_TRUE(zad::TransCacheStart(fd));
  FCB second{};
  FhInitFcb(&second);
  second.descriptor = open(path.c_str(), O_RDWR);
  ASSERT_EQ(LockFileRecord(&second, 2, 1), 0);
  EXPECT_EQ(zad::TransCacheOf(fd), nullptr);
  EXPECT_FALSE(zad::SoleDescriptor(fd));
  ASSERT_EQ(UnLockFileRecords(&second), 0);
  ASSERT_EQ(zad::CloseDescriptor(second.descriptor), 0);
  ASSERT_EQ(UnLockFileRecords(&first), 0);

  // Emptied: the file changed behind the layer (a commit), then read again.
  ASSERT_TRUE(zad::TransCacheStart(fd));
  ASSERT_EQ(Read(0, 4), "abcd");
  int other = open(path.c_str(), O_RDWR);
  ASSERT_EQ(pwrite(other, "WXYZ", 4, 0), 4);
  ASSERT_EQ(pwrite(other, "tail", 4, 40000), 4);
  close(other);
  EXPECT_EQ(Read(0, 4), "abcd");  // held, as the file held alone allows
  zad::TransCacheDrop(fd);
  EXPECT_EQ(Read(0, 4), "WXYZ");
  EXPECT_EQ(Read(40000, 8), "tail");

  // A failed write leaves nothing of the file cached.
  int ro = open(path.c_str(), O_RDONLY);
  ASSERT_TRUE(zad::TransCacheStart(ro));
  ASSERT_EQ(Read(0, 4), "WXYZ");
  EXPECT_EQ(TransWriteAt(ro, "q", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  char c;
  EXPECT_EQ(TransReadAt(ro, &c, 1, 0), 1);
  zad::TransCacheStop(ro);
  close(ro);

  // A child of fork() has no cache: its reads see the file.
  ASSERT_EQ(Read(0, 4), "WXYZ");
  pid_t pid = fork();
  if (pid == 0) {
    int bad = zad::TransCacheOf(fd) == nullptr ? 0 : 1;
    char b[4];
    if (TransReadAt(fd, b, 4, 0) != 4 || memcmp(b, "WXYZ", 4) != 0) bad |= 2;
    _exit(bad);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(zad::TransCacheOf(fd), nullptr);
}
