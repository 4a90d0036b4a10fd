// AAM files through the VA_ calls: prepare and open in both layouts, reads by
// fragments forwards and backwards, writes, updates, inserts and deletes,
// the key and option text of a prepare, and the files on disk.
#include <fcntl.h>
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

class VaAam : public zadtest::VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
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
    if (r < 0) return "#" + std::to_string(r);
    if (r == 0) return "";
    return std::string(buf, static_cast<size_t>(r - 1));
  }
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
  static AamDescriptor* Desc(VA_HANDLE h) { return AamDesc(Fcb(h)); }
};

TEST_F(VaAam, PrepareWriteAndFindByFragments) {
  VA_HANDLE h = Prep("1-10,11-20");
  ASSERT_GT(h, 0);
  EXPECT_EQ(Write(h, "Smith     London    "), 21);
  EXPECT_EQ(Write(h, "Jones     Paris     "), 21);
  EXPECT_EQ(Write(h, "Smithers  Londonderr"), 21);
  EXPECT_EQ(Read(h, "01Fmit"), "Smith     London    ");
  EXPECT_EQ(Next(h), "Smithers  Londonderr");
  EXPECT_EQ(Next(h), "");
  EXPECT_EQ(Read(h, "01Lsmi"), "");  // lower-case file: exact
  EXPECT_EQ(Read(h, "02Xlondon"), "");
  EXPECT_EQ(Read(h, "02XLondon"), "Smith     London    ");
  EXPECT_EQ(Next(h), "");
  EXPECT_EQ(Read(h, "01FSmith\r02Fderr"), "Smithers  Londonderr");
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
  EXPECT_EQ(Next(h), "#-40");
}

}  // namespace
