// The test data manager's SQL service: the 0x53xx requests over SQLite
// databases in the served directory.
#pragma once
#include <cstdio>
#include <string>

#include "testing/dataman/codec.h"

namespace dataman {

// Answers an SQL request: false when the opcode is not one of them. Every
// request is logged as "sql <opcode> <details>".
bool ServeSql(const std::string& dir, const Bytes& req, FILE* log, Bytes* reply);

}  // namespace dataman
