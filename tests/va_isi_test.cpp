// ISI files through the VA_ calls: a randomized comparison of whole records
// with an ordered multimap (the invariant checker, with every DRN checked
// against the data file, after each step), the statements' edge cases and
// faults, and two processes sharing one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/lock.h"
#include "core/os.h"
#include "core/text.h"
#include "core/trans.h"
#include "index/isi/isi_btree.h"
#include "index/isi/isi_check.h"
#include "index/isi/isi_control.h"
#include "index/isi/isi_file.h"
#include "index/isi/isi_sector.h"
#include "testing/steps.h"
#include "tests/va_fixture.h"

using namespace zad;

namespace {

constexpr int kRec = 20;  // record length; the key is columns 1-5

class VaIsi : public zadtest::VaTest {
 protected:
  VA_HANDLE Prep(const char* spec, uint32_t opts = VA_OPEN_EXCL | VA_FIXED, int recLen = kRec) {
    return VA_IsiPrep("d.dat", 5, "d.isi", 5, static_cast<uint32_t>(recLen), spec, 0, opts);
  }
  // A new file pair keyed on columns 1-5, nothing left of an earlier one.
  VA_HANDLE PrepAfresh(uint32_t mode) {
    unlink("d.dat");
    unlink("d.isi");
    return Prep("1-5", mode | VA_FIXED);
  }
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
  static IsiDescriptor* Desc(VA_HANDLE h) { return static_cast<IsiDescriptor*>(Fcb(h)->context); }
  static std::string Rec(const std::string& key, const std::string& rest) {
    std::string r = key + " " + rest;
    r.resize(kRec, ' ');
    return r;
  }
  static int Write(VA_HANDLE h, const std::string& r) {
    return VA_IsiWrite(h, r.data(), static_cast<int32_t>(r.size()), nullptr, 0);
  }
  static std::string Got(const char* buf, int n) { return n > 0 ? std::string(buf, n - 1) : ""; }
  static std::string ReadKey(VA_HANDLE h, const std::string& k, int* n) {
    char buf[64];
    *n = VA_IsiRead(h, buf, sizeof buf, k.data(), static_cast<int32_t>(k.size()));
    return Got(buf, *n);
  }
  static std::vector<std::string> ScanAll(VA_HANDLE h) {
    std::vector<std::string> v;
    char buf[64];
    int n = VA_IsiRead(h, buf, sizeof buf, "", 0);  // before every key
    if (n > 0) v.push_back(Got(buf, n));
    while ((n = VA_IsiReadKS(h, buf, sizeof buf)) > 0) v.push_back(Got(buf, n));
    return v;
  }
};

// The data record of a DRN carries the entry's key (columns 1-5): at
// DRN x record size for fixed records, at the byte position DRN otherwise.
struct DataProbe {
  int fd;
  uint32_t recSize;  // 0: byte mode
};
bool ProbeData(void* c, uint32_t drn, const uint8_t* key, uint16_t n) {
  auto* p = static_cast<DataProbe*>(c);
  char rec[8] = {};
  off_t pos = p->recSize ? static_cast<off_t>(drn) * p->recSize : static_cast<off_t>(drn);
  if (pread(p->fd, rec, n, pos) != static_cast<ssize_t>(n)) return false;
  return memcmp(rec, key, n) == 0;
}

struct ModelCase {
  bool noDup;
  bool fixed;
};

class VaIsiModel : public VaIsi, public ::testing::WithParamInterface<ModelCase> {};

// Random writes, keyed deletes, deletes of the current record, updates and
// keyed reads with short walks, against a multimap of whole records.
TEST_P(VaIsiModel, RecordsMatchAnOrderedMultimap) {
  const ModelCase mc = GetParam();
  VA_HANDLE h = Prep(mc.noDup ? "1-5,n" : "1-5", VA_OPEN_EXCL | (mc.fixed ? VA_FIXED : 0));
  ASSERT_GT(h, 0);
  std::multimap<std::string, std::string> m;  // key -> record
  std::mt19937 rng(mc.noDup ? 99 : 7);
  auto key = [&] {
    char b[16];
    snprintf(b, sizeof b, "k%04d", static_cast<int>(rng() % 150));
    return std::string(b);
  };
  // Fixed records are padded to their length; variable ones keep theirs.
  auto record = [&](const std::string& k, size_t textLen) {
    std::string r = k + " " + std::string(textLen, static_cast<char>('a' + rng() % 26));
    if (mc.fixed) r.resize(kRec, ' ');
    return r;
  };
  auto cur = m.end();
  DataProbe probe{-1, mc.fixed ? kRec + 1u : 0u};
  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int op = static_cast<int>(rng() % 100);
    if (op < 45) {
      std::string k = key(), r = record(k, 1 + rng() % 14);
      int n = Write(h, r);
      if (mc.noDup && m.count(k)) {
        ASSERT_EQ(n, -55);
        cur = m.end();
      } else {
        ASSERT_EQ(n, static_cast<int>(r.size()) + 1);
        cur = m.emplace(k, r);
      }
    } else if (op < 60) {
      std::string k = key();
      auto it = m.find(k);
      ASSERT_EQ(VA_IsiDelete(h, k.data(), 5), it == m.end() ? 0 : 1);
      if (it != m.end()) m.erase(it);
      cur = m.end();
    } else if (op < 85) {
      std::string k = key();
      int n;
      std::string got = ReadKey(h, k, &n);
      auto it = m.find(k);
      if (it == m.end()) {
        ASSERT_EQ(n, 0);
        cur = m.end();
        continue;
      }
      ASSERT_EQ(got, it->second);
      cur = it;
      char buf[64];
      for (int j = 0; j < 3; ++j) {
        n = VA_IsiReadKS(h, buf, sizeof buf);
        ++cur;
        if (cur == m.end()) {
          ASSERT_EQ(n, 0);
          break;
        }
        ASSERT_EQ(Got(buf, n), cur->second);
      }
    } else if (op < 92) {
      if (cur == m.end()) continue;
      ASSERT_EQ(VA_IsiDeleteD(h, nullptr, 0), 1);
      m.erase(cur);
      cur = m.end();
    } else {
      // An update keeps the record's length (a variable-length record is
      // updated in place).
      if (cur == m.end()) continue;
      std::string r = record(cur->first, cur->second.size() - 6);
      ASSERT_GT(VA_IsiUpdate(h, r.data(), static_cast<int32_t>(r.size())), 0);
      cur->second = r;
    }
    probe.fd = Fcb(h)->descriptor;
    // The record buffer holds what the statement left; the file must show
    // every record the index names.
    ASSERT_EQ(FhFlushD(Fcb(h)), 0);
    ASSERT_EQ(IsiCheck(Desc(h), ProbeData, &probe), "");
  }
  std::vector<std::string> want;
  for (auto& kv : m) want.push_back(kv.second);
  EXPECT_EQ(ScanAll(h), want);
  ASSERT_EQ(VA_IsiClose(h), 1);
  // Everything is there again after a close and an open.
  h = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  EXPECT_EQ(ScanAll(h), want);
  ASSERT_EQ(VA_IsiClose(h), 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, VaIsiModel,
                         ::testing::Values(ModelCase{false, true}, ModelCase{true, true},
                                           ModelCase{false, false}, ModelCase{true, false}),
                         [](const ::testing::TestParamInfo<ModelCase>& i) {
                           return std::string(i.param.fixed ? "fixed" : "variable") +
                                  (i.param.noDup ? "_nodup" : "_dup");
                         });

TEST_F(VaIsi, KeySpecificationsAreCheckedAtPrepare) {
  struct {
    const char* spec;
    int32_t result;
    int32_t detail;
  } cases[] = {
      {"1-5", 0, 0},       {"-1-5,7-9", 0, 0},  {"1-5,3-8", -21, 24}, {"1-25", -21, 23},
      {"0-4", -21, 23},    {"5-3", -21, 23},    {"1-5,", -21, 22},    {"1-5;", -21, 22},
      {"p3=x,1-5", 0, 0},  {"p30=x,1-5", -21, 27}, {"p=x", -21, 26}, {"", -21, 0},
  };
  for (auto& c : cases) {
    unlink("d.dat");
    unlink("d.isi");
    VA_HANDLE h = Prep(c.spec);
    if (c.result == 0) {
      EXPECT_GT(h, 0) << c.spec;
      if (h > 0) {
        EXPECT_EQ(VA_IsiClose(h), 1);
      }
    } else {
      EXPECT_EQ(h, c.result) << c.spec;
      if (c.detail) {
        EXPECT_EQ(VA_GetErrorSubCode(), c.detail) << c.spec;
      }
    }
  }
  // A key longer than an index entry can hold is refused; 156 bytes fit.
  unlink("d.isi");
  EXPECT_EQ(Prep("1-157", VA_OPEN_EXCL | VA_FIXED, 200), -21);
  VA_HANDLE h = Prep("1-156", VA_OPEN_EXCL | VA_FIXED, 200);
  ASSERT_GT(h, 0);
  EXPECT_EQ(Desc(h)->cKeysPerSector, 2);
  EXPECT_EQ(VA_IsiClose(h), 1);
}

TEST_F(VaIsi, KeysArePaddedAndFolded) {
  VA_HANDLE h = Prep("1-5,u");
  ASSERT_GT(h, 0);
  ASSERT_EQ(Write(h, Rec("ABC  ", "x")), kRec + 1);
  int n;
  EXPECT_EQ(ReadKey(h, "abc", &n), Rec("ABC  ", "x"));
  char key[16] = {};
  EXPECT_EQ(VA_IsiReadKey(h, key, sizeof key), 5);
  EXPECT_STREQ(key, "ABC  ");
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// A write whose key is refused leaves no record behind: the slot it took is
// free again and the next record gets it.
TEST_F(VaIsi, RefusedWriteLeavesNoRecord) {
  VA_HANDLE h = Prep("1-5,n");
  ASSERT_GT(h, 0);
  ASSERT_EQ(Write(h, Rec("aaaaa", "first")), kRec + 1);
  ASSERT_EQ(Write(h, Rec("aaaaa", "again")), -55);
  ASSERT_EQ(Write(h, Rec("bbbbb", "second")), kRec + 1);
  ASSERT_EQ(FhFlushD(Fcb(h)), 0);
  DataProbe probe{Fcb(h)->descriptor, kRec + 1};
  EXPECT_EQ(IsiCheck(Desc(h), ProbeData, &probe), "");
  ASSERT_EQ(VA_IsiClose(h), 1);
  std::string data(2 * (kRec + 1), 0);
  int fd = open("d.dat", O_RDONLY);
  EXPECT_EQ(read(fd, data.data(), data.size() + 10), static_cast<ssize_t>(data.size()));
  close(fd);
  EXPECT_EQ(data, Rec("aaaaa", "first") + "\n" + Rec("bbbbb", "second") + "\n");
}

TEST_F(VaIsi, DuplicatesReadBackInWritingOrder) {
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  const std::pair<const char*, const char*> recs[] = {
      {"same ", "one"}, {"other", "x"}, {"same ", "two"}, {"same ", "three"}};
  for (auto& r : recs) ASSERT_EQ(Write(h, Rec(r.first, r.second)), kRec + 1);
  std::vector<std::string> want = {Rec("other", "x"), Rec("same ", "one"), Rec("same ", "two"),
                                   Rec("same ", "three")};
  EXPECT_EQ(ScanAll(h), want);
  ASSERT_EQ(VA_IsiClose(h), 1);
}

TEST_F(VaIsi, MissingKeyThenNextAndPastTheEnd) {
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  for (const char* k : {"bbbbb", "ddddd"}) ASSERT_EQ(Write(h, Rec(k, "r")), kRec + 1);
  char buf[64];
  EXPECT_EQ(VA_IsiRead(h, buf, sizeof buf, "ccccc", 5), 0);
  ASSERT_EQ(VA_IsiReadKS(h, buf, sizeof buf), kRec + 1);
  EXPECT_EQ(Got(buf, kRec + 1), Rec("ddddd", "r"));
  EXPECT_EQ(VA_IsiReadKS(h, buf, sizeof buf), 0);
  EXPECT_EQ(VA_IsiReadKey(h, buf, sizeof buf), 0);  // past the end: no current key
  ASSERT_EQ(VA_IsiReadKP(h, buf, sizeof buf), kRec + 1);
  EXPECT_EQ(Got(buf, kRec + 1), Rec("ddddd", "r"));
  EXPECT_EQ(VA_IsiReadKey(h, buf, sizeof buf), 5);
  // A read with a buffer of size 1 reads (and positions) but moves nothing.
  EXPECT_EQ(VA_IsiRead(h, buf, 1, "bbbbb", 5), 1);
  ASSERT_EQ(VA_IsiReadKS(h, buf, sizeof buf), kRec + 1);
  EXPECT_EQ(Got(buf, kRec + 1), Rec("ddddd", "r"));
  EXPECT_EQ(VA_IsiDelete(h, "bbbbb", 5), 1);
  EXPECT_EQ(VA_IsiDelete(h, "bbbbb", 5), 0);
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// Deleting the key only keeps the record for another index's insert; the
// insert keys the record the last statement left.
TEST_F(VaIsi, KeyOnlyDeleteAndInsert) {
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  ASSERT_EQ(Write(h, Rec("aaaaa", "keep")), kRec + 1);
  EXPECT_EQ(VA_IsiDeleteK(h, "aaaaa", 5), 1);
  int n;
  ReadKey(h, "aaaaa", &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(VA_IsiInsert(h, "zzzzz", 5), 1);
  EXPECT_EQ(ReadKey(h, "zzzzz", &n), Rec("aaaaa", "keep"));
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// The control area of an Exclusive file is written at close; when that
// write fails, the close says so.
TEST_F(VaIsi, CloseReportsAFailedFinalFlush) {
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  ASSERT_EQ(Write(h, Rec("aaaaa", "x")), kRec + 1);
  ASSERT_TRUE(Desc(h)->flags1 & kId1DirtyMask);
  int ro = open("d.isi", O_RDONLY);
  ASSERT_GE(dup2(ro, Desc(h)->handle), 0);
  close(ro);
  EXPECT_LT(VA_IsiClose(h), 0);
}

TEST_F(VaIsi, BadHandlesAndBuffers) {
  char buf[8];
  EXPECT_EQ(VA_IsiRead(4711, buf, sizeof buf, "a", 1), -5);
  EXPECT_EQ(VA_IsiClose(4711), -5);
  EXPECT_EQ(VA_IsiInfo(4711, nullptr, 1), 816);
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  EXPECT_EQ(VA_IsiWrite(h, nullptr, 5, nullptr, 0), -47);
  EXPECT_EQ(VA_IsiWrite(h, "a", 1, nullptr, 0), -47);
  EXPECT_EQ(VA_IsiUpdate(h, Rec("aaaaa", "x").data(), kRec), -40);  // no current record
  ASSERT_EQ(Write(h, Rec("aaaaa", "x")), kRec + 1);
  uint32_t info[2];
  EXPECT_EQ(VA_IsiInfo(h, info, sizeof info), 1);
  EXPECT_EQ(info[0], 1u);
  EXPECT_EQ(VA_IsiClose(h), 1);
}

// Each record form and layout a prepare can make comes back after a close
// and an open: fixed records (sector mode), variable-length, space
// compressed, the 87 layout, and block allocation of index sectors.
TEST_F(VaIsi, EveryFormComesBackAfterReopen) {
  struct {
    const char* name;
    uint32_t opts;
    bool fixed;
  } forms[] = {{"fixed", VA_FIXED, true},
               {"variable", 0, false},
               {"compressed", VA_COMPRESS, false},
               {"87 layout", VA_FIXED | 0x2000, true},
               {"block allocation", VA_FIXED | 0x100, true}};
  for (auto& form : forms) {
    SCOPED_TRACE(form.name);
    unlink("d.dat");
    unlink("d.isi");
    VA_HANDLE h = Prep("1-5", VA_OPEN_EXCL | form.opts);
    ASSERT_GT(h, 0);
    std::vector<std::string> want;
    for (int i = 59; i >= 0; --i) {
      char k[16];
      snprintf(k, sizeof k, "k%04d", i);
      std::string r = std::string(k) + " " + std::string(1 + i % 9, 'x');
      if (form.fixed) r.resize(kRec, ' ');
      ASSERT_GT(Write(h, r), 0);
      want.insert(want.begin(), r);
    }
    ASSERT_EQ(VA_IsiDelete(h, "k0007", 5), 1);
    want.erase(want.begin() + 7);
    ASSERT_EQ(VA_IsiClose(h), 1);
    h = VA_IsiOpen("d.isi", 5, VA_OPEN_EXCL);
    ASSERT_GT(h, 0);
    EXPECT_EQ(ScanAll(h), want);
    EXPECT_EQ(IsiCheck(Desc(h), nullptr, nullptr), "");
    ASSERT_EQ(VA_IsiClose(h), 1);
  }
}

TEST_F(VaIsi, PrepareRefusals) {
  // An index named like its data file.
  EXPECT_EQ(VA_IsiPrep("same", 4, "same", 4, kRec, "1-5", 0, VA_OPEN_EXCL | VA_FIXED), -11);
  EXPECT_EQ(VA_GetErrorSubCode(), 98);
  // A data file name longer than the header holds.
  std::string longName;
  while (longName.size() < 300) longName += "./";
  longName += "d.dat";
  EXPECT_EQ(VA_IsiPrep(longName.c_str(), static_cast<int32_t>(longName.size()), "d.isi", 5, kRec,
                       "1-5", 0, VA_OPEN_EXCL | VA_FIXED),
            -7);
  EXPECT_EQ(VA_GetErrorSubCode(), 21);
  EXPECT_EQ(VA_IsiPrep("d.dat", 5, "d.isi", 5, kRec, "1-5", 0, VA_OPEN_EXCL | 0x3), -35);
  // Not an index file.
  std::ofstream("junk.isi") << std::string(3000, 'j');
  EXPECT_LT(VA_IsiOpen("junk.isi", 8, VA_OPEN_SHARE), 0);
  EXPECT_EQ(gVaFirstIsi, nullptr);
}

// An open refuses a header it cannot use, checks in a fixed order (the
// version, the operating-system type, then the header's bounds), and takes no
// key geometry from a refused header.
TEST_F(VaIsi, OpenRefusesHeadersInOrder) {
  struct Poke {
    size_t off;
    std::vector<uint8_t> bytes;
  };
  struct Case {
    const char* what;
    std::vector<Poke> pokes;
    int32_t result;
    int32_t detail;
  };
  const uint16_t other = kIsiVersionOther;
  const std::vector<uint8_t> otherVersion = {static_cast<uint8_t>(other),
                                             static_cast<uint8_t>(other >> 8)};
  const Case cases[] = {
      {"version of no index file", {{hdr::kVersion, {0x04, 0xFC}}, {hdr::kFlag2, {0x09}}}, -15, -1},
      {"unknown operating-system type", {{hdr::kFlag2, {0x09}}}, -20, 10},
      {"key length above the key buffer", {{hdr::kKeyLength, {157, 0}}}, -60, 90},
      {"key length far above it", {{hdr::kKeyLength, {0xFF, 0xFF}}}, -60, 90},
      {"key length above it in the other byte order",
       {{hdr::kVersion, otherVersion}, {hdr::kKeyLength, {0, 157}}}, -60, 90},
      {"type before key length",
       {{hdr::kFlag2, {0x09}}, {hdr::kKeyLength, {157, 0}}}, -20, 10},
  };
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, Rec("aaaaa", "x")), 0);
  ASSERT_EQ(VA_IsiClose(h), 1);
  std::vector<uint8_t> keep(1024);
  int fd = open("d.isi", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, keep.data(), keep.size(), 0), 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Poke& p : c.pokes)
      ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.off)),
                static_cast<ssize_t>(p.bytes.size()));
    EXPECT_EQ(VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE), c.result);
    if (c.detail >= 0) {
      EXPECT_EQ(VA_GetErrorSubCode(), c.detail);
    }
    EXPECT_EQ(gVaFirstIsi, nullptr);
    ASSERT_EQ(pwrite(fd, keep.data(), keep.size(), 0), 1024);
  }
  close(fd);
  h = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  int n = 0;
  EXPECT_EQ(ReadKey(h, "aaaaa", &n), Rec("aaaaa", "x"));
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// Inside a transaction the descriptor goes back with its FCB: after a
// restore to a savepoint, or the rollback of the whole transaction, the
// position, the control area and the cache describe the index as it stood
// there, and work goes on from it.
TEST_F(VaIsi, TransactionRestoreBringsTheDescriptorBack) {
  struct Case {
    const char* what;
    bool savepoint;  // restore to level 1, or roll everything back
  };
  for (const Case c : {Case{"savepoint", true}, Case{"rollback", false}}) {
    SCOPED_TRACE(c.what);
    VA_HANDLE h = Prep("1-5");
    ASSERT_GT(h, 0);
    // Enough keys on disk for leaves below the root, which the cache holds.
    std::vector<std::string> disk = {Rec("aaaaa", "disk"), Rec("bbbbb", "disk"),
                                     Rec("ccccc", "disk")};
    for (int i = 0; i < 60; ++i) {
      char k[16];
      snprintf(k, sizeof k, "p%04d", i);
      disk.push_back(Rec(k, "disk"));
    }
    for (const std::string& r : disk) ASSERT_GT(Write(h, r), 0);
    IsiDescriptor* d = Desc(h);
    FCB* f = Fcb(h);
    ASSERT_NE(d->cache, nullptr);  // every open has its cache
    ASSERT_NE(pGlobalFhData, nullptr);
    GlobalFhData* g = pGlobalFhData;

    g->transLevel = 1;
    ASSERT_GT(d->cache->dirty, 0u);  // held back by the file held alone
    ASSERT_EQ(FhTransAddFcb(f), 0u);
    EXPECT_EQ(d->cache->dirty, 0u);  // on the file before the transaction reads it
    int n = 0;
    ASSERT_EQ(ReadKey(h, "aaaaa", &n), Rec("aaaaa", "disk"));
    ASSERT_GT(Write(h, Rec("bbbbc", "level 1")), 0);
    std::vector<std::string> want = disk;
    want.insert(want.begin() + 2, Rec("bbbbc", "level 1"));
    ASSERT_EQ(ReadKey(h, "aaaaa", &n), Rec("aaaaa", "disk"));
    if (c.savepoint) {
      g->transLevel = 2;
      TransFileRec* r = zad::TransFindRecord(f->descriptor);
      ASSERT_NE(r, nullptr);
      ASSERT_TRUE(zad::TransSnapshotFcb(r));
    }
    // Changes the restore must take back: keys in and out, the deleted list,
    // enough keys to split the root.
    char buf[64];
    ASSERT_GT(VA_IsiReadKS(h, buf, sizeof buf), 0);
    ASSERT_EQ(VA_IsiDelete(h, "ccccc", 5), 1);
    for (int i = 0; i < 60; ++i) {
      char k[16];
      snprintf(k, sizeof k, "p%04d", i);
      if (i % 3 == 0) {
        ASSERT_EQ(VA_IsiDelete(h, k, 5), 1);
      }
      snprintf(k, sizeof k, "q%04d", i);
      ASSERT_GT(Write(h, Rec(k, "undone")), 0);
    }
    EXPECT_EQ(IsiCheck(d, nullptr, nullptr), "");
    if (c.savepoint) {
      zad::TransRestoreRecords(1);
      // Still on "aaaaa", as at the savepoint; what level 1 wrote stays.
      ASSERT_GT(VA_IsiReadKS(h, buf, sizeof buf), 0);
      EXPECT_EQ(Got(buf, VA_IsiReadKS(h, buf, sizeof buf)), Rec("bbbbc", "level 1"));
      EXPECT_EQ(ScanAll(h), want);
      EXPECT_EQ(IsiCheck(d, nullptr, nullptr), "");
      ASSERT_GT(Write(h, Rec("zzzz1", "level 1")), 0);
      want.push_back(Rec("zzzz1", "level 1"));
      EXPECT_EQ(ScanAll(h), want);
      EXPECT_EQ(IsiCheck(d, nullptr, nullptr), "");
    }
    // The end of the transaction without a commit: the disk as before it.
    zad::TransFreeAllRecords(true);
    for (FCB* p = g->transFcbs; p; p = p->transLink) p->flagsG &= ~kFgInTrans;
    g->transFcbs = nullptr;
    g->transLevel = 0;
    want = disk;
    EXPECT_EQ(ScanAll(h), want);
    DataProbe probe{f->descriptor, kRec + 1};
    EXPECT_EQ(IsiCheck(d, ProbeData, &probe), "");
    ASSERT_GT(Write(h, Rec("zzzz2", "after")), 0);
    want.push_back(Rec("zzzz2", "after"));
    EXPECT_EQ(ScanAll(h), want);
    ASSERT_EQ(VA_IsiClose(h), 1);
    h = VA_IsiOpen("d.isi", 5, VA_OPEN_EXCL);
    ASSERT_GT(h, 0);
    EXPECT_EQ(ScanAll(h), want);
    EXPECT_EQ(IsiCheck(Desc(h), nullptr, nullptr), "");
    ASSERT_EQ(VA_IsiClose(h), 1);
  }
}

// A keyed read lands where a walk through the keys in order would: on the
// first of equal keys when the key is there (runs of equal keys across
// sectors included), else before the next greater key; before the first
// and past the last key too.
TEST_F(VaIsi, KeyedReadLandsWhereTheWalkInOrderWould) {
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  std::vector<std::string> inOrder;  // records in key order, equal keys as written
  for (int i = 0; i < 90; ++i) {
    char k[16];
    snprintf(k, sizeof k, "k%03d0", (i * 53) % 90);
    const int copies = (i * 53) % 90 % 5 == 0 ? 30 : 1 + i % 3;
    for (int c = 0; c < copies; ++c) ASSERT_EQ(Write(h, Rec(k, std::to_string(c))), kRec + 1);
  }
  inOrder = ScanAll(h);
  ASSERT_GT(IsiTree{Desc(h)->root}.Level(), 0);
  auto expect = [&](const std::string& probe) {
    // The first record whose key is not below the probe.
    for (const std::string& r : inOrder)
      if (r.substr(0, 5) >= probe) return r;
    return std::string();
  };
  std::vector<std::string> probes = {"a", "k0000", "zzzzz", "k0895", "k0899"};
  for (int i = 0; i < 90; ++i) {
    char k[16];
    snprintf(k, sizeof k, "k%03d", i);
    probes.push_back(std::string(k) + "0");  // present
    probes.push_back(std::string(k) + "5");  // between two keys
  }
  for (const std::string& p : probes) {
    SCOPED_TRACE(p);
    int n = 0;
    const std::string got = ReadKey(h, p, &n);
    const std::string want = expect(p);
    if (!want.empty() && want.substr(0, 5) == p.substr(0, 5) && p.size() == 5) {
      EXPECT_EQ(got, want);
      continue;
    }
    EXPECT_EQ(n, 0);
    char buf[64];
    EXPECT_EQ(Got(buf, VA_IsiReadKS(h, buf, sizeof buf)), want);
  }
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// The count leaves the position where it was.
TEST_F(VaIsi, CountBetweenKeys) {
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  for (const char* k : {"aaaaa", "bbbbb", "bbbbb", "ccccc", "ddddd"})
    ASSERT_EQ(Write(h, Rec(k, "r")), kRec + 1);
  char buf[64];
  ASSERT_GT(VA_IsiRead(h, buf, sizeof buf, "bbbbb", 5), 0);
  struct {
    const char *lo, *hi;
    uint32_t want;
  } cases[] = {{"aaaaa", "ccccc", 4}, {"eeeee", "zzzzz", 0}, {"ccccc", "aaaaa", 0},
               {"b", "bbbbb", 2}, {"", "zzzzz", 5}};
  for (auto& c : cases) {
    uint32_t n = 99;
    EXPECT_EQ(FhCountI(Fcb(h), reinterpret_cast<const uint8_t*>(c.lo),
                       static_cast<uint16_t>(strlen(c.lo)), reinterpret_cast<const uint8_t*>(c.hi),
                       static_cast<uint16_t>(strlen(c.hi)), &n),
              0);
    EXPECT_EQ(n, c.want) << c.lo << ".." << c.hi;
  }
  ASSERT_GT(VA_IsiReadKS(h, buf, sizeof buf), 0);
  EXPECT_EQ(Got(buf, kRec + 1), Rec("bbbbb", "r"));
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// The sequential form of the read gives the data records in file order,
// passing over deleted ones.
TEST_F(VaIsi, SequentialReadGoesInFileOrder) {
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  for (const char* k : {"ccccc", "aaaaa", "bbbbb"}) ASSERT_EQ(Write(h, Rec(k, "r")), kRec + 1);
  ASSERT_EQ(VA_IsiDelete(h, "aaaaa", 5), 1);
  FCB* f = Fcb(h);
  f->recordNumber = kRecNext;
  f->flagsB &= static_cast<uint8_t>(~kFbSeqRead);
  f->targetPos = f->blockBase = f->curPos = f->recordStart = 0;
  f->bufferOffset = f->validLen = 0;
  f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    char buf[64];
    zad::va::ReadList l;
    zad::va::BuildReadList(l, buf, sizeof buf);
    pGlobalU->over = 0;
    ASSERT_EQ(FhReadI(f, l.list(), 1, 0, nullptr, 0), 0);
    if (pGlobalU->over) break;
    got.emplace_back(buf);
  }
  EXPECT_EQ(got, (std::vector<std::string>{Rec("ccccc", "r"), Rec("bbbbb", "r")}));
  ASSERT_EQ(VA_IsiClose(h), 1);
}

TEST_F(VaIsi, InfoGivesCountsAndTheHeaderSummary) {
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  for (const char* k : {"aaaaa", "bbbbb", "ccccc"}) ASSERT_EQ(Write(h, Rec(k, "r")), kRec + 1);
  ASSERT_EQ(VA_IsiDelete(h, "bbbbb", 5), 1);
  uint32_t two[2];
  EXPECT_EQ(VA_IsiInfo(h, two, sizeof two), 1);
  EXPECT_EQ(two[0], 2u);
  EXPECT_EQ(two[1], 1u);
  EXPECT_EQ(VA_IsiInfo(h, two, 3), -47);
  uint32_t words[816 / 4];
  EXPECT_EQ(VA_IsiInfo(h, words, sizeof words), 1);
  const auto* b = reinterpret_cast<const uint8_t*>(words);
  EXPECT_EQ(words[0], 2u);  // keys
  EXPECT_EQ(words[1], 1u);  // deleted
  EXPECT_EQ(words[2], 4u);  // change counter: three inserts and a delete
  EXPECT_EQ(words[3], 0u);  // the root is a leaf
  EXPECT_EQ(words[4], 3u);  // next record number
  EXPECT_EQ(Ld16(b + 20), 0xFC03);
  EXPECT_EQ(Ld16(b + 22), kRec);
  EXPECT_EQ(Ld16(b + 24), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 28), 4), "VISI");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 32), "d.dat");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 288), "d.dat,d.isi,L20 -1-5");
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// An index written on a machine of the other byte order: every header and
// tree sector reads swapped. The file opens, reads and takes new records in
// its own order.
TEST_F(VaIsi, IndexOfTheOtherByteOrder) {
  VA_HANDLE h = Prep("1-5");
  ASSERT_GT(h, 0);
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    char k[16];
    snprintf(k, sizeof k, "k%04d", (i * 37) % 60);
    want.push_back(Rec(k, "r"));
    ASSERT_EQ(Write(h, want.back()), kRec + 1);
  }
  ASSERT_EQ(VA_IsiClose(h), 1);
  // Swap the file in place: header, then every tree sector found from the root.
  int fd = open("d.isi", O_RDWR);
  ASSERT_GE(fd, 0);
  IsiDescriptor geo{};
  IsiSetKeyGeometry(&geo, 5);
  std::vector<uint32_t> todo = {2};
  while (!todo.empty()) {
    uint32_t lfa = todo.back();
    todo.pop_back();
    uint8_t sec[512];
    ASSERT_EQ(pread(fd, sec, 512, lfa * 512), 512);
    IsiTree t{sec};
    for (uint32_t i = 0; i < t.Count(); ++i)
      if (t.Entry(i, geo.cbTotalKey).LessThan()) todo.push_back(t.Entry(i, geo.cbTotalKey).LessThan());
    if (t.LGmax()) todo.push_back(t.LGmax());
    XlatIsiTree(&geo, sec);
    ASSERT_EQ(pwrite(fd, sec, 512, lfa * 512), 512);
  }
  uint8_t head[1024];
  ASSERT_EQ(pread(fd, head, sizeof head, 0), 1024);
  XlatIsiHeader(nullptr, head);
  St16(head + hdr::kVersion, kIsiVersionOther);
  ASSERT_EQ(pwrite(fd, head, sizeof head, 0), 1024);
  close(fd);

  h = VA_IsiOpen("d.isi", 5, VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ScanAll(h), want);
  ASSERT_EQ(Write(h, Rec("k9999", "new")), kRec + 1);
  ASSERT_EQ(VA_IsiDelete(h, "k0000", 5), 1);
  ASSERT_EQ(VA_IsiClose(h), 1);
  want.erase(want.begin());
  want.push_back(Rec("k9999", "new"));
  h = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(Desc(h)->flags2 & kId2OtherOrder);
  EXPECT_EQ(ScanAll(h), want);
  EXPECT_EQ(IsiCheck(Desc(h), nullptr, nullptr), "");
  ASSERT_EQ(VA_IsiClose(h), 1);
  fd = open("d.isi", O_RDONLY);
  ASSERT_EQ(pread(fd, head, 8, 0), 8);
  close(fd);
  EXPECT_EQ(Ld16(head + hdr::kVersion), kIsiVersionOther);
}

// ---------------------------------------------------------------------------
// Two processes on one shared file, steps sequenced through pipes.

using zadtest::RunChild;
using zadtest::Steps;


// One process scans while the other deletes duplicates and writes: the scan
// returns every record that is there when it passes, none twice.
TEST_F(VaIsi, ScanWhileAnotherProcessDeletesAndWrites) {
  VA_HANDLE h = Prep("1-5", VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(h, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Write(h, Rec("dup  ", std::to_string(i))), kRec + 1);
  ASSERT_EQ(Write(h, Rec("zzzzz", "end")), kRec + 1);
  Steps s;
  pid_t pid = fork();
  if (pid == 0) {
    // The other process: its own library state, its own handle.
    int bad = 0;
    VA_HANDLE o = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
    if (o <= 0) _exit(10);
    s.WaitParent();  // the scanner is on dup 1
    // dup 0 goes (dup 1 takes number 0), and so does dup 2, the one after
    // the scanner's position.
    char buf[64];
    if (VA_IsiRead(o, buf, sizeof buf, "dup  ", 5) != kRec + 1) bad |= 1;
    if (VA_IsiDeleteD(o, nullptr, 0) != 1) bad |= 2;
    if (VA_IsiReadKS(o, buf, sizeof buf) != kRec + 1) bad |= 4;  // dup 1
    if (VA_IsiReadKS(o, buf, sizeof buf) != kRec + 1) bad |= 4;  // dup 2
    if (VA_IsiDeleteD(o, nullptr, 0) != 1) bad |= 8;
    std::string r = Rec("dup  ", "new");
    if (Write(o, r) != kRec + 1) bad |= 16;
    VA_IsiClose(o);
    s.TellParent();
    _exit(bad);
  }
  char buf[64];
  int n = VA_IsiRead(h, buf, sizeof buf, "dup  ", 5);
  ASSERT_EQ(Got(buf, n), Rec("dup  ", "0"));
  n = VA_IsiReadKS(h, buf, sizeof buf);
  ASSERT_EQ(Got(buf, n), Rec("dup  ", "1"));
  s.TellChild();
  s.WaitChild();
  std::vector<std::string> rest;
  while ((n = VA_IsiReadKS(h, buf, sizeof buf)) > 0) rest.push_back(Got(buf, n));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(rest, (std::vector<std::string>{Rec("dup  ", "3"), Rec("dup  ", "new"),
                                            Rec("zzzzz", "end")}));
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// Delete of the current record deletes the record that was read, even when
// another process deleted an equal key before it meanwhile.
TEST_F(VaIsi, DeleteCurrentAfterAnotherProcessDeletedAnEqualKey) {
  VA_HANDLE h = Prep("1-5", VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(h, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(h, Rec("dup  ", std::to_string(i))), kRec + 1);
  char buf[64];
  ASSERT_GT(VA_IsiRead(h, buf, sizeof buf, "dup  ", 5), 0);
  ASSERT_EQ(Got(buf, VA_IsiReadKS(h, buf, sizeof buf)), Rec("dup  ", "1"));
  Steps s;
  int bad = RunChild(s, [](Steps&) {
    VA_HANDLE o = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
    if (o <= 0) return 10;
    int b = VA_IsiDelete(o, "dup  ", 5) == 1 ? 0 : 1;  // dup 0
    VA_IsiClose(o);
    return b;
  });
  ASSERT_EQ(bad, 0);
  EXPECT_EQ(VA_IsiDeleteD(h, nullptr, 0), 1);
  EXPECT_EQ(ScanAll(h), (std::vector<std::string>{Rec("dup  ", "2")}));
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// Writers in two processes at once, each through the statement lock: no key
// and no record is lost.
TEST_F(VaIsi, TwoWritersShareOneFile) {
  VA_HANDLE h = Prep("1-5", VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(h, 0);
  Steps s;
  pid_t pid = fork();
  if (pid == 0) {
    VA_HANDLE o = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
    if (o <= 0) _exit(10);
    s.TellParent();
    int bad = 0;
    for (int i = 0; i < 200; ++i) {
      char k[16];
      snprintf(k, sizeof k, "c%04d", i);
      if (Write(o, Rec(k, "child")) != kRec + 1) bad = 1;
    }
    VA_IsiClose(o);
    _exit(bad);
  }
  s.WaitChild();
  for (int i = 0; i < 200; ++i) {
    char k[16];
    snprintf(k, sizeof k, "p%04d", i);
    ASSERT_EQ(Write(h, Rec(k, "parent")), kRec + 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> all = ScanAll(h);
  ASSERT_EQ(all.size(), 400u);
  for (int i = 0; i < 200; ++i) {
    char k[16];
    snprintf(k, sizeof k, "c%04d", i);
    EXPECT_EQ(all[i], Rec(k, "child"));
  }
  DataProbe probe{Fcb(h)->descriptor, kRec + 1};
  EXPECT_EQ(IsiCheck(Desc(h), ProbeData, &probe), "");
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// A writer and a scanner at the same time, unsequenced: every scan comes
// out in key order without a repeat, and the last one finds exactly what the
// writer left.
TEST_F(VaIsi, ScansStayInOrderWhileAnotherProcessWrites) {
  VA_HANDLE h = Prep("1-5", VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(h, 0);
  auto key = [](int i) {
    char k[16];
    snprintf(k, sizeof k, "k%04d", (i * 7919) % 1000);
    return std::string(k);
  };
  Steps s;
  pid_t pid = fork();
  if (pid == 0) {
    VA_HANDLE o = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
    if (o <= 0) _exit(10);
    s.TellParent();
    int bad = 0;
    for (int i = 0; i < 300; ++i) {
      if (Write(o, Rec(key(i), "w")) != kRec + 1) bad |= 1;
      if (i % 3 == 2 && VA_IsiDelete(o, key(i - 1).data(), 5) != 1) bad |= 2;
    }
    VA_IsiClose(o);
    _exit(bad);
  }
  s.WaitChild();
  int scans = 0, status = 0;
  bool done = false;
  while (!done) {
    done = waitpid(pid, &status, WNOHANG) == pid;
    std::vector<std::string> all = ScanAll(h);
    for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1], all[i]) << "scan " << scans;
    ++scans;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i)
    if (i % 3 != 1) want.push_back(Rec(key(i), "w"));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ScanAll(h), want);
  // A reader refreshes only header and root; the whole control area first.
  ASSERT_EQ(IcheckOpen(Desc(h), kIsiControlSize), 0);
  DataProbe probe{Fcb(h)->descriptor, kRec + 1};
  EXPECT_EQ(IsiCheck(Desc(h), ProbeData, &probe), "");
  ASSERT_EQ(VA_IsiClose(h), 1);
}

namespace {
std::string FileBytes(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string Key(const char* prefix, int i) {
  char k[16];
  snprintf(k, sizeof k, "%s%04d", prefix, i);
  return k;
}
}  // namespace

// A reader in Share mode whose cache holds the whole tree never answers from
// sectors another process changed: not after the other's inserts and
// deletes, and not after the file was rewritten in place with its change
// counter set back below the value the reader saw.
TEST_F(VaIsi, CacheNeverServesWhatAnotherProcessChanged) {
  VA_HANDLE h = Prep("1-5", VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(h, 0);
  std::vector<std::string> older;
  for (int i = 0; i < 120; ++i) {
    older.push_back(Rec(Key("a", i), "old"));
    ASSERT_EQ(Write(h, older.back()), kRec + 1);
  }
  const std::string rewrite = FileBytes("d.isi");  // the tree of the older keys
  const uint32_t olderCounter = IsiHeader{Desc(h)->header}.SpinCntr();
  std::vector<std::string> want = older;
  for (int i = 0; i < 120; ++i) {
    want.push_back(Rec(Key("b", i), "new"));
    ASSERT_EQ(Write(h, want.back()), kRec + 1);
  }
  std::sort(want.begin(), want.end());
  ASSERT_EQ(ScanAll(h), want);  // every sector of the tree is cached now
  ASSERT_GT(IsiCachedSectors(Desc(h)), 4u);
  const uint32_t seen = IsiHeader{Desc(h)->header}.SpinCntr();

  struct Round {
    const char* what;
    std::function<int()> other;  // the other process's step; 0 when it worked
    std::function<void()> model;
  };
  const Round rounds[] = {
      {"inserts and deletes",
       [] {
         VA_HANDLE o = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
         if (o <= 0) return 10;
         int bad = 0;
         for (int i = 0; i < 120; i += 2)
           if (VA_IsiDelete(o, Key("b", i).data(), 5) != 1) bad |= 1;
         for (int i = 0; i < 60; ++i)
           if (Write(o, Rec(Key("c", i), "other")) != kRec + 1) bad |= 2;
         VA_IsiClose(o);
         return bad;
       },
       [&] {
         std::vector<std::string> w;
         for (const std::string& r : want)
           if (!(r[0] == 'b' && std::stoi(r.substr(1, 4)) % 2 == 0)) w.push_back(r);
         for (int i = 0; i < 60; ++i) w.push_back(Rec(Key("c", i), "other"));
         std::sort(w.begin(), w.end());
         want = w;
       }},
      {"rewritten in place, counter set back",
       [&] {
         std::string bytes = rewrite;
         IsiHeader{reinterpret_cast<uint8_t*>(bytes.data())}.SetSpinCntr(olderCounter + 1);
         int fd = open("d.isi", O_WRONLY);
         if (fd < 0) return 10;
         int bad = pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()) ? 0 : 1;
         if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) bad |= 2;
         close(fd);
         return bad;
       },
       [&] { want = older; }},
      {"a write after the rewrite",
       [] {
         VA_HANDLE o = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
         if (o <= 0) return 10;
         int bad = Write(o, Rec("d0005", "after")) == kRec + 1 ? 0 : 1;
         VA_IsiClose(o);
         return bad;
       },
       [&] {
         want.push_back(Rec("d0005", "after"));
         std::sort(want.begin(), want.end());
       }},
  };
  ASSERT_LT(olderCounter + 1, seen);
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    Steps s;
    ASSERT_EQ(RunChild(s, [&](Steps&) { return r.other(); }), 0);
    r.model();
    EXPECT_EQ(ScanAll(h), want);
    for (const std::string& rec : want) {
      int n = 0;
      EXPECT_EQ(ReadKey(h, rec.substr(0, 5), &n), rec);
    }
    int n = 0;
    EXPECT_EQ(ReadKey(h, "b0001", &n), r.what[0] == 'i' ? Rec("b0001", "new") : "");
  }
  ASSERT_EQ(IcheckOpen(Desc(h), kIsiControlSize), 0);
  DataProbe probe{Fcb(h)->descriptor, kRec + 1};
  EXPECT_EQ(IsiCheck(Desc(h), ProbeData, &probe), "");
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// The system calls of the hot paths, so that a regression shows: a keyed
// read of a cached tree and a scan make none at all when the file is held
// alone (tree sectors and data records both come from memory); in Share
// mode each pays the index lock pair, the change counter and its record.
TEST_F(VaIsi, SystemCallsOfRepeatedReadsAndScans) {
  struct Case {
    const char* what;
    uint32_t mode;
    double perInsert, perRead, perStep;  // at most, per insert, keyed read and scan step
  };
  // Held alone, an insert writes its record; the tree sectors, new ones
  // that extend the file too, wait for the close. Shared, an insert pays
  // the statement lock pair, the data file's end, the control area, its
  // record, its tree sector and the header (and a split's sectors now and
  // then), and no seek.
  const Case cases[] = {{"Exclusive", VA_OPEN_EXCL, 1.01, 0, 0.01},
                        {"Share", VA_OPEN_SHARE, 7.2, 5, 5.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VA_HANDLE h = PrepAfresh(c.mode);
    ASSERT_GT(h, 0);
    constexpr int kKeys = 300;
    uint64_t calls = gFileSysCalls;
    for (int i = 0; i < kKeys; ++i) ASSERT_EQ(Write(h, Rec(Key("k", (i * 37) % kKeys), "r")), kRec + 1);
    EXPECT_LE(static_cast<double>(gFileSysCalls - calls) / kKeys, c.perInsert);
    ASSERT_EQ(ScanAll(h).size(), size_t{kKeys});
    IsiDescriptor* d = Desc(h);
    const uint32_t misses = d->cache->misses;
    calls = gFileSysCalls;
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < kKeys; i += 10) {
        int n = 0;
        ASSERT_EQ(ReadKey(h, Key("k", i), &n), Rec(Key("k", i), "r"));
      }
    EXPECT_LE(static_cast<double>(gFileSysCalls - calls) / (3 * kKeys / 10), c.perRead);
    calls = gFileSysCalls;
    ASSERT_EQ(ScanAll(h).size(), size_t{kKeys});
    EXPECT_LE(static_cast<double>(gFileSysCalls - calls) / kKeys, c.perStep);
    EXPECT_EQ(d->cache->misses, misses);  // every tree sector from the cache
    ASSERT_EQ(VA_IsiClose(h), 1);
  }
}

// Whatever an index held alone keeps in its cache and whenever it writes it
// (at the close, or early to make room), the closed files have the bytes of
// files written through at every statement.
TEST_F(VaIsi, AnIndexHeldAloneClosesWithTheBytesOfAWrittenThroughOne) {
  struct Case {
    const char* what;
    uint32_t mode;
    uint32_t slots;  // the sector cache's size; 0 the default
  };
  const Case cases[] = {{"Share", VA_OPEN_SHARE, 0},
                        {"Exclusive", VA_OPEN_EXCL, 0},
                        {"Exclusive with a cache of three sectors", VA_OPEN_EXCL, 3}};
  auto bytes = [](const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::string data, index;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VA_HANDLE h = PrepAfresh(c.mode);
    ASSERT_GT(h, 0);
    if (c.slots) {
      IsiDescriptor* d = Desc(h);
      ASSERT_EQ(IsiFlushCache(d), 0);
      IsiShutdownCache(d);
      d->cacheSlotsWanted = c.slots;
      ASSERT_EQ(IsiStartupCache(d), 0);
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 1500; ++i) {
      ASSERT_EQ(Write(h, Rec(Key("k", static_cast<int>(rng() % 5000)), "r")), kRec + 1);
      if (i % 4 == 0) VA_IsiDelete(h, Key("k", static_cast<int>(rng() % 5000)).data(), 5);
    }
    ASSERT_EQ(VA_IsiClose(h), 1);
    if (data.empty()) {
      data = bytes("d.dat");
      index = bytes("d.isi");
      ASSERT_GT(index.size(), 80u * kIsiSector);
      continue;
    }
    EXPECT_TRUE(bytes("d.dat") == data);
    EXPECT_TRUE(bytes("d.isi") == index);
  }
}

// In record-locking mode a read locks its record; another process's read of
// that record finds it LOCKED and gets nothing, and gets it once the lock
// holder has moved on (single-lock mode releases the old lock).
TEST_F(VaIsi, RecordLockingModeLocksTheRecordRead) {
  VA_HANDLE h = Prep("1-5", VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(h, 0);
  for (const char* k : {"aaaaa", "bbbbb"}) ASSERT_EQ(Write(h, Rec(k, "r")), kRec + 1);
  Fcb(h)->flagsG |= kFgRecLockMode;
  Fcb(h)->flagsH |= kFhSingle;
  char buf[64];
  ASSERT_EQ(VA_IsiRead(h, buf, sizeof buf, "aaaaa", 5), kRec + 1);
  Steps s;
  pid_t pid = fork();
  if (pid == 0) {
    int bad = 0;
    VA_HANDLE o = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
    if (o <= 0) _exit(10);
    Fcb(o)->flagsG |= kFgRecLockMode;
    char b[64];
    pGlobalU->locked = 0;
    VA_IsiRead(o, b, sizeof b, "aaaaa", 5);
    if (pGlobalU->locked != 1) bad |= 1;
    pGlobalU->locked = 0;
    if (VA_IsiRead(o, b, sizeof b, "bbbbb", 5) != kRec + 1 || pGlobalU->locked) bad |= 2;
    UnLockFileRecords(Fcb(o));
    s.TellParent();
    s.WaitParent();  // the parent read another record: aaaaa is free
    pGlobalU->locked = 0;
    if (VA_IsiRead(o, b, sizeof b, "aaaaa", 5) != kRec + 1 || pGlobalU->locked) bad |= 4;
    VA_IsiClose(o);
    _exit(bad);
  }
  s.WaitChild();
  pGlobalU->locked = 0;
  ASSERT_EQ(VA_IsiReadKS(h, buf, sizeof buf), kRec + 1);  // bbbbb; aaaaa's lock goes
  EXPECT_EQ(pGlobalU->locked, 0);
  s.TellChild();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// A delete in record-locking mode waits for the record's lock outside the
// index lock; when the key is gone once the lock is granted, the delete
// finds nothing and lets the record's lock go again.
TEST_F(VaIsi, DeleteThatFindsItsKeyGoneReleasesTheRecordLock) {
  VA_HANDLE h = Prep("1-5", VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(h, 0);
  for (const char* k : {"aaaaa", "bbbbb"}) ASSERT_EQ(Write(h, Rec(k, "r")), kRec + 1);
  Fcb(h)->flagsG |= kFgRecLockMode;
  char buf[64];
  ASSERT_EQ(VA_IsiRead(h, buf, sizeof buf, "aaaaa", 5), kRec + 1);  // holds its lock
  Steps s;
  pid_t pid = fork();
  if (pid == 0) {
    int bad = 0;
    VA_HANDLE o = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
    if (o <= 0) _exit(10);
    Fcb(o)->flagsG |= kFgRecLockMode;
    s.TellParent();
    pGlobalU->over = 0;
    if (VA_IsiDelete(o, "aaaaa", 5) != 0 || !pGlobalU->over) bad |= 1;  // waits, then OVER
    s.TellParent();
    s.WaitParent();  // the parent checked the record's lock while this handle is open
    VA_IsiClose(o);
    _exit(bad);
  }
  s.WaitChild();
  usleep(300 * 1000);  // the child is waiting for the record's lock
  EXPECT_EQ(VA_IsiDelete(h, "aaaaa", 5), 1);
  s.WaitChild();
  // The freed slot is taken again; its record must not be locked by anyone.
  ASSERT_EQ(Write(h, Rec("aaaaa", "new")), kRec + 1);
  pGlobalU->locked = 0;
  EXPECT_EQ(Got(buf, VA_IsiRead(h, buf, sizeof buf, "aaaaa", 5)), Rec("aaaaa", "new"));
  EXPECT_EQ(pGlobalU->locked, 0);
  s.TellChild();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// An insert keys the record the last statement left; an empty key, and each
// way that record can be missing, foreign, of the wrong size or deleted, is
// refused, and the refusal adds no key.
TEST_F(VaIsi, InsertRefusesARecordItCannotKey) {
  struct {
    const char* name;
    int want;
    void (*setup)(VA_HANDLE h, VA_HANDLE other);
    int keyLen = 5;
  } cases[] = {
      {"key given with length 0", -16,
       [](VA_HANDLE h, VA_HANDLE) {
         int n;
         ReadKey(h, "aaaaa", &n);
         ASSERT_EQ(n, kRec + 1);
       },
       0},
      {"nothing read or written yet", -38, [](VA_HANDLE, VA_HANDLE) {}},
      {"last record of another data file", -39,
       [](VA_HANDLE, VA_HANDLE other) {
         int n;
         ReadKey(other, "ccccc", &n);
         ASSERT_EQ(n, kRec + 1);
       }},
      {"recorded size differs from the fixed record size", -47,
       [](VA_HANDLE h, VA_HANDLE) {
         int n;
         ReadKey(h, "aaaaa", &n);
         ASSERT_EQ(n, kRec + 1);
         pGlobalU->lastRecLen -= 1;
       }},
      {"record deleted since it was read", -53,
       [](VA_HANDLE h, VA_HANDLE) {
         int n;
         ReadKey(h, "aaaaa", &n);
         ASSERT_EQ(n, kRec + 1);
         ASSERT_EQ(VA_IsiDelete(h, "aaaaa", 5), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("d.dat");
    unlink("d.isi");
    unlink("e.dat");
    unlink("e.isi");
    VA_HANDLE other = VA_IsiPrep("e.dat", 5, "e.isi", 5, kRec, "1-5", 0, VA_OPEN_EXCL | VA_FIXED);
    ASSERT_GT(other, 0);
    ASSERT_EQ(Write(other, Rec("ccccc", "other")), kRec + 1);
    VA_HANDLE h = Prep("1-5");
    ASSERT_GT(h, 0);
    if (std::string(c.name) == "nothing read or written yet") {
      pGlobalU->lastRecInode = 0;
      pGlobalU->lastRecFcb = nullptr;
    } else {
      ASSERT_EQ(Write(h, Rec("aaaaa", "x")), kRec + 1);
    }
    c.setup(h, other);
    EXPECT_EQ(VA_IsiInsert(h, "zzzzz", c.keyLen), c.want);
    int n;
    ReadKey(h, "zzzzz", &n);
    EXPECT_EQ(n, 0);  // no key was added
    EXPECT_EQ(IsiCheck(Desc(h), nullptr, nullptr), "");
    EXPECT_EQ(VA_IsiClose(h), 1);
    EXPECT_EQ(VA_IsiClose(other), 1);
  }
}

// Record positions of a variable-length file are byte offsets held in 32
// bits: a write whose record would end past 4 GB is refused and leaves
// neither record nor key.
TEST_F(VaIsi, VariableFileRefusesAWritePast4Gb) {
  VA_HANDLE h = Prep("1-5", VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  ASSERT_EQ(Write(h, Rec("aaaaa", "x")), kRec + 1);
  IsiDescriptor* d = Desc(h);
  const uint32_t size = d->cbTxtOpSize;
  const struct {
    uint32_t next;
    const char* key;
    bool refused;
  } cases[] = {
      {0xFFFFFFF0u, "bbbbb", true},
      {0xFFFFFFFFu - size + 1, "ccccc", true},
      {0xFFFFFFFFu - size, "ddddd", false},  // ends exactly at the limit
  };
  auto dataSize = [] {
    struct stat st {};
    stat("d.dat", &st);
    return st.st_size;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    IsiHeader{d->header}.SetNextSeqDRN(c.next);
    d->nextSeqDRN = c.next;
    const uint32_t before = IsiHeader{d->header}.RecordCount();
    const off_t end = dataSize();
    EXPECT_EQ(Write(h, Rec(c.key, "y")), c.refused ? -99 : kRec + 1);
    EXPECT_EQ(IsiHeader{d->header}.RecordCount(), before + (c.refused ? 0 : 1));
    EXPECT_EQ(dataSize() == end, c.refused);
    int n;
    ReadKey(h, c.key, &n);
    EXPECT_EQ(n, c.refused ? 0 : kRec + 1);
  }
  ASSERT_EQ(VA_IsiClose(h), 1);
}

}  // namespace
