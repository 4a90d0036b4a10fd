// Data-manager sessions: logon and logoff with shared connections, keep-alive,
// batched CLOSEs and the shutdown calls.
#pragma once
#include <cstdint>

#include "core/dmname.h"
#include "remote/conn.h"

namespace zad::remote {
// Builds the client information message in the connection's message buffer.
void BuildClientInfo(FileManagerConn* c);
}  // namespace zad::remote

extern "C" {
extern uint8_t gFastDataManagerShutdown;

FileManagerConn* LogonToFileManager(FmanagerInfo* rec, uint32_t* error);
uint32_t LogoffFromFileManager(FileManagerConn* c);
uint32_t FileManagerBufferClose(FileManagerConn* c, uint32_t opcode, uint32_t handle);
uint32_t FileManagerFlushClose(FileManagerConn* c);
void FhCheckKeepAlive(void);
void FhSendKeepAliveToOneDirid(FileManagerConn* c);
void FhSendKeepAliveToAllDirid(void);
void FhSuspendKeepAlive(void);
void FhSuspendKeepAliveLong(uint8_t force);
void FhSuspendKeepAliveClear(void);
uint32_t FhGetKeepAliveTime(void);
int32_t FhGetKeepAliveSuspendCount(void);
void FhDMKeepActiveLogoffEx(uint8_t keep, uint8_t child);
void FhDMKeepActiveLogoff(uint8_t keep);
uint32_t FhResetGlobalData(void);
void FhResetProgramName(void);
uint32_t FhManSendClientInfo(FileManagerConn* c);
}
