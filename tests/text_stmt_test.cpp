// The text statements: the bytes on disk after UPDATE, DELETE, WEOF and the
// positioning statements, their refusals (each leaving the file intact), the
// prologue, SQL routing, open, prepare and close.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

#include "core/errors.h"
#include "core/lock.h"
#include "testing/records.h"

using namespace zadtest;
using namespace zad;

namespace {

// Fixture for tests that write a small file byte for byte, run statements on it through one or
// more FCBs and compare the file on disk with the bytes expected. The wrappers such as Open, Read,
// Write and Update come from TextTest, while the statements without a wrapper are called directly.
class TextStmt : public TextTest {
 protected:
  // A file of n fixed records "r0  ", "r1  ", ... of length 4 with LF.
  FCB* FixedFile(const std::string& name, int n, uint32_t mode = kOpenExclusive) {
    std::string data;
    // Every record takes five bytes, four of data and the LF, so record k starts at byte 5k; the
    // byte positions in the tests rest on this. n must not exceed 10, since "r10  " would be five
    // characters of data.
    for (int i = 0; i < n; ++i) data += "r" + std::to_string(i) + "  \n";
    Spit(Path(name), data);
    FCB* f = NewFcb(4, true);
    // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value and cannot be
    // used in a method that returns the FCB.
    EXPECT_EQ(Open(f, name, 4 | mode), 0);
    return f;
  }
};

// The same FCB goes through three opens with the prepare argument set. They differ in whether the
// file existed before and whether anything was written before the close.
TEST_F(TextStmt, PrepareThenCloseDeletesOnlyAFileItMade) {
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "new", 4 | kOpenExclusive, true), 0);
  ASSERT_TRUE(Exists(Path("new")));
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_FALSE(Exists(Path("new")));

  // One written record is enough to make the close keep a file that the prepare created.
  ASSERT_EQ(Open(f, "kept", 4 | kOpenExclusive, true), 0);
  ASSERT_EQ(Write(f, kRecNext, "one"), 0);
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_EQ(Slurp(Path("kept")), "one\n");

  // A PREPARE of a file that exists opens it as it is; a CLOSE straight
  // after must not delete it.
  Spit(Path("exists"), "precious\n");
  ASSERT_EQ(Open(f, "exists", 4 | kOpenExclusive, true), 0);
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_EQ(Slurp(Path("exists")), "precious\n");
}

TEST_F(TextStmt, OpenMissingFileNamesIt) {
  FCB* f = NewFcb();
  EXPECT_EQ(Open(f, "missing", kOpenExclusive), kErrNotFound);
  EXPECT_EQ(f->descriptor, 0);
  EXPECT_EQ(u()->lastErrFcb, f);
  // The stored name is built from text and length together, so nothing here depends on a
  // terminating NUL. The search below accepts a directory in front of the name.
  std::string name(u()->lastErrName.text, u()->lastErrName.length);
  EXPECT_NE(name.find("missing"), std::string::npos);
}

TEST_F(TextStmt, CloseForms) {
  FCB* f = NewFcb();
  EXPECT_EQ(FhCloseD(f, 0), 0);  // never opened
  Spit(Path("s"), "x\n");
  ASSERT_EQ(Open(f, "s", 0), 0);
  // The delete request is no error on a Share file: the close succeeds and the file stays. The
  // exclusive open further down shows the same request taking effect.
  ASSERT_EQ(FhCloseD(f, kCloseDelete), 0);  // a Share file is not deleted
  EXPECT_TRUE(Exists(Path("s")));
  ASSERT_EQ(Open(f, "s", kOpenExclusive), 0);
  ASSERT_EQ(FhCloseD(f, kCloseDelete), 0);
  EXPECT_FALSE(Exists(Path("s")));
  EXPECT_EQ(f->descriptor, 0);
}

// Two files of the same size, 772 bytes, differ in how they begin. Size alone must not turn a text
// file into a redirect, so the first one opens and reads as ordinary records.
TEST_F(TextStmt, RedirectFileSizeWithAndWithoutSignature) {
  std::string plain(772, 'a');
  // The LF at index 100 ends a first record of exactly 100 characters, the size checked below.
  plain[100] = '\n';
  Spit(Path("plain772"), plain);
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "plain772", kOpenRead), 0);
  EXPECT_EQ(Read(f, kRecNext).size(), 100u);
  ASSERT_EQ(FhCloseD(f, 0), 0);

  // Starting from all NUL bytes leaves both names copied in below terminated, as only their
  // letters are copied.
  std::string rec(772, '\0');
  const uint8_t sig[8] = {0x38, 0x01, 0x45, 0x02, 0xFF, 0x54, 0xC2, 0x06};
  memcpy(rec.data(), sig, 8);
  rec[8] = 2;
  // The number is stored low byte first: 3934 is 0x0F5E, so byte 10 gets 0x5E and byte 11 gets
  // 0x0F.
  rec[10] = static_cast<char>(3934 & 0xFF);
  rec[11] = static_cast<char>(3934 >> 8);
  memcpy(rec.data() + 12, "dmhost", 6);
  memcpy(rec.data() + 268, "remote.txt", 10);
  Spit(Path("redir"), rec);
  // The data-manager client is not in this build.
  EXPECT_EQ(Open(f, "redir", kOpenRead), kErrDmTransport);
  EXPECT_EQ(f->descriptor, 0);
}

TEST_F(TextStmt, KeepOpenCloseAndReopen) {
  Spit(Path("k"), "a\nb\n");
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "k", kOpenExclusive), 0);
  EXPECT_EQ(Read(f, kRecNext), "a");
  // With this mode set, a close succeeds but leaves the FCB marked as reopenable, and its place in
  // the file survives: "a" was read before the close, so "b" comes next.
  u()->keepOpenMode = 1;
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_TRUE(f->mode & kModeReopenable);
  // The next statement opens the file again and goes on where it was.
  EXPECT_EQ(Read(f, kRecNext), "b");
  EXPECT_FALSE(f->mode & kModeReopenable);
  // The mode must be back at 0 before the last close; only then is the close final, with the
  // descriptor cleared and the buffer released.
  u()->keepOpenMode = 0;
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_EQ(f->descriptor, 0);
  EXPECT_EQ(f->bufferAlloc, nullptr);
}

TEST_F(TextStmt, ClosedFcbGivesI05Everywhere) {
  FCB* f = NewFcb();
  char buf[8];
  // An I/O list is address, length, then kIoEnd. The same list serves reading and writing here, as
  // each statement is expected to be refused for the closed FCB.
  IoWord list[] = {reinterpret_cast<IoWord>(buf), 7, kIoEnd};
  uint64_t a, b;
  EXPECT_EQ(FhTextRead(f, list, 0), kErrNotOpen);
  EXPECT_EQ(FhWriteD(f, list), kErrNotOpen);
  EXPECT_EQ(FhWritabD(f, list), kErrNotOpen);
  EXPECT_EQ(FhUpdateD(f, list, 1), kErrNotOpen);
  EXPECT_EQ(FhDeleteD(f, 0, 0), kErrNotOpen);
  EXPECT_EQ(FhWeofD(f, 0), kErrNotOpen);
  EXPECT_EQ(FhPositEofD(f), kErrNotOpen);
  EXPECT_EQ(FhFpositD(f, 0, 0, &a, &b), kErrNotOpen);
  EXPECT_EQ(FhRepositD(f, 0, 0), kErrNotOpen);
  EXPECT_EQ(FhSetbufD(f, 10, nullptr), kErrNotOpen);
  EXPECT_EQ(u()->lastErrFcb, f);
  // Flush and close are the exceptions: on an FCB that is not open they have nothing to do and
  // report success.
  EXPECT_EQ(FhFlushD(f), 0);
  EXPECT_EQ(FhCloseD(f, 0), 0);
}

TEST_F(TextStmt, ReadOnlyFileRefusesChanges) {
  FCB* f = FixedFile("ro", 3, kOpenRead);
  const std::string before = Slurp(Path("ro"));
  EXPECT_EQ(Write(f, kRecNext, "x"), kErrReadOnly);
  EXPECT_EQ(Writab(f, 1, "x"), kErrReadOnly);
  EXPECT_EQ(Update(f, "x"), kErrReadOnly);
  EXPECT_EQ(FhDeleteD(f, 0, 1), kErrReadOnly);
  EXPECT_EQ(FhWeofD(f, 1), kErrReadOnly);
  // A refused change must leave the FCB usable, so a read by number still works after the five
  // refusals.
  EXPECT_EQ(Read(f, 1), "r1  ");
  EXPECT_EQ(Slurp(Path("ro")), before);
}

TEST_F(TextStmt, WriteAtEndOfFileAppendsAndClearsOver) {
  Spit(Path("app"), "a\n");
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "app", 0), 0);
  uint16_t rc;
  Read(f, kRecNext, &rc);
  // The first read delivers "a"; this second one meets the end and sets over, which the append
  // below has to clear.
  Read(f, kRecNext, &rc);
  ASSERT_EQ(u()->over, 1);
  ASSERT_EQ(Write(f, kRecEof, "b"), 0);
  EXPECT_EQ(u()->over, 0);
  ASSERT_EQ(FhPositEofD(f), 0);
  ASSERT_EQ(Write(f, kRecEof, "c"), 0);
  // The file is compared while f is still open: it was opened as Share, and its writes must be on
  // disk without a flush or close.
  EXPECT_EQ(Slurp(Path("app")), "a\nb\nc\n");
}

TEST_F(TextStmt, WritabNeedsARecordNumber) {
  FCB* f = FixedFile("wt", 2);
  // WRITAB has no notion of a next record; it needs an explicit number, and the refusal leaves the
  // file open for the call below.
  EXPECT_EQ(Writab(f, kRecNext, "x"), kErrWritabNoRecord);
  ASSERT_EQ(Writab(f, 1, "zz"), 0);
  // The file is exclusive, so the written block may still be in the buffer; closing first brings
  // it to disk for the comparison.
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_EQ(Slurp(Path("wt")), "r0  \nzz  \n");
}

TEST_F(TextStmt, WritabOfVariableRecordStaysInItsSlot) {
  Spit(Path("wv"), std::string("abcdefgh\n") + "nextslot\n");
  FCB* f = NewFcb(9);
  ASSERT_EQ(Open(f, "wv", 4 | kOpenExclusive), 0);
  // With record length 9, slot 0 is bytes 0 to 8 and the LF needs the last of them. Eight of the
  // 13 characters fit, and "nextslot" at byte 9 stays untouched.
  ASSERT_EQ(Writab(f, 0, "0123456789ABC"), 0);
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_EQ(Slurp(Path("wv")), "01234567\nnextslot\n");
}

// One UPDATE of a file with LF marks. The mode and end values go to the Update wrapper as they
// are; the cases with mode 2 and end false leave the record open, so its old characters behind the
// new data remain.
struct UpdateCase {
  const char* name;
  bool fixed;
  const char* content;  // the file
  int skip;             // records read before the one updated
  const char* data;     // what UPDATE writes
  uint8_t mode;
  bool end;
  const char* after;    // the file afterwards
};

// UPDATE never moves the records behind it. The one case where the file grows is the last record
// without a mark: "one\nthree" has 9 bytes, and the padded record plus its new LF makes 10.
TEST_F(TextStmt, UpdateInPlace) {
  const UpdateCase cases[] = {
      {"variable shorter", false, "one\nthree\nfive\n", 1, "ab", 1, true, "one\nab   \nfive\n"},
      {"variable longer", false, "one\nthree\nfive\n", 1, "abcdefgh", 1, true,
       "one\nabcde\nfive\n"},
      {"variable same", false, "one\nthree\n", 0, "xyz", 1, true, "xyz\nthree\n"},
      {"variable keeps rest", false, "one\nthree\nfive\n", 1, "TH", 2, false,
       "one\nTHree\nfive\n"},
      {"last without mark", false, "one\nthree", 1, "ab", 1, true, "one\nab   \n"},
      {"fixed shorter", true, "aaaa\nbbbb\ncccc\n", 1, "x", 1, true, "aaaa\nx   \ncccc\n"},
      {"fixed longer", true, "aaaa\nbbbb\ncccc\n", 1, "xxxxxx", 1, true, "aaaa\nxxxx\ncccc\n"},
      {"fixed keeps rest", true, "aaaa\nbbbb\ncccc\n", 1, "x", 2, false, "aaaa\nxbbb\ncccc\n"},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(Path("upd"), c.content);
    FCB* f = NewFcb(c.fixed ? 4 : 80, c.fixed);
    ASSERT_EQ(Open(f, "upd", 4 | kOpenExclusive), 0);
    // The loop runs skip + 1 times, because UPDATE works on the record read last: with skip 1 it
    // reads "one" and then "three", and "three" is replaced.
    for (int i = 0; i <= c.skip; ++i) Read(f, kRecNext);
    ASSERT_EQ(Update(f, c.data, c.mode, c.end), 0);
    // The next sequential read goes on behind the updated record.
    std::string next = Read(f, kRecNext);
    ASSERT_EQ(FhCloseD(f, 0), 0);
    EXPECT_EQ(Slurp(Path("upd")), c.after);
    std::string rest = c.after;
    size_t pos = 0;
    // The expected next record is derived from the wanted file by stepping over skip + 1 marks.
    // For "one\nab   \nfive\n" pos goes 0, 4, 10 and "five" is left; without a third record pos
    // equals the size and an empty read is expected.
    for (int i = 0; i <= c.skip; ++i) pos = rest.find('\n', pos) + 1;
    size_t e = rest.find('\n', pos);
    EXPECT_EQ(next, pos >= rest.size() ? "" : rest.substr(pos, e - pos));
  }
}

TEST_F(TextStmt, UpdateRefusals) {
  FCB* f = FixedFile("ur", 3);
  const std::string before = Slurp(Path("ur"));
  EXPECT_EQ(Update(f, "x"), kErrNoCurrentRecord);  // no record read yet
  Read(f, 5);                                       // past the end: no record
  EXPECT_EQ(Update(f, "x"), kErrNoCurrentRecord);
  EXPECT_EQ(Slurp(Path("ur")), before);

  Spit(Path("uc"), "a\n");
  FCB* c = NewFcb(80);
  // The flag alone causes the refusal: the file holds no tab, and "b" would fit exactly in the
  // place of "a".
  c->flagsA |= kFaFileCompressed;
  ASSERT_EQ(Open(c, "uc", 4 | kOpenExclusive), 0);
  Read(c, kRecNext);
  EXPECT_EQ(Update(c, "b"), kErrUpdateCompressed);
  EXPECT_EQ(Slurp(Path("uc")), "a\n");
}

TEST_F(TextStmt, DeleteFixedRecords) {
  FCB* f = FixedFile("del", 5);
  const std::string before = Slurp(Path("del"));
  EXPECT_EQ(FhDeleteD(f, 0, 7), kErrDeleteRange);
  // Records count from 0, so 5 is the first number behind the last record, "r4". The numbers above
  // and below it, kRecNext among them, must be refused without touching the file.
  EXPECT_EQ(FhDeleteD(f, 0, 5), kErrDeleteRange);
  EXPECT_EQ(FhDeleteD(f, 0, kRecNext), kErrDeleteRange);
  EXPECT_EQ(FhDeleteD(f, 0, -9), kErrDeleteRange);
  EXPECT_EQ(Slurp(Path("del")), before);
  ASSERT_EQ(FhDeleteD(f, 0, 2), 0);
  std::string want = before;
  // Record 2 starts at byte 2 x 5 = 10, and its mark is cleared along with its four characters.
  want.replace(10, 5, std::string(5, '\0'));
  EXPECT_EQ(Slurp(Path("del")), want);
  uint16_t rc;
  // Asking for the deleted record by number reports an error, unlike a sequential read, which
  // skips it.
  Read(f, 2, &rc);
  EXPECT_EQ(rc, kErrDeletedRecord);
  // Updating the deleted record is refused; the file stays as it is.
  FhRepositD(f, 2, 2);
  EXPECT_EQ(Update(f, "x"), kErrUpdateDeleted);
  EXPECT_EQ(Slurp(Path("del")), want);
  // Sequential reads pass over it.
  ASSERT_EQ(FhRepositD(f, 0, 0), 0);
  std::vector<std::string> all = ReadAll(f);
  EXPECT_EQ(all, (std::vector<std::string>{"r0  ", "r1  ", "r3  ", "r4  "}));
  // DELETE at the current position: the record holding it.
  ASSERT_EQ(FhRepositD(f, 17, 0), 0);
  // With 1 as second argument the record number 0 is not used. Byte 17 lies in record 17 / 5 = 3,
  // so bytes 15 to 19 are cleared although the position was in the middle of the record.
  ASSERT_EQ(FhDeleteD(f, 1, 0), 0);
  want.replace(15, 5, std::string(5, '\0'));
  EXPECT_EQ(Slurp(Path("del")), want);
}

TEST_F(TextStmt, DeleteNeedsFixedRecords) {
  Spit(Path("dv"), "a\nb\n");
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "dv", kOpenExclusive), 0);
  // Record 0 exists, so the refusal comes from the variable record length and not from the number.
  EXPECT_EQ(FhDeleteD(f, 0, 0), kErrDeleteNotFixed);
  EXPECT_EQ(Slurp(Path("dv")), "a\nb\n");
}

TEST_F(TextStmt, DeleteSeesRecordAppendedByAnotherOpen) {
  FCB* a = FixedFile("dshare", 2, 0);
  // This read makes a use the file while it has two records. The delete of record 2 further down
  // works only if the range check takes in the record b has appended since.
  Read(a, 0);
  FCB* b = NewFcb(4, true);
  ASSERT_EQ(Open(b, "dshare", 4), 0);
  ASSERT_EQ(Write(b, kRecEof, "new"), 0);
  ASSERT_EQ(FhDeleteD(a, 0, 2), 0);
  EXPECT_EQ(Slurp(Path("dshare")), "r0  \nr1  \n" + std::string(5, '\0'));
}

TEST_F(TextStmt, WeofCutsTheFile) {
  FCB* f = FixedFile("weof", 5);
  ASSERT_EQ(FhWeofD(f, 9), 0);  // beyond the end: nothing changes
  EXPECT_EQ(Slurp(Path("weof")).size(), 25u);
  // The number names the first record to go: the cut falls at byte 2 x 5 = 10, and records 0 and 1
  // remain.
  ASSERT_EQ(FhWeofD(f, 2), 0);
  EXPECT_EQ(Slurp(Path("weof")), "r0  \nr1  \n");
  ASSERT_EQ(FhRepositD(f, 0, 0), 0);
  EXPECT_EQ(ReadAll(f), (std::vector<std::string>{"r0  ", "r1  "}));

  // At the current position, after one record was read.
  Spit(Path("weofv"), "one\ntwo\nthree\n");
  FCB* v = NewFcb();
  ASSERT_EQ(Open(v, "weofv", kOpenExclusive), 0);
  Read(v, kRecNext);
  // kRecNext cuts at the current position, here byte 4 behind "one\n". That position stays valid,
  // so the next write continues exactly at the cut.
  ASSERT_EQ(FhWeofD(v, kRecNext), 0);
  EXPECT_EQ(Slurp(Path("weofv")), "one\n");
  ASSERT_EQ(Write(v, kRecNext, "later"), 0);
  ASSERT_EQ(FhCloseD(v, 0), 0);
  EXPECT_EQ(Slurp(Path("weofv")), "one\nlater\n");
}

TEST_F(TextStmt, WeofInsideATransactionIsRefused) {
  FCB* f = FixedFile("wtx", 3);
  const std::string before = Slurp(Path("wtx"));
  // The transaction level and the FCB flag are set by hand to reach both refusals; no transaction
  // is begun, so the test also puts both back itself.
  g()->transLevel = 1;
  EXPECT_EQ(FhWeofD(f, 1), kErrTransaction);  // not in the transaction
  f->flagsG |= kFgInTrans;
  EXPECT_EQ(FhWeofD(f, 1), kErrTransaction);  // a rollback could not undo it
  g()->transLevel = 0;
  f->flagsG &= static_cast<uint8_t>(~kFgInTrans);
  EXPECT_EQ(Slurp(Path("wtx")), before);
}

TEST_F(TextStmt, RepositAndFposit) {
  FCB* f = FixedFile("pos", 5);
  // Byte 25 is exactly the end of five 5-byte records: over is set but beyondEof is not. Position
  // 40 below lies past the end and sets beyondEof. Neither is an error.
  ASSERT_EQ(FhRepositD(f, 25, 0), 0);
  EXPECT_EQ(u()->over, 1);
  EXPECT_EQ(u()->beyondEof, 0);
  ASSERT_EQ(FhRepositD(f, 40, 0), 0);
  EXPECT_EQ(u()->beyondEof, 1);
  ASSERT_EQ(FhRepositD(f, 3, 2), 0);  // record 3
  EXPECT_EQ(u()->over, 0);
  EXPECT_EQ(Read(f, kRecNext), "r3  ");
  // Three characters of record 4, the record left open.
  EXPECT_EQ(ReadPart(f, kRecNext, 3), "r4 ");
  uint64_t rec = 0, off = 0;
  // Form 0 gives the record number and an offset counted from 1: after three characters of record
  // 4 the next one is the fourth. Form 1 gives the record start, 4 x 5 = 20, and form 2 the record
  // number alone.
  ASSERT_EQ(FhFpositD(f, 0, 0, &rec, &off), 0);
  EXPECT_EQ(rec, 4u);
  EXPECT_EQ(off, 4u);
  ASSERT_EQ(FhFpositD(f, 0, 1, &rec, nullptr), 0);
  EXPECT_EQ(rec, 20u);  // the record start as a byte position
  ASSERT_EQ(FhFpositD(f, 0, 2, &rec, nullptr), 0);
  EXPECT_EQ(rec, 4u);
  // REPOSIT into the middle of a variable record reads its rest.
  Spit(Path("posv"), "hello\nworld\n");
  FCB* v = NewFcb();
  ASSERT_EQ(Open(v, "posv", kOpenExclusive), 0);
  // "hello\n" takes bytes 0 to 5, so byte 8 is the "r" of "world".
  ASSERT_EQ(FhRepositD(v, 8, 0), 0);
  EXPECT_EQ(Read(v, kRecNext), "rld");
}

TEST_F(TextStmt, FlushWritesTheKeptBlockOfAnExclusiveFile) {
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "fl", 4 | kOpenExclusive, true), 0);
  ASSERT_EQ(Write(f, kRecNext, "kept"), 0);
  EXPECT_EQ(Slurp(Path("fl")), "");  // still in the buffer
  ASSERT_EQ(FhFlushD(f), 0);
  EXPECT_EQ(Slurp(Path("fl")), "kept\n");
  ASSERT_EQ(FhCloseD(f, 0), 0);

  g()->optNoShareNFDefault = 1;
  FCB* s = NewFcb();
  ASSERT_EQ(Open(s, "fl", 4), 0);
  // Masking both bits and comparing with one checks two things: the open is Share, and with the
  // option set it did not become ShareNF.
  EXPECT_EQ(s->mode & (kModeShare | kModeShareNF), kModeShare);
  EXPECT_EQ(FhFlushD(s), 0);
}

TEST_F(TextStmt, SetbufRefusesLengthsThatHoldNoMark) {
  Spit(Path("sb"), "abcd\r\nefgh\r\n");
  FCB* f = NewFcb(4, true);
  ASSERT_EQ(Open(f, "sb", 2 | kOpenExclusive), 0);
  // Four characters and the two-byte CR LF give a block of 6. A refused length must leave that
  // block length and the buffer in use, as the read by number shows.
  EXPECT_EQ(FhSetbufD(f, 0, nullptr), kErrBlockTooLong);
  EXPECT_EQ(FhSetbufD(f, 1, nullptr), kErrBlockTooLong);
  EXPECT_EQ(FhSetbufD(f, 4000, nullptr), kErrBlockTooLong);  // more than the buffer
  EXPECT_EQ(f->blockLen, 6);
  EXPECT_EQ(Read(f, 1), "efgh");
  // A buffer of the host's own.
  uint8_t mine[6];
  // From here until the later call with nullptr, blocks go through this array. It has to hold a
  // whole block and stay alive for as long as the FCB uses it; the memcmp proves that the read
  // really landed in it.
  ASSERT_EQ(FhSetbufD(f, 6, mine), 0);
  EXPECT_EQ(Read(f, 0), "abcd");
  EXPECT_EQ(memcmp(mine, "abcd\r\n", 6), 0);
  EXPECT_EQ(Slurp(Path("sb")), "abcd\r\nefgh\r\n");
  // The block of a fixed record holds its mark: a record written through the
  // new buffer keeps the record length and does not run into the next one.
  ASSERT_EQ(FhSetbufD(f, 6, nullptr), 0);
  // Five characters for a record of four: "xyzzy" is cut to "xyzz", and the mark stays at bytes 4
  // and 5.
  ASSERT_EQ(Write(f, 0, "xyzzy"), 0);
  ASSERT_EQ(FhCloseD(f, 0), 0);
  EXPECT_EQ(Slurp(Path("sb")), "xyzz\r\nefgh\r\n");
}

// kErrDeleteRange is the common answer to a bad record number, not only for DELETE. The refused
// statements must leave both the file and the FCB usable.
TEST_F(TextStmt, RecordNumbersOutOfRange) {
  FCB* f = FixedFile("range", 2);
  const std::string before = Slurp(Path("range"));
  uint16_t rc;
  Read(f, -5, &rc);
  EXPECT_EQ(rc, kErrDeleteRange);
  EXPECT_EQ(Write(f, -9, "x"), kErrDeleteRange);
  // Multiplied by the five bytes of a record, this number does not fit in 64 bits. It has to be
  // refused before a wrapped product could point somewhere into the file; UINT64_MAX / 2 below is
  // the same number.
  EXPECT_EQ(Write(f, INT64_MAX, "x"), kErrDeleteRange);
  EXPECT_EQ(FhWeofD(f, -7), kErrDeleteRange);
  EXPECT_EQ(FhRepositD(f, UINT64_MAX / 2, 2), kErrDeleteRange);
  EXPECT_EQ(Slurp(Path("range")), before);
  EXPECT_EQ(Read(f, 1), "r1  ");
}

TEST_F(TextStmt, ReadWithLockNeedsASharedFileInRecordLockingMode) {
  Spit(Path("lk"), "a\nb\n");
  char buf[8];
  // Length 7 for a buffer of 8 leaves a byte for the terminating NUL that EXPECT_STREQ relies on.
  IoWord list[] = {reinterpret_cast<IoWord>(buf), 7, kIoEnd};
  FCB* x = NewFcb();
  ASSERT_EQ(Open(x, "lk", kOpenExclusive), 0);
  x->recordNumber = kRecNext;
  // The last argument 1 asks for the lock. An exclusive file is refused first, then a shared one
  // without record locking mode; only the third FCB meets both conditions.
  EXPECT_EQ(FhTextRead(x, list, 1), kErrLockNotShared);
  ASSERT_EQ(FhCloseD(x, 0), 0);
  FCB* s = NewFcb();
  ASSERT_EQ(Open(s, "lk", 0), 0);
  s->recordNumber = kRecNext;
  EXPECT_EQ(FhTextRead(s, list, 1), kErrLockNotRecordMode);
  FCB* r = NewFcb();
  r->flagsG |= kFgRecLockMode;
  ASSERT_EQ(Open(r, "lk", 0), 0);
  r->recordNumber = kRecNext;
  EXPECT_EQ(FhTextRead(r, list, 1), 0);
  EXPECT_STREQ(buf, "a");
  EXPECT_NE(CheckFileRecords(r, 0), nullptr);  // the record stays locked
}

TEST_F(TextStmt, BlockLongerThanTheBufferIsI47) {
  FCB* f = FixedFile("big", 3);
  const std::string before = Slurp(Path("big"));
  // Changing the field directly goes round the check in FhSetbufD, so the read itself has to
  // notice that the block does not fit.
  f->blockLen = 400;  // more than the buffer of the open holds
  uint16_t rc;
  Read(f, 0, &rc);
  EXPECT_EQ(rc, kErrBlockTooLong);
  EXPECT_EQ(blocks.err, 100);
  // Five is the proper block again, four characters plus LF; the refused read must not have
  // spoiled the FCB.
  f->blockLen = 5;
  EXPECT_EQ(Read(f, 2, &rc), "r2  ");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Slurp(Path("big")), before);
}

TEST_F(TextStmt, SqlClaimedFileRoutesEveryStatement) {
  testhost::SetSqlMarker("@sql");
  FCB* f = NewFcb();
  ASSERT_EQ(FhOpenD(f, "table@sql", 0, 0), 0);
  ASSERT_TRUE(f->mode & kModeSql);
  char buf[8];
  IoWord list[] = {reinterpret_cast<IoWord>(buf), 7, kIoEnd};
  uint64_t a;
  f->recordNumber = 0;
  // The results are not checked, since only the routing matters: each call must arrive at its SQL
  // counterpart, in this order.
  FhTextRead(f, list, 0);
  FhWriteD(f, list);
  FhWritabD(f, list);
  FhUpdateD(f, list, 1);
  FhDeleteD(f, 0, 1);
  FhWeofD(f, 1);
  FhPositEofD(f);
  FhFpositD(f, 0, 0, &a, nullptr);
  FhRepositD(f, 0, 0);
  FhCloseD(f, 0);
  // WRITE and WRITAB share one SQL entry and differ only in its argument, 0 for WRITE and 1 for
  // WRITAB.
  EXPECT_EQ(testhost::SqlCalls(),
            (std::vector<std::string>{"FhSqlOpenD", "FhSqlReadD", "FhSqlWriteD(0)",
                                      "FhSqlWriteD(1)", "FhSqlUpdateD", "FhSqlDeleteD",
                                      "FhSqlWeofD", "FhSqlPositEofD", "FhSqlFpositD",
                                      "FhSqlRepositD", "FhSqlCloseD"}));
}

TEST_F(TextStmt, OutOfMemoryAtOpen) {
  Spit(Path("oom"), "a\n");
  FCB* f = NewFcb();
  // Every allocation of the open fails once in turn: a clean failure, nothing kept.
  for (uint64_t n = 1; n <= 6; ++n) {
    testhost::FailMallocAt(n);
    uint16_t r = Open(f, "oom", kOpenExclusive);
    // Failing is switched off before anything else runs, so that it cannot hit a later allocation.
    testhost::FailMallocAt(0);
    // An open that makes fewer than n allocations never meets the failure and succeeds; it is
    // closed so that the byte count at the end still comes to 0.
    if (r == 0) {
      FhCloseD(f, 0);
      continue;
    }
    EXPECT_EQ(f->descriptor, 0);
    EXPECT_EQ(f->bufferAlloc, nullptr);
  }
  EXPECT_EQ(testhost::LiveBytes(), 0);
}

}  // namespace

namespace {

// The hooks below get no pointer to the test, so they exchange values with it through these
// globals. The values outlive a test, and each test sets the one it uses before relying on it.
uint32_t gCloseCheckAnswer = 0;
int gEvents = 0;
uint32_t CloseCheck(uint32_t, int32_t, uint32_t) { return gCloseCheckAnswer; }
// The comma expression counts the call and still returns 0.
uint32_t CountEvent(uint32_t) { return ++gEvents, 0; }

TEST_F(TextStmt, DeleteIfLastFileAsksTheHostForExclusiveFiles) {
  Spit(Path("last"), "x\n");
  g()->closeCheck = CloseCheck;
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "last", kOpenExclusive), 0);
  f->flagsF |= kFfHostSameFile;
  gCloseCheckAnswer = 7;
  // A nonzero answer of the host is handed back as the result and keeps the file; only the answer
  // 0 lets the deletion go ahead.
  EXPECT_EQ(DeleteIfLastFile(f), 7u);
  EXPECT_TRUE(Exists(Path("last")));
  gCloseCheckAnswer = 0;
  EXPECT_EQ(DeleteIfLastFile(f), 0u);
  EXPECT_FALSE(Exists(Path("last")));
  FhCloseD(f, 0);
  TxtFree(f);

  Spit(Path("last2"), "x\n");
  FCB* s = NewFcb();
  ASSERT_EQ(Open(s, "last2", 0), 0);
  // Here a Share file is deleted, although a close with kCloseDelete leaves one in place. The FCB
  // is already closed on return, so only TxtFree follows.
  EXPECT_EQ(DeleteIfLastFile(s), 0u);
  EXPECT_FALSE(Exists(Path("last2")));
  EXPECT_EQ(s->descriptor, 0);
  TxtFree(s);
}

TEST_F(TextStmt, AbortPolling) {
  Spit(Path("ab"), "x\n");
  g()->eventCheck = CountEvent;
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "ab", kOpenExclusive), 0);
  f->abortId = 5;
  FhSetupIoAbort(f);
  EXPECT_EQ(f->abortInterval, 2);
  // Within the poll interval the host is not asked.
  uint64_t asked = testhost::AbortChecks();
  testhost::SetAbort(1);
  EXPECT_EQ(FhCheckIoAbort(f), 0u);
  EXPECT_EQ(testhost::AbortChecks(), asked);
  // Once the interval has passed it is, and its answer aborts the statement.
  f->lastAbortPoll -= 3;
  u()->over = 0;
  EXPECT_EQ(FhCheckIoAbort(f), 1u);
  EXPECT_EQ(testhost::AbortChecks(), asked + 1);
  EXPECT_TRUE(f->flagsA & kFaAborted);
  EXPECT_EQ(u()->over, 1);
  // The event check runs once every 256 checks.
  gEvents = 0;
  FhSetupIoAbort(f);
  // Any 512 checks in a row contain exactly two multiples of 256, so the result does not depend on
  // where the counter stood after the earlier checks.
  for (int i = 0; i < 512; ++i) FhCheckIoAbort(f);
  EXPECT_EQ(gEvents, 2);
  testhost::SetAbort(0);
}

}  // namespace

namespace {

// A descriptor that writes but cannot read: the block reads behind DELETE
// and POSITEOF fail, and the statements must say so.
TEST_F(TextStmt, DeleteAndPositEofReportTheirPositioning) {
  FCB* f = FixedFile("pf", 3);
  int w = open(Path("pf").c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  // dup2 puts the write-only descriptor under the number the FCB already holds, so the FCB notices
  // nothing: writes still reach the file, but a read fails with EBADF, which surfaces as
  // kErrNotOpen.
  ASSERT_EQ(dup2(w, f->descriptor), f->descriptor);
  close(w);
  // An error from DELETE therefore does not mean that the file is unchanged; the comparison below
  // finds the record cleared.
  EXPECT_EQ(FhDeleteD(f, 0, 1), kErrNotOpen);  // the record is deleted, the reload fails
  EXPECT_EQ(Slurp(Path("pf")), "r0  \n" + std::string(5, '\0') + "r2  \n");
  EXPECT_EQ(FhPositEofD(f), kErrNotOpen);
  EXPECT_EQ(u()->lastErrFcb, f);
}

}  // namespace
