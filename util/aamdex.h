// The AAMDEX utility: builds an AAM index over a text data file from a
// command (key fields and options), shows or rebuilds the command kept in an
// existing index, and turns an index header back into command text. The
// front end (parsing, file set-up, cleanup) and the build engine (one
// sequential pass over the data file, each index block written once) share
// the utilities' command block and the state below.
#pragma once
#include <cstdint>
#include <cstdio>

#include "index/aam/aam_format.h"

namespace zad {
// Results of AAMDEX beside the shared ones of the utilities.
constexpr int32_t kRcInputLseek = -14, kRcInputReadErr = -15, kRcAamOpenIdx = -140,
                  kRcAamUnresolved = -139, kRcAamNotAam = -141, kRcAamVersion = -142,
                  kRcAamNoKeys = -143, kRcAamCmdBuf = -144, kRcAamXlatOpen = -145,
                  kRcAamXlatErr = -146, kRcAamLineLong = -147, kRcAamTooManyKeys = -148,
                  kRcAamLongRec = -149, kRcAamShortWrite = -150, kRcAamNullFile = -151,
                  kRcAamBadForm = -152, kRcAamNoMemory = -153, kRcAamPrivileges = -154,
                  kRcAamIniParam = -155, kRcAamTooManyBlocks = -172, kRcAamNoLimit = -173,
                  kRcAamReread = -174, kRcAamEnd = -4;
constexpr uint32_t kAamCmdRoom = 2048;     // the command buffer
constexpr uint32_t kAamRecRoom = 32767;    // the record buffer
constexpr uint32_t kAamInRoom = 65537;     // one block and the byte read ahead
constexpr uint32_t kAamBitRows = 65280;    // 255 hash rows of one block

// How the command behaves inside the voraamdx program rather than the
// library: set by the program before it runs the command.
struct AamdexProgram {
  bool active = false;          // program mode
  const char* version = "";     // the banner's version text
  void (*usage)() = nullptr;    // prints the usage text (the library prints none)
  // Reads one line of standard input: at most n characters and a NUL.
  int (*readLine)(char* buffer, int n) = nullptr;
};
extern AamdexProgram gAamdexProgram;

// The state of one AAMDEX run beside the command block's shared fields.
struct AamdexState {
  aam::AamHeader header;       // the header being built, native order
  uint32_t recordLength;       // with the end-of-record mark; 0 until known
  uint32_t lValue;             // the "L" value
  uint8_t optI, optR, optO, optN, optZ, optU;
  uint8_t aamOpts;             // byte 22
  uint8_t flagsExtra;          // header byte 6 bits from the options
  // Build counters and positions.
  uint64_t blockBase, blockLimit, blocksWritten, dataSize, lastRead;
  bool limitKnown, sizeKnown;
  uint32_t recordBytes, columns, rereads, countdown;
  uint32_t recordUsed;         // bytes of the current record in the buffer
  uint8_t* record;             // record buffer
  uint32_t inCount, inHave, inPos;  // input buffer: counted, read, cursor
  bool inEof;                  // the data file's end was read
  bool dataCreatedHere;
  uint64_t dataDev, dataIno;
  char aamName[512];
  time_t lastProgress;
};
extern AamdexState gAam;
}  // namespace zad

extern "C" {
// The default extension of AAM files (separator, up to three characters,
// NUL); a terminal definition file may change it.
extern char defAAM[5];

int32_t FhAamIndex(int32_t argc, char** argv, char* commandText, const char* managerAddress,
                   FILE* log);
// The command text (without the file names) of a 768-byte header in this
// machine's byte order: 0, -1 (no memory) or -2 (destination too small); an
// "Error: " text is placed in destination on failure.
int32_t FhAamCmdGetFileCommandLine(const uint8_t* header, char* destination, uint32_t size);
void AamCmdCleanup(uint8_t failed);
void AamCloseLog(void);

// The build engine.
int32_t AamWriteIndex(void);
int32_t AamBuildBlocks(void);
int32_t AamReadRecord(void);
uint32_t AamReadBlock(int32_t fd, int32_t* code);
int32_t AamDetectEor(int32_t fd, uint8_t* buffer, uint32_t size);
int32_t AamBlockLimit(uint8_t fresh);
}
