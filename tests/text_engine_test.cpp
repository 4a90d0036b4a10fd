// The text record engine: the bytes on disk after writes of every
// end-of-record form with fixed and variable records and space compression,
// reads back, marks split across blocks, TAB and NUL handling, previous-record
// reads, end-of-record detection.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/errors.h"
#include "testing/records.h"

using namespace zadtest;

namespace {

// What the file must hold after records were written in sequence.
std::string Expected(const std::vector<std::string>& recs, const std::string& mark, bool fixed,
                     uint16_t recLen, bool compress) {
  std::string out;
  for (const std::string& r : recs) {
    std::string body;
    if (fixed) {
      body = r.substr(0, recLen);
      body.resize(recLen, ' ');
    } else if (compress) {
      // A blank that reaches a multiple of 8 columns turns the run of blanks
      // that ends there (inside that group of 8) into one TAB.
      size_t col = 0;
      for (char c : r) {
        body += c;
        ++col;
        if (c == ' ' && col % 8 == 0) {
          size_t n = 0;
          while (n < 8 && n < body.size() && body[body.size() - 1 - n] == ' ') ++n;
          body.resize(body.size() - n);
          body += '\t';
        }
      }
    } else {
      body = r;
    }
    out += body + mark;
  }
  return out;
}

struct Shape {
  bool fixed;
  bool compress;
};

class EngineTable : public TextTest {};

TEST_F(EngineTable, SequentialWritesGiveExactBytesAndReadBack) {
  const std::vector<std::string> recs = {"alpha", "", "a       b", "x               y  z",
                                         "this record is longer than twenty", "        "};
  for (const EorForm& form : EorForms()) {
    for (Shape shape : {Shape{false, false}, Shape{false, true}, Shape{true, false}}) {
      SCOPED_TRACE(std::string(form.name) + (shape.fixed ? " fixed" : " variable") +
                   (shape.compress ? " compressed" : ""));
      // Compressed runs are merged within one block: give them a long one.
      const uint16_t recLen = shape.compress ? 200 : 20;
      std::string name = std::string("t_") + form.name + (shape.fixed ? "f" : "v") +
                         (shape.compress ? "c" : "");
      FCB* f = NewFcb(recLen, shape.fixed);
      if (shape.compress) f->flagsA |= kFaFileCompressed;
      ASSERT_EQ(Open(f, name, form.flag | kOpenExclusive, true), 0);
      for (const std::string& r : recs) ASSERT_EQ(Write(f, kRecNext, r, shape.compress), 0);
      ASSERT_EQ(FhCloseD(f, 0), 0);
      std::string disk = Slurp(Path(name));
      EXPECT_EQ(disk, Expected(recs, form.mark, shape.fixed, recLen, shape.compress));

      // Read back with the form detected from the file.
      FCB* r = NewFcb(recLen, shape.fixed);
      ASSERT_EQ(Open(r, name, kOpenRead), 0);
      EXPECT_EQ(r->eorType, static_cast<uint8_t>(&form - &EorForms()[0]));
      std::vector<std::string> got = ReadAll(r);
      ASSERT_EQ(got.size(), recs.size());
      for (size_t i = 0; i < recs.size(); ++i) {
        std::string want = recs[i];
        if (shape.fixed) {
          want = want.substr(0, recLen);
          want.resize(recLen, ' ');
        }
        // Trailing blanks that became a TAB come back as blanks up to the stop.
        EXPECT_EQ(got[i], want) << i;
      }
      EXPECT_EQ(u()->over, 1);
      ASSERT_EQ(FhCloseD(r, 0), 0);
      EXPECT_EQ(Slurp(Path(name)), disk);  // reading changed nothing
    }
  }
}

TEST_F(EngineTable, RecordsByNumberGiveExactBytes) {
  for (const EorForm& form : EorForms()) {
    for (bool fixed : {false, true}) {
      SCOPED_TRACE(std::string(form.name) + (fixed ? " fixed" : " variable"));
      std::string mark = form.mark;
      std::string name = std::string("n_") + form.name + (fixed ? "f" : "v");
      FCB* f = NewFcb(10, fixed);
      ASSERT_EQ(Open(f, name, form.flag | kOpenExclusive, true), 0);
      ASSERT_EQ(Write(f, 3, "xyz"), 0);
      std::string want;
      if (fixed) {
        size_t bl = 10 + mark.size();
        // Records 0 to 2 are a gap of blanks; record 3 starts at 3 x block length.
        want = std::string(3 * bl, ' ') + "xyz" + std::string(7, ' ') + mark;
      } else {
        want = std::string(30, ' ') + "xyz" + mark + std::string(10 - 3 - mark.size(), '\0');
      }
      ASSERT_EQ(FhCloseD(f, 0), 0);
      EXPECT_EQ(Slurp(Path(name)), want);

      FCB* r = NewFcb(10, fixed);
      ASSERT_EQ(Open(r, name, form.flag | kOpenExclusive), 0);
      uint16_t rc;
      EXPECT_EQ(Read(r, 3, &rc), fixed ? "xyz       " : "xyz");
      EXPECT_EQ(rc, 0);
      // A record past the end of file: OVER and an empty record.
      EXPECT_EQ(Read(r, 9, &rc), "");
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(u()->over, 1);
      ASSERT_EQ(FhCloseD(r, 0), 0);
      EXPECT_EQ(Slurp(Path(name)), want);
    }
  }
}

TEST_F(EngineTable, FixedRecordStartsAtRecordTimesBlockLength) {
  FCB* f = NewFcb(10, true);
  ASSERT_EQ(Open(f, "fx", 2 | kOpenExclusive, true), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Write(f, i, std::string(1, 'a' + i)), 0);
  ASSERT_EQ(Write(f, 3, "xyz"), 0);
  ASSERT_EQ(FhCloseD(f, 0), 0);
  std::string disk = Slurp(Path("fx"));
  ASSERT_EQ(disk.size(), 48u);
  EXPECT_EQ(disk.substr(36), "xyz       \r\n");
}

TEST_F(EngineTable, VariableWriteByNumberIntoEmptyFile) {
  FCB* f = NewFcb(20);
  ASSERT_EQ(Open(f, "v5", 4 | kOpenExclusive, true), 0);
  ASSERT_EQ(Write(f, 5, "rec"), 0);
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_EQ(Slurp(Path("v5")), std::string(100, ' ') + "rec\n" + std::string(16, '\0'));
}

TEST_F(EngineTable, VariableRecordLongerThanItsSlotIsCut) {
  // Slots of 10 bytes; record 1 holds "next", record 0 is rewritten too long.
  FCB* f = NewFcb(10);
  ASSERT_EQ(Open(f, "slot", 2 | kOpenExclusive, true), 0);
  ASSERT_EQ(Write(f, 0, "old"), 0);
  ASSERT_EQ(Write(f, 1, "next"), 0);
  ASSERT_EQ(Write(f, 0, "much too long for the slot"), 0);
  EXPECT_EQ(u()->over, 1);
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_EQ(Slurp(Path("slot")),
            std::string("much too") + "\r\n" + "next\r\n" + std::string(4, '\0'));
  FCB* r = NewFcb(10);
  ASSERT_EQ(Open(r, "slot", 2 | kOpenExclusive), 0);
  EXPECT_EQ(Read(r, 0), "much too");
  EXPECT_EQ(Read(r, 1), "next");
}

TEST_F(EngineTable, SpaceCompressionExample) {
  FCB* f = NewFcb(80);
  f->flagsA |= kFaFileCompressed;
  ASSERT_EQ(Open(f, "comp", 4 | kOpenExclusive, true), 0);
  ASSERT_EQ(Write(f, kRecNext, "a       b", true), 0);
  ASSERT_EQ(Write(f, kRecNext, "a       b", false), 0);
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_EQ(Slurp(Path("comp")), "a\tb\na       b\n");
}

TEST_F(EngineTable, CompressionNeedsTheFileToAllowIt) {
  FCB* f = NewFcb(80);
  ASSERT_EQ(Open(f, "nocomp", 4 | kOpenExclusive, true), 0);
  ASSERT_EQ(Write(f, kRecNext, "a       b", true), 0);
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_EQ(Slurp(Path("nocomp")), "a       b\n");
}

TEST_F(EngineTable, TabsExpandToStopsOfEight) {
  Spit(Path("tabs"), "a\tb\n\tx\n12345678\ty\n");
  FCB* f = NewFcb(80);
  ASSERT_EQ(Open(f, "tabs", kOpenExclusive), 0);
  EXPECT_EQ(Read(f, kRecNext), "a       b");
  EXPECT_EQ(u()->locked, 1);  // a TAB expanded outside record-locking mode
  EXPECT_EQ(Read(f, kRecNext), "        x");
  EXPECT_EQ(Read(f, kRecNext), "12345678        y");
}

// A reader that asks for TABs as they are (NUL and TAB mode 9).
uint32_t RawTabReader(FCB* f, void* list) {
  auto* w = static_cast<IoWord*>(list);
  pGlobalU->nulTabMode = 9;
  f->recordStart = f->curPos;
  f->flagsE &= static_cast<uint8_t>(~kFeRefPos);
  char* out = reinterpret_cast<char*>(w[0]);
  f->charsMoved = 0;
  for (;;) {
    uint32_t c = FhGetCharF(f);
    if (c > 255) return c;
    if (f->flagsB & kFbEndOfRecord) break;
    out[f->charsMoved++] = static_cast<char>(c);
  }
  f->flagsB &= static_cast<uint8_t>(~kFbEndOfRecord);
  f->flagsE |= kFeRefPos;
  f->column = 0;
  return 0;
}

TEST_F(EngineTable, TabsUnexpandedInTabMode9) {
  Spit(Path("tabs9"), "a\tb\n");
  g()->recordReader = RawTabReader;
  FCB* f = NewFcb(80);
  ASSERT_EQ(Open(f, "tabs9", kOpenExclusive), 0);
  EXPECT_EQ(Read(f, kRecNext), "a\tb");
}

TEST_F(EngineTable, LastRecordWithoutMarkIsARecord) {
  // Once inside a block and once ending exactly at a block boundary.
  for (const std::string& tail : {std::string("xy"), std::string("wxyz")}) {
    SCOPED_TRACE(tail);
    Spit(Path("nomark"), "ab\n" + tail);
    FCB* f = NewFcb(7);  // blocks of 7 bytes: "ab\nwxyz" fills the first
    ASSERT_EQ(Open(f, "nomark", kOpenShareNF), 0);
    uint16_t rc;
    EXPECT_EQ(Read(f, kRecNext, &rc), "ab");
    EXPECT_EQ(u()->over, 0);
    EXPECT_EQ(Read(f, kRecNext, &rc), tail);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(u()->over, 0);
    EXPECT_EQ(Read(f, kRecNext, &rc), "");
    EXPECT_EQ(u()->over, 1);
    ASSERT_EQ(FhCloseD(f, 0), 0);
  }
}

TEST_F(EngineTable, TwoByteMarkSplitAcrossBlocks) {
  // Blocks of 4 bytes: the CR of "abc" ends block 0, its LF starts block 1.
  Spit(Path("split"), "abc\r\ndefgh\r\nij\r\n");
  FCB* f = NewFcb(4);
  ASSERT_EQ(Open(f, "split", kOpenExclusive), 0);
  ASSERT_EQ(f->eorType, kEorCRLF);
  EXPECT_EQ(Read(f, kRecNext), "abc");
  EXPECT_EQ(Read(f, kRecNext), "defgh");
  EXPECT_EQ(Read(f, kRecNext), "ij");
  // Backwards over the same marks.
  EXPECT_EQ(Read(f, kRecPrev), "defgh");
  EXPECT_EQ(Read(f, kRecPrev), "abc");
  EXPECT_EQ(Read(f, kRecPrev), "");
  EXPECT_EQ(u()->over, 1);
}

TEST_F(EngineTable, CarriageReturnAloneIsDataInCrLfFile) {
  Spit(Path("lonecr"), "a\rb\r\nc\r\n");
  FCB* f = NewFcb(80);
  ASSERT_EQ(Open(f, "lonecr", 2 | kOpenExclusive), 0);
  EXPECT_EQ(Read(f, kRecNext), "a\rb");
  EXPECT_EQ(Read(f, kRecNext), "c");
  // A CR that ends the file without its LF is data of the last record.
  g()->optEorAuto = 0;
  Spit(Path("lonecr2"), "a\r\nc\r");
  FCB* k = NewFcb(80);
  ASSERT_EQ(Open(k, "lonecr2", 2 | kOpenExclusive), 0);
  EXPECT_EQ(Read(k, kRecNext), "a");
  EXPECT_EQ(Read(k, kRecNext), "c\r");
}

TEST_F(EngineTable, PreviousRecordReads) {
  Spit(Path("prev"), "one\ntwo\nthree\n");
  FCB* f = NewFcb(80);
  ASSERT_EQ(Open(f, "prev", kOpenExclusive), 0);
  uint16_t rc;
  EXPECT_EQ(Read(f, kRecPrev, &rc), "");  // nothing before the first record
  EXPECT_EQ(u()->over, 1);
  EXPECT_EQ(Read(f, kRecNext), "one");
  EXPECT_EQ(Read(f, kRecNext), "two");
  EXPECT_EQ(Read(f, kRecPrev), "one");
  EXPECT_EQ(Read(f, kRecNext), "two");
  EXPECT_EQ(Read(f, kRecNext), "three");
  EXPECT_EQ(Read(f, kRecNext), "");
  EXPECT_EQ(u()->over, 1);
  EXPECT_EQ(Read(f, kRecPrev), "three");
  EXPECT_EQ(u()->over, 0);
  // From the end of file straight away.
  ASSERT_EQ(FhPositEofD(f), 0);
  EXPECT_EQ(Read(f, kRecPrev), "three");
}

TEST_F(EngineTable, NulFillAndDeletedRecordsAreSkipped) {
  // Variable slots with NUL fill, and a deleted (all NUL) fixed-size stretch.
  Spit(Path("nul"), std::string("ab\n\0\0\0", 6) + std::string(5, '\0') + "cd\n");
  FCB* f = NewFcb(80);
  ASSERT_EQ(Open(f, "nul", kOpenExclusive), 0);
  EXPECT_EQ(Read(f, kRecNext), "ab");
  EXPECT_EQ(Read(f, kRecNext), "cd");
  EXPECT_EQ(u()->beyondEof, 1);
  EXPECT_EQ(Read(f, kRecPrev), "ab");
}

TEST_F(EngineTable, DeletedFixedRecordByNumberIsI44) {
  Spit(Path("del"), "aaaa\n" + std::string(5, '\0') + "cccc\n");
  FCB* f = NewFcb(4, true);
  ASSERT_EQ(Open(f, "del", kOpenExclusive), 0);
  uint16_t rc;
  Read(f, 1, &rc);
  EXPECT_EQ(rc, zad::kErrDeletedRecord);
  EXPECT_EQ(Read(f, 2, &rc), "cccc");
  EXPECT_EQ(rc, 0);
}

struct DetectCase {
  const char* content;
  uint32_t flags;
  uint16_t result;
  uint8_t type;
};

TEST_F(EngineTable, EndOfRecordDetection) {
  const DetectCase cases[] = {
      {"ab\r\ncd\r\n", 0, 0, kEorCRLF},
      {"ab\r\ncd\n", 0, 0, kEorLF},      // the last mark alone decides
      {"ab\n\rcd\n\r", 0, 0, kEorLFCR},
      {"ab\rcd\r", 0, 0, kEorCR},
      {"\n", 0, 0, kEorLF},               // the first byte has no byte before it
      {"no marks at all", 0, 0, kEorLF},  // the default form
      {"ab\r\ncd\r\n", 4, zad::kErrEorMismatch, 0},
      {"ab\r\ncd\r\n", 2, 0, kEorCRLF},
      {"", 8, 0, kEorLFCR},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.content);
    Spit(Path("eor"), c.content);
    FCB* f = NewFcb(80);
    uint16_t r = Open(f, "eor", c.flags | kOpenExclusive);
    EXPECT_EQ(r, c.result);
    if (r == 0) {
      EXPECT_EQ(f->eorType, c.type);
      FhCloseD(f, 0);
    } else {
      EXPECT_EQ(f->descriptor, 0);
      EXPECT_EQ(blocks.err, 30);
    }
    EXPECT_EQ(Slurp(Path("eor")), c.content);
  }
  // A mark far from the end is found across the steps of the backward scan.
  Spit(Path("far"), "x\r\n" + std::string(500, 'y'));
  FCB* f = NewFcb(80);
  ASSERT_EQ(Open(f, "far", kOpenExclusive), 0);
  EXPECT_EQ(f->eorType, kEorCRLF);
}

TEST_F(EngineTable, DetectionOffUsesTheAskedOrDefaultForm) {
  g()->optEorAuto = 0;
  Spit(Path("off"), "ab\r\n");
  FCB* f = NewFcb(80);
  ASSERT_EQ(Open(f, "off", 4 | kOpenExclusive), 0);
  EXPECT_EQ(f->eorType, kEorLF);
  FCB* k = NewFcb(80);
  g()->optEorAuto = 1;
  k->hostFileKind = 6;
  ASSERT_EQ(Open(k, "off", kOpenRead), 0);
  EXPECT_EQ(k->eorType, kEorLF);
}

// Random records written sequentially and by number, compared with a model of
// the file as a byte string.
TEST_F(EngineTable, RandomWritesMatchModel) {
  srand(7);
  for (const EorForm& form : EorForms()) {
    for (bool fixed : {false, true}) {
      SCOPED_TRACE(std::string(form.name) + (fixed ? " fixed" : " variable"));
      const uint16_t recLen = 12;
      const std::string mark = form.mark;
      const size_t bl = fixed ? recLen + mark.size() : recLen;
      std::string model;
      FCB* f = NewFcb(recLen, fixed);
      std::string name = std::string("rnd") + form.name + (fixed ? "f" : "v");
      ASSERT_EQ(Open(f, name, form.flag | kOpenExclusive, true), 0);
      for (int step = 0; step < 200; ++step) {
        int n = rand() % 15;
        std::string rec(rand() % (recLen + 4), 'a' + rand() % 26);
        for (char& c : rec) c = static_cast<char>('a' + rand() % 26);
        ASSERT_EQ(Write(f, n, rec), 0);
        size_t at = n * bl;
        if (model.size() < at) model.resize(at, ' ');
        std::string slot;
        if (fixed) {
          slot = rec.substr(0, recLen);
          slot.resize(recLen, ' ');
          slot += mark;
        } else {
          slot = rec.substr(0, recLen - mark.size()) + mark;
          slot.resize(recLen, '\0');
        }
        if (model.size() < at + slot.size()) model.resize(at + slot.size(), ' ');
        model.replace(at, slot.size(), slot);
        if (step % 37 == 0) {
          ASSERT_EQ(FhFlushD(f), 0);
          ASSERT_EQ(Slurp(Path(name)), model) << step;
        }
      }
      ASSERT_EQ(FhCloseD(f, 0), 0);
      EXPECT_EQ(Slurp(Path(name)), model);
    }
  }
}

}  // namespace

namespace {

// Inside a transaction the engine seeks before every transfer: the
// transaction layer, not the descriptor, knows where the file stands.
TEST_F(EngineTable, TransactionMakesTheEngineSeekAgain) {
  Spit(Path("seek"), "one\ntwo\nthree\n");
  FCB* f = NewFcb(4);  // a block per record or less
  ASSERT_EQ(Open(f, "seek", kOpenExclusive), 0);
  EXPECT_EQ(Read(f, kRecNext), "one");
  f->flagsG |= kFgNoTrans;  // kept out, so that the statements run
  g()->transLevel = 1;
  ASSERT_EQ(lseek(f->descriptor, 0, SEEK_SET), 0);  // as the commit would move it
  EXPECT_EQ(Read(f, kRecNext), "two");
  g()->transLevel = 0;
  ASSERT_EQ(lseek(f->descriptor, 1, SEEK_SET), 1);
  EXPECT_EQ(Read(f, kRecNext), "three");
}

}  // namespace

namespace {

// Random WRITEs by number, DELETEs, WEOFs and READs of fixed and variable
// files, Exclusive and Share, checked against a byte-string model of the
// file: after every statement for Share files (which write at the end of
// each statement), after FLUSH for Exclusive ones.
TEST_F(EngineTable, RandomStatementsMatchModel) {
  std::mt19937 rng(11);
  for (const EorForm& form : EorForms()) {
    for (bool fixed : {false, true}) {
      for (uint32_t mode : {kOpenExclusive, 0u}) {
        SCOPED_TRACE(std::string(form.name) + (fixed ? " fixed" : " variable") +
                     (mode ? " exclusive" : " share"));
        const uint16_t recLen = 9;
        const std::string mark = form.mark;
        const size_t bl = fixed ? recLen + mark.size() : recLen;
        std::string model;
        std::map<int, std::string> live;  // record number -> what a read gives
        FCB* f = NewFcb(recLen, fixed);
        std::string name = std::string("rs") + form.name + (fixed ? "f" : "v") + (mode ? "x" : "s");
        ASSERT_EQ(Open(f, name, form.flag | mode, true), 0);
        for (int step = 0; step < 300; ++step) {
          int op = rng() % 10;
          int n = rng() % 12;
          if (op < 6) {
            std::string rec(rng() % (recLen + 3), 'x');
            for (char& c : rec) c = static_cast<char>('a' + rng() % 26);
            ASSERT_EQ(Write(f, n, rec), 0);
            size_t at = n * bl;
            std::string slot;
            if (fixed) {
              slot = rec.substr(0, recLen);
              slot.resize(recLen, ' ');
              live[n] = slot;
              slot += mark;
            } else {
              live[n] = rec.substr(0, recLen - mark.size());
              slot = live[n] + mark;
              slot.resize(recLen, '\0');
            }
            if (model.size() < at) model.resize(at, ' ');
            if (model.size() < at + slot.size()) model.resize(at + slot.size(), ' ');
            model.replace(at, slot.size(), slot);
          } else if (op == 6 && fixed) {
            int32_t r = FhDeleteD(f, 0, n);
            if ((n + 1) * bl <= model.size()) {
              ASSERT_EQ(r, 0);
              model.replace(n * bl, bl, std::string(bl, '\0'));
              live.erase(n);
            } else {
              ASSERT_EQ(r, zad::kErrDeleteRange);
            }
          } else if (op == 7 && rng() % 4 == 0) {
            ASSERT_EQ(FhWeofD(f, n), 0);
            if (n * bl < model.size()) model.resize(n * bl);
            live.erase(live.lower_bound(n), live.end());
          } else if (live.count(n)) {
            uint16_t rc;
            EXPECT_EQ(Read(f, n, &rc), live[n]) << step;
            EXPECT_EQ(rc, 0);
          }
          if (mode == 0) {
            ASSERT_EQ(Slurp(Path(name)), model) << step;
          } else if (step % 25 == 0) {
            ASSERT_EQ(FhFlushD(f), 0);
            ASSERT_EQ(Slurp(Path(name)), model) << step;
          }
        }
        ASSERT_EQ(FhCloseD(f, 0), 0);
        EXPECT_EQ(Slurp(Path(name)), model);
      }
    }
  }
}

}  // namespace

namespace {

// A reader of one-item lists that takes runs of characters with FhGetCharsF.
uint32_t RunReader(FCB* f, void* lst) {
  auto* w = static_cast<IoWord*>(lst);
  pGlobalU->nulTabMode = 255;
  if (f->flagsE & kFeRefPos) {
    f->recordStart = f->curPos;
    f->flagsE &= static_cast<uint8_t>(~kFeRefPos);
  }
  pGlobalU->listMode = 0;
  auto* out = reinterpret_cast<uint8_t*>(w[0]);
  uint32_t room = static_cast<uint32_t>(w[1]), n = 0;
  while (n < room) {
    n += FhGetCharsF(f, out + n, room - n);
    if (n == room) break;
    uint32_t c = FhGetCharF(f);
    if (c > 255) return c;
    if (f->flagsB & kFbEndOfRecord) break;
    out[n++] = static_cast<uint8_t>(c);
  }
  out[n] = 0;
  f->charsMoved = static_cast<uint16_t>(n);
  while (!(f->flagsB & kFbEndOfRecord)) {
    uint32_t c = FhGetCharF(f);
    if (c > 255) return c;
  }
  f->flagsE |= kFeRefPos;
  f->flagsB &= static_cast<uint8_t>(~kFbEndOfRecord);
  f->column = 0;
  return 0;
}

struct Step {
  std::string rec;
  uint64_t start, pos;
  uint16_t column;
  uint8_t over, locked;
};

TEST_F(EngineTable, RunsOfCharactersReadAsSingleCharacters) {
  const std::string content = std::string("plain record\r\nab\tcd\r\n") +
                              std::string("\0\0\0", 3) + "after nul\r\n" +
                              "a record much longer than one block of seven\r\n" +
                              "\r\n" + "x\ry\r\n" + "last without mark";
  Spit(Path("runs"), content);
  for (uint16_t recLen : {7, 80}) {
    std::vector<Step> steps[2];
    for (int pass = 0; pass < 2; ++pass) {
      g()->recordReader = pass ? RunReader : ReadLst;
      FCB* f = NewFcb(recLen);
      ASSERT_EQ(Open(f, "runs", 2 | kOpenExclusive), 0);
      for (int i = 0; i < 12; ++i) {
        uint16_t rc;
        u()->locked = 0;
        std::string r = Read(f, kRecNext, &rc);
        ASSERT_EQ(rc, 0);
        steps[pass].push_back({r, f->recordStart, f->curPos, f->column, u()->over, u()->locked});
      }
      ASSERT_EQ(FhCloseD(f, 0), 0);
    }
    ASSERT_EQ(steps[0].size(), steps[1].size());
    for (size_t i = 0; i < steps[0].size(); ++i) {
      SCOPED_TRACE(std::to_string(recLen) + " record " + std::to_string(i));
      EXPECT_EQ(steps[0][i].rec, steps[1][i].rec);
      EXPECT_EQ(steps[0][i].start, steps[1][i].start);
      EXPECT_EQ(steps[0][i].pos, steps[1][i].pos);
      EXPECT_EQ(steps[0][i].over, steps[1][i].over);
      EXPECT_EQ(steps[0][i].locked, steps[1][i].locked);
    }
    EXPECT_EQ(steps[1][0].rec, "plain record");
    EXPECT_EQ(steps[1][1].rec, "ab      cd");
    EXPECT_EQ(steps[1][2].rec, "after nul");
    EXPECT_EQ(steps[1][6].rec, "last without mark");
    EXPECT_EQ(steps[1][7].over, 1);
  }
}

}  // namespace
