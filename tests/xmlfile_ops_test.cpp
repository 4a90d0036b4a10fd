// XML files: positioning, reads, writes, updates and deletes through the
// list callbacks, the field services, child handles on nested record sets,
// and XML files inside transactions; a randomized run against a list model.
#include <random>

#include "core/trans.h"
#include "core/transaction.h"
#include "tests/xmlfile_env.h"

using namespace xftest;
using namespace zad;
using namespace zad::xml;

namespace {

class XmlOps : public XmlFileTest {
 protected:
  // The field c of the record a positioned read by number finds.
  std::string At(Handle& h, int64_t n) {
    std::vector<std::string> v;
    EXPECT_EQ(Read(h, {"c"}, &v, true, n), 0u);
    return v.empty() ? "<none>" : v[0];
  }
  std::string Next(Handle& h) {
    std::vector<std::string> v;
    EXPECT_EQ(Read(h, {"c"}, &v, true, kRecNext), 0u);
    return v.empty() ? "<none>" : v[0];
  }
  std::string Prev(Handle& h) {
    std::vector<std::string> v;
    EXPECT_EQ(Read(h, {"c"}, &v, true, kRecPrev), 0u);
    return v.empty() ? "<none>" : v[0];
  }
  uint64_t Fpos(Handle& h) {
    uint64_t p = 0;
    EXPECT_EQ(FhFpositX(h.f(), &p), 0u);
    return p;
  }
  uint32_t Update(Handle& h, const Fields& fields, std::vector<uint16_t> occ = {}) {
    testhost::XmlList l;
    for (size_t i = 0; i < fields.size(); ++i) {
      l.fields.push_back({fields[i].first, fields[i].second});
      if (i < occ.size()) l.fields.back().occurrence = occ[i];
    }
    return FhUpdateX(h.f(), &l);
  }
  std::vector<std::string> All(Handle& h, const std::string& name) {
    std::vector<std::string> out;
    for (uint16_t o = 1;; ++o) {
      const char* t = nullptr;
      EXPECT_EQ(FhFindFieldX(h.f(), name.c_str(), -1, o, &t), 0u);
      if (!t) break;
      out.push_back(t);
    }
    return out;
  }
  uint32_t StartTrans(std::vector<FCB*> fcbs) {
    for (size_t i = 0; i < fcbs.size(); ++i) fcbs[i]->transLink = i + 1 < fcbs.size() ? fcbs[i + 1] : nullptr;
    TransRequest q{};
    q.operation = kTransOpStart;
    q.list = fcbs[0];
    return FhTransaction(&q);
  }
  uint32_t Trans(uint32_t op, uint32_t level = 0) {
    TransRequest q{};
    q.operation = op;
    q.restoreLevel = level;
    return FhTransaction(&q);
  }
};

const std::string kThree = "<a><b><c>x</c></b><b><c>y</c></b><b><c>z</c></b></a>";

TEST_F(XmlOps, PositionsByNumberAndTheConditionFlags) {
  Handle h;
  ASSERT_EQ(OpenText(h, kThree, "b"), 0u);
  // After the open the first read is the first record.
  std::vector<std::string> v;
  ASSERT_EQ(Read(h, {"c"}, &v), 0u);
  EXPECT_EQ(v, std::vector<std::string>{"x"});
  EXPECT_EQ(At(h, 0), "x");
  EXPECT_EQ(At(h, 2), "z");
  // After the statement ended the position is the one after the record;
  // while a read's list is in progress it is the record read.
  EXPECT_EQ(Fpos(h), 3u);
  testhost::XmlList l;
  h.f()->recordNumber = 1;
  ASSERT_EQ(FhReadX(h.f(), &l, 1, nullptr, 0), 0u);
  EXPECT_EQ(Fpos(h), 1u);
  FhListTermX(h.f());
  struct Case {
    int64_t number;
    bool eof;
    uint8_t over;
    uint8_t beyond;
  } cases[] = {{1, false, 0, 0}, {3, true, 1, 0}, {5, true, 0, 1}, {-9, true, 0, 1}};
  for (const Case& k : cases) {
    u()->over = 7;
    u()->beyondEof = 7;
    EXPECT_EQ(FhRepositX(h.f(), static_cast<uint32_t>(k.number), static_cast<uint32_t>(static_cast<uint64_t>(k.number) >> 32)), 0u);
    EXPECT_EQ(AtEof(h), k.eof) << k.number;
    EXPECT_EQ(u()->over, k.over) << k.number;
    EXPECT_EQ(u()->beyondEof, k.beyond) << k.number;
  }
  // The numbers for next, previous and end leave both flags alone.
  for (int64_t special : {kRecNext, kRecPrev, kRecEof}) {
    u()->over = 7;
    u()->beyondEof = 7;
    FhRepositX(h.f(), static_cast<uint32_t>(special), 0xFFFFFFFFu);
    EXPECT_EQ(u()->over, 7);
    EXPECT_EQ(u()->beyondEof, 7);
  }
  EXPECT_EQ(FhPositEofX(h.f()), 0u);
  EXPECT_TRUE(AtEof(h));
  EXPECT_EQ(Prev(h), "z");
  EXPECT_EQ(Prev(h), "y");
  EXPECT_EQ(Prev(h), "x");
  EXPECT_EQ(Prev(h), "<none>");
  EXPECT_TRUE(AtBof(h));
  EXPECT_EQ(Next(h), "x");
}

TEST_F(XmlOps, DeletedRecordsAreSkippedButReachableByNumber) {
  Handle h;
  ASSERT_EQ(OpenText(h, kThree, "b"), 0u);
  EXPECT_EQ(FhDeleteX(h.f(), 0, 1, 0), 0u);
  EXPECT_EQ(h.f()->endOfFile, 3u);
  EXPECT_EQ(At(h, 0), "x");
  EXPECT_EQ(Next(h), "z");
  EXPECT_EQ(Prev(h), "x");
  EXPECT_EQ(At(h, 1), "y");
  EXPECT_EQ(h.f()->lastRecPos, kNoOrdinal);
  // Numbers at or beyond the count name no record.
  EXPECT_EQ(FhDeleteX(h.f(), 0, 3, 0), kErrDeleteRange);
  EXPECT_EQ(FhDeleteX(h.f(), 0, 0xFFFFFFF0u, 0xFFFFFFFFu), kErrDeleteRange);
  // Deleting the current record.
  At(h, 2);
  EXPECT_EQ(FhDeleteX(h.f(), 1, 0, 0), 0u);
  EXPECT_EQ(Doc(h), Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<a>", "  <b>", "    <c>x</c>", "  </b>",
                          "</a>"}));
  // A rewrite brings a deleted record back.
  h.f()->recordNumber = 1;
  ASSERT_EQ(Write(h, {{"c", "Y"}}, false, 1), 0u);
  EXPECT_EQ(Next(h), "<none>");
  EXPECT_EQ(At(h, 0), "x");
  EXPECT_EQ(Next(h), "Y");
}

TEST_F(XmlOps, WritesAppendInsertAndRewrite) {
  Handle h;
  ASSERT_EQ(OpenText(h, kThree, "b"), 0u);
  ASSERT_EQ(Write(h, {{"c", "w"}}), 0u);
  EXPECT_EQ(h.f()->endOfFile, 4u);
  EXPECT_EQ(h.f()->curPos, 3u);
  EXPECT_EQ(Fpos(h), 4u);
  EXPECT_EQ(h.f()->lastRecPos, 3u);
  EXPECT_NE(h.c()->flags & kXcDirty, 0u);
  // Insert before record 1.
  At(h, 1);
  ASSERT_EQ(Write(h, {{"c", "i"}}, true, 1), 0u);
  EXPECT_EQ(h.f()->endOfFile, 5u);
  EXPECT_EQ(h.f()->curPos, 1u);
  EXPECT_EQ(h.f()->lastRecPos, 1u);
  // Insert at the head: the new record is record 0.
  FhRepositX(h.f(), static_cast<uint32_t>(kRecPrev), 0xFFFFFFFFu);
  FhRepositX(h.f(), static_cast<uint32_t>(kRecPrev), 0xFFFFFFFFu);
  ASSERT_TRUE(AtBof(h));
  ASSERT_EQ(Write(h, {{"c", "h"}}, true, kRecPrev), 0u);
  EXPECT_EQ(h.f()->curPos, 0u);
  EXPECT_EQ(h.f()->lastRecPos, 0u);
  EXPECT_FALSE(AtBof(h));
  // Rewrite record 2 (i): its old values go.
  ASSERT_EQ(Write(h, {{"d", "new"}}, false, 2), 0u);
  std::vector<std::string> got;
  for (int64_t i = 0; i < 6; ++i) got.push_back(At(h, i));
  EXPECT_EQ(got, (std::vector<std::string>{"h", "x", "", "y", "z", "w"}));
  EXPECT_EQ(FhUpdateX(h.f(), nullptr), 0u);
}

TEST_F(XmlOps, OccurrencesOfAField) {
  Handle h;
  ASSERT_EQ(OpenText(h, "<a><b><c>1</c><c>2</c><c>3</c><d>q</d></b></a>", "b"), 0u);
  At(h, 0);
  EXPECT_EQ(All(h, "c"), (std::vector<std::string>{"1", "2", "3"}));
  // A later occurrence is replaced where it stands.
  ASSERT_EQ(Update(h, {{"c", "two"}}, {2}), 0u);
  EXPECT_EQ(All(h, "c"), (std::vector<std::string>{"1", "two", "3"}));
  // One past the last adds one.
  ASSERT_EQ(Update(h, {{"c", "4"}}, {4}), 0u);
  EXPECT_EQ(All(h, "c"), (std::vector<std::string>{"1", "two", "3", "4"}));
  // Occurrence 1 replaces them all.
  ASSERT_EQ(Update(h, {{"c", "only"}}), 0u);
  EXPECT_EQ(All(h, "c"), std::vector<std::string>{"only"});
  EXPECT_EQ(All(h, "d"), std::vector<std::string>{"q"});
  EXPECT_EQ(Doc(h), Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<a>", "  <b>", "    <c>only</c>",
                          "    <d>q</d>", "  </b>", "</a>"}));
}

TEST_F(XmlOps, FieldServiceErrors) {
  Handle h;
  ASSERT_EQ(OpenText(h, "<a><b><c>1</c><s><t>1</t></s></b></a>", "b"), 0u);
  Handle fresh;
  ASSERT_EQ(OpenText(fresh, "<a><b><c>1</c></b></a>", "b"), 0u);
  EXPECT_EQ(FhSetFieldX(fresh.f(), "c", 1, 1, 1), kErrXml);
  EXPECT_EQ(blocks.err, kXdNoRecord);
  EXPECT_EQ(FhUpdateX(fresh.f(), nullptr), kErrNoCurrentRecord);
  At(h, 0);
  const std::string longName(81, 'n');
  struct Case {
    std::string name;
    int32_t length;
    int32_t detail;
  } cases[] = {{"", 0, kXdEmptyName}, {"c", 0, kXdEmptyName}, {longName, 81, kXdEmptyName},
               {longName, -1, kXdEmptyName}, {"s", 1, kXdKind}};
  for (const Case& k : cases) {
    blocks.err = 0;
    EXPECT_EQ(FhSetFieldX(h.f(), k.name.c_str(), k.length, 1, 1), kErrXml) << k.name;
    EXPECT_EQ(blocks.err, k.detail) << k.name;
  }
  EXPECT_EQ(FhFlushCharX(h.f(), 'x'), kErrXml);
  EXPECT_EQ(blocks.err, kXdNoValue);
  EXPECT_EQ(FhFieldTermX(h.f()), kErrXml);
  // An 80-character name is a field.
  const std::string name80(80, 'n');
  EXPECT_EQ(FhSetFieldX(h.f(), name80.c_str(), 80, 1, 1), 0u);
  // Missing fields: nothing, or detail 5 when asked for.
  const char* t = reinterpret_cast<const char*>(1);
  EXPECT_EQ(FhFindFieldX(h.f(), "nope", -1, 1, &t), 0u);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(FhSetXFileInfo(h.f(), 0, 0, 298, nullptr, 1), 0u);
  EXPECT_EQ(FhFindFieldX(h.f(), "nope", -1, 1, &t), kErrXml);
  EXPECT_EQ(blocks.err, kXdNoField);
  // A fixed field set refuses new fields.
  EXPECT_EQ(FhSetXFileInfo(h.f(), 0, 0, 296, nullptr, 1), 0u);
  EXPECT_EQ(FhSetFieldX(h.f(), "zz", 2, 1, 1), kErrXml);
  EXPECT_EQ(blocks.err, kXdUnknownFixed);
}

TEST_F(XmlOps, ValuesGrowPastTheirAnnouncedSize) {
  Handle h;
  ASSERT_EQ(OpenText(h, "<a><b><c>1</c></b></a>", "b"), 0u);
  At(h, 0);
  testhost::XmlList l;
  const std::string longText(1000, 'L');
  l.fields.push_back({"c", longText});
  l.fields.back().size = 2;
  ASSERT_EQ(FhUpdateX(h.f(), &l), 0u);
  EXPECT_EQ(All(h, "c"), std::vector<std::string>{longText});
  EXPECT_EQ(u()->truncated, 0);
  // A new field announced with size 200 raises the declaration's largest length.
  l.fields[0] = {"e", "ab"};
  l.fields[0].size = 200;
  ASSERT_EQ(FhUpdateX(h.f(), &l), 0u);
  EXPECT_NE(Info(h, 290).find("e,E,200,1"), std::string::npos) << Info(h, 290);
}

TEST_F(XmlOps, ChildHandlesWorkOnNestedSets) {
  Handle root;
  ASSERT_EQ(OpenText(root, "<o><order id=\"1\"><line><p>a</p></line><line><p>b</p></line></order>"
                           "<order id=\"2\"/></o>", "order"),
            0u);
  At(root, 0);
  Handle lines;
  ASSERT_EQ(FhHandleRecSetX(root.f(), lines.f(), "line", 4, 0), 0u);
  EXPECT_EQ(lines.f()->endOfFile, 2u);
  EXPECT_EQ(lines.c()->parent, root.c());
  std::vector<std::string> v;
  ASSERT_EQ(Read(lines, {"p"}, &v, true, 1), 0u);
  EXPECT_EQ(v, std::vector<std::string>{"b"});
  EXPECT_EQ(Info(lines, 294), "line");
  EXPECT_EQ(Info(lines, 293), "ROOT");
  ASSERT_EQ(Write(lines, {{"p", "c"}}), 0u);
  EXPECT_NE(root.c()->flags & kXcDirty, 0u);
  EXPECT_EQ(Doc(lines), Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<ROOT>", "  <line>", "    <p>a</p>",
                              "  </line>", "  <line>", "    <p>b</p>", "  </line>", "  <line>", "    <p>c</p>",
                              "  </line>", "</ROOT>"}));
  // A handle on the second order's (new) set, and a create that replaces the first one's.
  At(root, 1);
  Handle other;
  ASSERT_EQ(FhHandleRecSetX(root.f(), other.f(), "line", 4, 0), 0u);
  EXPECT_EQ(other.f()->endOfFile, 0u);
  ASSERT_EQ(Write(other, {{"p", "z"}}), 0u);
  At(root, 0);
  Handle fresh;
  ASSERT_EQ(FhHandleRecSetX(root.f(), fresh.f(), "line", 4, 1), 0u);
  EXPECT_EQ(fresh.f()->endOfFile, 0u);
  // The handle bound to the removed set is closed; the other lives on.
  EXPECT_EQ(Read(lines, {"p"}, &v, true, 0), kErrNotOpen);
  EXPECT_EQ(FhCloseX(lines.f(), 0), 0u);
  ASSERT_EQ(Read(other, {"p"}, &v, true, 0), 0u);
  EXPECT_EQ(v, std::vector<std::string>{"z"});
  // A simple field is no set; a missing set with the missing-field rule.
  EXPECT_EQ(FhHandleRecSetX(root.f(), lines.f(), "$id", 3, 0), kErrXml);
  EXPECT_EQ(blocks.err, kXdKind);
  EXPECT_EQ(Doc(root), Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<o>", "  <order id=\"1\"/>",
                             "  <order id=\"2\">", "    <line>", "      <p>z</p>", "    </line>", "  </order>", "</o>"}));
  // Closing the root closes its children: only close is accepted.
  EXPECT_EQ(FhCloseX(root.f(), 1), 0u);
  EXPECT_EQ(Read(other, {"p"}, &v, true, 0), kErrNotOpen);
  EXPECT_EQ(Write(fresh, {{"p", "q"}}), kErrNotOpen);
  EXPECT_EQ(FhCloseX(other.f(), 0), 0u);
  EXPECT_EQ(FhCloseX(fresh.f(), 0), 0u);
  EXPECT_EQ(other.f()->descriptor, 0);
}

TEST_F(XmlOps, RewritingARecordClosesHandlesOnItsSets) {
  Handle root;
  ASSERT_EQ(OpenText(root, "<o><order><line><p>a</p></line></order></o>", "order"), 0u);
  At(root, 0);
  Handle lines;
  ASSERT_EQ(FhHandleRecSetX(root.f(), lines.f(), "line", -1, 0), 0u);
  ASSERT_EQ(Write(root, {{"note", "n"}}, false, 0), 0u);
  std::vector<std::string> v;
  EXPECT_EQ(Read(lines, {"p"}, &v, true, 0), kErrNotOpen);
  EXPECT_EQ(FhCloseX(lines.f(), 0), 0u);
  EXPECT_EQ(FhCloseX(root.f(), 1), 0u);
}

TEST_F(XmlOps, FilteredReads) {
  Handle h;
  ASSERT_EQ(OpenText(h, "<a><b><c>x</c><n>5</n></b><b><c>y</c><n>15</n></b><b><c>z</c><n>25</n></b></a>", "b"), 0u);
  testhost::XmlList l;
  l.fields.push_back({"c", ""});
  const std::string filter = "n > 10";
  ASSERT_EQ(FhReadX(h.f(), &l, 0, filter.data(), static_cast<uint32_t>(filter.size())), 0u);
  EXPECT_EQ(l.fields[0].value, "y");
  EXPECT_EQ(h.c()->filterPos, 1u);
  ASSERT_EQ(FhReadKGX(h.f(), &l, 1), 0u);
  EXPECT_EQ(l.fields[0].value, "z");
  ASSERT_EQ(FhReadKGX(h.f(), &l, 1), 0u);
  EXPECT_TRUE(AtEof(h));
  ASSERT_EQ(FhReadKGX(h.f(), &l, 1), 0u);
  EXPECT_TRUE(AtEof(h));
  ASSERT_EQ(FhReadKGX(h.f(), &l, 0), 0u);
  EXPECT_EQ(l.fields[0].value, "z");
  ASSERT_EQ(FhReadKGX(h.f(), &l, 0), 0u);
  EXPECT_EQ(l.fields[0].value, "y");
  ASSERT_EQ(FhReadKGX(h.f(), &l, 0), 0u);
  EXPECT_TRUE(AtBof(h));
  struct Bad {
    std::string text;
    int32_t detail;
  } bad[] = {{"q = 1", kXdFilterColumn}, {"c LIKE 5", kXdFilterText}, {"c = 'x')", kXdFilterText}};
  for (const Bad& k : bad) {
    EXPECT_EQ(FhReadX(h.f(), &l, 0, k.text.data(), static_cast<uint32_t>(k.text.size())), kErrXml) << k.text;
    EXPECT_EQ(blocks.err, k.detail) << k.text;
  }
  EXPECT_EQ(FhReadKGX(h.f(), &l, 1), kErrXml);
  EXPECT_EQ(blocks.err, kXdNoFilter);
}

// Random operations against a list model of (value, deleted) records.
TEST_F(XmlOps, RandomOperationsMatchAListModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    Handle h;
    ASSERT_EQ(Open(h, nullptr, nullptr, "r", 0, true, "t"), 0u);
    struct Rec {
      std::string v;
      bool deleted;
    };
    std::vector<Rec> model;
    int64_t pos = -1;  // the model's ordinal: -1 before the first, size at the end
    int serial = 0;
    for (int step = 0; step < 200; ++step) {
      const int op = static_cast<int>(rng() % 6);
      const int64_t n = model.empty() ? 0 : static_cast<int64_t>(rng() % (model.size() + 1));
      const std::string tag = "v" + std::to_string(++serial);
      if (op == 0) {
        ASSERT_EQ(Write(h, {{"c", tag}}), 0u);
        model.push_back({tag, false});
        pos = static_cast<int64_t>(model.size()) - 1;
      } else if (op == 1 && n < static_cast<int64_t>(model.size())) {
        At(h, n);
        ASSERT_EQ(Write(h, {{"c", tag}}, true, n), 0u);
        model.insert(model.begin() + n, {tag, false});
        pos = n;
      } else if (op == 2 && n < static_cast<int64_t>(model.size())) {
        ASSERT_EQ(FhDeleteX(h.f(), 0, static_cast<uint32_t>(n), 0), 0u);
        model[static_cast<size_t>(n)].deleted = true;
        pos = n;
      } else if (op == 3) {
        std::string got = At(h, n);
        pos = n;
        if (n < static_cast<int64_t>(model.size()))
          ASSERT_EQ(got, model[static_cast<size_t>(n)].v);
        else
          ASSERT_TRUE(AtEof(h));
      } else if (op == 4) {
        std::string got = Next(h);
        int64_t p = pos + 1;
        while (p < static_cast<int64_t>(model.size()) && model[static_cast<size_t>(p)].deleted) ++p;
        if (pos >= static_cast<int64_t>(model.size())) p = pos;
        pos = p;
        if (p < static_cast<int64_t>(model.size()))
          ASSERT_EQ(got, model[static_cast<size_t>(p)].v) << round << " " << step;
        else
          ASSERT_TRUE(AtEof(h));
      } else if (op == 5) {
        std::string got = Prev(h);
        int64_t p = pos - 1;
        while (p >= 0 && model[static_cast<size_t>(p)].deleted) --p;
        if (pos < 0) p = -1;
        pos = p;
        if (p >= 0)
          ASSERT_EQ(got, model[static_cast<size_t>(p)].v) << round << " " << step;
        else
          ASSERT_TRUE(AtBof(h));
      }
      ASSERT_EQ(h.f()->endOfFile, model.size());
    }
    // The saved document holds the records that are not deleted, in order.
    std::string expected = "<t>";
    for (const Rec& r : model)
      if (!r.deleted) expected += "<r><c>" + r.v + "</c></r>";
    expected += "</t>";
    FhSetXFileInfo(h.f(), 0, 0, 299, nullptr, 0);
    std::string doc = Doc(h);
    EXPECT_EQ(doc.substr(doc.find("?>") + 2), model.empty() || expected == "<t></t>" ? "<t/>" : expected);
  }
}

// Random changes of nested sets through child handles against a model of
// lists of lists; the saved document shows the same nesting.
TEST_F(XmlOps, RandomNestedSetsMatchAModel) {
  std::mt19937 rng(777);
  Handle root;
  ASSERT_EQ(Open(root, nullptr, nullptr, "r", 0, true, "t"), 0u);
  std::vector<std::vector<std::pair<std::string, bool>>> model;
  int serial = 0;
  for (int step = 0; step < 300; ++step) {
    const int op = static_cast<int>(rng() % 4);
    if (op == 0 || model.empty()) {
      ASSERT_EQ(Write(root, {{"c", "r" + std::to_string(model.size())}}), 0u);
      model.emplace_back();
      continue;
    }
    const auto i = static_cast<int64_t>(rng() % model.size());
    At(root, i);
    Handle child;
    ASSERT_EQ(FhHandleRecSetX(root.f(), child.f(), "s", 1, 0), 0u);
    auto& set = model[static_cast<size_t>(i)];
    ASSERT_EQ(child.f()->endOfFile, set.size());
    if (op == 1) {
      const std::string tag = "v" + std::to_string(++serial);
      ASSERT_EQ(Write(child, {{"c", tag}}), 0u);
      set.push_back({tag, false});
    } else if (op == 2 && !set.empty()) {
      const auto n = static_cast<uint32_t>(rng() % set.size());
      ASSERT_EQ(FhDeleteX(child.f(), 0, n, 0), 0u);
      set[n].second = true;
    } else {
      // Every record that is not deleted, read in order.
      std::vector<std::string> seen, expected;
      for (;;) {
        std::string v = Next(child);
        if (AtEof(child)) break;
        seen.push_back(v);
      }
      for (const auto& [v, deleted] : set)
        if (!deleted) expected.push_back(v);
      ASSERT_EQ(seen, expected) << step;
    }
    EXPECT_EQ(FhCloseX(child.f(), 0), 0u);
    EXPECT_EQ(root.c()->children, nullptr);
  }
  std::string expected = "<t>";
  for (size_t i = 0; i < model.size(); ++i) {
    expected += "<r><c>r" + std::to_string(i) + "</c>";
    for (const auto& [v, deleted] : model[i])
      if (!deleted) expected += "<s><c>" + v + "</c></s>";
    expected += "</r>";
  }
  expected += "</t>";
  FhSetXFileInfo(root.f(), 0, 0, 299, nullptr, 0);
  std::string doc = Doc(root);
  EXPECT_EQ(doc.substr(doc.find("?>") + 2), expected);
}

TEST_F(XmlOps, TransactionsRestoreAndCommitTheDocument) {
  const std::string file = dir / "t.xml";
  WriteFile(file, kThree);
  Handle h;
  ASSERT_EQ(Open(h, file.c_str(), nullptr, "b"), 0u);
  ASSERT_EQ(StartTrans({h.f()}), 0u);
  EXPECT_EQ(h.c()->snapshots->level, 0);
  ASSERT_EQ(Write(h, {{"c", "in1"}}), 0u);
  ASSERT_EQ(Trans(kTransOpSave), 0u);
  ASSERT_EQ(FhDeleteX(h.f(), 0, 0, 0), 0u);
  ASSERT_EQ(FhSetXFileInfo(h.f(), 0, 0, 350, "<!-- h -->", 10), 0u);
  // Flush and a close that would save are refused inside the transaction.
  EXPECT_EQ(FhFlushX(h.f()), kErrTransaction);
  EXPECT_EQ(FhCloseX(h.f(), 0), kErrTransaction);
  EXPECT_EQ(h.f()->descriptor, 1);
  // Back to the savepoint: record 0 is there again, the appended one stays.
  ASSERT_EQ(Trans(kTransOpRestore, 1), 0u);
  EXPECT_EQ(h.f()->endOfFile, 4u);
  EXPECT_EQ(Info(h, 350), "");
  EXPECT_EQ(At(h, 0), "x");
  EXPECT_EQ(At(h, 3), "in1");
  // Rollback: the document as it was at the start.
  ASSERT_EQ(Trans(kTransOpRollback), 0u);
  EXPECT_EQ(h.c()->snapshots, nullptr);
  EXPECT_EQ(h.f()->endOfFile, 3u);
  EXPECT_EQ(At(h, 2), "z");
  EXPECT_EQ(At(h, 3), "<none>");
  // A committed change is kept and saved at close.
  ASSERT_EQ(StartTrans({h.f()}), 0u);
  ASSERT_EQ(Write(h, {{"c", "kept"}}), 0u);
  ASSERT_EQ(Trans(kTransOpCommit), 0u);
  EXPECT_EQ(h.c()->snapshots, nullptr);
  EXPECT_EQ(ReadFile(file), kThree);
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  EXPECT_NE(ReadFile(file).find("<c>kept</c>"), std::string::npos);
}

// A file in the open transaction closes only when the transaction holds
// nothing for it: a changed document keeps it (I27, open, the change still
// undone by ROLLBACK); a clean one leaves the transaction at the close, so
// that the transaction never reaches its FCB again.
TEST_F(XmlOps, CloseInsideATransaction) {
  const std::string changed = dir / "changed.xml", clean = dir / "clean.xml";
  WriteFile(changed, kThree);
  WriteFile(clean, kThree);
  Handle c;
  ASSERT_EQ(Open(c, changed.c_str(), nullptr, "b"), 0u);
  {
    auto h = std::make_unique<Handle>();
    ASSERT_EQ(Open(*h, clean.c_str(), nullptr, "b"), 0u);
    ASSERT_EQ(StartTrans({c.f(), h->f()}), 0u);
    ASSERT_EQ(Write(c, {{"c", "new"}}), 0u);
    EXPECT_EQ(At(*h, 1), "y");
    for (uint32_t options : {0u, 1u}) EXPECT_EQ(FhCloseX(c.f(), options), kErrTransaction) << options;
    EXPECT_EQ(c.f()->descriptor, 1);
    EXPECT_TRUE(TransHasFcb(c.f()));
    EXPECT_EQ(FhCloseX(h->f(), 0), 0u);
    EXPECT_FALSE(TransHasFcb(h->f()));
    EXPECT_EQ(h->f()->flagsG & kFgInTrans, 0);
    EXPECT_EQ(h->c()->snapshots, nullptr);
    EXPECT_EQ(ReadFile(clean), kThree);
  }  // the host drops the closed FCB
  // The transaction goes on without it: a savepoint and the rollback reach
  // only the file still in it.
  ASSERT_EQ(Trans(kTransOpSave), 0u);
  ASSERT_EQ(Trans(kTransOpRollback), 0u);
  EXPECT_EQ(At(c, 3), "<none>");
  EXPECT_EQ(FhCloseX(c.f(), 0), 0u);
  EXPECT_EQ(ReadFile(changed), kThree);
}

TEST_F(XmlOps, TransactionsAndChildHandles) {
  Handle root;
  ASSERT_EQ(OpenText(root, "<o><order><line><p>a</p></line></order></o>", "order"), 0u);
  At(root, 0);
  Handle lines;
  ASSERT_EQ(FhHandleRecSetX(root.f(), lines.f(), "line", 4, 0), 0u);
  EXPECT_EQ(XfileSaveTransaction(root.f()), 212u);
  EXPECT_EQ(XfileSaveTransaction(lines.f()), 212u);
  EXPECT_EQ(FhCloseX(lines.f(), 0), 0u);
  ASSERT_EQ(StartTrans({root.f()}), 0u);
  // A handle bound now could not be restored with the snapshots.
  Handle late;
  EXPECT_EQ(FhHandleRecSetX(root.f(), late.f(), "line", 4, 0), kErrTransaction);
  // A file that is not in the transaction cannot be changed in it.
  Handle outside;
  ASSERT_EQ(OpenText(outside, kThree, "b"), 0u);
  EXPECT_EQ(Write(outside, {{"c", "o"}}), kErrTransaction);
  Handle free;
  ASSERT_EQ(OpenText(free, kThree, "b", kXoNoTrans), 0u);
  EXPECT_EQ(Write(free, {{"c", "o"}}), 0u);
  ASSERT_EQ(Trans(kTransOpRollback), 0u);
  // Close frees snapshots a transaction left (a close without saving).
  ASSERT_EQ(StartTrans({root.f()}), 0u);
  EXPECT_EQ(FhCloseX(root.f(), 1), 0u);
  EXPECT_EQ(root.c()->snapshots, nullptr);
  ASSERT_EQ(Trans(kTransOpRollback), 0u);
}

}  // namespace
