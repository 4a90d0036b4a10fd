// An Exclusive index whose tree outgrows a small sector cache: every write of
// random keys succeeds, and after a reopen every key reads back its record.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/fcb.h"
#include "index/isi/isi_check.h"
#include "index/isi/isi_desc.h"
#include "index/isi/isi_sector.h"
#include "tests/va_fixture.h"

using namespace zad;

namespace {

constexpr int kLine = 40;  // 39 characters and the line end; the key is columns 1-10

class IsiCacheWrite : public zadtest::VaTest {};

TEST_F(IsiCacheWrite, RandomKeysOutgrowingASmallCacheAllLand) {
  VA_HANDLE h = VA_IsiPrep("c.dat", 5, "c.isi", 5, kLine - 1, "1-10", 0, VA_OPEN_EXCL | VA_FIXED);
  ASSERT_GT(h, 0);
  // The cache is started again with room for a few sectors only, so that
  // sectors are recycled, written back and read ahead all the time.
  auto* d = static_cast<IsiDescriptor*>(reinterpret_cast<VaHandle*>(h)->fcb.context);
  ASSERT_EQ(IsiFlushCache(d), 0);
  IsiShutdownCache(d);
  d->cacheSlotsWanted = 6;
  ASSERT_EQ(IsiStartupCache(d), 0);

  std::mt19937 rng(37);
  std::vector<std::string> recs;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    std::string r(kLine - 1, ' ');
    for (int k = 0; k < 10; ++k) r[k] = static_cast<char>('A' + rng() % 26);
    snprintf(&r[12], 12, "%08d", i);
    r[20] = ' ';
    recs.push_back(r);
  }
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(VA_IsiWrite(h, recs[i].data(), kLine - 1, nullptr, 0), kLine) << "write " << i;
  ASSERT_EQ(VA_IsiClose(h), 1);

  h = VA_IsiOpen("c.isi", 5, VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  IsiCheckStats stats;
  EXPECT_EQ(IsiCheck(static_cast<IsiDescriptor*>(reinterpret_cast<VaHandle*>(h)->fcb.context),
                     nullptr, nullptr, &stats),
            "");
  EXPECT_EQ(stats.keys, static_cast<uint32_t>(n));
  char buf[64];
  for (int i = 0; i < n; ++i) {
    const int got = VA_IsiRead(h, buf, sizeof buf, recs[i].data(), 10);
    ASSERT_GT(got, 0) << "read " << i;
    // With duplicate keys the first of them comes back; its key matches.
    ASSERT_EQ(std::string(buf, 10), recs[i].substr(0, 10)) << "read " << i;
  }
  EXPECT_EQ(VA_IsiClose(h), 1);
}

}  // namespace
