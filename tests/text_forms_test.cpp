// The bytes on disk after each changing statement, for every end-of-record
// form: a case is written with placeholders for the mark and run once per
// form with the form's own bytes in their place.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "testing/records.h"

using namespace zadtest;
using namespace zad;

namespace {

// A template of the bytes: '|' is the mark, '0' a NUL byte, '#' as many NUL
// bytes as the mark has (a deleted mark), '$' as many NUL bytes as the mark
// is shorter than two (so that a slot's length does not depend on the form).
std::string Bytes(const std::string& tmpl, const std::string& mark) {
  std::string out;
  for (char c : tmpl) {
    if (c == '|')
      out += mark;
    else if (c == '0')
      out += '\0';
    else if (c == '#')
      out.append(mark.size(), '\0');
    else if (c == '$')
      out.append(2 - mark.size(), '\0');
    else
      out += c;
  }
  return out;
}

enum class Op { Update, Update0, UpdateOpen, Delete, Weof, WeofHere, Writab, WriteAt, WriteEof, WriteNext };

struct FormCase {
  const char* name;
  bool fixed;
  uint16_t recLen;
  const char* before;  // the file
  int reads;           // sequential READs before the statement
  Op op;
  int64_t number;      // record number of DELETE, WEOF, WRITAB and WRITE
  const char* data;    // what UPDATE, WRITAB or WRITE writes
  const char* after;   // the file afterwards
  const char* reread;  // every record read back in sequence, '/' between them
};

const FormCase kCases[] = {
    // UPDATE of a variable record keeps its length: blanks up to the old mark,
    // longer data cut at it; with the record left open (mode 2) the rest stays.
    {"update variable shorter", false, 80, "one|three|five|", 2, Op::Update, 0, "ab",
     "one|ab   |five|", "one/ab   /five"},
    {"update variable longer", false, 80, "one|three|five|", 2, Op::Update, 0, "abcdefgh",
     "one|abcde|five|", "one/abcde/five"},
    // Update mode 0 too: a mark behind the shorter data would leave the old
    // record's tail as a record of its own.
    {"update variable shorter, mode 0", false, 80, "one|three|five|", 2, Op::Update0, 0, "ab",
     "one|ab   |five|", "one/ab   /five"},
    {"update variable keeps rest", false, 80, "one|three|five|", 2, Op::UpdateOpen, 0, "TH",
     "one|THree|five|", "one/THree/five"},
    {"update last record without mark", false, 80, "one|three", 2, Op::Update, 0, "ab",
     "one|ab   |", "one/ab   "},
    // A variable record whose mark crosses the end of a block (blocks of 6).
    {"update mark across blocks", false, 6, "abcde|xy|", 1, Op::Update, 0, "Z", "Z    |xy|",
     "Z    /xy"},
    // Fixed records: padded with blanks to the record length, then the mark.
    {"update fixed shorter", true, 4, "aaaa|bbbb|cccc|", 2, Op::Update, 0, "x",
     "aaaa|x   |cccc|", "aaaa/x   /cccc"},
    {"update fixed longer", true, 4, "aaaa|bbbb|cccc|", 2, Op::Update, 0, "xxxxxx",
     "aaaa|xxxx|cccc|", "aaaa/xxxx/cccc"},
    {"update fixed keeps rest", true, 4, "aaaa|bbbb|cccc|", 2, Op::UpdateOpen, 0, "x",
     "aaaa|xbbb|cccc|", "aaaa/xbbb/cccc"},
    // DELETE: the record and its whole mark become NUL bytes; reads pass over it.
    {"delete fixed", true, 4, "aaaa|bbbb|cccc|", 0, Op::Delete, 1, "", "aaaa|0000#cccc|",
     "aaaa/cccc"},
    {"delete last fixed", true, 4, "aaaa|bbbb|", 0, Op::Delete, 1, "", "aaaa|0000#", "aaaa"},
    // WEOF cuts the file at a record boundary or at the current position.
    {"weof fixed by number", true, 4, "aaaa|bbbb|cccc|", 0, Op::Weof, 1, "", "aaaa|", "aaaa"},
    {"weof variable here", false, 80, "one|two|three|", 2, Op::WeofHere, 0, "", "one|two|",
     "one/two"},
    {"weof beyond the end", true, 4, "aaaa|", 0, Op::Weof, 5, "", "aaaa|", "aaaa"},
    // WRITAB and WRITE by number: a variable record lies at n x record length,
    // NUL bytes fill the rest of its slot; a gap before it is blanks.
    {"writab variable", false, 8, "abcdef|$nextsl|$", 0, Op::Writab, 0, "xy",
     "xy|0000$nextsl|$", "xy/nextsl"},
    {"write variable beyond the end", false, 8, "abcdef|$", 0, Op::WriteAt, 2, "xy",
     "abcdef|$        xy|0000$", "abcdef/        xy"},
    // A last record without a mark gets one before a record is written behind it.
    {"write at the end", false, 80, "one|two", 0, Op::WriteEof, 0, "new", "one|two|new|",
     "one/two/new"},
    {"write next behind the last record", false, 80, "one|two", 2, Op::WriteNext, 0, "new",
     "one|two|new|", "one/two/new"},
    {"write at the end behind its mark", false, 80, "one|two|", 0, Op::WriteEof, 0, "new",
     "one|two|new|", "one/two/new"},
    {"write at the end behind NUL fill", false, 8, "abcdef|$", 0, Op::WriteEof, 0, "new",
     "abcdef|$new|", "abcdef/new"},
};

class TextForms : public TextTest {
 protected:
  std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t pos = 0;
    for (;;) {
      size_t e = s.find('/', pos);
      out.push_back(s.substr(pos, e == std::string::npos ? e : e - pos));
      if (e == std::string::npos) return out;
      pos = e + 1;
    }
  }
  uint16_t Run(FCB* f, const FormCase& c) {
    switch (c.op) {
      case Op::Update: return Update(f, c.data, 1, true);
      case Op::Update0: return Update(f, c.data, 0, true);
      case Op::UpdateOpen: return Update(f, c.data, 2, false);
      case Op::Delete: return static_cast<uint16_t>(FhDeleteD(f, 0, c.number));
      case Op::Weof: return static_cast<uint16_t>(FhWeofD(f, c.number));
      case Op::WeofHere: return static_cast<uint16_t>(FhWeofD(f, kRecNext));
      case Op::Writab: return Writab(f, c.number, c.data);
      case Op::WriteAt: return Write(f, c.number, c.data);
      case Op::WriteEof: return Write(f, kRecEof, c.data);
      case Op::WriteNext: return Write(f, kRecNext, c.data);
    }
    return 0xFFFF;
  }
};

TEST_F(TextForms, BytesOnDiskAfterEachStatement) {
  for (const EorForm& form : EorForms()) {
    for (uint32_t mode : {kOpenExclusive, 0u}) {
      for (const FormCase& c : kCases) {
        SCOPED_TRACE(std::string(form.name) + (mode ? " exclusive " : " share ") + c.name);
        const std::string name = "forms";
        Spit(Path(name), Bytes(c.before, form.mark));
        FCB* f = NewFcb(c.recLen, c.fixed);
        ASSERT_EQ(Open(f, name, form.flag | mode), 0);
        for (int i = 0; i < c.reads; ++i) {
          uint16_t rc;
          Read(f, kRecNext, &rc);
          ASSERT_EQ(rc, 0);
        }
        ASSERT_EQ(Run(f, c), 0);
        ASSERT_EQ(FhCloseD(f, 0), 0);
        EXPECT_EQ(Slurp(Path(name)), Bytes(c.after, form.mark));

        FCB* r = NewFcb(c.recLen, c.fixed);
        ASSERT_EQ(Open(r, name, kOpenRead), 0);
        EXPECT_EQ(ReadAll(r), Split(c.reread));
        ASSERT_EQ(FhCloseD(r, 0), 0);
      }
    }
  }
}

// TAB stops every 8 columns and space compression in every form: the record
// "a", 7 blanks, "b", 15 blanks, "c" is stored a, TAB, b, TAB, TAB, c and
// reads back as it was written.
TEST_F(TextForms, CompressionAndTabsInEveryForm) {
  const std::string rec = "a       b               c";
  for (const EorForm& form : EorForms()) {
    SCOPED_TRACE(form.name);
    const std::string name = std::string("tabs") + form.name;
    FCB* f = NewFcb(80);
    f->flagsA |= kFaFileCompressed;
    ASSERT_EQ(Open(f, name, form.flag | kOpenExclusive, true), 0);
    ASSERT_EQ(Write(f, kRecNext, rec, true), 0);
    ASSERT_EQ(Write(f, kRecNext, rec, false), 0);
    ASSERT_EQ(FhCloseD(f, 0), 0);
    EXPECT_EQ(Slurp(Path(name)), "a\tb\t\tc" + std::string(form.mark) + rec + form.mark);

    FCB* r = NewFcb(80);
    ASSERT_EQ(Open(r, name, kOpenRead), 0);
    EXPECT_EQ(ReadAll(r), (std::vector<std::string>{rec, rec}));
    ASSERT_EQ(FhCloseD(r, 0), 0);
  }
}

// A record appended behind one that another writer left without a mark gets
// that record its mark first; a record this FCB left open goes on as it is.
TEST_F(TextForms, AppendBehindARecordWithoutMark) {
  for (const EorForm& form : EorForms()) {
    SCOPED_TRACE(form.name);
    const std::string name = std::string("app") + form.name;
    const std::string mark = form.mark;
    FCB* f = NewFcb(80);
    ASSERT_EQ(Open(f, name, form.flag, true), 0);  // Share
    ASSERT_EQ(Write(f, kRecEof, "one"), 0);
    {
      std::ofstream out(Path(name), std::ios::binary | std::ios::app);
      out << "two";
    }
    ASSERT_EQ(Write(f, kRecEof, "new"), 0);
    ASSERT_EQ(Write(f, kRecEof, "ab", false, false), 0);
    ASSERT_EQ(Write(f, kRecNext, "cd"), 0);
    ASSERT_EQ(FhCloseD(f, 0), 0);
    EXPECT_EQ(Slurp(Path(name)), "one" + mark + "two" + mark + "new" + mark + "abcd" + mark);
  }
}

// A fixed record keeps its blanks when compression is asked for: a TAB would
// make it read back longer than its record length.
TEST_F(TextForms, FixedRecordsAreNotCompressed) {
  const std::string rec = "a       b       ";
  for (const EorForm& form : EorForms()) {
    SCOPED_TRACE(form.name);
    const std::string name = std::string("fixtabs") + form.name;
    FCB* f = NewFcb(16, true);
    f->flagsA |= kFaFileCompressed;
    ASSERT_EQ(Open(f, name, form.flag | kOpenExclusive, true), 0);
    ASSERT_EQ(Write(f, kRecNext, rec, true), 0);
    ASSERT_EQ(Write(f, kRecNext, "x", true), 0);
    ASSERT_EQ(FhCloseD(f, 0), 0);
    EXPECT_EQ(Slurp(Path(name)), rec + form.mark + "x" + std::string(15, ' ') + form.mark);

    FCB* r = NewFcb(16, true);
    ASSERT_EQ(Open(r, name, kOpenRead), 0);
    EXPECT_EQ(ReadAll(r), (std::vector<std::string>{rec, "x" + std::string(15, ' ')}));
    ASSERT_EQ(FhCloseD(r, 0), 0);
  }
}

}  // namespace
