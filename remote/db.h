// The SQL bridge: the handle head that the bridge, every driver library and
// the data-manager path share, the records the host passes in, the driver
// table and the FhDb calls that dispatch on a handle's flag byte.
#pragma once
#include <cstdint>

// The common head of every connection and statement handle. A driver
// library allocates its own handles and must start them with this head; the
// words keep their numbering, pointer words are pointer-sized here.
struct DbHandleHead {
  uint32_t flags;          // 0: low byte the flag byte (kDbFlag*)
  const char* text;        // 1: the statement text to send (data-manager path)
  const char* textSent;    // 2: the text last sent
  void* conn;              // 3: the data-manager connection (0: not connected)
  uint32_t server;         // 4: the server's handle
  uint32_t word5, word6, word7;
  uint32_t stmtFlags;      // 8: statement: bit 0 set at open
  DbHandleHead* owner;     // 9: statement: its connection
  DbHandleHead* next;      // 10: statement: the next one; connection: the first
  uint32_t* clearRec;      // 11: statement: a record whose second word is cleared at close
  struct DbConnInfo* info; // 12: connection: the recorded connect strings
  uint32_t word13;
  uint32_t rowCap;         // 14: data-manager path: row buffer capacity
  uint8_t* row;            // 15: data-manager path: row buffer
};

constexpr uint32_t kDbFlagIndexMask = 0x0F;
constexpr uint32_t kDbFlagDataManager = 0x20;
constexpr uint32_t kDbFlagStmtList = 0x40;
constexpr uint32_t kDbFlagRecord = 0x80;  // cleared by a driver that wants its strings recorded

// A driver connection's recorded strings: 0 belongs to the driver; 1 the
// data source, 2-4 the second to fourth connect strings, 5 the port text.
struct DbConnInfo {
  char* text[6];
};

// The connect argument record of the host: the data source, connect strings
// 2, 3 and 4 and the port text, each a length (low 16 bits) and a text.
struct DbConnText {
  uint32_t len;
  const char* text;
};
struct DbConnArgs {
  uint32_t word0;  // not read
  DbConnText part[5];
  uint32_t word11;    // not read
  uint32_t sendWord;  // sent to a data manager with the connect
};
constexpr int kDbPartSource = 0, kDbPartPort = 4;

// The open argument record: the connection handle, then a word for the driver.
struct DbOpenArgs {
  DbHandleHead* conn;
  uint32_t word;
};

// The fetch record: the row out, its status out, a word in.
struct DbFetchRec {
  void* row;
  uint32_t status;
  uint32_t word;
};

// A parameter of an execute with parameters.
struct DbParam {
  uint32_t type;
  uint32_t word;
  const char* text;
};

// The entry points of a driver library, in the order of the driver table.
typedef uint32_t (*DbInitDrvFn)(uint32_t* result, void* (*alloc)(uint32_t), void (*release)(void*));
typedef uint32_t (*DbHandleFn)(DbHandleHead* h);
typedef uint32_t (*DbExecFn)(DbHandleHead* h, char* errText);
typedef uint32_t (*DbStateFn)(DbHandleHead* h, uint32_t* state);
typedef uint32_t (*DbConnFn)(DbHandleHead* h, DbConnArgs* args, uint16_t port, char* errText);
typedef void* (*DbInitFn)(DbHandleHead** handle);
typedef uint32_t (*DbFetchFn)(DbFetchRec* rec, DbHandleHead* stmt);
typedef void* (*DbFieldFn)(void* row, uint32_t i, DbHandleHead* h);
typedef uint32_t (*DbFieldLenFn)(void* row, uint32_t i, DbHandleHead* h);
typedef uint32_t (*DbFieldCountFn)(void* row, DbHandleHead* h);
typedef const char* (*DbErrorMsgFn)(DbHandleHead* h);
typedef uint32_t (*DbOpenFn)(DbHandleHead** out, DbOpenArgs* args);
typedef uint32_t (*DbExecExFn)(DbHandleHead* h, uint32_t n, DbParam* params, char* errText);
typedef uint32_t (*DbTransFn)(DbHandleHead* h, uint32_t op);
typedef uint32_t (*DbResultFn)(DbHandleHead* h, uint32_t* value);
typedef uint32_t (*DbDataSrcsFn)(void* arg);
typedef uint32_t (*DbInfoFn)(DbHandleHead* h, char* out);
typedef uint32_t (*DbInfo2Fn)(DbHandleHead* h, char* out, uint32_t word);
typedef uint32_t (*DbQueryInfoFn)(DbHandleHead* h, uint32_t selector, char* text, uint32_t* len);

constexpr int kDbEntryPoints = 26;
constexpr int kDbDrivers = 16;
constexpr int kDbKeyMax = 39;

struct DbDriverEntry {
  char key[kDbKeyMax + 1];
  union {
    void* point[kDbEntryPoints];
    struct {
      DbInitDrvFn initdrv;
      DbHandleFn brk;
      DbHandleFn disc;
      DbExecFn exec;
      DbStateFn state;
      DbConnFn conn;
      DbInitFn init;
      DbFetchFn fetch;
      DbFieldFn field;
      DbFieldLenFn fieldLen;
      DbFieldCountFn fieldCount;
      DbErrorMsgFn errorMsg;
      DbHandleFn hasError;
      DbOpenFn open;
      DbHandleFn close;
      DbExecExFn execEx;
      DbHandleFn prep;
      DbTransFn trans;
      DbResultFn result;
      DbFetchFn fetchPrev;
      DbDataSrcsFn dataSrcs;
      DbInfoFn connInfo;
      DbInfoFn stmtInfo;
      DbInfoFn genInfo;
      DbInfo2Fn tableInfo;
      DbInfo2Fn colInfo;
    } fn;
  };
  DbQueryInfoFn queryInfo;  // cleared when the entry is filled; never set
  void* library;            // the dlopen handle, closed when a load fails
};

struct DbDriverTable {
  DbDriverEntry entry[kDbDrivers];
  uint32_t count;
};

constexpr uint16_t kErrDbConnect = 0x4401;
constexpr uint16_t kErrDbState = 0x4407;
constexpr uint16_t kErrDbBreak = 0x4408;
constexpr uint16_t kErrDbNoHandle = 0x4410;
constexpr uint16_t kErrDbLoad = 0x4420;
constexpr uint16_t kErrDbInitDrv = 0x4421;
constexpr uint16_t kErrDbMissing = 0x4422;

// The longest data-source entry value, and the path buffer of a load.
constexpr uint32_t kDbEntryValueMax = 599;
constexpr uint32_t kDbPathBuf = 250;
// The caller's error-text buffer holds at least this many bytes.
constexpr uint32_t kDbErrTextMin = 34;

namespace zad::remote {
DbDriverTable* DbDrivers();
// Closes every loaded driver library and empties the table (process end and
// tests).
void DbUnloadAllDrivers();
}  // namespace zad::remote

extern "C" {
uint32_t OsLoadDbDriver(const char* name, const char* dir, DbDriverEntry* entry, char* errText);
uint32_t DbFindOrLoadDriver(const char* key, const char* name, char* errText, const char* dir,
                            uint32_t* index);

uint32_t FhDbconn(DbHandleHead** out, const DbConnArgs* args, char* errText, const char* dir);
uint32_t FhDbdisc(DbHandleHead* h);
uint32_t FhDbbreak(DbHandleHead* h);
uint32_t FhDbexec(DbHandleHead* h, char* errText);
uint32_t FhDbstate(DbHandleHead* h, uint32_t* state);
uint32_t FhDbHasError(DbHandleHead* h);
const char* FhDbErrorMsg(DbHandleHead* h);
uint32_t FhDbOpen(DbHandleHead** out, DbOpenArgs* args);
uint32_t FhDbClose(DbHandleHead* stmt);
uint32_t FhDbexecEx(DbHandleHead* h, uint32_t n, DbParam* params, char* errText);
uint32_t FhDbPrepare(DbHandleHead* h);
uint32_t FhDbTransaction(DbHandleHead* h, uint32_t op);
uint32_t FhDbResult(DbHandleHead* h, uint32_t* value);
uint32_t FhFetchRow(DbFetchRec* rec, DbHandleHead* stmt);
uint32_t FhFetchRowPrev(DbFetchRec* rec, DbHandleHead* stmt);
void* FhDbGetField(void* row, uint32_t i, DbHandleHead* h);
uint32_t FhDbGetFieldLen(void* row, uint32_t i, DbHandleHead* h);
uint32_t FhDbGetFieldCount(void* row, DbHandleHead* h);
uint32_t FhDbGetDataSources(void* arg);
uint32_t FhDbGetConnectInfo(DbHandleHead* h, char* out);
uint32_t FhDbGetStatementInfo(DbHandleHead* h, char* out);
uint32_t FhDbGetGeneralInfo(DbHandleHead* h, char* out);
uint32_t FhDbGetTableInfo(DbHandleHead* h, char* out, uint32_t word);
uint32_t FhDbGetColumnInfo(DbHandleHead* h, char* out, uint32_t word);
uint32_t FhDbGetFileInfo(DbHandleHead* h, char* out, uint32_t* size, uint32_t selector);
uint32_t FhDbGetQueryInfo(DbHandleHead* h, uint32_t selector, char* text, uint32_t* len);

// The data-manager path ("FILEMAN").
uint32_t ManDbConn(DbHandleHead** out, const DbConnArgs* args, const DbConnArgs* copy,
                   char* errText, const char* dir);
uint32_t ManDbdisc(DbHandleHead* h);
uint32_t ManDbbreak(DbHandleHead* h);
uint32_t ManDbexec(DbHandleHead* h, char* errText);
uint32_t ManDbstate(DbHandleHead* h, uint32_t* state);
uint32_t ManDbHasError(DbHandleHead* h);
const char* ManDbErrorMsg(DbHandleHead* h);
uint32_t ManDbOpen(DbHandleHead** out, DbOpenArgs* args);
uint32_t ManDbClose(DbHandleHead* stmt);
uint32_t ManDbexecEx(DbHandleHead* h, uint32_t n, DbParam* params, char* errText);
uint32_t ManDbPrepare(DbHandleHead* h);
uint32_t ManDbTransaction(DbHandleHead* h, uint32_t op);
uint32_t ManDbResult(DbHandleHead* h, uint32_t* value);
uint32_t ManFetchRow(DbFetchRec* rec, DbHandleHead* stmt, uint8_t forward);
void* ManDbGetField(void* row, uint32_t i);
uint32_t ManDbGetFieldLen(void* row, uint32_t i);
uint32_t ManDbGetFieldCount(void* row);
uint32_t ManDbGetFileInfo(DbHandleHead* h, char* out, uint32_t* size, uint32_t selector);
uint32_t ManDbGetQueryInfo(DbHandleHead* h, uint32_t selector, char* text, uint32_t* len);
}
