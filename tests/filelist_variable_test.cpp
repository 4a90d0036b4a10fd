// File lists over a variable-length data file: a byte-mode ISI primary
// (records by byte position), an ISI member with longer records and an AAM
// member (records by slot number); records read through each of them, in key
// order or in file order, are rewritten and deleted through the list, and
// every index finds exactly the records the model holds.
#include <gtest/gtest.h>

#include <random>

#include "tests/filelist_env.h"

using namespace zad;
using namespace zadtest;

namespace {

enum class Op2 { Update = 1, Delete = 2 };

// Record: id 1-6, name 7-12, city 13-20 (1 to 8 characters: records differ
// in length).
class FileListVariable : public ListTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
    VA_HANDLE h = VA_IsiPrep("v.dat", 5, "p.isi", 5, 20, "1-6", 0, VA_OPEN_SHARE);
    ASSERT_GT(h, 0);
    VA_IsiClose(h);
    h = VA_IsiPrep("v.dat", 5, "q.isi", 5, 24, "7-12", 0, VA_OPEN_SHARE);
    ASSERT_GT(h, 0);
    VA_IsiClose(h);
    h = VA_AamPrep("v.dat", 5, "r.aam", 5, 20, "13-20", 5, VA_OPEN_SHARE);
    ASSERT_GT(h, 0);
    VA_AamClose(h);
    ha = VA_IsiOpen("p.isi", 5, VA_OPEN_SHARE);
    hb = VA_IsiOpen("q.isi", 5, VA_OPEN_SHARE);
    hc = VA_AamOpen("r.aam", 5, 0, VA_OPEN_SHARE);
    ASSERT_GT(ha, 0);
    ASSERT_GT(hb, 0);
    ASSERT_GT(hc, 0);
    a = Fcb(ha);
    b = Fcb(hb);
    c = Fcb(hc);
    Chain({a, b, c});
  }

  std::mt19937 rng{7};
  int Rand(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  std::string Letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "abcXYZ"[Rand(6)];
    return s;
  }
  static std::string VRec(int id, const std::string& name, const std::string& city) {
    char head[16];
    snprintf(head, sizeof head, "%06d", id);
    return head + name + city;
  }
  std::map<uint64_t, std::string> live;  // position -> record
  // Writes, rewrites and deletes through the list led by primary, each
  // checked against the model.
  void RandomSteps(FCB* primary);

  struct Probe {
    std::string data;
    size_t keyStart;
    std::set<uint32_t> seen;
  };
  static bool ProbeFn(void* ctx, uint32_t drn, const uint8_t* key, uint16_t len) {
    Probe* p = static_cast<Probe*>(ctx);
    if (!p->seen.insert(drn).second || drn >= p->data.size()) return false;
    // A live record starts there: behind a mark or behind deleted bytes.
    if (p->data[drn] == 0 || (drn > 0 && p->data[drn - 1] != '\n' && p->data[drn - 1] != 0))
      return false;
    return memcmp(p->data.data() + drn + p->keyStart, key, len) == 0;
  }
  void CheckIsiV(FCB* f, size_t keyStart, const char* what) {
    Probe p{Slurp(dir / "v.dat"), keyStart, {}};
    IsiCheckStats st;
    EXPECT_EQ(IsiCheck(IsiOf(f), ProbeFn, &p, &st), "") << what;
    EXPECT_EQ(st.keys, live.size()) << what;
  }
  // All records whose city starts with the fragment, through the AAM index.
  std::multiset<std::string> Query(const std::string& frag) {
    std::multiset<std::string> out;
    std::string q = "01L" + frag;
    char buf[64];
    for (int32_t n = VA_AamRead(hc, buf, sizeof buf, q.c_str(), static_cast<int32_t>(q.size())); n > 0;
         n = VA_AamReadKG(hc, buf, sizeof buf))
      out.insert(std::string(buf, static_cast<size_t>(n - 1)));
    return out;
  }
  void CheckAllV() {
    // The data file holds the live records where the model has them.
    const std::string d = Slurp(dir / "v.dat");
    for (auto& [pos, r] : live) ASSERT_EQ(d.substr(pos, r.size() + 1), r + "\n");
    CheckIsiV(a, 0, "p");
    CheckIsiV(b, 6, "q");
    std::set<std::string> frags;
    for (auto& [pos, r] : live) frags.insert(r.substr(12, 1));
    for (const std::string& fr : frags) {
      std::multiset<std::string> want;
      for (auto& [pos, r] : live)
        if (r.compare(12, fr.size(), fr) == 0) want.insert(r);
      EXPECT_EQ(Query(fr), want) << fr;
    }
  }
};

void FileListVariable::RandomSteps(FCB* primary) {
  int nextId = 1;
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE(step);
    const int op = live.size() < 4 ? 0 : Rand(3);
    if (op == 0) {
      const std::string r = VRec(nextId++, Letters(6), Letters(1 + Rand(8)));
      IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
      ASSERT_EQ(FhWriteF(primary, list), 0);
      live[pGlobalU->lastRecPos] = r;
    } else {
      auto it = live.begin();
      std::advance(it, Rand(static_cast<int>(live.size())));
      const uint64_t pos = it->first;
      const std::string r = it->second;
      const bool viaIsi = Rand(2);
      if (viaIsi) {
        ASSERT_EQ(ReadIsi(ha, r.substr(0, 6).c_str()), r);
      } else {
        // Through the AAM member: its city, then on to this record.
        std::string q = "01X" + r.substr(12);
        char buf[64];
        int32_t n = VA_AamRead(hc, buf, sizeof buf, q.c_str(), static_cast<int32_t>(q.size()));
        while (n > 0 && std::string(buf, static_cast<size_t>(n - 1)) != r)
          n = VA_AamReadKG(hc, buf, sizeof buf);
        ASSERT_GT(n, 0);
      }
      if (op == 1) {
        // The same length: a rewrite stays within the record.
        std::string n = VRec(nextId++, Letters(6), Letters(static_cast<int>(r.size()) - 12));
        IoWord list[] = {reinterpret_cast<IoWord>(n.data()), n.size(), kIoEnd};
        ASSERT_EQ(FhUpdateF(primary, list), 0);
        live[pos] = n;
      } else {
        ASSERT_EQ(FhDeleteF(primary), 0);
        live.erase(pos);
      }
    }
    CheckAllV();
    if (HasFailure()) return;
  }
}

TEST_F(FileListVariable, RecordsOfEveryLengthStayFoundThroughEveryIndex) { RandomSteps(a); }

// The AAM index leads the chain: records go to the end of the data file and
// the ISI members take them at the positions it chose.
TEST_F(FileListVariable, AnAamPrimaryKeepsItsIsiMembersInStep) {
  Chain({c, a, b});
  RandomSteps(c);
}

// A record read in file order through a member is the one the list works on.
TEST_F(FileListVariable, ARecordReadInFileOrderThroughAMemberIsTheOneChanged) {
  const std::vector<std::string> recs = {VRec(1, "aaaaaa", "x"), VRec(2, "bbbbbb", "yyyyyyy"),
                                         VRec(3, "cccccc", "zz"), VRec(4, "dddddd", "wwww")};
  for (const std::string& r : recs) {
    IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
    ASSERT_EQ(FhWriteF(a, list), 0);
    live[pGlobalU->lastRecPos] = r;
  }
  // A fresh FCB of the member reads the data file from its start.
  VA_IsiClose(hb);
  hb = VA_IsiOpen("q.isi", 5, VA_OPEN_SHARE);
  ASSERT_GT(hb, 0);
  b = Fcb(hb);
  Chain({a, b, c});
  for (int i = 0; i <= 2; ++i) {
    char buf[64] = {};
    IoWord list[] = {reinterpret_cast<IoWord>(buf), sizeof buf - 1, kIoEnd};
    b->recordNumber = kRecNext;
    ASSERT_EQ(FhReadI(b, list, 1, 0, nullptr, 0), 0);
    ASSERT_EQ(std::string(buf, b->charsMoved), recs[static_cast<size_t>(i)]);
  }
  const std::string n = VRec(3, "eeeeee", "vv");
  IoWord list[] = {reinterpret_cast<IoWord>(n.data()), n.size(), kIoEnd};
  ASSERT_EQ(FhUpdateF(a, list), 0);
  for (auto& [pos, r] : live)
    if (r == recs[2]) r = n;
  CheckAllV();
  EXPECT_EQ(ReadIsi(hb, "eeeeee"), n);
  EXPECT_EQ(ReadIsi(hb, "cccccc"), "");
}

TEST_F(FileListVariable, VariableListsAreCheckedMemberByMember) {
  struct Case {
    const char* name;
    uint32_t recLen;
    uint32_t opts;
    int32_t detail;
  } cases[] = {
      {"fixed member", 20, VA_FIXED, kListDetNotFixed},
      {"shorter records", 10, 0, kListDetShortRecord},
  };
  ASSERT_EQ(symlink("v.dat", "w.dat"), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    unlink("w.isi");
    // Prepared on a file of its own, then opened on v.dat through w.dat.
    VA_HANDLE h = VA_IsiPrep("t.dat", 5, "w.isi", 5, k.recLen, "1-3", 0, VA_OPEN_SHARE | k.opts);
    ASSERT_GT(h, 0);
    VA_IsiClose(h);
    std::string idx = Slurp(dir / "w.isi");
    memcpy(&idx[240], "w.dat", 6);  // the data file name kept in the header
    Spit(dir / "w.isi", idx);
    h = VA_IsiOpen("w.isi", 5, VA_OPEN_SHARE);
    ASSERT_GT(h, 0);
    FCB* w = Fcb(h);
    Chain({a, b, c, w});
    const std::string r = VRec(1, "aaaaaa", "x");
    IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
    EXPECT_EQ(FhWriteF(a, list), kErrFileList);
    EXPECT_EQ(Err(), k.detail);
    EXPECT_EQ(pGlobalU->lastErrFcb, w);
    VA_IsiClose(h);
    Chain({a, b, c});
  }
  EXPECT_EQ(Slurp(dir / "v.dat"), "");
}

// A byte-mode ISI index addresses records by 32-bit positions: a write whose
// record would pass 4 GB in any of them is refused before anything is written.
TEST_F(FileListVariable, AWritePastFourGigabytesInAByteModeMemberIsRefused) {
  IsiHeader{IsiOf(b)->header}.SetNextSeqDRN(0xFFFFFFF0u);
  const std::string r = VRec(1, "aaaaaa", "x");
  IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
  EXPECT_EQ(FhWriteF(a, list), kErrIsiTooBig);
  EXPECT_EQ(Err(), kListDetTooBig);
  EXPECT_EQ(pGlobalU->lastErrFcb, b);
  EXPECT_EQ(Slurp(dir / "v.dat"), "");
  IsiHeader{IsiOf(b)->header}.SetNextSeqDRN(0xFFFFFFE0u - 24u);
  EXPECT_EQ(FhWriteF(a, list), 0);  // the record still fits below 4 GB
}

}  // namespace

namespace {

// Records with a two-byte mark: a last record whose mark lost its second
// byte, or all of it, at the end of the file is compared over what is there
// and can still be deleted through the list.
class FileListCrLf : public FileListVariable {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
    VA_HANDLE h = VA_IsiPrep("v.dat", 5, "p.isi", 5, 20, "1-6", 0, VA_OPEN_SHARE | VA_EOR_CRLF);
    ASSERT_GT(h, 0);
    VA_IsiClose(h);
    h = VA_IsiPrep("v.dat", 5, "q.isi", 5, 24, "7-12", 0, VA_OPEN_SHARE | VA_EOR_CRLF);
    ASSERT_GT(h, 0);
    VA_IsiClose(h);
    ha = VA_IsiOpen("p.isi", 5, VA_OPEN_SHARE | VA_EOR_CRLF);
    hb = VA_IsiOpen("q.isi", 5, VA_OPEN_SHARE | VA_EOR_CRLF);
    ASSERT_GT(ha, 0);
    ASSERT_GT(hb, 0);
    a = Fcb(ha);
    b = Fcb(hb);
    Chain({a, b});
  }
  void CutAndDelete(size_t cut);
};

// cut: the bytes of the last record's mark that the end of the file lost.
void FileListCrLf::CutAndDelete(size_t cut) {
  const std::string r1 = VRec(1, "aaaaaa", "xx"), r2 = VRec(2, "bbbbbb", "yyy");
  for (const std::string& r : {r1, r2}) {
    IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
    ASSERT_EQ(FhWriteF(a, list), 0);
  }
  std::string d = Slurp(dir / "v.dat");
  ASSERT_EQ(d, r1 + "\r\n" + r2 + "\r\n");
  ASSERT_EQ(ReadIsi(hb, "bbbbbb"), r2);
  ASSERT_EQ(truncate((dir / "v.dat").c_str(), static_cast<off_t>(d.size() - cut)), 0);
  ASSERT_EQ(FhDeleteF(a), 0);
  d = Slurp(dir / "v.dat");
  EXPECT_EQ(d, r1 + "\r\n" + std::string(r2.size() + 2 - cut, '\0'));
  EXPECT_EQ(ReadIsi(ha, "000002"), "");
  EXPECT_EQ(ReadIsi(hb, "bbbbbb"), "");
  // The first record goes the usual way.
  ASSERT_EQ(ReadIsi(ha, "000001"), r1);
  ASSERT_EQ(FhDeleteF(a), 0);
  EXPECT_EQ(ReadIsi(hb, "aaaaaa"), "");
  CheckIsiV(a, 0, "p");
  CheckIsiV(b, 6, "q");
}

TEST_F(FileListCrLf, ALastRecordThatLostTheSecondByteOfItsMarkIsDeleted) { CutAndDelete(1); }

TEST_F(FileListCrLf, ALastRecordThatLostItsWholeMarkIsDeleted) { CutAndDelete(2); }

}  // namespace

namespace {

// A host walks the matches of a query through the AAM member and deletes or
// rewrites each through the list: the walk goes on where it stood, also
// inside a slot that holds several records.
TEST_F(FileListVariable, AQueryWalkedThroughTheAamMemberGoesOnAcrossListStatements) {
  for (Op2 op : {Op2::Update, Op2::Delete}) {
    SCOPED_TRACE(op == Op2::Update ? "update" : "delete");
    std::vector<std::string> mine;
    for (int i = 0; i < 12; ++i) {
      // Short records, several to a slot; every third one is not a match.
      const std::string r = VRec(100 * static_cast<int>(op) + i, "n" + std::to_string(i % 10) + "nnnn",
                                 i % 3 == 2 ? "qq" : "zq");
      IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
      ASSERT_EQ(FhWriteF(a, list), 0);
      live[pGlobalU->lastRecPos] = r;
      if (i % 3 != 2) mine.push_back(r);
    }
    std::vector<std::string> seen;
    char buf[64];
    for (int32_t n = VA_AamRead(hc, buf, sizeof buf, "01Xzq", 5); n > 0;
         n = VA_AamReadKG(hc, buf, sizeof buf)) {
      const std::string r(buf, static_cast<size_t>(n - 1));
      seen.push_back(r);
      for (auto& [pos, rec] : live) {
        if (rec != r) continue;
        if (op == Op2::Delete) {
          ASSERT_EQ(FhDeleteF(a), 0);
          live.erase(pos);
        } else {
          std::string nr = r.substr(0, 12) + "zr";
          IoWord list[] = {reinterpret_cast<IoWord>(nr.data()), nr.size(), kIoEnd};
          ASSERT_EQ(FhUpdateF(a, list), 0);
          rec = nr;
        }
        break;
      }
    }
    EXPECT_EQ(seen, mine);
    CheckAllV();
  }
}

}  // namespace
