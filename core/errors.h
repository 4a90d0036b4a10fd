// The library's 16-bit error codes: an ASCII class letter in the high byte and
// two BCD digits in the low byte (0x4905 is I05); 0 is success.
#pragma once
#include <cstdint>

namespace zad {

constexpr uint16_t MakeErr(char cls, int digits) {
  return static_cast<uint16_t>((static_cast<uint16_t>(cls) << 8) |
                               (((digits / 10) << 4) | (digits % 10)));
}

constexpr uint16_t kOk = 0;
constexpr uint16_t kErrA02 = 0x4102;
constexpr uint16_t kErrA03 = 0x4103;
constexpr uint16_t kErrLockNotShared = 0x4104;    // A04
constexpr uint16_t kErrLockNotRecordMode = 0x4105;  // A05
constexpr uint16_t kErrOs = 0x4900;               // I00
constexpr uint16_t kErrNotFound = 0x4903;         // I03
constexpr uint16_t kErrNotOpen = 0x4905;          // I05
constexpr uint16_t kErrTooManyFiles = 0x4906;     // I06
constexpr uint16_t kErrIo = 0x4908;               // I08
constexpr uint16_t kErrAccess = 0x4910;           // I10
constexpr uint16_t kErrBadName = 0x4911;          // I11
constexpr uint16_t kErrWritabNoRecord = 0x4912;   // I12
constexpr uint16_t kErrEorMismatch = 0x4919;      // I19
constexpr uint16_t kErrFileList = 0x4923;         // I23
constexpr uint16_t kErrExclusiveRefused = 0x4925; // I25
constexpr uint16_t kErrReadOnly = 0x4926;         // I26
constexpr uint16_t kErrTransaction = 0x4927;      // I27
constexpr uint16_t kErrEraseNotFound = 0x4930;    // I30
constexpr uint16_t kErrEraseFailed = 0x4931;      // I31
constexpr uint16_t kErrNoCurrentRecord = 0x4934;  // I34
constexpr uint16_t kErrUpdateCompressed = 0x4935; // I35
constexpr uint16_t kErrDeletedRecord = 0x4944;    // I44
constexpr uint16_t kErrBlockTooLong = 0x4947;     // I47
constexpr uint16_t kErrUpdateDeleted = 0x4953;    // I53
constexpr uint16_t kErrIsiRead = 0x4960;          // I60
constexpr uint16_t kErrIsiWrite = 0x4961;         // I61
constexpr uint16_t kErrIsiDeep = 0x4962;          // I62
constexpr uint16_t kErrDeleteNotFixed = 0x4966;   // I66
constexpr uint16_t kErrDeleteRange = 0x4968;      // I68
constexpr uint16_t kErrUpdateLocked = 0x4969;     // I69
constexpr uint16_t kErrCopyFile = 0x4972;         // I72
constexpr uint16_t kErrOther = 0x4980;            // I80
constexpr uint16_t kErrDmTransport = 0x4981;      // I81
constexpr uint16_t kErrDmProtocol = 0x4982;       // I82
constexpr uint16_t kErrXml = 0x4983;              // I83
constexpr uint16_t kErrSchema = 0x4984;           // I84
constexpr uint16_t kErrNoMemory = 0x5509;         // U09
constexpr uint16_t kErrLockFailed = 0x5533;       // U33
constexpr uint16_t kErrU41 = 0x5541;              // U41

// AAM index statements.
constexpr uint16_t kErrAamPrepLock = 0x4901;      // I01 prepare could not lock the data file
constexpr uint16_t kErrAamNameLong = 0x4907;      // I07 data file name too long for the header
constexpr uint16_t kErrAamVersion = 0x4915;       // I15 bad version word
constexpr uint16_t kErrAamOsType = 0x4920;        // I20 unknown operating-system type
constexpr uint16_t kErrAamPosition = 0x4929;      // I29 bad position record
constexpr uint16_t kErrAamNoLastRec = 0x4938;     // I38 INSERT: no record read or written
constexpr uint16_t kErrAamOtherFile = 0x4939;     // I39 INSERT: last record of another file
constexpr uint16_t kErrAamNoKey = 0x4940;         // I40 no key / no current record
constexpr uint16_t kErrAamKind = 0x4942;          // I42 bad match kind letter
constexpr uint16_t kErrAamKeyNumber = 0x4943;     // I43 bad key number
constexpr uint16_t kErrAamIo = 0x4945;            // I45 index read or write failed
constexpr uint16_t kErrAamNoHash = 0x4946;        // I46 query gives no hash
constexpr uint16_t kErrAamTooManyKeys = 0x4954;   // I54 96 key entries

// ISI index statements.
constexpr uint16_t kErrIsiPrepLock = 0x4901;      // I01 prepare could not lock the data file
constexpr uint16_t kErrIsiOpen = 0x4904;          // I04 the index file could not be opened
constexpr uint16_t kErrIsiNameLong = 0x4907;      // I07 data file name too long for the header
constexpr uint16_t kErrIsiVersion = 0x4915;       // I15 not an index file of a known version
constexpr uint16_t kErrIsiNoKey = 0x4916;         // I16 no key and no key segments
constexpr uint16_t kErrIsiOsType = 0x4920;        // I20 unknown operating-system type
constexpr uint16_t kErrIsiNoLastRec = 0x4938;     // I38 INSERT: no record read or written
constexpr uint16_t kErrIsiOtherFile = 0x4939;     // I39 INSERT: last record of another file
constexpr uint16_t kErrIsiNoCurrent = 0x4940;     // I40 no current record
constexpr uint16_t kErrIsiTooBig = 0x4999;        // I99 byte-mode data file would pass 4 GB

// Engines of the index subsystem return small negative numbers n; the code is
// 0x4900 - n (-0x60 becomes I60).
constexpr uint16_t EngineErr(int n) { return static_cast<uint16_t>(0x4900 - n); }

}  // namespace zad
