// The transaction I/O layer: the replacements of read, write and seek through
// which every record and sector transfer of the data and index files goes.
// While no transaction is open they are the plain system calls.
#pragma once
#include <cstdint>

struct FCB;

extern "C" {
// Bytes placed in the buffer, 0 at or beyond the (virtual) end of file, -1 on
// failure (the system's errno, or a status number in the host error cell).
int32_t TransRead(int32_t fd, void* buffer, uint32_t n);
// n, or -1 on failure.
int32_t TransWrite(int32_t fd, const void* buffer, uint32_t n);
// whence 0 start, 1 current, 2 end; the new position or -1.
int64_t TransLseek(int32_t fd, int64_t offset, int32_t whence);
void FhTransCleanup(void);
}
