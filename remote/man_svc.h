// Remote services of a data manager: transactions spanning its files, FILEPI
// over its files, stream handles on its files, files by name, copies, print
// spool files, the time of day, the HTTP relay and the utilities.
#pragma once
#include <cstdint>

#include "core/dmname.h"
#include "core/fcb.h"
#include "core/stream.h"
#include "remote/conn.h"

namespace zad::remote {

// Request opcodes of the services.
constexpr uint32_t kOpTransStart = 0x5020, kOpTransSave = 0x5021, kOpTransRestore = 0x5022,
                   kOpTransRollback = 0x5023, kOpTransCommit1 = 0x5024,
                   kOpTransCommit2 = 0x5025, kOpTransAdd = 0x5026;
constexpr uint32_t kOpFilepi = 0x5067, kOpUnFilepi = 0x5068;
constexpr uint32_t kOpStreamOpen = 0x5400, kOpStreamSeek = 0x5401, kOpStreamRead = 0x5402,
                   kOpStreamWrite = 0x5403, kOpStreamClose = 0x5404;
constexpr uint32_t kRepStreamOpen = 0x5450, kRepStreamSeek = 0x5451, kRepStreamRead = 0x5452,
                   kRepStreamWrite = 0x5453, kRepStreamClose = 0x5455,
                   kRepStreamOpenInfo = 0x5456;

// Most files one FILEPI request carries; one more is refused before sending.
constexpr uint32_t kFilepiMaxFiles = 50;
constexpr uint32_t kErrFilepiTooMany = 0x4107;
// Server flags: the first FILEPI flag is understood.
constexpr uint32_t kSrvFilepiFlag = 0x100;
constexpr uint32_t kFilepiBitFirst = 0x1000000, kFilepiBitSecond = 0x2000000;
constexpr uint32_t kFilepiSeconds = 3600;
// The error-number cell after a stream reply of an unexpected kind.
constexpr int32_t kStreamBadReply = 0x8104;
// The longest name a request carries, with its NUL.
constexpr uint32_t kWireNameMax = 300;
constexpr uint16_t kErrNameTooLong = 0x4907;  // I07

// What a stream handle on a data-manager file holds.
struct RemoteStream {
  FileManagerConn* conn;
  uint32_t handle;  // the server's stream handle
};

// Makes room for a request of len bytes in the message buffer (growing it
// and telling the server); false when it cannot be had.
bool RequestRoom(FileManagerConn* c, uint32_t len);
// The total length of the frame now in the message buffer.
uint32_t ReplyLength(const FileManagerConn* c);
// The opcode of the frame now in the message buffer.
uint32_t ReplyOp(const FileManagerConn* c);

// The address record of a data manager named by a text: host (leading
// blanks and TABs skipped, at most 255 characters, up to a colon) and an
// optional decimal port (3934 when absent); the file name is empty.
bool AddressRecord(const char* text, FmanagerInfo* rec);

// Installs the transaction, FILEPI and stream requests in the local code.
void InstallServices();

}  // namespace zad::remote

// Print spool files.
extern "C" {
uint32_t FhManSplOpen(FCB* f, const FmanagerInfo* rec, uint8_t overwrite, uint16_t first,
                      uint16_t unbuffered, uint8_t noWait, uint8_t last);
uint32_t FhManSplPut(FCB* f, uint8_t byte);
uint32_t FhManSplFlush(FCB* f);
uint32_t FhManSplClose(FCB* f, uint8_t closeArgument);
uint32_t FhManOpenPfile(FCB* f, uint8_t arg);
}

// The host's request record of the HTTP relay, in the order the host keeps
// it. The blocks and words mean what the data manager's relay makes of
// them; the client passes them through. Pointers stay in this process: the
// wire carries offsets and lengths.
struct FhHttpRequest {
  const uint8_t* reqA;
  const uint8_t* reqB;
  const uint8_t* reqC;
  const char* address;  // host[:port], default port 3934
  uint8_t* reply1;
  void* unusedPtr;
  uint8_t* reply3;
  uint8_t* reply2;
  const uint8_t* reqD;
  const uint8_t* reqE;
  const uint8_t* reqF;
  uint32_t requestWord;  // sent as word 3 with bit 0x80000000
  uint32_t lenA, lenB, lenC;
  uint32_t addressLen;   // less than 300
  uint32_t reply1Len;    // in: sent as word 10, the size of reply buffer 1; out: its length
  uint32_t result6;      // out: word 6 of the reply
  uint32_t unused;
  uint32_t reply3Len;    // in: sent as word 11, the size of reply buffer 3; out: its length
  uint32_t reply2Len;    // in: sent as word 12, the size of reply buffer 2; out: its length
  uint32_t lenD, lenE, lenF;
  uint32_t result9;      // in: sent as word 13; out: word 9 of the reply
  uint32_t status;       // out: 0 from the server, or the client's status below
  uint32_t status2;      // out: word 4 of the reply
  uint32_t word14, word15, word18, word19;  // in: sent as those words
};
// Client statuses of the relay.
constexpr uint32_t kHttpStatusMemory = 1, kHttpStatusAddress = 8, kHttpStatusNotServed = 9,
                   kHttpStatusTrip = 10, kHttpStatusReply = 11;

extern "C" {
// The relay: 0, -1, or a logon error code.
int32_t FhManHttp(FhHttpRequest* q);
// A record filter on a data-manager file: the round trip's result, or
// 0x4985 when the server does not filter or the text cannot be sent.
uint32_t FhManFilter(FCB* f, const char* text, uint32_t length, uint32_t word);
}

// The time of day as the time manager tells it.
struct FhTimeDate {
  uint32_t time;     // the time value
  uint32_t unused;
  uint32_t* fields;  // nine: seconds, minutes, hours, day of month, month,
                     // year, day of the week, day of the year, daylight flag
};

extern "C" {
// Asks the time manager (the default data-manager address of kind 4).
uint32_t FhGetTimeDate(FhTimeDate* out);
// Runs SORT or INDEX (or AAMDEX) on the data manager at the address: the
// utility's result, -30, or a logon error code.
int32_t FhManSortIndex(char* commandText, const char* managerAddress, uint8_t mode, uint8_t aamdex);
uint32_t FhManTransStart(FCB* first, FCB** last);
uint32_t FhManTransAddFcb(FCB* f);
uint32_t FhManTransSave(void);
uint32_t FhManTransRestore(uint32_t level);
uint32_t FhManTransRollback(void);
uint32_t FhManTransCommitLv1(uint32_t a, uint32_t b);
uint32_t FhManTransCommitLv2(uint8_t flag);
uint32_t FhManFilepi(FCB* first, FCB** last, uint8_t firstFlag, uint8_t secondFlag);
uint32_t FhManUnFilepi(FCB* f);

// Stream handles: the open gives 1 or 0, the others the position, count or
// result, or -1; failures leave their code in the host's error-number cell.
uint32_t FhManOpenVor(StreamHandle* h, const FmanagerInfo* rec, uint32_t mode, uint8_t arg,
                      uint32_t* info1, uint32_t* info2);
int64_t FhManIoLseek(StreamHandle* h, uint32_t offset, int32_t origin);
int32_t FhManIoRead(StreamHandle* h, void* buffer, uint32_t n);
int32_t FhManIoWrite(StreamHandle* h, const void* buffer, uint32_t n);
int32_t FhManIoClose(StreamHandle* h);

// Statements by name: each logs on, sends one request and logs off.
uint32_t FhManErase(const FmanagerInfo* rec, uint8_t arg);
uint32_t FhManRename(const FmanagerInfo* rec, const char* newName);
// The record length, all ones when nothing was found, or a negated code.
int32_t FhManFindFile(const FmanagerInfo* rec, uint8_t* out, uint32_t arg);
uint32_t FhManPath(const FmanagerInfo* rec, uint32_t selector, char* out, uint32_t* outLength);
// sides: bit 0 the source, bit 1 the target is remote. A negated code is a
// failed logon.
int32_t FhManCopyFile(const char* from, const char* to, uint32_t sides);
}
