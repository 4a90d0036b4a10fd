// A file list for tests: one fixed-length data file with a primary ISI index
// on the id, a unique ISI index on the code and an AAM index on name and
// city, all opened Share and chained; and the checks of every index against
// the records that should be there.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "index/aam/aam.h"
#include "index/aam/aam_engine.h"
#include "index/filelist.h"
#include "index/isi/isi_btree.h"
#include "index/isi/isi_check.h"
#include "index/isi/isi_file.h"
#include "testing/records.h"
#include "tests/va_fixture.h"

namespace zadtest {

// Record: id 1-6, name 7-16, city 17-24, code 25-30.
constexpr int kListRec = 30;
constexpr int kListBlock = kListRec + 1;  // with its LF

inline std::string ListRecord(int id, const std::string& name, const std::string& city, int code) {
  char head[16], tail[16];
  snprintf(head, sizeof head, "%06d", id);
  snprintf(tail, sizeof tail, "%06d", code);
  std::string n = name, c = city;
  n.resize(10, ' ');
  c.resize(8, ' ');
  return head + n + c + tail;
}

class ListTest : public VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
    Prepare();
    OpenAll();
  }
  void TearDown() override {
    CloseAll();
    VaTest::TearDown();
  }

  static int32_t Err() { return zad::GetErrCell(); }
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
  static IsiDescriptor* IsiOf(FCB* f) { return static_cast<IsiDescriptor*>(f->context); }
  static AamDescriptor* AamOf(FCB* f) { return static_cast<AamDescriptor*>(f->context); }

  void Prepare() {
    VA_HANDLE h = VA_IsiPrep("d.dat", 5, "a.isi", 5, kListRec, "1-6", 0, VA_OPEN_SHARE | VA_FIXED);
    ASSERT_GT(h, 0);
    VA_IsiClose(h);
    h = VA_IsiPrep("d.dat", 5, "b.isi", 5, kListRec, "n,25-30", 0, VA_OPEN_SHARE | VA_FIXED);
    ASSERT_GT(h, 0);
    VA_IsiClose(h);
    h = VA_AamPrep("d.dat", 5, "c.aam", 5, kListRec, "7-16,17-24", 10, VA_OPEN_SHARE | VA_FIXED);
    ASSERT_GT(h, 0);
    VA_AamClose(h);
  }

  void OpenAll() {
    ha = VA_IsiOpen("a.isi", 5, VA_OPEN_SHARE);
    hb = VA_IsiOpen("b.isi", 5, VA_OPEN_SHARE);
    hc = VA_AamOpen("c.aam", 5, 0, VA_OPEN_SHARE);
    ASSERT_GT(ha, 0);
    ASSERT_GT(hb, 0);
    ASSERT_GT(hc, 0);
    a = Fcb(ha);
    b = Fcb(hb);
    c = Fcb(hc);
    if (aamPrimary) Chain({c, a, b});
    else Chain({a, b, c});
  }
  void CloseAll() {
    if (ha > 0) VA_IsiClose(ha);
    if (hb > 0) VA_IsiClose(hb);
    if (hc > 0) VA_AamClose(hc);
    ha = hb = hc = 0;
  }
  void Reopen() {
    CloseAll();
    OpenAll();
  }

  // The host's part: role bits and links, primary first.
  static void Chain(const std::vector<FCB*>& fcbs) {
    for (size_t i = 0; i < fcbs.size(); ++i) {
      FCB* f = fcbs[i];
      f->flagsD = static_cast<uint8_t>(f->flagsD & ~(kFdPrimary | kFdMember));
      f->flagsD |= i == 0 ? kFdPrimary : kFdMember;
      f->primary = i == 0 ? nullptr : fcbs[0];
      f->next = i + 1 < fcbs.size() ? fcbs[i + 1] : nullptr;
      f->lastReadMember = nullptr;
    }
  }

  uint16_t Write(const std::string& r) {
    IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
    return FhWriteF(Primary(), list);
  }
  uint16_t Update(const std::string& r) {
    IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
    return FhUpdateF(Primary(), list);
  }
  uint16_t Delete() { return FhDeleteF(Primary()); }
  // The primary of the chain the statements run on.
  FCB* Primary() { return aamPrimary ? c : a; }

  // Keyed reads through one FCB of the list; the record read, or "".
  std::string ReadA(int id) {
    char key[16];
    snprintf(key, sizeof key, "%06d", id);
    return ReadIsi(ha, key);
  }
  std::string ReadB(int code) {
    char key[16];
    snprintf(key, sizeof key, "%06d", code);
    return ReadIsi(hb, key);
  }
  std::string ReadIsi(VA_HANDLE h, const char* key) {
    char buf[64] = {};
    int32_t n = VA_IsiRead(h, buf, sizeof buf, key, static_cast<int32_t>(strlen(key)));
    return n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string();
  }
  // An AAM query text ("01F..." and the like); the first match, or "".
  std::string ReadC(const std::string& query) {
    char buf[64] = {};
    int32_t n = VA_AamRead(hc, buf, sizeof buf, query.c_str(), static_cast<int32_t>(query.size()));
    return n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string();
  }

  // ---- Checks of the files against the records that should be there -----
  // records: data position -> record text.
  typedef std::map<uint64_t, std::string> Model;

  std::string DataFile() { return Slurp(dir / "d.dat"); }

  // The data file holds exactly the model's records; every other slot is
  // NUL bytes.
  void CheckData(const Model& m) {
    std::string d = DataFile();
    for (size_t pos = 0; pos + kListBlock <= d.size(); pos += kListBlock) {
      std::string slot = d.substr(pos, kListBlock);
      auto it = m.find(pos);
      if (it == m.end()) {
        EXPECT_EQ(slot, std::string(kListBlock, '\0')) << "slot at " << pos;
      } else {
        EXPECT_EQ(slot, it->second + "\n") << "slot at " << pos;
      }
    }
    for (auto& [pos, rec] : m) EXPECT_LE(pos + kListBlock, d.size()) << rec;
  }

  struct ProbeCtx {
    std::string data;
    size_t keyStart, keyLen;
    std::set<uint32_t> seen;
  };
  static bool Probe(void* ctx, uint32_t drn, const uint8_t* key, uint16_t keyLength) {
    ProbeCtx* p = static_cast<ProbeCtx*>(ctx);
    if (!p->seen.insert(drn).second) return false;  // one entry per record
    const uint64_t pos = static_cast<uint64_t>(drn) * kListBlock;
    if (pos + kListBlock > p->data.size() || p->data[pos] == 0) return false;
    return keyLength == p->keyLen && memcmp(p->data.data() + pos + p->keyStart, key, keyLength) == 0;
  }
  // The ISI index keeps its rules and holds exactly one entry, with the right
  // key, for each of the model's records.
  void CheckIsi(FCB* f, size_t keyStart, size_t keyLen, const Model& m, const char* what) {
    ProbeCtx ctx{DataFile(), keyStart, keyLen, {}};
    zad::IsiCheckStats st;
    EXPECT_EQ(zad::IsiCheck(IsiOf(f), Probe, &ctx, &st), "") << what;
    EXPECT_EQ(st.keys, m.size()) << what;
  }
  // Every bit of the AAM index: the record map bit of each live record, the
  // hash bits of its keys and nothing else.
  void CheckAam(const Model& m) {
    std::string idx = Slurp(dir / "c.aam");
    AamDescriptor* d = AamOf(c);
    const zad::aam::HashCtx hc = zad::aam::HashCtxOf(c);
    const uint64_t slots = (idx.size() / zad::aam::kSectorSize - d->headerSectors) /
                           zad::aam::kBlockSectors * zad::aam::kRecordsPerBlock;
    for (uint64_t r = 0; r < slots; ++r) {
      uint8_t sig[256] = {};
      auto it = m.find(r * kListBlock);
      if (it != m.end()) {
        zad::aam::HashRecordKeys(d->header, hc, false,
                                 reinterpret_cast<const uint8_t*>(it->second.data()),
                                 it->second.size(), 1, sig);
        sig[0] = 1;
      }
      for (int h = 0; h < 256; ++h) {
        uint64_t at = zad::aam::SectorOffset(d->headerSectors, zad::aam::BlockOf(r),
                                             static_cast<uint32_t>(h)) +
                      zad::aam::ByteOf(r);
        bool set = at < idx.size() && (static_cast<uint8_t>(idx[at]) & zad::aam::MaskOf(r));
        if (set != ((sig[h] & 1) != 0)) {
          ADD_FAILURE() << "record " << r << " hash " << h << (set ? " set" : " clear");
          return;
        }
      }
    }
  }
  void CheckAll(const Model& m) {
    CheckData(m);
    CheckIsi(a, 0, 6, m, "a");
    CheckIsi(b, 24, 6, m, "b");
    CheckAam(m);
  }

  bool aamPrimary = false;  // the AAM index leads the chain
  VA_HANDLE ha = 0, hb = 0, hc = 0;
  FCB *a = nullptr, *b = nullptr, *c = nullptr;
};

// Makes writes to a file descriptor fail while it lives: the descriptor is
// replaced by a read-only one of the same file.
class ReadOnlyFd {
 public:
  ReadOnlyFd(int fd, const std::string& path) : fd_(fd) {
    saved_ = dup(fd);
    int ro = open(path.c_str(), O_RDONLY);
    EXPECT_GE(dup2(ro, fd), 0);
    close(ro);
  }
  ~ReadOnlyFd() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_, saved_;
};

}  // namespace zadtest
