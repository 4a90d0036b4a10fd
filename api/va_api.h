/* The public API of libzadadezad for stand-alone programs: the VA_ calls on
 * ISI, AAM and text files. The library acts as its own host; it starts itself
 * on the first call that opens or prepares a file, reading its ini file
 * "dizuzeru.ini" and the process environment.
 *
 * Results, shared by every call:
 *   > 0  a handle (opens and prepares), a character count + 1 (reads), a
 *        record length + 1 (ISI and AAM writes and updates), the length
 *        written (text writes and updates), a position, or 1;
 *   0    no record (reads, deletes by key), a position at or beyond the end
 *        of file (reposition);
 *   < 0  an error number: the two digits of the lower layer's error code
 *        (-5 a handle that is not open, -60 an ISI read failure, ...), or one
 *        of the numbers of this layer (-1, -5, -11, -17, -21, -23, -24, -25,
 *        -35, -47, -53, -101 to -107, -153).
 * A lower-layer error code whose low byte is not two decimal digits has no
 * number: such a failure gives 0, except at an open, prepare or close, which
 * then give -11 (the name was refused) or -80 (another failure), so that an
 * open gives either a handle or a negative number.
 * VA_GetErrorSubCode gives the detail number (usually the operating-system
 * error number) of the last call.
 *
 * Names are a pointer and a length (no NUL needed); names of 500 characters
 * or more are refused with -11. Record buffers are a pointer and a size; a
 * read places at most size - 1 characters and a NUL. Writes and updates take
 * a record of 2 characters or more (a null buffer or a shorter length gives
 * -47).
 *
 * Handles are the addresses of the library's handle blocks as positive
 * integers; a handle that is not open (closed, never opened, or of another
 * kind of file) gives -5.
 *
 * One thread at a time. Compiles as C and as C++. */
#ifndef ZADADEZAD_VA_API_H
#define ZADADEZAD_VA_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A handle of an open file: positive; a negative value is an error number. */
typedef intptr_t VA_HANDLE;

/* Options of the opens and prepares (the opts argument). */
#define VA_EOR_DEFAULT   0x0000u /* end-of-record form: the default (LF) */
#define VA_EOR_CR        0x0001u
#define VA_EOR_CRLF      0x0002u
#define VA_EOR_LF        0x0004u
#define VA_EOR_LFCR      0x0008u
#define VA_OPEN_SHARE    0x0000u /* open mode: shared */
#define VA_OPEN_EXCL     0x0010u /* exclusive */
#define VA_OPEN_SHARENF  0x0020u /* shared, ShareNF */
#define VA_OPEN_READ     0x0040u /* read only */
#define VA_FIXED         0x1000u /* the file has fixed-length records */
#define VA_COMPRESS      0x2000u /* the file allows space compression */

/* Position arguments (record numbers, or byte positions). */
#define VA_POS_NEXT  (-1)        /* the next record in sequence */
#define VA_POS_EOF   (-3)        /* the end of file */
#define VA_POS_PREV  (-4)        /* the previous record (reads) */

/* The error table: indexed by the low byte of a 16-bit error code. */
extern const int8_t ErrTbl[154];
/* 1 once the library has started itself. */
extern uint8_t ZadAdezadActive;

/* Start-up and errors. */
int32_t ZadAdezadInit(void);
int32_t VA_GetErrorSubCode(void);
uint16_t CvtSortErr(int32_t engineResult);

/* ---- Text files ---------------------------------------------------- */
/* recLen 0 means 256; it is also the block length. */
VA_HANDLE VA_TxtOpen(const char* name, int32_t len, uint32_t opts, uint16_t recLen);
VA_HANDLE VA_TxtPrep(const char* name, int32_t len, uint32_t opts, uint16_t recLen);
int32_t VA_TxtRead(VA_HANDLE h, char* buf, int32_t size, int64_t pos);
int32_t VA_TxtRead32(VA_HANDLE h, char* buf, int32_t size, uint32_t pos);
int32_t VA_TxtWrite(VA_HANDLE h, const char* buf, int32_t len, int64_t pos);
int32_t VA_TxtWrite32(VA_HANDLE h, const char* buf, int32_t len, uint32_t pos);
int32_t VA_TxtUpdate(VA_HANDLE h, const char* buf, int32_t len);
int32_t VA_TxtDelete(VA_HANDLE h, int64_t pos);
int32_t VA_TxtDelete32(VA_HANDLE h, uint32_t pos);
int32_t VA_TxtDeleteLast(VA_HANDLE h);
int32_t VA_Flush(VA_HANDLE h);
/* which 0: the current position; otherwise the start of the current record
 * (2 on fixed-length records: as a record number). */
int64_t VA_GetFilePosit(VA_HANDLE h, uint32_t which);
int32_t VA_GetFilePosit32(VA_HANDLE h, uint32_t which);
int64_t VA_PositEndOfFile(VA_HANDLE h);
int32_t VA_PositEndOfFile32(VA_HANDLE h);
/* mode 2 on fixed-length records: pos is a record number. */
int32_t VA_RepositFile(VA_HANDLE h, int64_t pos, uint32_t mode);
int32_t VA_RepositFile32(VA_HANDLE h, uint32_t pos, uint32_t mode);
int32_t VA_WriteEndOfFile(VA_HANDLE h, int64_t pos);
int32_t VA_WriteEndOfFile32(VA_HANDLE h, uint32_t pos);
int32_t VA_TxtClose(VA_HANDLE h);

/* ---- ISI files (begin) --------------------------------------------- */
VA_HANDLE VA_IsiOpen(const char* name, int32_t len, uint32_t opts);
/* keySpec is NUL-terminated; keyLen is not used. */
VA_HANDLE VA_IsiPrep(const char* dataName, int32_t dataLen, const char* indexName,
                     int32_t indexLen, uint32_t recLen, const char* keySpec,
                     int32_t keyLen, uint32_t opts);
int32_t VA_IsiRead(VA_HANDLE h, char* buf, int32_t size, const char* key, int32_t keyLen);
int32_t VA_IsiReadKS(VA_HANDLE h, char* buf, int32_t size);
int32_t VA_IsiReadKP(VA_HANDLE h, char* buf, int32_t size);
int32_t VA_IsiReadKey(VA_HANDLE h, char* buf, uint16_t size);
int32_t VA_IsiWrite(VA_HANDLE h, const char* buf, int32_t len, const char* key,
                    int32_t keyLen);
int32_t VA_IsiUpdate(VA_HANDLE h, const char* buf, int32_t len);
int32_t VA_IsiInsert(VA_HANDLE h, const char* key, int32_t keyLen);
int32_t VA_IsiDelete(VA_HANDLE h, const char* key, int32_t keyLen);
int32_t VA_IsiDeleteD(VA_HANDLE h, const char* key, int32_t keyLen);
int32_t VA_IsiDeleteK(VA_HANDLE h, const char* key, int32_t keyLen);
int32_t VA_IsiDeleteDK(VA_HANDLE h, const char* key, int32_t keyLen);
int32_t VA_IsiInfo(VA_HANDLE h, uint32_t* out, int32_t size);
int32_t VA_IsiClose(VA_HANDLE h);
/* ---- ISI files (end) ----------------------------------------------- */

/* ---- AAM files (begin) --------------------------------------------- */
/* dontCare 0 keeps the file's don't-care character. */
VA_HANDLE VA_AamOpen(const char* name, int32_t len, uint8_t dontCare, uint32_t opts);
VA_HANDLE VA_AamPrep(const char* dataName, int32_t dataLen, const char* indexName,
                     int32_t indexLen, uint32_t recLen, const char* keyOpts,
                     int32_t keyOptsLen, uint32_t opts);
int32_t VA_AamRead(VA_HANDLE h, char* buf, int32_t size, const char* key, int32_t keyLen);
int32_t VA_AamReadLast(VA_HANDLE h, char* buf, int32_t size, const char* key,
                       int32_t keyLen);
int32_t VA_AamReadKG(VA_HANDLE h, char* buf, int32_t size);
int32_t VA_AamReadKGP(VA_HANDLE h, char* buf, int32_t size);
int32_t VA_AamWrite(VA_HANDLE h, const char* buf, int32_t len);
int32_t VA_AamUpdate(VA_HANDLE h, const char* buf, int32_t len);
int32_t VA_AamInsert(VA_HANDLE h);
int32_t VA_AamDelete(VA_HANDLE h);
int32_t VA_AamDeleteKey(VA_HANDLE h);
int32_t VA_AamClose(VA_HANDLE h);
/* ---- AAM files (end) ----------------------------------------------- */

/* ---- Files by name ------------------------------------------------- */
/* Names are expanded ($NAME) first; 1, -1 no memory, -17 the name cannot be
 * expanded, or an error number. A rename that copied the file but could not
 * remove the old name gives -80. */
int32_t VA_Erase(const char* name, int32_t len);
int32_t VA_Rename(const char* oldName, int32_t oldLen, const char* newName, int32_t newLen);
int32_t VA_CopyFile(const char* from, int32_t fromLen, const char* to, int32_t toLen);

/* ---- FILEPI -------------------------------------------------------- */
/* handles: open handles of any kind, ended by 0. Every handle must be open
 * (else -5, and nothing is held); exclusively opened files need no lock.
 * 1, -153 while a FILEPI is active, or an error number. */
int32_t VA_FilePI(const VA_HANDLE* handles);
/* 0 when no FILEPI is active, 1, or an error number. */
int32_t VA_FilePIEnd(void);

/* ---- Utilities ----------------------------------------------------- */
/* A command text of the SORT, INDEX or AAMDEX utility and, optionally, the
 * address of a data manager (used when both pointer and length are given).
 * 1, -1 no memory, or the error number of the utility's result. */
int32_t VA_Sort(const char* cmd, int32_t cmdLen, const char* manager, int32_t managerLen);
int32_t VA_Index(const char* cmd, int32_t cmdLen, const char* manager, int32_t managerLen);
int32_t VA_Aamdex(const char* cmd, int32_t cmdLen, const char* manager, int32_t managerLen);

/* ---- Options ------------------------------------------------------- */
/* Even selectors read an option, odd selectors set it (0 on success). */
#define VA_CFG_API4        0u   /* flags: read 0 or 1, set 1 by any non-zero value */
#define VA_CFG_CHKDRN      2u
#define VA_CFG_COPYSIZE    4u   /* the COPYFILE block size; a set takes > 1024 */
#define VA_CFG_NONAMECONV  6u
#define VA_CFG_EOR         8u   /* 1/2 CR, 3/4 LF, 5/6 CR LF, 7/8 LF CR; odd: auto-detect */
#define VA_CFG_LOWERNAMES 10u
#define VA_CFG_OPT8       12u
#define VA_CFG_NODUP      14u
#define VA_CFG_OPT3       16u
#define VA_CFG_OPT5       18u
#define VA_CFG_API2       20u
#define VA_CFG_DM_OPEN    22u   /* texts: buffer and length */
#define VA_CFG_DM_PREP    24u
#define VA_CFG_DM_ALT     26u
#define VA_CFG_PATH       28u
#define VA_CFG_AAMUPPER   30u   /* 256 bytes */
#define VA_CFG_PREP87     32u
#define VA_CFG_CLEARONOVER 34u
#define VA_CFG_PRE87B    100u
/* The option's value, a length, 0, or -102 bad EOR number, -103 unknown
 * selector, -104 buffer missing or of the wrong length, -105 no memory,
 * -106 text longer than the buffer or address refused, -107 size too small.
 * Does not change the number VA_GetErrorSubCode gives. */
int32_t VA_Config(uint32_t selector, uint32_t value, char* buffer, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* ZADADEZAD_VA_API_H */
