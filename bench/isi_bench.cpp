// Keyed files side by side: our ISI file (Exclusive and Share mode) against
// an SQLite table and a Berkeley DB B-tree, on the same records: 100-byte
// records with 10-byte random keys. Bulk insert, random keyed read, full scan
// in key order (after a close and a reopen, so that it starts cold) and
// random delete; ops/s of each and our ratio to each peer (SQLite also with
// every insert and delete its own transaction), with the system
// calls on the files, the sector reads and writes and the sector cache's
// hits per operation. The Share file is then read again, keyed and in key
// order, while FILEPI holds it.
//
//   bench_isi_bench [records] [scan [rounds] | insert [excl|share] | share-read [rounds]]
//                                                  (default 1000000 records)
//
// With "scan", only the Exclusive file is built, read by key once, and then
// closed, reopened and scanned in key order, rounds times (default 5), each
// scan's ops/s printed: a run to profile the scan with. With "insert" only our bulk
// inserts run, both modes or the one named (for profiling the insert path).
// With "share-read", the file is built as for "scan", reopened Share and
// read by key and in key order, rounds times (default 3), with the
// process's user and system time per statement: a run to profile the Share
// statement path with.
#include <db.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/va_api.h"
#include "api/va_internal.h"
#include "core/global.h"
#include "core/os.h"
#include "index/isi/isi_desc.h"
#include "index/isi/isi_sector.h"

namespace {

constexpr int kKey = 10;
constexpr int kRecord = 99;  // characters; with its LF a record takes 100 bytes

struct Data {
  std::vector<std::string> recs;    // in insertion order
  std::vector<size_t> readOrder;    // random permutation
  std::vector<size_t> deleteOrder;  // another one
};

Data Make(size_t n) {
  std::mt19937_64 rng(42);
  static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  Data d;
  d.recs.resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::string& r = d.recs[i];
    r.resize(kRecord);
    for (int k = 0; k < kKey; ++k) r[k] = kAlnum[rng() % 62];
    for (int k = kKey; k < kRecord; ++k) r[k] = static_cast<char>('a' + (i + k) % 26);
  }
  d.readOrder.resize(n);
  for (size_t i = 0; i < n; ++i) d.readOrder[i] = i;
  d.deleteOrder = d.readOrder;
  std::shuffle(d.readOrder.begin(), d.readOrder.end(), rng);
  std::shuffle(d.deleteOrder.begin(), d.deleteOrder.end(), rng);
  return d;
}

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Result {
  const char* name;
  double ops[4];  // insert, read, scan, delete: operations per second
  std::string notes[4];
  double held[2];  // a Share file's random read and scan under FILEPI
  std::string heldNotes[2];
};

const char* kPhase[4] = {"bulk insert", "random read", "scan in key order", "random delete"};

void Fail(const char* what) {
  fprintf(stderr, "isi_bench: %s\n", what);
  exit(1);
}

// ---- ours ---------------------------------------------------------------

struct Counters {
  uint64_t calls;
  uint32_t reads, writes, hits, misses;
};
IsiDescriptor* Desc(VA_HANDLE h) {
  return static_cast<IsiDescriptor*>(reinterpret_cast<VaHandle*>(h)->fcb.context);
}
Counters Snap(IsiDescriptor* d) {
  GlobalFhData* g = pGlobalFhData;
  Counters c{zad::gFileSysCalls, g->sectorCounters[0], g->sectorCounters[2], 0, 0};
  if (d->cache) {
    c.hits = d->cache->hits;
    c.misses = d->cache->misses;
  }
  return c;
}
std::string PerOp(const Counters& a, const Counters& b, size_t n) {
  char s[200];
  const double k = 1.0 / static_cast<double>(n);
  snprintf(s, sizeof s,
           "system calls %.2f, sector reads %.2f, writes %.2f, cache hits %.2f misses %.2f per op",
           static_cast<double>(b.calls - a.calls) * k, (b.reads - a.reads) * k,
           (b.writes - a.writes) * k, (b.hits - a.hits) * k, (b.misses - a.misses) * k);
  return s;
}

// User and system CPU seconds of this process so far.
void CpuTimes(double* user, double* sys) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  *user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6;
  *sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

Result Ours(const Data& data, const std::string& dir, bool exclusive, bool insertOnly) {
  Result res{exclusive ? "ISI Exclusive" : "ISI Share", {}, {}, {}, {}};
  const std::string dat = dir + "/bench.dat", idx = dir + "/bench.isi";
  unlink(dat.c_str());
  unlink(idx.c_str());
  const uint32_t mode = exclusive ? VA_OPEN_EXCL : VA_OPEN_SHARE;
  VA_HANDLE h = VA_IsiPrep(dat.c_str(), static_cast<int32_t>(dat.size()), idx.c_str(),
                           static_cast<int32_t>(idx.size()), kRecord, "1-10", 0, mode | VA_FIXED);
  if (h <= 0) Fail("VA_IsiPrep failed");
  IsiDescriptor* d = Desc(h);
  const size_t n = data.recs.size();
  Counters c0 = Snap(d);
  double u0, s0, u1, s1;
  CpuTimes(&u0, &s0);
  double t = Seconds([&] {
    for (const std::string& r : data.recs)
      if (int32_t w = VA_IsiWrite(h, r.data(), kRecord, nullptr, 0); w != kRecord + 1) {
        fprintf(stderr, "isi_bench: VA_IsiWrite gave %d (%s)\n", w, pGlobalFhData->extErrorText);
        exit(1);
      }
  });
  CpuTimes(&u1, &s1);
  Counters c1 = Snap(d);
  res.ops[0] = n / t;
  char times[80];
  snprintf(times, sizeof times, "; user %.2f us, system %.2f us per op", (u1 - u0) * 1e6 / n,
           (s1 - s0) * 1e6 / n);
  res.notes[0] = PerOp(c0, c1, n) + times;
  if (insertOnly) {
    VA_IsiClose(h);
    unlink(dat.c_str());
    unlink(idx.c_str());
    return res;
  }
  char buf[128];
  auto readAll = [&] {
    for (size_t i : data.readOrder)
      if (VA_IsiRead(h, buf, sizeof buf, data.recs[i].data(), kKey) != kRecord + 1)
        Fail("VA_IsiRead failed");
  };
  size_t seen = 0;
  auto scan = [&] {
    seen = 0;
    if (VA_IsiRead(h, buf, sizeof buf, "", 0) > 0) ++seen;
    while (VA_IsiReadKS(h, buf, sizeof buf) > 0) ++seen;
  };
  t = Seconds(readAll);
  Counters c2 = Snap(d);
  res.ops[1] = n / t;
  res.notes[1] = PerOp(c1, c2, n);
  // The scan starts right after an open, with nothing cached.
  VA_IsiClose(h);
  h = VA_IsiOpen(idx.c_str(), static_cast<int32_t>(idx.size()), mode);
  if (h <= 0) Fail("VA_IsiOpen failed");
  d = Desc(h);
  c2 = Snap(d);
  t = Seconds(scan);
  if (seen != n) Fail("scan missed records");
  Counters c3 = Snap(d);
  res.ops[2] = n / t;
  res.notes[2] = PerOp(c2, c3, n);
  if (!exclusive) {
    // The same reads with the file held as a whole for all of them.
    const VA_HANDLE held[] = {h, 0};
    if (VA_FilePI(held) != 1) Fail("VA_FilePI failed");
    Counters a = Snap(d);
    t = Seconds(readAll);
    Counters b = Snap(d);
    res.held[0] = n / t;
    res.heldNotes[0] = PerOp(a, b, n);
    t = Seconds(scan);
    if (seen != n) Fail("scan under FILEPI missed records");
    a = Snap(d);
    res.held[1] = n / t;
    res.heldNotes[1] = PerOp(b, a, n);
    if (VA_FilePIEnd() != 1) Fail("VA_FilePIEnd failed");
    c3 = Snap(d);
  }
  t = Seconds([&] {
    for (size_t i : data.deleteOrder)
      if (VA_IsiDelete(h, data.recs[i].data(), kKey) != 1) Fail("VA_IsiDelete failed");
  });
  Counters c4 = Snap(d);
  res.ops[3] = n / t;
  res.notes[3] = PerOp(c3, c4, n);
  VA_IsiClose(h);
  unlink(dat.c_str());
  unlink(idx.c_str());
  return res;
}

// The file of the runs below: prepared Exclusive and loaded with every
// record, left open.
VA_HANDLE BuildExclusive(const Data& data, const std::string& dat, const std::string& idx) {
  unlink(dat.c_str());
  unlink(idx.c_str());
  VA_HANDLE h = VA_IsiPrep(dat.c_str(), static_cast<int32_t>(dat.size()), idx.c_str(),
                           static_cast<int32_t>(idx.size()), kRecord, "1-10", 0,
                           VA_OPEN_EXCL | VA_FIXED);
  if (h <= 0) Fail("VA_IsiPrep failed");
  for (const std::string& r : data.recs)
    if (VA_IsiWrite(h, r.data(), kRecord, nullptr, 0) != kRecord + 1) Fail("VA_IsiWrite failed");
  return h;
}

// The Exclusive file built once and read by key in random order, as the
// full run does before its scan, then scanned in key order right after each
// of several reopens; beside each scan's ops/s the ops/s of its user and
// system time, which other processes on the machine disturb less.
void ScanOnly(const Data& data, const std::string& dir, int rounds) {
  const std::string dat = dir + "/bench.dat", idx = dir + "/bench.isi";
  VA_HANDLE h = BuildExclusive(data, dat, idx);
  char buf[128];
  const size_t n = data.recs.size();
  for (size_t i : data.readOrder)
    if (VA_IsiRead(h, buf, sizeof buf, data.recs[i].data(), kKey) != kRecord + 1)
      Fail("VA_IsiRead failed");
  for (int round = 0; round < rounds; ++round) {
    VA_IsiClose(h);
    h = VA_IsiOpen(idx.c_str(), static_cast<int32_t>(idx.size()), VA_OPEN_EXCL);
    if (h <= 0) Fail("VA_IsiOpen failed");
    size_t seen = 0;
    double u0, s0, u1, s1;
    CpuTimes(&u0, &s0);
    const double t = Seconds([&] {
      if (VA_IsiRead(h, buf, sizeof buf, "", 0) > 0) ++seen;
      while (VA_IsiReadKS(h, buf, sizeof buf) > 0) ++seen;
    });
    CpuTimes(&u1, &s1);
    if (seen != n) Fail("scan missed records");
    printf("scan in key order after a reopen  %12.0f ops/s  %12.0f ops/s of CPU time\n", n / t,
           n / (u1 - u0 + s1 - s0));
  }
  VA_IsiClose(h);
  unlink(dat.c_str());
  unlink(idx.c_str());
}

// The Share statements that read, and nothing else: the file is loaded
// under Exclusive, reopened Share, and read by key and in key order for the
// given number of rounds.
void ShareReads(const Data& data, const std::string& dir, int rounds) {
  const std::string dat = dir + "/bench.dat", idx = dir + "/bench.isi";
  VA_IsiClose(BuildExclusive(data, dat, idx));
  VA_HANDLE h = VA_IsiOpen(idx.c_str(), static_cast<int32_t>(idx.size()), VA_OPEN_SHARE);
  if (h <= 0) Fail("VA_IsiOpen failed");
  IsiDescriptor* d = Desc(h);
  const size_t n = data.recs.size();
  char buf[128];
  for (int round = 0; round < rounds; ++round) {
    double u0, s0, u1, s1;
    auto report = [&](const char* what, double t, const Counters& a, const Counters& b) {
      CpuTimes(&u1, &s1);
      printf("%-18s %10.0f ops/s %6.2f us (user %.2f, system %.2f)  %s\n", what, n / t,
             t * 1e6 / n, (u1 - u0) * 1e6 / n, (s1 - s0) * 1e6 / n, PerOp(a, b, n).c_str());
    };
    Counters a = Snap(d);
    CpuTimes(&u0, &s0);
    double t = Seconds([&] {
      for (size_t i : data.readOrder)
        if (VA_IsiRead(h, buf, sizeof buf, data.recs[i].data(), kKey) != kRecord + 1)
          Fail("VA_IsiRead failed");
    });
    Counters b = Snap(d);
    report("random read", t, a, b);
    size_t seen = 0;
    CpuTimes(&u0, &s0);
    t = Seconds([&] {
      if (VA_IsiRead(h, buf, sizeof buf, "", 0) > 0) ++seen;
      while (VA_IsiReadKS(h, buf, sizeof buf) > 0) ++seen;
    });
    if (seen != n) Fail("scan missed records");
    a = Snap(d);
    report("scan in key order", t, b, a);
  }
  VA_IsiClose(h);
  unlink(dat.c_str());
  unlink(idx.c_str());
}

// ---- SQLite ---------------------------------------------------------------

// Every record inserted, then deleted in the delete order, each through its
// prepared statement; the caller decides what one transaction covers.
void SqliteInsertAll(sqlite3_stmt* ins, const Data& data) {
  for (const std::string& r : data.recs) {
    sqlite3_bind_blob(ins, 1, r.data(), kKey, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, r.data(), kRecord, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) Fail("sqlite insert failed");
    sqlite3_reset(ins);
  }
}

void SqliteDeleteAll(sqlite3_stmt* del, const Data& data) {
  for (size_t i : data.deleteOrder) {
    sqlite3_bind_blob(del, 1, data.recs[i].data(), kKey, SQLITE_STATIC);
    if (sqlite3_step(del) != SQLITE_DONE) Fail("sqlite delete failed");
    sqlite3_reset(del);
  }
}

Result Sqlite(const Data& data, const std::string& dir) {
  Result res{"SQLite", {}, {}, {}, {}};
  const std::string file = dir + "/bench.sqlite";
  unlink(file.c_str());
  sqlite3* db;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Fail("sqlite3_open failed");
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-32000;"
                   "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *ins, *sel, *scan, *del;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?1", -1, &sel, nullptr);
  sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &scan, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?1", -1, &del, nullptr);
  const size_t n = data.recs.size();
  double t = Seconds([&] {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    SqliteInsertAll(ins, data);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
  res.ops[0] = n / t;
  res.notes[0] = "one transaction";
  t = Seconds([&] {
    for (size_t i : data.readOrder) {
      sqlite3_bind_blob(sel, 1, data.recs[i].data(), kKey, SQLITE_STATIC);
      if (sqlite3_step(sel) != SQLITE_ROW) Fail("sqlite select failed");
      sqlite3_reset(sel);
    }
  });
  res.ops[1] = n / t;
  size_t seen = 0;
  t = Seconds([&] {
    while (sqlite3_step(scan) == SQLITE_ROW) ++seen;
    sqlite3_reset(scan);
  });
  if (seen != n) Fail("sqlite scan missed rows");
  res.ops[2] = n / t;
  t = Seconds([&] {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    SqliteDeleteAll(del, data);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
  res.ops[3] = n / t;
  res.notes[3] = "one transaction";
  for (sqlite3_stmt* s : {ins, sel, scan, del}) sqlite3_finalize(s);
  sqlite3_close(db);
  unlink(file.c_str());
  return res;
}

// SQLite with every insert and delete its own transaction, under its
// write-ahead log: each statement is atomic and seen by other processes at
// its end, as a Share statement on our files is. Reads and the scan are the
// same statements as above (each already its own transaction), so they are
// taken from there.
Result SqliteStatements(const Data& data, const std::string& dir, const Result& bulk) {
  Result res{"SQLite stmt", {}, {}, {}, {}};
  const std::string file = dir + "/bench_stmt.sqlite";
  unlink(file.c_str());
  sqlite3* db;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Fail("sqlite3_open failed");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-32000;"
                   "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *ins, *del;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?1", -1, &del, nullptr);
  const size_t n = data.recs.size();
  double t = Seconds([&] {
    SqliteInsertAll(ins, data);
  });
  res.ops[0] = n / t;
  res.notes[0] = "a transaction each, WAL";
  res.ops[1] = bulk.ops[1];
  res.notes[1] = "as above";
  res.ops[2] = bulk.ops[2];
  res.notes[2] = "as above";
  t = Seconds([&] {
    SqliteDeleteAll(del, data);
  });
  res.ops[3] = n / t;
  res.notes[3] = "a transaction each, WAL";
  for (sqlite3_stmt* s : {ins, del}) sqlite3_finalize(s);
  sqlite3_close(db);
  unlink(file.c_str());
  return res;
}

// ---- Berkeley DB ------------------------------------------------------------

Result Bdb(const Data& data, const std::string& dir) {
  Result res{"Berkeley DB", {}, {}, {}, {}};
  const std::string file = dir + "/bench.bdb";
  unlink(file.c_str());
  DB* db;
  if (db_create(&db, nullptr, 0) != 0) Fail("db_create failed");
  db->set_cachesize(db, 0, 32 * 1024 * 1024, 1);
  if (db->open(db, nullptr, file.c_str(), nullptr, DB_BTREE, DB_CREATE, 0644) != 0)
    Fail("DB->open failed");
  auto dbt = [](const void* p, size_t n) {
    DBT t;
    memset(&t, 0, sizeof t);
    t.data = const_cast<void*>(p);
    t.size = static_cast<u_int32_t>(n);
    return t;
  };
  const size_t n = data.recs.size();
  double t = Seconds([&] {
    for (const std::string& r : data.recs) {
      DBT k = dbt(r.data(), kKey), v = dbt(r.data(), kRecord);
      if (db->put(db, nullptr, &k, &v, 0) != 0) Fail("DB->put failed");
    }
  });
  res.ops[0] = n / t;
  char buf[128];
  t = Seconds([&] {
    for (size_t i : data.readOrder) {
      DBT k = dbt(data.recs[i].data(), kKey), v = dbt(buf, 0);
      v.ulen = sizeof buf;
      v.flags = DB_DBT_USERMEM;
      if (db->get(db, nullptr, &k, &v, 0) != 0) Fail("DB->get failed");
    }
  });
  res.ops[1] = n / t;
  size_t seen = 0;
  t = Seconds([&] {
    DBC* c;
    db->cursor(db, nullptr, &c, 0);
    DBT k = dbt(nullptr, 0), v = dbt(nullptr, 0);
    while (c->get(c, &k, &v, DB_NEXT) == 0) ++seen;
    c->close(c);
  });
  if (seen != n) Fail("DB scan missed records");
  res.ops[2] = n / t;
  t = Seconds([&] {
    for (size_t i : data.deleteOrder) {
      DBT k = dbt(data.recs[i].data(), kKey);
      if (db->del(db, nullptr, &k, 0) != 0) Fail("DB->del failed");
    }
  });
  res.ops[3] = n / t;
  db->close(db, 0);
  unlink(file.c_str());
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1000000;
  if (n == 0) n = 1000;
  const bool insertOnly = argc > 2 && strcmp(argv[2], "insert") == 0;
  const char* tmp = getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/isi_bench_XXXXXX";
  if (mkdtemp(base.data()) == nullptr) Fail("mkdtemp failed");
  if (ZadAdezadInit() != 0) Fail("ZadAdezadInit failed");
  printf("%zu records of %d bytes (with LF), %d-byte random keys\n\n", n, kRecord + 1, kKey);
  Data data = Make(n);
  if (argc > 2 && strcmp(argv[2], "scan") == 0) {
    ScanOnly(data, base, argc > 3 ? std::max(1, atoi(argv[3])) : 5);
    rmdir(base.c_str());
    return 0;
  }
  if (argc > 2 && strcmp(argv[2], "share-read") == 0) {
    ShareReads(data, base, argc > 3 ? std::max(1, atoi(argv[3])) : 3);
    rmdir(base.c_str());
    return 0;
  }
  std::vector<Result> all;
  const char* only = insertOnly && argc > 3 ? argv[3] : "";
  if (strcmp(only, "share") != 0) all.push_back(Ours(data, base, true, insertOnly));
  if (strcmp(only, "excl") != 0) all.push_back(Ours(data, base, false, insertOnly));
  if (insertOnly) {
    rmdir(base.c_str());
    for (const Result& r : all)
      printf("%s insert %12.0f ops/s  %s\n", r.name, r.ops[0], r.notes[0].c_str());
    return 0;
  }
  all.push_back(Sqlite(data, base));
  all.push_back(Bdb(data, base));
  all.push_back(SqliteStatements(data, base, all[2]));
  rmdir(base.c_str());
  for (int p = 0; p < 4; ++p) {
    printf("%s\n", kPhase[p]);
    for (const Result& r : all)
      printf("  %-14s %12.0f ops/s  %s\n", r.name, r.ops[p], r.notes[p].c_str());
    for (int ours = 0; ours < 2; ++ours)
      printf("  %-14s ratio to SQLite %.2f, to SQLite stmt %.2f, to Berkeley DB %.2f\n",
             all[ours].name, all[ours].ops[p] / all[2].ops[p], all[ours].ops[p] / all[4].ops[p],
             all[ours].ops[p] / all[3].ops[p]);
  }
  for (int p = 0; p < 2; ++p)
    printf("%s, ISI Share under FILEPI  %12.0f ops/s  %s\n", kPhase[p + 1], all[1].held[p],
           all[1].heldNotes[p].c_str());
  return 0;
}
