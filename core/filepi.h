// FILEPI: a group of open files held against other processes for a few
// statements, each locked as a whole (or, in record-locking mode, by its
// index lock) in one pass; and the UNLOCK statement of text files.
//
// The host links the FCBs through their FILEPI links into the per-user list
// and calls FhFilepi. A pass either locks every file of the list or releases
// what it took before it waits or fails, so two processes that hold
// overlapping groups never keep each other's files while they wait.
#pragma once
#include <cstdint>

#include "core/fcb.h"

extern "C" {
// 0; -3 a file is busy and wait is 0; A02, A03, U41; or the status of the
// data manager or the host's SQL layer.
uint32_t FhFilepi(uint8_t wait, uint8_t allowRecordLocking);
// Releases the group: 0.
uint32_t FhUnFilepi(void);
// 0 when an FCB of the FILEPI list before stop (anywhere when stop is null)
// holds the same file as fcb; -1 otherwise.
int32_t FhChkLst(FCB* fcb, FCB* stop);
// Takes a closing FCB out of the FILEPI list: 0.
uint32_t FhFilepiRemoveFcb(FCB* fcb);
// UNLOCK: releases the record locks an FCB lists.
uint32_t FhUnlock(FCB* fcb);

// The host's SQL layer for SQL-routed FCBs.
uint32_t FhSqlFilepi(FCB* f);
uint32_t FhSqlUnFilepi(FCB* f);
uint32_t FhSqlUnlockD(FCB* f);
}

namespace zad {

// The FILEPI requests of the data-manager client. The client installs them;
// without them an FCB with a connection answers I81 (it cannot exist in a
// build without the client).
struct FilepiRemoteOps {
  // Locks the group of FCBs of first's connection that follows it in the
  // list; *last receives the last FCB of the group. 0, -3 busy, or a status.
  uint32_t (*filepi)(FCB* first, FCB** last, uint8_t firstOfPass, uint8_t allow);
  uint32_t (*unFilepi)(FCB* f);
  uint32_t (*unlockD)(FCB* f);
};
void FilepiSetRemoteOps(const FilepiRemoteOps* ops);

// What FILEPI and the end of a transaction ask of the engine of an index
// kind for one of its FCBs. The engines install theirs; either may be null.
struct IndexFileHooks {
  // The file was just locked as a whole for a group: bring what the
  // descriptor caches of the index up to date. 0 or an engine error.
  int32_t (*lockedCheck)(FCB* f);
  // A commit failed: the next access reads the index's control area again.
  void (*forgetControl)(FCB* f);
};
void SetIndexFileHooks(uint16_t kind, const IndexFileHooks* hooks);
const IndexFileHooks* IndexFileHooksFor(const FCB* f);

// Reorders a list linked through `link`: every FCB without a data-manager
// connection first, in its order, then the FCBs of each connection together,
// the connections in the order they first appear. The new head.
FCB* GroupByConnection(FCB* head, FCB* FCB::*link);

// The end of a FILEPI, a commit or a rollback lets other users of a host
// that sets the hand-off count (slot 80) have their turn: the start-up
// state word counts down and, at 0, the process sleeps briefly and reloads it.
void HandOff();

}  // namespace zad
