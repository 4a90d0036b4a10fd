// The TRANSACTION statement: start a transaction over a list of open files,
// take a savepoint, restore to one, commit in two levels under locks, roll
// back, or report the level.
//
// What a transaction promises: every local write stays in memory (the
// transaction I/O layer) until the commit; the commit first checks that other
// processes did not change what the transaction read or wrote over, then
// writes everything, and a failure that the library detects on the way undoes
// what it wrote. There is no journal: a crash of the process or the machine
// during the apply step can leave part of a commit on disk.
#pragma once
#include <cstdint>

struct FCB;

// The request of FhTransaction: eight words in this order; word 5 holds a
// pointer and is pointer-sized on this platform.
struct TransRequest {
  uint32_t operation;     // 1 commit, 2 level, 3 restore, 4 rollback, 5 savepoint, 6 start
  uint32_t checkFlags;    // commit: bit 0 check every written file and the reads; bit 1 the reads
  uint32_t level;         // out: the level after a savepoint, or the current level (operation 2)
  uint32_t restoreLevel;  // operation 3: 0 means one below the current level
  FCB* list;              // operation 6: the FCBs to start with, linked through transLink
  uint32_t unused;
  uint32_t report;        // operation 2 writes the level only when this is not 0
  uint32_t word8;         // set to 0 when the request arrives
};

constexpr uint32_t kTransOpCommit = 1, kTransOpLevel = 2, kTransOpRestore = 3,
                   kTransOpRollback = 4, kTransOpSave = 5, kTransOpStart = 6;
constexpr uint32_t kTransCheckAll = 0x1, kTransCheckReads = 0x2;

namespace zad {
// Results of the request check and the commit.
constexpr uint32_t kTransUnknownOp = 203;
constexpr uint32_t kTransOpen = 204;
constexpr uint32_t kTransNone = 205;
constexpr uint32_t kTransTooDeep = 206;
constexpr uint32_t kTransNoLevel = 207;
constexpr uint32_t kTransUndoFailed = 209;
constexpr uint8_t kTransMaxLevel = 250;
constexpr uint32_t kTransCommitSeconds = 60;

// The remote transaction calls of the data-manager client. The client
// installs them. Without them no FCB with a connection can take part (start
// and join answer I81), and the calls for the whole transaction have no
// remote files to work on (0).
struct TransRemoteOps {
  uint32_t (*start)(FCB* first, FCB** last);  // the group of first's connection
  uint32_t (*addFcb)(FCB* f);
  uint32_t (*save)();
  uint32_t (*restore)(uint32_t level);
  uint32_t (*commitLevel1)(uint32_t flags, uint32_t seconds);
  uint32_t (*commitLevel2)(uint8_t failed);
  uint32_t (*rollback)();
};
void TransSetRemoteOps(const TransRemoteOps* ops);
// The join of an FCB with a connection (FhTransAddFcb).
uint32_t TransRemoteAddFcb(FCB* f);

// The snapshots of XML files. The XML file engine installs them; without
// them there are no XML FCBs.
struct TransXmlOps {
  uint32_t (*save)(FCB* f);
  uint32_t (*restore)(FCB* f, uint32_t level);
  uint32_t (*commit)(FCB* f);
};
void TransSetXmlOps(const TransXmlOps* ops);
}  // namespace zad

extern "C" {
uint32_t FhTransaction(TransRequest* request);
uint32_t FhTransStart(FCB* list);
uint32_t FhTransSave(void);
uint32_t FhTransRestore(uint32_t level);
uint32_t FhTransCommitLevel1(uint32_t flags, uint32_t seconds);
uint32_t FhTransCommitLevel2(uint8_t failed);
uint32_t FhTransRollback(void);

// The host's SQL layer for SQL-routed FCBs of a transaction.
uint32_t FhSqlTransStart(FCB* f);
uint32_t FhSqlSaveTransaction(FCB* f);
uint32_t FhSqlRestoreTransaction(FCB* f, uint32_t level);
uint32_t FhSqlCommitTransaction(FCB* f);
}
