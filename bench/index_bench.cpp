// Builds an index over the same 1,000,000 fixed records (a 10-byte key in
// 40-byte lines) three ways in one run: INDEX from the data file, SQLite's
// CREATE INDEX over the same rows already in a table, and VA_IsiWrite of
// each record into an empty index. Prints the times and the ratios to INDEX.
// INDEX and CREATE INDEX are timed three times each and their median counts,
// in elapsed and in processor time (on a busy machine the second is the
// steadier measure; both builds run in this one thread).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/va_api.h"
#include "core/global.h"
#include "core/names.h"
#include "util/cmd.h"

namespace {

constexpr int kRecords = 1000000;
constexpr int kKey = 10;
constexpr int kLine = 40;  // 39 characters and LF

constexpr int kRepeats = 3;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Elapsed and processor seconds of one timed step.
struct Timing {
  double wall = 0, cpu = 0;
};

template <typename F>
Timing Time(F step) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = ProcessSeconds();
  step();
  return {Seconds(t0), ProcessSeconds() - c0};
}

Timing Median(std::vector<Timing> v) {
  std::sort(v.begin(), v.end(), [](const Timing& a, const Timing& b) { return a.wall < b.wall; });
  Timing m{v[v.size() / 2].wall, 0};
  std::sort(v.begin(), v.end(), [](const Timing& a, const Timing& b) { return a.cpu < b.cpu; });
  m.cpu = v[v.size() / 2].cpu;
  return m;
}

uint32_t Quiet(void*) { return 0; }

}  // namespace

int main() {
  char templ[] = "/tmp/index_bench.XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string dir = templ;
  if (chdir(dir.c_str()) != 0 || ZadAdezadInit() != 0) return 1;
  pGlobalFhData->infoCallback = Quiet;

  std::mt19937_64 rng(42);
  std::vector<std::string> recs(kRecords);
  std::string data;
  data.reserve(static_cast<size_t>(kRecords) * kLine);
  for (std::string& r : recs) {
    r.resize(kLine - 1);
    for (char& c : r) c = static_cast<char>('A' + rng() % 26);
    data += r + "\n";
  }
  if (FILE* f = fopen("d.txt", "wb")) {
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }

  int32_t rc = 0;
  std::vector<Timing> runs;
  for (int i = 0; i < kRepeats && rc == 0; ++i) {
    unlink("d.isi");
    char cmd[] = "d.txt,d.isi -1-10";
    FILE* log = fopen("/dev/null", "w");
    runs.push_back(Time([&] { rc = FhSortIndex(0, nullptr, cmd, nullptr, log, 0); }));
    if (log) fclose(log);
    FhCmdCleanup();
  }
  const Timing tIndex = Median(runs);

  sqlite3* db = nullptr;
  sqlite3_open("d.db", &db);
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(k TEXT, rest TEXT);"
               "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
  for (const std::string& r : recs) {
    sqlite3_bind_text(ins, 1, r.data(), kKey, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, r.data() + kKey, static_cast<int>(r.size()) - kKey, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  runs.clear();
  for (int i = 0; i < kRepeats; ++i) {
    sqlite3_exec(db, "DROP INDEX IF EXISTS tk;", nullptr, nullptr, nullptr);
    runs.push_back(Time([&] { sqlite3_exec(db, "CREATE INDEX tk ON t(k);", nullptr, nullptr, nullptr); }));
  }
  const Timing tSqlite = Median(runs);
  sqlite3_close(db);

  const auto t0 = std::chrono::steady_clock::now();
  VA_HANDLE h = VA_IsiPrep("e.dat", 5, "e.isi", 5, kLine - 1, "1-10", 0, 0x0010u | 0x1000u);
  int bad = h > 0 ? 0 : 1;
  int32_t firstBad = static_cast<int32_t>(h);
  for (size_t i = 0; h > 0 && i < recs.size(); ++i) {
    const int32_t w = VA_IsiWrite(h, recs[i].data(), static_cast<int32_t>(recs[i].size()), nullptr, 0);
    if (w <= 0 && bad++ == 0) firstBad = w;
  }
  if (h > 0) VA_IsiClose(h);
  const double tWrite = Seconds(t0);

  printf("INDEX build          %8.3f s  (processor %.3f s)%s\n", tIndex.wall, tIndex.cpu, rc ? "  (failed)" : "");
  printf("SQLite CREATE INDEX  %8.3f s  (processor %.3f s)  ratio INDEX/SQLite %.2f (processor %.2f)\n",
         tSqlite.wall, tSqlite.cpu, tIndex.wall / tSqlite.wall, tIndex.cpu / tSqlite.cpu);
  printf("VA_IsiWrite each     %8.3f s  ratio INDEX/writes %.2f%s\n", tWrite, tIndex.wall / tWrite,
         bad ? "  (writes failed)" : "");
  if (bad) printf("%d writes failed, the first with %d\n", bad, firstBad);
  for (const char* n : {"d.txt", "d.isi", "d.db", "e.dat", "e.isi"}) unlink(n);
  rmdir(dir.c_str());
  return rc == 0 && bad == 0 ? 0 : 1;
}
