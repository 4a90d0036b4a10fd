// The record reader and writer over real text files, and the VA_ text calls
// where the C test program cannot look: the FCB behind a handle, the options
// handed to the layers below, memory and descriptors after failures.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "tests/va_fixture.h"

using namespace zad::va;

namespace {

IoWord P(const void* p) { return reinterpret_cast<IoWord>(p); }

class VaTxt : public zadtest::VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
  }
  void TearDown() override {
    while (gVaFirstTxt) VA_TxtClose(reinterpret_cast<intptr_t>(gVaFirstTxt));
    VaTest::TearDown();
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
  }
  // Opens an existing file exclusively (LF records) and gives its FCB.
  FCB* Open(const std::string& name, uint32_t opts = VA_OPEN_EXCL | VA_EOR_LF,
            uint16_t recLen = 0) {
    h_ = VA_TxtOpen(name.c_str(), static_cast<int32_t>(name.size()), opts, recLen);
    EXPECT_GT(h_, 0);
    return h_ > 0 ? &reinterpret_cast<VaHandle*>(h_)->fcb : nullptr;
  }
  FCB* Prep(const std::string& name, uint32_t opts = VA_OPEN_EXCL | VA_EOR_LF,
            uint16_t recLen = 0) {
    h_ = VA_TxtPrep(name.c_str(), static_cast<int32_t>(name.size()), opts, recLen);
    EXPECT_GT(h_, 0);
    return h_ > 0 ? &reinterpret_cast<VaHandle*>(h_)->fcb : nullptr;
  }
  uint16_t ReadNext(FCB* f, IoWord* list) {
    f->recordNumber = kRecNext;
    return FhTextRead(f, list, 0);
  }
  uint16_t WriteNext(FCB* f, IoWord* list) {
    f->recordNumber = kRecNext;
    return FhWriteD(f, list);
  }
  VA_HANDLE h_ = 0;
};

}  // namespace

TEST_F(VaTxt, ReadItemsTakeAtMostTheirLengthAndANul) {
  Write("r.txt", std::string(25, 'a') + "\nbcd\nefghijk\nxyz\n");
  FCB* f = Open("r.txt");
  ASSERT_NE(f, nullptr);
  char buf[32];
  memset(buf, 'x', sizeof buf);
  IoWord l1[] = {P(buf), 10, kIoEnd};
  ASSERT_EQ(ReadNext(f, l1), 0);
  EXPECT_EQ(std::string(buf), std::string(10, 'a'));
  EXPECT_EQ(f->charsMoved, 10);
  // The rest of the record was passed over.
  memset(buf, 'x', sizeof buf);
  IoWord l0[] = {P(buf), 0, kIoEnd};
  ASSERT_EQ(ReadNext(f, l0), 0);
  EXPECT_EQ(buf[0], 0);  // a length of 0 stores only the NUL
  EXPECT_EQ(buf[1], 'x');
  EXPECT_EQ(f->charsMoved, 0);
  // Binary: five bytes, no NUL behind them.
  memset(buf, 'x', sizeof buf);
  IoWord lb[] = {kIoBinaryOn, P(buf), 5, kIoBinaryOff, kIoEnd};
  ASSERT_EQ(ReadNext(f, lb), 0);
  EXPECT_EQ(std::string(buf, 6), "efghix");
  EXPECT_EQ(pGlobalU->listMode, 0);
  // Two items share one record.
  char a[8], b[8];
  IoWord l2[] = {P(a), 2, P(b), 5, kIoEnd};
  ASSERT_EQ(ReadNext(f, l2), 0);
  EXPECT_STREQ(a, "xy");
  EXPECT_STREQ(b, "z");
  EXPECT_EQ(f->charsMoved, 3);
}

TEST_F(VaTxt, AReadListEndedByOneKeepsTheRecordOpen) {
  Write("k.txt", "abcdefghij\nnext\n");
  FCB* f = Open("k.txt");
  ASSERT_NE(f, nullptr);
  char buf[32];
  IoWord l1[] = {P(buf), 4, kIoKeepOpen};
  ASSERT_EQ(ReadNext(f, l1), 0);
  EXPECT_STREQ(buf, "abcd");
  IoWord l2[] = {P(buf), 30, kIoEnd};
  ASSERT_EQ(ReadNext(f, l2), 0);
  EXPECT_STREQ(buf, "efghij");
  ASSERT_EQ(ReadNext(f, l2), 0);
  EXPECT_STREQ(buf, "next");
}

TEST_F(VaTxt, UpperCasingLastsForItsListOnly) {
  Write("u.txt", "abc\ndef\n");
  FCB* f = Open("u.txt");
  ASSERT_NE(f, nullptr);
  char buf[16];
  IoWord l1[] = {kIoUpperOn, P(buf), 10, kIoEnd};
  ASSERT_EQ(ReadNext(f, l1), 0);
  EXPECT_STREQ(buf, "ABC");
  IoWord l2[] = {P(buf), 10, kIoEnd};
  ASSERT_EQ(ReadNext(f, l2), 0);
  EXPECT_STREQ(buf, "def");
}

TEST_F(VaTxt, WriteListsEndOrKeepTheRecord) {
  FCB* f = Prep("w.txt");
  ASSERT_NE(f, nullptr);
  IoWord l1[] = {P("abcd"), 4, kIoKeepOpen};
  ASSERT_EQ(WriteNext(f, l1), 0);
  IoWord l2[] = {P("ef"), 2, kIoEnd};
  ASSERT_EQ(WriteNext(f, l2), 0);
  // Upper-casing, and words that are no writer's words.
  IoWord l3[] = {kIoUpperOn, P("gh"), 2, kIoUpperOff, kIoBinaryOn, P("ij"), 2, kIoEnd};
  ASSERT_EQ(WriteNext(f, l3), 0);
  EXPECT_EQ(f->charsMoved, 4);
  ASSERT_EQ(VA_TxtClose(h_), 1);
  EXPECT_EQ(Read("w.txt"), "abcdef\nGHij\n");
}

TEST_F(VaTxt, SpaceCompressionOnlyWhereTheFileAllowsIt) {
  struct Case { uint32_t opts; const char* want; } cases[] = {
      {0, "a       b\n"}, {VA_COMPRESS, "a\tb\n"}};
  for (auto c : cases) {
    FCB* f = Prep("c.txt", VA_OPEN_EXCL | VA_EOR_LF | c.opts);
    ASSERT_NE(f, nullptr);
    IoWord l[] = {kIoCompOn, P("a       b"), 9, kIoEnd};
    ASSERT_EQ(WriteNext(f, l), 0);
    ASSERT_EQ(VA_TxtClose(h_), 1);
    EXPECT_EQ(Read("c.txt"), c.want);
    unlink((dir / "c.txt").c_str());
  }
}

TEST_F(VaTxt, ARecordThatDoesNotFitIsReportedWhenTheHostAsks) {
  FCB* f = Prep("o.txt", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 4);
  ASSERT_NE(f, nullptr);
  IoWord l[] = {P("abcdef"), 6, kIoEnd};
  ASSERT_EQ(WriteNext(f, l), 0);  // cut to the record length
  pGlobalU->overflowError = 1;
  EXPECT_EQ(WriteNext(f, l), 0x71);
  pGlobalU->overflowError = 0;
}

TEST_F(VaTxt, TheVaOnlyOptionsAreNotPassedOn) {
  // 0x1000 means fixed length here; below it would keep the file out of
  // transactions. 0x2000 means space compression allowed.
  Write("t.txt", "");
  FCB* f = Open("t.txt", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 8);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->flagsB & kFbFixed, 0);
  EXPECT_EQ(f->flagsA & kFaFileCompressed, 0);
  EXPECT_EQ(f->flagsG & kFgNoTrans, 0);
  EXPECT_EQ(f->blockLen, 9);  // the record and its LF
  ASSERT_EQ(VA_TxtClose(h_), 1);
  f = Open("t.txt", VA_OPEN_EXCL | VA_EOR_LF | VA_COMPRESS);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->flagsB & kFbFixed, 0);
  EXPECT_NE(f->flagsA & kFaFileCompressed, 0);
  EXPECT_EQ(f->flagsG & kFgNoTrans, 0);
}

TEST_F(VaTxt, ALastRecordWithoutItsMarkIsStillARecord) {
  Write("n.txt", "abc\ndef");
  Open("n.txt");
  char buf[16];
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, -1), 4);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, -1), 4);
  EXPECT_STREQ(buf, "def");
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, -1), 0);
  EXPECT_STREQ(buf, "");
  // Also when the buffer takes none of its characters.
  ASSERT_EQ(VA_RepositFile(h_, 0, 0), 1);
  EXPECT_EQ(VA_TxtRead(h_, nullptr, 0, -1), 1);
  EXPECT_EQ(VA_TxtRead(h_, nullptr, 0, -1), 1);
  EXPECT_EQ(VA_TxtRead(h_, nullptr, 0, -1), 0);
  // The previous record before the first is no record either.
  ASSERT_EQ(VA_RepositFile(h_, 0, 0), 1);
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, VA_POS_PREV), 0);
}

TEST_F(VaTxt, PrepareAndCloseForgetTheLastRecordFcbOpenKeepsIt) {
  // An FCB that a later INSERT could take as the one last read or written.
  FCB other{};
  Write("l.txt", "abc\n");
  pGlobalU->lastRecFcb = &other;
  VA_HANDLE h = VA_TxtOpen("l.txt", 5, VA_OPEN_EXCL, 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(pGlobalU->lastRecFcb, &other);
  VA_HANDLE p = VA_TxtPrep("l2.txt", 6, VA_OPEN_EXCL, 0);
  ASSERT_GT(p, 0);
  EXPECT_EQ(pGlobalU->lastRecFcb, nullptr);
  pGlobalU->lastRecFcb = &other;
  EXPECT_EQ(VA_TxtClose(h), 1);
  EXPECT_EQ(pGlobalU->lastRecFcb, nullptr);
  EXPECT_EQ(VA_TxtClose(p), 1);
}

TEST_F(VaTxt, ReadsClearTheFirstByteUnlessPre87B) {
  // A deleted record fails the read before a character is stored.
  Write("p.txt", std::string(5, '\0') + "cd  \n");
  Open("p.txt", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 4);
  char buf[8] = "old";
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, 0), -44);
  EXPECT_STREQ(buf, "");
  gVaGlobal.apiOptions |= kApiPre87B;
  strcpy(buf, "old");
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, 0), -44);
  EXPECT_STREQ(buf, "old");
  gVaGlobal.apiOptions &= ~kApiPre87B;
}

TEST_F(VaTxt, DeleteLastTakesTheRecordLastReadOrWritten) {
  Write("e.txt", "aa  \nbb  \ncc  \ndd  \n");
  const std::string del(5, '\0');
  Open("e.txt", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 4);
  char buf[8];
  // The record read in sequence, not the one behind it.
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, -1), 5);
  EXPECT_EQ(VA_TxtDeleteLast(h_), 1);
  EXPECT_EQ(VA_TxtDeleteLast(h_), -34);  // nothing read since
  // A sequential read passes over the deleted record; the one it gives goes.
  ASSERT_EQ(VA_RepositFile(h_, 0, 0), 1);
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, -1), 5);
  EXPECT_STREQ(buf, "bb  ");
  EXPECT_EQ(VA_TxtDeleteLast(h_), 1);
  // The record just written.
  EXPECT_EQ(VA_TxtWrite(h_, "DD", 2, 3), 2);
  EXPECT_EQ(VA_TxtDeleteLast(h_), 1);
  // A failed read leaves no record to delete.
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, 0), -44);
  EXPECT_EQ(VA_TxtDeleteLast(h_), -34);
  ASSERT_EQ(VA_TxtClose(h_), 1);
  EXPECT_EQ(Read("e.txt"), del + del + "cc  \n" + del);
  // A file opened for reading refuses it, a file of variable-length records
  // too; neither loses a record.
  struct Case { uint32_t opts; uint16_t recLen; int32_t want; } cases[] = {
      {VA_OPEN_READ | VA_EOR_LF | VA_FIXED, 4, -26}, {VA_OPEN_EXCL | VA_EOR_LF, 0, -66}};
  for (auto c : cases) {
    Open("e.txt", c.opts, c.recLen);
    EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, -1), 5);
    EXPECT_STREQ(buf, "cc  ");
    EXPECT_EQ(VA_TxtDeleteLast(h_), c.want);
    ASSERT_EQ(VA_TxtClose(h_), 1);
    EXPECT_EQ(Read("e.txt"), del + del + "cc  \n" + del);
  }
}

TEST_F(VaTxt, DeleteLastWithoutARecordReadIsRefused) {
  FCB* f = Prep("d.txt", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 4);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(VA_TxtDeleteLast(h_), -34);
  EXPECT_EQ(VA_TxtWrite(h_, "ab", 2, 0), 2);
  EXPECT_EQ(VA_TxtWrite(h_, "cd", 2, 1), 2);
  char buf[8];
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, 0), 5);
  EXPECT_EQ(VA_TxtDeleteLast(h_), 1);
  ASSERT_EQ(VA_TxtClose(h_), 1);
  EXPECT_EQ(Read("d.txt"), std::string(5, '\0') + "cd  \n");
}

TEST_F(VaTxt, FailedOpensLeaveNothingBehind) {
  int64_t live = testhost::LiveBytes();
  int fdBefore = dup(0);
  close(fdBefore);
  EXPECT_EQ(VA_TxtOpen("nope.txt", 8, 0, 0), -3);
  EXPECT_EQ(VA_GetErrorSubCode(), ENOENT);
  // An end-of-record form that differs from the one asked for.
  Write("crlf.txt", "ab\r\ncd\r\n");
  gVaGlobal.optEorAuto = 1;
  EXPECT_EQ(VA_TxtOpen("crlf.txt", 8, VA_EOR_LF, 0), -19);
  gVaGlobal.optEorAuto = 0;
  // No memory for the handle.
  testhost::FailMallocAt(1);
  EXPECT_EQ(VA_TxtOpen("crlf.txt", 8, VA_EOR_CRLF, 0), -25);
  testhost::FailMallocAt(0);
  EXPECT_EQ(gVaFirstTxt, nullptr);
  EXPECT_EQ(testhost::LiveBytes(), live);
  int fdAfter = dup(0);
  close(fdAfter);
  EXPECT_EQ(fdAfter, fdBefore);
}

TEST_F(VaTxt, AFailedCloseIsReportedAndTheHandleReleased) {
  FCB* f = Prep("x.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(VA_TxtWrite(h_, "ab", 2, -1), 2);
  // The descriptor goes away behind the library's back.
  close(f->descriptor);
  EXPECT_LT(VA_TxtClose(h_), 0);
  EXPECT_EQ(FindDBlk(h_), nullptr);
  EXPECT_EQ(VA_TxtRead(h_, nullptr, 0, -1), kVaBadHandle);
}

TEST_F(VaTxt, AFailedCloseOfAFileOpenedForReadingIsReported) {
  Write("ro.txt", "abc\n");
  FCB* f = Open("ro.txt", VA_OPEN_READ | VA_EOR_LF);
  ASSERT_NE(f, nullptr);
  close(f->descriptor);
  EXPECT_EQ(VA_TxtClose(h_), kVaOtherError);
  EXPECT_EQ(FindDBlk(h_), nullptr);
}

TEST_F(VaTxt, HandlesOfOneKindAreNoHandlesOfAnother) {
  Write("h.txt", "abc\n");
  Open("h.txt");
  char buf[8];
  EXPECT_EQ(VA_TxtRead(h_, buf, sizeof buf, -1), 4);
  EXPECT_EQ(FindIBlk(h_), nullptr);
  EXPECT_EQ(FindABlk(h_), nullptr);
  // A stale handle: closed, then its memory given out again.
  VA_HANDLE old = h_;
  ASSERT_EQ(VA_TxtClose(old), 1);
  EXPECT_EQ(VA_TxtRead(old, buf, sizeof buf, 0), kVaBadHandle);
  EXPECT_EQ(VA_TxtWrite(old, "ab", 2, 0), kVaBadHandle);
  EXPECT_EQ(VA_TxtDeleteLast(old), kVaBadHandle);
  EXPECT_EQ(VA_PositEndOfFile(old), kVaBadHandle);
  EXPECT_EQ(VA_WriteEndOfFile32(old, 0), kVaBadHandle);
  EXPECT_EQ(VA_Flush(old), kVaBadHandle);
  EXPECT_EQ(VA_TxtClose(old), kVaBadHandle);
}

// Random writes, reads, deletes and reopens of a fixed-length file through the
// VA_ calls, against a model of its records (an absent record is deleted).
TEST_F(VaTxt, RandomOperationsAgreeWithAModel) {
  constexpr int kLen = 8;
  std::mt19937 rng(20261221);
  std::vector<std::optional<std::string>> model;
  auto pad = [](std::string s) { return s + std::string(kLen - s.size(), ' '); };
  auto reopen = [&] {
    if (h_ > 0) {
      ASSERT_EQ(VA_TxtClose(h_), 1);
    }
    Open("m.txt", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, kLen);
  };
  Write("m.txt", "");
  reopen();
  int lastRead = -1;
  char buf[32];
  for (int step = 0; step < 3000; ++step) {
    int count = static_cast<int>(model.size());
    int op = static_cast<int>(rng() % 10);
    SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
    if (op < 4) {  // write a record by number, in the file or just behind it
      int n = static_cast<int>(rng() % (count + 1));
      std::string s;
      for (int i = 2 + static_cast<int>(rng() % (kLen - 1)); i > 0; --i)
        s += static_cast<char>('a' + rng() % 26);
      ASSERT_EQ(VA_TxtWrite(h_, s.data(), static_cast<int32_t>(s.size()), n),
                static_cast<int32_t>(s.size()));
      if (n == count) model.emplace_back();
      model[n] = pad(s);
      lastRead = n;  // the record written is the one DeleteLast takes
    } else if (op < 7) {  // read by number
      int n = static_cast<int>(rng() % (count + 2));
      int32_t r = VA_TxtRead(h_, buf, sizeof buf, n);
      if (n >= count) {
        ASSERT_EQ(r, 0);
        lastRead = -1;
      } else if (!model[n]) {
        ASSERT_EQ(r, -44);
        lastRead = -1;
      } else {
        ASSERT_EQ(r, kLen + 1);
        ASSERT_EQ(std::string(buf), *model[n]);
        lastRead = n;
      }
    } else if (op < 8) {  // delete by number
      int n = static_cast<int>(rng() % (count + 2));
      ASSERT_EQ(VA_TxtDelete(h_, n), n < count ? 1 : -68);
      if (n < count) model[n].reset();
      lastRead = -1;
    } else if (op < 9) {  // delete the record last read or written
      ASSERT_EQ(VA_TxtDeleteLast(h_), lastRead < 0 ? -34 : 1);
      if (lastRead >= 0) model[lastRead].reset();
      lastRead = -1;
    } else if (rng() % 2) {  // from a record on, a few records in sequence
      int n = static_cast<int>(rng() % (count + 1));
      ASSERT_EQ(VA_RepositFile(h_, n, 2), 1);
      lastRead = -1;
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
        while (n < count && !model[n]) ++n;  // deleted records are passed over
        int32_t r = VA_TxtRead(h_, buf, sizeof buf, -1);
        if (n >= count) {
          ASSERT_EQ(r, 0);
          lastRead = -1;
          break;
        }
        ASSERT_EQ(r, kLen + 1);
        ASSERT_EQ(std::string(buf), *model[n]);
        lastRead = n++;
      }
    } else {  // reopen and read everything in sequence
      reopen();
      for (const auto& rec : model) {
        if (!rec) continue;
        ASSERT_EQ(VA_TxtRead(h_, buf, sizeof buf, -1), kLen + 1);
        ASSERT_EQ(std::string(buf), *rec);
      }
      ASSERT_EQ(VA_TxtRead(h_, buf, sizeof buf, -1), 0);
      lastRead = -1;
    }
  }
  ASSERT_EQ(VA_TxtClose(h_), 1);
  std::string want;
  for (const auto& rec : model) want += rec ? *rec + "\n" : std::string(kLen + 1, '\0');
  EXPECT_EQ(Read("m.txt"), want);
}
