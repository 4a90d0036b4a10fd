// What the host runtime provides: memory, abort polling and the SQL file layer.
// A runtime host, the plain host in host/ and the test host in testing/ each
// define these symbols; the library only calls them.
// The FhSql statement functions are declared beside the local statements they
// stand in for.
#pragma once
#include <cstdint>

struct FCB;

extern "C" {
void* OsMalloc(uint32_t size);  // null: out of memory; contents undefined
void OsFree(void* p);
void RunSetupIoAbort(uint16_t id);
uint8_t RunCheckIoAbort(uint16_t id);  // non-zero aborts the statement

// Set before every open and prepare is routed: 1 when open-flag bit 21 is set.
extern uint8_t gNoPrepOrOpenSqlIo;
// First step of the ISI and AAM opens: the name to go on with.
char* FhSqlIoAddUseOpen(char* name);
// Null, or where the SQL part of the name begins.
char* FhSqlIoCheckFileName(char* name);
}
