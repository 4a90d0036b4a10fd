// Start-up, the statement prologue, error mapping and the FCB helpers.
#include <cerrno>
#include <cstring>

#include "core/host.h"
#include "core/os.h"
#include "testing/fixture.h"

using namespace zad;
using zadtest::Blocks;

TEST(FhStartup, RefusesWrongVersionAndMissingBlocks) {
  Blocks b;
  // The two globals outlive a single test, so they are cleared first; a pointer left by an earlier
  // start would fail the nullptr checks below.
  pGlobalFhData = nullptr;
  pGlobalU = nullptr;
  EXPECT_EQ(FhStartup(52, b.g.get(), b.u.get()), 1u);
  EXPECT_EQ(pGlobalFhData, nullptr);
  EXPECT_EQ(b.g->startupState, 0u);
  // A null block gives 2, whichever of the two it is, and the block that was passed is not stored
  // either.
  EXPECT_EQ(FhStartup(53, nullptr, b.u.get()), 2u);
  EXPECT_EQ(FhStartup(53, b.g.get(), nullptr), 2u);
  EXPECT_EQ(pGlobalFhData, nullptr);
  EXPECT_EQ(pGlobalU, nullptr);
}

TEST(FhStartup, StoresBlocksAndInstallsHooks) {
  Blocks b;
  ASSERT_EQ(FhStartup(53, b.g.get(), b.u.get()), 0u);
  EXPECT_EQ(pGlobalFhData, b.g.get());
  EXPECT_EQ(pGlobalU, b.u.get());
  EXPECT_EQ(b.g->startupState, 1u);
  EXPECT_EQ(b.g->logWrite, &FhWriteToLogFncX);
  EXPECT_EQ(b.g->debugShow, &FhShowDebugDataFncX);
  EXPECT_EQ(b.g->scratchSector, b.g->scratch);
  // Names set by the host are kept.
  EXPECT_STREQ(b.g->hostName, "testhost");
  EXPECT_STREQ(b.g->userName, "tester");
}

// Only its address matters: it differs from the library's own log hook, so a replaced hook would
// show.
void HostLog() {}

TEST(FhStartup, KeepsHostHooks) {
  Blocks b;
  b.g->logWrite = HostLog;
  // A null hook counts as the host's choice. It stays null after start-up instead of being filled
  // with FhShowDebugDataFncX.
  b.g->debugShow = nullptr;
  ASSERT_EQ(FhStartup(53, b.g.get(), b.u.get()), 0u);
  EXPECT_EQ(b.g->logWrite, &HostLog);
  EXPECT_EQ(b.g->debugShow, nullptr);
}

TEST(FhStartup, FillsMissingNames) {
  Blocks b;
  b.g->hostName = nullptr;
  b.g->userName = nullptr;
  ASSERT_EQ(FhStartup(53, b.g.get(), b.u.get()), 0u);
  ASSERT_NE(b.g->hostName, nullptr);
  EXPECT_GT(strlen(b.g->hostName), 0u);
  // userName may still be null after a successful start, so it is tested before it is freed, while
  // hostName must have been filled. The test releases both with OsFree.
  if (b.g->userName) OsFree(b.g->userName);
  OsFree(b.g->hostName);
}

TEST(FhStartup, NamesStayEmptyWhenMemoryRunsOut) {
  Blocks b;
  b.g->hostName = nullptr;
  b.g->userName = nullptr;
  // Running out of memory for the names does not fail the start: the result is still 0 and both
  // pointers stay null.
  testhost::FailMallocFrom(1);
  ASSERT_EQ(FhStartup(53, b.g.get(), b.u.get()), 0u);
  testhost::Reset();
  EXPECT_EQ(b.g->hostName, nullptr);
  EXPECT_EQ(b.g->userName, nullptr);
}

class Fcbs : public zadtest::LibTest {};

TEST_F(Fcbs, InitEorTable) {
  // Types 0 to 3 stand for CR, CR LF, LF and LF CR. A one-byte mark has 0 as its second byte and a
  // length of 1.
  struct Case { uint8_t type, b0, b1, len; } cases[] = {
      {0, 13, 0, 1}, {1, 13, 10, 2}, {2, 10, 0, 1}, {3, 10, 13, 2}};
  for (auto c : cases) {
    FCB f{};
    f.eorType = c.type;
    InitEor(&f);
    EXPECT_EQ(f.eorBytes[0], c.b0) << int(c.type);
    EXPECT_EQ(f.eorBytes[1], c.b1) << int(c.type);
    EXPECT_EQ(f.eorLen, c.len) << int(c.type);
  }
  // Type 4 is outside the table, so InitEor must leave the fields alone. The preset 7 and 9 match
  // no table row, so an overwrite would show.
  FCB f{};
  f.eorType = 4;
  f.eorBytes[0] = 7;
  f.eorLen = 9;
  InitEor(&f);
  EXPECT_EQ(f.eorBytes[0], 7);
  EXPECT_EQ(f.eorLen, 9);
}

TEST_F(Fcbs, InitFcbCopiesLockGeometry) {
  // Four different values, so that a field copied from the wrong source is noticed.
  g()->fileLockStart = 11;
  g()->fileLockLen = 22;
  g()->indexLockOffset = 33;
  g()->recordLockBase = 44;
  FCB f{};
  FhInitFcb(&f);
  EXPECT_EQ(f.fileLockStart, 11u);
  EXPECT_EQ(f.fileLockLen, 22u);
  EXPECT_EQ(f.indexLockOffset, 33u);
  EXPECT_EQ(f.recordLockBase, 44u);
}

TEST_F(Fcbs, IOErrMapping) {
  // The level matters for 101 alone: it gives kErrTransaction at level 1 but kErrOther at level 0.
  // 100 stays kErrOther even at level 1, and ENOSPC is kErrIo at both.
  struct Case { int err; uint8_t level; uint16_t code; } cases[] = {
      {ENOENT, 0, kErrNotFound}, {EIO, 0, kErrIo},      {EFBIG, 0, kErrIo},
      {ENOSPC, 0, kErrIo},       {ENOSPC, 1, kErrIo},   {EBADF, 0, kErrNotOpen},
      {EACCES, 0, kErrAccess},   {EROFS, 0, kErrAccess}, {ENOTDIR, 0, kErrBadName},
      {EISDIR, 0, kErrBadName},  {ENFILE, 0, kErrTooManyFiles},
      {EMFILE, 0, kErrTooManyFiles}, {EPERM, 0, kErrOther}, {101, 1, kErrTransaction},
      {101, 0, kErrOther},       {100, 1, kErrOther}};
  for (auto c : cases) {
    blocks.err = c.err;
    g()->transLevel = c.level;
    EXPECT_EQ(FhIOErr(), c.code) << c.err << " level " << int(c.level);
  }
  // The last case leaves the level at 1, so it is put back.
  g()->transLevel = 0;
}

TEST_F(Fcbs, LastErrorNameIsCutAt240) {
  std::string longName(300, 'x');
  // Index 239 is the last character that fits. The 'y' there makes a cut one character too early
  // visible among the equal 'x' characters.
  longName[239] = 'y';
  FhMoveNameToUFcbName(kNoFcb, longName.c_str());
  const HostString240& s = u()->lastErrName;
  EXPECT_EQ(s.type, ' ');
  EXPECT_EQ(s.capacity, 240u);
  EXPECT_EQ(s.start, 1u);
  EXPECT_EQ(s.length, 240u);
  EXPECT_EQ(std::string(s.text, 240), longName.substr(0, 240));
}

TEST_F(Fcbs, LastErrorNameSources) {
  FCB f{};
  char fname[] = "/data/file.dat";
  f.name = fname;
  FhMoveNameToUFcbName(&f, "other");  // the FCB's name wins
  EXPECT_EQ(std::string(u()->lastErrName.text, u()->lastErrName.length), fname);
  FCB unnamed{};
  FhMoveNameToUFcbName(&unnamed, "given");
  EXPECT_EQ(std::string(u()->lastErrName.text, u()->lastErrName.length), "given");
  // An empty name sets start to 0, where a stored name has start 1; a null name also leaves type 0
  // instead of the blank.
  FhMoveNameToUFcbName(&unnamed, "");
  EXPECT_EQ(u()->lastErrName.start, 0u);
  EXPECT_EQ(u()->lastErrName.length, 0u);
  FhMoveNameToUFcbName(&unnamed, nullptr);
  EXPECT_EQ(u()->lastErrName.type, 0);
}

TEST_F(Fcbs, PrologueOrder) {
  uint16_t err = 0;
  FCB closed{};
  // A zeroed FCB is not open, and stays the last-error FCB.
  EXPECT_EQ(Prologue(&closed, Stmt::Read, &err), Route::Error);
  EXPECT_EQ(err, kErrNotOpen);
  EXPECT_EQ(u()->lastErrFcb, &closed);
  // A null FCB is reported like a closed one, with kErrNotOpen.
  EXPECT_EQ(Prologue(nullptr, Stmt::Read, &err), Route::Error);
  EXPECT_EQ(err, kErrNotOpen);

  FCB f{};
  f.descriptor = 5;
  f.mode = kModeRead;
  EXPECT_EQ(Prologue(&f, Stmt::Write, &err), Route::Error);
  EXPECT_EQ(err, kErrReadOnly);
  EXPECT_EQ(Prologue(&f, Stmt::Read, &err), Route::Local);

  // With a transaction open, a writing statement on an FCB outside it fails.
  f.mode = kModeShare;
  g()->transLevel = 1;
  EXPECT_EQ(Prologue(&f, Stmt::Write, &err), Route::Error);
  EXPECT_EQ(err, kErrTransaction);
  // Either flag lets the write through at level 1. With both clear, a Stmt::NoTrans statement
  // still passes, so the refusal depends on the statement kind as well as on the FCB.
  f.flagsG = kFgNoTrans;
  EXPECT_EQ(Prologue(&f, Stmt::Write, &err), Route::Local);
  f.flagsG = kFgInTrans;
  EXPECT_EQ(Prologue(&f, Stmt::Write, &err), Route::Local);
  f.flagsG = 0;
  EXPECT_EQ(Prologue(&f, Stmt::NoTrans, &err), Route::Local);
  g()->transLevel = 0;

  f.mode = kModeShare | kModeSql;
  EXPECT_EQ(Prologue(&f, Stmt::Read, &err), Route::Sql);
  // Any non-null pointer will do here; it is f itself, not a real connection. The mode still has
  // kModeSql set, so this shows that conn is decided before the SQL route.
  f.conn = reinterpret_cast<FileManagerConn*>(&f);
  EXPECT_EQ(Prologue(&f, Stmt::Read, &err), Route::Remote);
  EXPECT_EQ(u()->lastErrFcb, &f);
  // Prologue leaves lastErrFcb set even when it succeeds. StmtDone(0) clears it and hands the 0
  // back.
  EXPECT_EQ(StmtDone(0), 0);
  EXPECT_EQ(u()->lastErrFcb, nullptr);
}

TEST_F(Fcbs, CompressionBuffer) {
  EXPECT_EQ(FhPtrCompressionSetup(4096), 1u);
  EXPECT_NE(g()->compressBuf, nullptr);
  EXPECT_EQ(g()->compressBufSize, 4096u);
  // The failed request for 100 bytes also costs the 4096-byte buffer: pointer and size are both
  // cleared, so no caller sees an old buffer with a new size.
  testhost::FailMallocAt(1);
  EXPECT_EQ(FhPtrCompressionSetup(100), 0u);
  EXPECT_EQ(g()->compressBuf, nullptr);
  EXPECT_EQ(g()->compressBufSize, 0u);
  EXPECT_EQ(FhPtrCompressionSetup(64), 1u);
  // Size 0 releases the buffer and returns 0, the same value as a failed allocation.
  EXPECT_EQ(FhPtrCompressionSetup(0), 0u);
  EXPECT_EQ(g()->compressBuf, nullptr);
  EXPECT_EQ(testhost::LiveBytes(), 0);
}
