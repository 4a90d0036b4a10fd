// A driver library of our own for the SQL bridge, over SQLite: the data
// source is the database file, a statement's text is taken from its handle
// at execute or prepare, rows are fetched one at a time.
//
// Built in variants (ZAD_DRV_VARIANT): 0 every entry point; 1 "dbinitdrv"
// reports no success; 2 only the required entry points; 3 lacks
// "dbHasError".
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "remote/db.h"

#ifndef ZAD_DRV_VARIANT
// Variant 1 keeps all entry points and changes only the result stored by dbinitdrv; 2 and 3 leave
// functions out of the build, so looking up their names fails.
#define ZAD_DRV_VARIANT 0
#endif

// C linkage and default visibility let the functions be found by their plain names.
#define DRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum Kind { kConn = 1, kStmt = 2 };

struct Row {
  std::vector<std::string> fields;
};

// head must stay the first member, because H casts a pointer to it back to the whole handle. conn
// is set only for statements and is not owned, so the connection has to outlive them.
struct Handle {
  DbHandleHead head;
  int kind;
  sqlite3* db;
  sqlite3_stmt* st;
  Handle* conn;
  DbConnInfo info;
  uint16_t port;
  bool error;
  std::string errText;
  Row row;
};

Handle* H(DbHandleHead* h) { return reinterpret_cast<Handle*>(h); }
sqlite3* Db(Handle* h) { return h->kind == kConn ? h->db : h->conn->db; }

// Returns 1 so that callers can return its result directly as their failure. A null errText is
// allowed; the message is then kept only in the handle.
uint32_t Fail(Handle* h, char* errText) {
  h->error = true;
  h->errText = sqlite3_errmsg(Db(h));
  if (errText) snprintf(errText, kDbErrTextMin, "%s", h->errText.c_str());
  return 1;
}

// Clearing st makes a second call harmless.
void Finish(Handle* h) {
  if (h->st) sqlite3_finalize(h->st);
  h->st = nullptr;
}

// Prepares the handle's text; a statement without result columns runs at once.
uint32_t Prepare(Handle* h, char* errText, bool run, uint32_t n = 0, DbParam* params = nullptr) {
  h->error = false;
  h->errText.clear();
  const char* text = h->head.text ? h->head.text : "";
  // A connection runs its text directly, keeping no rows and ignoring run and the parameters.
  if (h->kind == kConn) {
    char* msg = nullptr;
    if (sqlite3_exec(h->db, text, nullptr, nullptr, &msg) != SQLITE_OK) {
      // The message from sqlite3_exec is the caller's to free; Fail reads the text from the
      // connection instead.
      sqlite3_free(msg);
      return Fail(h, errText);
    }
    return 0;
  }
  Finish(h);
  if (sqlite3_prepare_v2(Db(h), text, -1, &h->st, nullptr) != SQLITE_OK) return Fail(h, errText);
  for (uint32_t i = 0; i < n; ++i) {
    // The parameter texts belong to the caller, so SQLITE_TRANSIENT has SQLite copy them for steps
    // taken after this call returns.
    if (params[i].type == 1) sqlite3_bind_null(h->st, static_cast<int>(i + 1));
    else sqlite3_bind_text(h->st, static_cast<int>(i + 1), params[i].text, -1, SQLITE_TRANSIENT);
  }
  if (run && h->st && sqlite3_column_count(h->st) == 0) {
    const int rc = sqlite3_step(h->st);
    // Finalizing keeps the failed step's error on the connection, where Fail then reads it.
    Finish(h);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(h, errText);
  }
  return 0;
}

int gInitCount = 0;

}  // namespace

// How many times "dbinitdrv" ran in this process.
DRV_EXPORT int zadtest_initcount() { return gInitCount; }

// Success is told through *result, while the return value is 0 in both cases. The two callbacks
// are ignored, as handles come from new and delete.
DRV_EXPORT uint32_t dbinitdrv(uint32_t* result, void* (*)(uint32_t), void (*)(void*)) {
  ++gInitCount;
  *result = ZAD_DRV_VARIANT == 1 ? 0 : 1;
  return 0;
}

DRV_EXPORT void* dbinit(DbHandleHead** out) {
  // The braces zero the pointers and flags, which have no initializers of their own; Finish relies
  // on st being null at first.
  Handle* h = new Handle{};
  h->kind = kConn;
  h->head.info = &h->info;
  *out = &h->head;
  return h;
}

// Returns 1 for success and 0 for failure, the reverse of dbexec. A failure also deletes the
// handle, so the caller must not use it again, and the message goes only to errText.
DRV_EXPORT uint32_t dbconn(DbHandleHead* hh, DbConnArgs* args, uint16_t port, char* errText) {
  Handle* h = H(hh);
  const DbConnText& src = args->part[kDbPartSource];
  // Only the low 16 bits of len are the length: 0x10005 gives 5 characters.
  const std::string file(src.text ? src.text : "", src.len & 0xFFFF);
  if (sqlite3_open_v2(file.c_str(), &h->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    if (errText) snprintf(errText, kDbErrTextMin, "cannot open %s", file.c_str());
    sqlite3_close(h->db);
    delete h;
    return 0;
  }
  h->port = port;
  h->head.conn = h->db;
  h->head.flags &= ~kDbFlagRecord;  // the bridge keeps the connect strings
  return 1;
}

// sqlite3_close refuses while statements are unfinalized, so the statements opened on this
// connection go through dbclose first.
DRV_EXPORT uint32_t dbdisc(DbHandleHead* hh) {
  Handle* h = H(hh);
  sqlite3_close(h->db);
  delete h;
  return 0;
}

// A step in progress on the connection ends with an error, which FetchRow reports as status 6.
DRV_EXPORT uint32_t dbbreak(DbHandleHead* hh) {
  sqlite3_interrupt(Db(H(hh)));
  return 0;
}

DRV_EXPORT uint32_t dbexec(DbHandleHead* hh, char* errText) { return Prepare(H(hh), errText, true); }

// Status 0 comes with a row, 1 means no more rows or nothing prepared, 6 an error whose text is
// left for dbErrorMsg. rec->row stays null except with status 0.
DRV_EXPORT uint32_t FetchRow(DbFetchRec* rec, DbHandleHead* hh) {
  Handle* h = H(hh);
  rec->row = nullptr;
  if (h->st == nullptr) {
    rec->status = 1;
    return 0;
  }
  const int rc = sqlite3_step(h->st);
  if (rc == SQLITE_DONE) {
    rec->status = 1;
    return 0;
  }
  if (rc != SQLITE_ROW) {
    rec->status = 6;
    return Fail(h, nullptr);
  }
  // The handle has a single row buffer, so a fetch that gets a row invalidates the field pointers
  // given out for the one before.
  h->row.fields.clear();
  for (int i = 0; i < sqlite3_column_count(h->st); ++i) {
    const unsigned char* t = sqlite3_column_text(h->st, i);
    h->row.fields.emplace_back(t ? reinterpret_cast<const char*>(t) : "",
                               static_cast<size_t>(sqlite3_column_bytes(h->st, i)));
  }
  rec->row = &h->row;
  rec->status = 0;
  return 0;
}

// An index past the last field gives null, and dbGetFieldLen gives 0 for it.
DRV_EXPORT void* dbGetField(void* row, uint32_t i, DbHandleHead*) {
  Row* r = static_cast<Row*>(row);
  return r && i < r->fields.size() ? r->fields[i].data() : nullptr;
}

DRV_EXPORT uint32_t dbGetFieldLen(void* row, uint32_t i, DbHandleHead*) {
  Row* r = static_cast<Row*>(row);
  return r && i < r->fields.size() ? static_cast<uint32_t>(r->fields[i].size()) : 0;
}

DRV_EXPORT uint32_t dbGetFieldCount(void* row, DbHandleHead*) {
  Row* r = static_cast<Row*>(row);
  return r ? static_cast<uint32_t>(r->fields.size()) : 0;
}

// The pointer is into the handle's own string and holds until the next statement or error changes
// it.
DRV_EXPORT const char* dbErrorMsg(DbHandleHead* hh) { return H(hh)->errText.c_str(); }

#if ZAD_DRV_VARIANT != 3
// Fail sets the flag and the start of the next Prepare clears it.
DRV_EXPORT uint32_t dbHasError(DbHandleHead* hh) { return H(hh)->error ? 1 : 0; }
#endif

#if ZAD_DRV_VARIANT != 2
DRV_EXPORT uint32_t dbstate(DbHandleHead*, uint32_t* state) {
  *state = 1;
  return 0;
}

DRV_EXPORT uint32_t dbopen(DbHandleHead** out, DbOpenArgs* args) {
  Handle* s = new Handle{};
  s->kind = kStmt;
  s->conn = H(args->conn);
  // The statement shares the connection's SQLite handle; dbclose therefore finalizes the statement
  // and leaves the database open.
  s->head.conn = s->conn->db;
  *out = &s->head;
  return 0;
}

DRV_EXPORT uint32_t dbclose(DbHandleHead* hh) {
  Handle* h = H(hh);
  Finish(h);
  delete h;
  return 0;
}

DRV_EXPORT uint32_t dbexecex(DbHandleHead* hh, uint32_t n, DbParam* params, char* errText) {
  return Prepare(H(hh), errText, true, n, params);
}

// Nothing is stepped here, so even a statement without result columns first runs at the FetchRow
// that follows.
DRV_EXPORT uint32_t dbprep(DbHandleHead* hh) { return Prepare(H(hh), nullptr, false); }

// A failure shows only in the return value; the handle's error flag and text are not touched.
DRV_EXPORT uint32_t dbtrans(DbHandleHead* hh, uint32_t op) {
  static const char* const kOps[] = {"BEGIN", "COMMIT", "ROLLBACK"};
  if (op < 1 || op > 3) return 1;
  return sqlite3_exec(Db(H(hh)), kOps[op - 1], nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1;
}

// SQLite counts the rows changed by the latest INSERT, UPDATE or DELETE on the whole connection,
// whichever statement made it.
DRV_EXPORT uint32_t FetchResult(DbHandleHead* hh, uint32_t* value) {
  *value = static_cast<uint32_t>(sqlite3_changes(Db(H(hh))));
  return 0;
}

DRV_EXPORT uint32_t dbGetDataSrcs(void* arg) {
  // Writes 7 bytes with the NUL, so the caller's buffer must hold at least that.
  if (arg) strcpy(static_cast<char*>(arg), "sqlite");
  return 1;
}

DRV_EXPORT uint32_t dbGetConnInfo(DbHandleHead* hh, char* out) {
  // The longest text, "port=65535", fits easily in the 32 bytes. Only dbconn stores a port, so a
  // statement handle gives "port=0".
  snprintf(out, 32, "port=%u", H(hh)->port);
  return 1;
}
#endif
