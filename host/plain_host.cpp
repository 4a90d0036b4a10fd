// The plain host over libc that stand-alone programs link: heap memory from
// malloc, abort polling that never aborts, and an SQL file layer that claims
// no file.
#include <cstdlib>

#include "core/host.h"

extern "C" {
uint8_t gNoPrepOrOpenSqlIo = 0;

void* OsMalloc(uint32_t size) { return malloc(size ? size : 1); }
void OsFree(void* p) { free(p); }
void RunSetupIoAbort(uint16_t) {}
uint8_t RunCheckIoAbort(uint16_t) { return 0; }
char* FhSqlIoAddUseOpen(char* name) { return name; }
char* FhSqlIoCheckFileName(char*) { return nullptr; }
}
