// INDEX builds: indexes over generated data files read back through the VA_
// calls and pass the invariant checker, list the same keys as an index
// written record by record through the engine, and carry the header, tree
// and deleted-record layout a new index must have; duplicates, fill limits
// and the level limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "index/isi/isi_check.h"
#include "index/isi/isi_desc.h"
#include "index/isi/isi_format.h"
#include "tests/index_env.h"

using namespace zad;
using zadtest::ReadFile;
using zadtest::WriteFile;

namespace {

struct BuildCase {
  const char* name;
  int keys;        // distinct keys
  int copies;      // records per key
  int fill;        // 0: the default
  bool variable;
};

class Index : public zadtest::IndexTest {};
class IndexBuild : public zadtest::IndexTest, public ::testing::WithParamInterface<BuildCase> {};

// Keys per sector for 5-byte keys (entries of 20 bytes): 25 at the default fill.
constexpr int KeysPerSector(int fill) { return (fill ? fill : 100) * (500 / 20) / 100; }

TEST_P(IndexBuild, ReadsBackInOrderAndMatchesTheEngine) {
  const BuildCase c = GetParam();
  std::vector<std::string> records;
  for (int i = 0; i < c.keys; ++i)
    for (int j = 0; j < c.copies; ++j) {
      char key[16];
      // Keys arrive out of order in the data file.
      snprintf(key, sizeof key, "k%04d", (i * 7919) % c.keys);
      std::string r = std::string(key) + " " + std::to_string(j);
      if (c.variable) r += std::string(static_cast<size_t>((i + j) % 9), 'v');
      else r.resize(zadtest::kRecLen, '.');
      records.push_back(r);
    }
  std::string data;
  for (const std::string& r : records) data += r + "\n";
  WriteFile(dir / "d.txt", data);
  std::string cmd = "d.txt,d.isi -1-5";
  if (c.fill) cmd += " m" + std::to_string(c.fill);
  if (c.variable) cmd += " v";
  ASSERT_EQ(RunIndex(cmd), 0) << Messages();

  VA_HANDLE h = VA_IsiOpen("d.isi", 5, VA_OPEN_EXCL | (c.variable ? 0 : VA_FIXED));
  ASSERT_GT(h, 0);
  const std::vector<std::string> built = ScanAll(h);
  std::vector<std::string> expect = records;
  std::sort(expect.begin(), expect.end());
  std::vector<std::string> sorted = built;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expect);
  EXPECT_EQ(Keys(built), Keys(expect));
  IsiCheckStats st;
  EXPECT_EQ(Check(h, c.variable ? 0 : zadtest::kRecLen + 1, &st), "");
  EXPECT_EQ(st.keys, records.size());
  const uint32_t k = static_cast<uint32_t>(KeysPerSector(c.fill));
  if (records.size() > k) EXPECT_GT(st.rootLevel, 0);
  else EXPECT_EQ(st.rootLevel, 0);
  EXPECT_GT(VA_IsiClose(h), 0);

  // The same records written one by one through the engine.
  VA_HANDLE e = VA_IsiPrep("e.dat", 5, "e.isi", 5, c.variable ? 64u : zadtest::kRecLen, "1-5", 0,
                           VA_OPEN_EXCL | (c.variable ? 0 : VA_FIXED));
  ASSERT_GT(e, 0);
  for (const std::string& r : records)
    ASSERT_GT(VA_IsiWrite(e, r.data(), static_cast<int32_t>(r.size()), nullptr, 0), 0);
  const std::vector<std::string> engine = ScanAll(e);
  EXPECT_EQ(Keys(engine), Keys(built));
  EXPECT_GT(VA_IsiClose(e), 0);
}

std::vector<BuildCase> BuildCases() {
  std::vector<BuildCase> v;
  for (int fill : {0, 50, 99}) {
    const int k = KeysPerSector(fill);
    for (int n : {1, k, k + 1, k * k + k + 1})
      for (int copies : {1, 2})
        for (bool variable : {false, true}) {
          if (fill == 0 && variable) continue;
          v.push_back({"", (n + copies - 1) / copies, copies, fill, variable});
        }
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Shapes, IndexBuild, ::testing::ValuesIn(BuildCases()),
                         [](const ::testing::TestParamInfo<BuildCase>& i) {
                           const BuildCase& c = i.param;
                           return std::to_string(i.index) + "_n" + std::to_string(c.keys * c.copies) + "_x" + std::to_string(c.copies) +
                                  "_fill" + std::to_string(c.fill) + (c.variable ? "_var" : "_fixed");
                         });

// Three fixed records of 20 bytes and LF: the header of a fresh index.
TEST_F(Index, HeaderOfANewIndex) {
  WriteFile(dir / "h.txt", Fixed("ccccc") + Fixed("aaaaa") + Fixed("bbbbb"));
  ASSERT_EQ(RunIndex("h.txt,h.isi -u 1-5"), 0) << Messages();
  const std::string f = ReadFile(dir / "h.isi");
  ASSERT_EQ(f.size(), 2048u);  // header, root and an empty DDR sector
  uint8_t* p = Bytes(f);
  IsiHeader h{p};
  EXPECT_TRUE(h.HasSignature());
  EXPECT_EQ(h.Version(), kIsiVersion);
  EXPECT_EQ(h.Flag1(), 0x80 | kIsiF1Fold);  // LF records, keys upper-cased
  EXPECT_EQ(h.Flag2(), kIsiF2SectorMode);
  EXPECT_EQ(h.TxtRecLen(), zadtest::kRecLen);
  EXPECT_EQ(h.KeyLength(), 5);
  EXPECT_EQ(h.NextSeqDRN(), 3u);
  EXPECT_EQ(h.DDRSector(), kIsiNone);
  EXPECT_EQ(h.RootSector(), kIsiRootTagSector);
  EXPECT_EQ(h.FreeSector(), kIsiNone);
  EXPECT_EQ(h.SpinCntr(), 0u);
  EXPECT_EQ(h.RecordCount(), 3u);
  EXPECT_EQ(h.SegStart(0), 0);
  EXPECT_EQ(h.SegLength(0), 5);
  EXPECT_EQ(h.SegLength(1), 0);
  EXPECT_NE(std::string(h.Command()).find("h.isi"), std::string::npos);
  EXPECT_NE(std::string(h.Command()).find("-u 1-5"), std::string::npos);
  EXPECT_NE(std::string(h.DataName()).find("h.txt"), std::string::npos);
  // The root is a leaf with the keys in order, DRNs as record numbers.
  IsiTree root{p + kIsiRootPos};
  ASSERT_EQ(root.Count(), 3);
  EXPECT_EQ(root.Level(), 0);
  EXPECT_EQ(root.LGmax(), 0u);
  const char* keys[] = {"AAAAA", "BBBBB", "CCCCC"};
  const uint32_t drns[] = {1, 2, 0};
  for (uint32_t i = 0; i < 3; ++i) {
    IsiEntry e = root.Entry(i, 20);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.Key()), 5), keys[i]);
    EXPECT_EQ(e.Drn(), drns[i]);
    EXPECT_EQ(e.LessThan(), 0u);
    EXPECT_EQ(e.DupId(), 0);
    EXPECT_EQ(e.RecLen(), zadtest::kRecLen + 1);
  }
}

// Deleted records (NUL bytes) go to the DDR chain: 126 in the first full
// sector at 2048, the rest in the newest at 1536 that links to it.
TEST_F(Index, DeletedRecordsFormTheDdrChain) {
  std::string data;
  for (int i = 0; i < 127; ++i) data += std::string(zadtest::kRecLen + 1, '\0');
  data += Fixed("live1") + Fixed("live2");
  WriteFile(dir / "del.txt", data);
  ASSERT_EQ(RunIndex("del.txt,del.isi,L20 -1-5"), 0) << Messages();
  const std::string f = ReadFile(dir / "del.isi");
  uint8_t* p = Bytes(f);
  IsiHeader h{p};
  EXPECT_EQ(h.DDRSector(), kIsiDdrTagSector);
  EXPECT_EQ(h.DeletedCount(), 127u);
  EXPECT_EQ(h.RecordCount(), 2u);
  EXPECT_EQ(h.NextSeqDRN(), 129u);
  ASSERT_GE(f.size(), 2560u);
  IsiDdr newest{p + kIsiDdrPos}, full{p + 2048};
  EXPECT_TRUE(newest.MarkersOk());
  EXPECT_EQ(newest.Count(), 1);
  EXPECT_EQ(newest.Link(), 4u);
  EXPECT_EQ(newest.Drn(0), 126u);
  EXPECT_TRUE(full.MarkersOk());
  EXPECT_EQ(full.Count(), 126);
  EXPECT_EQ(full.Link(), kIsiNone);
  for (uint32_t i = 0; i < 126; ++i) EXPECT_EQ(full.Drn(i), i);

  VA_HANDLE hd = VA_IsiOpen("del.isi", 7, VA_OPEN_EXCL | VA_FIXED);
  ASSERT_GT(hd, 0);
  IsiCheckStats st;
  EXPECT_EQ(Check(hd, zadtest::kRecLen + 1, &st), "");
  EXPECT_EQ(st.ddrEntries, 127u);
  // A new record takes a deleted slot.
  const std::string r = Fixed("new01").substr(0, zadtest::kRecLen);
  EXPECT_GT(VA_IsiWrite(hd, r.data(), static_cast<int32_t>(r.size()), nullptr, 0), 0);
  EXPECT_EQ(ReadFile(dir / "del.txt").size(), data.size());
  EXPECT_GT(VA_IsiClose(hd), 0);
}

// An empty data file with a record length: an empty root and nothing else.
TEST_F(Index, EmptyDataFile) {
  WriteFile(dir / "e.txt", "");
  ASSERT_EQ(RunIndex("e.txt,e.isi,L20 -1-5"), 0) << Messages();
  const std::string f = ReadFile(dir / "e.isi");
  ASSERT_EQ(f.size(), 2048u);
  uint8_t* p = Bytes(f);
  EXPECT_EQ(IsiHeader{p}.RecordCount(), 0u);
  EXPECT_EQ(IsiHeader{p}.DDRSector(), kIsiNone);
  EXPECT_EQ(IsiTree{p + kIsiRootPos}.Count(), 0);
  VA_HANDLE h = VA_IsiOpen("e.isi", 5, VA_OPEN_EXCL | VA_FIXED);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(ScanAll(h).empty());
  EXPECT_EQ(Check(h, zadtest::kRecLen + 1, nullptr), "");
  VA_IsiClose(h);
}

// A last record whose end-of-record byte is missing (and a Ctrl-Z behind it)
// still counts: the next record number lies behind it.
TEST_F(Index, NextRecordNumberPassesAnUnmarkedLastRecord) {
  std::string last = Fixed("zzzzz").substr(0, zadtest::kRecLen);
  for (const std::string& tail : {last, last + "\x1a"}) {
    WriteFile(dir / "u.txt", Fixed("aaaaa") + Fixed("bbbbb") + tail);
    ASSERT_EQ(RunIndex("u.txt,u.isi,L20 -1-5"), 0) << Messages();
    EXPECT_EQ(IsiHeader{Bytes(ReadFile(dir / "u.isi"))}.NextSeqDRN(), 3u);
    unlink((dir / "u.isi").c_str());
  }
}

// Duplicates: "n" lists them, numbers them and deletes the index; "n0"
// leaves them out and keeps the index; "n$" leaves them out silently.
TEST_F(Index, DuplicateKeys) {
  const std::string data = Fixed("ddddd") + Fixed("aaaaa") + Fixed("ddddd") + Fixed("ddddd");
  WriteFile(dir / "p.txt", data);
  EXPECT_EQ(RunIndex("p.txt,p.isi -1-5 n"), kRcBadForm) << Messages();
  EXPECT_FALSE(zadtest::Exists(dir / "p.isi"));
  const std::string err = ReadFile(dir / "p.ERR");
  // The second and third ddddd records, at bytes 42 and 63.
  EXPECT_EQ(err,
            "Duplicate Key at:              2A Key:ddddd \r\n"
            "Duplicate Key at:              3F Key:ddddd \r\n");
  EXPECT_NE(Messages().find("Duplicate Key at:              2A Key:ddddd \n"), std::string::npos);
  EXPECT_NE(Messages().find("Data file has 2 duplicate key entries.\n"), std::string::npos);
  unlink((dir / "p.ERR").c_str());

  ASSERT_EQ(RunIndex("p.txt,p.isi -1-5 n0"), 0) << Messages();
  EXPECT_EQ(ReadFile(dir / "p.ERR"),
            "Duplicate Key ignored at:              2A Key:ddddd \r\n"
            "Duplicate Key ignored at:              3F Key:ddddd \r\n");
  {
    const std::string f = ReadFile(dir / "p.isi");
    IsiHeader h{Bytes(f)};
    EXPECT_EQ(h.RecordCount(), 2u);  // the ignored records are not counted
    EXPECT_TRUE(h.Flag1() & kIsiF1NoDup);
    VA_HANDLE hp = VA_IsiOpen("p.isi", 5, VA_OPEN_EXCL | VA_FIXED);
    ASSERT_GT(hp, 0);
    EXPECT_EQ(Keys(ScanAll(hp)), (std::vector<std::string>{"aaaaa", "ddddd"}));
    EXPECT_EQ(Check(hp, zadtest::kRecLen + 1, nullptr), "");
    VA_IsiClose(hp);
  }
  unlink((dir / "p.ERR").c_str());
  unlink((dir / "p.isi").c_str());

  ASSERT_EQ(RunIndex("p.txt,p.isi -1-5 n$"), 0) << Messages();
  EXPECT_FALSE(zadtest::Exists(dir / "p.ERR"));
  EXPECT_EQ(IsiHeader{Bytes(ReadFile(dir / "p.isi"))}.RecordCount(), 2u);
  unlink((dir / "p.isi").c_str());

  // Without "n" duplicates are stored, numbered 0, 1, 2 in the tree.
  ASSERT_EQ(RunIndex("p.txt,p.isi -1-5"), 0) << Messages();
  const std::string f = ReadFile(dir / "p.isi");
  IsiTree root{Bytes(f) + kIsiRootPos};
  ASSERT_EQ(root.Count(), 4);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(root.Entry(1 + i, 20).DupId(), i);
}

// 12-byte keys that share their first eight bytes, many duplicates, built
// from one train and from more runs than one merge pass takes: the index
// lists every record in key order, duplicates in data-file order.
TEST_F(Index, KeysEqualInTheirFirstEightBytesOverManyRuns) {
  const char* heads[] = {"AAAAAAAA", "AAAAAAAB", "\x80" "AAAAAAA"};
  std::vector<std::string> records;
  std::string data;
  for (int i = 0; i < 12000; ++i) {
    char r[32];
    snprintf(r, sizeof r, "%s%c%c%c%c %07d", heads[i * 7 % 3], "ab"[i % 2], "ab"[i / 2 % 2],
             "ab"[i / 5 % 2], "ab"[i / 11 % 2], i);
    records.push_back(r);
    data += records.back() + "\n";
  }
  WriteFile(dir / "m.txt", data);
  std::vector<std::string> expect = records;
  std::stable_sort(expect.begin(), expect.end(),
                   [](const std::string& a, const std::string& b) { return a.compare(0, 12, b, 0, 12) < 0; });
  for (const char* mem : {"", "-m8192 "}) {
    unlink((dir / "m.isi").c_str());
    ASSERT_EQ(RunIndex(std::string(mem) + "m.txt,m.isi -1-12"), 0) << Messages();
    VA_HANDLE h = VA_IsiOpen("m.isi", 5, VA_OPEN_EXCL | VA_FIXED);
    ASSERT_GT(h, 0);
    EXPECT_TRUE(ScanAll(h) == expect) << mem;
    IsiCheckStats st;
    EXPECT_EQ(Check(h, zadtest::kRecLen + 1, &st), "") << mem;
    EXPECT_EQ(st.keys, records.size());
    EXPECT_GT(VA_IsiClose(h), 0);
  }
  EXPECT_NE(Messages().find("Merge pass"), std::string::npos);  // the -m8192 build
}

// With "s", TABs behind the key columns count as the blanks up to the next
// multiple of 8 in a record's width: the first record's width (at least 256)
// is the record length, and a later record that is wider refuses the index.
TEST_F(Index, TabsBehindTheKeyWidenTheRecord) {
  const struct {
    std::string first, second;
    uint16_t recLen;
    bool longer;
  } cases[] = {
      {"k0001 abc", "k0002" + std::string(33, '\t'), 256, true},  // 264 columns
      {"k0001 abc", "k0002" + std::string(31, '\t'), 256, false},  // 248 columns
      {"k0001" + std::string(40, '\t'), "k0002" + std::string(300, 'x'), 320, false},
      {"k0001 x\ty" + std::string(40, '\t'), "k0002", 328, false},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "t.txt", c.first + "\n" + c.second + "\n");
    ASSERT_EQ(RunIndex("t.txt,t.isi -s 1-5"), c.longer ? kRcBadForm : 0) << c.second << Messages();
    EXPECT_EQ(Messages().find("Record longer than maximum record length was found.\n") != std::string::npos, c.longer)
        << c.second << Messages();
    if (!c.longer) {
      EXPECT_EQ(IsiHeader{Bytes(ReadFile(dir / "t.isi"))}.TxtRecLen(), c.recLen) << c.first;
    }
    unlink((dir / "t.isi").c_str());
  }
}

// A fill that leaves fewer than two keys per sector is refused before
// anything is written.
TEST_F(Index, FillBelowTwoKeysPerSectorIsRefused) {
  WriteFile(dir / "f.txt", Fixed("aaaaa") + Fixed("bbbbb"));
  EXPECT_EQ(RunIndex("f.txt,f.isi -1-5 m04"), kRcFill);
  EXPECT_FALSE(zadtest::Exists(dir / "f.isi"));
  EXPECT_EQ(RunIndex("f.txt,f.isi -1-5 m08"), 0) << Messages();
}

}  // namespace
