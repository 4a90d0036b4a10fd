// SQL through the test data manager ("FILEMAN" data sources): rows against
// the same queries run on SQLite here, the requests as the server logs them,
// reused statement buffers, malformed rows and unexpected replies.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "remote/db.h"
#include "testing/dataman/svc_client.h"

namespace {

// Start puts the ORDERS entry here once the server's port is known.
std::map<std::string, std::string> gEnv;
char* Lookup(const char* name) {
  auto it = gEnv.find(name);
  return it == gEnv.end() ? nullptr : it->second.data();
}

// With these server flags the file and query information calls get answers; a server started with
// 0 gives empty ones, as the last test shows.
constexpr uint32_t kFlags = 0x800 | 0x80000;

// Runs a test server and keeps a second SQLite handle on the database it serves, so that results
// and changes can be checked without going through the bridge. A test calls Start first, then
// Connect and then Open, since the data-source entry exists only after Start.
class SqlFilemanTest : public dataman::SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    gEnv.clear();
    g()->envLookup = Lookup;
    local = dir / "sales.db";
    ASSERT_EQ(sqlite3_open(local.c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE cust(id INTEGER, name TEXT, city TEXT);";
    // Forty rows with repeating names and cities: every fifth city is NULL, which makes eight of
    // them. Row 1 is name7 in city1; row 5 is name9 (35 % 13) with no city.
    for (int i = 1; i <= 40; ++i)
      sql += "INSERT INTO cust VALUES(" + std::to_string(i) + ",'name" + std::to_string(i * 7 % 13) +
             "'," + (i % 5 ? "'city" + std::to_string(i % 3) + "'" : "NULL") + ");";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(db);
    gEnv.clear();
    SvcTest::TearDown();
  }
  bool Start(uint32_t flags = kFlags) {
    if (!StartServer(Args(flags))) return false;
    // Written after the server is up, because only then is its port known. A second Start in the
    // same test replaces the entry, so later connects reach the new server.
    gEnv["ORDERS"] = "fileman,127.0.0.1," + std::to_string(server.port());
    return true;
  }
  uint32_t Connect(DbHandleHead** h, const std::string& source = "ORDERS;;sales.db") {
    DbConnArgs a{};
    a.part[0].len = static_cast<uint32_t>(source.size());
    a.part[0].text = source.c_str();
    // A value that is easy to recognise in the server's log, where the first test looks for it.
    a.sendWord = 77;
    return FhDbconn(h, &a, err, nullptr);
  }
  // Gives null when the open fails. The word travels with the request, and 0xBAD makes the test
  // server send a reply that is not expected.
  DbHandleHead* Open(DbHandleHead* conn, uint32_t word = 0) {
    DbOpenArgs o{conn, word};
    DbHandleHead* s = nullptr;
    return FhDbOpen(&s, &o) == 0 ? s : nullptr;
  }
  // The rows of the statement's current result, fields joined by '|', rows by ';'.
  static std::string Rows(DbHandleHead* s) {
    std::string out;
    for (DbFetchRec rec{};;) {
      // A fetch error stops the loop without a mark, so it appears as rows missing from the text.
      if (FhFetchRow(&rec, s) != 0 || rec.row == nullptr) break;
      const uint32_t n = FhDbGetFieldCount(rec.row, s);
      for (uint32_t i = 0; i < n; ++i) {
        out.append(static_cast<const char*>(FhDbGetField(rec.row, i, s)), FhDbGetFieldLen(rec.row, i, s));
        out += i + 1 < n ? "|" : ";";
      }
    }
    return out;
  }
  // Must build exactly the format of Rows, since the two texts are compared as they are. A NULL
  // column becomes an empty field here, which is what the bridge is expected to deliver as well.
  std::string LocalRows(const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const int n = sqlite3_column_count(st);
      for (int i = 0; i < n; ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        // The text was fetched first because that call may convert the value, and the byte count
        // is for the converted form. For NULL the pointer is null and the count zero, so an empty
        // string stands in.
        out.append(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
        out += i + 1 < n ? "|" : ";";
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  std::vector<std::string> SqlLog(const std::string& what) { return server.Log("sql " + what); }
  sqlite3* db = nullptr;
  std::string local;
  char err[64] = {};
};

TEST_F(SqlFilemanTest, RowsAgreeWithTheSameQueriesOnSqlite) {
  ASSERT_TRUE(Start());
  DbHandleHead* h = nullptr;
  ASSERT_EQ(Connect(&h), 0u) << err << " " << zad::GetErrCell();
  EXPECT_EQ(h->flags & 0xFF, 0x60u);
  const std::vector<std::string> conn = SqlLog("5304");
  ASSERT_EQ(conn.size(), 1u);
  EXPECT_EQ(conn[0], "sql 5304 source ORDERS;;sales.db word 77 offsets 0,0,0,0")
      << "the caller's data source travels, with the last word of the record";
  DbHandleHead* s = Open(h);
  ASSERT_NE(s, nullptr);
  // The statement is in the connection's list although the test set no list flag on the handle.
  EXPECT_EQ(h->next, s);
  // The cases are many rows, grouped rows, rows whose one field is NULL (eight times ";"), no rows
  // at all, and one long field that contains commas.
  const char* queries[] = {
      "SELECT id, name, city FROM cust ORDER BY id",
      "SELECT name, count(*) FROM cust GROUP BY name ORDER BY name",
      "SELECT city FROM cust WHERE city IS NULL",
      "SELECT id FROM cust WHERE id > 1000",
      "SELECT group_concat(name, ',') FROM cust",
  };
  for (const char* q : queries) {
    // One statement runs all the queries, so rows left from the query before would show up in the
    // comparison.
    s->text = q;
    ASSERT_EQ(FhDbexec(s, err), 0u) << q << err;
    EXPECT_EQ(Rows(s), LocalRows(q)) << q;
  }
  // Changes made through the server are seen here.
  s->text = "UPDATE cust SET city='moved' WHERE id <= 3";
  ASSERT_EQ(FhDbexec(s, err), 0u) << err;
  uint32_t changed = 0;
  EXPECT_EQ(FhDbResult(s, &changed), 0u);
  EXPECT_EQ(changed, 3u);
  // The local handle is a separate connection, so it sees the update only if the server has
  // committed it.
  EXPECT_EQ(LocalRows("SELECT count(*) FROM cust WHERE city='moved'"), "3;");
  // A first word of 1 with no text passes NULL. The query below then answers 1 for "city IS NULL",
  // giving "41|1;".
  DbParam p[2] = {{0, 0, "41"}, {1, 0, nullptr}};
  s->text = "INSERT INTO cust VALUES(?, 'p', ?)";
  ASSERT_EQ(FhDbexecEx(s, 2, p, err), 0u) << err;
  EXPECT_EQ(LocalRows("SELECT id, city IS NULL FROM cust WHERE name='p'"), "41|1;");
  uint32_t state = 0;
  EXPECT_EQ(FhDbstate(h, &state), 0u);
  EXPECT_EQ(state, 1u);
  // s is left open here, so that the disconnect has to send its close request.
  EXPECT_EQ(FhDbdisc(h), 0u);
  EXPECT_EQ(SqlLog("5308 close").size(), 1u) << "the open statement is closed first";
  EXPECT_EQ(g()->connections, nullptr) << "the disconnect logs off";
}

TEST_F(SqlFilemanTest, AReusedTextBufferIsSentAgainWhenItsTextChanged) {
  ASSERT_TRUE(Start());
  DbHandleHead* h = nullptr;
  ASSERT_EQ(Connect(&h), 0u) << err;
  DbHandleHead* s = Open(h);
  ASSERT_NE(s, nullptr);
  // The texts share one array, so the pointer stays the same while the contents change. A bridge
  // that compared only addresses would run the old query after the strcpy.
  char buf[80] = "SELECT id FROM cust WHERE id < 3 ORDER BY id";
  s->text = buf;
  ASSERT_EQ(FhDbexec(s, err), 0u);
  EXPECT_EQ(Rows(s), "1;2;");
  ASSERT_EQ(FhDbexec(s, err), 0u);
  EXPECT_EQ(Rows(s), "1;2;") << "the server runs the text it has";
  strcpy(buf, "SELECT name FROM cust WHERE id = 5");
  ASSERT_EQ(FhDbPrepare(s), 0u);
  // Here the prepare call already yields the rows; no execute comes between.
  EXPECT_EQ(Rows(s), LocalRows(buf));
  // The log is read by request code, first the two executes and then the prepare. That is also the
  // order in which they were sent.
  std::vector<std::string> texts = server.Log("sql 5302");
  for (const std::string& t : server.Log("sql 530a")) texts.push_back(t);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "sql 5302 text 'SELECT id FROM cust WHERE id < 3 ORDER BY id'");
  EXPECT_EQ(texts[1], "sql 5302 text ''") << "the same text in the same buffer is not sent";
  EXPECT_EQ(texts[2], "sql 530a text 'SELECT name FROM cust WHERE id = 5'");
  // The same with parameters: the unchanged text travels as four zero bytes.
  ASSERT_EQ(FhDbexecEx(s, 0, nullptr, err), 0u) << err;
  // This text was last sent by the prepare, so the memory of what the server has is shared between
  // the different calls.
  EXPECT_EQ(Rows(s), LocalRows(buf));
  strcpy(buf, "SELECT id FROM cust WHERE id = ?");
  DbParam p{0, 0, "7"};
  ASSERT_EQ(FhDbexecEx(s, 1, &p, err), 0u) << err;
  EXPECT_EQ(Rows(s), "7;");
  // The first request repeats a known text and carries none; the second follows the strcpy and
  // carries the new one.
  EXPECT_EQ(server.Log("sql 5309"), (std::vector<std::string>{
                                        "sql 5309 params 0 text ''",
                                        "sql 5309 params 1 text 'SELECT id FROM cust WHERE id = ?'"}));
  FhDbdisc(h);
}

TEST_F(SqlFilemanTest, MalformedRowsAreNoRow) {
  ASSERT_TRUE(Start());
  DbHandleHead* h = nullptr;
  ASSERT_EQ(Connect(&h), 0u) << err;
  DbHandleHead* s = Open(h);
  ASSERT_NE(s, nullptr);
  for (const char* kind : {"BADROW 1", "BADROW 2", "BADROW 3", "BADROW 4"}) {
    // The execute itself succeeds for these texts, and the damage is found only when the row is
    // fetched.
    s->text = kind;
    ASSERT_EQ(FhDbexec(s, err), 0u);
    // The row pointer starts as a value that is not null, so the null below must have been written
    // by the failed fetch.
    DbFetchRec rec{reinterpret_cast<void*>(1), 0, 0};
    EXPECT_NE(FhFetchRow(&rec, s), 0u) << kind;
    EXPECT_EQ(rec.row, nullptr) << kind;
    EXPECT_EQ(rec.status, 6u) << kind;
    // The field calls accept the null row and answer with zero fields and a null pointer.
    EXPECT_EQ(FhDbGetFieldCount(rec.row, s), 0u);
    EXPECT_EQ(FhDbGetField(rec.row, 0, s), nullptr);
  }
  // The connection still serves good rows afterwards.
  s->text = "SELECT 'ok'";
  ASSERT_EQ(FhDbexec(s, err), 0u);
  EXPECT_EQ(Rows(s), "ok;");
  FhDbdisc(h);
}

TEST_F(SqlFilemanTest, RowBufferGrowsInKilobytesAndIsReused) {
  ASSERT_TRUE(Start());
  DbHandleHead* h = nullptr;
  ASSERT_EQ(Connect(&h), 0u) << err;
  DbHandleHead* s = Open(h);
  ASSERT_NE(s, nullptr);
  // The connection's message buffer takes the large reply.
  ASSERT_EQ(ResizeMsgBuffer(static_cast<FileManagerConn*>(h->conn), 8192), 1u);
  // One field of 2972 bytes: 20 + 8 + 2972 = 3000 bytes of row.
  s->text = "SELECT printf('%.2972c', 'x')";
  ASSERT_EQ(FhDbexec(s, err), 0u) << err;
  DbFetchRec rec{};
  ASSERT_EQ(FhFetchRow(&rec, s), 0u);
  ASSERT_NE(rec.row, nullptr);
  // The 3000 bytes are rounded up to the next multiple of 1024, which is 3072.
  EXPECT_EQ(s->rowCap, 3072u);
  EXPECT_EQ(FhDbGetFieldLen(rec.row, 0, s), 2972u);
  // Kept to show that the small row is read into the same buffer, which neither moves nor shrinks.
  uint8_t* first = s->row;
  s->text = "SELECT 'small'";
  ASSERT_EQ(FhDbexec(s, err), 0u);
  ASSERT_EQ(FhFetchRow(&rec, s), 0u);
  EXPECT_EQ(s->row, first);
  EXPECT_EQ(s->rowCap, 3072u);
  ASSERT_EQ(FhFetchRow(&rec, s), 0u);
  EXPECT_EQ(rec.row, nullptr) << "the end of the result is a null row";
  EXPECT_EQ(rec.status, 1u) << "with the reply's status";
  FhDbdisc(h);
}

TEST_F(SqlFilemanTest, FailuresAndErrorTexts) {
  ASSERT_TRUE(Start());
  DbHandleHead* h = reinterpret_cast<DbHandleHead*>(1);
  // Unexpected replies to a connect or an open are failures.
  EXPECT_NE(Connect(&h, "ORDERS;;BADREPLY"), 0u);
  EXPECT_EQ(h, nullptr);
  // The logon made for a connect that then fails must be undone, or a connection would stay in
  // this list.
  EXPECT_EQ(g()->connections, nullptr);
  EXPECT_NE(Connect(&h, "ORDERS;;missing.db"), 0u);
  EXPECT_EQ(h, nullptr);
  EXPECT_STREQ(err, "No database missing.db");
  EXPECT_EQ(g()->connections, nullptr);
  ASSERT_EQ(Connect(&h), 0u) << err;
  EXPECT_EQ(Open(h, 0xBAD), nullptr);
  // A statement that failed to open must not be left in the connection's list.
  EXPECT_EQ(h->next, nullptr);
  DbHandleHead* s = Open(h);
  ASSERT_NE(s, nullptr);
  s->text = "SELECT nosuch FROM cust";
  EXPECT_NE(FhDbexec(s, err), 0u);
  EXPECT_NE(std::string(err).find("nosuch"), std::string::npos) << err;
  // The order matters: the message can be read only right after this request, and the FhDbstate
  // call further down is enough to lose it.
  EXPECT_EQ(FhDbHasError(s), 1u);
  EXPECT_NE(std::string(FhDbErrorMsg(s)).find("nosuch"), std::string::npos);
  uint32_t state = 0;
  FhDbstate(s, &state);
  EXPECT_STREQ(FhDbErrorMsg(s), "") << "only right after the error request";
  char info[8] = "x";
  EXPECT_EQ(FhDbGetConnectInfo(s, info), 0u);
  EXPECT_STREQ(info, "");
  FhDbdisc(h);
}

TEST_F(SqlFilemanTest, FileAndQueryInformation) {
  // Each round starts its own server on the same database, first with the flags and then without.
  for (uint32_t flags : {kFlags, 0u}) {
    ASSERT_TRUE(Start(flags));
    DbHandleHead* h = nullptr;
    ASSERT_EQ(Connect(&h), 0u) << err;
    char buf[8] = {};
    uint32_t size = sizeof buf;
    EXPECT_EQ(FhDbGetFileInfo(h, buf, &size, 303), 0u);
    const std::string file = dir / "sales.db";
    if (flags) {
      EXPECT_EQ(size, file.size());
      // All eight bytes hold path text, with no room for a closing zero, so the string is built
      // with an explicit length.
      EXPECT_EQ(std::string(buf, 8), file.substr(0, 8)) << "at most the buffer's size";
    } else {
      EXPECT_EQ(size, 0u) << "a server without the flag is not asked";
    }
    char text[12] = {};
    uint32_t len = sizeof text;
    EXPECT_EQ(FhDbGetQueryInfo(h, 4, text, &len), 0u);
    if (flags) {
      // The full answer has 15 characters. The 12-byte buffer takes 11 of them and a closing zero,
      // while len still reports 15.
      EXPECT_EQ(len, std::string("query 4 size 12").size());
      EXPECT_STREQ(text, "query 4 siz") << "the copy is bounded by the buffer";
    } else {
      EXPECT_EQ(len, 0u);
    }
    // The disconnect comes before the stop, while the server can still answer it.
    FhDbdisc(h);
    server.Stop();
  }
}

}  // namespace
