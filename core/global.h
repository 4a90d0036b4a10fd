// The host-owned global block (GlobalFhData) and per-user block (UserData).
// The host fills both and hands them to FhStartup once; the library reaches
// them through pGlobalFhData and pGlobalU and never copies or frees them.
// The leading members keep the host's slot numbering (noted beside each);
// slots that hold a pointer or a callback are pointer-sized on this platform.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/fcb.h"

struct GlobalFhData;
struct UserData;
struct LockNodeBlock;
struct TransFileRec;
struct StreamHandle;

// A record list (IoLst) that a read or write hands to the record reader and
// writer: control words and (pointer, length) items, read from the first word
// on. Words are pointer-sized so that an item's pointer fits in one word; any
// word that is not a control word of the walker is the pointer of an item.
typedef uintptr_t IoWord;
constexpr IoWord kIoEnd = 0;        // end: the record is finished (reader) or ended (writer)
constexpr IoWord kIoKeepOpen = 1;   // end: the record stays open
constexpr IoWord kIoCompOn = 3;     // space compression on
constexpr IoWord kIoCompOff = 4;    // space compression off
constexpr IoWord kIoUpperOn = 5;    // upper-case the characters moved
constexpr IoWord kIoUpperOff = 6;   // upper-casing off
constexpr IoWord kIoBinaryOn = 7;   // reader: no NUL behind the following items
constexpr IoWord kIoBinaryOff = 8;  // reader: binary off
// UserData::listMode bit that the reader sets while binary mode is on.
constexpr uint8_t kListModeBinary = 0x10;

extern "C" {
// Callback types of the global block.
typedef char* (*FhEnvLookupFn)(const char* name);                 // slot 2
typedef uint32_t (*FhListFn)(FCB* fcb, void* list);               // slots 3, 5, 6
typedef uint32_t (*FhRemoteReadFn)(IoWord* list, const uint8_t* reply, FCB* fcb);  // slot 4
typedef uint32_t (*FhPack5Fn)(FCB* fcb, IoWord* list, uint32_t* request,
                             uint32_t* count);  // slot 7
typedef uint32_t (*FhPack6Fn)(FCB* fcb, IoWord* list, uint32_t* request, uint32_t* count,
                             void* msgContext, uint32_t flag);  // slot 8
typedef uint32_t (*FhCloseCheckFn)(uint32_t zero, int32_t fd, uint32_t zero2);  // slot 9
typedef void* (*FhPrintOpenFn)(const char* name, const char* mode, void*, void*);  // slot 10
typedef uint32_t (*FhInfoFn)(void* arg);                          // slot 11
typedef uint32_t (*FhEventFn)(uint32_t zero);                     // slot 12
typedef void (*FhHookFn)(void);                                   // slots 14, 15
typedef uint32_t (*FhCryptFn)(void*, void*, void*, void*);        // slot 17
typedef uint32_t (*FhNameXlatFn)(FCB* fcb, char* name, uint32_t, uint32_t,
                                 uint32_t prepare, uint32_t one);  // slot 18
typedef uint32_t (*FhDmNameXlatFn)(FCB* fcb, const char* name, char* destination,
                                   uint32_t isi, uint32_t aam, uint32_t openFlags);  // slot 19
typedef uint32_t (*FhPrintPutFn)(void*, void*);                   // slot 21
typedef uint32_t (*FhPrintFlushFn)(void*);                        // slot 22
typedef uint32_t (*FhPrintCloseFn)(void*, void*);                 // slot 23
typedef uint32_t (*FhXmlListFn)(void*, void*);                    // slots 37, 38
}

struct GlobalFhData {
  FCB* isiWriteDataFcb;          // 0
  int32_t* errCell;              // 1: host's error-number cell
  FhEnvLookupFn envLookup;       // 2
  FhListFn recordReader;         // 3
  FhRemoteReadFn remoteReader;   // 4
  FhListFn recordWriter;         // 5
  FhListFn clearOnOver;          // 6
  FhPack5Fn listPack5;           // 7
  FhPack6Fn listPack6;           // 8
  FhCloseCheckFn closeCheck;     // 9
  FhPrintOpenFn printOpen;       // 10
  FhInfoFn infoCallback;         // 11
  FhEventFn eventCheck;          // 12: must be set
  void* slot13;                  // 13
  FhHookFn logWrite;             // 14
  FhHookFn debugShow;            // 15
  void* slot16;                  // 16
  FhCryptFn crypt;               // 17
  FhNameXlatFn nameXlat;         // 18
  FhDmNameXlatFn dmNameXlat;     // 19
  void* slot20;                  // 20
  FhPrintPutFn printPut;         // 21
  FhPrintFlushFn printFlush;     // 22
  FhPrintCloseFn printClose;     // 23
  char* hostName;                // 24
  char* userName;                // 25
  FileManagerConn* connections;  // 26
  char* dmDefaultOpen;           // 27: kind 1
  char* dmDefaultPrep;           // 28: kind 2
  char* internalCwd;             // 29: owned, or null
  uint8_t* aamXlatTable;         // 30: 256 bytes, or null
  uint8_t* compressBuf;          // 31: owned
  char* defaultPrintName;        // 32
  char* dmDefault3;              // 33: kind 3
  void* slot34;                  // 34
  char* dmDefault4;              // 35: kind 4
  uint8_t* scratchSector;        // 36: points at scratch[] below
  FhXmlListFn xmlListRead;       // 37
  FhXmlListFn xmlListWrite;      // 38
  char* dmDefaultAlt;            // 39: kind 5
  uint64_t fileLockStart;        // 40-41
  uint64_t fileLockLen;          // 42-43
  uint64_t indexLockOffset;      // 44-45
  uint64_t recordLockBase;       // 46-47
  uint32_t dmCounters[16];       // 48-63
  int32_t lastOsError;           // 64
  uint32_t options;              // 65: kOpt* bits
  uint32_t compressBufSize;      // 66
  uint32_t internalCwdCap;       // 67
  uint32_t logonKey[2];          // 68-69
  uint32_t sectorCounters[4];    // 70-73
  uint32_t slot74;               // 74
  uint32_t apiOptions;           // 75
  uint32_t slot76;               // 76
  uint32_t copyBufSize;          // 77
  uint32_t idxLockTimeout[2];    // 78-79: no effect
  uint32_t handOffCount;         // 80
  uint32_t clientId;             // 81
  uint32_t slot82;               // 82
  uint32_t filepiRetryUsec;      // 83
  void* sectorBlock;             // 84
  uint32_t startupState;         // 85
  void* keptHandle;              // 86
  TransFileRec* transFiles;      // 87
  uint8_t* transCompareBuf;      // 88
  uint32_t transCompareSize;     // 89
  FCB* transFcbs;                // 90
  StreamHandle* streams;         // 91
  uint32_t dmSettings[6];        // 92-97 (97: longest wait for a reply)
  uint32_t dmMaxAamWait;         // 98

  char nameBuf[1000];            // translated names, FmanagerInfo, results
  uint8_t scratch[512];          // scratch sector
  // Option bytes, all sent to the data manager at logon.
  uint8_t opt1;                  // not used locally
  uint8_t optNoRead;             // WRITE of a fixed record at a new position skips the read
  uint8_t opt3;
  uint8_t optNoShareNFDefault;   // open mode 0 gives Share without ShareNF
  uint8_t opt5;
  uint8_t optNaming;             // 3: names compare whole; 0: index files by inode first
  uint8_t optEorAuto;            // end-of-record auto-detection
  uint8_t opt8;
  uint8_t chkDrn;                // QOR_CHKDRN
  uint8_t localMode;             // no data-manager names or redirects; '\\' -> '/'
  uint8_t logonByte;
  uint8_t dmDefaultsOff;
  uint8_t msgCompression;
  uint8_t afterImagesApplied;
  uint8_t filepiWaits;
  uint8_t defaultEor;
  uint8_t transLevel;            // 0: no transaction
  char localAddress[51];
  char extErrorText[33];
  char notFoundName[250];
};

// GlobalFhData::options bits.
constexpr uint32_t kOptCompression = 0x4;
constexpr uint32_t kOptIsiVerify = 0x20;
constexpr uint32_t kOptNoReopen = 0x40;
constexpr uint32_t kOptPrep87 = 0x4000;
constexpr uint32_t kOptNoNameConv = 0x20000;
constexpr uint32_t kOptDefExtChange = 0x40000;
constexpr uint32_t kOptPrep87B = 0x80000;

// The last-error name, held as a host string variable.
struct HostString240 {
  uint8_t type;       // blank when set, 0 when there is no name
  uint32_t capacity;  // 240
  uint32_t start;     // 1; 0 when empty
  uint32_t length;
  char text[240];
};

struct UserData {
  uint8_t extSeparator;
  uint8_t extStrip;              // remove a trailing separator
  char defaultExt[5][5];         // 1 data, 2 ISI, 3 AAM, 4 and 5 others
  char* searchPathCopy;
  char nameSlot[512];            // name for opens that allocate none
  FCB* filepiList;
  uint16_t ioStatus;
  uint8_t listMode;              // 0x10 binary
  uint8_t beyondEof;             // condition bytes the host's statements read
  uint8_t locked;
  uint8_t truncated;
  uint8_t over;
  uint8_t clearOnOver;
  FCB* lastApiFcb;
  uint8_t lowerCaseNames;        // 1 lower-case every name, 2 as given
  uint8_t noDupDefault;
  uint8_t keepOpenMode;          // 0 normal, 1 keep all, 2 keep local
  uint8_t closeByLogoff;
  uint8_t keepConnections;
  uint8_t recordMode;
  uint8_t nulTabMode;
  char* searchPath;
  uint32_t searchPathCap;
  LockNodeBlock* lockPool;       // newest block first
  // Last-record information of the index engines.
  uint32_t lastRecInode;
  FCB* lastRecFcb;
  uint64_t lastRecPos;
  uint32_t lastRecLen;
  HostString240 lastErrName;
  FCB* lastErrFcb;               // (FCB*)1: a statement named a file without an FCB
  uint8_t overflowError;
  uint8_t caseFold[256];
  uint16_t filepiWord;           // the host's FILEPI word; 0 once the FILEPI list is empty
};

// The value of the last-error FCB when a statement named a file without one.
inline FCB* const kNoFcb = reinterpret_cast<FCB*>(static_cast<uintptr_t>(1));

extern "C" {
extern GlobalFhData* pGlobalFhData;
extern UserData* pGlobalU;
}
