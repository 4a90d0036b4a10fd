// Builds an index over the same 1,000,000 fixed records (a 10-byte key in
// 40-byte lines) three ways in one run: INDEX from the data file, SQLite's
// CREATE INDEX over the same rows already in a table, and VA_IsiWrite of
// each record into an empty index. Prints the times and the ratios to INDEX.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

  auto t0 = std::chrono::steady_clock::now();
  char cmd[] = "d.txt,d.isi -1-10";
  FILE* log = fopen("/dev/null", "w");
  const int32_t rc = FhSortIndex(0, nullptr, cmd, nullptr, log, 0);
  const double tIndex = Seconds(t0);
  if (log) fclose(log);
  FhCmdCleanup();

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
  t0 = std::chrono::steady_clock::now();
  sqlite3_exec(db, "CREATE INDEX tk ON t(k);", nullptr, nullptr, nullptr);
  const double tSqlite = Seconds(t0);
  sqlite3_close(db);

  t0 = std::chrono::steady_clock::now();
  VA_HANDLE h = VA_IsiPrep("e.dat", 5, "e.isi", 5, kLine - 1, "1-10", 0, 0x0010u | 0x1000u);
  int bad = h > 0 ? 0 : 1;
  int32_t firstBad = static_cast<int32_t>(h);
  for (size_t i = 0; h > 0 && i < recs.size(); ++i) {
    const int32_t w = VA_IsiWrite(h, recs[i].data(), static_cast<int32_t>(recs[i].size()), nullptr, 0);
    if (w <= 0 && bad++ == 0) firstBad = w;
  }
  if (h > 0) VA_IsiClose(h);
  const double tWrite = Seconds(t0);

  printf("INDEX build          %8.3f s%s\n", tIndex, rc ? "  (failed)" : "");
  printf("SQLite CREATE INDEX  %8.3f s  ratio INDEX/SQLite %.2f\n", tSqlite, tIndex / tSqlite);
  printf("VA_IsiWrite each     %8.3f s  ratio INDEX/writes %.2f%s\n", tWrite, tIndex / tWrite,
         bad ? "  (writes failed)" : "");
  if (bad) printf("%d writes failed, the first with %d\n", bad, firstBad);
  for (const char* n : {"d.txt", "d.isi", "d.db", "e.dat", "e.isi"}) unlink(n);
  rmdir(dir.c_str());
  return rc == 0 && bad == 0 ? 0 : 1;
}
