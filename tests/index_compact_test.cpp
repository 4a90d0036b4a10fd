// ISI compaction: in place and into another file, of an index in either
// byte order; the rebuilt tree is the one INDEX builds at full fill, the
// deleted-record list is kept, the change counter moves on, the backup is
// made new and removed, and a damaged index or a backup that exists already
// leaves the index untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "index/isi/isi_desc.h"
#include "index/isi/isi_format.h"
#include "tests/index_env.h"

using namespace zad;
using zadtest::Exists;
using zadtest::ReadFile;
using zadtest::WriteFile;

namespace {

class Compact : public zadtest::IndexTest {
 protected:
  // 300 live records with keys out of order and 130 deleted ones among them.
  void MakeData() {
    std::string data;
    for (int i = 0; i < 430; ++i) {
      if (i % 3 == 1 && deleted_ < 130) {
        data += std::string(zadtest::kRecLen + 1, '\0');
        ++deleted_;
        continue;
      }
      char key[16];
      snprintf(key, sizeof key, "k%04d", (i * 7919) % 1000);
      data += Fixed(key);
    }
    WriteFile(dir / "d.txt", data);
  }
  std::vector<std::string> Scan(const char* name) {
    VA_HANDLE h = VA_IsiOpen(name, static_cast<int32_t>(strlen(name)), VA_OPEN_EXCL | VA_FIXED);
    EXPECT_GT(h, 0) << name;
    if (h <= 0) return {};
    std::vector<std::string> v = ScanAll(h);
    EXPECT_EQ(Check(h, zadtest::kRecLen + 1, nullptr), "") << name;
    VA_IsiClose(h);
    return v;
  }
  // Turns an index file into the other byte order, sector by sector.
  static std::string Swapped(const std::string& f) {
    std::string s = f;
    uint8_t* p = Bytes(s);
    IsiDescriptor d{};
    IsiSetKeyGeometry(&d, IsiHeader{p}.KeyLength());
    std::vector<uint32_t> ddr;
    for (uint32_t at = IsiHeader{p}.DDRSector(); at != kIsiNone; at = IsiDdr{p + at * 512}.Link())
      ddr.push_back(at * 512);
    for (size_t at = 1024; at < s.size(); at += 512) {
      const bool isDdr = std::find(ddr.begin(), ddr.end(), at) != ddr.end();
      if (isDdr) XlatIsiDDR(nullptr, p + at);
      else XlatIsiTree(&d, p + at);
    }
    XlatIsiHeader(&d, p);
    IsiHeader{p}.SetVersion(kIsiVersionOther);
    return s;
  }
  int deleted_ = 0;
};

// In every locking form the compacted index is the index INDEX builds at
// full fill: the same bytes from the root on, the header's counter moved on.
TEST_F(Compact, InPlaceGivesTheFullFillTree) {
  MakeData();
  ASSERT_EQ(RunIndex("d.txt,full.isi -1-5"), 0) << Messages();
  const std::string full = ReadFile(dir / "full.isi");
  for (const char* option : {"c", "c=1", "c=0", "c=3"}) {
    SCOPED_TRACE(option);
    unlink((dir / "d.isi").c_str());
    ASSERT_EQ(RunIndex("d.txt,d.isi -1-5 m50"), 0) << Messages();
    const std::string before = ReadFile(dir / "d.isi");
    const std::vector<std::string> records = Scan("d.isi");
    ASSERT_EQ(records.size(), 300u);
    ASSERT_EQ(RunIndex(std::string("d.isi -") + option), 0) << Messages();
    EXPECT_NE(Messages().find("300 records, 130 deleted entries\n"), std::string::npos) << Messages();
    const std::string after = ReadFile(dir / "d.isi");
    EXPECT_LT(after.size(), before.size());
    EXPECT_EQ(after.substr(1024), full.substr(1024));
    IsiHeader h{Bytes(after)}, old{Bytes(before)};
    EXPECT_EQ(h.SpinCntr(), old.SpinCntr() + 1);
    EXPECT_EQ(h.FreeSector(), kIsiNone);
    EXPECT_EQ(h.EndLFA(), 0u);
    EXPECT_EQ(h.RecordCount(), 300u);
    EXPECT_EQ(h.DeletedCount(), 130u);
    EXPECT_EQ(after.substr(0, 32), before.substr(0, 32));
    EXPECT_EQ(Scan("d.isi"), records);
    EXPECT_FALSE(Exists(dir / "d.isi.bak"));
  }
}

// With sort memory for a few hundred keys the keys pass through many sort
// trains; the tree is still the one INDEX builds.
TEST_F(Compact, LittleSortMemoryGivesTheSameTree) {
  std::string data;
  for (int i = 0; i < 20000; ++i) {
    char key[16];
    snprintf(key, sizeof key, "k%04d", (i * 7919) % 5000);  // each key four times
    data += Fixed(key);
  }
  WriteFile(dir / "d.txt", data);
  ASSERT_EQ(RunIndex("d.txt,full.isi -1-5"), 0) << Messages();
  ASSERT_EQ(RunIndex("d.txt,d.isi -1-5 m50"), 0) << Messages();
  const std::vector<std::string> records = Scan("d.isi");
  ASSERT_EQ(records.size(), 20000u);
  ASSERT_EQ(RunIndex("-m8192 d.isi -c"), 0) << Messages();
  EXPECT_NE(Messages().find("20000 records, 0 deleted entries\n"), std::string::npos) << Messages();
  EXPECT_EQ(ReadFile(dir / "d.isi").substr(1024), ReadFile(dir / "full.isi").substr(1024));
  EXPECT_EQ(Scan("d.isi"), records);
}

// A duplicate written into the place of a deleted record comes after the
// older duplicates in the engine's tree; compaction puts duplicates in the
// order of their records, as INDEX does. With 8192 bytes of sort memory a
// train holds 429 keys, so the duplicates of "k1107" straddle the first two
// trains, and the work file holds two sorted runs that the merge joins.
TEST_F(Compact, DuplicatesComeInTheOrderOfTheirRecords) {
  std::string data;
  for (int i = 0; i < 4000; ++i) data += Fixed("k" + std::to_string(1000 + i % 1000) + " " + std::to_string(i));
  WriteFile(dir / "d.txt", data);
  ASSERT_EQ(RunIndex("d.txt,d.isi -1-5"), 0) << Messages();
  VA_HANDLE h = VA_IsiOpen("d.isi", 5, VA_OPEN_EXCL | VA_FIXED);
  ASSERT_GT(h, 0);
  for (const char* key : {"k1000", "k1107"}) {
    ASSERT_EQ(VA_IsiDelete(h, key, 5), 1) << key;
    const std::string r = Fixed(std::string(key) + " new").substr(0, zadtest::kRecLen);
    ASSERT_GT(VA_IsiWrite(h, r.data(), static_cast<int32_t>(r.size()), nullptr, 0), 0) << key;
  }
  VA_IsiClose(h);
  EXPECT_EQ(Scan("d.isi")[3] + "\n", Fixed("k1000 new"));  // after the three older ones
  ASSERT_EQ(RunIndex("d.txt,fresh.isi -1-5"), 0) << Messages();
  const std::vector<std::string> fresh = Scan("fresh.isi");
  ASSERT_EQ(fresh.size(), 4000u);
  ASSERT_EQ(RunIndex("-m8192 d.isi -c"), 0) << Messages();
  EXPECT_EQ(Scan("d.isi"), fresh);
}

// Into another file: the old index stays as it was, the new one names
// itself in its stored command unless "c=0" keeps the old text.
TEST_F(Compact, IntoAnotherFile) {
  MakeData();
  ASSERT_EQ(RunIndex("d.txt,d.isi -1-5 m50"), 0) << Messages();
  const std::string before = ReadFile(dir / "d.isi");
  ASSERT_EQ(RunIndex("d.isi,e.isi -c"), 0) << Messages();
  EXPECT_EQ(ReadFile(dir / "d.isi"), before);
  const std::string e = ReadFile(dir / "e.isi");
  EXPECT_STREQ(IsiHeader{Bytes(e)}.Command(), "d.txt,e.isi,-1-5 m50");
  EXPECT_EQ(Scan("e.isi"), Scan("d.isi"));
  ASSERT_EQ(RunIndex("d.isi,f.isi -c=0"), 0) << Messages();
  EXPECT_STREQ(IsiHeader{Bytes(ReadFile(dir / "f.isi"))}.Command(), IsiHeader{Bytes(before)}.Command());
}

// An index of the other byte order compacts into that order.
TEST_F(Compact, OtherByteOrderStaysOtherOrder) {
  MakeData();
  ASSERT_EQ(RunIndex("d.txt,d.isi -1-5 m50"), 0) << Messages();
  const std::string native = ReadFile(dir / "d.isi");
  WriteFile(dir / "s.isi", Swapped(native));
  WriteFile(dir / "n.isi", native);
  ASSERT_EQ(RunIndex("s.isi -c=1"), 0) << Messages();
  ASSERT_EQ(RunIndex("n.isi -c=1"), 0) << Messages();
  const std::string s = ReadFile(dir / "s.isi"), n = ReadFile(dir / "n.isi");
  EXPECT_EQ(IsiHeader{Bytes(s)}.Version(), kIsiVersionOther);
  EXPECT_EQ(s, Swapped(n));
  EXPECT_EQ(Scan("s.isi"), Scan("n.isi"));
}

// Failures before the backup is complete leave the index as it was.
TEST_F(Compact, FailuresLeaveTheIndexUntouched) {
  MakeData();
  ASSERT_EQ(RunIndex("d.txt,d.isi -1-5 m50"), 0) << Messages();
  const std::string before = ReadFile(dir / "d.isi");
  // A backup that exists already (or a link in its place) is never reused.
  WriteFile(dir / "d.isi.bak", "someone's file");
  EXPECT_EQ(RunIndex("d.isi -c=1"), -167);
  EXPECT_NE(Messages().find("Unable to execute in place ISI compact operation!\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "d.isi"), before);
  EXPECT_EQ(ReadFile(dir / "d.isi.bak"), "someone's file");
  unlink((dir / "d.isi.bak").c_str());
  symlink((dir / "elsewhere").c_str(), (dir / "d.isi.bak").c_str());
  EXPECT_EQ(RunIndex("d.isi -c=1"), -167);
  EXPECT_FALSE(Exists(dir / "elsewhere"));
  unlink((dir / "d.isi.bak").c_str());

  // A child pointer beyond the end of the file.
  std::string damaged = before;
  IsiTree root{Bytes(damaged) + kIsiRootPos};
  ASSERT_GT(root.Level(), 0);
  root.SetLGmax(1000000);
  WriteFile(dir / "d.isi", damaged);
  EXPECT_EQ(RunIndex("d.isi -c=1"), -3);
  EXPECT_EQ(ReadFile(dir / "d.isi"), damaged);
  EXPECT_FALSE(Exists(dir / "d.isi.bak"));
  // Not an index at all.
  WriteFile(dir / "x.isi", std::string(2048, 'x'));
  EXPECT_EQ(RunIndex("x.isi -c=1"), kRcNotIsi);
}

// A handle that shares the index sees the compaction at its next access.
TEST_F(Compact, ASharedHandleSeesTheNewTree) {
  MakeData();
  ASSERT_EQ(RunIndex("d.txt,d.isi -1-5 m50"), 0) << Messages();
  VA_HANDLE h = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(h, 0);
  const std::vector<std::string> first = ScanAll(h);
  ASSERT_EQ(RunIndex("d.isi -c"), 0) << Messages();
  EXPECT_EQ(ScanAll(h), first);
  const std::string r = Fixed("zzzzz").substr(0, zadtest::kRecLen);
  EXPECT_GT(VA_IsiWrite(h, r.data(), static_cast<int32_t>(r.size()), nullptr, 0), 0);
  EXPECT_EQ(Check(h, zadtest::kRecLen + 1, nullptr), "");
  VA_IsiClose(h);
  EXPECT_EQ(Scan("d.isi").size(), 301u);
}

// A tree deeper than the engine goes (a spine of 20 levels, one key each)
// is compacted by the next insert, which then succeeds.
TEST_F(Compact, AnInsertIntoATooDeepTreeCompactsIt) {
  constexpr int kLevels = 20;
  std::string data;
  for (int i = 0; i < kLevels; ++i) {
    char key[16];
    snprintf(key, sizeof key, "k%04d", i);
    data += Fixed(key);
  }
  WriteFile(dir / "d.txt", data);
  std::string f(2048 + (kLevels - 1) * 512, '\0');
  uint8_t* p = Bytes(f);
  IsiInitControl(p, IsiNewIndex{0x80, kIsiF2SectorMode, zadtest::kRecLen, 5, false});
  IsiHeader h{p};
  h.SetSeg(0, 0, 5);
  h.SetRecordCount(kLevels);
  h.SetNextSeqDRN(kLevels);
  strcpy(h.DataName(), "d.txt");
  strcpy(h.Command(), "d.txt,d.isi,-1-5");
  // Level L (0 = the leaf) holds key L; level 19 is the root at 1024, the
  // others lie from 2048 on, each the smaller-keys child of the one above.
  auto lfaOf = [](int level) { return static_cast<uint32_t>(4 + (kLevels - 2 - level)); };
  for (int level = 0; level < kLevels; ++level) {
    uint8_t* s = p + (level == kLevels - 1 ? kIsiRootPos : lfaOf(level) * 512);
    IsiTree t{s};
    t.SetCount(1);
    t.SetLevel(static_cast<uint16_t>(level));
    IsiEntry e = t.Entry(0, 20);
    e.SetDrn(static_cast<uint32_t>(level));
    e.SetLessThan(level == 0 ? 0 : lfaOf(level - 1));
    e.SetRecLen(zadtest::kRecLen + 1);
    char key[16];
    snprintf(key, sizeof key, "k%04d", level);
    memcpy(e.Key(), key, 5);
  }
  memcpy(p + kIsiDdrPos, std::string(512, '\0').data(), 512);
  WriteFile(dir / "d.isi", f);

  VA_HANDLE hd = VA_IsiOpen("d.isi", 5, VA_OPEN_EXCL | VA_FIXED);
  ASSERT_GT(hd, 0);
  IsiCheckStats st;
  // The checker itself refuses a root this high.
  EXPECT_EQ(Check(hd, zadtest::kRecLen + 1, &st), "root level above the limit");
  const std::string r = Fixed("k0500").substr(0, zadtest::kRecLen);
  EXPECT_GT(VA_IsiWrite(hd, r.data(), static_cast<int32_t>(r.size()), nullptr, 0), 0);
  EXPECT_EQ(Check(hd, zadtest::kRecLen + 1, &st), "");
  EXPECT_EQ(st.rootLevel, 0);
  EXPECT_EQ(st.keys, static_cast<uint32_t>(kLevels + 1));
  EXPECT_EQ(ScanAll(hd).size(), static_cast<size_t>(kLevels + 1));
  VA_IsiClose(hd);
  EXPECT_FALSE(Exists(dir / "d.isi.bak"));
  EXPECT_GE(IsiHeader{Bytes(ReadFile(dir / "d.isi"))}.SpinCntr(), 1u);  // moved on by the compaction
}

}  // namespace
