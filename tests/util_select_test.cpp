// Record selection expressions: parsing into terms, and the evaluation of
// each record as its columns are reached, as a table of records and matches.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/fixture.h"
#include "util/cmd.h"

namespace {

class Selection : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    block_ = std::make_unique<CmdBlock>();
    memset(block_.get(), 0, sizeof *block_);
    pCmdData = block_.get();
    buf_.assign(zad::kInBufSize, 0);
    block_->inBuf = buf_.data();
    block_->inFd = -1;
  }
  void TearDown() override {
    if (block_->inFd >= 0) close(block_->inFd);
    pCmdData = nullptr;
    LibTest::TearDown();
  }
  // Parses the expression (the text after "s=") afresh; null on a syntax error.
  KeySpecEntry* Parse(const std::string& expr) {
    block_->keyCount = 0;
    memset(block_->popt, 0, sizeof block_->popt);
    text_.assign(expr.begin(), expr.end());
    text_.push_back(0);
    char* p = text_.data();
    return GetPopt(&p);
  }
  // Puts the record into the input block and evaluates every term as the
  // record's columns are reached (a TAB covering blanks up to the next
  // multiple of 8), the way the key builder does.
  bool Matches(const std::string& record) {
    memcpy(block_->inBuf, record.data(), record.size());
    block_->bytesInBuffer = static_cast<uint32_t>(record.size());
    uint32_t col = 0;
    for (size_t i = 0; i < record.size() && record[i] != '\n'; ++i) {
      const uint32_t span = record[i] == '\t' ? 8 - col % 8 : 1;
      for (uint32_t k = 0; k < span; ++k, ++col) ChkPopt(block_->inBuf + i, col);
    }
    return GetState() == 1;
  }
  std::unique_ptr<CmdBlock> block_;
  std::vector<uint8_t> buf_;
  std::vector<char> text_;
};

TEST_F(Selection, RecordsMatchTheExpression) {
  struct Case {
    const char* expr;
    const char* record;
    bool match;
  } cases[] = {
      {"1='A'", "ABC\n", true},
      {"1='A'", "BCD\n", false},
      {"5>='M'&5<'T'|1='X'", "1234M\n", true},
      {"5>='M'&5<'T'|1='X'", "1234S\n", true},
      {"5>='M'&5<'T'|1='X'", "1234T\n", false},
      {"5>='M'&5<'T'|1='X'", "1234A\n", false},
      {"5>='M'&5<'T'|1='X'", "X\n", true},
      {"5>='M'&5<'T'|1='X'", "Y234T\n", false},
      {"1='A'|2='B'&3='C'", "ZBC\n", true},
      {"1='A'|2='B'&3='C'", "ZBD\n", false},
      {"1='A'|2='B'&3='C'", "AQQ\n", true},
      {"3='AB'", "xxABzz\n", true},
      {"3='AB'", "xxA\n", false},
      {"3<'AB'", "xxA\n", true},
      {"3<'AB'", "xx\n", false},  // a column the record does not reach is false
      {"3 GE 'AB'", "xxAC\n", true},
      {"3 le 'AB'", "xxAC\n", false},
      {"3#'AB'", "xxAB\n", false},
      {"3!='AB'", "xxAC\n", true},
      {"3<>'AB'", "xxAB\n", false},
      {"1 n 'A'", "B\n", true},
      {"1 g 'A'", "B\n", true},
      {"1 l 'B'", "A\n", true},
      {"1 e 'A'", "A\n", true},
      {"1>'A'", "\xC1\n", true},  // bytes compare unsigned
      {"1='it''s'", "it's\n", true},
      {"1='it''s'", "its \n", false},
      {"\"1='A'&2='B'\"", "AB\n", true},
      {"3='      X'", "ab\tX\n", true},
      {"9='X'", "\tX\n", true},
  };
  for (const Case& c : cases) {
    ASSERT_NE(Parse(c.expr), nullptr) << c.expr;
    EXPECT_EQ(Matches(c.record), c.match) << c.expr << " on " << c.record;
    for (int i = 0; block_->popt[i].kind != 4; ++i) EXPECT_EQ(block_->popt[i].state, 0u);
  }
}

TEST_F(Selection, SyntaxErrors) {
  const char* bad[] = {
      "1'A'",      "='A'",     "1=A",        "1=''",      "1='abc",  "0='A'",
      "32768='A'", "1!'A'",    "\"1='A'",    "1='A'\"",   "1='A'&",  "x='A'",
  };
  for (const char* e : bad) EXPECT_EQ(Parse(e), nullptr) << e;
  std::string terms;
  for (int i = 0; i < 24; ++i) terms += (i ? "&" : "") + std::to_string(i + 1) + "='a'";
  EXPECT_NE(Parse(terms), nullptr);
  EXPECT_EQ(Parse(terms + "&25='a'"), nullptr);
  EXPECT_NE(Parse("1='" + std::string(299, 'a') + "'"), nullptr);
  EXPECT_EQ(Parse("1='" + std::string(300, 'a') + "'"), nullptr);
  EXPECT_NE(Parse("32767='A'"), nullptr);
}

TEST_F(Selection, TheOwnerIsTheGreatestColumnAndTheCursorStopsOnTheLastCharacter) {
  KeySpecEntry* owner = Parse("3='a'|7='b'&5='c' 9");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->column, 6);
  EXPECT_EQ(block_->keyCount, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(block_->keys[i].flags & zad::kKsExpr);
  block_->keyCount = 0;
  char* p = text_.data();
  GetPopt(&p);
  EXPECT_EQ(*p, '\'');
  EXPECT_EQ(std::string(p + 1), " 9");
}

TEST_F(Selection, TextBeyondTheBlockIsReadFromTheFileAndTheFileEndEndsTheRecord) {
  const std::string path = std::string(dir.path()) + "/data";
  {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, "xxABCDEFGH", 10), 10);
    close(fd);
  }
  block_->inFd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(block_->inFd, 0);
  ASSERT_NE(Parse("1='ABCDEF'"), nullptr);
  // The block holds "AB"; the rest follows in the file at the next read position.
  memcpy(block_->inBuf, "AB", 2);
  block_->bytesInBuffer = 2;
  block_->nextRead = 4;
  ChkPopt(block_->inBuf, 0);
  EXPECT_EQ(GetState(), 1u);
  // Past the end of the file the record has ended: "ABGH" is less than "ABGHIJ".
  ASSERT_NE(Parse("1<'ABGHIJ'"), nullptr);
  block_->nextRead = 8;
  memset(block_->inBuf + 2, 'Z', 16);  // stale bytes behind the block
  ChkPopt(block_->inBuf, 0);
  EXPECT_EQ(GetState(), 1u);
}

}  // namespace
