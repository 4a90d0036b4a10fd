// Text data files: the record engine that moves records between a file and the
// record reader and writer callbacks (slots 3 and 5) one block at a time, the
// local open, prepare and close, and the text file statements.
//
// On disk a text file is a sequence of records, each ended by its end-of-record
// mark (CR, CR LF, LF or LF CR; one form per file), with no header:
//   fixed-length records   record n starts at n x block length; the record is
//                          padded with blanks to the record length, then the
//                          mark; a deleted record is all NUL bytes, mark too
//   variable-length        records follow one another; one written by number n
//                          starts at n x record length and the rest of its slot
//                          behind the mark is NUL bytes
// Readers skip NUL bytes (deleted records and slot fill), expand TABs to the
// next multiple of 8 columns, and take a final record without a mark as a
// record. A write that starts beyond the end of a plain text file first fills
// the gap with blanks.
//
// The FCB holds one block of block-length bytes at the block base. The valid
// length counts the buffer bytes that hold file data; the dirty range
// [firstDirty, dirtyEnd) is what the next block write puts on disk (the whole
// block for fixed-length records).
#pragma once
#include <cstdint>

#include "core/fcb.h"

extern "C" {
// ---- Block I/O -------------------------------------------------------------
// mode 1 sets OVER when the block lies at or beyond the end of file.
uint16_t ReadUSectorWithMode(FCB* f, uint32_t mode);
uint16_t ReadUSector(FCB* f);
uint16_t BufferReadWithOverUnchanged(FCB* f);  // buffer offset 0, mode 0
uint16_t BufferRead(FCB* f);                   // buffer offset 0, mode 1
uint16_t FhBufferRead(FCB* f);
uint16_t WriteUSector(FCB* f);
// Writes the buffer, then sets the buffer offset and clears the dirty bit.
uint16_t BufferWrite(FCB* f, uint16_t offset);
uint16_t CHKPEND(FCB* f);
uint16_t FhCHKPEND(FCB* f);
// The buffer must be reloaded for the target position.
bool CheckNewRN(FCB* f);
uint16_t PositEOF(FCB* f);
uint16_t ShortenFile(FCB* f, uint64_t length);

// ---- Characters (called by the record reader and writer) ------------------
// The next character (0-255), 10 at the end of the record, or a code > 255.
uint32_t FhGetCharF(FCB* f);
// Moves up to max characters into out in one go, with the effect of as many
// FhGetCharF calls; stops before any byte that a single call must handle
// (a mark, NUL, TAB, the end of the buffered block) and moves nothing while
// the record is ended, deleted, upper-cased or read in binary. A reader calls
// FhGetCharF for what follows.
uint32_t FhGetCharsF(FCB* f, uint8_t* out, uint32_t max);
uint16_t FhFlushChar(FCB* f, uint8_t c);
// Stores up to n characters of in at once, with the effect of as many
// FhFlushChar calls; stores nothing (0) where the next character needs a
// call of its own (the record or block is full, blanks are compressed, an
// update stops at the old record's end). A writer calls FhFlushChar then.
uint32_t FhFlushCharsF(FCB* f, const uint8_t* in, uint32_t n);
// end 1 ends the record with its mark; end 0 leaves it open.
int32_t FhEndRecord(FCB* f, uint8_t end);

// ---- Records ---------------------------------------------------------------
void SETIO(FCB* f);
uint16_t TxtReadRecord(FCB* f, void* list);
uint16_t TxtReadSeq(FCB* f, void* list);
// mode 0 keeps the buffer, 1 an index entry's data record, 2 a numbered record.
uint16_t ReadRandom(FCB* f, void* list, int16_t mode);
uint32_t IOREADP(FCB* f, uint8_t previous);
uint32_t TxtScanPrevRecord(FCB* f, uint8_t previous);
uint16_t Text_UPD_X_Ex(FCB* f, void* list, uint32_t read, uint8_t restore);
uint16_t Text_UPD_X(FCB* f, void* list, uint32_t read);
uint16_t DelText(FCB* f);

// ---- End of record ---------------------------------------------------------
// 0, -1 (file error) or -2 (the file's form differs from the one asked for).
int32_t AutoDetectEor(FCB* f, uint8_t* buffer, uint32_t chunk, uint32_t flags);
int32_t EorMatchesRequest(FCB* f, uint32_t flags);
int32_t SetEorType(FCB* f, uint32_t flags);

// ---- Abort polling ---------------------------------------------------------
extern uint8_t gThrottleOsEventCheck;
void FhSetupIoAbort(FCB* f);
uint32_t FhCheckIoAbort(FCB* f);

// ---- Open, prepare and close -------------------------------------------
uint16_t FhOpenD(FCB* f, const char* name, uint32_t flags, uint8_t prepare);
uint16_t FhOpenFile(FCB* f, char* name, uint32_t flags, uint32_t create);
int32_t OPENF(FCB* f, char* name, uint32_t create);
uint16_t TextLock(FCB* f);
uint16_t ShareOpen(FCB* f, uint32_t mode);
uint16_t ShareOpenLock(FCB* f, uint32_t mode);
uint16_t ShareCls(FCB* f, uint32_t flag);
uint16_t UpdateEofForFCB(FCB* f);
uint16_t FhCloseD(FCB* f, uint32_t mode);
int32_t TxtFree(FCB* f);
uint16_t FhOpenTheFile(FCB* f);
uint32_t DeleteIfLastFile(FCB* f);
void TxtFillRecord(FCB* f, uint8_t byte, uint8_t withEor);

// ---- Statements ------------------------------------------------------------
uint16_t FhTextRead(FCB* f, void* list, uint8_t lock);
uint16_t FhWriteD(FCB* f, void* list);
uint16_t FhWritabD(FCB* f, void* list);
uint16_t FhUpdateD(FCB* f, void* list, uint8_t mode);
int32_t FhDeleteD(FCB* f, uint8_t atCurrent, int64_t recordNumber);
int32_t FhWeofD(FCB* f, int64_t recordNumber);
uint16_t FhPositEofD(FCB* f);
int32_t FhFpositD(FCB* f, uint32_t unused, uint32_t mode, uint64_t* out, uint64_t* outOffset);
int32_t FhRepositD(FCB* f, uint64_t position, uint32_t mode);
uint16_t FhFlushD(FCB* f);
uint16_t FhSetbufD(FCB* f, uint16_t length, uint8_t* data);
uint16_t TxtWriteAtPosition(FCB* f, void* list);
uint16_t TxtLockRecordWait(FCB* f, uint64_t position);
uint16_t TxtUnlockRecordRegion(FCB* f, uint64_t position);

// ---- The host's SQL file layer for files it claimed at open ----------------
uint16_t FhSqlOpenD(FCB* f, char* name, uint32_t flags);
uint16_t FhSqlPrepD(FCB* f, char* name, uint32_t flags);
uint16_t FhSqlReadD(FCB* f, void* list, uint8_t lock);
uint16_t FhSqlWriteD(FCB* f, void* list, uint8_t writab);
uint16_t FhSqlUpdateD(FCB* f, void* list, uint8_t mode);
int32_t FhSqlDeleteD(FCB* f, uint8_t atCurrent, int64_t recordNumber);
int32_t FhSqlWeofD(FCB* f, int64_t recordNumber);
uint16_t FhSqlPositEofD(FCB* f);
int32_t FhSqlFpositD(FCB* f, uint32_t unused, uint32_t mode, uint64_t* out, uint64_t* outOffset);
int32_t FhSqlRepositD(FCB* f, uint64_t position, uint32_t mode);
uint16_t FhSqlFlushD(FCB* f);
uint16_t FhSqlCloseD(FCB* f, uint32_t mode);
}

// Open flags of FhOpenD and FhOpenFile.
constexpr uint32_t kOpenEorMask = 0x0F;  // 1 CR, 2 CR LF, 4 LF, 8 LF CR
constexpr uint32_t kOpenModeMask = 0x70;
constexpr uint32_t kOpenExclusive = 0x10, kOpenShareNF = 0x20, kOpenRead = 0x40;
constexpr uint32_t kOpenNoRedirect = 0x200;
constexpr uint32_t kOpenNoTrans = 0x1000;
constexpr uint32_t kOpenLocalOnly = 0x100000;
constexpr uint32_t kOpenSqlFlag = 0x200000;
constexpr uint32_t kOpenEofOnce = 0x400000;

// FhCloseD modes.
constexpr uint32_t kCloseDelete = 2;


namespace zad {

// A Share file that FILEPI does not hold: its statements refresh and release.
inline bool ShareOutsideFilepi(const FCB* f) {
  return (f->mode & kModeShare) && !(f->flagsA & kFaFilepi);
}
inline bool RecLockMode(const FCB* f) { return f->flagsG & kFgRecLockMode; }

// The error code of a failed system call of the engine (errno into the host
// cell first, unless a transaction has put its status there).
uint16_t TextIoFail();
// Bytes the record data pointer may hold.
inline uint32_t BufferRoom(const FCB* f) {
  if (f->bufferAlloc != nullptr && f->recordData == f->bufferAlloc + 2)
    return f->bufferCap > 2 ? f->bufferCap - 2 : 0;
  return f->blockLen;  // a buffer the host handed over with SETBUF
}
// The file's size through the transaction layer (-1 on failure).
int64_t TextFileSize(FCB* f);
// The descriptor was moved by something other than the engine's transfers.
inline void TextForgetPos(FCB* f) { f->knownPos = 0; }
// Called at the start of every statement.
void TextStatementStart(FCB* f);
// Ensures a reopenable FCB (kept by a keep-open close) is open again.
uint16_t TextEnsureOpen(FCB* f);

}  // namespace zad
