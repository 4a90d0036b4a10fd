// What the request builders of every file family share.
#pragma once
#include <cstdint>

#include "core/fcb.h"
#include "core/global.h"
#include "remote/conn.h"

namespace zad::remote {

// A record in a read reply: a 16-bit length and the characters from here.
constexpr uint32_t kRecordOff = 16;
// An open or prepare reply carries the handle, record length and EOR type.
constexpr uint32_t kOpenReplyMin = 21;

void ClearExtText();
// Translates a name with the data-manager name slot into a 300-byte request
// field: I07 for a result of 300 bytes or more.
uint32_t TranslateName(FCB* f, const char* name, uint8_t* field, uint32_t isi, uint32_t aam,
                       uint32_t srvFlags);
// Starts a request on the FCB's connection with its handle in word 3.
uint32_t Begin(FCB* f, uint32_t opcode, uint32_t length);
uint32_t Trip(FCB* f);
uint32_t Simple(FCB* f, uint32_t opcode, uint32_t length);
// Takes an open or prepare reply into the FCB; logs off on failure.
uint32_t TakeOpenReply(FCB* f, FileManagerConn* c, uint32_t expected, uint32_t closeOp);
// Sends the open or prepare request built in the message buffer and takes
// its reply; the connection is logged off on any failure.
uint16_t SendOpen(FCB* f, FileManagerConn* c, uint32_t expected, uint32_t closeOp);
// Logs on for an open and starts its request with the translated name in the
// field at nameOff: the connection, or null with the failure in *err (a
// failed translation logs off again).
FileManagerConn* StartOpen(FCB* f, FmanagerInfo* rec, uint32_t opcode, uint32_t length,
                           uint32_t nameOff, uint32_t isi, uint32_t aam, uint32_t* err);
// Translates the index and data names of a prepare into their request
// fields; a failure logs off and is the result.
uint32_t TranslatePrepNames(FCB* f, FileManagerConn* c, const char* index, uint8_t* indexField,
                            uint32_t isi, uint32_t aam, const char* data, uint8_t* dataField);
// Writes the abort fields when the host has not taken abort polling over.
void PutAbortFields(FCB* f, uint8_t* buf, uint32_t marker, uint32_t idOff, uint32_t pollOff);
// The eleven flag bytes that the ISI and AAM opens and prepares carry one
// after the other from `at`: space-compressed data file, records appended,
// upper-case keys, no duplicate keys, EOR type, host file kind, fixed-length
// records, record-locking mode, wait mode, temporary-lock and single-lock mode.
void PutIndexFlags(const FCB* f, uint8_t* at);
// The open modes Exclusive, ShareNF, Share and Read as four bytes from `at`.
void PutModeBytes(const FCB* f, uint8_t* at);
// The options word of a prepare: the host's 87-layout options become its
// bits 0x2000 (87 layout) and 0x4000 (87B variant, only with the layout).
uint32_t PrepOptions(uint32_t options);
// Packs a read list (slot 7) or a record (slot 8) at listOff, with room for
// (buffer size - reserve) / 4 words; *words gets the words used.
uint32_t PackRead(FCB* f, IoWord* list, uint32_t listOff, uint32_t reserve, uint32_t* words);
uint32_t PackWrite(FCB* f, IoWord* list, uint32_t listOff, uint32_t reserve, uint32_t flag,
                   uint32_t* words);
// Sets the length word and opcode of a request whose body is already written.
void SetFrame(FileManagerConn* c, uint32_t opcode, uint32_t length);
// The longest record of the file: the record length that its open reply gave.
uint16_t MaxRecordLength(const FCB* f);
// The bytes a write list gives the record writer: those of every item up to
// the list's end word.
uint64_t ListRecordBytes(const IoWord* list);
// The record read or written last: a variable-length record's own length,
// at most the longest record, goes into the FCB, where the local statements
// leave it; fixed-length records keep the file's record length.
void SetRecordLength(FCB* f, uint64_t length);
// The length of the record that the read reply in the buffer carries.
uint32_t ReplyRecordLength(const FileManagerConn* c);
// The reply of a read: a record from byte 16 goes into the caller's list.
uint32_t ReadReply(FCB* f, IoWord* list, uint32_t tripResult);
// A read's round trip: with the busy exchange when the host asks reads to wait.
uint32_t WaitingTrip(FCB* f);
// A CLOSE of any family, keep-open and batched forms included.
uint16_t Close(FCB* f, uint32_t opcode, uint32_t arg);

}  // namespace zad::remote
