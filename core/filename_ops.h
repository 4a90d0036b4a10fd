// The statements that work on files by name: ERASE, RENAME, COPYFILE,
// FINDFILE and PATH.
//
// FINDFILE record (OsFetchFileStatistics), seven fields of a length byte and
// that many bytes (length 0 when not asked for), then four zero bytes:
//   size       flag 0x1      8 bytes, the file size, most significant first
//   time       flag 0x2/0x100 14 digits YYYYMMDDhhmmss: local time; 0x100 UTC;
//                            0x200 (with 0x2) local standard time, without
//                            daylight saving
//   name       flag 0x4      last path component, at most 255 bytes
//   name       flag 0x8      the same again (only with 0x4)
//   mode       flag 0x10     4 bytes, the mode word, most significant first
//   directory  flag 0x20     directory with its trailing "/", at most 255 bytes
//   directory  flag 0x40     the same again
// Flag 0x80 of FINDFILE turns the lower-case option off for the call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/dmname.h"

namespace zad {
// ERASE flags.
constexpr uint8_t kEraseReportMissing = 0x01;  // a missing file gives I30
constexpr uint8_t kEraseReportFailed = 0x02;   // a delete that fails gives I31
// FINDFILE flags.
constexpr uint32_t kFindSize = 0x1, kFindTime = 0x2, kFindName = 0x4, kFindName2 = 0x8,
                   kFindMode = 0x10, kFindDir = 0x20, kFindDir2 = 0x40, kFindNoLower = 0x80,
                   kFindUtc = 0x100, kFindStdTime = 0x200;
// Longest text field and longest record.
constexpr size_t kFindTextMax = 255;
constexpr size_t kFindRecordMax = (1 + 8) + (1 + 14) + 2 * (1 + kFindTextMax) + (1 + 4) +
                                  2 * (1 + kFindTextMax) + 4;
// FhFindFile result for a name that cannot be parsed.
constexpr int32_t kFindBadName = -0x4911;
// PATH operations.
constexpr uint32_t kPathChdir = 1, kPathMkdir = 2, kPathRmdir = 3, kPathGetCwd = 4,
                   kPathTestDir = 5, kPathAppend = 6, kPathSet = 7, kPathRemove = 8,
                   kPathGet = 9;
}  // namespace zad

extern "C" {
// 0, I11 (bad name), I30 (missing, flag 0x1), I31 (refused or failed, 0x2);
// otherwise a failure sets OVER.
uint16_t FhErase(const char* name, uint8_t flags);
// ERASE of a name already resolved.
uint16_t FhUnlinkZTF(char* name, uint8_t flags);
// 0; I11 bad name; I31 the new name exists or cannot be made; I00 the old
// name cannot be removed.
uint16_t FhRename(const char* oldName, const char* newName);
// 0; I72 the copy failed (also onto the source itself); I31 no memory.
uint16_t FhCopyFile(const char* from, const char* to);
// The record length; -1 not found; kFindBadName. record holds kFindRecordMax
// bytes.
int32_t FhFindFile(const char* name, uint8_t* record, uint32_t flags);
int32_t OsFetchFileStatistics(const char* name, uint8_t* record, uint32_t flags);
// Always 0: OVER tells failure (1) or success (0).
uint32_t FhPath(const char* text, uint32_t length, uint32_t operation, char* out,
                uint32_t* outLength);

// The host's SQL layer for a name it claims.
uint16_t FhSqlErase(char* name, uint8_t flags);
}

namespace zad {
// The statements by name of the data-manager client. The client installs
// them; without them a name that addresses a data manager gives I81.
struct NameRemoteOps {
  uint32_t (*erase)(const FmanagerInfo* rec, uint8_t flags);
  uint32_t (*rename)(const FmanagerInfo* rec, const char* newName);
  // The record length, -1 (not found), or a negated code.
  int32_t (*findFile)(const FmanagerInfo* rec, uint8_t* record, uint32_t flags);
  uint32_t (*path)(const FmanagerInfo* rec, uint32_t operation, char* out, uint32_t* outLength);
  // sides: bit 0 the source, bit 1 the target is on a data manager. A
  // negated code is a failed logon.
  int32_t (*copy)(const char* from, const char* to, uint32_t sides);
};
void NameSetRemoteOps(const NameRemoteOps* ops);
}  // namespace zad
