// The transaction I/O layer: plain calls without a transaction, the edge
// cases of reads and writes over extents, watched files changed by another
// writer, the pool, FCB snapshots and the failure statuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/os.h"
#include "core/trans.h"
#include "testing/fixture.h"

namespace {

using Bytes = std::string;

class Trans : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    path = dir / "data";
    Put(path, "0123456789");
    fd = OpenFcb(&fcb, path);
  }
  void TearDown() override {
    zad::TransFreeAllRecords(false);
    g()->transLevel = 0;
    FhTransCleanup();
    for (int d : opened) close(d);
    LibTest::TearDown();
  }
  static void Put(const std::string& p, const std::string& data) {
    int d = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_EQ(write(d, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(d);
  }
  static std::string Disk(const std::string& p) {
    std::string s;
    int d = open(p.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t r;
    while ((r = read(d, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(r));
    close(d);
    return s;
  }
  int OpenFcb(FCB* f, const std::string& p) {
    memset(f, 0, sizeof *f);
    f->descriptor = open(p.c_str(), O_RDWR);
    opened.push_back(f->descriptor);
    f->bufferAlloc = buffer;
    f->bufferCap = sizeof buffer;
    return f->descriptor;
  }
  // Opens a transaction (level 1) with the FCB joined.
  void Begin(FCB* f, uint8_t watched = 0) {
    g()->transLevel = std::max<uint8_t>(g()->transLevel, 1);
    uint8_t w = watched;
    ASSERT_EQ(zad::TransAddFileRecord(f, 0, &w), 0);
  }
  std::string ReadAt(int d, int64_t at, uint32_t n, int32_t* count = nullptr) {
    EXPECT_EQ(TransLseek(d, at, 0), at);
    std::string s(n + 4, '\xEE');
    int32_t r = TransRead(d, s.data(), n);
    if (count) *count = r;
    EXPECT_EQ(s.substr(n), "\xEE\xEE\xEE\xEE") << "read past its count";
    s.resize(r < 0 ? 0 : static_cast<size_t>(r));
    return s;
  }
  int32_t WriteAt(int d, int64_t at, const std::string& data) {
    EXPECT_EQ(TransLseek(d, at, 0), at);
    return TransWrite(d, data.data(), static_cast<uint32_t>(data.size()));
  }

  std::string path;
  FCB fcb{};
  int fd = -1;
  uint8_t buffer[32] = {};
  std::vector<int> opened;
};

TEST_F(Trans, PlainCallsWithoutATransaction) {
  // Level 0: the system calls, also for a descriptor with a file record.
  Begin(&fcb);
  g()->transLevel = 0;
  EXPECT_EQ(WriteAt(fd, 8, "ab"), 2);
  EXPECT_EQ(Disk(path), "01234567ab");
  EXPECT_EQ(TransLseek(fd, 0, 2), 10);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
  EXPECT_EQ(ReadAt(fd, 3, 4), "3456");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
  char c;
  EXPECT_EQ(TransRead(-5, &c, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(TransWrite(-5, &c, 1), -1);
  EXPECT_EQ(TransLseek(-5, 0, 0), -1);
  // In a transaction a descriptor without a record goes to the disk.
  g()->transLevel = 1;
  int other = open(path.c_str(), O_RDWR);
  opened.push_back(other);
  EXPECT_EQ(WriteAt(other, 0, "X"), 1);
  EXPECT_EQ(Disk(path), "X1234567ab");
}

// The positioned calls: one system call each outside a transaction, and
// the descriptor's own position stays; inside one they see and hold the
// transaction's bytes like the seek-and-transfer pairs.
TEST_F(Trans, PositionedCalls) {
  ASSERT_EQ(lseek(fd, 1, SEEK_SET), 1);
  char buf[16] = {};
  uint64_t calls = zad::gFileSysCalls;
  EXPECT_EQ(TransReadAt(fd, buf, 4, 6), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(TransWriteAt(fd, "ab", 2, 3), 2);
  EXPECT_EQ(zad::gFileSysCalls - calls, 2u);
  EXPECT_EQ(Disk(path), "012ab56789");
  EXPECT_EQ(TransReadAt(fd, buf, 8, 7), 3);  // short only at the end
  EXPECT_EQ(TransReadAt(fd, buf, 4, 10), 0);
  EXPECT_EQ(TransFileEnd(fd), 10);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1);
  // A bad handle fails with EBADF, so that the caller can open the file again.
  errno = 0;
  EXPECT_EQ(TransReadAt(-5, buf, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(TransWriteAt(-5, buf, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(TransFileEnd(-5), -1);

  Begin(&fcb);
  EXPECT_EQ(TransWriteAt(fd, "XYZ", 3, 12), 3);
  EXPECT_EQ(TransWriteAt(fd, "q", 1, 0), 1);
  EXPECT_EQ(Disk(path), "012ab56789");
  EXPECT_EQ(TransFileEnd(fd), 15);
  memset(buf, '-', sizeof buf);
  EXPECT_EQ(TransReadAt(fd, buf, 16, 0), 15);
  EXPECT_EQ(std::string(buf, 15), std::string("q12ab56789\0\0XYZ", 15));
  // The end is asked without moving the transaction's position.
  EXPECT_EQ(TransLseek(fd, 4, 0), 4);
  EXPECT_EQ(TransFileEnd(fd), 15);
  EXPECT_EQ(TransLseek(fd, 0, 1), 4);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1);
}

TEST_F(Trans, WritesStayInMemoryAndReadBack) {
  Begin(&fcb);
  EXPECT_EQ(WriteAt(fd, 2, "abc"), 3);
  EXPECT_EQ(Disk(path), "0123456789");
  EXPECT_EQ(ReadAt(fd, 0, 10), "01abc56789");
  // Past the end: the end of file includes it; the gap reads as zeros.
  EXPECT_EQ(WriteAt(fd, 14, "XY"), 2);
  EXPECT_EQ(TransLseek(fd, 0, 2), 16);
  EXPECT_EQ(ReadAt(fd, 8, 20), std::string("89\0\0\0\0XY", 8));
  // At the virtual end a read gives 0.
  int32_t n = -7;
  EXPECT_EQ(ReadAt(fd, 16, 4, &n), "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ReadAt(fd, 100, 4, &n), "");
  EXPECT_EQ(n, 0);
  // Sequential writes and reads go on from the virtual position.
  EXPECT_EQ(TransLseek(fd, 0, 0), 0);
  EXPECT_EQ(TransWrite(fd, "q", 1), 1);
  EXPECT_EQ(TransWrite(fd, "r", 1), 1);
  char two[2];
  EXPECT_EQ(TransRead(fd, two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "ab");
  EXPECT_EQ(TransLseek(fd, -3, 1), 1);
  EXPECT_EQ(TransLseek(fd, -3, 1), -1);
  EXPECT_EQ(TransLseek(fd, 0, 7), -1);
  EXPECT_EQ(Disk(path), "0123456789");
  // The disk's own position never moved.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
}

TEST_F(Trans, BridgingWriteMergesExtents) {
  std::string data(2000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  Put(path, data);
  Begin(&fcb);
  ASSERT_EQ(WriteAt(fd, 100, "11"), 2);
  ASSERT_EQ(WriteAt(fd, 1500, "22"), 2);
  TransFileRec* r = zad::TransFindRecord(fd);
  ASSERT_NE(r->extents, nullptr);
  ASSERT_NE(r->extents->next, nullptr);
  // One write from before the first to inside the second.
  ASSERT_EQ(WriteAt(fd, 90, "<<"), 2);
  ASSERT_EQ(WriteAt(fd, 1499, "####"), 4);
  ASSERT_EQ(WriteAt(fd, 95, std::string(1410, '=')), 1410);
  ASSERT_EQ(r->extents->next, nullptr) << "one extent";
  EXPECT_EQ(r->extents->offset, 90u);
  EXPECT_EQ(r->extents->length, 1505u - 90u);
  std::string want = data;
  want.replace(90, 2, "<<");
  want.replace(100, 2, "11");
  want.replace(1500, 2, "22");
  want.replace(1499, 4, "####");
  want.replace(95, 1410, std::string(1410, '='));
  EXPECT_EQ(ReadAt(fd, 0, 2000), want);

  // A merge of extents with the gap between them read from the disk.
  ASSERT_EQ(WriteAt(fd, 1800, "A"), 1);
  ASSERT_EQ(WriteAt(fd, 1700, "B"), 1);
  ASSERT_EQ(WriteAt(fd, 1600, std::string(250, 'C')), 250);
  want.replace(1800, 1, "A");
  want.replace(1700, 1, "B");
  want.replace(1600, 250, std::string(250, 'C'));
  EXPECT_EQ(ReadAt(fd, 0, 2000), want);
  EXPECT_EQ(Disk(path), data);
}

TEST_F(Trans, ReadAcrossTheKnownEnd) {
  Begin(&fcb);
  ASSERT_EQ(WriteAt(fd, 12, "abcd"), 4);
  // Disk bytes up to the known end, zeros in the gap, the writes beyond.
  EXPECT_EQ(ReadAt(fd, 6, 20), std::string("6789\0\0abcd", 10));
  ASSERT_EQ(WriteAt(fd, 8, "xyz"), 3);
  EXPECT_EQ(ReadAt(fd, 6, 20), std::string("67xyz\0abcd", 10));
}

// A file that joins sees the file from where its descriptor stands.
TEST_F(Trans, JoiningFileStartsAtItsRealOffset) {
  ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
  Begin(&fcb);
  EXPECT_EQ(TransLseek(fd, 0, 1), 6);
  char c[2];
  ASSERT_EQ(TransRead(fd, c, 2), 2);
  EXPECT_EQ(std::string(c, 2), "67");
  ASSERT_EQ(TransWrite(fd, "Z", 1), 1);
  EXPECT_EQ(ReadAt(fd, 0, 10), "01234567Z9");
}

// Two files whose inode numbers agree in their low 32 bits (as the FCB
// keeps them) are still two files: each gets its own master.
TEST_F(Trans, MastersByDeviceAndFullInode) {
  const std::string other = dir / "other";
  Put(other, "abcdefghij");
  FCB f2;
  int fd2 = OpenFcb(&f2, other);
  Begin(&fcb);
  TransFileRec* first = zad::TransFindRecord(fd);
  struct stat st;
  ASSERT_EQ(fstat(fd2, &st), 0);
  first->inode = static_cast<uint32_t>(st.st_ino);  // the low words collide
  Begin(&f2);
  TransFileRec* second = zad::TransFindRecord(fd2);
  EXPECT_EQ(second->master, second);
  ASSERT_EQ(WriteAt(fd2, 0, "ZZ"), 2);
  EXPECT_EQ(ReadAt(fd, 0, 10), "0123456789");
  EXPECT_EQ(ReadAt(fd2, 0, 10), "ZZcdefghij");

  // Another name of the same file shares the master and its writes, with a
  // position of its own.
  ASSERT_EQ(link(path.c_str(), (dir / "hard").c_str()), 0);
  FCB f3;
  int fd3 = OpenFcb(&f3, dir / "hard");
  ASSERT_EQ(WriteAt(fd, 4, "--"), 2);
  Begin(&f3);
  EXPECT_EQ(zad::TransFindRecord(fd3)->master, first);
  EXPECT_EQ(ReadAt(fd3, 0, 10), "0123--6789");
  ASSERT_EQ(WriteAt(fd3, 9, "!"), 1);
  EXPECT_EQ(TransLseek(fd, 0, 1), 6);
  EXPECT_EQ(ReadAt(fd, 0, 12), "0123--678!");
  // The index file of an FCB is a record of its own kind.
  int32_t indexFd = fd2;
  fcb.context = &indexFd;
  uint8_t w = 0;
  ASSERT_EQ(zad::TransAddFileRecord(&fcb, zad::kTransKindIsi, &w), 0);
  TransFileRec* idx = g()->transFiles;
  EXPECT_EQ(idx->kind, zad::kTransKindIsi);
  EXPECT_EQ(idx->descriptor, fd2);
  EXPECT_EQ(idx->master, idx) << "kinds never share a master";
  ASSERT_EQ(zad::TransAddFileRecord(&fcb, zad::kTransKindIsi, &w), 0);
  EXPECT_EQ(g()->transFiles, idx) << "one record per FCB and kind";
}

// Another process shortened the file below what the transaction knows: a
// read returns what is there, never undefined bytes.
TEST_F(Trans, ShortReadReturnsTheTrueCount) {
  Begin(&fcb);
  ASSERT_EQ(truncate(path.c_str(), 4), 0);
  int32_t n = 0;
  EXPECT_EQ(ReadAt(fd, 2, 6, &n), "23");
  EXPECT_EQ(n, 2);
  // With a write beyond the missing bytes they read as zeros.
  ASSERT_EQ(WriteAt(fd, 7, "w"), 1);
  EXPECT_EQ(ReadAt(fd, 2, 8, &n), std::string("23\0\0\0w", 6));
}

TEST_F(Trans, WatchedFileSeesGrowthByAnotherWriter) {
  Begin(&fcb, 1);
  int other = open(path.c_str(), O_RDWR | O_APPEND);
  opened.push_back(other);
  ASSERT_EQ(write(other, "AB", 2), 2);
  // No write past the end yet: a read that reaches the known end learns
  // the new length.
  EXPECT_EQ(ReadAt(fd, 8, 10), "89AB");
  EXPECT_EQ(TransLseek(fd, 0, 2), 12);
  ASSERT_EQ(write(other, "C", 1), 1);
  EXPECT_EQ(TransLseek(fd, 0, 2), 13);
  // Once the transaction wrote past the end, a change of length is 103.
  ASSERT_EQ(WriteAt(fd, 13, "zz"), 2);
  EXPECT_EQ(ReadAt(fd, 0, 4), "0123");
  ASSERT_EQ(write(other, "D", 1), 1);
  blocks.err = 0;
  int32_t n = 0;
  ReadAt(fd, 0, 4, &n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(blocks.err, zad::kTransLengthChanged);
  blocks.err = 0;
  EXPECT_EQ(WriteAt(fd, 0, "q"), -1);
  EXPECT_EQ(blocks.err, zad::kTransLengthChanged);
}

TEST_F(Trans, WatchedFileRewrittenUnderAnExtent) {
  Begin(&fcb, 1);
  ASSERT_EQ(WriteAt(fd, 3, "ab"), 2);
  // Bytes read through the layer are remembered for the commit.
  EXPECT_EQ(ReadAt(fd, 0, 10), "012ab56789");
  TransFileRec* r = zad::TransFindRecord(fd);
  ASSERT_NE(r->readImages, nullptr);
  EXPECT_EQ(r->readImages->offset, 0u);
  EXPECT_EQ(r->readImages->length, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(zad::ReadImageBytes(r->readImages)), 10),
            "0123456789");
  // Another writer changes a byte that an extent's base holds.
  int other = open(path.c_str(), O_RDWR);
  opened.push_back(other);
  ASSERT_EQ(pwrite(other, "#", 1, 4), 1);
  blocks.err = 0;
  int32_t n = 0;
  ReadAt(fd, 0, 10, &n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(blocks.err, zad::kTransChanged);
  // A write over those bytes compares the disk too.
  blocks.err = 0;
  EXPECT_EQ(WriteAt(fd, 4, "c"), -1);
  EXPECT_EQ(blocks.err, zad::kTransChanged);
  // Bytes outside the extents are not compared by a read.
  EXPECT_EQ(ReadAt(fd, 6, 2), "67");
}

TEST_F(Trans, ReadImagesWidenPerLevel) {
  Put(path, std::string(1000, 'r'));
  Begin(&fcb, 1);
  ReadAt(fd, 100, 50);
  ReadAt(fd, 140, 30);   // overlaps: the image widens to [100, 170)
  ReadAt(fd, 90, 20);    // overlaps at its start: [90, 170)
  ReadAt(fd, 500, 400);  // apart: a second image
  TransFileRec* r = zad::TransFindRecord(fd);
  std::vector<std::pair<uint64_t, uint32_t>> images;
  for (TransReadImage* i = r->readImages; i; i = i->next) images.emplace_back(i->offset, i->length);
  EXPECT_EQ(images, (std::vector<std::pair<uint64_t, uint32_t>>{{500, 400}, {90, 80}}));
  // A new level makes its own images; a restore drops them.
  g()->transLevel = 2;
  ReadAt(fd, 95, 10);
  EXPECT_EQ(r->readImages->level, 2);
  zad::TransRestoreRecords(1);
  images.clear();
  for (TransReadImage* i = r->readImages; i; i = i->next) images.emplace_back(i->offset, i->length);
  EXPECT_EQ(images, (std::vector<std::pair<uint64_t, uint32_t>>{{500, 400}, {90, 80}}));
}

TEST_F(Trans, RestoreDropsLevelsAndRecords) {
  Begin(&fcb);
  fcb.curPos = 11;
  ASSERT_EQ(WriteAt(fd, 0, "A"), 1);
  // Level 2.
  g()->transLevel = 2;
  ASSERT_TRUE(zad::TransSnapshotFcb(zad::TransFindRecord(fd)));
  fcb.curPos = 22;
  ASSERT_EQ(WriteAt(fd, 1, "B"), 1);
  ASSERT_EQ(WriteAt(fd, 20, "C"), 1);  // past the end, a new extent
  // A file that joins at level 2.
  const std::string other = dir / "other";
  Put(other, "xyz");
  FCB f2;
  int fd2 = OpenFcb(&f2, other);
  Begin(&f2, 1);
  ASSERT_EQ(WriteAt(fd2, 0, "Q"), 1);
  // Level 3.
  g()->transLevel = 3;
  for (TransFileRec* r = g()->transFiles; r; r = r->next) ASSERT_TRUE(zad::TransSnapshotFcb(r));
  fcb.curPos = 33;
  ASSERT_EQ(WriteAt(fd, 2, "D"), 1);
  EXPECT_EQ(ReadAt(fd, 0, 30), std::string("ABD3456789\0\0\0\0\0\0\0\0\0\0C", 21));

  zad::TransRestoreRecords(2);
  EXPECT_EQ(g()->transLevel, 2);
  EXPECT_EQ(fcb.curPos, 22u);
  EXPECT_EQ(ReadAt(fd, 0, 30), std::string("AB23456789\0\0\0\0\0\0\0\0\0\0C", 21));
  EXPECT_EQ(ReadAt(fd2, 0, 3), "Qyz");

  zad::TransRestoreRecords(1);
  EXPECT_EQ(fcb.curPos, 11u);
  EXPECT_EQ(ReadAt(fd, 0, 30), "A123456789");
  EXPECT_EQ(TransLseek(fd, 0, 2), 10);
  // The file that joined at level 2 left the transaction: plain I/O.
  EXPECT_EQ(zad::TransFindRecord(fd2), nullptr);
  EXPECT_EQ(ReadAt(fd2, 0, 3), "xyz");

  // A rollback brings the FCB back to its join and leaves the disk alone.
  fcb.curPos = 99;
  zad::TransFreeAllRecords(true);
  g()->transLevel = 0;
  EXPECT_EQ(fcb.curPos, 0u);
  EXPECT_EQ(Disk(path), "0123456789");
  EXPECT_EQ(g()->transFiles, nullptr);
}

// Fields that tie an FCB to live state keep their present values when it
// goes back to a snapshot; its buffer and positions come back.
TEST_F(Trans, SnapshotRestoreKeepsLiveFields) {
  memcpy(buffer, "old buffer bytes", 16);
  fcb.recordStart = 5;
  fcb.flagsB = kFbDirty;
  Begin(&fcb);
  memcpy(buffer, "new buffer bytes", 16);
  fcb.recordStart = 77;
  fcb.flagsB = 0;
  LockNode* held = reinterpret_cast<LockNode*>(&fcb.openScratch);
  fcb.heldLocks = held;
  fcb.transLink = &fcb;
  fcb.flagsG |= kFgInTrans;
  fcb.flagsE |= kFeStmtLock;
  TransFileRec* r = zad::TransFindRecord(fd);
  zad::TransRestoreFcb(r, 0);
  EXPECT_EQ(fcb.recordStart, 5u);
  EXPECT_EQ(fcb.flagsB, kFbDirty);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 16), "old buffer bytes");
  EXPECT_EQ(fcb.heldLocks, held);
  EXPECT_EQ(fcb.transLink, &fcb);
  EXPECT_TRUE(fcb.flagsG & kFgInTrans);
  EXPECT_TRUE(fcb.flagsE & kFeStmtLock);
  EXPECT_EQ(fcb.descriptor, fd);
  EXPECT_EQ(r->snapshots, nullptr);
  zad::TransRestoreFcb(r, 0);  // nothing left: nothing happens
  EXPECT_EQ(fcb.recordStart, 5u);

  // A snapshot whose size no longer fits is not brought back.
  ASSERT_TRUE(zad::TransSnapshotFcb(r));
  fcb.recordStart = 8;
  fcb.bufferCap = 16;
  zad::TransRestoreFcb(r, 0);
  EXPECT_EQ(fcb.recordStart, 8u);
}

// An index engine's descriptor is copied by the operations it installs.
struct FakeIndex {
  int32_t fd;
  char state[12];
};
int fakeFlushes = 0;
bool fakeFlushResult = true;
uint32_t FakeSize(const FCB*) { return sizeof(FakeIndex); }
bool FakeFlush(FCB*) {
  ++fakeFlushes;
  return fakeFlushResult;
}
void FakeSave(const FCB* f, uint8_t* to) { memcpy(to, f->context, sizeof(FakeIndex)); }
void FakeRestore(FCB* f, const uint8_t* from) { memcpy(f->context, from, sizeof(FakeIndex)); }

TEST_F(Trans, SnapshotCopiesTheIndexDescriptor) {
  static const zad::TransContextOps ops{FakeSize, FakeSave, FakeRestore, FakeFlush};
  zad::TransSetContextOps(kKindIsi, &ops);
  FakeIndex idx{fd, "at join"};
  fcb.context = &idx;
  FcbSetKind(&fcb, kKindIsi);
  Begin(&fcb);
  TransFileRec* r = zad::TransFindRecord(fd);
  EXPECT_EQ(r->snapshots->size,
            sizeof(TransFcbSnapshot) + sizeof(FCB) + sizeof buffer + sizeof(FakeIndex));
  strcpy(idx.state, "changed");
  zad::TransRestoreFcb(r, 0);
  EXPECT_STREQ(idx.state, "at join");
  // The flush of the FCB reaches the index engine's flush.
  fakeFlushes = 0;
  EXPECT_TRUE(zad::TransFlushFcb(&fcb));
  fakeFlushResult = false;
  EXPECT_FALSE(zad::TransFlushFcb(&fcb));
  fakeFlushResult = true;
  EXPECT_EQ(fakeFlushes, 2);
  zad::TransSetContextOps(kKindIsi, nullptr);
}

TEST_F(Trans, JoinFailures) {
  g()->transLevel = 1;
  uint8_t w = 1;
  FCB bad{};
  bad.descriptor = 9999;
  EXPECT_EQ(zad::TransAddFileRecord(&bad, 0, &w), zad::kTransJoinEnd);
  EXPECT_EQ(zad::TransAddFileRecord(&fcb, zad::kTransKindAam, &w), zad::kTransJoinEnd)
      << "no index descriptor";
  EXPECT_EQ(g()->transFiles, nullptr);
  // No memory for the pool: 101 and no record.
  testhost::FailMallocFrom(1);
  FCB big;
  OpenFcb(&big, path);
  std::vector<uint8_t> huge(70000);
  big.bufferAlloc = huge.data();
  big.bufferCap = static_cast<uint32_t>(huge.size());
  EXPECT_EQ(zad::TransAddFileRecord(&big, 0, &w), zad::kTransNoMemory);
  testhost::FailMallocFrom(0);
  EXPECT_EQ(zad::TransFindRecord(big.descriptor), nullptr);
  // An unwatched master makes a later record of the file unwatched too.
  ASSERT_EQ(zad::TransAddFileRecord(&fcb, 0, &(w = 0)), 0);
  FCB again;
  OpenFcb(&again, path);
  w = 1;
  ASSERT_EQ(zad::TransAddFileRecord(&again, 0, &w), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(zad::TransFindRecord(again.descriptor)->watch, 0);
}

TEST_F(Trans, OutOfMemoryKeepsWhatWasThere) {
  Begin(&fcb);
  ASSERT_EQ(WriteAt(fd, 0, "ab"), 2);
  // Use the pool up, then refuse the host's memory.
  std::vector<void*> taken;
  while (void* p = zad::TransPoolAlloc(4000)) {
    taken.push_back(p);
    if (taken.size() > 100) break;
  }
  for (void* p : taken) zad::TransPoolFree(p);
  testhost::FailMallocFrom(1);
  blocks.err = 0;
  EXPECT_EQ(WriteAt(fd, 0, std::string(100000, 'z')), -1);
  EXPECT_EQ(blocks.err, zad::kTransNoMemory);
  EXPECT_EQ(WriteAt(fd, 5000, std::string(40000, 'y')), -1);
  testhost::FailMallocFrom(0);
  EXPECT_EQ(ReadAt(fd, 0, 10), "ab23456789");
  EXPECT_EQ(TransLseek(fd, 0, 2), 10);
}

TEST_F(Trans, PoolReusesFreedMemory) {
  // Take blocks until the pool needs a new chunk; the blocks after it come
  // one behind the other out of that chunk.
  std::vector<void*> a;
  const uint64_t before = testhost::MallocCount();
  while (testhost::MallocCount() == before) a.push_back(zad::TransPoolAlloc(1000));
  std::vector<void*> run;
  for (int i = 0; i < 20; ++i) run.push_back(zad::TransPoolAlloc(1000));
  for (size_t i = 0; i < run.size(); ++i) {
    ASSERT_NE(run[i], nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(run[i]) % 8, 0u);
    memset(run[i], static_cast<int>(i), 1000);
  }
  for (size_t i = 0; i < run.size(); ++i)
    EXPECT_EQ(static_cast<uint8_t*>(run[i])[999], static_cast<uint8_t>(i)) << "blocks overlap";
  const uint64_t mallocs = testhost::MallocCount();
  // Freed in a scattered order, neighbours join again: one block as large
  // as all of them with their headers fits without new host memory.
  for (size_t i = 0; i < run.size(); i += 2) zad::TransPoolFree(run[i]);
  for (size_t i = 1; i < run.size(); i += 2) zad::TransPoolFree(run[i]);
  void* joined = zad::TransPoolAlloc(20 * 1000 + 19 * 16);
  EXPECT_EQ(joined, run[0]);
  EXPECT_EQ(testhost::MallocCount(), mallocs);
  zad::TransPoolFree(joined);
  for (void* p : a) zad::TransPoolFree(p);
  // More than a chunk at once.
  void* huge = zad::TransPoolAlloc(100000);
  ASSERT_NE(huge, nullptr);
  memset(huge, 1, 100000);
  zad::TransPoolFree(huge);
}

TEST_F(Trans, CompareBufferGrowsAndIsReleased) {
  Begin(&fcb, 1);
  ASSERT_EQ(WriteAt(fd, 2, "ab"), 2);
  ASSERT_EQ(WriteAt(fd, 3, "c"), 1);  // verified against the disk
  EXPECT_EQ(g()->transCompareSize, 1024u);
  ASSERT_NE(g()->transCompareBuf, nullptr);
  FhTransCleanup();
  EXPECT_EQ(g()->transCompareBuf, nullptr);
  EXPECT_EQ(g()->transCompareSize, 0u);
  GlobalFhData* saved = pGlobalFhData;
  pGlobalFhData = nullptr;
  FhTransCleanup();  // no global block: nothing
  pGlobalFhData = saved;
}

}  // namespace
