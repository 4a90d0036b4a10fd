// Small operating-system services: whole-file copy, same-file test, host and
// user names, login name and integer-to-text conversion; and the count of
// the system calls that the transaction and lock layers make on data and
// index files.
#pragma once
#include <cstdint>

namespace zad {
// Every transfer, seek, file status and lock call on a data or index file
// adds one; measurements and tests read it before and after an operation.
extern uint64_t gFileSysCalls;
inline void CountSysCall() { ++gFileSysCalls; }

// The size of an open file (counted as a file call): true with *size set.
// Only the size is asked for. A status call that also asks for the file's
// times marks them as seen, and the kernel then gives the file's next write
// a fine-grained time of its own, with an inode update in the journal: a
// writer that asks for the size before each append would pay that on every
// write.
bool OsFileSize(int32_t fd, uint64_t* size);
}  // namespace zad

extern "C" {
int32_t OsCopyFile(const char* source, const char* destination);
// 1 when the two open files are different files, 0 when the same, -1 when the
// status of either cannot be read. Files are the same when both device and
// inode number agree.
int32_t UnixCheckFileByInode(int32_t fd1, int32_t fd2);
void OsSetupTheNames(void);
int32_t FhGetUserName(char* destination, uint32_t size);
char* itoa(int32_t value, char* destination, int32_t base);
uint32_t OsCheckForEvent(uint8_t flag);
uint32_t FhInitForMutiThread(uint8_t flag);
}
