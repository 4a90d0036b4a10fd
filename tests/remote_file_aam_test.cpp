// AAM files on the test data manager through the VA_ calls: the same
// statements on a local file and on a served copy give the same results and
// leave the same files; the requests arrive as laid out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remote/session.h"
#include "testing/dataman/launch.h"
#include "index/aam/aam.h"
#include "tests/remote_file_env.h"

namespace {

class RemoteAam : public zadtest::RemoteFileTest {
 protected:
  virtual uint32_t Form() const { return VA_FIXED; }
  void SetUp() override {
    RemoteFileTest::SetUp();
    for (const char* d : {"served", "local"}) {
      ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0);
      // Each file is made in its own directory, so that both name their data
      // file alike.
      ASSERT_EQ(chdir((dir / d).c_str()), 0);
      VA_HANDLE h = VA_AamPrep("d.txt", 5, "d.aam", 5, 20, "1-10,11-20", 10, VA_OPEN_EXCL | VA_EOR_LF | Form());
      ASSERT_GT(h, 0);
      ASSERT_EQ(VA_AamClose(h), 1);
      ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
  }
};

// The files the statements run on, opened with the record form they have:
// fixed-length records, and variable-length records, whose writes report the
// record written (cut to the record length); updates report the record length.
struct AamFile {
  const char* name;
  uint32_t options;
  const char* results;  // of the script's writes and updates
};
void PrintTo(const AamFile& f, std::ostream* os) { *os << f.name; }

class RemoteAamFile : public RemoteAam, public ::testing::WithParamInterface<AamFile> {
 protected:
  uint32_t Form() const override { return GetParam().options; }
};

std::vector<std::string> Script(VA_HANDLE h) {
  std::vector<std::string> t;
  char buf[64];
  auto res = [&](const char* tag, int32_t r) {
    t.push_back(tag + std::to_string(r) + ":" + (r > 0 ? std::string(buf, static_cast<size_t>(r - 1)) : ""));
  };
  auto wr = [&](const char* rec) {
    t.push_back("w" + std::to_string(VA_AamWrite(h, rec, static_cast<int32_t>(strlen(rec)))));
  };
  auto up = [&](const char* rec) {
    t.push_back("u" + std::to_string(VA_AamUpdate(h, rec, static_cast<int32_t>(strlen(rec)))));
  };
  wr("Smith     London    ");
  wr("Jones     Paris     ");
  wr("Smithers  Londonderr");
  res("r", VA_AamRead(h, buf, sizeof buf, "01Fmit", 6));
  res("n", VA_AamReadKG(h, buf, sizeof buf));
  res("n", VA_AamReadKG(h, buf, sizeof buf));
  res("r", VA_AamRead(h, buf, sizeof buf, "02XLondon", 9));
  up("Smith     Leeds     ");
  res("r", VA_AamRead(h, buf, sizeof buf, "02FLeeds", 8));
  res("p", VA_AamReadKGP(h, buf, sizeof buf));
  res("r", VA_AamRead(h, buf, sizeof buf, "01FJones", 8));
  t.push_back("d" + std::to_string(VA_AamDelete(h)));
  res("r", VA_AamRead(h, buf, sizeof buf, "01FJones", 8));
  res("r", VA_AamRead(h, buf, sizeof buf, "01FSmith", 8));
  res("n", VA_AamReadKG(h, buf, sizeof buf));
  // Records shorter and longer than the record length, written and updated
  // in place, and what is read back from them.
  wr("Brown     Rome");
  wr("Green     Manchester-X");
  wr("Black     Bonn");
  res("r", VA_AamRead(h, buf, sizeof buf, "01FBrown", 8));
  up("Brown     Nice");
  res("r", VA_AamRead(h, buf, sizeof buf, "01FBlack", 8));
  up("Black     X");
  res("r", VA_AamRead(h, buf, sizeof buf, "01FBlack", 8));
  res("r", VA_AamRead(h, buf, sizeof buf, "02FNice", 7));
  res("r", VA_AamRead(h, buf, sizeof buf, "01FGreen", 8));
  up("Green     Leeds");
  res("r", VA_AamRead(h, buf, sizeof buf, "02FLeeds", 8));
  res("n", VA_AamReadKG(h, buf, sizeof buf));
  return t;
}

TEST_P(RemoteAamFile, StatementsOnAServedFileMatchTheSameOnALocalFile) {
  ASSERT_TRUE(server.Start({"--dir", dir / "served", "--flags", "2"}, dir / "dataman.log"));
  VA_HANDLE l = VA_AamOpen("local/d.aam", 11, 0, VA_OPEN_EXCL | Form());
  ASSERT_GT(l, 0);
  const std::vector<std::string> local = Script(l);
  EXPECT_EQ(VA_AamClose(l), 1);
  const std::string name = "d.aam|" + server.address();
  VA_HANDLE r = VA_AamOpen(name.c_str(), static_cast<int32_t>(name.size()), 0, VA_OPEN_EXCL | Form());
  ASSERT_GT(r, 0) << r;
  const std::vector<std::string> remote = Script(r);
  EXPECT_EQ(VA_AamClose(r), 1);
  EXPECT_EQ(remote, local);
  EXPECT_EQ(WriteResults(local), GetParam().results);
  EXPECT_EQ(Read(dir / "served/d.txt"), Read(dir / "local/d.txt"));
  EXPECT_EQ(Read(dir / "served/d.aam").size(), Read(dir / "local/d.aam").size());
  EXPECT_EQ(pGlobalFhData->connections, nullptr);

  const auto open = Requests(0x5030).at(0);
  EXPECT_EQ(W(open, 0) & 0xFFFFFF, 356u);
  const char* sent = reinterpret_cast<const char*>(open.data() + 36);
  EXPECT_STREQ(sent + strlen(sent) - 5, "d.aam");
  EXPECT_EQ(open[348], 1);  // exclusive
  const uint32_t handle = W(Requests(0x5035).at(0), 12);
  EXPECT_NE(handle, 0u);
  // READ: the query text after the list, with its length in word 8.
  const auto read = Requests(0x5032).at(0);
  EXPECT_EQ(W(read, 12), handle);
  const uint32_t n = W(read, 28);
  EXPECT_EQ(W(read, 32), 6u);
  EXPECT_EQ(W(read, 0) & 0xFFFFFF, 41 + 4 * n + 6);
  EXPECT_STREQ(reinterpret_cast<const char*>(read.data() + 40 + 4 * n), "01Fmit");
  // READKG carries the query it goes on with.
  const auto next = Requests(0x5033).at(0);
  const uint32_t m = W(next, 20);
  EXPECT_EQ(W(next, 24), 6u);
  EXPECT_EQ(W(next, 0) & 0xFFFFFF, 33 + 4 * m + 6);
  EXPECT_STREQ(reinterpret_cast<const char*>(next.data() + 32 + 4 * m), "01Fmit");
  EXPECT_EQ(Requests(0x5034).size(), 1u);
  const auto write = Requests(0x5035).at(0);
  EXPECT_EQ(W(write, 0) & 0xFFFFFF, 22 + 4 * W(write, 16));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(write.data() + 28), 20), "Smith     London    ");
  const auto update = Requests(0x5036).at(0);
  EXPECT_EQ(W(update, 0) & 0xFFFFFF, 22 + 4 * W(update, 16));
  const auto del = Requests(0x5038).at(0);
  EXPECT_EQ(W(del, 0) & 0xFFFFFF, 20u);
  EXPECT_EQ(W(del, 16), 1u);  // the record and its keys
}

INSTANTIATE_TEST_SUITE_P(Files, RemoteAamFile,
                         ::testing::Values(AamFile{"Fixed", VA_FIXED, "w21 w21 w21 u21 w21 w21 w21 u21 u21 u21"},
                                           AamFile{"Variable", 0, "w21 w21 w21 u21 w15 w21 w15 u21 u21 u21"}),
                         [](const ::testing::TestParamInfo<AamFile>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

TEST_F(RemoteAam, PositionsNeedTheServersPositionFlag) {
  for (uint32_t flags : {0u, 0x4000u}) {
    SCOPED_TRACE(flags);
    server.Stop();
    ASSERT_TRUE(server.Start({"--dir", dir / "served", "--flags", std::to_string(flags | 0x2)}, dir / "dataman.log"));
    const std::string name = "d.aam|" + server.address();
    VA_HANDLE h = VA_AamOpen(name.c_str(), static_cast<int32_t>(name.size()), 0, VA_OPEN_EXCL);
    ASSERT_GT(h, 0);
    FCB* f = &reinterpret_cast<VaHandle*>(h)->fcb;
    for (const char* rec : {"Smith     London    ", "Jones     Paris     ", "Smithers  Londonderr"})
      ASSERT_EQ(VA_AamWrite(h, rec, 20), 21);
    char buf[64];
    ASSERT_EQ(VA_AamRead(h, buf, sizeof buf, "01Fmit", 6), 21);
    uint8_t pos[512];
    uint32_t size = sizeof pos;
    const uint16_t got = FhFpositA(f, pos, &size);
    char key[64] = "";
    if (flags == 0) {
      // Refused without a request, with detail 99.
      EXPECT_EQ(got, 0x4929);
      EXPECT_EQ(zad::GetErrCell(), 99);
      uint8_t any[32] = {};
      char query[] = "01Fmit";
      EXPECT_EQ(FhRepositA(f, query, any, sizeof any), 0x4929);
      EXPECT_EQ(zad::GetErrCell(), 99);
      EXPECT_TRUE(Requests(0x503A).empty());
      EXPECT_TRUE(Requests(0x503B).empty());
    } else {
      ASSERT_EQ(got, 0);
      EXPECT_GT(size, 24u);
      const auto q = Requests(0x503A).at(0);
      EXPECT_EQ(W(q, 0) & 0xFFFFFF, 20u);
      EXPECT_EQ(W(q, 16), static_cast<uint32_t>(sizeof pos));
      EXPECT_EQ(VA_AamReadKG(h, buf, sizeof buf), 21);
      EXPECT_EQ(std::string(buf, 20), "Smithers  Londonderr");
      // Back to the first record found: the next one is the second again.
      ASSERT_EQ(FhRepositA(f, key, pos, size), 0);
      const auto r = Requests(0x503B).at(0);
      const uint32_t ql = W(r, 16);
      EXPECT_EQ(ql, 7u);  // the query text with its NUL
      EXPECT_EQ(W(r, 20), size);
      EXPECT_EQ(W(r, 0) & 0xFFFFFF, 36 + ql + size);
      EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 32), "01Fmit");
      EXPECT_EQ(VA_AamReadKG(h, buf, sizeof buf), 21);
      EXPECT_EQ(std::string(buf, 20), "Smithers  Londonderr");
    }
    EXPECT_EQ(VA_AamClose(h), 1);
  }
}

}  // namespace
