// The stand-alone host callbacks that need no open file: the list packers and
// unpacker, clear-on-over, end-of-record modes, name translation, the
// environment lookup over the ini file and the name-format conversion; and a
// start-up that fails on a configuration keyword.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/va_fixture.h"

using namespace zad::va;

namespace {

// Calls the host callbacks directly, with item lists and control blocks built by hand, and
// compares the words, buffers and return codes they leave. The fixture starts the library before
// each test, so the tests share the state of that start in gVaGlobal and gVaUser. Lookups are
// tested by writing the ini file and then asking. Settings taken over at start-up need the ini
// file written first, ZadAdezadActive set to 0 and a second ZadAdezadInit.
class VaHost : public zadtest::VaTest {
 protected:
  // A failed start is a fatal failure here, so the test body does not run on a library that is not
  // up.
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
  }
};

// A list mixes addresses, lengths and option words in one array, so a buffer address has to travel
// as an IoWord.
IoWord P(const void* p) { return reinterpret_cast<IoWord>(p); }

}  // namespace

TEST_F(VaHost, RemoteReadLstUnpacksTheReplyIntoTheFirstItem) {
  // The reply is a two-byte length, low byte first, then the data. 300 is 0x012C, so both length
  // bytes matter: 0x2C, then 0x01.
  uint8_t reply[2 + 300];
  reply[0] = 300 & 0xFF;
  reply[1] = 300 >> 8;
  for (int i = 0; i < 300; ++i) reply[2 + i] = static_cast<uint8_t>('a' + i % 26);
  FCB f{};
  // The count moved is the smaller of the room and the 300 reply bytes: room 99 gives 99, room 400
  // gives 300, room 0 gives 0.
  struct Case { bool mode, binary; uint32_t room; uint32_t want; } cases[] = {
      {false, false, 99, 99}, {true, false, 99, 99}, {false, true, 5, 5},
      {false, false, 400, 300}, {false, false, 0, 0}};
  for (auto c : cases) {
    char out[402];
    // The 'x' fill shows whether a byte after the data was written.
    memset(out, 'x', sizeof out);
    IoWord list[5];
    int i = 0;
    if (c.mode) list[i++] = 2;
    if (c.binary) list[i++] = kIoBinaryOn;
    list[i++] = P(out);
    list[i++] = c.room;
    list[i] = kIoEnd;
    EXPECT_EQ(RemoteReadLst(list, reply, &f), 0u);
    EXPECT_EQ(f.charsMoved, c.want);
    EXPECT_EQ(memcmp(out, reply + 2, c.want), 0);
    // In text mode a zero follows the data even when the room is full: room 99 puts it in out[99],
    // so the buffer needs one byte more than the room. Binary mode leaves that byte alone.
    EXPECT_EQ(out[c.want], c.binary ? 'x' : 0);
  }
}

TEST_F(VaHost, CompReadLstCopiesTheListWithItsEndWord) {
  char buf[20] = {};
  IoWord list[] = {kIoUpperOn, P(buf), 10, kIoEnd};
  uint32_t req[8];
  // The count goes in as the capacity of req in words and comes back as the words used, here
  // option, address, length and end word.
  uint32_t count = 8;
  CompReadLst(nullptr, list, req, &count);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(req[0], 5u);
  EXPECT_EQ(req[2], 10u);
  EXPECT_EQ(req[3], 0u);
  // A list that does not fit is not packed.
  count = 3;
  CompReadLst(nullptr, list, req, &count);
  EXPECT_EQ(count, 0u);
}

TEST_F(VaHost, CompWriteLstPacksTheFirstItem) {
  const char data[] = "hello";
  IoWord list[] = {P(data), 5, kIoEnd};
  uint32_t req[8];
  // The 0xEE fill proves that the zero padding and the zero end word are really written.
  memset(req, 0xEE, sizeof req);
  uint32_t count = 8;
  EXPECT_EQ(CompWriteLst(nullptr, list, req, &count, nullptr, 0), 0u);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(req[0], 0x00000603u);
  // The length 5 stands in both halves of this word. The data then takes req[2] and req[3], three
  // bytes of them padding, which puts the end word in req[4].
  EXPECT_EQ(req[1], 0x00050005u);
  EXPECT_EQ(memcmp(&req[2], "hello", 5), 0);
  // The last data word is padded with zero bytes.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&req[2])[5], 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&req[2])[7], 0);
  EXPECT_EQ(req[4], 0u);
  // The low 16 bits of the length word are the length.
  IoWord list2[] = {P(data), 0x10004, kIoEnd};
  count = 8;
  EXPECT_EQ(CompWriteLst(nullptr, list2, req, &count, nullptr, 0), 0u);
  EXPECT_EQ(req[1], 0x00040004u);
  EXPECT_EQ(count, 4u);
}

TEST_F(VaHost, CompWriteLstWithoutRoomAndNoBufferToGrow) {
  const char data[] = "hello";
  IoWord list[] = {P(data), 5, kIoEnd};
  uint32_t req[8];
  // "hello" needs five words: two ahead of the data, two of data and the end word. Four are too
  // few, and the null buffer argument leaves nothing to grow.
  uint32_t count = 4;
  errno = 0;
  EXPECT_EQ(CompWriteLst(nullptr, list, req, &count, nullptr, 0), 0x8Bu);
  EXPECT_EQ(errno, 1);
}

TEST_F(VaHost, ClearOnOverClearsTheFirstItem) {
  char a[4] = "abc", b[4] = "abc";
  IoWord l1[] = {P(a), 3, kIoEnd};
  // The leading 3 is an option word, which must be passed over to reach the item.
  IoWord l2[] = {3, P(b), 3, kIoEnd};
  IoWord l3[] = {kIoEnd};
  EXPECT_EQ(ClearOnOver(nullptr, l1), 0u);
  EXPECT_EQ(ClearOnOver(nullptr, l2), 0u);
  EXPECT_EQ(ClearOnOver(nullptr, l3), 0u);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(b[0], 0);
  // Only the first byte is zeroed, which makes the text empty; the rest stays.
  EXPECT_EQ(a[1], 'b');
}

TEST_F(VaHost, GetEorMode) {
  // At most one of the low four bits may be set. 0x41 still gives CR because 0x40 is ignored,
  // while 3 (1 and 2 together) is refused.
  struct Case { uint32_t opts; int32_t r; uint8_t type; } cases[] = {
      {0, 0, kEorLF},    {4, 0, kEorLF},     {1, 0, kEorCR},   {2, 0, kEorCRLF},
      {8, 0, kEorLFCR},  {0x41, 0, kEorCR},  {3, -35, 9},      {5, -35, 9},
      {0xF, -35, 9},     {6, -35, 9}};
  for (auto c : cases) {
    FCB f{};
    // 9 is a marker: a refused option must leave the type untouched.
    f.eorType = 9;
    errno = 0;
    EXPECT_EQ(GetEorMode(&f, c.opts), c.r) << c.opts;
    EXPECT_EQ(f.eorType, c.type) << c.opts;
    if (c.r) {
      EXPECT_EQ(errno, EPIPE);
    }
  }
}

TEST_F(VaHost, GetMsgFileNameFillsTheNameBuffer) {
  char name[] = "data/cust.txt";
  EXPECT_EQ(GetMsgFileName(nullptr, name, 0, 0, 1, 1), 0u);
  EXPECT_STREQ(gVaGlobal.nameBuf, "data/cust.txt");
  // 999 characters and the terminator make 1000 bytes, the longest name accepted.
  std::string fits(999, 'n'), over(1000, 'n');
  EXPECT_EQ(GetMsgFileName(nullptr, fits.data(), 0, 0, 0, 1), 0u);
  EXPECT_EQ(std::string(gVaGlobal.nameBuf), fits);
  EXPECT_EQ(GetMsgFileName(nullptr, over.data(), 0, 0, 0, 1), zad::kErrBadName);
  EXPECT_EQ(GetMsgFileName(nullptr, nullptr, 0, 0, 0, 1), zad::kErrBadName);
}

TEST_F(VaHost, XlatMfdFileNameChoosesTheDefaultExtension) {
  // Both index flags together select .prt, and a name with an extension keeps it. The $ name stays
  // bare only with flag 0x2000.
  struct Case { const char* name; uint32_t isi, aam, flags; const char* want; } cases[] = {
      {"cust", 0, 0, 0, "cust.txt"},   {"cust", 1, 0, 0, "cust.isi"},
      {"cust", 0, 1, 0, "cust.aam"},   {"cust", 1, 1, 0, "cust.prt"},
      {"cust.dat", 1, 0, 0, "cust.dat"}, {"$NOMACRO", 1, 0, 0x2000, "$NOMACRO"},
      {"$NOMACRO", 1, 0, 0, "$NOMACRO.isi"},
  };
  for (auto c : cases) {
    char dest[1000];
    EXPECT_EQ(XlatMfdFileName(nullptr, c.name, dest, c.isi, c.aam, c.flags), 0u) << c.name;
    EXPECT_STREQ(dest, c.want);
  }
  std::string longName(600, 'n');
  // The old text shows that a refused name empties the destination.
  char dest[1000] = "old";
  EXPECT_EQ(XlatMfdFileName(nullptr, longName.c_str(), dest, 0, 0, 0), 0x1Bu);
  EXPECT_STREQ(dest, "");
}

TEST_F(VaHost, OsGetEnvAsksTheIniFileFirst) {
  // The section name matches despite its blanks and capitals, and the same key under [other] must
  // not be taken.
  WriteIni("[other]\nVA_ONE = other\n[ Environment ]\nVA_ONE = from ini\n  VA_TWO=lead\n");
  setenv("VA_ONE", "from env", 1);
  setenv("VA_THREE", "env only", 1);
  EXPECT_STREQ(OsGetEnv("VA_ONE"), "from ini");
  EXPECT_STREQ(OsGetEnv("va_one"), "from ini");
  EXPECT_STREQ(OsGetEnv("VA_THREE"), "env only");
  EXPECT_EQ(OsGetEnv("VA_TWO"), nullptr);  // the key line has leading blanks
  EXPECT_EQ(OsGetEnv("VA_NOWHERE_AT_ALL"), nullptr);
  // GetEnv does not find the name although both the ini file and the environment have it.
  EXPECT_EQ(GetEnv("VA_ONE"), nullptr);
  unsetenv("VA_ONE");
  unsetenv("VA_THREE");
}

TEST_F(VaHost, OsGetEnvKeepsTheIniFileOfTheStart) {
  // The ini name became absolute at the start: another working directory
  // does not change the file that is asked.
  WriteIni("[environment]\nVA_KEY=here\n");
  zadtest::TempDir other;
  ASSERT_EQ(chdir(other.path().c_str()), 0);
  EXPECT_STREQ(OsGetEnv("VA_KEY"), "here");
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
}

TEST_F(VaHost, Pre87BFromTheIniFile) {
  WriteIni("[environment]\nVA_PRE87B=On\n");
  // The fixture's start ran before this ini text was written; clearing the flag makes the next
  // call start again and read it.
  ZadAdezadActive = 0;
  ASSERT_EQ(ZadAdezadInit(), 0);
  EXPECT_NE(gVaGlobal.apiOptions & kApiPre87B, 0u);
}

TEST_F(VaHost, KeywordsOfTheIniFileReachTheBlocks) {
  WriteIni("[environment]\nQOR_PATH=/a:/b\nQOR_EOR=crlf,noauto\nQOR_RDCLR=1\n");
  ZadAdezadActive = 0;
  ASSERT_EQ(ZadAdezadInit(), 0);
  ASSERT_NE(gVaUser.searchPath, nullptr);
  EXPECT_STREQ(gVaUser.searchPath, "/a:/b");
  EXPECT_EQ(gVaGlobal.defaultEor, kEorCRLF);
  EXPECT_EQ(gVaGlobal.optEorAuto, 0);
  EXPECT_EQ(gVaUser.clearOnOver, 1);
}

TEST_F(VaHost, AFailedKeywordPassFailsTheStartAndTheNextCallStartsAgain) {
  // The table file must hold 256 bytes; this one is a byte short.
  std::ofstream(dir / "short.tbl") << std::string(255, 'x');
  WriteIni("[environment]\nQOR_AAMUPPER=short.tbl\n");
  ZadAdezadActive = 0;
  EXPECT_EQ(ZadAdezadInit(), kVaKeywordsFailed);
  EXPECT_EQ(ZadAdezadActive, 0);
  // The failed start left the flag at 0, so LazyStart tries again and meets the same short file.
  EXPECT_EQ(LazyStart(), kVaKeywordsFailed);
  std::ofstream(dir / "short.tbl") << std::string(256, 'x');
  EXPECT_EQ(LazyStart(), 0);
  EXPECT_EQ(ZadAdezadActive, 1);
  ASSERT_NE(gVaGlobal.aamXlatTable, nullptr);
}

TEST_F(VaHost, Dpt2VorFormat) {
  // With a real directory "dir", dir/txt keeps its slash; data/txt has no such directory and
  // becomes data.txt.
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  setenv("QORVOL_DATA", "/srv/d", 1);
  setenv("QOR_SLASHED", "/srv/e/", 1);
  // The result is the new length, or 0 when the name does not fit: /srv/d/ledger has 13
  // characters, too many for a room of 10. A volume without a variable stays in the name.
  struct Case { const char* in; uint32_t room; const char* out; uint32_t r; } cases[] = {
      {"data/txt", 100, "data.txt", 8},
      {"dir/txt", 100, "dir/txt", 7},
      {"x.y/z", 100, "x.y.z", 5},
      {"a.b", 100, "a.b", 3},
      {"ledger/txt:DATA", 100, "/srv/d/ledger.txt", 17},
      {"ledger/txt:data", 100, "/srv/d/ledger.txt", 17},
      {"f:SLASHED", 100, "/srv/e/f", 8},
      {"ledger:DATA", 10, nullptr, 0},
      {"p/q:NOVOL", 100, "p.q:NOVOL", 9},
  };
  for (auto c : cases) {
    char name[200];
    strcpy(name, c.in);
    EXPECT_EQ(Dpt2VorFormat(name, c.room), c.r) << c.in;
    if (c.out) {
      EXPECT_STREQ(name, c.out) << c.in;
    }
  }
  unsetenv("QORVOL_DATA");
  unsetenv("QOR_SLASHED");
}
