// AAM files shared between two processes: concurrent writers take distinct
// slots and keep one consistent index; a record locked by the other process
// is reported LOCKED and changes no last-record information.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/lock.h"
#include "core/text.h"
#include "index/aam/aam.h"
#include "tests/va_fixture.h"

using namespace zad;
using namespace zad::va;

namespace {

class AamShare : public zadtest::VaTest {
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
  static VA_HANDLE OpenShared() { return VA_AamOpen("d.aam", 5, 0, VA_OPEN_SHARE); }
  static std::string Read(VA_HANDLE h, const std::string& key) {
    char buf[64];
    int32_t r = VA_AamRead(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size()));
    if (r < 0) return "#" + std::to_string(r);
    return r == 0 ? "" : std::string(buf, static_cast<size_t>(r - 1));
  }
  static std::string Rec(int id) {
    char r[16];
    snprintf(r, sizeof r, "r%05dxyz%03d", id, id % 1000);
    return r;
  }
  // Writes n records with ids from base on, checking each is found at once.
  static bool Writer(VA_HANDLE h, int base, int n) {
    for (int i = 0; i < n; ++i) {
      std::string r = Rec(base + i);
      if (VA_AamWrite(h, r.data(), 12) != 13) return false;
      if (Read(h, "01X" + r.substr(0, 6)) != r) return false;
    }
    return true;
  }
};

TEST_F(AamShare, TwoWritersTakeDistinctSlotsOfOneIndex) {
  VA_HANDLE h = VA_AamPrep("d.txt", 5, "d.aam", 5, 12, "1-6,7-12", 8,
                           VA_OPEN_SHARE | VA_EOR_LF | VA_FIXED);
  ASSERT_GT(h, 0);
  ASSERT_EQ(VA_AamClose(h), 1);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    (void)!read(go[0], &c, 1);
    VA_HANDLE ch = OpenShared();
    bool ok = ch > 0 && Writer(ch, 10000, 150) && VA_AamClose(ch) == 1;
    _exit(ok ? 0 : 1);
  }
  h = OpenShared();
  ASSERT_GT(h, 0);
  (void)!write(go[1], "g", 1);
  EXPECT_TRUE(Writer(h, 20000, 150));
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Every record of both writers is there once, each in a slot of its own.
  const std::string data = Slurp("d.txt");
  ASSERT_EQ(data.size(), 300u * 13u);
  std::set<std::string> seen;
  for (size_t i = 0; i < data.size(); i += 13) seen.insert(data.substr(i, 12));
  EXPECT_EQ(seen.size(), 300u);
  for (int base : {10000, 20000})
    for (int i = 0; i < 150; ++i) ASSERT_EQ(Read(h, "01X" + Rec(base + i).substr(0, 6)), Rec(base + i));
  // Records of both processes share the fragment "xyz": all 300 are found.
  int n = 0;
  char buf[64];
  for (int32_t r = VA_AamRead(h, buf, sizeof buf, "02Lxyz", 6); r > 0; r = VA_AamReadKG(h, buf, sizeof buf)) ++n;
  EXPECT_EQ(n, 300);
  // The record map holds exactly the 300 slots.
  const std::string idx = Slurp("d.aam");
  int bits = 0;
  for (int i = 0; i < 256; ++i) bits += __builtin_popcount(static_cast<uint8_t>(idx[768 + i]));
  EXPECT_EQ(bits, 300);
}

TEST_F(AamShare, ARecordLockedByAnotherProcessIsReportedLocked) {
  VA_HANDLE h = VA_AamPrep("d.txt", 5, "d.aam", 5, 12, "1-6,7-12", 8,
                           VA_OPEN_SHARE | VA_EOR_LF | VA_FIXED);
  ASSERT_GT(h, 0);
  ASSERT_EQ(VA_AamWrite(h, Rec(1).data(), 12), 13);
  ASSERT_EQ(VA_AamWrite(h, Rec(2).data(), 12), 13);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VA_HANDLE ch = OpenShared();
    FCB* f = &reinterpret_cast<VaHandle*>(ch)->fcb;
    f->flagsG |= kFgRecLockMode;
    // The read of record 1 keeps its record lock.
    char c = Read(ch, "01Xr00001") == Rec(1) ? 'o' : 'x';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  FCB* f = &reinterpret_cast<VaHandle*>(h)->fcb;
  f->flagsG |= kFgRecLockMode;
  UserData* u = pGlobalU;
  const uint64_t pos = u->lastRecPos;
  FCB* const last = u->lastRecFcb;
  EXPECT_EQ(pos, 13u);
  EXPECT_EQ(Read(h, "01Xr00001"), "");
  EXPECT_EQ(u->locked, 1);
  EXPECT_EQ(u->lastRecPos, pos);
  EXPECT_EQ(u->lastRecFcb, last);
  // The record that nobody holds is read.
  EXPECT_EQ(Read(h, "01Xr00002"), Rec(2));
  EXPECT_EQ(u->locked, 0);
  (void)!write(done[1], "g", 1);
  int status;
  waitpid(pid, &status, 0);
}

TEST_F(AamShare, AReadThatWaitedForARecordIsRepeatedAndFindsItAgain) {
  VA_HANDLE h = VA_AamPrep("d.txt", 5, "d.aam", 5, 12, "1-6,7-12", 8,
                           VA_OPEN_SHARE | VA_EOR_LF | VA_FIXED);
  ASSERT_GT(h, 0);
  ASSERT_EQ(VA_AamWrite(h, Rec(1).data(), 12), 13);
  ASSERT_EQ(VA_AamWrite(h, Rec(2).data(), 12), 13);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VA_HANDLE ch = OpenShared();
    FCB* f = &reinterpret_cast<VaHandle*>(ch)->fcb;
    f->flagsG |= kFgRecLockMode;
    char c = Read(ch, "02Lxyz") == Rec(1) ? 'o' : 'x';
    (void)!write(ready[1], &c, 1);
    usleep(200000);
    _exit(0);  // the record lock goes with the process
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  FCB* f = &reinterpret_cast<VaHandle*>(h)->fcb;
  AamDescriptor* d = AamDesc(f);
  f->flagsG |= kFgRecLockMode;
  f->flagsH |= kFhWait | kFhSingle;
  f->recordLockWait = 0xFFFFFFFFu;  // without end
  // A lock on record 2 is held; in single-lock mode the next lock replaces it.
  ASSERT_EQ(Read(h, "01Xr00002"), Rec(2));
  ASSERT_NE(f->heldLocks, nullptr);
  char buf[20];
  IoWord list[5] = {2, reinterpret_cast<IoWord>(buf), sizeof buf - 1, kIoEnd, 0};
  pGlobalU->over = 0;
  buf[0] = 0;
  // The first candidate was locked: the read waited for it and asks to be
  // repeated, with the search where it stood before that candidate.
  EXPECT_EQ(FhReadA(f, list, 0, 0, "02Lxyz"), -2);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(d->mapMask, 0);
  // The lock of record 2 went while the read waited, and stays gone.
  EXPECT_EQ(f->heldLocks, nullptr);
  UnLockFileRecords(f);
  ASSERT_EQ(FhReadA(f, list, 0, 0, nullptr), 0);
  EXPECT_EQ(std::string(buf), Rec(1));
  EXPECT_EQ(pGlobalU->over, 0);
  int status;
  waitpid(pid, &status, 0);
}

TEST_F(AamShare, RefusedKeyTextsReleaseTheSingleRecordLock) {
  VA_HANDLE h = VA_AamPrep("d.txt", 5, "d.aam", 5, 12, "1-6,7-12", 8,
                           VA_OPEN_SHARE | VA_EOR_LF | VA_FIXED);
  ASSERT_GT(h, 0);
  ASSERT_EQ(VA_AamWrite(h, Rec(1).data(), 12), 13);
  FCB* f = &reinterpret_cast<VaHandle*>(h)->fcb;
  f->flagsG |= kFgRecLockMode;
  f->flagsH |= kFhSingle;
  // A key number beyond the keys, a kind letter that is none, a 96th entry.
  std::string tooMany;
  for (int i = 0; i < 96; ++i) tooMany += "01Xr00001\r";
  const struct {
    const char* name;
    std::string key;
    bool viaReposit;
  } cases[] = {{"read, key 03", "03Xabc", false},
               {"read, kind Q", "01Qab", false},
               {"read, 96 entries", tooMany, false},
               {"reposit, key 03", "03Xabc", true},
               {"reposit, key 00", "00Fabc", true},
               {"reposit, 96 entries", tooMany, true}};
  uint8_t pos[200];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Read(h, "01Xr00001"), Rec(1));
    ASSERT_NE(f->heldLocks, nullptr);
    uint16_t r;
    if (c.viaReposit) {
      uint32_t size = sizeof pos;
      ASSERT_EQ(FhFpositA(f, pos, &size), 0);
      std::string key = c.key;
      r = FhRepositA(f, key.data(), pos, size);
    } else {
      char buf[20];
      IoWord list[5] = {2, reinterpret_cast<IoWord>(buf), sizeof buf - 1, kIoEnd, 0};
      r = static_cast<uint16_t>(FhReadA(f, list, 0, 0, c.key.c_str()));
    }
    EXPECT_TRUE(r == kErrAamKeyNumber || r == kErrAamKind || r == kErrAamTooManyKeys) << r;
    EXPECT_EQ(f->heldLocks, nullptr);
  }
}

}  // namespace
