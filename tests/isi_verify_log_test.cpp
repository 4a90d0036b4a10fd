// The ISI verify log: the log file's name, mode and link refusal, the texts of
// the entries and the sector dump, the error state kept across log writes,
// and the structural check of tree sectors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "index/isi/isi_desc.h"
#include "index/isi/isi_format.h"
#include "index/isi/isi_sector.h"
#include "testing/fixture.h"
#include "tests/names_env.h"

using namespace zad;

extern "C" {
// Holds the log directory as a prefix that already ends in '/', or an empty string when no
// directory is set. The file name is joined straight onto it.
extern char gFhLogPath[260];
extern char gFhLogName[260];
// Zero stands for a closed log here, and the tests read it to tell whether a call opened one.
extern int32_t gFhLogHand;
// Byte offset within the sector of the field that failed the tree check. A sound sector gives 0,
// and so does a bad DRN in entry 0, so the return code has to be read along with it.
extern uint32_t gFhLogOffset;
int32_t FhVerifyLogInit(void);
int32_t FhVerifyLogOpenEx(const char* name);
void FhVerifyLogClose(void);
int32_t FhVerifyLogData(IsiDescriptor* d, const char* text, uint32_t flags);
int32_t FhVerifyOpenAndLogData(IsiDescriptor* d, const char* text, uint32_t flags);
int32_t FhVerifyMfdOpenAndLogData(IsiDescriptor* d, const char* text, uint32_t flags,
                                  uint32_t posLow, uint32_t posHigh, uint32_t bytes);
int32_t FhVerifyLogSector(IsiDescriptor* d, const char* title, const uint8_t* data,
                          uint32_t length);
int32_t FhVerifyTreeSector(IsiDescriptor* d, const uint8_t* sector, uint32_t posLow,
                           uint32_t posHigh);
}

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. Tests that must
// know whether a log exists call stat instead.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process id in lower-case hex, padded to at least four digits: 31 gives "001f.log" and 70000
// gives "11170.log".
std::string PidLogName() {
  char n[32];
  snprintf(n, sizeof n, "%4.4x.log", static_cast<unsigned>(getpid()));
  return n;
}

// The members are public because the case table of TreeSectorChecks changes them from captureless
// lambdas, through a plain IsiVerifyLog pointer.
class IsiVerifyLog : public zadtest::LibTest {
 public:
  void SetUp() override {
    LibTest::SetUp();
    logDir = dir / "logs";
    mkdir(logDir.c_str(), 0777);
    // Set directly, with the closing '/', in the form FhVerifyLogInit leaves it.
    snprintf(gFhLogPath, sizeof gFhLogPath, "%s/", logDir.c_str());
    // An index file of 10 sectors.
    path = dir / "x.idx";
    // 10 sectors of 512 bytes make 5120, or 0x1400. This is the file size the full dump prints and
    // the bound that links and LGmax are tested against.
    std::vector<uint8_t> bytes(10 * kIsiSector, 0);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Zeroing has to come first, as it would wipe whatever the calls below store in the
    // descriptor.
    memset(&d, 0, sizeof d);
    IsiBindBuffers(&d);
    d.handle = open(path.c_str(), O_RDWR);
    ASSERT_GE(d.handle, 2);
    // The descriptor borrows the string's buffer, so path must not be changed or destroyed while d
    // is in use.
    d.name = path.data();
    // The 25 entries fill bytes 0 to 499, which puts the count at 500 and LGmax at 508, the
    // offsets the tree check reports.
    IsiSetKeyGeometry(&d, 8);  // entries of 20 bytes, 25 a sector
    IsiSetTags(&d, false);
    // With fixed records of 32 bytes, a sound DRN is a multiple of 32 and not beyond the 320 set
    // next.
    d.cbTxtOpSize = 32;
    d.nextSeqDRN = 320;
    MakeGoodSector();
  }
  void TearDown() override {
    // The log handle and path are globals that outlive the fixture, so both are reset here for the
    // next test.
    FhVerifyLogClose();
    // TearDown also runs when the assertion in SetUp fails, and the handle is then -1.
    if (d.handle >= 2) close(d.handle);
    gFhLogPath[0] = 0;
    LibTest::TearDown();
  }
  // Two entries and LGmax inside the file, every field sound.
  void MakeGoodSector() {
    // The links 1536 and 2560 and LGmax 2048 are sectors 3, 5 and 4 times 512, all below 5120. The
    // DRNs 32 and 64 lie on the 32-byte record grid.
    memset(s, 0, sizeof s);
    s[sec::kCount] = 2;
    St32(s + sec::kLGmax, 2048);
    Entry(0, 32, 1536, 0, 32);
    Entry(1, 64, 2560, 0, 32);
  }
  // Entry i starts at i * 20, so the length field of entry 1 is at 20 + 10 = 30. The key bytes and
  // the sector's entry count are left alone.
  void Entry(int i, uint32_t drn, uint32_t less, uint16_t dup, uint16_t len) {
    uint8_t* e = s + i * d.cbTotalKey;
    St32(e + sec::kEntDrn, drn);
    St32(e + sec::kEntLess, less);
    St16(e + sec::kEntDupId, dup);
    St16(e + sec::kEntRecLen, len);
  }
  // Sets the bit that gates the log and the tree check. NothingWithoutTheOption depends on it
  // being clear after SetUp.
  void VerifyOn() { blocks.g->options |= kOptIsiVerify; }
  std::string Log() { return Slurp(logDir + "/" + PidLogName()); }

  std::string logDir, path;
  IsiDescriptor d;
  uint8_t s[kIsiSector];
};

TEST_F(IsiVerifyLog, StartupReadsTheLogDirectory) {
  // The last case follows a set directory, so it also shows that an empty value clears the earlier
  // path.
  const struct {
    const char* value;
    const char* path;
  } cases[] = {{"/var/isilog", "/var/isilog/"}, {"/var/isilog/", "/var/isilog/"}, {"", ""}};
  zadtest::UseEnvTable(blocks.g.get());
  for (const auto& c : cases) {
    zadtest::EnvTable()["QOR_ISILOGPATH"] = c.value;
    FhVerifyLogInit();
    EXPECT_STREQ(gFhLogPath, c.path) << c.value;
  }
  // A directory too long for the path with its '/' is not used.
  zadtest::EnvTable()["QOR_ISILOGPATH"] = std::string(259, 'd');
  // 259 characters, the '/' and the closing zero need 261 bytes, one more than gFhLogPath has.
  FhVerifyLogInit();
  EXPECT_STREQ(gFhLogPath, "");
}

// Without the verify option nothing is opened and no sector is checked.
TEST_F(IsiVerifyLog, NothingWithoutTheOption) {
  // A count of 200 is far above the 25 that fit and would give code 10 with the option on, so a
  // result of 0 means the check did not run.
  s[sec::kCount] = 200;
  EXPECT_EQ(FhVerifyTreeSector(&d, s, 3072, 0), 0);
  EXPECT_EQ(FhVerifyOpenAndLogData(&d, "x: (I60)\r\n", kIsiLogDump), -1);
  EXPECT_EQ(FhVerifyLogData(&d, "y\r\n", 0), -1);
  EXPECT_EQ(gFhLogHand, 0);
  struct stat st;
  EXPECT_NE(stat((logDir + "/" + PidLogName()).c_str(), &st), 0);
}

// The log of the process is created for the owner alone, appended to, and
// an entry of the full dump holds every field in its order.
TEST_F(IsiVerifyLog, FullEntryTexts) {
  VerifyOn();
  d.mode = kModeShare | kModeShareNF;
  d.qSpinCntr = 0x1234;
  // The value needs more than 32 bits, and the dump shows just its low half, 0x00000200.
  d.qLFA = 0x100000200ull;
  d.pStack = 2;
  d.qStack[0] = 0x400;
  // Slot 17 lies well past pStack, which is 2, and is still expected in the dump.
  d.qStack[17] = 0xabc;
  d.Prev.qDataRecordNo = 0x40;
  d.Prev.duplicatID = 3;
  // The key holds a zero byte and a control byte. With cbKey at 4 the dump must write exactly
  // these first four bytes raw, neither stopping at the zero nor running on into the z's.
  memcpy(d.Prev.key, "ab\0\x01zzzzzz", 10);
  d.cbKey = 4;
  d.flags1 |= kId1NoDupKey;
  IsiHeader{d.header}.SetTxtRecLen(30);
  IsiHeader{d.header}.SetNextSeqDRN(0x140);
  ASSERT_EQ(FhVerifyOpenAndLogData(&d, "ReadSector: (I60)\r\n", kIsiLogDump), 0);
  EXPECT_EQ(std::string(gFhLogName), logDir + "/" + PidLogName());
  FhVerifyLogClose();
  EXPECT_EQ(gFhLogHand, 0);
  struct stat st;
  ASSERT_EQ(stat(gFhLogName, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string log = Log();
  char pid[64], handle[80];
  snprintf(pid, sizeof pid, "Process ID                   = '0x%08x'\r\n",
           static_cast<unsigned>(getpid()));
  snprintf(handle, sizeof handle, "IsiHandle                    = '0x%016llx'\r\n",
           static_cast<unsigned long long>(d.handle));
  // Fragments expected in this order. Text that varies or is not spelled out, such as the date and
  // the stack slots between 0 and 17, falls in the gaps between them.
  const std::string lines[] = {
      "=============================================================\r\nDate: ",
      pid,
      "FileName                     = '" + path + "'\r\n",
      "Copy of ISI FILE             = 'Not Copied!'\r\n",
      handle,
      "                                Exclusive Share Read ShareNF\r\n"
      "Open Mode                    =  0         1     0    1\r\n"
      "qSpinCntr                    = '0x00001234'\r\n"
      "qLFA                         = '0x00000200'\r\n"
      "NextSeqDRN                   = '0x00000140\r\n"
      "cbKey                        = '4'\r\n"
      "cbTotalKey                   = '20'\r\n"
      "cKeysPerSector               = '25'\r\n"
      "cbTxtOpSize                  = '32'\r\n"
      "pStack                       = '2'\r\n"
      "qStack[00]                   = '0x00000400'\r\n",
      "qStack[17]                   = '0x00000abc'\r\n"
      "Prev.qDataRecordNo           = '0x00000040'\r\n"
      "Prev.qLessThanSector         = '0x00000000'\r\n"
      "Prev.duplicatID              = '0x0003'\r\n"
      "Prev.cRecordLength           = '0x0000'\r\n",
      std::string("Prev.key                     = '") + std::string("ab\0\x01", 4) + "'\r\n" +
          "NoDupKey                     = '1'\r\n"
          "HeaderBuffer->TxtRecLen      = '30'\r\n",
      "HeaderBuffer->NextSeqDRN     = '0x00000140'\r\n",
      "HeaderBuffer->SpinCntr       = '0x00000000'\r\n"
      "ISI FILE SIZE                = '0x00001400'\r\n"
      "ReadSector: (I60)\r\n",
  };
  size_t at = 0;
  for (const std::string& l : lines) {
    // Each search starts where the last match ended, which is what enforces the order.
    size_t found = log.find(l, at);
    ASSERT_NE(found, std::string::npos) << l << "\nin\n" << log;
    at = found + l.size();
  }
  // The last fragment must end the log, so nothing may follow the caller's text.
  EXPECT_EQ(at, log.size());

  // A second failure appends; flags 5 leave the descriptor fields out and 0
  // writes the text alone.
  ASSERT_EQ(FhVerifyOpenAndLogData(&d, "second\r\n", kIsiLogBrief), 0);
  ASSERT_EQ(FhVerifyLogData(&d, "third\r\n", kIsiLogText), 0);
  FhVerifyLogClose();
  const std::string more = Log();
  ASSERT_EQ(more.substr(0, log.size()), log);
  const std::string tail = more.substr(log.size());
  EXPECT_EQ(tail.find("Open Mode"), std::string::npos);
  EXPECT_NE(tail.find(handle), std::string::npos);
  // The two texts are 8 and 7 bytes long. Finding them side by side shows that the text-only write
  // put no header between them.
  EXPECT_EQ(tail.substr(tail.size() - 15), "second\r\nthird\r\n");
}

// The log is never opened through a symbolic link.
TEST_F(IsiVerifyLog, SymbolicLinkIsRefused) {
  VerifyOn();
  const std::string target = dir / "victim";
  // The target exists and has content, so a log opened through the link would show up as a changed
  // file.
  std::ofstream(target) << "keep";
  ASSERT_EQ(symlink(target.c_str(), (logDir + "/" + PidLogName()).c_str()), 0);
  EXPECT_EQ(FhVerifyOpenAndLogData(&d, "x\r\n", kIsiLogDump), -1);
  EXPECT_EQ(gFhLogHand, 0);
  EXPECT_EQ(Slurp(target), "keep");
}

TEST_F(IsiVerifyLog, SectorDumpLines) {
  VerifyOn();
  // A null name selects the process's own log file, the one Log() reads.
  ASSERT_EQ(FhVerifyLogOpenEx(nullptr), 0);
  uint8_t data[20];
  // The bytes run from 0x1f to 0x2e, then 'A', then 0x30 to 0x32. 0x1f is just below the printable
  // range and shows as '.', while 0x2e is a real '.'. The last four bytes make a short row, which
  // is not padded out to the text column.
  for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(i == 16 ? 'A' : 0x1f + i);
  ASSERT_EQ(FhVerifyLogSector(&d, "T\r\n", data, 20), 0);
  FhVerifyLogClose();
  EXPECT_EQ(Log(),
            "T\r\n"
            "1f 20 21 22 23 24 25 26   27 28 29 2a 2b 2c 2d 2e   ..!\"#$%&'()*+,-.\r\n"
            "41 30 31 32   A012\r\n");
}

// Opening, closing and dumping leave errno, the host error number, the last
// operating-system error and the extended error text as they were.
TEST_F(IsiVerifyLog, ErrorStateIsKept) {
  VerifyOn();
  // Static, because the global block keeps its address after the test body ends, while TearDown
  // still closes the log.
  static int32_t cell = 0;
  blocks.g->errCell = &cell;
  const uint8_t data[4] = {1, 2, 3, 4};
  // The steps depend on their order: step 0 opens the log that steps 1 and 2 write to, and the
  // last one closes it. The four values are set afresh before each step, so a failure points to
  // the call that caused it.
  for (int step = 0; step < 4; ++step) {
    cell = 77;
    blocks.g->lastOsError = 13;
    strcpy(blocks.g->extErrorText, "SECRD:00000200h");
    errno = EIO;
    switch (step) {
      case 0: FhVerifyOpenAndLogData(&d, "x\r\n", kIsiLogDump); break;
      case 1: FhVerifyLogSector(&d, "t\r\n", data, 4); break;
      case 2: FhVerifyLogData(&d, "y\r\n", kIsiLogBrief); break;
      default: FhVerifyLogClose(); break;
    }
    // errno is checked first, before another library call can change it.
    EXPECT_EQ(errno, EIO) << step;
    EXPECT_EQ(cell, 77) << step;
    EXPECT_EQ(blocks.g->lastOsError, 13) << step;
    EXPECT_STREQ(blocks.g->extErrorText, "SECRD:00000200h") << step;
  }
}

// A read at 0 that returned a redirect file writes nothing, unless the
// library runs in local mode.
TEST_F(IsiVerifyLog, RedirectReadIsNoFailure) {
  VerifyOn();
  // At position 0, reads of 772 and 364 bytes are skipped, but one of 500 is logged. The last case
  // has a low half of 0 and a high half of 1, so both halves must be zero for the skip.
  const struct {
    uint32_t low, high, bytes;
    uint8_t local;
    bool logged;
  } cases[] = {{0, 0, 772, 0, false}, {0, 0, 364, 0, false}, {0, 0, 772, 1, true},
               {512, 0, 772, 0, true}, {0, 0, 500, 0, true},  {0, 1, 364, 0, true}};
  for (const auto& c : cases) {
    blocks.g->localMode = c.local;
    // A log left open by the case before would make gFhLogHand nonzero even where nothing is
    // logged.
    FhVerifyLogClose();
    unlink((logDir + "/" + PidLogName()).c_str());
    // The result is 0 whether the entry is written or skipped, so the handle is what tells the two
    // apart.
    EXPECT_EQ(FhVerifyMfdOpenAndLogData(&d, "m\r\n", kIsiLogDump, c.low, c.high, c.bytes), 0);
    EXPECT_EQ(gFhLogHand != 0, c.logged) << c.low << " " << c.bytes;
  }
  blocks.g->localMode = 0;
}

// The first failing test of the tree check gives its code and offset.
TEST_F(IsiVerifyLog, TreeSectorChecks) {
  VerifyOn();
  struct Case {
    const char* what;
    void (*change)(IsiVerifyLog* t);
    uint32_t position;
    int32_t code;
    uint32_t offset;
  };
  // Offsets follow the layout: 500 is the count, 508 LGmax, and 20, 24 and 30 are the DRN, link
  // and length of entry 1.
  const Case cases[] = {
      {"sound", [](IsiVerifyLog*) {}, 3072, 0, 0},
      {"count above the sector's room", [](IsiVerifyLog* t) { t->s[sec::kCount] = 26; }, 3072, 10, 500},
      {"empty inner sector", [](IsiVerifyLog* t) { t->s[sec::kCount] = 0; }, 3072, 11, 500},
      {"empty root", [](IsiVerifyLog* t) { t->s[sec::kCount] = 0; }, 1024, 0, 0},
      {"LGmax at the end", [](IsiVerifyLog* t) { St32(t->s + sec::kLGmax, 5120); }, 3072, 15, 508},
      {"LGmax off the grid", [](IsiVerifyLog* t) { St32(t->s + sec::kLGmax, 2049); }, 3072, 16, 508},
      {"DRN beyond NextSeqDRN", [](IsiVerifyLog* t) { t->Entry(0, 352, 1536, 0, 32); }, 3072, 20, 0},
      {"DRN off the record grid", [](IsiVerifyLog* t) { t->Entry(1, 65, 2560, 0, 32); }, 3072, 21, 20},
      {"link at the end", [](IsiVerifyLog* t) { t->Entry(0, 32, 5120, 0, 32); }, 3072, 22, 4},
      {"link off the grid", [](IsiVerifyLog* t) { t->Entry(1, 64, 2561, 0, 32); }, 3072, 23, 24},
      {"duplicate id without duplicates",
       [](IsiVerifyLog* t) {
         // The same id of 1 is accepted two lines down, where this flag is clear.
         t->d.flags1 |= kId1NoDupKey;
         t->Entry(0, 32, 1536, 1, 32);
       },
       3072, 24, 8},
      {"duplicate id with duplicates", [](IsiVerifyLog* t) { t->Entry(0, 32, 1536, 1, 32); }, 3072, 0, 0},
      {"record too long", [](IsiVerifyLog* t) { t->Entry(0, 32, 1536, 0, 33); }, 3072, 25, 10},
      {"fixed record of another length", [](IsiVerifyLog* t) { t->Entry(1, 64, 2560, 0, 31); }, 3072, 26, 30},
      {"variable records",
       [](IsiVerifyLog* t) {
         // Variable records lift both fixed-size rules: DRN 33 is off the 32-byte grid and length
         // 5 is not 32, yet the sector is sound.
         IsiHeader{t->d.header}.SetFlag1(kIsiF1Variable);
         t->Entry(0, 33, 1536, 0, 5);
       },
       3072, 0, 0},
      {"entries in order",
       [](IsiVerifyLog* t) {
         // Both entries are bad: entry 0 by its length (code 25), entry 1 by a DRN beyond 320
         // (code 20). Getting 25 shows that one entry is tested in full before the next.
         t->Entry(0, 32, 1536, 0, 33);
         t->Entry(1, 999, 2560, 0, 32);
       },
       3072, 25, 10},
      {"sector mode: LGmax 5 of 10 sectors",
       [](IsiVerifyLog* t) {
         // Positions now count sectors, so 5, 3 and 4 are valid though none is a multiple of 512,
         // and DRN 33 passes as well.
         IsiSetTags(&t->d, true);
         St32(t->s + sec::kLGmax, 5);
         t->Entry(0, 33, 3, 0, 32);
         t->Entry(1, 64, 4, 0, 32);
       },
       3072, 0, 0},
      {"sector mode: LGmax at the end",
       [](IsiVerifyLog* t) {
         IsiSetTags(&t->d, true);
         // Sectors number from 0 to 9, so 10 is the end of the file, just as 5120 is in byte mode.
         St32(t->s + sec::kLGmax, 10);
         t->Entry(0, 32, 3, 0, 32);
         t->Entry(1, 64, 4, 0, 32);
       },
       3072, 15, 508},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases change the sector, the tags and both flag fields, so all are put back before each one.
    MakeGoodSector();
    IsiSetTags(&d, false);
    d.flags1 = 0;
    IsiHeader{d.header}.SetFlag1(0);
    c.change(this);
    // The file position is parked at 100, neither the start nor the end, so that a seek the check
    // fails to undo would be noticed.
    const off_t before = lseek(d.handle, 100, SEEK_SET);
    EXPECT_EQ(FhVerifyTreeSector(&d, s, c.position, 0), c.code);
    EXPECT_EQ(gFhLogOffset, c.offset);
    EXPECT_EQ(lseek(d.handle, 0, SEEK_CUR), before);
  }
}

}  // namespace
