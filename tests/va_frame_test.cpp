// The frame of the VA_ calls: the error table and result mapping, the utility
// error conversion, the handle lists and the handle calls before the start,
// and the stand-alone start-up with its blocks and defaults.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/va_fixture.h"

using namespace zad::va;
using VaFrame = zadtest::VaTest;

// The index is read as two hex digits, and each must be a decimal digit to give a number: 0x60 is
// 6 and 0, so -60, while 0x1B has 11 as its low digit and gives 0. The 154 entries run up to 0x99,
// the last index that can hold two decimal digits.
TEST(VaErrTbl, EveryEntry) {
  // Two decimal digits give their negative value, every other byte 0.
  for (int i = 0; i < 154; ++i) {
    int hi = i >> 4, lo = i & 15;
    int want = (hi <= 9 && lo <= 9) ? -(10 * hi + lo) : 0;
    EXPECT_EQ(ErrTbl[i], want) << "index " << i;
  }
  EXPECT_EQ(ErrTbl[0x05], -5);
  EXPECT_EQ(ErrTbl[0x60], -60);
  EXPECT_EQ(ErrTbl[0x99], -99);
  EXPECT_EQ(ErrTbl[0x1B], 0);
  EXPECT_EQ(ErrTbl[0x0A], 0);
}

// The high byte, the class, plays no part: 0x4905 and 0x0001 go by 05 and 01 to -5 and -1. Low
// bytes such as 0xA0 and 0xFF lie past the 154 entries of ErrTbl, so they must give 0 without a
// table read. A result of 0 thus does not mean success by itself: 0x4900 gives 0 too.
TEST(VaErrTbl, MapErrDropsTheClassAndMapsTheDigits) {
  struct Case { uint32_t code; int32_t want; } cases[] = {
      {0, 0},          {0x4905, -5},  {0x4960, -60}, {0x5509, -9}, {0x411B, 0},
      {0x41A0, 0},     {0x49FF, 0},   {0x4199, -99}, {0x5533, -33}, {0x4900, 0},
      {0x0001, -1},    {0x8B, 0},
  };
  for (auto c : cases) EXPECT_EQ(MapErr(c.code), c.want) << std::hex << c.code;
}

// CvtSortErr gives an index into ErrTbl, not the caller's number, so a result takes two steps:
// -158 becomes 0x08, and ErrTbl[0x08] is -8. Several engine results share one index, and the
// positive 1 ends as the negative -13 like -2 and -171.
TEST(VaErrTbl, CvtSortErr) {
  struct Case { int32_t r; uint16_t digits; int32_t va; } cases[] = {
      {-158, 0x08, -8}, {-157, 0x08, -8}, {-150, 0x08, -8}, {-8, 0x08, -8},
      {-156, 0x11, -11}, {-138, 0x11, -11}, {-153, 0x09, -9}, {-9, 0x09, -9},
      {-140, 0x03, -3}, {-120, 0x03, -3}, {-117, 0x03, -3}, {-110, 0x03, -3},
      {-101, 0x03, -3}, {-106, 0x04, -4}, {-5, 0x02, -2},   {-4, 0x02, -2},
      {-3, 0x02, -2},   {1, 0x13, -13},   {-2, 0x13, -13},  {-171, 0x13, -13},
  };
  for (auto c : cases) {
    EXPECT_EQ(CvtSortErr(c.r), c.digits) << c.r;
    EXPECT_EQ(ErrTbl[CvtSortErr(c.r)], c.va) << c.r;
  }
}

TEST_F(VaFrame, HandleCallsBeforeTheStartNeitherStartNorCrash) {
  char buf[16] = "x";
  // A value other than 0, so that the sub code of 0 expected below cannot be a 0 that happened to
  // be in errno.
  errno = 42;
  EXPECT_EQ(VA_TxtRead(12345, buf, sizeof buf, -1), kVaBadHandle);
  EXPECT_EQ(ZadAdezadActive, 0);
  EXPECT_EQ(pGlobalFhData, nullptr);
  EXPECT_EQ(VA_GetErrorSubCode(), 0);
  EXPECT_EQ(VA_TxtWrite(0, "ab", 2, -1), kVaBadHandle);
  EXPECT_EQ(VA_TxtClose(-7), kVaBadHandle);
  EXPECT_EQ(VA_GetFilePosit(1, 0), kVaBadHandle);
  // The address of a real, readable buffer is refused as well: a handle is valid by being in a
  // list, not by pointing at memory.
  EXPECT_EQ(VA_RepositFile(reinterpret_cast<intptr_t>(buf), 0, 0), kVaBadHandle);
  EXPECT_EQ(ZadAdezadActive, 0);
  EXPECT_STREQ(buf, "x");  // a bad handle touches no buffer
}

// Link appends at the end, and each kind has its own list: FindDBlk looks among the Txt handles,
// FindIBlk among the Isi ones and FindABlk among the Aam ones. The handles here live on the stack,
// so they must be unlinked before the test returns or the lists would keep dangling pointers.
TEST_F(VaFrame, HandleListsKeepTheOrderOfOpening) {
  VaHandle a{}, b{}, c{};
  Link(VaKind::Txt, &a);
  Link(VaKind::Txt, &b);
  Link(VaKind::Isi, &c);
  EXPECT_EQ(gVaFirstTxt, &a);
  EXPECT_EQ(a.link, &b);
  EXPECT_EQ(FindDBlk(reinterpret_cast<intptr_t>(&b)), &b);
  // A handle of another list is not a handle of this one.
  EXPECT_EQ(FindDBlk(reinterpret_cast<intptr_t>(&c)), nullptr);
  EXPECT_EQ(FindIBlk(reinterpret_cast<intptr_t>(&c)), &c);
  EXPECT_EQ(FindABlk(reinterpret_cast<intptr_t>(&c)), nullptr);
  // An address inside a handle is no handle.
  EXPECT_EQ(FindDBlk(reinterpret_cast<intptr_t>(&a) + 8), nullptr);
  // Taking out the first handle must move the list head on to the second, or b would be lost with
  // a.
  Unlink(VaKind::Txt, &a);
  EXPECT_EQ(gVaFirstTxt, &b);
  EXPECT_EQ(FindDBlk(reinterpret_cast<intptr_t>(&a)), nullptr);
  Unlink(VaKind::Txt, &b);
  Unlink(VaKind::Isi, &c);
  EXPECT_EQ(gVaFirstTxt, nullptr);
  EXPECT_EQ(gVaFirstIsi, nullptr);
}

// After the start the error cell is errno itself, so the 13 stands for an old error. The lookup
// fails, yet the sub code read afterwards must be 0 and not that leftover.
TEST_F(VaFrame, FindClearsTheErrorCell) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  errno = 13;
  EXPECT_EQ(FindABlk(99), nullptr);
  EXPECT_EQ(VA_GetErrorSubCode(), 0);
}

TEST_F(VaFrame, StartFillsTheGlobalBlock) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  EXPECT_EQ(ZadAdezadActive, 1);
  EXPECT_EQ(pGlobalFhData, &gVaGlobal);
  EXPECT_EQ(pGlobalU, &gVaUser);
  GlobalFhData& g = gVaGlobal;
  EXPECT_EQ(g.errCell, &errno);
  EXPECT_EQ(g.envLookup, &OsGetEnv);
  EXPECT_EQ(g.recordReader, &ReadLst);
  EXPECT_EQ(g.remoteReader, &RemoteReadLst);
  EXPECT_EQ(g.recordWriter, &WriteLst);
  EXPECT_EQ(g.clearOnOver, &ClearOnOver);
  EXPECT_EQ(g.listPack5, &CompReadLst);
  EXPECT_EQ(g.listPack6, &CompWriteLst);
  EXPECT_EQ(g.closeCheck, &ChkFileList);
  EXPECT_EQ(g.eventCheck, &OsCheckForEventFnc);
  EXPECT_EQ(g.nameXlat, &GetMsgFileName);
  EXPECT_EQ(g.dmNameXlat, &XlatMfdFileName);
  // No print streams, no information callback, no XML list callbacks.
  EXPECT_EQ(g.printOpen, nullptr);
  EXPECT_EQ(g.infoCallback, nullptr);
  EXPECT_EQ(g.printPut, nullptr);
  EXPECT_EQ(g.printFlush, nullptr);
  EXPECT_EQ(g.printClose, nullptr);
  EXPECT_EQ(g.xmlListRead, nullptr);
  EXPECT_EQ(g.xmlListWrite, nullptr);
  EXPECT_EQ(g.internalCwd, nullptr);
  EXPECT_EQ(g.optNoShareNFDefault, 1);
  EXPECT_EQ(g.fileLockStart, 0u);
  // The largest signed 64-bit value, so the range from 0 covers any file offset. The index lock
  // offset below is two less and so still a valid signed offset.
  EXPECT_EQ(g.fileLockLen, 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(g.indexLockOffset, 0x7FFFFFFFFFFFFFFDull);
  EXPECT_EQ(g.recordLockBase, 0u);
  // Both bits of the mask must be on; comparing with the mask rather than with the whole word lets
  // other options be set.
  EXPECT_EQ(g.options & 0x8200u, 0x8200u);
  EXPECT_EQ(g.startupState, 1u);
  EXPECT_EQ(g.scratchSector, g.scratch);
  EXPECT_EQ(g.apiOptions & kApiPre87B, 0u);
  EXPECT_EQ(TempBuffPtr, TempBuff);
  EXPECT_EQ(NetDescriptor[0], 1);
  EXPECT_EQ(NetDescriptor[1], 0);
  EXPECT_EQ(NetDescriptor[2], 20);
  EXPECT_EQ(NetDescriptor[3], 20);
  // The exported names are the library's own objects.
  EXPECT_EQ(&globalFhData, &gVaGlobal);
  EXPECT_EQ(U, &ud);
  EXPECT_EQ(ZadAdezadActive, 1);
}

TEST_F(VaFrame, StartGivesNamesASeparatorAndDefaultExtensions) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  UserData& u = gVaUser;
  EXPECT_EQ(u.extSeparator, '.');
  EXPECT_STREQ(u.defaultExt[0], "txt");
  EXPECT_STREQ(u.defaultExt[1], "isi");
  EXPECT_STREQ(u.defaultExt[2], "aam");
  EXPECT_STREQ(u.defaultExt[4], "prt");
}

TEST_F(VaFrame, StartMakesTheIniNameAbsolute) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The expected directory comes from getcwd and not from the fixture's path, since the two can
  // differ when the temporary directory is reached through a symbolic link.
  EXPECT_EQ(std::string(gIniName), std::string(cwd) + "/dizuzeru.ini");
}

TEST_F(VaFrame, Pre87BFromTheEnvironment) {
  struct Case { const char* value; bool on; } cases[] = {
      {"on", true}, {"ON", true}, {"On", true}, {"off", false}, {"1", false}, {"", false}};
  for (auto c : cases) {
    // Without this the second and later rounds would find the library started, and the new value
    // would not be read. The restart must also clear the bit: "off" comes right after "On", which
    // had set it.
    ZadAdezadActive = 0;
    setenv("VA_PRE87B", c.value, 1);
    ASSERT_EQ(ZadAdezadInit(), 0);
    EXPECT_EQ((gVaGlobal.apiOptions & kApiPre87B) != 0, c.on) << c.value;
  }
}

// The linked handle and the transLevel of 3 are marks that show whether the second call filled the
// blocks or reset the lists again. Both are taken back at the end, as the handle is on the stack
// and TearDown runs FhTransCleanup on the same global block.
TEST_F(VaFrame, ASecondCallLeavesAStartedLibraryAlone) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  VaHandle h{};
  Link(VaKind::Txt, &h);
  gVaGlobal.transLevel = 3;
  EXPECT_EQ(ZadAdezadInit(), 0);
  EXPECT_EQ(gVaGlobal.transLevel, 3);
  EXPECT_EQ(gVaFirstTxt, &h);
  Unlink(VaKind::Txt, &h);
  gVaGlobal.transLevel = 0;
}

TEST_F(VaFrame, ReadListOverTheCallersBuffer) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  char buf[10];
  memset(buf, 'x', sizeof buf);
  ReadList l;
  BuildReadList(l, buf, sizeof buf);
  IoWord* w = l.list();
  EXPECT_EQ(w[0], reinterpret_cast<IoWord>(buf));
  // One less than the 10 bytes given, which keeps a byte for the closing NUL.
  EXPECT_EQ(w[1], 9u);
  EXPECT_EQ(w[2], kIoEnd);
  EXPECT_EQ(buf[0], 0);  // cleared before the statement
  // A mode word goes in front (AAM reads).
  BuildReadList(l, buf, sizeof buf, 3);
  EXPECT_EQ(l.list()[0], 3u);
  EXPECT_EQ(l.list()[1], reinterpret_cast<IoWord>(buf));
  // No buffer, or one below 2: the one-byte dummy buffer.
  for (int size : {1, 0, -4}) {
    BuildReadList(l, buf, size);
    EXPECT_EQ(l.list()[0], reinterpret_cast<IoWord>(DummyBuffer));
    EXPECT_EQ(l.list()[1], 0u);
  }
  BuildReadList(l, nullptr, 100);
  EXPECT_EQ(l.list()[0], reinterpret_cast<IoWord>(DummyBuffer));
  // VA_PRE87B leaves the first byte alone.
  gVaGlobal.apiOptions |= kApiPre87B;
  // The byte is set again because the earlier builds cleared it. The option takes effect although
  // it was set after the start, so BuildReadList looks at it on each call.
  buf[0] = 'q';
  BuildReadList(l, buf, sizeof buf);
  EXPECT_EQ(buf[0], 'q');
}

// A write passes its full length, 3 for "abc", where a read list holds back one byte. The last
// word is the end mark the caller chose, so one builder serves statements that end and those that
// stay open.
TEST_F(VaFrame, WriteListNeedsABufferOfTwoOrMore) {
  IoWord w[3];
  EXPECT_FALSE(BuildWriteList(w, nullptr, 10, kIoEnd));
  EXPECT_FALSE(BuildWriteList(w, "a", 1, kIoEnd));
  EXPECT_FALSE(BuildWriteList(w, "a", -3, kIoEnd));
  ASSERT_TRUE(BuildWriteList(w, "abc", 3, kIoKeepOpen));
  EXPECT_EQ(w[1], 3u);
  EXPECT_EQ(w[2], kIoKeepOpen);
}

// A name may have 499 characters, which with its NUL takes 500 bytes, so two of the longest names
// fill the 1000 bytes of buffer exactly. The second name starts right after the NUL of the first:
// "data" takes 0 to 4, and "index" begins at 5.
TEST_F(VaFrame, NamesLongerThanTheBuffersAreRefused) {
  std::string n499(499, 'a'), n500(500, 'a');
  EXPECT_EQ(CopyNames(n499.data(), 499), 0);
  EXPECT_EQ(std::string(buffer), n499);
  EXPECT_EQ(CopyNames(n500.data(), 500), kVaBadName);
  EXPECT_EQ(CopyNames("abc", -1), kVaBadName);
  EXPECT_EQ(CopyNames(nullptr, 3), kVaBadName);
  EXPECT_EQ(CopyNames("data.txt", 4, "index.isi", 5), 0);
  EXPECT_STREQ(buffer, "data");
  EXPECT_STREQ(buffer + 5, "index");
  EXPECT_STREQ(SecondName(), "index");
  // A NUL inside the first name ends it, and the second name is still the
  // one given, not the rest of the first.
  EXPECT_EQ(CopyNames("ab\0cd", 5, "ix", 2), 0);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_STREQ(SecondName(), "ix");
  EXPECT_EQ(CopyNames(n499.data(), 499, n499.data(), 499), 0);
  EXPECT_EQ(CopyNames(n499.data(), 499, n500.data(), 500), kVaBadName);
}

// When both options are given, fixed wins and the file is not marked compressed. LowerOptions
// drops these format bits and passes the rest on: with 0x40 and 0x4 added, 0x44 is left. The
// handle does not go through FinishOpen here, so the test releases it with FreeHandle.
TEST_F(VaFrame, BeginOpenSetsTheRecordFormatFromTheOptions) {
  struct Case { uint32_t opts; bool fixed, compress; } cases[] = {
      {0, false, false}, {kVaOptFixed, true, false}, {kVaOptCompress, false, true},
      {kVaOptFixed | kVaOptCompress, true, false}};
  for (auto c : cases) {
    VaHandle* h = nullptr;
    ASSERT_EQ(BeginOpen(VaKind::Isi, 64, c.opts, true, "f", 1, nullptr, -1, &h), 0);
    EXPECT_EQ((h->fcb.flagsB & kFbFixed) != 0, c.fixed);
    EXPECT_EQ((h->fcb.flagsA & kFaFileCompressed) != 0, c.compress);
    EXPECT_EQ(h->fcb.context, TypeBlock(h));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(TypeBlock(h)) % 16, 0u);
    // Cleared although fresh memory is never zero.
    EXPECT_EQ(h->fcb.descriptor, 0);
    // The last byte of the 64 asked for, to show that the clearing reaches the end of the type
    // block.
    EXPECT_EQ(static_cast<uint8_t*>(TypeBlock(h))[63], 0);
    EXPECT_EQ(LowerOptions(c.opts | 0x40 | 0x4), 0x44u);
    FreeHandle(h);
  }
}

// The library is started first, so that the failing allocation is the one for the handle and not
// one of the start. h begins as a non-null value to prove that the failure overwrites it with
// null.
TEST_F(VaFrame, BeginOpenWithoutMemoryGivesMinus25) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  VaHandle* h = reinterpret_cast<VaHandle*>(1);
  testhost::FailMallocAt(1);
  EXPECT_EQ(BeginOpen(VaKind::Txt, 0, 0, false, "f", 1, nullptr, -1, &h), kVaNoHandleMemory);
  EXPECT_EQ(h, nullptr);
}

// The three pointers lead into the handle's own memory, as the fcb is a member of it. A failed
// open frees the handle, so FinishOpen must clear them or later calls would follow them into freed
// memory.
TEST_F(VaFrame, FreedHandlesLeaveNoPerUserPointer) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  VaHandle* h = nullptr;
  ASSERT_EQ(BeginOpen(VaKind::Txt, 0, 0, false, "f", 1, nullptr, -1, &h), 0);
  gVaUser.lastErrFcb = &h->fcb;
  gVaUser.lastRecFcb = &h->fcb;
  gVaUser.lastApiFcb = &h->fcb;
  EXPECT_EQ(FinishOpen(VaKind::Txt, h, 0x4903), -3);
  EXPECT_EQ(gVaUser.lastErrFcb, nullptr);
  EXPECT_EQ(gVaUser.lastRecFcb, nullptr);
  EXPECT_EQ(gVaUser.lastApiFcb, nullptr);
  EXPECT_EQ(gVaFirstTxt, nullptr);
}

// Codes of a failed open or close and what the caller sees: an open gives a
// handle or a negative number, a close 1 or a negative number, even for a
// code whose low byte has no number in the table.
struct FailCase { uint32_t code; int32_t want; };
// Codes with two decimal digits go through the table: 0x5533 gives -33. A low byte of 1B has no
// number there but is reported as -11, and the other codes that map to 0 become -80. For 0x4900 a
// plain 0 would be neither a handle nor an error.
constexpr FailCase kFailCases[] = {
    {0x4908, -8}, {0x4903, -3}, {0x5533, -33}, {0x4911, -11},
    {0x001B, -11},  // the data-manager name translation refused the name
    {0x411B, -11}, {0x4900, -80}, {0x49FF, -80}, {0x0800, -80}, {0x008B, -80},
};

TEST_F(VaFrame, AFailedCloseIsReported) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  std::vector<FailCase> cases(std::begin(kFailCases), std::end(kFailCases));
  // Success is added here and not in the shared table, because a close answers code 0 with 1 while
  // an open answers it with a handle.
  cases.push_back({0, 1});
  for (auto c : cases) {
    VaHandle* h = nullptr;
    ASSERT_EQ(BeginOpen(VaKind::Txt, 0, 0, false, "f", 1, nullptr, -1, &h), 0);
    intptr_t hv = FinishOpen(VaKind::Txt, h, 0);
    ASSERT_EQ(hv, reinterpret_cast<intptr_t>(h));
    EXPECT_EQ(FinishClose(VaKind::Txt, h, c.code), c.want) << std::hex << c.code;
    EXPECT_EQ(FindDBlk(hv), nullptr);  // released either way
  }
}

TEST_F(VaFrame, AFailedOpenGivesANegativeNumberAndNoHandle) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  // Measured after the start, so the blocks the library keeps are not counted. The total must be
  // the same after all the failures, which shows that each one freed its handle and type block.
  int64_t live = testhost::LiveBytes();
  for (auto c : kFailCases) {
    VaHandle* h = nullptr;
    ASSERT_EQ(BeginOpen(VaKind::Txt, 0, 0, true, "f", 1, nullptr, -1, &h), 0);
    EXPECT_EQ(FinishOpen(VaKind::Txt, h, c.code), c.want) << std::hex << c.code;
    EXPECT_EQ(gVaFirstTxt, nullptr);
  }
  EXPECT_EQ(testhost::LiveBytes(), live);
}

TEST_F(VaFrame, TheFirstOpenOrPrepareStartsTheLibrary) {
  using OpenFn = VA_HANDLE (*)(const char*, int32_t, uint32_t, uint16_t);
  // VA_TxtOpen has to come first: its last step expects f.txt to be absent, and VA_TxtPrep gets a
  // handle for that name.
  for (OpenFn open : {&VA_TxtOpen, &VA_TxtPrep}) {
    // A start that fails on a configuration keyword: its result comes back
    // unchanged, and nothing is opened.
    std::ofstream(dir / "short.tbl") << std::string(255, 'x');
    WriteIni("[environment]\nQOR_AAMUPPER=short.tbl\n");
    // The first round leaves the library started, and the second function would then skip the
    // start under test.
    ZadAdezadActive = 0;
    EXPECT_EQ(open("f.txt", 5, VA_OPEN_EXCL, 0), kVaKeywordsFailed);
    EXPECT_EQ(ZadAdezadActive, 0);
    EXPECT_EQ(gVaFirstTxt, nullptr);
    EXPECT_NE(access((dir / "f.txt").c_str(), F_OK), 0);
    // The next call starts again.
    WriteIni("");
    VA_HANDLE h = open("f.txt", 5, VA_OPEN_EXCL, 0);
    EXPECT_EQ(ZadAdezadActive, 1);
    // The same missing file separates the two: VA_TxtOpen gives -3 with ENOENT as the sub code,
    // while VA_TxtPrep succeeds and its handle must be closed.
    if (open == &VA_TxtOpen) {
      EXPECT_EQ(h, -3);
      EXPECT_EQ(VA_GetErrorSubCode(), ENOENT);
    } else {
      ASSERT_GT(h, 0);
      EXPECT_EQ(VA_TxtClose(h), 1);
    }
  }
}
