// Sector transfers between an ISI index file and memory: every read and write
// of the engine goes through here, and through the transaction layer below,
// as positioned transfers. Reads recover from a handle that went bad and
// from an index that another process rebuilt; a per-index cache keeps the
// sectors of the tree (above the control area) by position. Also the hook
// through which the engine writes its verify-log entries.
#pragma once
#include <cstdint>

#include "index/isi/isi_desc.h"

struct IsiCacheChunk;
struct IsiCacheSlot;

// The sector cache of one open index, up to a bound of memory: a table by
// sector number says which entry holds a sector and of which generation;
// the entries' bytes lie in one region apart from it. Emptying the cache moves
// its generation, so that it costs nothing however many sectors it holds.
struct IsiCache {
  uint32_t hits;
  uint32_t misses;
  uint32_t limit;        // most sectors held
  uint32_t count;        // entries made so far (live or stale)
  uint32_t generation;   // entries of an older generation are empty
  uint32_t hand;         // the next entry to recycle once the limit is reached
  uint32_t pageCount;    // pages of the table
  IsiCacheSlot** pages;  // the table, a page for each run of sectors; null where none was needed
  uint32_t reserved;     // sectors the region has room for
  uint8_t* bytes;        // the entries' bytes, entry n at n * 512
  IsiCacheChunk** chunks;
  uint32_t chunkCount;
  uint8_t* ahead;        // the read-ahead buffer
  uint32_t dirty;        // sectors written here and not yet to the file
  int64_t fileEnd;       // the index file's end as last learned; -1 unknown
};

extern "C" {
// Value offered to hosts for the descriptor's cache size; the library does
// not read it.
extern uint32_t gIsiCacheSizeDefault;
}

namespace zad {

// Sectors a cache holds at most when the host asks for no size: 16 MiB of
// sectors, a whole index of several hundred thousand keys.
constexpr uint32_t kIsiCacheDefaultSectors = 32768;
// Sectors read at once on a miss; for an index held alone, which is mostly
// read whole, more.
constexpr uint32_t kIsiReadAhead = 8;
constexpr uint32_t kIsiReadAheadAlone = 64;

// Error kinds of a sector read, shown in the extended error text.
constexpr int32_t kSecReadWhole = 0, kSecReadFailed = 1, kSecReadShort = 2,
                  kSecReadBadHandle = 3, kSecReadSeek = 4;

// Reads readSize bytes at qLFA into the transfer buffer: the bytes read (the
// read size when whole), or -1 with errno set.
int32_t ReadIsiBlock(IsiDescriptor* d);
// One read attempt: the bytes read, or FhIOErr() when it failed outright.
int32_t secread(IsiDescriptor* d, int32_t* kind, uint32_t* value);
// Repeats a short read, on a handle opened again by name when the file seen
// through the old one is too short. The bytes of the final attempt.
int32_t SecReadReopenRetry(IsiDescriptor* d, int32_t kind, uint32_t value, int32_t bytes);
// Writes writeSize bytes from the transfer buffer at qLFA: the bytes written,
// or FhIOErr() when the write failed outright.
int32_t secwrite(IsiDescriptor* d);

// Cache life: IsiStartupCache gives every open a cache (0; 1 when memory
// ran out and the descriptor has none). IsiResetCache empties it, whenever
// another process may have changed the file or a savepoint was restored.
int32_t IsiStartupCache(IsiDescriptor* d);
int32_t IsiShutdownCache(IsiDescriptor* d);
int32_t IsiResetCache(IsiDescriptor* d);
// Asks the processor to bring a tree sector the cache holds (and where the
// cache keeps it) into its caches, for a read about to come; nothing
// otherwise. Nothing is read or changed.
void IsiPrefetchSector(const IsiDescriptor* d, uint32_t lfa);
// The bytes of a tree sector as the cache holds them, in this machine's
// byte order, or null (not held, or a file of the other order). For reads
// asked ahead only: nothing read from them decides a result.
const uint8_t* IsiCachedSector(const IsiDescriptor* d, uint32_t lfa);
// A tree sector at pos that the cache holds, copied into `into` as a read
// of the file would leave it (position, transfer buffer and read size set,
// the read counted): true when served; false when the cache does not hold
// it, with nothing changed, for the read from the file.
bool IsiReadCached(IsiDescriptor* d, uint64_t pos, uint8_t* into);
// The same read of a held sector without the copy: the bytes where the
// cache keeps them, or null with nothing changed. They stay valid only until
// the cache can next change (a read that misses, any write, a reset or a
// flush, so also any lock, unlock or call out): for a reader that is done
// with them before its next transfer.
const uint8_t* IsiReadHeld(IsiDescriptor* d, uint64_t pos);
// Sectors the cache holds now (for tests and measurements).
uint32_t IsiCachedSectors(const IsiDescriptor* d);
// An index held alone (Exclusive) keeps the tree sectors it writes in the
// cache, outside a transaction, and writes them at its flush or close (or
// when the cache needs the room). 0, or -1 with errno when a write failed.
int32_t IsiFlushCache(IsiDescriptor* d);

// Positioned transfers on the index file through the transaction layer,
// the cache kept up to date by the writes: the bytes, or -1 with errno.
int32_t IsiReadAt(IsiDescriptor* d, uint64_t position, void* buffer, uint32_t size);
int32_t IsiWriteAt(IsiDescriptor* d, uint64_t position, const void* buffer, uint32_t size);
// The index file's end (for an index held alone, as its own writes made it,
// some of them still in the cache), or -1 with errno.
int64_t IsiFileEnd(IsiDescriptor* d);

// Records a failed operating-system call: the global block's last
// operating-system error and, outside a transaction, the host's error number
// (inside one the transaction layer has put its status there).
void IsiNoteOsError();
// Sets the global block's extended error text, cut to its 32 characters.
void IsiSetExtError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// True inside a transaction whose failed transfer left a host error number
// above 100: such failures are reported as I27.
bool IsiTransFailure();

// The verify log. Its module installs these functions; while none is
// installed, or while the host's verify option is off, the engine writes no
// entry and checks no tree sector beyond its own bounds checks.
struct IsiVerifyHooks {
  // Opens the log when none is open, then writes the entry.
  int32_t (*openAndLog)(IsiDescriptor* d, const char* text, uint32_t flags);
  // As openAndLog, but silent for a read at 0 that returned a redirect file.
  int32_t (*mfdOpenAndLog)(IsiDescriptor* d, const char* text, uint32_t flags,
                           uint32_t posLow, uint32_t posHigh, uint32_t bytes);
  // Writes the entry when a log is open.
  int32_t (*log)(IsiDescriptor* d, const char* text, uint32_t flags);
  // Writes a title and a hex dump.
  int32_t (*logSector)(IsiDescriptor* d, const char* title, const uint8_t* data, uint32_t length);
  // Structural check of a tree sector: 0 or a check code, *badOffset set.
  int32_t (*verifyTree)(IsiDescriptor* d, const uint8_t* sector, uint32_t posLow,
                        uint32_t posHigh, uint32_t* badOffset);
};
extern IsiVerifyHooks gIsiVerifyHooks;

// Entry flags of the log: 3 full dump, 5 header block without the descriptor.
constexpr uint32_t kIsiLogText = 0, kIsiLogDump = 3, kIsiLogBrief = 5;

bool IsiVerifyActive();
// The deepest failing routine: opens the log and writes a dump with the text.
void IsiLogOpen(IsiDescriptor* d, uint32_t flags, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same for a read at position 0 that may have met a redirect file.
void IsiLogMfd(IsiDescriptor* d, uint64_t position, uint32_t bytes, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// A caller on the way up: one line, only when the log is open.
void IsiLog(IsiDescriptor* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void IsiLogSector(IsiDescriptor* d, const char* title, const uint8_t* data, uint32_t length);
// 0, or the check code with *badOffset set.
int32_t IsiVerifyTree(IsiDescriptor* d, const uint8_t* sector, uint64_t position,
                      uint32_t* badOffset);

}  // namespace zad
