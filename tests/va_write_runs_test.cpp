// The library's record writer moves runs of plain characters in one go; what
// it writes must be the same, byte for byte on disk and in every field a
// statement leaves behind, as when it gives every character singly: records
// longer than a block, cut at the record length or at the slot of a record
// written by number, rewritten in place, compressed, upper-cased, several
// items and records left open.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "api/va_internal.h"
#include "testing/records.h"

using namespace zadtest;

namespace {

// One statement of a run: a WRITE in sequence or by number, or an UPDATE of
// the record just read, each with its list words.
struct Op {
  // kReadUpdate first reads the record with this number and then updates it; the other two kinds
  // only write.
  enum Kind { kSeq, kByNumber, kReadUpdate } kind;
  // Used by kByNumber and kReadUpdate; a kSeq statement ignores it and takes kRecNext instead.
  int64_t number;
  std::vector<IoWord> controls;  // words before the item
  std::vector<std::string> items;
  // Ends the list with kIoKeepOpen instead of kIoEnd, so the next sequential write goes on in the
  // same record.
  bool keepOpen;
};

// What a statement left behind.
struct After {
  uint16_t rc, charsMoved, column, bufferOffset, validLen;
  uint64_t curPos, recordStart;
  uint8_t over;
  // Compares every member, so a field added here is checked at once, but operator<< must be
  // extended by hand to show it.
  bool operator==(const After&) const = default;
};

std::ostream& operator<<(std::ostream& o, const After& a) {
  // The cast makes the uint8_t print as a number; a stream would show it as a character.
  return o << "rc " << a.rc << " moved " << a.charsMoved << " column " << a.column << " offset "
           << a.bufferOffset << " valid " << a.validLen << " pos " << a.curPos << " start "
           << a.recordStart << " over " << int(a.over);
}

struct Played {
  std::vector<After> steps;
  std::string file;
};

class WriteRuns : public TextTest {
 protected:
  void TearDown() override {
    // The switch is global and outlives the test, so it is put back on for whatever runs next.
    zad::va::SetCharRuns(true);
    TextTest::TearDown();
  }

  // Runs all statements through one FCB and notes the state after each. A failing statement does
  // not stop the run: its code is recorded like any other, so both ways must also fail alike.
  Played Play(const std::string& name, uint16_t recLen, bool fixed, uint32_t mode,
           const std::vector<Op>& ops, bool runs) {
    zad::va::SetCharRuns(runs);
    Played out;
    FCB* f = NewFcb(recLen, fixed);
    EXPECT_EQ(Open(f, name, mode | 4, true), 0);
    for (const Op& op : ops) {
      std::vector<IoWord> list(op.controls.begin(), op.controls.end());
      for (const std::string& item : op.items) {
        // The list holds bare addresses into the strings of ops, which must stay alive and
        // unchanged until the statement returns.
        list.push_back(reinterpret_cast<IoWord>(item.data()));
        list.push_back(item.size());
      }
      list.push_back(op.keepOpen ? kIoKeepOpen : kIoEnd);
      // Cleared each time, so that the value noted below comes from this statement and not from an
      // earlier one.
      u()->over = 0;
      After a{};
      if (op.kind == Op::kReadUpdate) {
        Read(f, op.number);
        a.rc = FhUpdateD(f, list.data(), 1);
      } else {
        // Set before every write, because the same FCB serves sequential and numbered statements
        // in turn.
        f->recordNumber = op.kind == Op::kSeq ? kRecNext : op.number;
        a.rc = FhWriteD(f, list.data());
      }
      a.charsMoved = f->charsMoved;
      a.column = f->column;
      a.bufferOffset = f->bufferOffset;
      a.validLen = f->validLen;
      a.curPos = f->curPos;
      a.recordStart = f->recordStart;
      a.over = u()->over;
      out.steps.push_back(a);
    }
    EXPECT_EQ(FhCloseD(f, 0), 0);
    // Read only after the close, so that the comparison covers what the close itself still writes.
    out.file = Slurp(Path(name));
    return out;
  }

  // Each way gets a file of its own, so the second run can't build on what the first one wrote.
  void Compare(uint16_t recLen, bool fixed, uint32_t mode, const std::vector<Op>& ops) {
    const Played single = Play("single", recLen, fixed, mode, ops, false);
    const Played bulk = Play("bulk", recLen, fixed, mode, ops, true);
    // Fatal, because the loop below indexes both vectors by the length of the first.
    ASSERT_EQ(single.steps.size(), bulk.steps.size());
    for (size_t i = 0; i < single.steps.size(); ++i)
      EXPECT_EQ(bulk.steps[i], single.steps[i]) << "statement " << i;
    // Compared as a bool to keep whole file contents out of the failure message.
    EXPECT_TRUE(bulk.file == single.file) << "files differ";
  }
};

TEST_F(WriteRuns, BulkAndSingleCharacterWritesAgree) {
  const std::string longRec(300, 'q');
  struct Case {
    const char* what;
    uint16_t recLen;
    bool fixed;
    std::vector<Op> ops;
  };
  // The lengths are chosen around the limits. With a record length of 10, "0123" and "456789" fill
  // the record exactly and leave no room for "xyz"; the update offers 21 characters to a record
  // written with 12.
  const std::vector<Case> cases = {
      {"plain records in sequence, one longer than the block",
       8,
       false,
       {{Op::kSeq, 0, {}, {"abc"}, false},
        {Op::kSeq, 0, {}, {longRec}, false},
        {Op::kSeq, 0, {}, {"x", "", "yz"}, false}}},
      {"fixed-length records cut at the record length",
       10,
       true,
       {{Op::kSeq, 0, {}, {"0123456789abc"}, false},
        {Op::kByNumber, 4, {}, {"short"}, false},
        {Op::kByNumber, 1, {}, {"0123", "456789", "xyz"}, false}}},
      {"variable records by number keep inside their slot",
       12,
       false,
       {{Op::kByNumber, 2, {}, {"fits"}, false},
        {Op::kByNumber, 0, {}, {"much too long for the slot"}, false},
        {Op::kByNumber, 1, {}, {"exactly 11c"}, false}}},
      {"an update in place stops at the old record's end",
       16,
       false,
       {{Op::kSeq, 0, {}, {"first record"}, false},
        {Op::kSeq, 0, {}, {"second"}, false},
        {Op::kReadUpdate, 0, {}, {"FIRST RECORD AND MORE"}, false}}},
      {"compression, upper-casing and records left open",
       20,
       false,
       {{Op::kSeq, 0, {kIoCompOn}, {"a       b        c"}, false},
        {Op::kSeq, 0, {kIoUpperOn}, {"upper case"}, false},
        {Op::kSeq, 0, {}, {"left "}, true},
        {Op::kSeq, 0, {}, {"open"}, false}}},
  };
  // Every case runs in both open modes, exclusive and 0.
  for (const Case& c : cases)
    for (uint32_t mode : {kOpenExclusive, 0u}) {
      SCOPED_TRACE(std::string(c.what) + (mode ? " Exclusive" : " Share"));
      Compare(c.recLen, c.fixed, mode, c.ops);
    }
}

TEST_F(WriteRuns, RandomStatements) {
  const char alphabet[] = "abcXYZ   \t";
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    // Lengths run from 1 to 40, while up to three items of at most 59 characters each follow, so
    // many records are too long for their length.
    const uint16_t recLen = static_cast<uint16_t>(1 + rng() % 40);
    const bool fixed = rng() % 2 == 0;
    std::vector<Op> ops;
    for (int i = 0; i < 12; ++i) {
      Op op{};
      const unsigned k = rng() % 4;
      // An update needs something to read, so the first statement never is one: with k at 1 and
      // ops still empty it becomes a sequential write.
      op.kind = k == 0 ? Op::kByNumber : k == 1 && !ops.empty() ? Op::kReadUpdate : Op::kSeq;
      // From 0 to 5, which may lie past the records written so far; both ways must then give the
      // same result.
      op.number = rng() % 6;
      if (rng() % 4 == 0) op.controls.push_back(rng() % 2 ? kIoCompOn : kIoUpperOn);
      const int items = 1 + static_cast<int>(rng() % 3);
      for (int j = 0; j < items; ++j) {
        std::string s(rng() % 60, ' ');
        // The subtraction leaves out the literal's closing NUL.
        for (char& ch : s) ch = alphabet[rng() % (sizeof alphabet - 1)];
        op.items.push_back(s);
      }
      // Only sequential writes leave a record open, but any kind of statement, or the close, may
      // come next.
      op.keepOpen = op.kind == Op::kSeq && rng() % 5 == 0;
      ops.push_back(op);
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    Compare(recLen, fixed, rng() % 2 ? kOpenExclusive : 0u, ops);
  }
}

}  // namespace
