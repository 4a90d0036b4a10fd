// Fragment queries over 200,000 customer records (name, city, code): an AAM
// index, opened Exclusive and then Share, against SQLite's FTS5 with the
// trigram tokenizer, and against a plain linear scan of the data file.
// Prints queries per second, system calls per query and per loaded record,
// index sizes and the ratios. SQLite is loaded at run time; without it only
// AAM and the scan run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>

#include "api/va_api.h"
#include "core/global.h"
#include "core/os.h"
#include "util/aamdex.h"

namespace {

// Builds one set of random records, loads it into an AAM index and, where possible, an FTS5 table,
// and times the same fragment queries against both and against a scan of the data file. W() builds
// this world on first use, before a timed loop starts, and the benchmarks share its files, handles
// and statement. The index is open in one mode at a time, and AamMode switches it. Report collects
// the counters by benchmark name and prints the ratios at the end; main then closes everything and
// removes the files.
constexpr int kRecords = 200000;
// The column numbers here count from 1. In the file a line feed follows each record, so the scan
// steps by 41 bytes.
constexpr int kRecLen = 40;  // name 1-16, city 17-30, code 31-40
// A multiple of 3, so each of the three kinds of query in Setup occurs 32 times.
constexpr int kQueries = 96;

// The SQLite functions in use, looked up at run time.
struct Sqlite {
  void* lib = nullptr;
  int (*open)(const char*, sqlite3**) = nullptr;
  int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
  int (*prepare)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
  int (*bindText)(sqlite3_stmt*, int, const char*, int, void (*)(void*)) = nullptr;
  int (*step)(sqlite3_stmt*) = nullptr;
  const unsigned char* (*columnText)(sqlite3_stmt*, int) = nullptr;
  int (*reset)(sqlite3_stmt*) = nullptr;
  int (*finalize)(sqlite3_stmt*) = nullptr;
  int (*close)(sqlite3*) = nullptr;
  bool Load() {
    // Only types and constants come from the SQLite header. A missing library makes Load return
    // false, haveSql stays false and the benchmark goes on without it.
    lib = dlopen("libsqlite3.so.0", RTLD_NOW);
    if (lib == nullptr) return false;
    open = reinterpret_cast<decltype(open)>(dlsym(lib, "sqlite3_open"));
    exec = reinterpret_cast<decltype(exec)>(dlsym(lib, "sqlite3_exec"));
    prepare = reinterpret_cast<decltype(prepare)>(dlsym(lib, "sqlite3_prepare_v2"));
    bindText = reinterpret_cast<decltype(bindText)>(dlsym(lib, "sqlite3_bind_text"));
    step = reinterpret_cast<decltype(step)>(dlsym(lib, "sqlite3_step"));
    columnText = reinterpret_cast<decltype(columnText)>(dlsym(lib, "sqlite3_column_text"));
    reset = reinterpret_cast<decltype(reset)>(dlsym(lib, "sqlite3_reset"));
    finalize = reinterpret_cast<decltype(finalize)>(dlsym(lib, "sqlite3_finalize"));
    close = reinterpret_cast<decltype(close)>(dlsym(lib, "sqlite3_close"));
    // dlsym gives null for a name it does not find, so one missing function rules SQLite out as a
    // whole.
    return open && exec && prepare && bindText && step && columnText && reset && finalize &&
           close;
  }
};

// One query in three forms that have to mean the same. The fragment "Mill" of a name gives the AAM
// text 01FMill, the FTS5 expression name : "Mill" and the part {0, Mill}.
struct Query {
  std::string aam;   // AAM key text
  std::string fts;   // FTS5 match expression
  std::vector<std::pair<int, std::string>> parts;  // field (0 name, 1 city, 2 code), fragment
};

// Holds what the benchmarks share. The AAM handle, the statement and the database stay open until
// main closes them.
struct World {
  std::string dir;
  std::vector<std::string> records;
  std::vector<Query> queries;
  VA_HANDLE aam = 0;
  Sqlite sql;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  bool haveSql = false;
  // Has to match the mode of the last open, or AamMode skips a reopen that is needed. Setup leaves
  // the index Exclusive, which is false here.
  bool aamShare = false;  // how the index is open now
  double aamLoadSec = 0, ftsLoadSec = 0, aamLoadCalls = 0;
  double aamdexSec = 0, readSec = 0;  // AAMDEX over the loaded file; one plain read of it
  bool aamdexSame = false;            // its blocks equal those of the record-by-record load
  long long aamBytes = 0, dataBytes = 0, ftsBytes = 0;
};

// Null until the first call of W(), which is how main knows whether there is anything to tidy up.
World* gWorld = nullptr;

// Setup draws from this table with % 24 and from the cities with % 23, so a change in length needs
// a change there. The longest entry, 10 letters, plus three random ones makes 13 and fits the 16
// columns of a name.
const char* kFirst[] = {"Miller", "Schmidt", "Schneider", "Fischer", "Weber", "Meyer",
                        "Wagner", "Becker", "Schulz", "Hoffmann", "Koch", "Richter",
                        "Klein", "Wolf", "Neumann", "Schwarz", "Zimmermann", "Braun",
                        "Hofmann", "Hartmann", "Lange", "Schmitt", "Werner", "Krause"};
const char* kCity[] = {"Hamburg", "Bremen", "Hanover", "Berlin", "Munich", "Cologne",
                       "Frankfurt", "Stuttgart", "Dresden", "Leipzig", "Dortmund",
                       "Essen", "Nuremberg", "Duisburg", "Bochum", "Wuppertal", "Bielefeld",
                       "Bonn", "Muenster", "Karlsruhe", "Mannheim", "Augsburg", "Kiel"};

// Would also cut a longer text, but the values used here are shorter than their fields, so each
// field ends in at least one space.
std::string Pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// A file that cannot be examined counts as 0 bytes. Finalize leaves out the FTS5 ratios when that
// size is 0.
long long FileSize(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// A failure on the AAM side aborts, since no figures would make sense without it; a failure to
// open SQLite or create its table only leaves haveSql false.
World* Setup() {
  auto* w = new World();
  char tmpl[] = "/tmp/aam_bench_XXXXXX";
  w->dir = mkdtemp(tmpl);
  // The process stays in this directory to the end, so the short file names used everywhere else
  // resolve here.
  if (chdir(w->dir.c_str()) != 0) abort();
  // The fixed seed makes repeated runs of the same program use the same records and queries. An
  // added draw shifts all that follow.
  std::mt19937 rng(7);
  for (int i = 0; i < kRecords; ++i) {
    std::string name = std::string(kFirst[rng() % 24]) + static_cast<char>('a' + rng() % 26) +
                       static_cast<char>('a' + rng() % 26) + static_cast<char>('a' + rng() % 26);
    std::string city = kCity[rng() % 23];
    char code[16];
    // Always nine characters, such as CAB004217, which Pad widens to ten.
    snprintf(code, sizeof code, "C%c%c%06u", 'A' + static_cast<int>(rng() % 26),
             'A' + static_cast<int>(rng() % 26), static_cast<unsigned>(rng() % 1000000));
    w->records.push_back(Pad(name, 16) + Pad(city, 14) + Pad(code, 10));
  }
  // Queries: a fragment of a name, of a code, or of a name together with one
  // of a city, each taken from a record so that every query finds something.
  static const char* kCol[] = {"name", "city", "code"};
  // Adds one part to all three forms of the query, so they cannot drift apart.
  auto fragment = [&](const std::string& r, int field, Query* q) {
    int col = field == 0 ? 0 : field == 1 ? 16 : 30;
    int len = field == 0 ? 16 : field == 1 ? 14 : 10;
    std::string text = r.substr(static_cast<size_t>(col), static_cast<size_t>(len));
    // Cuts the field at its first space. The padding therefore never gets into a fragment.
    size_t end = text.find(' ');
    if (end == std::string::npos) end = text.size();
    // Four to six characters, cut to the length of the text: "Kiel" can only give all four. The
    // shortest value in the tables has four letters, so a fragment never falls below the three
    // characters a trigram match needs.
    size_t n = 4 + rng() % 3;
    if (n > end) n = end;
    // Each possible start is about equally likely. "Hamburg" with n = 5 has end - n + 1 = 3
    // starts, 0 to 2.
    size_t s = end > n ? rng() % (end - n + 1) : 0;
    std::string frag = text.substr(s, n);
    // From the second part on, a separator comes first: a carriage return between AAM keys, AND
    // between FTS5 terms.
    if (!q->aam.empty()) {
      q->aam += '\r';
      q->fts += " AND ";
    }
    q->aam += '0';
    // The AAM text counts fields from 1 and parts from 0, so the code field, 2 here, becomes the
    // digit 3.
    q->aam += static_cast<char>('1' + field);
    q->aam += 'F';
    q->aam += frag;
    // The column filter keeps the match within one field, and the quotes make the fragment a
    // single string.
    q->fts += std::string(kCol[field]) + " : \"" + frag + "\"";
    q->parts.emplace_back(field, frag);
  };
  for (int i = 0; i < kQueries; ++i) {
    const std::string& r = w->records[rng() % w->records.size()];
    Query q;
    switch (i % 3) {
      case 0: fragment(r, 0, &q); break;
      case 1: fragment(r, 2, &q); break;
      default:
        // Both fragments come from the same record. Taken from two records, the pair might match
        // nothing.
        fragment(r, 1, &q);
        fragment(r, 0, &q);
        break;
    }
    w->queries.push_back(q);
  }

  // AAM: prepare, load every record.
  // The load ends with the close that puts the index on disk.
  auto t0 = std::chrono::steady_clock::now();
  const uint64_t calls0 = zad::gFileSysCalls;
  const char* keys = "1-16,17-30,31-40";
  w->aam = VA_AamPrep("cust.txt", 8, "cust.aam", 8, kRecLen, keys,
                      static_cast<int32_t>(strlen(keys)), VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED);
  // The VA_ calls report failure as zero or a negative number, so only a positive handle will do.
  if (w->aam <= 0) abort();
  for (const auto& r : w->records)
    if (VA_AamWrite(w->aam, r.data(), kRecLen) <= 0) abort();
  if (VA_AamClose(w->aam) != 1) abort();
  w->aamLoadSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Includes the calls made by the prepare and the close, spread over all records.
  w->aamLoadCalls = static_cast<double>(zad::gFileSysCalls - calls0) / kRecords;
  w->aamBytes = FileSize("cust.aam");
  // Opened Exclusive again, in line with the initial aamShare.
  w->aam = VA_AamOpen("cust.aam", 8, 0, VA_OPEN_EXCL);
  if (w->aam <= 0) abort();
  w->dataBytes = FileSize("cust.txt");

  // The same index by AAMDEX in one pass, beside the floor: one sequential
  // read of the data file in blocks of the same size.
  t0 = std::chrono::steady_clock::now();
  {
    std::vector<char> buf(65536);
    int fd = open("cust.txt", O_RDONLY);
    if (fd < 0) abort();
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
  w->readSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  {
    // Repeats the record length and the key columns given to VA_AamPrep. If one changes, so must
    // the other, or the two indexes cannot agree.
    char command[] = "cust.txt,built.aam,L40 -n,1-16,17-30,31-40";
    t0 = std::chrono::steady_clock::now();
    if (FhAamIndex(0, nullptr, command, nullptr, nullptr) != 0) abort();
    w->aamdexSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto slurp = [](const char* name) {
      std::string out;
      FILE* f = fopen(name, "rb");
      if (f == nullptr) return out;
      char b[65536];
      size_t n;
      while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
      fclose(f);
      return out;
    };
    const std::string built = slurp("built.aam"), loaded = slurp("cust.aam");
    // The sizes have to be equal and so do the bytes from offset 768 on; those before it are not
    // compared.
    w->aamdexSame = built.size() == loaded.size() && built.compare(768, std::string::npos, loaded, 768) == 0;
  }

  // FTS5 with trigrams over the same three fields.
  if (w->sql.Load() && w->sql.open("cust.db", &w->db) == SQLITE_OK &&
      w->sql.exec(w->db,
                  "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                  "CREATE VIRTUAL TABLE t USING fts5(name, city, code, tokenize='trigram');",
                  nullptr, nullptr, nullptr) == SQLITE_OK) {
    // The clock starts after the table is created and stops after the optimize step, so the
    // merging of the index counts as loading.
    t0 = std::chrono::steady_clock::now();
    sqlite3_stmt* ins = nullptr;
    // One transaction around the whole load. Without it each insert would be a transaction of its
    // own, and the load time would mostly measure commits.
    w->sql.exec(w->db, "BEGIN", nullptr, nullptr, nullptr);
    w->sql.prepare(w->db, "INSERT INTO t(name, city, code) VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (const auto& r : w->records) {
      // The padding goes in too, so a row read back is 16 + 14 + 10 = 40 bytes, the same as an AAM
      // record.
      std::string f[3] = {r.substr(0, 16), r.substr(16, 14), r.substr(30, 10)};
      // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy, because the
      // strings die at the end of this turn while the bindings outlast the reset.
      for (int i = 0; i < 3; ++i) w->sql.bindText(ins, i + 1, f[i].c_str(), -1, SQLITE_TRANSIENT);
      w->sql.step(ins);
      w->sql.reset(ins);
    }
    w->sql.finalize(ins);
    // The optimize command merges the index into one structure, so the queries do not pay for
    // pieces left by the load.
    w->sql.exec(w->db, "COMMIT; INSERT INTO t(t) VALUES('optimize');", nullptr, nullptr, nullptr);
    w->ftsLoadSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    w->ftsBytes = FileSize("cust.db");
    // The records themselves, as the AAM reads deliver them.
    w->haveSql = w->sql.prepare(w->db, "SELECT name, city, code FROM t WHERE t MATCH ?", -1,
                                &w->stmt, nullptr) == SQLITE_OK;
  }
  return w;
}

World& W() {
  if (gWorld == nullptr) gWorld = Setup();
  return *gWorld;
}

// Reopens the index in the mode a run asks for.
void AamMode(World& w, bool share) {
  // The library may call a benchmark function several times to settle its iteration count; only a
  // change of mode reopens the index.
  if (w.aamShare == share) return;
  if (VA_AamClose(w.aam) != 1) abort();
  w.aam = VA_AamOpen("cust.aam", 8, 0, share ? VA_OPEN_SHARE : VA_OPEN_EXCL);
  if (w.aam <= 0) abort();
  w.aamShare = share;
}

// Microseconds of user and of system time this process has used.
std::pair<double, double> CpuMicros() {
  // Both parts come out in microseconds: 2 s and 500 us give 2000500.
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return {ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec, ru.ru_stime.tv_sec * 1e6 + ru.ru_stime.tv_usec};
}

void AamQueries(benchmark::State& st, bool share) {
  World& w = W();
  AamMode(w, share);
  char buf[64];
  // Starts at the first query in each run, so an iteration count that is no multiple of 96 weights
  // the early queries a little more.
  size_t qi = 0;
  long long hits = 0;
  // The starting values are taken after AamMode, so that a reopen is not charged to the queries.
  const uint64_t calls0 = zad::gFileSysCalls;
  const uint32_t index0 = pGlobalFhData->sectorCounters[0];
  const auto cpu0 = CpuMicros();
  for (auto _ : st) {
    const Query& q = w.queries[qi++ % w.queries.size()];
    // The keyed read delivers the first match and VA_AamReadKG the following ones. Zero or a
    // negative result ends the loop, so an error looks like the end of the matches.
    for (int32_t r = VA_AamRead(w.aam, buf, sizeof buf, q.aam.c_str(), static_cast<int32_t>(q.aam.size()));
         r > 0; r = VA_AamReadKG(w.aam, buf, sizeof buf))
      ++hits;
  }
  const double n = static_cast<double>(st.iterations());
  // A rate counter is divided by CPU time here, as none of the benchmarks asks for real time.
  st.counters["queries/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  st.counters["hits/query"] = static_cast<double>(hits) / n;
  st.counters["calls/query"] = static_cast<double>(zad::gFileSysCalls - calls0) / n;
  // Reads of the index file; the other calls read the data file.
  st.counters["index/query"] = static_cast<double>(pGlobalFhData->sectorCounters[0] - index0) / n;
  const auto cpu1 = CpuMicros();
  st.counters["user us/query"] = (cpu1.first - cpu0.first) / n;
  st.counters["sys us/query"] = (cpu1.second - cpu0.second) / n;
}

void BM_AamFragments(benchmark::State& st) { AamQueries(st, false); }
void BM_AamFragmentsShare(benchmark::State& st) { AamQueries(st, true); }
// Every query once, in order: a fixed amount of work, for counting
// instructions under a profiler.
void BM_AamFragmentsShareEachOnce(benchmark::State& st) { AamQueries(st, true); }

void BM_Fts5Trigram(benchmark::State& st) {
  World& w = W();
  // Returning here sets no counters, so Report finds no rate under this name and its entry reads
  // as 0.
  if (!w.haveSql) {
    st.SkipWithError("SQLite with FTS5 is not available");
    return;
  }
  size_t qi = 0;
  long long hits = 0;
  for (auto _ : st) {
    const Query& q = w.queries[qi++ % w.queries.size()];
    w.sql.bindText(w.stmt, 1, q.fts.c_str(), -1, SQLITE_TRANSIENT);
    char rec[kRecLen + 1];
    while (w.sql.step(w.stmt) == SQLITE_ROW) {
      // Deliver the record, as an AAM read does.
      size_t at = 0;
      for (int c = 0; c < 3; ++c) {
        const unsigned char* t = w.sql.columnText(w.stmt, c);
        size_t n = t ? strlen(reinterpret_cast<const char*>(t)) : 0;
        // Caps the copy at 40 bytes in total, which leaves the last of the 41 for the null.
        if (at + n > kRecLen) n = kRecLen - at;
        memcpy(rec + at, t, n);
        at += n;
      }
      rec[at] = 0;
      // Keeps the compiler from dropping the copies as unused work, which would favour this side.
      benchmark::DoNotOptimize(rec);
      ++hits;
    }
    // A statement has to be reset before the next query text can be bound to it.
    w.sql.reset(w.stmt);
  }
  st.counters["queries/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["hits/query"] = static_cast<double>(hits) / static_cast<double>(st.iterations());
}

void BM_LinearScan(benchmark::State& st) {
  World& w = W();
  size_t qi = 0;
  long long hits = 0;
  // Allocated once, outside the timing. The file itself is opened and read anew for each query, so
  // that cost is part of the scan.
  std::vector<char> data(static_cast<size_t>(w.dataBytes));
  for (auto _ : st) {
    const Query& q = w.queries[qi++ % w.queries.size()];
    FILE* in = fopen("cust.txt", "rb");
    size_t n = in ? fread(data.data(), 1, data.size(), in) : 0;
    if (in) fclose(in);
    // The condition means at + 40 <= n, so a last record without its line feed still counts. With
    // n = 82, the records at 0 and 41 are visited and 82 ends the loop.
    for (size_t at = 0; at + kRecLen < n + 1; at += kRecLen + 1) {
      bool all = true;
      for (const auto& [field, frag] : q.parts) {
        int col = field == 0 ? 0 : field == 1 ? 16 : 30;
        int len = field == 0 ? 16 : field == 1 ? 14 : 10;
        // The search is limited to the width of the field, so a fragment cannot match across a
        // border between two fields.
        if (!memmem(data.data() + at + col, static_cast<size_t>(len), frag.data(), frag.size())) {
          all = false;
          break;
        }
      }
      if (all) ++hits;
    }
  }
  st.counters["queries/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["hits/query"] = static_cast<double>(hits) / static_cast<double>(st.iterations());
}

// In this order the index changes mode once, between the first and the second benchmark.
BENCHMARK(BM_AamFragments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AamFragmentsShare)->Unit(benchmark::kMicrosecond);
// The fixed count equals the number of queries, so each runs exactly once.
BENCHMARK(BM_AamFragmentsShareEachOnce)->Iterations(kQueries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fts5Trigram)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinearScan)->Unit(benchmark::kMicrosecond);

// Reports the sizes and the ratios of the three runs.
class Report : public benchmark::ConsoleReporter {
 public:
  // Keeps the counters that Finalize needs, by name; a later run of the same name replaces the
  // earlier value. A counter that a run lacks is passed over.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("queries/s");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second;
      it = r.counters.find("calls/query");
      if (it != r.counters.end()) calls_[r.benchmark_name()] = it->second;
      it = r.counters.find("index/query");
      if (it != r.counters.end()) index_[r.benchmark_name()] = it->second;
      it = r.counters.find("user us/query");
      if (it != r.counters.end()) user_[r.benchmark_name()] = it->second;
      it = r.counters.find("sys us/query");
      if (it != r.counters.end()) sys_[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    World& w = W();
    // A benchmark that was filtered out has no entry, and the lookup creates one with 0. The
    // ratios below are therefore printed only when their divisor is above 0.
    double aam = rate_["BM_AamFragments"], fts = rate_["BM_Fts5Trigram"], scan = rate_["BM_LinearScan"];
    double share = rate_["BM_AamFragmentsShare"];
    printf("\n%d records, data file %lld bytes\n", kRecords, w.dataBytes);
    printf("AAM index   %10lld bytes, load %.1f s (%.1f calls/record), %.0f queries/s "
           "(%.0f calls/query)\n",
           w.aamBytes, w.aamLoadSec, w.aamLoadCalls, aam, calls_["BM_AamFragments"]);
    printf("AAMDEX load %10s        %.2f s (%s blocks), plain read of the data %.3f s\n", "",
           w.aamdexSec, w.aamdexSame ? "the same" : "DIFFERENT", w.readSec);
    printf("AAM Share                       %.0f queries/s (%.0f calls/query: %.0f index reads, "
           "the rest data reads)\n",
           share, calls_["BM_AamFragmentsShare"], index_["BM_AamFragmentsShare"]);
    printf("AAM Share per query             %.0f us user, %.0f us system\n",
           user_["BM_AamFragmentsShare"], sys_["BM_AamFragmentsShare"]);
    if (w.haveSql)
      printf("FTS5 trigram%10lld bytes, load %.1f s, %.0f queries/s\n", w.ftsBytes, w.ftsLoadSec, fts);
    printf("linear scan %10s        %.0f queries/s\n", "-", scan);
    // Above 1, the first ratio favours AAM; for load time and index size it is a value below 1
    // that does.
    if (w.haveSql && fts > 0 && w.ftsBytes > 0)
      printf("AAM / FTS5: %.2fx queries/s, %.2fx load time, %.2fx index size\n", aam / fts,
             w.aamLoadSec / w.ftsLoadSec,
             static_cast<double>(w.aamBytes) / static_cast<double>(w.ftsBytes));
    if (scan > 0) printf("AAM / scan: %.2fx queries/s\n", aam / scan);
  }

 private:
  std::map<std::string, double> rate_, calls_, index_, user_, sys_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Report report;
  benchmark::RunSpecifiedBenchmarks(&report);
  if (gWorld) {
    VA_AamClose(gWorld->aam);
    if (gWorld->haveSql) {
      // The statement goes first, since SQLite refuses to close a database that still has one.
      gWorld->sql.finalize(gWorld->stmt);
      gWorld->sql.close(gWorld->db);
    }
    // The names resolve because the process is still in the temporary directory. A file that was
    // never made, such as cust.db without SQLite, just fails to unlink.
    for (const char* f : {"cust.txt", "cust.aam", "cust.db", "built.aam"}) unlink(f);
    // Removes only an empty directory, so it has to follow the unlinks.
    rmdir(gWorld->dir.c_str());
  }
  return 0;
}
