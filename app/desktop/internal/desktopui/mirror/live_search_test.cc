/*
 * Checks how a view becomes a query, how queries are keyed and hashed, how candidates merge, and
 * when the live state reads the catalogue and the counts. The first tests call plain functions
 * with a fixed time. The later ones drive a Window with a fake service: they change the view or
 * the service, let it settle, then look at the logged requests and at what the catalogue holds.
 * Clearing the log just before a step makes the request counts speak for that step alone. Holding
 * an endpoint keeps a request in flight until it is opened again.
 */
#include "app/desktop/internal/desktopui/mirror/live_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using testing::LocalMs;
using testing::Window;

// Runs the body with the process's local time zone set to `tz`.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The value is copied because the setenv call that follows may overwrite the storage getenv
    // points into.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    // An unset TZ and an empty one mean different things, so the destructor removes the variable
    // when there was none. The tzset after it makes the C library take up the restored zone.
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(LiveQuery, TimeRangesFollowTheLocalCalendar) {
  // In a POSIX TZ string the offset counts westwards, so CST-8 is eight hours ahead of UTC and
  // EST5EDT five behind. The three zones put local midnight at, before and after UTC midnight.
  for (const char* tz : {"UTC0", "CST-8", "EST5EDT,M3.2.0,M11.1.0"}) {
    // The zone must be set before the LocalMs calls below, because the expected bounds are
    // computed in it too.
    LocalZone zone(tz);
    // Wednesday 2025-01-15 14:30 local.
    const auto wed = runtime::FromUnixMs(LocalMs(2025, 1, 15, 14, 30));
    // Monday 2025-01-13 09:00 local.
    const auto mon = runtime::FromUnixMs(LocalMs(2025, 1, 13, 9));
    // A before of 0 means no upper bound. Ranges of days count today: last_7d on the 15th starts
    // on the 9th, and last_30d starts on 17 December, 15 days of that month and 15 of January. A
    // range the code does not know gives no bounds at all.
    struct Case {
      std::string range;
      runtime::TimePoint now;
      int64_t from, before;
    } cases[] = {
        {"today", wed, LocalMs(2025, 1, 15), 0},
        {"yesterday", wed, LocalMs(2025, 1, 14), LocalMs(2025, 1, 15)},
        {"day_before_yesterday", wed, LocalMs(2025, 1, 13), LocalMs(2025, 1, 14)},
        {"last_7d", wed, LocalMs(2025, 1, 9), 0},  // the Thursday before
        {"last_30d", wed, LocalMs(2024, 12, 17), 0},
        {"this_week", wed, LocalMs(2025, 1, 13), 0},
        {"this_week", mon, LocalMs(2025, 1, 13), 0},  // a Monday starts its own week
        {"last_week", wed, LocalMs(2025, 1, 6), LocalMs(2025, 1, 13)},
        {"this_month", wed, LocalMs(2025, 1, 1), 0},
        {"last_month", wed, LocalMs(2024, 12, 1), LocalMs(2025, 1, 1)},  // January: December of the year before
        {"someday", wed, 0, 0},
        {"", wed, 0, 0},
    };
    for (const auto& c : cases) {
      viewState v;
      v.timeRange = c.range;
      api::HistoryQuery q = liveQuery(v, c.now);
      EXPECT_EQ(q.from_ms, c.from) << tz << " " << c.range;
      EXPECT_EQ(q.before_ms, c.before) << tz << " " << c.range;
    }
  }
  // Across the spring change the day before still starts at its midnight.
  LocalZone zone("EST5EDT,M3.2.0,M11.1.0");
  viewState v;
  // In this zone clocks go forward on Sunday 9 March 2025, so that day lasts 82,800,000 ms. Taking
  // 24 hours off the midnight of the 10th would land at 23:00 on the 8th.
  v.timeRange = "yesterday";
  auto q = liveQuery(v, runtime::FromUnixMs(LocalMs(2025, 3, 10, 12)));
  EXPECT_EQ(q.from_ms, LocalMs(2025, 3, 9));
  EXPECT_EQ(q.before_ms - q.from_ms, 23 * 3600 * 1000) << "a 23-hour calendar day";
}

TEST(LiveQuery, KindSourceAndTagFilters) {
  const auto now = runtime::FromUnixMs(1'700'000'000'000);
  // A source of "all" or an empty one sets no filter, "local" stands for three origins, and
  // "dev-1" goes to device_id instead. An unknown kind filters nothing. Several tags travel in one
  // string, split at the byte 0x1f.
  struct Case {
    std::string kind, source, tag;
    std::vector<std::string> kinds, origins, tags;
    std::string device;
  } cases[] = {
      {"图片", "local", "", {"image"}, {"local_system", "explicit", "action"}, {}, ""},
      {"文件", "all", "all", {"files"}, {}, {}, ""},
      {"文本", "", "a\x1f" "b", {"text"}, {}, {"a", "b"}, ""},
      {"文件夹", "dev-1", "x", {"directory", "directory_reference"}, {}, {"x"}, "dev-1"},
      {"whatever", "all", "", {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    viewState v;
    v.kind = c.kind;
    v.source = c.source;
    v.tag = c.tag;
    auto q = liveQuery(v, now);
    // The page limit is the same whatever the filters are.
    EXPECT_EQ(q.limit, 50);
    EXPECT_EQ(q.kinds, c.kinds) << c.kind;
    EXPECT_EQ(q.origins, c.origins) << c.source;
    EXPECT_EQ(q.tags, c.tags) << c.tag;
    EXPECT_EQ(q.device_id, c.device) << c.source;
  }
}

TEST(SearchQuery, TheViewBecomesOneSearch) {
  const auto now = runtime::FromUnixMs(1'700'000'000'000);
  // The key is the exact JSON text expected, field order included. It is left empty where the
  // result depends on the machine's time zone, and then only the lower bound is checked.
  struct Case {
    std::string name;
    std::function<void(viewState&)> set;
    std::string key;
  } cases[] = {
      {"nothing", [](viewState&) {}, R"({"tag_match":"all"})"},
      {"two tags, images, local", [](viewState& v) {
         // The literal is in two pieces because a hex escape takes in every hex digit after it:
         // written as one, the b would become part of the escape.
         v.tag = "a\x1f" "b";
         v.kind = "图片";
         v.source = "local";
       }, R"({"types":["image"],"tags":["a","b"],"tag_match":"all","sources":[{"kind":"local"}]})"},
      {"pinned adds favourite once", [](viewState& v) {
         v.nav = "pinned";
         // Both the pinned view and the typed word ask for the favourite tag. The query must hold
         // it once, and the word must leave the text terms.
         v.query = "#favorite hello";
       }, R"({"text_terms":["hello"],"tags":["favorite"],"tag_match":"all"})"},
      {"the field's favourite flag", [](viewState& v) { v.search.favorite = true; },
       R"({"tags":["favorite"],"tag_match":"all"})"},
      {"a device source", [](viewState& v) { v.source = "dev-9"; },
       R"({"tag_match":"all","sources":[{"kind":"device","device_id":"dev-9"}]})"},
      {"external and migration are kinds", [](viewState& v) { v.source = "migration"; },
       R"({"tag_match":"all","sources":[{"kind":"migration"}]})"},
      {"type keys and labels", [](viewState& v) { v.kind = "richtext"; }, R"({"types":["richtext"],"tag_match":"all"})"},
      {"folders", [](viewState& v) { v.kind = "folder"; },
       R"({"types":["directory","directory_reference"],"tag_match":"all"})"},
      {"words keep their literal form", [](viewState& v) { v.query = R"("two words" /image it\'s)"; },
       R"({"text_terms":["two words","/image","it's"],"tag_match":"all"})"},
      {"extension", [](viewState& v) { v.search.extension = "pdf"; },
       R"({"tag_match":"all","extensions":["pdf"]})"},
      {"time bounds", [](viewState& v) { v.timeRange = "today"; }, ""},
  };
  for (const auto& c : cases) {
    viewState v;
    c.set(v);
    auto q = historySearchQuery(v, now);
    if (c.key.empty()) {
      EXPECT_GT(q.created_from_ms, 0) << c.name;
      continue;
    }
    EXPECT_EQ(searchQueryKey(q), c.key) << c.name;
  }
  // An override is the search as it stands.
  viewState v;
  v.query = "ignored";
  HistorySearchQuery o;
  // The override has no tag_match, while a query built from a view gets "all". Equality below
  // therefore shows that neither the typed text nor that default is added to it.
  o.text_terms = {"panel"};
  v.queryOverride = o;
  EXPECT_EQ(historySearchQuery(v, now), o);
}

TEST(SearchQuery, KeysIdentifySearchesAndCopiesShareNothing) {
  HistorySearchQuery a;
  a.text_terms = {"x"};
  a.created_from_ms = 5;
  HistorySearchQuery b = copySearchQuery(a);
  EXPECT_EQ(searchQueryKey(a), searchQueryKey(b));
  // Growing the copy must leave the first query with its single term, and the two keys must now
  // differ.
  b.text_terms.push_back("y");
  EXPECT_EQ(a.text_terms.size(), 1u);
  EXPECT_NE(searchQueryKey(a), searchQueryKey(b));
  // Fields still at their defaults, such as the empty tag_match and the zero upper bound, are left
  // out of the text.
  EXPECT_EQ(searchQueryKey(a), R"({"text_terms":["x"],"created_from_ms":5})");
  EXPECT_EQ(queryLiteral("  hello world \n"), std::vector<std::string>{"hello world"});
  EXPECT_TRUE(queryLiteral(" \t ").empty());
}

// The detail pass is skipped while its inputs hash alike, so a changed
// search must change the hash: each case moves one field of the base.
TEST(SearchQuery, EveryFieldMovesTheHash) {
  HistorySearchQuery base;
  base.text_terms = {"a"};
  base.types = {"text"};
  base.tag_match = "all";
  const struct {
    const char* name;
    std::function<void(HistorySearchQuery&)> change;
  } cases[] = {
      {"a term moved to the types",
       [](HistorySearchQuery& q) {
         // The items still come in the order "a", "text". Only the list lengths, 1 and 1 before
         // and 0 and 2 after, tell the two queries apart.
         q.text_terms.clear();
         q.types.insert(q.types.begin(), "a");
       }},
      {"another term", [](HistorySearchQuery& q) { q.text_terms = {"b"}; }},
      {"a tag", [](HistorySearchQuery& q) { q.tags = {"t"}; }},
      {"tag match", [](HistorySearchQuery& q) { q.tag_match = "any"; }},
      {"a source", [](HistorySearchQuery& q) { q.sources = {{"device", "d1"}}; }},
      {"an extension", [](HistorySearchQuery& q) { q.extensions = {"pdf"}; }},
      {"from", [](HistorySearchQuery& q) { q.created_from_ms = 1; }},
      {"before", [](HistorySearchQuery& q) { q.created_before_ms = 1; }},
  };
  EXPECT_EQ(hashSearchQuery(base), hashSearchQuery(copySearchQuery(base)));
  for (const auto& c : cases) {
    HistorySearchQuery q = base;
    c.change(q);
    // This checks the case itself: a change that left the record equal would make the hash
    // comparison below meaningless.
    EXPECT_NE(q, base) << c.name;
    EXPECT_NE(hashSearchQuery(q), hashSearchQuery(base)) << c.name;
  }
  // These two differ in device_id alone. The source case above would pass even if the hash took in
  // nothing but the number of sources.
  HistorySearchQuery d1 = base, d2 = base;
  d1.sources = {{"device", "d1"}};
  d2.sources = {{"device", "d2"}};
  EXPECT_NE(hashSearchQuery(d1), hashSearchQuery(d2));
}

TEST(SearchCandidates, MergeKeepsTheBaseAndAddsOnlyNewValues) {
  std::vector<HistorySearchCandidate> base{{"a", "A", {}}, {"b", "B", {}}};
  EXPECT_EQ(mergeSearchCandidates(base, {}), base);
  // The extra "b" is already in the base, so its label "other" is dropped. The first "c" is
  // appended, and the second then meets it and is dropped too, which leaves three.
  auto merged = mergeSearchCandidates(base, {{"b", "other", {}}, {"c", "C", {}}, {"c", "C2", {}}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[1].label, "B");
  EXPECT_EQ(merged[2].value, "c");
  // Only the first entry has a string value. The object without one and the bare number are
  // skipped without spoiling the rest.
  auto decoded = decodeCandidates(nlohmann::json::parse(
      R"([{"value":"d1","label":"Phone","source":{"kind":"device","device_id":"d1"}},{"label":"no value"},7])"));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].source, (HistorySearchSource{"device", "d1"}));
}

TEST(SearchValues, TypesFavouriteCatalogueTagsAndTimesInOrder) {
  viewState v;
  liveState live;
  v.live = &live;
  // The candidates are put in place directly, so this test needs no service and no settling.
  live.catalogue.candidatesForTesting()["tag"] = {{"work", "work", {}}};
  live.catalogue.candidatesForTesting()["extension"] = {{"pdf", "pdf", {}}};
  live.catalogue.candidatesForTesting()["source"] = {{"local", "本机", {}}};
  // "work" is in the catalogue as well as here and must be listed once, in its catalogue place.
  // "home" is listed although its sidebar flag is off.
  v.tags = {{"favorite", false}, {"work", true}, {"home", false}};
  auto values = liveSearchValues(v);
  std::vector<std::string> seen;
  // Each value is flattened into one string, so a single comparison covers the order, the labels
  // and the kinds.
  for (const auto& c : values) seen.push_back(fmt::format("{}:{}:{}:{}", c.dimension, c.value, c.label, c.kind));
  std::vector<std::string> want{
      "type:text:文本:4",          "type:richtext:富文本:4", "type:image:图片:4",     "type:file:文件:4",
      "type:folder:文件夹:4",      "favorite:favorite:已收藏:5", "tag:work:work:1",  "source:local:本机:2",
      "extension:pdf:.pdf:5",      "tag:favorite:已收藏:1",  "tag:home:home:1",       "time:today:今天:3",
      "time:yesterday:昨天:3",     "time:day_before_yesterday:前天:3", "time:last_7d:最近 7 天:3",
      "time:last_30d:最近 30 天:3", "time:this_week:本周:3", "time:last_week:上周:3", "time:this_month:本月:3",
      "time:last_month:上月:3"};
  EXPECT_EQ(seen, want);
}

// --- the catalogue, counts and sidebar counts, against the stand-in ---

size_t prefixReads(const testing::FakeService& s) {
  size_t n = 0;
  // This relies on base reads sending no prefix key at all, although loadCatalogue passes them an
  // empty prefix.
  for (const auto& b : s.Bodies("POST /v1/history/search/candidates")) n += b.contains("prefix") ? 1 : 0;
  return n;
}

TEST(SearchCatalogue, BaseAfterEachResultPrefixReadsOnlyForIncompleteFields) {
  Window w;
  // The search itself stays put while words are typed (a word without
  // values yet is searched as text, and leaves the text once they come),
  // so only the catalogue's own reads are counted.
  w.view.queryOverride = HistorySearchQuery{};
  w.service->Add(5);
  w.service->SetCandidates("tag", {"alpha", "beta", "betamax"});
  std::vector<std::string> many;
  // The values run from e1000 to e1249, all with four digits, so the prefix e124 matches exactly
  // ten of them. With 250 values the list also exceeds the page limit of 200.
  for (int i = 0; i < 250; ++i) many.push_back(fmt::format("e{}", 1000 + i));
  w.service->SetCandidates("extension", many);
  w.view.search.initialized = true;
  w.Settle();
  // Each newly applied history result reads the three bases again.
  w.service->ClearLog();
  w.service->Add(1);
  // Clearing the time of the next refresh lets the added item be found without moving the clock.
  w.live.history.nextRefresh = {};
  w.Settle();
  EXPECT_EQ(w.service->Count("POST /v1/history/search/candidates"), 3u) << "one base read per field";
  // Three tags fit in one page, so that field is complete. The extensions leave a cursor behind
  // and are not.
  EXPECT_TRUE(w.live.catalogue.complete("tag"));
  EXPECT_FALSE(w.live.catalogue.complete("extension"));
  EXPECT_EQ(w.live.catalogue.candidatesForTesting()["extension"].size(), 200u);
  EXPECT_EQ(w.live.catalogue.baseSerial(), w.live.history.appliedSerial);
  const uint64_t revision = w.live.suggestionSourcesRevision;
  // Typing a tag prefix: the base was complete, no prefix read.
  w.service->ClearLog();
  // (typed: the field reports the edit to the model, which opens the list
  // and keeps the word being completed out of the searched text)
  w.view.search.buffer = "#bet";
  // Both positions are the end of the text, so the caret stands just after "#bet" and that word is
  // the one being completed.
  historySearchChange(w.view, 4, 4);
  w.Settle();
  EXPECT_EQ(prefixReads(*w.service), 0u);
  // An extension prefix: the base was cut at 200, so the prefix is read and merged.
  w.view.search.buffer = "ext:e124";
  historySearchChange(w.view, 8, 8);
  w.Settle();
  EXPECT_EQ(prefixReads(*w.service), 1u);
  auto& ext = w.live.catalogue.candidatesForTesting()["extension"];
  EXPECT_EQ(ext.size(), 210u) << "200 of the base and the 10 values e1240..e1249 it lacked";
  EXPECT_GT(w.live.suggestionSourcesRevision, revision);
  // The same prefix again is not read again.
  w.Settle();
  EXPECT_EQ(prefixReads(*w.service), 1u);
  // A new history result reads the base again.
  w.service->ClearLog();
  w.service->Add(1);
  w.live.history.nextRefresh = {};
  w.Settle();
  // The word "ext:e124" is still open, so its prefix read follows the fresh bases: three and one
  // make four.
  EXPECT_EQ(w.service->Count("POST /v1/history/search/candidates"), 4u)
      << "three bases and the open prefix, once";
}

// A field word typed before the catalogue knew its value is committed once
// the catalogue lands.
TEST(SearchCatalogue, ALoadCommitsTheFieldWordsTypedBeforeIt) {
  Window w;
  w.service->SetCandidates("tag", {"alpha"});
  w.view.search.initialized = true;
  w.view.search.buffer = w.view.search.last = "#alpha x";
  // Position 8 is the end of "#alpha x". Once the six characters of "#alpha" become the tag
  // filter, " x" remains and the caret moves to 2.
  w.view.search.start = w.view.search.end = 8;
  w.Settle();
  EXPECT_EQ(w.view.tag, "alpha");
  EXPECT_EQ(w.view.search.buffer, " x");
  EXPECT_EQ(w.view.search.start, 2);
}

TEST(SearchCatalogue, AFailedReadLeavesTheCatalogueAndIsNotRepeated) {
  Window w;
  w.service->SetCandidates("tag", {"alpha"});
  // A first good load gives the catalogue something to lose when the next read fails.
  w.Settle();
  ASSERT_EQ(w.live.catalogue.candidatesForTesting()["tag"].size(), 1u);
  w.service->Refuse("POST /v1/history/search/candidates", 500, "internal");
  w.service->Add(1);
  w.live.history.nextRefresh = {};
  w.service->ClearLog();
  w.Settle();
  // There is one request, not three, because the job stops at the first field that fails.
  EXPECT_EQ(w.service->Count("POST /v1/history/search/candidates"), 1u);
  // A failed read posts no answer, so the earlier candidate is still there.
  EXPECT_EQ(w.live.catalogue.candidatesForTesting()["tag"].size(), 1u);
  w.Settle();
  EXPECT_EQ(w.service->Count("POST /v1/history/search/candidates"), 1u) << "its key is kept: no retry until it changes";
}

TEST(SearchCounts, TheFirst32QueriesAreCountedAndAnswersMatchTheirKey) {
  Window w;
  w.service->Add(3, {"t"});
  w.Settle();
  std::vector<HistorySearchQuery> queries;
  // Forty queries exceed the limit of 32, so those from index 32 on are never sent.
  for (int i = 0; i < 40; ++i) {
    HistorySearchQuery q;
    q.text_terms = {fmt::format("clip {}", i)};
    queries.push_back(q);
  }
  w.service->ClearLog();
  w.live.requestCounts(queries);
  w.live.requestCounts(queries);  // the same key: no second request
  w.Settle();
  auto bodies = w.service->Bodies("POST /v1/history/search/counts");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["queries"].size(), 32u);
  EXPECT_EQ(w.live.catalogue.countFor(queries[1]), std::optional<uint64_t>(1));
  // Zero is a counted result here, while a query that was not counted gives no value at all.
  EXPECT_EQ(w.live.catalogue.countFor(queries[5]), std::optional<uint64_t>(0));
  EXPECT_EQ(w.live.catalogue.countFor(queries[35]), std::nullopt) << "past 32: never counted";
  // A newer request wins over the older one in flight.
  w.service->Hold("POST /v1/history/search/counts");
  std::vector<HistorySearchQuery> first{queries[1]}, second{queries[2]};
  // The serial is part of the request's key, so moving it makes these requests new ones.
  w.live.history.appliedSerial += 1;
  w.live.requestCounts(first);
  // The first request must have reached the service before the second is made, or nothing would be
  // in flight to replace.
  ASSERT_TRUE(WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  w.live.requestCounts(second);
  // Three requests are logged, the earlier one and these two, yet only one is waiting: the first
  // was cancelled when the second took its place.
  ASSERT_TRUE(WaitUntil([&] { return w.service->Waiting() == 1 && w.service->Count("POST /v1/history/search/counts") == 3; }, 10s));
  w.service->Open();
  w.Settle();
  EXPECT_EQ(w.live.catalogue.countFor(queries[2]), std::optional<uint64_t>(1));
  EXPECT_EQ(w.live.catalogue.countFor(queries[1]), std::nullopt) << "the older answer was cancelled or dropped";
  // invalidateSearch drops the per-filter counts.
  w.live.invalidateSearch();
  EXPECT_EQ(w.live.catalogue.countFor(queries[2]), std::nullopt);
}

TEST(SearchCounts, SidebarCountsAllFavouritesAndTheFirst30SidebarTags) {
  Window w;
  w.service->Add(2, {"favorite"});
  w.service->Add(3, {"t0"});
  std::vector<std::string> serviceTags;
  // Forty sidebar tags are more than the 30 places left after the two fixed queries, so the cut is
  // exercised.
  for (int i = 0; i < 40; ++i) {
    serviceTags.push_back(fmt::format("t{}", i));
    w.view.tags.push_back({serviceTags.back(), true});
  }
  serviceTags.push_back("off");
  w.service->SetTags(serviceTags);
  w.Settle();
  auto bodies = w.service->Bodies("POST /v1/history/search/counts");
  ASSERT_GE(bodies.size(), 1u);
  const auto& qs = bodies.back()["queries"];
  ASSERT_EQ(qs.size(), 32u);
  EXPECT_EQ(qs[0].dump(), R"({"tag_match":"all"})");
  // The favourites query carries no tag_match, unlike its neighbours. Lookups compare whole
  // records, so fav below leaves it unset as well.
  EXPECT_EQ(qs[1].dump(), R"({"tags":["favorite"]})");
  // The tag model pins three built-in type tags first by default.
  EXPECT_EQ(qs[2].dump(), R"({"tag_match":"all","tags":["builtin:text"]})");
  EXPECT_EQ(qs[4].dump(), R"({"tag_match":"all","tags":["builtin:files"]})");
  EXPECT_EQ(qs[5].dump(), R"({"tag_match":"all","tags":["t0"]})");
  // Two fixed queries and three built-in tags come first, so t0 is at index 5 and index 31 holds
  // t26.
  EXPECT_EQ(qs[31]["tags"][0], "t26");
  HistorySearchQuery all;
  all.tag_match = "all";
  HistorySearchQuery fav;
  fav.tags = {"favorite"};
  HistorySearchQuery t0;
  t0.tags = {"t0"};
  t0.tag_match = "all";
  // Two favourites and three items tagged t0 make five in all.
  EXPECT_EQ(w.live.catalogue.countFor(all), std::optional<uint64_t>(5));
  EXPECT_EQ(w.live.catalogue.countFor(fav), std::optional<uint64_t>(2));
  EXPECT_EQ(w.live.catalogue.countFor(t0), std::optional<uint64_t>(3));
  // Unchanged service, revision and tags: not asked again.
  const size_t asked = bodies.size();
  w.Settle();
  EXPECT_EQ(w.service->Bodies("POST /v1/history/search/counts").size(), asked);

  // Each thing the counts follow from asks them again, once.
  auto sidebarTag = [&](const std::string& id) -> bool& {
    for (auto& t : w.view.tags) {
      if (t.id == id) return t.sidebar;
    }
    ADD_FAILURE() << "no tag " << id;
    static bool none;
    return none;
  };
  struct Change {
    const char* name;
    std::function<void()> apply;
    // Without t0 each later tag moves up one place: index 5 becomes t1 and index 31 becomes t27.
    // Adding an item leaves the tags alone and only raises the total to 6.
    const char* fifth;  // the tag of the sixth query
    const char* last;   // the tag of the last one
    uint64_t all;
  } changes[] = {
      {"a tag leaves the sidebar", [&] { sidebarTag("t0") = false; }, "t1", "t27", 5},
      {"it comes back", [&] { sidebarTag("t0") = true; }, "t0", "t26", 5},
      {"a new item moves the history revision", [&] {
         w.service->Add(1, {"t0"});
         w.live.history.nextRefresh = {};
       }, "t0", "t26", 6},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const size_t before = w.service->Bodies("POST /v1/history/search/counts").size();
    c.apply();
    w.Settle();
    // The second settle would expose a repeated request, since exactly one more than before is
    // expected.
    w.Settle();
    auto now = w.service->Bodies("POST /v1/history/search/counts");
    ASSERT_EQ(now.size(), before + 1);
    EXPECT_EQ(now.back()["queries"][5]["tags"][0], c.fifth);
    EXPECT_EQ(now.back()["queries"][31]["tags"][0], c.last);
    EXPECT_EQ(w.live.catalogue.countFor(all), std::optional<uint64_t>(c.all));
  }
}

TEST(SearchCounts, NoSidebarCountsBeforeTheServiceAnswered) {
  Window w;
  // With no answer the service id stays empty, and loadSidebarCounts returns before it builds a
  // key.
  w.service->SetDown(true);
  w.Settle();
  EXPECT_EQ(w.service->Count("POST /v1/history/search/counts"), 0u);
}

TEST(SearchLoading, TheIndicatorShowsFrom120Milliseconds) {
  Window w;
  w.service->Add(3);
  // Holding the status request keeps the load unfinished while the clock is moved by hand.
  w.service->Hold("GET /v1/status");
  pollMirror(w.live, w.view);
  ASSERT_TRUE(w.live.history.foregroundLoading);
  EXPECT_FALSE(w.live.history.showForegroundLoading(w.live.now()));
  // The wake-up is set for the moment the indicator becomes due, so it can appear without any
  // input.
  EXPECT_EQ(w.live.core->wake->due(), std::optional(w.live.history.loadingSince + 120ms));
  // Exactly 120 ms already counts as due; the limit is inclusive.
  w.clock.Advance(120ms);
  EXPECT_TRUE(w.live.history.showForegroundLoading(w.live.now()));
  w.service->Open();
  w.Settle();
  EXPECT_FALSE(w.live.history.showForegroundLoading(w.live.now()));
}

}  // namespace
}  // namespace kivo::desktopui
