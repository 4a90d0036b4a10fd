// What the VA_ calls share: the handle blocks and their three lists, the lazy
// start-up, the common steps of opens and prepares, record lists over a
// caller's buffer and the mapping of error codes to VA_ results. The ISI, AAM
// and text calls build on it; nothing below the public API includes it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "api/va_api.h"
#include "core/fcb.h"
#include "core/global.h"

// A VA_ handle: one block from OsMalloc, cleared when allocated. The caller
// sees its address as a positive integer. The type block (an AamDescriptor or
// an IsiDescriptor, nothing for text files) follows at VaTypeBlock().
struct VaHandle {
  VaHandle* link;  // next handle of the same list
  FCB fcb;
};

// The library's own objects. Each is exported under the name a stand-alone
// host knows (globalFhData, ud, U, buffer, gIniName, ErrTbl, FirstAamCtrl,
// ...); the library itself uses these hidden names, so that a program that
// defines a global of the same name (buffer, A, U) cannot take the library's
// storage over. ZadAdezadActive, which programs read (va_api.h), is used
// under its own name.
#define ZAD_HIDDEN __attribute__((visibility("hidden")))
extern "C" {
ZAD_HIDDEN extern GlobalFhData gVaGlobal;      // globalFhData
ZAD_HIDDEN extern UserData gVaUser;            // ud (U points at it)
ZAD_HIDDEN extern char gVaIniName[300];        // gIniName
ZAD_HIDDEN extern char gVaBuffer[1000];        // buffer: names of the VA_ calls
ZAD_HIDDEN extern char gVaDummyBuffer[1];      // DummyBuffer
ZAD_HIDDEN extern const int8_t gVaErrTbl[154]; // ErrTbl
ZAD_HIDDEN extern VaHandle* gVaFirstAam;       // FirstAamCtrl
ZAD_HIDDEN extern VaHandle* gVaFirstIsi;       // FirstIsiCtrl
ZAD_HIDDEN extern VaHandle* gVaFirstTxt;       // FirstTxtCtrl

// The handle if it is in its list, else null; each clears the error cell.
VaHandle* FindABlk(intptr_t handle);
VaHandle* FindIBlk(intptr_t handle);
VaHandle* FindDBlk(intptr_t handle);
// Append at the tail; remove (the caller has checked membership).
void LinkABlk(VaHandle* h);
void LinkIBlk(VaHandle* h);
void LinkDBlk(VaHandle* h);
void UnlinkABlk(VaHandle* h);
void UnlinkIBlk(VaHandle* h);
void UnlinkDBlk(VaHandle* h);

// Stand-alone host callbacks (installed in the global block by ZadAdezadInit).
char* GetEnv(const char* name);
char* OsGetEnv(const char* name);
uint32_t ReadLst(FCB* fcb, void* list);
uint32_t RemoteReadLst(IoWord* list, const uint8_t* reply, FCB* fcb);
uint32_t WriteLst(FCB* fcb, void* list);
uint32_t ClearOnOver(FCB* fcb, void* list);
uint32_t CompReadLst(FCB* fcb, IoWord* list, uint32_t* request, uint32_t* count);
uint32_t CompWriteLst(FCB* fcb, IoWord* list, uint32_t* request, uint32_t* count,
                      void* msgContext, uint32_t flag);
uint32_t ChkFileList(uint32_t word, int32_t descriptor, uint32_t flag);
uint32_t OsCheckForEventFnc(uint32_t flag);
uint32_t GetMsgFileName(FCB* fcb, char* name, uint32_t, uint32_t, uint32_t prepare,
                        uint32_t one);
uint32_t XlatMfdFileName(FCB* fcb, const char* name, char* destination, uint32_t isi,
                         uint32_t aam, uint32_t openFlags);
int32_t GetEorMode(FCB* fcb, uint32_t options);
char* ParseFN(const char* name, const char* defaultExt, uint8_t flag);
uint32_t Dpt2VorFormat(char* name, uint32_t room);
}

namespace zad::va {

enum class VaKind : uint8_t { Aam, Isi, Txt };

// Numbers of the VA_ layer itself.
constexpr int32_t kVaNoMemory = -1;        // record length too large; no memory for a copy
constexpr int32_t kVaBadHandle = -5;       // the handle is not in its list
constexpr int32_t kVaBadName = -11;        // a name that does not fit the name buffers
constexpr int32_t kVaNoExpand = -17;       // a name could not be expanded
constexpr int32_t kVaEmptyIsiKey = -21;    // empty ISI key specification
constexpr int32_t kVaAamKeyTooLong = -23;  // AAM key above 1000 bytes
constexpr int32_t kVaStartupRefused = -24; // FhStartup refused the blocks
constexpr int32_t kVaNoHandleMemory = -25; // no memory for a handle
constexpr int32_t kVaBadEor = -35;         // bad end-of-record bits at a prepare
constexpr int32_t kVaNoBuffer = -47;       // record buffer missing or below 2
constexpr int32_t kVaBadAamOpts = -53;     // bad AAM key/option text
constexpr int32_t kVaOtherError = -80;     // a failed open or close whose code has no digits
constexpr int32_t kVaKeywordsFailed = -101;
constexpr int32_t kVaFilepiActive = -153;   // VA_FilePI while a FILEPI is active

// What the data-manager name translation returns for a name it refuses.
constexpr uint32_t kXlatRefused = 0x1B;

// Longest record length a prepare accepts.
constexpr uint32_t kVaMaxRecordLen = 32765;
// Names are limited to this many characters (the name buffers of the core).
constexpr int32_t kVaMaxName = 499;

// Options that only the VA_ layer reads; they are taken out before the
// options go to the statements, where the same bits mean other things.
constexpr uint32_t kVaOptFixed = 0x1000;     // fixed-length records
constexpr uint32_t kVaOptCompress = 0x2000;  // the file allows space compression

// Public-API option bits (GlobalFhData::apiOptions).
constexpr uint32_t kApiPre87B = 0x10;  // reads leave the buffer's first byte alone

// The error-number cell in use: the host's, or errno before the start.
int32_t* ErrCell();
inline void ClearErrCell() { *ErrCell() = 0; }

// Runs ZadAdezadInit when the library is not started: 0 or its result.
int32_t LazyStart();
// The environment lookup makes the ini name absolute again on its next call.
void RearmEnvLookup();
// The library's record reader and writer move runs of plain characters in one
// go (on, the default) or take every character singly; both move the same.
void SetCharRuns(bool on);

// Maps a lower-layer code: 0 stays 0, else ErrTbl of its low byte.
int32_t MapErr(uint32_t code);
// The result of a failed open, prepare or close (code not 0), where 0 is no
// outcome: MapErr, or for a code without two digits kVaBadName when the name
// translation refused the name (low byte kXlatRefused), else kVaOtherError.
int32_t FailNumber(uint32_t code);

// The list that a handle belongs to and its lookup.
VaHandle* Find(VaKind kind, intptr_t handle);
void Link(VaKind kind, VaHandle* h);
void Unlink(VaKind kind, VaHandle* h);

// Where the type block of a handle lies (16-byte aligned).
constexpr size_t kVaTypeOffset = (sizeof(VaHandle) + 15) & ~static_cast<size_t>(15);
inline void* TypeBlock(VaHandle* h) { return reinterpret_cast<uint8_t*>(h) + kVaTypeOffset; }

// The common first steps of an open or prepare: lazy start-up, error cell 0,
// a cleared handle with room for typeBytes behind it (the FCB's context word
// points there for ISI and AAM handles), the last-record FCB cleared when
// asked, the record-format bits from the VA_ options, and the name (or the
// data and index names, when name2 is given) copied into `buffer` with a NUL
// behind each. Returns 0 and *out, or a negative number (nothing allocated
// then): the start-up's result, kVaNoHandleMemory, or kVaBadName for a name
// of more than kVaMaxName characters or a negative length.
int32_t BeginOpen(VaKind kind, size_t typeBytes, uint32_t opts, bool clearLastRec,
                  const char* name, int32_t len, const char* name2, int32_t len2,
                  VaHandle** out);
// The copy step alone: kVaBadName, or 0 with the names in `buffer`.
int32_t CopyNames(const char* name, int32_t len, const char* name2 = nullptr,
                  int32_t len2 = -1);
// Where the second name of CopyNames lies in `buffer`.
char* SecondName();
// The options handed to the statements: the VA_-only bits removed.
inline uint32_t LowerOptions(uint32_t opts) { return opts & ~(kVaOptFixed | kVaOptCompress); }
// Ends an open or prepare: code 0 links the handle and returns it; otherwise
// the handle is freed and FailNumber of the code returned.
intptr_t FinishOpen(VaKind kind, VaHandle* h, uint32_t code);
// Frees a handle block that is in no list.
void FreeHandle(VaHandle* h);
// Clears the FCB of the per-user last-record fields (opens, prepares, closes).
void ClearLastRec();
// The end of a close (after ClearLastRec and the close statement): unlinks
// and frees the handle whatever the close gave; 1 when its code is 0, else
// FailNumber of the code (a failed close is reported).
int32_t FinishClose(VaKind kind, VaHandle* h, uint32_t code);

// A read list over a caller's buffer: {buffer, size - 1, 0}, with the
// one-byte dummy buffer for a null buffer or a size below 2, and the first
// byte set to NUL unless VA_PRE87B is on. A mode word (AAM reads) goes first
// when given.
struct ReadList {
  IoWord words[4];
  IoWord* list() { return words + first; }
  int first = 0;
};
void BuildReadList(ReadList& l, char* buf, int32_t size, IoWord mode = kIoEnd);
// Result of a read: the mapped code, 0 when nothing was read, else the
// characters moved + 1.
int32_t ReadResult(FCB* fcb, uint32_t code, bool noRecord);
// A write list {buffer, length, end} where end is kIoEnd (write) or
// kIoKeepOpen (update); false for a null buffer or a length below 2.
bool BuildWriteList(IoWord (&words)[3], const char* buf, int32_t len, IoWord end);

// Position arguments of the calls whose names end in 32: the four highest
// values are the sequential record numbers -4 to -1.
inline int64_t Pos32(uint32_t p) {
  return p >= 0xFFFFFFFCu ? static_cast<int64_t>(static_cast<int32_t>(p)) : static_cast<int64_t>(p);
}

}  // namespace zad::va
