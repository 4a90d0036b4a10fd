// The library's record reader moves runs of plain characters in one go; what
// it reads must be the same, byte for byte and in every position it leaves
// behind, as when it takes every character singly: over TABs, NULs, every
// end-of-record form, marks split across blocks, fixed-length records, the
// compression, upper-case and binary words, several items and records left
// open.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "api/va_internal.h"
#include "testing/records.h"

using namespace zadtest;
using namespace std::string_literals;

namespace {

// A list as the test writes it: control and end words as they are, items as
// Item(n) (a buffer of n characters).
constexpr IoWord kItemTag = 0x10000;
constexpr IoWord Item(IoWord n) { return kItemTag + n; }
using ListSpec = std::vector<IoWord>;

// What one READ left behind.
struct Step {
  uint16_t rc;
  std::vector<std::string> items;  // every buffer, with the byte behind it
  uint16_t charsMoved, column;
  uint64_t recordStart, curPos;
  uint8_t over, locked;

  bool operator==(const Step&) const = default;
};

std::string Show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

std::ostream& operator<<(std::ostream& o, const Step& s) {
  o << "rc " << s.rc << " moved " << s.charsMoved << " column " << s.column << " start "
    << s.recordStart << " pos " << s.curPos << " over " << int(s.over) << " locked "
    << int(s.locked) << " items";
  for (const std::string& i : s.items) o << " [" << Show(i) << "]";
  return o;
}

struct Case {
  const char* what;
  std::string content;
  uint16_t recLen;
  bool fixed;
  std::vector<ListSpec> lists;  // used in turn, one per READ
};

class ReadRuns : public TextTest {
 protected:
  void TearDown() override {
    zad::va::SetCharRuns(true);
    TextTest::TearDown();
  }

  // Reads the file in sequence (at most `reads` READs, until OVER or an error).
  std::vector<Step> ReadSeq(const std::string& name, const Case& c, bool runs, int reads) {
    zad::va::SetCharRuns(runs);
    std::vector<Step> out;
    FCB* f = NewFcb(c.recLen, c.fixed);
    EXPECT_EQ(Open(f, name, kOpenRead), 0);
    for (int i = 0; i < reads; ++i) {
      const ListSpec& spec = c.lists[i % c.lists.size()];
      std::vector<std::vector<uint8_t>> bufs;
      std::vector<IoWord> list;
      for (IoWord w : spec) {
        if (w >= kItemTag) bufs.emplace_back(w - kItemTag + 1, 0xEE);
      }
      size_t b = 0;
      for (IoWord w : spec) {
        if (w >= kItemTag) {
          list.push_back(reinterpret_cast<IoWord>(bufs[b++].data()));
          list.push_back(w - kItemTag);
        } else {
          list.push_back(w);
        }
      }
      u()->locked = 0;
      f->recordNumber = kRecNext;
      Step s{};
      s.rc = FhTextRead(f, list.data(), 0);
      for (const auto& buf : bufs) s.items.emplace_back(buf.begin(), buf.end());
      s.charsMoved = f->charsMoved;
      s.column = f->column;
      s.recordStart = f->recordStart;
      s.curPos = f->curPos;
      s.over = u()->over;
      s.locked = u()->locked;
      out.push_back(s);
      if (s.rc != 0 || s.over) break;
    }
    EXPECT_EQ(FhCloseD(f, 0), 0);
    return out;
  }

  // Both ways of reading give the same steps; returns the steps.
  std::vector<Step> Compare(const Case& c, int reads = 60) {
    const std::string name = "runs";
    Spit(Path(name), c.content);
    std::vector<Step> single = ReadSeq(name, c, false, reads);
    std::vector<Step> bulk = ReadSeq(name, c, true, reads);
    EXPECT_EQ(single.size(), bulk.size());
    for (size_t i = 0; i < single.size() && i < bulk.size(); ++i)
      EXPECT_EQ(bulk[i], single[i]) << "read " << i;
    return bulk;
  }
};

// The characters an item received (up to the NUL the reader placed).
std::string Got(const Step& s, size_t item = 0) {
  const std::string& b = s.items[item];
  return b.substr(0, s.items[item].find('\0'));
}

const ListSpec kWhole = {Item(200), kIoEnd};

TEST_F(ReadRuns, BulkAndSingleCharacterReadsAgree) {
  const std::string mixed =
      "plain record\r\nab\tcd\tefghijklm\r\n\0\0\0after nul\r\nmid\0nul\r\n"
      "a record much longer than one block of seven\r\n\r\nx\ry\r\nlast without mark"s;
  // Every byte value once, each at another offset within an eight-byte word.
  std::string everyByte;
  for (int v = 1; v < 256; ++v) everyByte += std::string(v % 11, 'a') + static_cast<char>(v);
  const std::vector<Case> cases = {
      {"CR LF, blocks of 7 (marks split across blocks)", mixed, 7, false, {kWhole}},
      {"every byte value, blocks of 64", everyByte, 64, false, {kWhole}},
      {"every byte value, blocks of 8", everyByte, 8, false, {kWhole}},
      {"CR LF, blocks of 80", mixed, 80, false, {kWhole}},
      {"LF", "one\ntwo\tthree\n\nfour", 16, false, {kWhole}},
      {"CR", "one\rtwo\tthree\r\rfour\r", 5, false, {kWhole}},
      {"LF CR", "one\n\rtwo\tthree\n\r\n\rfour", 6, false, {kWhole}},
      {"fixed-length records",
       "abc\tdefgh\r\n"s + std::string(10, '\0') + "\r\n0123456789\r\n",
       10,
       true,
       {kWhole}},
      {"items shorter than the record, the rest dropped",
       mixed,
       7,
       false,
       {{Item(3), kIoEnd}, {Item(1), Item(0), Item(4), kIoEnd}}},
      {"several items fill one after another",
       "abcdefghijklmnopqrstuvwxyz\nshort\n",
       8,
       false,
       {{Item(5), Item(5), Item(40), kIoEnd}}},
      {"upper-casing on and off between items",
       "mixed Case\ttext here\nlower again\n",
       9,
       false,
       {{kIoUpperOn, Item(6), kIoUpperOff, Item(50), kIoEnd}, {Item(3), kIoUpperOn, Item(50), kIoEnd}}},
      {"compression word",
       "a\tb       c\t\td\nnext\n",
       12,
       false,
       {{kIoCompOn, Item(60), kIoEnd}, {kIoCompOn, Item(2), kIoCompOff, Item(60), kIoEnd}}},
      {"binary items take marks and NULs as they are",
       "ab\r\ncd\0ef\tgh\r\nij\r\n"s,
       6,
       false,
       {{kIoBinaryOn, Item(4), kIoBinaryOff, Item(20), kIoEnd}, kWhole}},
      {"records left open and read on",
       mixed,
       7,
       false,
       {{Item(4), kIoKeepOpen}, {Item(2), kIoKeepOpen}, kWhole}},
      {"mode word of the index readers", "abc\ndef\n", 8, false, {{2, Item(10), kIoEnd}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Compare(c);
  }
}

// What the runs must move: the plain characters, TABs as blanks up to the next
// multiple of 8, upper-cased characters where asked, nothing of a NUL.
TEST_F(ReadRuns, BulkReadsGiveTheRecords) {
  std::vector<Step> s = Compare({"", "ab\tcd\r\nx\0y\r\nlow Er\r\ntail"s, 4,
                                 false, {kWhole, kWhole, {kIoUpperOn, Item(50), kIoEnd}, kWhole}});
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(Got(s[0]), "ab      cd");
  EXPECT_EQ(Got(s[1]), "xy");
  EXPECT_EQ(Got(s[2]), "LOW ER");
  EXPECT_EQ(Got(s[3]), "tail");
  EXPECT_EQ(s[3].charsMoved, 4);
  EXPECT_EQ(s[4].over, 1);

  // A short item takes its characters and a NUL; the next item goes on.
  s = Compare({"", "abcdefghij\n", 4, false, {{Item(3), Item(20), kIoEnd}}});
  ASSERT_GE(s.size(), 1u);
  EXPECT_EQ(s[0].items[0], std::string("abc\0", 4));
  EXPECT_EQ(Got(s[0], 1), "defghij");
  EXPECT_EQ(s[0].charsMoved, 10);
}

// Random files of plain characters, blanks, TABs, NULs and marks, read with
// random lists: both ways agree.
TEST_F(ReadRuns, RandomFilesAndLists) {
  const std::vector<IoWord> controls = {kIoUpperOn, kIoUpperOff, kIoCompOn, kIoCompOff,
                                        kIoBinaryOn, kIoBinaryOff};
  const char alphabet[] = "abcXYZ  \t\t\0\r\n";
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    const EorForm& form = EorForms()[rng() % EorForms().size()];
    std::string content;
    const size_t len = rng() % 400;
    while (content.size() < len) {
      if (rng() % 12 == 0) content += form.mark;
      else content += alphabet[rng() % (sizeof alphabet - 1)];
    }
    Case c{"random", content, static_cast<uint16_t>(1 + rng() % 40), false, {}};
    for (int l = 0; l < 4; ++l) {
      ListSpec spec;
      const int words = 1 + static_cast<int>(rng() % 5);
      for (int w = 0; w < words; ++w) {
        if (rng() % 3 == 0) spec.push_back(controls[rng() % controls.size()]);
        else spec.push_back(Item(rng() % 30));
      }
      spec.push_back(rng() % 4 == 0 ? kIoKeepOpen : kIoEnd);
      c.lists.push_back(spec);
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + " form " + form.name);
    Compare(c, 200);
  }
}

}  // namespace
