// Writers of a shared ISI index killed at random moments: whatever a kill
// leaves, every read afterwards either answers consistently (keys in order,
// each key leading to a record that carries it) or reports the damage, and
// the invariant checker agrees with what the reads found.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/isi/isi_btree.h"
#include "index/isi/isi_check.h"
#include "index/isi/isi_control.h"
#include "index/isi/isi_desc.h"
#include "tests/va_fixture.h"

using namespace zad;

namespace {

constexpr int kRec = 20;  // the key is columns 1-5
constexpr int kWriters = 3;

class IsiKill : public zadtest::VaTest {
 protected:
  static IsiDescriptor* Desc(VA_HANDLE h) {
    return static_cast<IsiDescriptor*>(reinterpret_cast<VaHandle*>(h)->fcb.context);
  }
  static std::string Rec(const std::string& key) {
    std::string r = key + " rec";
    r.resize(kRec, '.');
    return r;
  }
  // A writer until it is killed: inserts of random keys and deletes of
  // some of them, one byte to `progress` after each statement.
  [[noreturn]] static void Writer(int progress, unsigned seed) {
    VA_HANDLE o = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
    if (o <= 0) _exit(10);
    std::mt19937 rng(seed);
    for (;;) {
      char k[16];
      snprintf(k, sizeof k, "%05u", static_cast<unsigned>(rng() % 100000));
      const std::string r = Rec(k);
      VA_IsiWrite(o, r.data(), kRec, nullptr, 0);
      if (rng() % 3 == 0) {
        snprintf(k, sizeof k, "%05u", static_cast<unsigned>(rng() % 100000));
        VA_IsiDelete(o, k, 5);
      }
      char c = 1;
      if (write(progress, &c, 1) != 1) _exit(11);
    }
  }

  // What a reader finds: the keys of a whole scan, or the damage reported.
  struct Scan {
    bool damaged = false;    // a read reported an error
    bool consistent = true;  // every answer was in order and keyed right
    std::string why;
    uint32_t keys = 0;       // records the scan returned
    std::vector<std::string> firsts, firstRecords;  // each key and its first record
  };
  static Scan ScanAll(VA_HANDLE h) {
    Scan s;
    char buf[64];
    std::string last;
    // Before every key; the read of the empty key finds no record itself.
    int n = VA_IsiRead(h, buf, sizeof buf, "", 0);
    if (n == 0) n = VA_IsiReadKS(h, buf, sizeof buf);
    for (int steps = 0; n != 0; ++steps) {
      if (n < 0) {
        s.damaged = true;
        s.why = pGlobalFhData->extErrorText;
        return s;
      }
      char key[8] = {};
      if (VA_IsiReadKey(h, key, 5) != 5) {
        s.damaged = true;
        return s;
      }
      const std::string k(key, 5);
      if (std::string(buf, 5) != k) {
        s.consistent = false;
        s.why = "record " + std::string(buf, 5) + " under key " + k;
      } else if (k < last) {
        s.consistent = false;
        s.why = "key " + k + " after " + last;
      }
      if (k != last) {
        s.firsts.push_back(k);
        s.firstRecords.push_back(std::string(buf, kRec));
      }
      last = k;
      ++s.keys;
      if (steps > 200000) {
        s.consistent = false;
        s.why = "no end";
        return s;
      }
      n = VA_IsiReadKS(h, buf, sizeof buf);
    }
    return s;
  }
};

}  // namespace

TEST_F(IsiKill, KilledWritersLeaveNoSilentDamage) {
  VA_HANDLE h = VA_IsiPrep("d.dat", 5, "d.isi", 5, kRec, "1-5", 0, VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(h, 0);
  std::mt19937 rng(20261226);
  constexpr int kRounds = 12;
  int damagedRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pids[kWriters];
    for (int w = 0; w < kWriters; ++w) {
      pids[w] = fork();
      ASSERT_GE(pids[w], 0);
      if (pids[w] == 0) {
        close(pipeFds[0]);
        Writer(pipeFds[1], static_cast<unsigned>(round * kWriters + w + 1));
      }
    }
    close(pipeFds[1]);
    // The kill comes after a random number of statements, somewhere in the
    // middle of whatever the writers are doing then.
    const int statements = 1 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < statements; ++i) {
      char c;
      if (read(pipeFds[0], &c, 1) != 1) break;
    }
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    close(pipeFds[0]);

    Scan s = ScanAll(h);
    EXPECT_TRUE(s.consistent) << s.why;
    // Every key the scan met, read by key: its first record, or damage.
    for (size_t i = 0; i < s.firsts.size() && !s.damaged; ++i) {
      char buf[64];
      const int n = VA_IsiRead(h, buf, sizeof buf, s.firsts[i].data(), 5);
      if (n < 0) {
        s.damaged = true;
        s.why = pGlobalFhData->extErrorText;
      } else if (n == 0 || std::string(buf, kRec) != s.firstRecords[i]) {
        s.consistent = false;
        s.why = "keyed read of " + s.firsts[i];
      }
    }
    EXPECT_TRUE(s.consistent) << s.why;
    IsiCheckStats stats;
    std::string check = "control area unreadable";
    if (IcheckOpen(Desc(h), kIsiControlSize) == 0)
      check = IsiCheck(Desc(h), nullptr, nullptr, &stats);
    // What a kill may leave without harm: counts behind the keys, sectors
    // that no one links to any more.
    const bool harmless = check.empty() || check.rfind("RecordCount", 0) == 0 ||
                          check.find("belongs to nothing") != std::string::npos;
    if (s.damaged) {
      // The checker finds the damage the reads reported, and a writer
      // refuses to build on it.
      EXPECT_FALSE(harmless) << s.why << " / " << check;
      const std::string r = Rec("99999");
      EXPECT_LT(VA_IsiWrite(h, r.data(), kRec, nullptr, 0), 0);
      ++damagedRounds;
      break;
    }
    // Reads that found nothing wrong: the checker finds nothing either, and
    // the scan returned every key the tree holds.
    EXPECT_TRUE(harmless) << check;
    if (harmless) {
      EXPECT_EQ(s.keys, stats.keys);
    }
  }
  RecordProperty("damagedRounds", damagedRounds);
  ASSERT_EQ(VA_IsiClose(h), 1);
}

// A child whose keys leave its parent's bounds (what a split leaves when its
// writer is killed after the parent was written): a scan stops with the
// damage instead of going backwards, a keyed read through the child reports
// it, and no write builds on it. Keys elsewhere are still read.
TEST_F(IsiKill, ChildOutsideItsBoundsIsReportedAsDamage) {
  VA_HANDLE h = VA_IsiPrep("d.dat", 5, "d.isi", 5, kRec, "1-5", 0, VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(h, 0);
  for (int i = 0; i < 200; ++i) {
    char k[16];
    snprintf(k, sizeof k, "k%04d", i);
    const std::string r = Rec(k);
    ASSERT_EQ(VA_IsiWrite(h, r.data(), kRec, nullptr, 0), kRec + 1);
  }
  IsiDescriptor* d = Desc(h);
  ASSERT_GT(IsiTree{d->root}.Count(), 1);
  ASSERT_GT(IsiTree{d->root}.Level(), 0);
  // The first child's last key moves above the root's first key.
  const uint32_t child = IsiEntry{d->root}.LessThan();
  const uint64_t pos = IsiLfaToPos(d, child);
  const unsigned entry = d->cbTotalKey;
  ASSERT_EQ(VA_IsiClose(h), 1);
  int fd = open("d.isi", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t s[512];
  ASSERT_EQ(pread(fd, s, sizeof s, static_cast<off_t>(pos)), 512);
  const unsigned n0 = IsiTree{s}.Count();
  ASSERT_GT(n0, 1u);
  memcpy(s + (n0 - 1) * entry + 12, "zzzzz", 5);
  ASSERT_EQ(pwrite(fd, s, sizeof s, static_cast<off_t>(pos)), 512);
  close(fd);

  // A scan from the first key walks into the child: it stops where the keys
  // would go backwards, after the child's keys that are in order.
  h = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  char buf[64];
  std::string last;
  int n = 0;
  int returned = 0;
  while ((n = VA_IsiReadKS(h, buf, sizeof buf)) > 0) {
    EXPECT_GE(std::string(buf, 5), last);
    last = std::string(buf, 5);
    ++returned;
  }
  EXPECT_LT(n, 0);
  EXPECT_EQ(returned, static_cast<int>(n0));
  EXPECT_EQ(std::string(pGlobalFhData->extErrorText).substr(0, 6), "ORDER:");
  EXPECT_EQ(*va::ErrCell(), kIsiSubOrder);
  ASSERT_EQ(VA_IsiClose(h), 1);

  // A keyed read through the child finds it outside its bounds.
  h = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  EXPECT_LT(VA_IsiRead(h, buf, sizeof buf, "k0000", 5), 0);
  char text[16];
  snprintf(text, sizeof text, "BOUND:%08Xh", child);
  EXPECT_EQ(std::string(pGlobalFhData->extErrorText), text);
  EXPECT_EQ(*va::ErrCell(), kIsiSubBound);
  // Again, with the child now in the sector cache: the same damage.
  pGlobalFhData->extErrorText[0] = 0;
  *va::ErrCell() = 0;
  EXPECT_LT(VA_IsiRead(h, buf, sizeof buf, "k0000", 5), 0);
  EXPECT_EQ(std::string(pGlobalFhData->extErrorText), text);
  EXPECT_EQ(*va::ErrCell(), kIsiSubBound);
  // A key behind the damaged child is still found; a write is refused.
  EXPECT_EQ(VA_IsiRead(h, buf, sizeof buf, "k0199", 5), kRec + 1);
  const std::string r = Rec("k0500");
  EXPECT_LT(VA_IsiWrite(h, r.data(), kRec, nullptr, 0), 0);
  EXPECT_NE(IsiCheck(Desc(h), nullptr, nullptr), "");
  ASSERT_EQ(VA_IsiClose(h), 1);
  // A new open looks afresh, and a write whose path avoids the child works.
  h = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  EXPECT_EQ(VA_IsiWrite(h, r.data(), kRec, nullptr, 0), kRec + 1);
  ASSERT_EQ(VA_IsiClose(h), 1);
}
