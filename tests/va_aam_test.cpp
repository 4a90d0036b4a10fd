// AAM files through the VA_ calls: prepare and open in both layouts, reads by
// fragments forwards and backwards, writes, updates, inserts and deletes,
// the key and option text of a prepare, and the files on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "index/aam/aam.h"
#include "index/aam/aam_engine.h"
#include "tests/va_fixture.h"

using namespace zad;
using namespace zad::va;

namespace {

// Drives AAM files through thin wrappers that turn strings into the pointer and length pairs of
// the VA_ calls. A test usually prepares d.txt and d.aam, writes records, starts a search with
// Read and continues it with Next, which depends on the search that Read left in the handle. Both
// pass their return value through Result, so a test compares one string for a record, a miss or an
// error. Fcb and Desc look behind an open handle to check the parsed header.
class VaAam : public zadtest::VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
    pGlobalU->lastRecInode = 0;  // as in a fresh process
  }
  void TearDown() override {
    while (gVaFirstAam) VA_AamClose(reinterpret_cast<intptr_t>(gVaFirstAam));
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
  VA_HANDLE Prep(const std::string& keys, uint32_t recLen = 20,
                 uint32_t opts = VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED,
                 const std::string& data = "d.txt", const std::string& index = "d.aam") {
    return VA_AamPrep(data.c_str(), static_cast<int32_t>(data.size()), index.c_str(),
                      static_cast<int32_t>(index.size()), recLen, keys.c_str(),
                      static_cast<int32_t>(keys.size()), opts);
  }
  // A dc of 0 keeps the don't-care character stored in the index header.
  VA_HANDLE Open(const std::string& index = "d.aam", uint32_t opts = VA_OPEN_EXCL,
                 uint8_t dc = 0) {
    return VA_AamOpen(index.c_str(), static_cast<int32_t>(index.size()), dc, opts);
  }
  int32_t Write(VA_HANDLE h, const std::string& rec) {
    return VA_AamWrite(h, rec.data(), static_cast<int32_t>(rec.size()));
  }
  // The record found, "" for none, or "#n" for the error n.
  std::string Read(VA_HANDLE h, const std::string& key, bool last = false) {
    char buf[200];
    int32_t r = last ? VA_AamReadLast(h, buf, sizeof buf, key.c_str(),
                                      static_cast<int32_t>(key.size()))
                     : VA_AamRead(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size()));
    return Result(r, buf);
  }
  std::string Next(VA_HANDLE h, bool prior = false) {
    char buf[200];
    int32_t r = prior ? VA_AamReadKGP(h, buf, sizeof buf) : VA_AamReadKG(h, buf, sizeof buf);
    return Result(r, buf);
  }
  static std::string Result(int32_t r, const char* buf) {
    // A positive count is one more than the characters delivered: 21 gives a record of 20. A count
    // of 1 would give an empty string, the same as a miss, so these wrappers suit only reads that
    // deliver text.
    if (r < 0) return "#" + std::to_string(r);
    if (r == 0) return "";
    return std::string(buf, static_cast<size_t>(r - 1));
  }
  // The handle is the address of a VaHandle, so this is valid only while the handle is open.
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
  static AamDescriptor* Desc(VA_HANDLE h) { return AamDesc(Fcb(h)); }
};

TEST_F(VaAam, PrepareWriteAndFindByFragments) {
  VA_HANDLE h = Prep("1-10,11-20");
  ASSERT_GT(h, 0);
  EXPECT_EQ(Write(h, "Smith     London    "), 21);
  EXPECT_EQ(Write(h, "Jones     Paris     "), 21);
  EXPECT_EQ(Write(h, "Smithers  Londonderr"), 21);
  // The key text is a two-digit field number, a kind of match and the characters. F finds them
  // anywhere in the field, so "mit" matches Smith and Smithers but not Jones.
  EXPECT_EQ(Read(h, "01Fmit"), "Smith     London    ");
  EXPECT_EQ(Next(h), "Smithers  Londonderr");
  EXPECT_EQ(Next(h), "");
  EXPECT_EQ(Read(h, "01Lsmi"), "");  // lower-case file: exact
  EXPECT_EQ(Read(h, "02Xlondon"), "");
  // X compares the whole field, with blanks filling up the rest: Londonderr starts with London and
  // still does not match.
  EXPECT_EQ(Read(h, "02XLondon"), "Smith     London    ");
  EXPECT_EQ(Next(h), "");
  // A carriage return joins conditions that must all hold. Both Smith records meet the first, but
  // only Londonderr contains "derr".
  EXPECT_EQ(Read(h, "01FSmith\r02Fderr"), "Smithers  Londonderr");
  // The search starts at the last record, so the third comes first; going back passes over Paris
  // and reaches the first.
  EXPECT_EQ(Read(h, "02Fdon", true), "Smithers  Londonderr");
  EXPECT_EQ(Next(h, true), "Smith     London    ");
  EXPECT_EQ(Next(h, true), "");
  EXPECT_EQ(Next(h, true), "");  // ran off the first record
  EXPECT_EQ(VA_AamClose(h), 1);
  // Fixed records of 20 characters and LF: 63 bytes; the index is the
  // header and one block.
  EXPECT_EQ(Slurp("d.txt").size(), 63u);
  EXPECT_EQ(Slurp("d.aam").size(), 768u + 65536u);

  h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(Read(h, "02Fris"), "Jones     Paris     ");
  EXPECT_EQ(Read(h, "01Fzzz"), "");
  EXPECT_EQ(Read(h, "01Fab"), "#-46");  // no hash from a two-character F
  EXPECT_EQ(Read(h, "03Fabc"), "#-43");
  EXPECT_EQ(Read(h, "01Qabc"), "#-42");
  EXPECT_EQ(Read(h, "01F"), "#-40");
  // The refused read left no search to continue, so the next call fails as well.
  EXPECT_EQ(Next(h), "#-40");
}

TEST_F(VaAam, KeyAndOptionText) {
  // Columns in the text count from 1 and in the header from 0: 1-5 becomes start 0 and length 5,
  // and X7-9 becomes start 6 with the not-hashed bit and length 3. A length of 0 ends the list of
  // fields.
  VA_HANDLE h = Prep("P3='AB' 1-5 X7-9 U", 20);
  ASSERT_GT(h, 0);
  const aam::AamHeader& hd = Desc(h)->header;
  EXPECT_EQ(hd.keyStart[0], 0);
  EXPECT_EQ(hd.keyLen[0], 5);
  EXPECT_EQ(hd.keyStart[1], 6 | aam::kKeyNotHashed);
  EXPECT_EQ(hd.keyLen[1], 3);
  EXPECT_EQ(hd.keyLen[2], 0);
  EXPECT_EQ(hd.primaryCol, 2);
  EXPECT_EQ(hd.primaryLen, 2);
  EXPECT_EQ(hd.primaryOp, '=');
  EXPECT_EQ(0, memcmp(hd.primaryChars, "AB", 2));
  EXPECT_TRUE(hd.flags & aam::kHfUpper);
  EXPECT_EQ(hd.dontCare, '?');
  // Records without AB in columns 3-4 are written but never found.
  EXPECT_GT(Write(h, "xxABcdefghijklmnopqr"), 0);
  EXPECT_GT(Write(h, "xxAXcdefghijklmnopqr"), 0);
  // Field 1 holds "xxABc" and "xxAXc", and both contain "xxa" once case is ignored, so only the P
  // condition keeps the second record out.
  EXPECT_EQ(Read(h, "01Fxxa"), "xxABcdefghijklmnopqr");
  EXPECT_EQ(Next(h), "");
  EXPECT_EQ(VA_AamClose(h), 1);

  // Ranges are checked against the record length of 20: 1-21 runs past it, 5-3 runs backwards and
  // 0-3 starts before the first column.
  struct Case {
    const char* text;
    int32_t result;  // 0: accepted
  } cases[] = {
      {"W 1-5", 0},
      {"D=# 1-5", 0},
      {"1,3-4", 0},
      {"P1=AB 1-5", -53},     // no quote
      {"P1='AB 1-5", -53},    // no closing quote
      {"P1='ABCDEFGHI' 1-5", -53},
      {"P0='A' 1-5", -53},
      {"P1='A' P2='B' 1-5", -53},
      {"P20='AB' 1-5", -53},  // the characters would reach past the record
      {"1-", -53},
      {"5-3", -53},
      {"1-21", -53},
      {"0-3", -53},
      {"D", -53},
      {"D=", -53},
      {"Q 1-5", -53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    h = Prep(c.text, 20);
    if (c.result == 0) {
      EXPECT_GT(h, 0);
      if (h > 0) {
        // Closing here lets the next case prepare the same two files again under an exclusive
        // open.
        EXPECT_EQ(VA_AamClose(h), 1);
      }
    } else {
      EXPECT_EQ(h, c.result);
    }
  }
  std::string many;
  // Each "1," is a field of one column, and the trailing comma is accepted. The 96 fields fit; the
  // "1" appended below makes a 97th, which is refused.
  for (int i = 0; i < 96; ++i) many += "1,";
  h = Prep(many, 20);
  ASSERT_GT(h, 0);
  EXPECT_EQ(aam::KeyCount(Desc(h)->header), 96);
  EXPECT_EQ(VA_AamClose(h), 1);
  EXPECT_EQ(Prep(many + "1", 20), -53);
  h = Prep("W 1-5", 20);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(Desc(h)->header.flags & aam::kHfAppend);
  EXPECT_EQ(VA_AamClose(h), 1);
  h = Prep("D=# 1-5", 20);
  ASSERT_GT(h, 0);
  EXPECT_EQ(Desc(h)->header.dontCare, '#');
}

TEST_F(VaAam, PrepareRefusals) {
  EXPECT_EQ(Prep("1-5", 32766), -1);
  EXPECT_EQ(Prep("1-5", 20, VA_OPEN_EXCL | 0x3 | VA_FIXED), -35);
  // A refused prepare leaves no handle on the list.
  EXPECT_EQ(gVaFirstAam, nullptr);
  char buf[10];
  EXPECT_EQ(VA_AamRead(12345, buf, sizeof buf, "01Fabc", 6), -5);
  EXPECT_EQ(VA_AamWrite(12345, "abc", 3), -5);
  VA_HANDLE h = Prep("1-5", 20);
  ASSERT_GT(h, 0);
  EXPECT_EQ(VA_AamWrite(h, "a", 1), -47);
  EXPECT_EQ(VA_AamWrite(h, nullptr, 5), -47);
  std::string longKey(1001, 'a');
  // The length is refused before the text is judged, for this text has no field number either.
  EXPECT_EQ(VA_AamRead(h, buf, sizeof buf, longKey.c_str(), 1001), -23);
  EXPECT_EQ(VA_AamUpdate(h, "abcdef", 6), -40);  // no current record
  EXPECT_EQ(VA_AamDelete(h), -40);
  EXPECT_EQ(VA_AamInsert(h), -38);  // nothing read or written yet
}

TEST_F(VaAam, ReadsWithSmallBuffersAndTheCopyOfTheKey) {
  VA_HANDLE h = Prep("1-10", 20);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "abcdefghij0123456789"), 0);
  char small[4];
  // The key need not be NUL-terminated: its length counts.
  EXPECT_EQ(VA_AamRead(h, small, sizeof small, "01Fcdexxx", 6), 4);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(VA_AamRead(h, nullptr, 0, "01Fcde", 6), 1);  // found, nothing delivered
}

TEST_F(VaAam, OpenFindsTheDataFileBesideTheIndex) {
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0777), 0);
  VA_HANDLE h = Prep("1-10", 20, VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, "sub/d.txt", "sub/d.aam");
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "abcdefghij0123456789"), 0);
  ASSERT_EQ(VA_AamClose(h), 1);
  // The header names the data file as the prepare was given it; a name
  // without a directory is found beside the index whatever the current
  // directory is.
  std::string idx = Slurp("sub/d.aam");
  EXPECT_STREQ(idx.c_str() + 416, "sub/d.txt");
  // The old name takes 9 characters and a NUL, so exactly 10 bytes are replaced and nothing behind
  // them moves. The explicit length keeps the string from ending at the first NUL.
  idx.replace(416, 10, std::string("d.txt\0\0\0\0\0", 10));
  Put("sub/d.aam", idx);
  h = Open("sub/d.aam");
  ASSERT_GT(h, 0);
  EXPECT_EQ(Read(h, "01Fdef"), "abcdefghij0123456789");
}

TEST_F(VaAam, DontCareOfTheOpenReplacesTheHeadersForThisOpen) {
  VA_HANDLE h = Prep("1-10", 20);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "abcdefghij0123456789"), 0);
  EXPECT_EQ(Read(h, "01Fabc?e"), "abcdefghij0123456789");
  ASSERT_EQ(VA_AamClose(h), 1);
  h = Open("d.aam", VA_OPEN_EXCL, '*');
  ASSERT_GT(h, 0);
  // With '*' as the don't-care character, '?' stands for itself, and the record contains none.
  EXPECT_EQ(Read(h, "01Fabc?e"), "");
  EXPECT_EQ(Read(h, "01Fabc*e"), "abcdefghij0123456789");
  ASSERT_EQ(VA_AamClose(h), 1);
  h = Open();
  ASSERT_GT(h, 0);
  // The replacement was not written to the index: a plain open finds the prepared character again.
  EXPECT_EQ(Desc(h)->header.dontCare, '?');
}

}  // namespace
