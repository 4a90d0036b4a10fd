// The SQL bridge over the SQLite test driver libraries: data-source entries,
// loading and the driver table, statements and rows, the recorded connect
// strings, the calls a driver lacks, and the loader's refusals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "remote/db.h"
#include "testing/fixture.h"

namespace {

// The tests' own environment, which the bridge reads through g()->envLookup. Pointers from Lookup
// lead into the stored values, so one stays good while other names are added but not after its own
// entry is assigned again or the map is cleared.
std::map<std::string, std::string> gEnv;
// A name that is absent gives null, which differs from a name set to an empty text.
char* Lookup(const char* name) {
  auto it = gEnv.find(name);
  return it == gEnv.end() ? nullptr : it->second.data();
}

// This reads the real process environment, since SetUp fills gEnv from its result.
std::string BinDir() {
  const char* d = getenv("ZAD_TEST_BIN_DIR");
  return d ? d : ".";
}
// The variant picks how complete the driver is: 0 has what the tests need, 1 fails its
// initialisation, 2 lacks optional entry points and 3 lacks a required one. Lib(2) gives
// "libzad_sqldriver2.so".
std::string Lib(int variant) { return "libzad_sqldriver" + std::to_string(variant) + ".so"; }

// Gives each test a small SQLite file and an environment that holds only QOR_SYSTEM. A test adds
// its data-source entries to gEnv before it calls Connect, because the entry is looked up at
// connect time. The third row's empty name makes the queries cover a field of length zero.
class SqlBridgeTest : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    gEnv.clear();
    gEnv["QOR_SYSTEM"] = BinDir();
    g()->envLookup = Lookup;
    db = dir / "sales.db";
    sqlite3* s = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &s), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(s,
                           "CREATE TABLE cust(id INTEGER, name TEXT);"
                           "INSERT INTO cust VALUES(1,'Ames'),(2,'Bond'),(3,'');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(s);
  }
  void TearDown() override {
    // The driver table outlives a single test, and the tests count its entries from zero, so it is
    // emptied here.
    zad::remote::DbUnloadAllDrivers();
    gEnv.clear();
    LibTest::TearDown();
  }
  // Connect arguments together with the strings they point to. The part texts are pointers into
  // keep, so the object must outlive the call, and a copy of it would still point at the strings
  // of the first.
  struct Args {
    DbConnArgs a{};
    std::vector<std::string> keep;
    explicit Args(std::vector<std::string> parts) : keep(std::move(parts)) {
      // Only the first five strings become parts; the lengths come from the strings, and unused
      // parts stay zero.
      for (size_t i = 0; i < keep.size() && i < 5; ++i) {
        a.part[i].len = static_cast<uint32_t>(keep[i].size());
        a.part[i].text = keep[i].c_str();
      }
    }
  };
  // Passes the source as the first connect string. The argument strings die on return while the
  // handle lives on, so whatever a test reads from the handle later must come from the library's
  // own copies.
  uint32_t Connect(DbHandleHead** h, const std::string& source) {
    Args args({source});
    return FhDbconn(h, &args.a, err, nullptr);
  }
  // Every row of a query on a statement of the connection, fields joined by
  // '|' and rows by ';'.
  std::string Query(DbHandleHead* conn, const char* sql) {
    // Each call opens a statement of its own and closes it again, so the connection's other
    // statements are left as they were. After a failed execute the fetch loop still runs, so a
    // result of exactly "error" also shows that no row followed the failure.
    DbOpenArgs o{conn, 0};
    DbHandleHead* s = nullptr;
    if (FhDbOpen(&s, &o) != 0) return "open failed";
    s->text = sql;
    std::string out;
    if (FhDbexec(s, err) != 0) out = "error";
    for (DbFetchRec rec{};;) {
      // A failed fetch ends the loop just as the end of the rows does, so a fetch error shows up
      // as missing rows in the comparison.
      if (FhFetchRow(&rec, s) != 0 || rec.row == nullptr) break;
      const uint32_t n = FhDbGetFieldCount(rec.row, s);
      for (uint32_t i = 0; i < n; ++i) {
        // The field is taken by its length and not up to a zero byte. The last field of a row gets
        // ';' and the others '|', so the fields 1 and Ames become "1|Ames;".
        out.append(static_cast<const char*>(FhDbGetField(rec.row, i, s)), FhDbGetFieldLen(rec.row, i, s));
        out += i + 1 < n ? "|" : ";";
      }
    }
    FhDbClose(s);
    return out;
  }
  // Asks a loaded driver how often it was initialised. RTLD_NOLOAD finds the library only if it is
  // already in the process, so -1 also serves as proof that it was unloaded. The dlclose gives
  // back the reference taken here and leaves the driver's own in place.
  int InitCount(int variant) {
    void* lib = dlopen((BinDir() + "/" + Lib(variant)).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return -1;
    auto fn = reinterpret_cast<int (*)()>(dlsym(lib, "zadtest_initcount"));
    const int n = fn ? fn() : -1;
    dlclose(lib);
    return n;
  }
  // Returns the copied text and the reported length as "text/length". The size goes in as the room
  // in the buffer and comes back as the full length, so a result longer than cap is cut to cap
  // before it is compared. cap must not exceed the 64 bytes of buf.
  std::string FileInfo(DbHandleHead* h, uint32_t selector, uint32_t cap = 64) {
    char buf[64] = {};
    uint32_t size = cap;
    EXPECT_EQ(FhDbGetFileInfo(h, buf, &size, selector), 0u);
    return std::string(buf, size < cap ? size : cap) + "/" + std::to_string(size);
  }
  std::string db;
  char err[64] = {};
};

TEST_F(SqlBridgeTest, DataSourceEntryNamesDriverConnectStringAndPort) {
  // The entry reads library, database, port. The name before ";;" selects it, and the database
  // recorded below is the entry's, not the "ignored" text from the caller.
  gEnv["SALES"] = Lib(0) + "," + db + ",4100";
  DbHandleHead* h = nullptr;
  ASSERT_EQ(Connect(&h, "SALES;;ignored"), 0u) << err;
  ASSERT_NE(h, nullptr);
  // The index bits of the flags tell which slot of the driver table serves the handle; the first
  // load takes slot 0.
  EXPECT_EQ(h->flags & kDbFlagIndexMask, 0u);
  EXPECT_STREQ(zad::remote::DbDrivers()->entry[0].key, "SALES");
  EXPECT_EQ(zad::remote::DbDrivers()->count, 1u);
  char info[64] = {};
  EXPECT_EQ(FhDbGetConnectInfo(h, info), 1u);
  EXPECT_STREQ(info, "port=4100");
  // The recorded strings: 303 the data source, 306 the port text, 302 the
  // fourth connect string (none); a small buffer takes the front and is told
  // the full length.
  EXPECT_EQ(FileInfo(h, 303), db + "/" + std::to_string(db.size()));
  EXPECT_EQ(FileInfo(h, 306), "4100/4");
  EXPECT_EQ(FileInfo(h, 302), "/0");
  EXPECT_EQ(FileInfo(h, 303, 3), db.substr(0, 3) + "/" + std::to_string(db.size()));
  EXPECT_EQ(FileInfo(h, 301), "/0");
  EXPECT_EQ(Query(h, "SELECT id, name FROM cust ORDER BY id"), "1|Ames;2|Bond;3|;");
  // Taken while the handle is still open, so that the drop can only come from what the disconnect
  // frees.
  const int64_t before = testhost::LiveBytes();
  EXPECT_EQ(FhDbdisc(h), 0u);
  EXPECT_LT(testhost::LiveBytes(), before) << "the recorded copies are freed at disconnect";
}

TEST_F(SqlBridgeTest, SecondConnectReusesDriverAndKeysAreCaseInsensitive) {
  // Lookup compares names exactly, so both spellings need an entry. It is the driver table that
  // must treat them as one key.
  gEnv["SALES"] = Lib(0) + "," + db;
  gEnv["sales"] = Lib(0) + "," + db;
  DbHandleHead *a = nullptr, *b = nullptr;
  ASSERT_EQ(Connect(&a, "SALES;;"), 0u) << err;
  // The count is kept as a baseline, so the check after the second connect looks for a change and
  // not for a fixed number.
  const int n = InitCount(0);
  ASSERT_GE(n, 1);
  ASSERT_EQ(Connect(&b, "sales;;"), 0u) << err;
  EXPECT_EQ(InitCount(0), n) << "no second dbinitdrv";
  EXPECT_EQ(zad::remote::DbDrivers()->count, 1u);
  EXPECT_EQ(Query(b, "SELECT count(*) FROM cust"), "3;");
  FhDbdisc(a);
  FhDbdisc(b);
}

TEST_F(SqlBridgeTest, SeveralDataSourcesAndTheSeventeenthName) {
  const std::string other = dir / "other.db";
  // Table slots go by data-source name and not by library: one driver under sixteen names fills
  // sixteen slots. Even names lead to sales.db and odd ones to other.db, which lets the handles be
  // told apart later.
  for (int i = 0; i < kDbDrivers; ++i) gEnv["DS" + std::to_string(i)] = Lib(0) + "," + (i % 2 ? other : db);
  gEnv["DS16"] = Lib(0) + "," + db;
  std::vector<DbHandleHead*> hs;
  for (int i = 0; i < kDbDrivers; ++i) {
    DbHandleHead* h = nullptr;
    ASSERT_EQ(Connect(&h, "DS" + std::to_string(i) + ";;"), 0u) << i << err;
    EXPECT_EQ(h->flags & kDbFlagIndexMask, static_cast<uint32_t>(i));
    hs.push_back(h);
  }
  DbHandleHead* h = nullptr;
  // The entry for DS16 is as good as the others, so the full table is what refuses it.
  EXPECT_EQ(Connect(&h, "DS16;;"), kErrDbLoad);
  EXPECT_EQ(h, nullptr);
  // Each handle reaches its own database.
  FhDbexec(hs[1], err);
  hs[1]->text = "CREATE TABLE t(x); INSERT INTO t VALUES('other');";
  ASSERT_EQ(FhDbexec(hs[1], err), 0u) << err;
  // DS3 shares other.db with DS1 and sees the new table; DS2 is on sales.db, where the same query
  // must fail.
  EXPECT_EQ(Query(hs[3], "SELECT x FROM t"), "other;");
  EXPECT_EQ(Query(hs[2], "SELECT x FROM t"), "error");
  for (DbHandleHead* c : hs) FhDbdisc(c);
}

TEST_F(SqlBridgeTest, ConnectRefusals) {
  gEnv["LONG"] = std::string(600, 'x');
  gEnv["BADDB"] = Lib(0) + "," + dir / "no/such/dir/x.db";
  gEnv["NOLIB"] = "libzad_nosuchdriver.so";
  struct Case {
    std::string source;
    uint32_t code;
  };
  const Case cases[] = {
      {std::string(40, 'N') + ";;x", kErrDbConnect},  // name longer than 39
      {"UNKNOWN;;x", kErrDbConnect},                  // no entry
      {"LONG;;x", kErrDbConnect},                     // entry longer than 599
      {"BADDB;;x", kErrDbConnect},                    // dbconn refuses
      {"NOLIB;;x", kErrDbLoad},                       // dlopen fails
      {"plain source", kErrDbLoad},                   // no QOR_SQL
  };
  for (const Case& c : cases) {
    // The handle starts as a value that is not null, so the check below proves that a refused
    // connect writes null to it.
    DbHandleHead* h = reinterpret_cast<DbHandleHead*>(1);
    EXPECT_EQ(Connect(&h, c.source), c.code) << c.source;
    EXPECT_EQ(h, nullptr) << c.source;
  }
  // Only the library whose dbconn refused was loaded; failed loads are not counted.
  ASSERT_EQ(zad::remote::DbDrivers()->count, 1u);
  EXPECT_STREQ(zad::remote::DbDrivers()->entry[0].key, "BADDB");
  // The default driver serves a data source without a name.
  gEnv["QOR_SQL"] = Lib(0);
  DbHandleHead* h = nullptr;
  // A source without ";;" goes whole to the driver named by QOR_SQL. That driver takes the next
  // slot, under an empty key.
  ASSERT_EQ(Connect(&h, db), 0u) << err;
  EXPECT_STREQ(zad::remote::DbDrivers()->entry[1].key, "");
  EXPECT_EQ(Query(h, "SELECT name FROM cust WHERE id=2"), "Bond;");
  FhDbdisc(h);
}

TEST_F(SqlBridgeTest, LoaderPathsAndErrorTexts) {
  DbDriverEntry e{};
  char text[64];
  // The end of the dlerror text, at most 33 characters.
  strcpy(text, "unchanged");
  EXPECT_EQ(OsLoadDbDriver("libzad_nosuchdriver.so", nullptr, &e, text), kErrDbLoad);
  EXPECT_LE(strlen(text), 33u);
  EXPECT_NE(std::string(text), "unchanged");
  EXPECT_EQ(e.library, nullptr);
  // A directory and name longer than the path buffer are refused, both with
  // a directory argument and through QOR_SYSTEM.
  const std::string longDir = "/" + std::string(240, 'd');
  // The directory has 241 characters and the library name 20, so the joined path passes 260. The
  // fixed text shows that the length check answered and not dlerror.
  EXPECT_EQ(OsLoadDbDriver(Lib(0).c_str(), longDir.c_str(), &e, text), kErrDbLoad);
  EXPECT_STREQ(text, "Path+LibName too long!");
  gEnv["QOR_SYSTEM"] = longDir;
  // Emptied so that the text of the call before cannot satisfy the next check.
  strcpy(text, "");
  EXPECT_EQ(OsLoadDbDriver(Lib(0).c_str(), nullptr, &e, text), kErrDbLoad);
  EXPECT_STREQ(text, "Path+LibName too long!");
  // An empty directory text is no directory: QOR_SYSTEM is used.
  gEnv["QOR_SYSTEM"] = BinDir() + "/";
  ASSERT_EQ(OsLoadDbDriver(Lib(0).c_str(), "", &e, text), 0u) << text;
  EXPECT_NE(e.library, nullptr);
  EXPECT_NE(e.fn.open, nullptr);
  // The entry belongs to this test and is not in the driver table, so the unload in TearDown would
  // not close the library.
  dlclose(e.library);
  // A directory argument wins over QOR_SYSTEM.
  gEnv["QOR_SYSTEM"] = "/nonexistent";
  // A new entry is used because the first still holds pointers into the library just closed.
  DbDriverEntry e2{};
  ASSERT_EQ(OsLoadDbDriver(Lib(2).c_str(), BinDir().c_str(), &e2, text), 0u) << text;
  EXPECT_EQ(e2.fn.open, nullptr) << "missing optional points are null";
  dlclose(e2.library);
}

TEST_F(SqlBridgeTest, BrokenDriversAreRefusedAndClosed) {
  gEnv["BADINIT"] = Lib(1) + "," + db;
  gEnv["NOERR"] = Lib(3) + "," + db;
  DbHandleHead* h = nullptr;
  EXPECT_EQ(Connect(&h, "BADINIT;;"), kErrDbInitDrv);
  // Checked right after the refusal, before another connect could load anything.
  EXPECT_EQ(InitCount(1), -1) << "the library of a failed load is closed";
  strcpy(err, "unchanged");
  EXPECT_EQ(Connect(&h, "NOERR;;"), kErrDbLoad);
  EXPECT_STREQ(err, "unchanged") << "a missing entry point leaves the text";
  EXPECT_EQ(InitCount(3), -1);
  EXPECT_EQ(zad::remote::DbDrivers()->count, 0u);
  gEnv["GOOD"] = Lib(0) + "," + db;
  ASSERT_EQ(Connect(&h, "GOOD;;"), 0u);
  // Both failed loads left the count at zero, so the good driver gets slot 0.
  EXPECT_EQ(h->flags & kDbFlagIndexMask, 0u) << "the failed entry is filled again";
  FhDbdisc(h);
}

TEST_F(SqlBridgeTest, CallsADriverLacks) {
  gEnv["MIN"] = Lib(2) + "," + db;
  DbHandleHead* h = nullptr;
  ASSERT_EQ(Connect(&h, "MIN;;"), 0u) << err;
  uint32_t state = 0;
  EXPECT_EQ(FhDbstate(h, &state), 0u);
  EXPECT_EQ(state, 2u);
  DbOpenArgs o{h, 0};
  DbHandleHead* s = nullptr;
  // This driver cannot open statements, so the statement calls below are made on the connection
  // handle itself.
  EXPECT_EQ(FhDbOpen(&s, &o), kErrDbMissing);
  EXPECT_EQ(FhDbexecEx(h, 0, nullptr, err), kErrDbMissing);
  EXPECT_EQ(FhDbPrepare(h), kErrDbMissing);
  EXPECT_EQ(FhDbTransaction(h, 1), kErrDbMissing);
  // The 7 shows that the result is set to zero even when the call is refused.
  uint32_t v = 7;
  EXPECT_EQ(FhDbResult(h, &v), kErrDbMissing);
  EXPECT_EQ(v, 0u);
  DbFetchRec rec{};
  EXPECT_EQ(FhFetchRowPrev(&rec, h), kErrDbMissing);
  char info[8] = "x";
  // The calls that return text answer a missing entry point with zero and an empty text, not with
  // kErrDbMissing.
  EXPECT_EQ(FhDbGetConnectInfo(h, info), 0u);
  EXPECT_STREQ(info, "");
  // Filled again, since the call before emptied it and the next check would otherwise prove
  // nothing.
  strcpy(info, "x");
  EXPECT_EQ(FhDbGetColumnInfo(h, info, 1), 0u);
  EXPECT_STREQ(info, "");
  // Statements straight on the connection still run.
  h->text = "INSERT INTO cust VALUES(4,'Cole')";
  EXPECT_EQ(FhDbexec(h, err), 0u) << err;
  EXPECT_EQ(FhDbHasError(h), 0u);
  h->text = "INSERT INTO nosuch VALUES(1)";
  // The failure must be readable in two places: the caller's error buffer and the message kept for
  // the handle.
  EXPECT_NE(FhDbexec(h, err), 0u);
  EXPECT_EQ(FhDbHasError(h), 1u);
  EXPECT_NE(std::string(FhDbErrorMsg(h)).find("nosuch"), std::string::npos);
  EXPECT_NE(std::string(err).find("nosuch"), std::string::npos);
  uint32_t len = 5;
  EXPECT_EQ(FhDbGetQueryInfo(h, 1, info, &len), 0u);
  EXPECT_EQ(len, 0u);
  FhDbdisc(h);
}

TEST_F(SqlBridgeTest, StatementListTransactionsAndDisconnect) {
  gEnv["S"] = Lib(0) + "," + db;
  DbHandleHead* h = nullptr;
  ASSERT_EQ(Connect(&h, "S;;"), 0u) << err;
  h->flags |= kDbFlagStmtList;
  DbOpenArgs o{h, 0};
  DbHandleHead *s1 = nullptr, *s2 = nullptr;
  ASSERT_EQ(FhDbOpen(&s1, &o), 0u);
  ASSERT_EQ(FhDbOpen(&s2, &o), 0u);
  // A new statement goes to the front of the list, so the order is h, s2, s1.
  EXPECT_EQ(h->next, s2);
  EXPECT_EQ(s2->next, s1);
  EXPECT_EQ(s1->owner, h);
  EXPECT_EQ(s1->stmtFlags & 1, 1u);
  // The record must outlive s2, because closing the statement writes to it.
  uint32_t rec[2] = {5, 9};
  s2->clearRec = rec;
  // Code 1 starts the transaction that code 3 undoes below. The delete in between removes ids 2
  // and 3, hence a count of two changes and then three rows again.
  EXPECT_EQ(FhDbTransaction(s1, 1), 0u);
  s1->text = "DELETE FROM cust WHERE id > 1";
  ASSERT_EQ(FhDbexec(s1, err), 0u) << err;
  uint32_t changed = 0;
  EXPECT_EQ(FhDbResult(s1, &changed), 0u);
  EXPECT_EQ(changed, 2u);
  EXPECT_EQ(FhDbTransaction(s1, 3), 0u);
  EXPECT_EQ(Query(h, "SELECT count(*) FROM cust"), "3;") << "rolled back";
  // Parameters are bound as values.
  DbParam p[2] = {{0, 0, "9"}, {0, 0, "O'Hara"}};
  // The apostrophe in O'Hara would end a quoted literal if the value were pasted into the text.
  // The "9" is text too, and the INTEGER column turns it into a number, so id=9 finds it.
  s1->text = "INSERT INTO cust VALUES(?, ?)";
  ASSERT_EQ(FhDbexecEx(s1, 2, p, err), 0u) << err;
  EXPECT_EQ(Query(h, "SELECT name FROM cust WHERE id=9"), "O'Hara;");
  ASSERT_EQ(FhDbClose(s2), 0u);
  EXPECT_EQ(rec[0], 5u);
  EXPECT_EQ(rec[1], 0u) << "the close clears the record's second word";
  // s1 stays open on purpose, to give the disconnect something to close.
  EXPECT_EQ(h->next, s1);
  // The disconnect closes what is still open (the sanitizer build sees leaks).
  EXPECT_EQ(FhDbdisc(h), 0u);
}

TEST_F(SqlBridgeTest, DataSourcesThroughTheDefaultDriver) {
  char out[32] = {};
  EXPECT_EQ(FhDbGetDataSources(out), 0u) << "no default driver";
  gEnv["QOR_SQL"] = Lib(0);
  // No connection is needed for this call; the return value is the number of sources and the
  // buffer gets the name.
  EXPECT_EQ(FhDbGetDataSources(out), 1u);
  EXPECT_STREQ(out, "sqlite");
}

}  // namespace
