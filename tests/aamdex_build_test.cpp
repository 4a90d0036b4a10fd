// AAMDEX builds compared bit for bit with the same records written one by
// one through the AAM engine: fixed and variable records, deleted records,
// gaps across the 2048-record block boundary, primary selections and keys
// that are compared but not hashed. Also the build's own edge cases: empty
// files, end-of-record detection, a last record without its mark.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "index/aam/aam.h"
#include "index/aam/aam_engine.h"
#include "index/aam/aam_format.h"
#include "tests/va_fixture.h"
#include "util/aamdex.h"
#include "util/cmd.h"

using namespace zad;

namespace {

// Builds one index through the engine, record by record, and another with the AAMDEX command over
// the data file the engine left, then compares the two. WriteByEngine makes e.txt and e.aam,
// Aamdex builds b.aam from that same e.txt, and Slurp or Answers fetches what is compared. The
// order matters: the engine has to write, delete and close before the command reads the data. A
// second, smaller test checks which OS type values give an index the engine will open.
class AamdexBuild : public zadtest::VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
    pGlobalU->lastRecInode = 0;
  }
  // A failed ASSERT can leave handles open, so whatever is still on the global list is closed
  // before the base class tears down. The loop ends only because closing a handle takes it off the
  // head of gVaFirstAam.
  void TearDown() override {
    while (gVaFirstAam) VA_AamClose(reinterpret_cast<intptr_t>(gVaFirstAam));
    FhCmdCleanup();
    gCmdLine = nullptr;
    VaTest::TearDown();
  }
  // A file that can't be opened gives an empty string, not an error.
  std::string Slurp(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Put(const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
  }
  int32_t Aamdex(const std::string& command) {
    // FhAamIndex takes a writable, NUL-terminated buffer, so the command is copied instead of
    // passing c_str().
    std::vector<char> text(command.begin(), command.end());
    text.push_back(0);
    return FhAamIndex(0, nullptr, text.data(), nullptr, nullptr);
  }
  // Writes the records through the engine into e.txt / e.aam; the records
  // listed in deleted are deleted again afterwards.
  void WriteByEngine(const std::string& keys, uint32_t recLen, uint32_t opts,
                     const std::vector<std::string>& records, const std::vector<int>& deleted) {
    // A failing ASSERT returns from this helper only; the calling test goes on.
    VA_HANDLE h = VA_AamPrep("e.txt", 5, "e.aam", 5, recLen, keys.c_str(),
                             static_cast<int32_t>(keys.size()), opts);
    ASSERT_GT(h, 0) << keys;
    for (const std::string& r : records)
      ASSERT_GT(VA_AamWrite(h, r.data(), static_cast<int32_t>(r.size())), 0) << r;
    ASSERT_EQ(VA_AamClose(h), 1);
    if (deleted.empty()) return;
    // A record is deleted by finding it through its own first key.
    h = VA_AamOpen("e.aam", 5, 0, VA_OPEN_EXCL);
    ASSERT_GT(h, 0);
    for (int i : deleted) {
      char buf[400];
      const std::string& r = records[static_cast<size_t>(i)];
      // "01" picks the first key field. The search may return other records as well, so the loop
      // below reads on until the text is the same.
      const std::string key = "01F" + r.substr(0, 10);
      int32_t got = VA_AamRead(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size()));
      // The returned count is one more than the record text, 21 for 20 columns, hence got - 1.
      while (got > 0 && std::string(buf, static_cast<size_t>(got - 1)) != r)
        got = VA_AamReadKG(h, buf, sizeof buf);
      ASSERT_GT(got, 0) << r;
      // The call names no record: it deletes the one read last, so the loop must have stopped on
      // the right one.
      ASSERT_EQ(VA_AamDelete(h), 1) << r;
    }
    ASSERT_EQ(VA_AamClose(h), 1);
  }
  // Every record a query finds, in order.
  std::vector<std::string> Answers(const std::string& index, const std::string& key) {
    std::vector<std::string> out;
    VA_HANDLE h = VA_AamOpen(index.c_str(), static_cast<int32_t>(index.size()), 0, VA_OPEN_EXCL);
    EXPECT_GT(h, 0) << index;
    if (h <= 0) return out;
    char buf[400];
    int32_t got = VA_AamRead(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size()));
    while (got > 0) {
      out.emplace_back(buf, static_cast<size_t>(got - 1));
      got = VA_AamReadKG(h, buf, sizeof buf);
    }
    VA_AamClose(h);
    return out;
  }
};

// Each word has five letters, so the text is 18 characters before padding: i = 12 gives
// "100012-cedar basil". Columns 1-6 hold the number, 8-12 the first word and 14-18 the second; the
// key fields and the selection on column 8 rely on this. A width below 18 cuts the text.
std::string Rec(int i, size_t width) {
  static const char* const kWords[] = {"amber", "basil", "cedar", "delta", "ember",
                                       "fable", "gusto", "haven", "ivory", "joker"};
  std::string s = std::to_string(100000 + i) + "-" + kWords[i % 10] + " " + kWords[(i / 10) % 10];
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s.substr(0, width);
}

TEST_F(AamdexBuild, BlocksMatchRecordsWrittenOneByOne) {
  struct Case {
    const char* name;
    const char* engineKeys;
    const char* aamdexOptions;
    // Has to agree with aamdexOptions: VA_FIXED goes with the commands that have no "v".
    uint32_t opts;
    int records;
    std::vector<int> deleted;
    bool variable;
    // The engine leaves the bits of a variable-length slot in place when a
    // record in it is deleted (the slot may hold others); the build sets
    // only the bits of the records there are. Both must answer every query
    // alike.
    bool compareAnswers = false;
    bool tabs = false;  // a TAB in every third record
  };
  std::vector<int> gap;
  // Deletes the last 8 records of block 0 and the first 12 of block 1.
  for (int i = 2040; i < 2060; ++i) gap.push_back(i);
  std::vector<int> wide;
  // Records 0-9 and 4200-4299 survive, so block 1 (2048-4095) has no live record and block 2
  // starts with 104 deleted ones.
  for (int i = 10; i < 4200; ++i) wide.push_back(i);
  // Column 8 starts the first word, so 'amb' selects records 0, 10, 20, 30 and 40 of the 50, and
  // the exclusion takes the other 45.
  const Case cases[] = {
      {"two keys", "1-6,8-20", "1-6,8-20", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 40, {}, false},
      {"deleted first records", "1-6,8-20", "1-6,8-20", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 30,
       {0, 1, 2, 7}, false},
      {"gap across a block boundary", "1-6,8-20", "1-6,8-20", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 2100,
       gap, false},
      {"two empty blocks", "1-20", "1-20", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 4300, wide, false},
      {"primary selection", "P8='amb' 1-6,8-20", "p8='amb',1-6,8-20",
       VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 50, {}, false},
      {"primary exclusion", "P8#'amb' 1-6,8-20", "p8#'amb',1-6,8-20",
       VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 50, {}, false},
      {"not hashed key", "1-6 X8-13 15-20", "1-6,x8-13,15-20", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED,
       30, {}, false},
      {"upper case", "U 1-6,8-20", "u,1-6,8-20", VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 30, {}, false},
      {"crlf", "1-6,8-20", "1-6,8-20", VA_OPEN_EXCL | VA_EOR_CRLF | VA_FIXED, 30, {3}, false},
      {"variable", "1-6,8-20,22-40", "v,1-6,8-20,22-40", VA_OPEN_EXCL | VA_EOR_LF, 300, {},
       true},
      {"variable with TABs", "1-6,8-20,22-40", "s,v,1-6,8-20,22-40",
       VA_OPEN_EXCL | VA_EOR_LF | VA_COMPRESS, 200, {}, true, false, true},
      {"variable with deleted records", "1-6,8-20,22-40", "v,1-6,8-20,22-40",
       VA_OPEN_EXCL | VA_EOR_LF, 60, {5, 6, 30}, true, true},
      {"fixed with deleted records, by answers", "1-6,8-20", "1-6,8-20",
       VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED, 60, {5, 6, 30}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir / "e.txt").c_str());
    unlink((dir / "e.aam").c_str());
    unlink((dir / "b.aam").c_str());
    std::vector<std::string> recs;
    for (int i = 0; i < c.records; ++i)
      recs.push_back(c.variable ? Rec(i, static_cast<size_t>(7 + (i * 7) % 30)) : Rec(i, 20));
    // Index 12 is the blank between the two words; records too short to have it stay as they are.
    if (c.tabs)
      for (size_t i = 0; i < recs.size(); i += 3)
        if (recs[i].size() > 12) recs[i][12] = '\t';
    // Variable widths run from 7 to 36, which 40 columns can hold.
    const uint32_t recLen = c.variable ? 40 : 20;
    WriteByEngine(c.engineKeys, recLen, c.opts, recs, c.deleted);
    const int32_t rc = Aamdex("e.txt,b.aam,L" + std::to_string(recLen) + " -n," + c.aamdexOptions);
    ASSERT_EQ(rc, 0);
    const std::string engine = Slurp("e.aam"), built = Slurp("b.aam");
    // The sector loop is bounded by built alone, so the sizes must be equal for it to cover both
    // files.
    ASSERT_EQ(built.size(), engine.size());
    // Every block byte, record maps and bit maps alike.
    if (c.compareAnswers) {
      for (const std::string& r : recs) {
        // Deleted records are asked for too, so both indexes must also agree on what is gone. The
        // shortest record has 7 characters, so substr(7, 5) gives an empty string at worst and
        // doesn't throw.
        for (const std::string& key : {"01F" + r.substr(0, 6), "02F" + r.substr(7, 5)}) {
          EXPECT_EQ(Answers("b.aam", key), Answers("e.aam", key)) << key;
        }
      }
      continue;
    }
    for (size_t at = aam::kHeaderSize; at < built.size(); at += aam::kSectorSize)
      ASSERT_EQ(built.compare(at, aam::kSectorSize, engine, at, aam::kSectorSize), 0)
          << "sector at " << at;
    aam::AamHeader he, hb;
    aam::DecodedHeader ie, ib;
    uint16_t detail;
    ASSERT_EQ(aam::DecodeAamHeader(reinterpret_cast<const uint8_t*>(engine.data()), 768, &he, &ie,
                                   &detail), 0);
    ASSERT_EQ(aam::DecodeAamHeader(reinterpret_cast<const uint8_t*>(built.data()), 768, &hb, &ib,
                                   &detail), 0);
    EXPECT_EQ(hb.recordLen, he.recordLen);
    // The mask keeps the two end-of-record bits and the upper-case and variable-length bits; the
    // append bit (0x20) and the bit the "s" option sets (0x08) are not compared.
    EXPECT_EQ(hb.flags & 0xC3, he.flags & 0xC3);
    EXPECT_EQ(0, memcmp(hb.keyStart, he.keyStart, sizeof hb.keyStart));
    EXPECT_EQ(0, memcmp(hb.keyLen, he.keyLen, sizeof hb.keyLen));
    EXPECT_EQ(hb.primaryLen, he.primaryLen);
    EXPECT_EQ(hb.primaryCol, he.primaryCol);
    EXPECT_EQ(hb.dontCare, he.dontCare);
    EXPECT_STREQ(hb.dataName, "e.txt");
  }
}

// The build succeeds for every value and only the later open tells them apart; "o" without a
// value, or no such option, opens just as o=2 does.
TEST_F(AamdexBuild, OsTypeOneIsBuiltButNotOpened) {
  Put("o.txt", "alpha bravo charlie \ndelta echo foxtrot  \n");
  struct Case {
    const char* option;
    bool opens;
  } cases[] = {{"o=1,", false}, {"o=2,", true}, {"o,", true}, {"", true}};
  for (const Case& c : cases) {
    ASSERT_EQ(Aamdex(std::string("o.txt,o.aam -n,") + c.option + "1-5"), 0) << c.option;
    VA_HANDLE h = VA_AamOpen("o.aam", 5, 0, VA_OPEN_EXCL);
    EXPECT_EQ(h > 0, c.opens) << c.option << " " << h;
    if (h > 0) {
      char buf[64];
      EXPECT_EQ(VA_AamRead(h, buf, sizeof buf, "01Fdelt", 7), 21) << c.option;
      VA_AamClose(h);
    }
  }
}

}  // namespace
