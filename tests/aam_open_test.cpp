// AAM open, prepare and close: corrupt index files refused at open, the 87
// layout, the operating-system type, the data file protected from a prepare
// (another process holds it, or the index name is the data file's), failing
// prepares that leave no lock and no descriptor behind, close modes, and
// closes that leave the locks of another handle on the data file in place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "core/lock.h"
#include "core/text.h"
#include "index/aam/aam.h"
#include "index/aam/aam_engine.h"
#include "tests/va_fixture.h"

using namespace zad;
using namespace zad::va;

namespace {

// The count includes ".", ".." and the descriptor that opendir itself uses, so a single value
// means little. Tests take one count as a baseline and compare later counts with it; -1 means the
// directory could not be read.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

class AamOpen : public zadtest::VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
  }
  // Tests may end with a handle still open, or stop early at a failed ASSERT. The loop closes
  // whatever heads the list and relies on each close moving gVaFirstAam on.
  void TearDown() override {
    while (gVaFirstAam) VA_AamClose(reinterpret_cast<intptr_t>(gVaFirstAam));
    // A test that sets an 87 option can stop before it clears it again, and the global options
    // would then change the layout of indexes prepared afterwards.
    pGlobalFhData->options &= ~(kOptPrep87 | kOptPrep87B);
    VaTest::TearDown();
  }
  std::string Slurp(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Put(const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
  }
  // Returns a handle above 0 or a negative error code. Records are 10 long; by default the one key
  // covers columns 1-5 and the files are opened exclusively.
  VA_HANDLE Prep(const std::string& data, const std::string& index,
                 uint32_t opts = VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED,
                 const std::string& keys = "1-5") {
    return VA_AamPrep(data.c_str(), static_cast<int32_t>(data.size()), index.c_str(),
                      static_cast<int32_t>(index.size()), 10, keys.c_str(),
                      static_cast<int32_t>(keys.size()), opts);
  }
  VA_HANDLE Open(const std::string& index, uint32_t opts = VA_OPEN_EXCL) {
    return VA_AamOpen(index.c_str(), static_cast<int32_t>(index.size()), 0, opts);
  }
  // A handle is the address of its VaHandle held as an integer, so this may be used on open
  // handles but not on an error code.
  static AamDescriptor* Desc(VA_HANDLE h) { return AamDesc(&reinterpret_cast<VaHandle*>(h)->fcb); }
  // A fresh index over a data file of one record.
  std::string MakeIndex() {
    VA_HANDLE h = Prep("d.txt", "d.aam");
    // EXPECT is used because ASSERT needs a function that returns void. The close below comes
    // before Slurp so that the finished index is read.
    EXPECT_GT(h, 0);
    EXPECT_GT(VA_AamWrite(h, "abcdefghij", 10), 0);
    EXPECT_EQ(VA_AamClose(h), 1);
    return Slurp("d.aam");
  }
};

struct Corrupt {
  const char* name;
  size_t at;       // offset of the change, or the new length when cut
  std::string bytes;
  bool cut;
  int32_t result;
};

TEST_F(AamOpen, CorruptIndexFilesAreRefused) {
  const std::string good = MakeIndex();
  // Strings with zero bytes need an explicit length, or they would end at the first one. In the
  // key case the start becomes 8, and with the key's length of 5 that gives 8 + 5 = 13, past the
  // record length of 10.
  const Corrupt cases[] = {
      {"short file", 300, "", true, -80},
      {"header without its last bytes", 700, "", true, -80},
      {"version word", 4, std::string("\x12\x34", 2), false, -15},
      {"operating-system type 1", 7, std::string("\x01", 1), false, -20},
      {"operating-system type 3", 7, std::string("\x03", 1), false, -20},
      {"record length 0", 8, std::string("\x00\x00", 2), false, -80},
      {"key beyond the record", 32, std::string("\x08\x00", 2), false, -80},
      {"primary length 9", 12, std::string("\x09", 1), false, -80},
      {"data name without its end", 416, std::string(352, 'x'), false, -80},
  };
  const int fds = OpenDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so a result comes from that one change and not from an
    // earlier case.
    std::string b = good;
    if (c.cut)
      b.resize(c.at);
    else
      b.replace(c.at, c.bytes.size(), c.bytes);
    Put("d.aam", b);
    EXPECT_EQ(Open("d.aam"), c.result);
    EXPECT_EQ(gVaFirstAam, nullptr);
    EXPECT_EQ(OpenDescriptors(), fds);
  }
  // Operating-system type 2 is a valid one.
  std::string b = good;
  b[7] = 2;
  Put("d.aam", b);
  VA_HANDLE h = Open("d.aam");
  ASSERT_GT(h, 0);
  EXPECT_EQ(VA_AamClose(h), 1);
  EXPECT_EQ(Open("missing.aam"), -3);
}

TEST_F(AamOpen, OptionSetsTheOperatingSystemType) {
  // The option 0x800 at prepare ends up as type 2 in byte 7 of the index, the byte the corruption
  // test changes.
  VA_HANDLE h = Prep("d.txt", "d.aam", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED | 0x800);
  ASSERT_GT(h, 0);
  ASSERT_EQ(VA_AamClose(h), 1);
  EXPECT_EQ(Slurp("d.aam")[7], 2);
  h = Open("d.aam");
  EXPECT_GT(h, 0);
}

TEST_F(AamOpen, The87LayoutOpensWithTwoHeaderSectors) {
  pGlobalFhData->options |= kOptPrep87;
  VA_HANDLE h = Prep("d.txt", "d.aam");
  ASSERT_GT(h, 0);
  // The option is cleared before the write and the reopen, so the later open has to recognise the
  // 87 layout from the file itself.
  pGlobalFhData->options &= ~kOptPrep87;
  ASSERT_GT(VA_AamWrite(h, "abcdefghij", 10), 0);
  ASSERT_EQ(VA_AamClose(h), 1);
  const std::string idx = Slurp("d.aam");
  // Two header sectors of 256 bytes make the 512; the other 65536 bytes follow them.
  EXPECT_EQ(idx.size(), 512u + 65536u);
  // The name is stored with a length byte in front, 5 for "d.txt", and a zero byte behind it.
  EXPECT_EQ(idx[0], 5);
  EXPECT_EQ(idx.substr(1, 6), std::string("d.txt\0", 6));
  EXPECT_EQ(static_cast<uint8_t>(idx[254]), 0x03);
  EXPECT_EQ(static_cast<uint8_t>(idx[255]), 0xFC);
  h = Open("d.aam");
  ASSERT_GT(h, 0);
  EXPECT_EQ(Desc(h)->headerSectors, 2);
  EXPECT_TRUE(reinterpret_cast<VaHandle*>(h)->fcb.flagsG & kFgOld87);
  char buf[20];
  // The key text reads as key 1, kind F, fragment "bcd", which lies inside columns 1-5 of
  // "abcdefghij".
  EXPECT_EQ(VA_AamRead(h, buf, sizeof buf, "01Fbcd", 6), 11);
  ASSERT_EQ(VA_AamClose(h), 1);
  // The 87 header holds at most 46 characters of the data name.
  pGlobalFhData->options |= kOptPrep87;
  std::string longName(47, 'n');
  EXPECT_EQ(Prep(longName, "e.aam"), -7);
}

// The child holds the data file open in shared mode while the parent tries an exclusive prepare.
// Two pipes fix the order: the child reports its open, then keeps the file until the parent sends
// a byte.
TEST_F(AamOpen, APrepareNeverEmptiesADataFileThatAnotherProcessHolds) {
  Put("d.txt", "keep me   \n");
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VA_HANDLE t = VA_TxtOpen("d.txt", 5, VA_OPEN_SHARE, 10);
    char c = t > 0 ? 'o' : 'x';
    (void)!write(toParent[1], &c, 1);
    (void)!read(toChild[0], &c, 1);
    // _exit ends the child without running the test framework's exit code a second time; the end
    // of the process also releases its locks.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  EXPECT_EQ(Prep("d.txt", "d.aam"), -25);
  EXPECT_EQ(Slurp("d.txt"), "keep me   \n");
  (void)!write(toChild[1], "g", 1);
  int status;
  // The wait must come before the second prepare, because the child's locks are gone for certain
  // once it has ended.
  waitpid(pid, &status, 0);
  // Alone, the prepare empties it.
  VA_HANDLE h = Prep("d.txt", "d.aam");
  ASSERT_GT(h, 0);
  EXPECT_EQ(Slurp("d.txt"), "");
}

TEST_F(AamOpen, AnIndexNameThatIsTheDataFileDestroysNothing) {
  Put("d.txt", "keep me   \n");
  const int fds = OpenDescriptors();
  EXPECT_EQ(Prep("d.txt", "d.txt"), -11);
  EXPECT_EQ(Slurp("d.txt"), "keep me   \n");
  // A hard link gives the same file a second name, so comparing the two names would not reveal the
  // clash.
  ASSERT_EQ(link((dir / "d.txt").c_str(), (dir / "other.aam").c_str()), 0);
  EXPECT_EQ(Prep("d.txt", "other.aam", VA_OPEN_SHARE | VA_EOR_LF | VA_FIXED), -11);
  EXPECT_EQ(Slurp("d.txt"), "keep me   \n");
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(gVaFirstAam, nullptr);
  // An index whose header names the index itself as its data file.
  std::string idx = MakeIndex();
  // The data name starts at offset 416. The new name is as long as "d.txt", so the replacement
  // shifts nothing else in the header.
  idx.replace(416, 6, std::string("d.aam\0", 6));
  Put("d.aam", idx);
  EXPECT_EQ(Open("d.aam"), -11);
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST_F(AamOpen, AFailingPrepareLeavesNoLockAndNoDescriptor) {
  // A data name longer than the header holds (255 characters).
  std::string path;
  for (int i = 0; i < 7; ++i) {
    // Seven directories of 40 characters and a slash give 287, and "d.txt" makes 292, above 255.
    // Each single part stays short enough for the file system.
    path += std::string(40, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir((dir / path).c_str(), 0777), 0);
    path += "/";
  }
  std::string data = path + "d.txt";
  ASSERT_GT(data.size(), 255u);
  const int fds = OpenDescriptors();
  for (uint32_t mode : {VA_OPEN_SHARE, VA_OPEN_EXCL}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Prep(data, "d.aam", mode | VA_EOR_LF | VA_FIXED), -7);
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(gVaFirstAam, nullptr);
    // Another process finds neither the whole-file lock nor an open marker.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The check needs a second process, since F_GETLK does not report locks of the caller's own
      // process. If the data file cannot be opened, fcntl fails and the child exits with 1, which
      // fails the test.
      int fd = open((dir / data).c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      // Length 0 means up to the end of the file however large it grows, so one query covers every
      // lock range.
      fl.l_len = 0;
      int r = fcntl(fd, F_GETLK, &fl);
      _exit(r == 0 && fl.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// A child process that reports, on each request, whether a byte of a file
// is write-locked by another process.
class LockProbe {
 public:
  // The child is forked once and then answers one byte per request. If a pipe or the fork fails,
  // pid_ stays at or below 0 and Ask returns 'e'.
  LockProbe(const std::string& path, uint64_t offset) {
    if (pipe(ask_) != 0 || pipe(answer_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ask_[1]);  // the parent's close of its end ends the loop
      close(answer_[0]);
      int fd = open(path.c_str(), O_RDWR);
      char c;
      while (read(ask_[0], &c, 1) == 1) {
        // The structure is filled anew for each request because F_GETLK overwrites it with the
        // lock it found, or sets l_type to F_UNLCK when there is none.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(offset);
        fl.l_len = 1;
        c = fd < 0 || fcntl(fd, F_GETLK, &fl) != 0 ? 'e' : fl.l_type == F_UNLCK ? 'f' : 'l';
        if (write(answer_[1], &c, 1) != 1) break;
      }
      _exit(0);
    }
  }
  // The request pipe is closed before the wait: the child's read then returns 0 and its loop ends.
  // In the other order waitpid would block forever.
  ~LockProbe() {
    close(ask_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    close(ask_[0]);
    close(answer_[0]);
    close(answer_[1]);
  }
  // 'l' locked, 'f' free, 'e' the child failed.
  char Ask() {
    char c = 'e';
    if (pid_ <= 0 || write(ask_[1], "?", 1) != 1 || read(answer_[0], &c, 1) != 1) return 'e';
    return c;
  }

 private:
  int ask_[2] = {-1, -1}, answer_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Under POSIX, closing any descriptor of a file drops all fcntl locks the process holds on that
// file, even those taken through another descriptor. Each case opens and closes files while a
// second handle holds a record lock on d.txt.
TEST_F(AamOpen, ClosingTheAamFilesKeepsTheLocksOfAnotherHandleOnTheDataFile) {
  MakeIndex();  // d.aam over d.txt, one record
  // Record locks above the whole-file lock's range: only a close of a
  // descriptor of the data file can take them away.
  pGlobalFhData->fileLockLen = 1ull << 62;
  pGlobalFhData->recordLockBase = 1ull << 62;
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"open and close", [&] {
         VA_HANDLE h = Open("d.aam", VA_OPEN_SHARE);
         EXPECT_GT(h, 0);
         EXPECT_EQ(VA_AamClose(h), 1);
       }},
      {"open of the data file as an index", [&] { EXPECT_LT(Open("d.txt", VA_OPEN_SHARE), 0); }},
      {"prepare with the data file as the index",
       [&] { EXPECT_EQ(Prep("d.txt", "d.txt", VA_OPEN_SHARE | VA_EOR_LF | VA_FIXED), -11); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VA_HANDLE t = VA_TxtOpen("d.txt", 5, VA_OPEN_SHARE, 10);
    ASSERT_GT(t, 0);
    FCB* other = &reinterpret_cast<VaHandle*>(t)->fcb;
    ASSERT_EQ(LockRecord_Nowait(other, 0, 1), 0);
    {
      LockProbe probe(dir / "d.txt", other->recordLockBase | 0);
      // This first answer shows that the probe sees the lock; the 'f' after the unlock shows that
      // it was this lock and no other.
      ASSERT_EQ(probe.Ask(), 'l');
      c.run();
      EXPECT_EQ(probe.Ask(), 'l') << "the record lock of the other handle was dropped";
      EXPECT_EQ(UnLockOneRecord(other, 0, 1), 0);
      EXPECT_EQ(probe.Ask(), 'f');
    }
    EXPECT_EQ(VA_TxtClose(t), 1);
    // With the last handle on the data file closed, no postponed close may be left over.
    EXPECT_EQ(DeferredCloses(), 0u);
  }
}

TEST_F(AamOpen, CloseModeTwoDeletesOnlyExclusiveFiles) {
  VA_HANDLE h = Prep("d.txt", "d.aam");
  ASSERT_GT(h, 0);
  FCB* f = &reinterpret_cast<VaHandle*>(h)->fcb;
  // FhCloseA is called directly to pass the close mode, so the test itself must unlink and free
  // the handle afterwards. Otherwise TearDown would find it in the list and close it again.
  ASSERT_EQ(FhCloseA(f, 2), 0);
  EXPECT_NE(access((dir / "d.txt").c_str(), F_OK), 0);
  EXPECT_NE(access((dir / "d.aam").c_str(), F_OK), 0);
  UnlinkABlk(reinterpret_cast<VaHandle*>(h));
  FreeHandle(reinterpret_cast<VaHandle*>(h));
  h = Prep("d.txt", "d.aam", VA_OPEN_SHARE | VA_EOR_LF | VA_FIXED);
  ASSERT_GT(h, 0);
  f = &reinterpret_cast<VaHandle*>(h)->fcb;
  ASSERT_EQ(FhCloseA(f, 2), 0);
  EXPECT_EQ(access((dir / "d.txt").c_str(), F_OK), 0);
  EXPECT_EQ(access((dir / "d.aam").c_str(), F_OK), 0);
  UnlinkABlk(reinterpret_cast<VaHandle*>(h));
  FreeHandle(reinterpret_cast<VaHandle*>(h));
}

TEST_F(AamOpen, APrepareThatKeepsTheDataFindsItsRecordForm) {
  Put("d.txt", "abcdefghij\r\n");
  pGlobalFhData->optEorAuto = 1;
  // No record form is given here. With optEorAuto set it is taken from the data, which 0x400
  // keeps, and the CR LF found there is stored from bit 6 up in the header flags.
  VA_HANDLE h = Prep("d.txt", "d.aam", VA_OPEN_EXCL | VA_FIXED | 0x400);
  ASSERT_GT(h, 0);
  EXPECT_EQ(reinterpret_cast<VaHandle*>(h)->fcb.eorType, kEorCRLF);
  EXPECT_EQ(Slurp("d.txt"), "abcdefghij\r\n");
  EXPECT_EQ(Desc(h)->header.flags >> 6, kEorCRLF);
  ASSERT_EQ(VA_AamClose(h), 1);
  // The record form asked for must be the file's.
  EXPECT_EQ(Prep("d.txt", "d.aam", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED | 0x400), -19);
  EXPECT_EQ(Slurp("d.txt"), "abcdefghij\r\n");
  pGlobalFhData->optEorAuto = 0;
}

// The marker "@sql" in the index name sends the calls to the host's SQL layer instead of to files.
TEST_F(AamOpen, SqlTablesGoToTheHostsSqlLayer) {
  testhost::SetSqlMarker("@sql");
  VA_HANDLE h = Prep("d.txt", "t@sql");
  ASSERT_GT(h, 0);
  char buf[10];
  EXPECT_EQ(VA_AamRead(h, buf, sizeof buf, "01Fabc", 6), 1);
  EXPECT_EQ(VA_AamWrite(h, "abcde", 5), 11);
  EXPECT_EQ(VA_AamClose(h), 1);
  h = Open("t@sql");
  ASSERT_GT(h, 0);
  EXPECT_EQ(VA_AamReadKG(h, buf, sizeof buf), 1);
  // The list is in call order, and the reopen accounts for two entries, FhSqlIoAddUseOpen and
  // FhSqlOpenA. The second handle is still open here, so its close in TearDown is not part of the
  // list.
  const std::vector<std::string> want = {"FhSqlPrepA", "FhSqlReadA", "FhSqlWriteA", "FhSqlCloseA",
                                         "FhSqlIoAddUseOpen", "FhSqlOpenA", "FhSqlReadKG(next)"};
  EXPECT_EQ(testhost::SqlCalls(), want);
}

}  // namespace
