// The prologue that every file statement runs before its own work, and the
// shared small functions of the start-up record.
#pragma once
#include <cstdint>

#include "core/errors.h"
#include "core/global.h"

namespace zad {

// What kind of statement runs the prologue.
enum class Stmt : uint8_t {
  Read,      // reading and positioning: joins an open transaction
  Write,     // WRITE, WRITAB, UPDATE, DELETE: refused on Read files, never joins
  Change,    // changes the file but is allowed on Read opens (WEOF is Write)
  NoTrans,   // no transaction step
};

// Where the statement goes after the prologue.
enum class Route : uint8_t { Error, Local, Remote, Sql };

// Runs the prologue; on Route::Error *err holds the code.
Route Prologue(FCB* f, Stmt kind, uint16_t* err);

// Ends a local statement: on success the last-error FCB goes back to null.
inline uint16_t StmtDone(uint16_t result) {
  if (result == 0 && pGlobalU) pGlobalU->lastErrFcb = nullptr;
  return result;
}

// Adds an FCB to the open transaction (it is not yet in it). 0 or I27.
uint16_t TransJoinFcb(FCB* f);

// Stores the host error-number cell (when there is one).
inline void SetErrCell(int32_t v) {
  if (pGlobalFhData && pGlobalFhData->errCell) *pGlobalFhData->errCell = v;
}
inline int32_t GetErrCell() {
  return pGlobalFhData && pGlobalFhData->errCell ? *pGlobalFhData->errCell : 0;
}

}  // namespace zad

extern "C" {
uint32_t FhStartup(uint32_t version, GlobalFhData* global, UserData* user);
void InitEor(FCB* f);
void FhInitFcb(FCB* f);
uint16_t FhIOErr(void);
void FhMoveNameToUFcbName(FCB* f, const char* name);
void FhWriteToLogFncX(void);
void FhShowDebugDataFncX(void);

int32_t strcmpi(const char* a, const char* b);
int32_t memicmp(const void* a, const void* b, uint32_t n);
void ToLower(char* text);
uint32_t ToUpperC(uint8_t c);
uint16_t SwapU16x(void* p);
uint32_t SwapU32x(void* p);
uint64_t SwapU64x(void* p);
uint32_t FhEncode64(const uint8_t* in, char* out, uint32_t n, uint32_t terminate);
uint32_t FhDecode64(const char* in, uint8_t* out, uint32_t n, uint32_t terminate);
uint32_t FhPtrCompressionSetup(uint32_t size);
}
