// ISI files on the test data manager through the VA_ calls: the same
// statements on a local file and on a served copy give the same results and
// leave the same data file; the requests arrive as laid out.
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
#include "tests/remote_file_env.h"

namespace {

// The files the statements run on, opened with the record form they have:
// fixed-length records, and variable-length records, whose writes report the
// record written and whose updates the record rewritten (each cut to the
// record length).
struct IsiFile {
  const char* name;
  uint32_t options;
  const char* results;  // of the script's writes and updates
};
void PrintTo(const IsiFile& f, std::ostream* os) { *os << f.name; }

class RemoteIsi : public zadtest::RemoteFileTest {
 protected:
  virtual uint32_t Form() const { return VA_FIXED; }
  void SetUp() override {
    RemoteFileTest::SetUp();
    for (const char* d : {"served", "local"}) {
      ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0);
      // Each file is made in its own directory, so that both name their data
      // file alike.
      ASSERT_EQ(chdir((dir / d).c_str()), 0);
      VA_HANDLE h = VA_IsiPrep("k.dat", 5, "k.isi", 5, 10, "1-5", 0, VA_OPEN_EXCL | Form());
      ASSERT_GT(h, 0);
      ASSERT_EQ(VA_IsiClose(h), 1);
      ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
  }
};

class RemoteIsiFile : public RemoteIsi, public ::testing::WithParamInterface<IsiFile> {
 protected:
  uint32_t Form() const override { return GetParam().options; }
};

std::vector<std::string> Script(VA_HANDLE h) {
  std::vector<std::string> t;
  auto wr = [&](const char* rec, const char* key) {
    t.push_back("w" + std::to_string(VA_IsiWrite(h, rec, static_cast<int32_t>(strlen(rec)), key,
                                                 key ? static_cast<int32_t>(strlen(key)) : 0)));
  };
  auto up = [&](const char* rec) {
    t.push_back("u" + std::to_string(VA_IsiUpdate(h, rec, static_cast<int32_t>(strlen(rec)))));
  };
  auto rd = [&](int32_t r, const char* buf) {
    t.push_back("r" + std::to_string(r) + ":" + (r > 0 ? std::string(buf, static_cast<size_t>(r - 1)) : ""));
  };
  char buf[32];
  wr("aaaaa-rec1", nullptr);
  wr("ccccc-rec3", nullptr);
  wr("bbbbb-rec2", nullptr);
  wr("bbbbb-dup2", nullptr);
  rd(VA_IsiRead(h, buf, sizeof buf, "bbbbb", 5), buf);
  rd(VA_IsiReadKS(h, buf, sizeof buf), buf);
  rd(VA_IsiReadKS(h, buf, sizeof buf), buf);
  rd(VA_IsiReadKS(h, buf, sizeof buf), buf);  // past the last key
  rd(VA_IsiReadKP(h, buf, sizeof buf), buf);
  rd(VA_IsiRead(h, buf, sizeof buf, "aaaaa", 5), buf);
  up("aaaaa-REC1");
  t.push_back("i" + std::to_string(VA_IsiInsert(h, "zzzzz", 5)));
  rd(VA_IsiRead(h, buf, sizeof buf, "zzzzz", 5), buf);
  t.push_back("d" + std::to_string(VA_IsiDelete(h, "ccccc", 5)));
  rd(VA_IsiRead(h, buf, sizeof buf, "ccccc", 5), buf);
  rd(VA_IsiRead(h, buf, sizeof buf, "", 0), buf);
  rd(VA_IsiReadKS(h, buf, sizeof buf), buf);
  // Records shorter and longer than the record length, written and updated
  // in place, and what is read back from them.
  wr("eeeee-e", nullptr);
  wr("ddddd-dddd", nullptr);
  wr("fffff", "fffff");
  wr("ggggg-longer", nullptr);
  rd(VA_IsiRead(h, buf, sizeof buf, "eeeee", 5), buf);
  up("eeeee-E");
  rd(VA_IsiRead(h, buf, sizeof buf, "ddddd", 5), buf);
  up("ddddd-D");
  rd(VA_IsiRead(h, buf, sizeof buf, "ddddd", 5), buf);
  rd(VA_IsiReadKS(h, buf, sizeof buf), buf);
  rd(VA_IsiReadKS(h, buf, sizeof buf), buf);
  up("fffff-FFFF");
  rd(VA_IsiRead(h, buf, sizeof buf, "fffff", 5), buf);
  rd(VA_IsiRead(h, buf, sizeof buf, "ggggg", 5), buf);
  return t;
}

TEST_P(RemoteIsiFile, StatementsOnAServedFileMatchTheSameOnALocalFile) {
  ASSERT_TRUE(server.Start({"--dir", dir / "served", "--flags", "2"}, dir / "dataman.log"));
  VA_HANDLE l = VA_IsiOpen("local/k.isi", 11, Form());
  ASSERT_GT(l, 0);
  const std::vector<std::string> local = Script(l);
  EXPECT_EQ(VA_IsiClose(l), 1);
  const std::string name = "k.isi|" + server.address();
  VA_HANDLE r = VA_IsiOpen(name.c_str(), static_cast<int32_t>(name.size()), Form());
  ASSERT_GT(r, 0) << r;
  const std::vector<std::string> remote = Script(r);
  EXPECT_EQ(VA_IsiClose(r), 1);
  EXPECT_EQ(remote, local);
  EXPECT_EQ(WriteResults(local), GetParam().results);
  EXPECT_EQ(Read(dir / "served/k.dat"), Read(dir / "local/k.dat"));
  EXPECT_EQ(Read(dir / "served/k.isi").size(), Read(dir / "local/k.isi").size());
  EXPECT_EQ(pGlobalFhData->connections, nullptr);

  // The requests, field by field.
  const auto open = Requests(0x5040).at(0);
  EXPECT_EQ(W(open, 0) & 0xFFFFFF, 352u);
  EXPECT_STREQ(reinterpret_cast<const char*>(open.data() + 36) +
                   strlen(reinterpret_cast<const char*>(open.data() + 36)) - 5,
               "k.isi");
  const uint32_t handle = W(Requests(0x5045).at(0), 12);
  EXPECT_NE(handle, 0u);
  for (const auto& q : Requests(0x5042)) {
    EXPECT_EQ(W(q, 12), handle);
    EXPECT_EQ(W(q, 16), 0u);  // not a file-list member
    const uint32_t n = W(q, 28), keyLen = W(q, 32);
    EXPECT_EQ(W(q, 0) & 0xFFFFFF, 41 + 4 * n + keyLen);
    EXPECT_EQ(q[40 + 4 * n + keyLen], 0);
  }
  const auto read = Requests(0x5042).at(0);
  EXPECT_EQ(W(read, 32), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.data() + 40 + 4 * W(read, 28)), 5), "bbbbb");
  for (uint32_t op : {0x5043u, 0x5044u})
    for (const auto& q : Requests(op)) {
      EXPECT_EQ(W(q, 12), handle);
      EXPECT_EQ(W(q, 0) & 0xFFFFFF, 28 + 4 * W(q, 24));
    }
  const auto write = Requests(0x5045).at(0);
  const uint32_t n = W(write, 16);
  EXPECT_EQ(W(write, 0) & 0xFFFFFF, 23 + 4 * n);  // no key given
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(write.data() + 28), 10), "aaaaa-rec1");
  const auto update = Requests(0x5046).at(0);
  EXPECT_EQ(W(update, 0) & 0xFFFFFF, 22 + 4 * W(update, 16));
  const auto insert = Requests(0x5047).at(0);
  EXPECT_EQ(W(insert, 0) & 0xFFFFFF, 23u);
  EXPECT_STREQ(reinterpret_cast<const char*>(insert.data() + 16), "zzzzz");
  const auto del = Requests(0x5048).at(0);
  EXPECT_EQ(W(del, 0) & 0xFFFFFF, 23u);
  EXPECT_STREQ(reinterpret_cast<const char*>(del.data() + 17), "ccccc");
  EXPECT_EQ(Requests(0x5041).size(), 1u);
}

TEST_F(RemoteIsi, AnOpenOfAMissingIndexFailsAndLeavesNoConnection) {
  ASSERT_TRUE(server.Start({"--dir", dir / "served", "--flags", "2"}, dir / "dataman.log"));
  const std::string name = "none.isi|" + server.address();
  EXPECT_LT(VA_IsiOpen(name.c_str(), static_cast<int32_t>(name.size()), 0), 0);
  EXPECT_EQ(pGlobalFhData->connections, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Files, RemoteIsiFile,
                         ::testing::Values(IsiFile{"Fixed", VA_FIXED, "w11 w11 w11 w11 u11 w11 w11 w11 w11 u11 u11 u11"},
                                           IsiFile{"Variable", 0, "w11 w11 w11 w11 u11 w8 w11 w6 w11 u8 u11 u6"}),
                         [](const ::testing::TestParamInfo<IsiFile>& i) { return std::string(i.param.name); });

}  // namespace
