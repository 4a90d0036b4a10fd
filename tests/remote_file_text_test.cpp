// Text files on the test data manager through the VA_ calls: the same
// statements run on a local file and on a served one leave the same bytes
// and give the same results; the requests arrive as laid out, field by field;
// names that do not fit and replies that do not add up are refused; redirect
// files and keep-open closes route to the data manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/dmname.h"
#include "core/errors.h"
#include "index/fileinfo.h"
#include "remote/man_file.h"
#include "remote/man_file_common.h"
#include "remote/session.h"
#include "testing/dataman/launch.h"
#include "tests/remote_file_env.h"

using namespace zad;
using namespace zad::remote;

namespace {

// Runs text-file calls against a served file and checks their results, the bytes on disk and the
// request frames that reached the test server. The fixture makes a served and a local directory;
// Start launches the server over the first, and Remote adds its address to a file name so that
// Prep and Open go over the network. A test therefore calls Start before Remote. The statement
// scripts write their results into a trace, which makes a local and a remote run comparable as
// plain strings. Closing a handle is expected to end its connection, so several tests finish by
// looking for an empty connection list.
class RemoteText : public zadtest::RemoteFileTest {
 protected:
  void SetUp() override {
    RemoteFileTest::SetUp();
    ASSERT_EQ(mkdir((dir / "served").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "local").c_str(), 0700), 0);
  }
  bool Start(uint32_t flags = 0) {
    // Flag 0x2 is added to what the test asks for, because a server started with flags 0 refuses
    // the logon for want of a key. Start(0x400000) thus runs with 0x400002.
    return server.Start({"--dir", dir / "served", "--flags", std::to_string(flags | 0x2)}, dir / "dataman.log");
  }
  std::string Remote(const std::string& file) { return file + "|" + server.address(); }
};

VA_HANDLE Prep(const std::string& name, uint32_t opts, uint16_t recLen) {
  return VA_TxtPrep(name.c_str(), static_cast<int32_t>(name.size()), opts, recLen);
}
VA_HANDLE Open(const std::string& name, uint32_t opts, uint16_t recLen) {
  return VA_TxtOpen(name.c_str(), static_cast<int32_t>(name.size()), opts, recLen);
}

// A run of statements on one file; each step adds what it gave to the trace.
using Script = std::function<void(VA_HANDLE, std::vector<std::string>*)>;

void Wr(VA_HANDLE h, std::vector<std::string>* t, const char* rec, int64_t pos) {
  t->push_back("w" + std::to_string(VA_TxtWrite(h, rec, static_cast<int32_t>(strlen(rec)), pos)));
}
// A read reports the text length plus one for the closing NUL, so r - 1 characters are kept: "abc"
// comes back as 4 and is traced as "r4:abc". A result of 0 or below is traced without text. The
// '#' fill gives bytes the call did not write a fixed value, so a count that is too large shows in
// the trace.
void Rd(VA_HANDLE h, std::vector<std::string>* t, int64_t pos) {
  char buf[64];
  memset(buf, '#', sizeof buf);
  const int32_t r = VA_TxtRead(h, buf, sizeof buf, pos);
  t->push_back("r" + std::to_string(r) + ":" + (r > 0 ? std::string(buf, static_cast<size_t>(r - 1)) : ""));
}

struct Case {
  const char* name;
  uint32_t opts;
  uint16_t recLen;
  Script run;
};

const Case kCases[] = {
    {"variable records in sequence, reread from the start", VA_EOR_LF, 0,
     [](VA_HANDLE h, std::vector<std::string>* t) {
       // In the file these become 6 + 3 + 12 = 21 bytes, with one LF behind each record.
       Wr(h, t, "alpha", VA_POS_NEXT);
       Wr(h, t, "be", VA_POS_NEXT);
       Wr(h, t, "gamma delta", VA_POS_EOF);
       t->push_back("eof" + std::to_string(VA_PositEndOfFile(h)));
       t->push_back("rp" + std::to_string(VA_RepositFile(h, 0, 0)));
       Rd(h, t, VA_POS_NEXT);
       Rd(h, t, VA_POS_NEXT);
       // The update takes no record number and so depends on the read just before it, which gave
       // "be". The new text has the same 2 bytes, so "gamma delta" keeps its place for the next
       // read.
       t->push_back("up" + std::to_string(VA_TxtUpdate(h, "BE", 2)));
       Rd(h, t, VA_POS_NEXT);
       Rd(h, t, VA_POS_NEXT);  // the end of file: no record
       t->push_back("pos" + std::to_string(VA_GetFilePosit(h, 0)));
     }},
    {"fixed records by number, deleted and cut", VA_FIXED | VA_EOR_CRLF, 8,
     [](VA_HANDLE h, std::vector<std::string>* t) {
       // Each record takes 8 + 2 = 10 bytes, so record 3 starts at byte 30 and record 2 is left as
       // a gap, which the read after record 1 then meets.
       Wr(h, t, "one", 0);
       Wr(h, t, "two", 1);
       Wr(h, t, "four", 3);
       Rd(h, t, 1);
       Rd(h, t, VA_POS_NEXT);
       Rd(h, t, 3);
       t->push_back("del" + std::to_string(VA_TxtDelete(h, 0)));
       Rd(h, t, 0);
       t->push_back("pos" + std::to_string(VA_GetFilePosit(h, 2)));
       // Cuts the file in front of record 2, at byte 20, so the read of record 3 below falls
       // beyond the end.
       t->push_back("weof" + std::to_string(VA_WriteEndOfFile(h, 2)));
       t->push_back("eof" + std::to_string(VA_PositEndOfFile(h)));
       Rd(h, t, 3);
       t->push_back("fl" + std::to_string(VA_Flush(h)));
     }},
    {"CR records, read back beyond the end", VA_EOR_CR, 20,
     [](VA_HANDLE h, std::vector<std::string>* t) {
       Wr(h, t, "x", VA_POS_NEXT);
       Wr(h, t, "yy", VA_POS_NEXT);
       // "x" and its CR fill bytes 0 and 1, so offset 2 is the start of "yy". Offset 100 further
       // down lies far beyond the 5 bytes of the file.
       t->push_back("rp" + std::to_string(VA_RepositFile(h, 2, 0)));
       Rd(h, t, VA_POS_NEXT);
       t->push_back("rp" + std::to_string(VA_RepositFile(h, 100, 0)));
       Rd(h, t, VA_POS_NEXT);
     }},
};

// The local run comes first and sets the expectation; what counts is that both traces and both
// files agree, not a number written down here. Each case has its own file, f0.txt, f1.txt and so
// on, so nothing carries over.
TEST_F(RemoteText, StatementsOnAServedFileMatchTheSameOnALocalFile) {
  ASSERT_TRUE(Start());
  int k = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = "f" + std::to_string(k++) + ".txt";
    std::vector<std::string> local, remote;
    VA_HANDLE l = Prep("local/" + file, c.opts, c.recLen);
    ASSERT_GT(l, 0);
    c.run(l, &local);
    EXPECT_EQ(VA_TxtClose(l), 1);
    VA_HANDLE r = Prep(Remote(file), c.opts, c.recLen);
    ASSERT_GT(r, 0) << r;
    c.run(r, &remote);
    EXPECT_EQ(VA_TxtClose(r), 1);
    EXPECT_EQ(remote, local);
    const std::string want = Read(dir / ("local/" + file));
    // Without this check two empty files would compare as equal and hide a script that wrote
    // nothing.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Read(dir / ("served/" + file)), want);
    // And opened again, the served file reads as the local one.
    std::vector<std::string> again[2];
    const std::string names[2] = {"local/" + file, Remote(file)};
    for (int i = 0; i < 2; ++i) {
      VA_HANDLE h = Open(names[i], c.opts, c.recLen);
      ASSERT_GT(h, 0);
      // Five reads go past the end of each case's file, which holds at most three records, so the
      // end-of-file results are compared too.
      for (int k = 0; k < 5; ++k) Rd(h, &again[i], VA_POS_NEXT);
      EXPECT_EQ(VA_TxtClose(h), 1);
    }
    EXPECT_EQ(again[1], again[0]);
  }
  // Every open ended with its logoff: nothing stays connected.
  EXPECT_EQ(pGlobalFhData->connections, nullptr);
}

}  // namespace

namespace {

// Fields of every text request, as the server received them.
TEST_F(RemoteText, RequestsArriveFieldByField) {
  ASSERT_TRUE(Start());
  VA_HANDLE h = Prep(Remote("t.txt"), VA_FIXED | VA_EOR_CRLF, 12);
  ASSERT_GT(h, 0);
  EXPECT_EQ(VA_TxtWrite(h, "hello", 5, 2), 5);
  char buf[40];
  // The 12 padded bytes and the NUL make 13, although only 5 were written.
  EXPECT_EQ(VA_TxtRead(h, buf, sizeof buf, 2), 13);
  EXPECT_EQ(VA_TxtUpdate(h, "HELLO", 5), 5);
  VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT);
  EXPECT_EQ(VA_TxtDelete(h, 2), 1);
  EXPECT_EQ(VA_WriteEndOfFile(h, 1), 1);
  // The call above kept one record of 12 + 2 bytes, so the end is at 14, which is also where
  // record 1 would begin.
  EXPECT_EQ(VA_PositEndOfFile(h), 14);
  EXPECT_EQ(VA_GetFilePosit(h, 2), 1);
  EXPECT_EQ(VA_RepositFile(h, 14, 0), 1);
  EXPECT_EQ(VA_Flush(h), 1);
  EXPECT_EQ(VA_TxtClose(h), 1);

  auto prep = Requests(0x505C);
  ASSERT_EQ(prep.size(), 1u);
  const auto& p = prep[0];
  EXPECT_EQ(W(p, 0) & 0xFFFFFF, 348u);
  EXPECT_EQ(W(p, 12), 12u);                       // record length
  EXPECT_EQ(W(p, 20) & 0xF, VA_EOR_CRLF);         // options
  // Only the tail is compared, because the name is sent with a directory in front. The field
  // starts at 36 and leaves 300 bytes up to the flag at 336.
  const std::string name(reinterpret_cast<const char*>(p.data() + 36));
  EXPECT_EQ(name.substr(name.size() - 5), "t.txt");
  EXPECT_EQ(p[341], 1);                           // fixed-length records
  EXPECT_EQ(p[336], 0);                           // no space compression

  // Every later request names the file by the handle of the prepare's reply.
  const uint32_t handle = W(Requests(0x5053).at(0), 12);
  EXPECT_NE(handle, 0u);
  struct Want {
    uint32_t op;
    size_t count;
    uint32_t length;  // 0: checked below
    std::vector<std::pair<size_t, uint32_t>> words;
    std::vector<std::pair<size_t, uint8_t>> bytes;
  };
  // Lengths follow the fields: 16 bytes for a request that ends with the handle, 28 where three
  // more words of arguments follow. The reads have 0 because their list varies in size.
  const Want wants[] = {
      {0x5052, 2, 0, {}, {{16, 0}}},
      {0x5055, 1, 28, {{16, 2}, {20, 0}}, {{24, 0}}},
      {0x5056, 1, 28, {{20, 1}, {24, 0}}, {}},
      {0x5057, 1, 16, {}, {}},
      {0x5058, 1, 28, {{20, 2}}, {{24, 1}}},
      {0x5059, 1, 28, {{16, 0}, {20, 14}, {24, 0}}, {}},
      {0x505A, 1, 16, {}, {}},
      {0x5051, 1, 24, {{16, 0}}, {{20, 0}}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.op);
    auto reqs = Requests(w.op);
    ASSERT_EQ(reqs.size(), w.count);
    for (const auto& r : reqs) {
      EXPECT_EQ(W(r, 12), handle);
      if (w.length) {
        EXPECT_EQ(W(r, 0) & 0xFFFFFF, w.length);
      }
      for (auto [off, v] : w.words) EXPECT_EQ(W(r, off), v) << off;
      for (auto [off, v] : w.bytes) EXPECT_EQ(r[off], v) << off;
    }
  }
  // The reads: record number in words 5-6, the packed list (n words) from 32.
  auto reads = Requests(0x5052);
  // The record number is 64 bits wide, low word first. VA_POS_NEXT is sent as -1 and so fills both
  // words with ones.
  EXPECT_EQ(W(reads[0], 20), 2u);
  EXPECT_EQ(W(reads[0], 24), 0u);
  EXPECT_EQ(W(reads[1], 20), 0xFFFFFFFFu);
  EXPECT_EQ(W(reads[1], 24), 0xFFFFFFFFu);
  for (const auto& r : reads) {
    const uint32_t n = W(r, 28);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(W(r, 0) & 0xFFFFFF, 32 + 4 * n);
    EXPECT_EQ(W(r, 32 + 4 * (n - 1)), 0u);  // the list's end word
  }
  // WRITE: the record packed from 32, frame 34 + 4n; UPDATE from 24, 26 + 4n.
  const auto write = Requests(0x5053).at(0);
  EXPECT_EQ(write[16], 0);
  EXPECT_EQ(W(write, 20), 2u);
  EXPECT_EQ(W(write, 24), 0u);
  // n counts the words of the packed list. The record text begins 8 bytes into the list, at 32 + 8
  // = 40 here and at 24 + 8 = 32 in the update below.
  uint32_t n = W(write, 28);
  EXPECT_EQ(W(write, 0) & 0xFFFFFF, 34 + 4 * n);
  EXPECT_EQ(W(write, 36) & 0xFFFF, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(write.data() + 40), 5), "hello");
  auto update = Requests(0x5054).at(0);
  EXPECT_EQ(W(update, 12), handle);
  n = W(update, 20);
  EXPECT_EQ(W(update, 0) & 0xFFFFFF, 26 + 4 * n);
  EXPECT_EQ(update[16], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(update.data() + 32), 5), "HELLO");
}

TEST_F(RemoteText, ARecordLargerThanTheMessageBufferGrowsItWithTheAnnounce) {
  ASSERT_TRUE(Start());
  VA_HANDLE h = Prep(Remote("big.txt"), VA_EOR_LF, 0);
  ASSERT_GT(h, 0);
  const std::string rec(5000, 'q');
  EXPECT_EQ(VA_TxtWrite(h, rec.data(), static_cast<int32_t>(rec.size()), VA_POS_NEXT), 5000);
  EXPECT_EQ(VA_TxtClose(h), 1);
  EXPECT_EQ(Read(dir / "served/big.txt"), rec + "\n");
  EXPECT_EQ(server.Log("client-size").size(), 1u);
}

TEST_F(RemoteText, ATranslatedNameOf300BytesIsRefusedBeforeAnyRequest) {
  ASSERT_TRUE(Start());
  // The name goes out as translated; find its length for this directory.
  VA_HANDLE h = Prep(Remote("n.txt"), 0, 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(VA_TxtClose(h), 1);
  const auto first = Requests(0x505C).at(0);
  // Takes the 5 characters of "n.txt" off to leave the length of the directory part. With a base
  // of 40, a total of 299 gives 255 letters plus ".txt", and 40 + 259 = 299.
  const size_t base = strlen(reinterpret_cast<const char*>(first.data() + 36)) - 5;
  for (size_t total : {299u, 300u}) {
    SCOPED_TRACE(total);
    const std::string file = std::string(total - base - 4, 'a') + ".txt";
    h = Prep(Remote(file), 0, 0);
    // 299 bytes go out (the server's own file system may refuse so long a
    // name); 300 never leave the client.
    if (h > 0) {
      EXPECT_EQ(VA_TxtClose(h), 1);
    }
    const auto sent = Requests(0x505C);
    // Two in both rounds: the short name from the top and the one of 299 bytes. The round with 300
    // must not add a third.
    ASSERT_EQ(sent.size(), 2u);
    if (total == 299) {
      EXPECT_EQ(strnlen(reinterpret_cast<const char*>(sent[1].data() + 36), 300), 299u);
    } else {
      EXPECT_LT(h, 0);
    }
  }
  EXPECT_EQ(pGlobalFhData->connections, nullptr);
}

// The single logoff shows that the client did log on for the failing open and then ended that
// session itself.
TEST_F(RemoteText, AnOpenOfAMissingFileFailsAndLeavesNoConnection) {
  ASSERT_TRUE(Start());
  EXPECT_LT(Open(Remote("none.txt"), 0, 0), 0);
  EXPECT_EQ(pGlobalFhData->connections, nullptr);
  EXPECT_EQ(server.Log("logoff").size(), 1u);
}

TEST_F(RemoteText, ARedirectFileOpensTheServedFile) {
  ASSERT_TRUE(Start());
  std::ofstream(dir / "served/r.txt") << "abc\ndef\n";
  FmanagerInfo rec;
  FmiInit(&rec);
  strcpy(reinterpret_cast<char*>(rec.raw + kFmiOffHost), "127.0.0.1");
  strcpy(reinterpret_cast<char*>(rec.raw + kFmiOffFile), "r.txt");
  FmiSetPort(&rec, static_cast<uint16_t>(server.port()));
  std::ofstream(dir / "local/redir.txt", std::ios::binary)
      .write(reinterpret_cast<const char*>(rec.raw), sizeof rec.raw);
  // The name carries no address: host, port and file come from the record inside the local file.
  VA_HANDLE h = Open("local/redir.txt", VA_EOR_LF, 0);
  ASSERT_GT(h, 0);
  char buf[16];
  EXPECT_EQ(VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT), 4);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(VA_TxtWrite(h, "ghi", 3, VA_POS_EOF), 3);
  EXPECT_EQ(VA_TxtClose(h), 1);
  EXPECT_EQ(Read(dir / "served/r.txt"), "abc\ndef\nghi\n");
  EXPECT_EQ(Read(dir / "local/redir.txt").size(), kFmiSize);
}

TEST_F(RemoteText, ACloseOnABatchingServerIsQueuedAndSentAtTheLogoff) {
  ASSERT_TRUE(Start(0x400000));
  VA_HANDLE h = Prep(Remote("b.txt"), VA_EOR_LF, 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(VA_TxtWrite(h, "rec", 3, VA_POS_NEXT), 3);
  // The close reports success while its request is still queued; the server sees it as a batch of
  // one when the logoff comes.
  EXPECT_EQ(VA_TxtClose(h), 1);
  EXPECT_TRUE(Requests(0x5051).empty());
  EXPECT_EQ(server.Log("closes 1 ").size(), 1u);
  EXPECT_EQ(pGlobalFhData->connections, nullptr);
}

// Read replies are checked against the received frame before a byte moves.
class ReadReplyTest : public zadtest::LibTest {};

TEST_F(ReadReplyTest, ARecordLengthBeyondTheFrameIsRefused) {
  // This reader copies as many bytes as the reply claims, with no limit of its own, so a bad reply
  // has to be refused before it is called: 50 bytes would not fit the 8 of out.
  g()->remoteReader = [](IoWord* list, const uint8_t* reply, FCB*) -> uint32_t {
    memcpy(reinterpret_cast<char*>(list[0]), reply + 2, reply[0]);
    return 0;
  };
  FileManagerConn c{};
  uint8_t msg[64] = {};
  c.msgBuf = msg;
  c.msgSize = sizeof msg;
  FCB f{};
  f.conn = &c;
  char out[8] = "-------";
  IoWord list[3] = {reinterpret_cast<IoWord>(out), 7, kIoEnd};
  struct Case {
    uint32_t frame, word3, len;
    uint32_t want;
    const char* after;
  };
  // The length field sits at 16 and the data at 18, so a reply needs 18 + len bytes: 21 for "abc",
  // and 20 is one short. With 17 the length field itself is cut off, and 18 + 50 = 68 goes beyond
  // a frame of 60.
  const Case cases[] = {
      {21, 1, 3, 0, "abc----"},
      {20, 1, 3, kErrDmProtocol, "-------"},
      {17, 1, 0, kErrDmProtocol, "-------"},
      {60, 1, 50, kErrDmProtocol, "-------"},
      {16, 0, 0, 0, "-------"},  // no record: nothing moves
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.frame);
    memcpy(out, "-------", 8);
    Put32(msg, k.frame);
    Put32(msg + 12, k.word3);
    msg[16] = static_cast<uint8_t>(k.len);
    msg[17] = 0;
    memcpy(msg + 18, "abc", 3);
    EXPECT_EQ(ReadReply(&f, list, 0), k.want);
    EXPECT_STREQ(out, k.after);
  }
  // A failed round trip stands, whatever the buffer holds.
  Put32(msg, 21);
  EXPECT_EQ(ReadReply(&f, list, kErrDmTransport), kErrDmTransport);
}

}  // namespace

namespace {

TEST_F(RemoteText, FileInformationRepliesFillTheInformationBuffer) {
  ASSERT_TRUE(Start());
  VA_HANDLE h = Prep(Remote("i.txt"), VA_EOR_LF, 0);
  ASSERT_GT(h, 0);
  FCB* f = &reinterpret_cast<VaHandle*>(h)->fcb;
  const uint8_t* buf = reinterpret_cast<const uint8_t*>(pGlobalFhData->nameBuf);
  uint32_t len = 7;
  // Without server flag 0x1000 code 309 goes out as 290: a statistics record
  // in the server's layout, its text cut to the buffer.
  ASSERT_EQ(FhGetFileInfo(f, 309, &len), 0);
  EXPECT_EQ(W(Requests(0x5061).back(), 16), 290u);
  EXPECT_EQ(len, 999u);
  // Each run maps an offset in the buffer to one in the server's record. That record holds its own
  // offsets as byte values, so buf[20] must be 24. The values wrap at 256, which makes buf[252]
  // equal to 0.
  const struct {
    size_t to, from, n;
  } runs[] = {{0, 16, 8}, {20, 24, 6}, {26, 30, 2}, {28, 32, 4}, {32, 36, 255}};
  for (const auto& r : runs)
    for (size_t i = 0; i < r.n; ++i) EXPECT_EQ(buf[r.to + i], static_cast<uint8_t>(r.from + i)) << r.to + i;
  // Bytes 8 to 19 belong to no run and stay zero, checked at both ends; 287 is the zero behind the
  // run that ends at 286.
  for (size_t i : {8u, 19u, 287u}) EXPECT_EQ(buf[i], 0) << i;
  // 288 + 711 = 999, so the text is cut to leave room for the NUL in the last place, and len does
  // not count that NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf + 288)), std::string(711, 't'));
  EXPECT_EQ(buf[999], 0);
  // 313 goes out as 384: a text.
  ASSERT_EQ(FhGetFileInfo(f, 313, &len), 0);
  EXPECT_EQ(W(Requests(0x5061).back(), 16), 384u);
  EXPECT_EQ(len, 11u);
  EXPECT_STREQ(pGlobalFhData->nameBuf, "served text");
  // Bytes are taken with their NULs.
  ASSERT_EQ(FhGetFileInfo(f, 385, &len), 0);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(std::string(pGlobalFhData->nameBuf, 8), std::string("b\0y\0tes\0", 8));
  // Setting file information needs server flag 0x800000: nothing is sent.
  EXPECT_EQ(FhSetFileInfo(f, 1, 2), 0);
  EXPECT_TRUE(Requests(0x506C).empty());
  EXPECT_EQ(FhSetEor(f, kEorCRLF), 0);
  const auto eor = Requests(0x5060).at(0);
  EXPECT_EQ(W(eor, 0) & 0xFFFFFF, 20u);
  EXPECT_EQ(W(eor, 16), kEorCRLF);
  EXPECT_EQ(VA_TxtClose(h), 1);
}

TEST_F(RemoteText, WithServerFlag1000TheInformationCodesGoOutAsGiven) {
  ASSERT_TRUE(Start(0x1000 | 0x800000));
  VA_HANDLE h = Prep(Remote("j.txt"), VA_EOR_LF, 0);
  ASSERT_GT(h, 0);
  FCB* f = &reinterpret_cast<VaHandle*>(h)->fcb;
  uint32_t len = 0;
  FhGetFileInfo(f, 309, &len);
  FhGetFileInfo(f, 313, &len);
  const auto sent = Requests(0x5061);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(W(sent[0], 16), 309u);
  EXPECT_EQ(W(sent[1], 16), 313u);
  EXPECT_EQ(FhSetFileInfo(f, 5, 6), 0);
  const auto set = Requests(0x506C).at(0);
  EXPECT_EQ(W(set, 0) & 0xFFFFFF, 24u);
  EXPECT_EQ(W(set, 16), 5u);
  EXPECT_EQ(W(set, 20), 6u);
  EXPECT_EQ(VA_TxtClose(h), 1);
}

}  // namespace
