// Data-manager names ("file|host[:port]"), the default data-manager addresses
// per kind of open, and redirect files: the FmanagerInfo record that the
// data-manager client logs on with.
//
// FmanagerInfo, 772 bytes, also the exact content of a redirect file (a
// redirect file of 364 bytes holds the same fields up to byte 363):
//   offset  size  field
//        0     4  signature word 1 0x02450138 (little-endian as written here)
//        4     4  signature word 2 0x06C254FF
//        8     2  address family, 2
//       10     2  port, 3934 unless the name gives one
//       12   256  host, up to 255 characters and a NUL
//      268   301  file name on the data manager, up to 300 characters and a NUL
//      569     1  flags: bit 0 the file name is the user's unexpanded $ macro
//      570   202  copied as they are from a redirect file; cleared otherwise
// A record whose signature words appear byte-swapped is accepted too: its
// family and port are then in the other byte order.
#pragma once
#include <cstddef>
#include <cstdint>

struct FCB;

namespace zad {
constexpr size_t kFmiSize = 772;
constexpr size_t kFmiShortSize = 364;
constexpr size_t kFmiOffSig1 = 0;
constexpr size_t kFmiOffSig2 = 4;
constexpr size_t kFmiOffFamily = 8;
constexpr size_t kFmiOffPort = 10;
constexpr size_t kFmiOffHost = 12;
constexpr size_t kFmiHostField = 256;
constexpr size_t kFmiOffFile = 268;
constexpr size_t kFmiFileField = 301;
constexpr size_t kFmiOffFlags = 569;
constexpr size_t kFmiOffRest = 570;
constexpr uint32_t kFmiSig1 = 0x02450138;
constexpr uint32_t kFmiSig2 = 0x06C254FF;
constexpr uint16_t kFmiFamily = 2;
constexpr uint16_t kDmDefaultPort = 3934;
constexpr uint8_t kFmiFlagMacro = 0x01;
// Kinds of default data-manager address.
constexpr uint32_t kDmKindOpen = 1, kDmKindPrep = 2, kDmKindPrint = 3, kDmKind4 = 4,
                   kDmKindAlt = 5, kDmKindStream = 999;
// FhScanForFmanagerInfoEx flag: the file is local; cut the name at its bar.
constexpr uint32_t kScanLocalOnly = 0x100000;
}  // namespace zad

// The record as its bytes; read and write its fields with the functions below.
struct FmanagerInfo {
  uint8_t raw[zad::kFmiSize];
};

namespace zad {
// Fills the head: signatures, family 2, port 3934, empty host and file name,
// flags 0 and bytes 570 on cleared.
void FmiInit(FmanagerInfo* rec);
// 0: not a record; 1: signature in the order written here; 2: byte-swapped.
int FmiSignature(const uint8_t* bytes);
// Port and family in the host's order (byte-swapped records are turned).
uint16_t FmiPort(const FmanagerInfo* rec);
uint16_t FmiFamily(const FmanagerInfo* rec);
void FmiSetPort(FmanagerInfo* rec, uint16_t port);
// The NUL-terminated text fields (FmiValid records always end them in time).
const char* FmiHost(const FmanagerInfo* rec);
const char* FmiFileName(const FmanagerInfo* rec);
uint8_t FmiFlags(const FmanagerInfo* rec);
// Checks the bytes of a record of n bytes (772 or 364): the signature, and that
// the host and the file name end with a NUL inside their fields (and, for 364
// bytes, inside the file). On success rec holds the record, the bytes past n
// cleared. false leaves rec untouched.
bool FmiDecode(const uint8_t* bytes, size_t n, FmanagerInfo* rec);
}  // namespace zad

extern "C" {
// 1 when the name (or the default address of its kind, or a redirect file)
// denotes a data-manager file, with rec filled; else 0.
uint32_t FhScanForFmanagerInfoEx(char* name, FmanagerInfo* rec, FCB* fcb, uint32_t kind,
                                 uint32_t flags);
uint32_t FhScanForFmanagerInfo(char* name, FmanagerInfo* rec, FCB* fcb, uint32_t kind);
uint32_t FhScanForFmanagerInfo4Macro(char* name, FmanagerInfo* rec, FCB* fcb, uint32_t kind);
// 1 when the size is that of a redirect file (and the words, when given, are
// its signature in either order); always 0 in local mode.
uint32_t FhCheckForMfdSize(uint32_t sizeLo, uint32_t sizeHi, const void* firstWords);
// 1 when the name is a local redirect file: rec holds its record and the FCB's
// name is the record's file name.
uint32_t FhCheckForMfdFile(FCB* fcb, char* name, FmanagerInfo* rec);
// Sets (1) or clears (0) the default data-manager address of kind 1 to 5.
uint32_t FhSetUseManagerIP(const char* text, uint32_t length, uint32_t kind);
}
