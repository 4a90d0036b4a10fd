// The file requests of the test data manager: text files served from its
// directory through the library's own text engine.
#pragma once
#include <string>
#include <vector>

#include "testing/dataman/codec.h"

namespace dataman {

using ErrorReplyFn = Bytes (*)(uint16_t code, uint32_t detail, const char* text, const std::string& name);
using LogFn = void (*)(const char* fmt, ...);

// Answers one request of the file families: false when the opcode is not one
// of them. Every request it takes is logged as "req <opcode> <hex bytes>".
bool ServeFileOps(const std::string& dir, const Bytes& req, Bytes* reply, ErrorReplyFn error, LogFn log);

// FILEPI over served files: the files of the handles are held as one group
// by the library's own FILEPI, which waits for files that other processes
// hold; handles that name no file open here hold nothing. One group at a
// time: a second is refused. 0 or the code.
uint32_t FilepiServed(const std::vector<uint32_t>& handles, bool allowRecordLocking);
// Releases the group.
void UnFilepiServed();

}  // namespace dataman
