#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/localapi/media_type.h"
#include "internal/localapi/localapi_testutil_test.h"
#include "internal/textutil/utf8.h"

namespace kivo::api {
namespace {
using namespace testing;

TEST(MediaType, FilenamePlainQuotedAndExtended) {
  struct Case {
    std::string header, name;
  } cases[] = {
      {"attachment; filename=a.txt", "a.txt"},
      {"attachment; filename=\"with space \\\"q\\\".txt\"", "with space \"q\".txt"},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.txt", "€ rates.txt"},
      {"attachment; filename=\"fallback.txt\"; filename*=utf-8''%E6%96%87.txt", "文.txt"},
      {"attachment; filename*0*=UTF-8''a%20; filename*1=b.txt", "a b.txt"},
      {"ATTACHMENT; FILENAME=x;", "x"},
      {"attachment; filename*=ISO-8859-1''%E9.txt", ""},
      {"attachment; filename=a; filename=b", ""},
      {"attachment; filename*=UTF-8''%ZZ", ""},
      {"attachment; filename", ""},
      {"", ""},
      {"attachment", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DispositionFilename(c.header), c.name) << c.header;
}

TEST(MediaType, Utf8RepairAndTrim) {
  EXPECT_EQ(ToValidUtf8("a\xff\xfe" "b\xe6\x96"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(textutil::TrimSpace("\xe3\x80\x80 hi\t\n"), "hi");
}

Handler Items() {
  return [](const RecordedRequest& req) {
    if (req.target.find("/content") != std::string::npos) {
      return JsonReply(200, "content");
    }
    if (req.target.rfind("/v1/history?", 0) == 0) {
      return JsonReply(200, R"({"items":[{"id":"h1","revision":18446744073709551615,"tags":[]}],"revision":18446744073709551615})");
    }
    return JsonReply(200, "{}");
  };
}

TEST(HistoryRoutes, ExactRequestLinesAndQueries) {
  Fixture f(Items());
  auto& c = f.client;
  auto page = c.ListHistory(Bg(), "", "");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/history?limit=50");
  EXPECT_EQ(page->revision, 18446744073709551615ull);
  EXPECT_EQ(page->items.at(0).revision, 18446744073709551615ull);

  ASSERT_TRUE(c.ListHistory(Bg(), "c 1", "work/x"));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/history?cursor=c+1&limit=50&tag=work%2Fx");

  HistoryQuery q;
  q.kinds = {"text", "image"};
  q.device_id = "d1";
  q.from_ms = -5;
  ASSERT_TRUE(c.QueryHistory(Bg(), q));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/history?device=d1&from=-5&kind=text&kind=image");
  ASSERT_TRUE(c.QueryHistory(Bg(), HistoryQuery{}));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/history?");

  ASSERT_TRUE(c.DeleteHistory(Bg(), "a/b", 18446744073709551615ull));
  EXPECT_EQ(f.server.Last().Line(), "DELETE /v1/history/a%2Fb?revision=18446744073709551615");
  ASSERT_TRUE(c.RunAction(Bg(), "a/b", "host.open/url"));
  EXPECT_EQ(f.server.Last().Line(), "POST /v1/history/a%2Fb/actions/host.open/url");
  EXPECT_EQ(f.server.Last().Header("Content-Length"), "0");
  ASSERT_TRUE(c.ExecuteAction(Bg(), "h 1", "host.open/url", ActionInput{false, "", true}));
  EXPECT_EQ(f.server.Last().Line(), "POST /v1/history/h%201/actions/host.open/url");
  EXPECT_EQ(f.server.Last().body, R"({"request_id":"","apply":true})");
  ASSERT_TRUE(c.HistoryAnnotationAsset(Bg(), "h", "p/q", "t y", "k?#"));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/history/h/annotations/p%2Fq/t%20y/assets/k%3F%23");
}

TEST(HistoryRoutes, UnsafeIdsAreRefusedBeforeSending) {
  Fixture f(Items());
  for (std::string id : {"", ".", ".."}) {
    auto r = f.client.GetHistory(Bg(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(ReasonOf(r.error()), "invalid_argument");
  }
  for (std::string key : {"host.open/..", "/x", "a//b", "a/"}) {
    EXPECT_FALSE(f.client.RunAction(Bg(), "h", key)) << key;
  }
  EXPECT_TRUE(f.server.Requests().empty());
}

TEST(HistoryRoutes, UpdateBodiesAbsentVersusEmpty) {
  Fixture f(Items());
  HistoryUpdate u;
  u.revision = 18446744073709551615ull;
  u.tags = std::vector<std::string>{};
  u.expires_at_ms = 0;
  ASSERT_TRUE(f.client.UpdateHistory(Bg(), "h", u));
  EXPECT_EQ(f.server.Last().Line(), "PATCH /v1/history/h");
  EXPECT_EQ(f.server.Last().body, R"({"revision":18446744073709551615,"tags":[],"expires_at_ms":0})");
  ASSERT_TRUE(f.client.UpdateHistory(Bg(), "h", HistoryUpdate{3}));
  EXPECT_EQ(f.server.Last().body, R"({"revision":3})");
}

TEST(HistoryRoutes, ContentStreamHeadersAndRefusals) {
  Fixture f([](const RecordedRequest& req) {
    if (req.target == "/v1/history/ok/content?part=0") {
      return Reply{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
                   "filename*=UTF-8''%E6%96%87.txt\r\nConnection: close\r\n\r\nstreamed bytes",
                   Reply::After::kClose};
    }
    if (req.target == "/v1/history/gone/content?part=1") return JsonReply(404, "");
    return JsonReply(410, R"({"error":"expired","reason":"resource_expired"})");
  });
  auto cs = f.client.HistoryContent(Bg(), "ok", 0);
  ASSERT_TRUE(cs) << cs.error().Text();
  EXPECT_EQ(cs->mime, "text/plain");
  EXPECT_EQ(cs->name, "文.txt");
  EXPECT_EQ(cs->size, -1);
  EXPECT_EQ(*cs->body->ReadAll(1000), "streamed bytes");

  auto gone = f.client.HistoryContent(Bg(), "gone", 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "404 Not Found");
  EXPECT_EQ(AsRefusal(gone.error())->status, 404);

  StringSink sink;
  auto copy = f.client.CopyHistoryContent(Bg(), "x", 2, sink);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().Text(), "expired");
  EXPECT_EQ(ReasonOf(copy.error()), "resource_expired");
  EXPECT_EQ(AsRefusal(copy.error())->status, 0);
}

TEST(HistoryRoutes, PreviewChoosesPartAndLabels) {
  std::string text = "  " + std::string(1021, 'a') + "\xe6\x96\x87 tail";
  Fixture f([&](const RecordedRequest& req) {
    if (req.target.find("/missing/") != std::string::npos) return JsonReply(404, "{}");
    if (req.target.find("part=1") != std::string::npos) return JsonReply(200, text);
    if (req.target.find("part=0") != std::string::npos) {
      return JsonReply(200, "x", {{"Content-Disposition", "attachment; filename=\"report.pdf\""}});
    }
    return JsonReply(404, "{}");
  });
  HistoryItem img;
  img.id = "i";
  img.kind = "image";
  img.parts = {{true, "image", "image/png", 4}, {true, "text", "text/plain", 4}};
  auto p = f.client.HistoryPreview(Bg(), img);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::string(1021, 'a') + "\xEF\xBF\xBD");

  HistoryItem files;
  files.id = "f";
  files.kind = "files";
  files.parts = {{true, "file", "application/pdf", 1}};
  EXPECT_EQ(*f.client.HistoryPreview(Bg(), files), "report.pdf");
  files.parts = {};
  EXPECT_EQ(*f.client.HistoryPreview(Bg(), files), "");

  Client none(f.server.dir() + "/none.sock");
  HistoryItem dir;
  dir.kind = "directory";
  dir.parts = {{true, "text", "text/plain", 1}};
  EXPECT_EQ(*none.HistoryPreview(Bg(), dir), "目录快照");
  HistoryItem other;
  other.kind = "rich";
  EXPECT_EQ(*none.HistoryPreview(Bg(), other), "富文本");
  img.parts.pop_back();
  EXPECT_EQ(*none.HistoryPreview(Bg(), img), "图片");
  HistoryItem t;
  t.id = "t";
  t.kind = "text";
  t.parts = {{true, "text", "text/plain", 1}};
  EXPECT_EQ(none.HistoryPreview(Bg(), t).error().Text(), "cannot read history preview");
  t.id = "missing";
  t.parts = {{true, "text", "text/plain", 1}, {true, "x", "text/html", 1}, {true, "x", "x", 1}};
  auto miss = f.client.HistoryPreview(Bg(), t);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), "history content unavailable");
}

TEST(HistoryRoutes, SearchPagesReadDecimalStringRevisions) {
  auto f = Fixture::Json(200, R"({"hits":[{"item":{"id":"a","revision":2},"preview":{"x":1}}],"history_revision":"18446744073709551615","evaluated_at_ms":5,"index_incomplete":true})");
  auto page = f.client.SearchHistory(Bg(), Json{{"query", "x"}});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->history_revision, 18446744073709551615ull);
  EXPECT_TRUE(page->index_incomplete);
  EXPECT_EQ(page->hits.at(0).item.revision, 2u);
  ASSERT_TRUE(f.client.ListHistorySearchCandidates(Bg(), "tag", "", "", 0));
  EXPECT_EQ(f.server.Last().body, R"({"field":"tag"})");
}

}  // namespace
}  // namespace kivo::api
