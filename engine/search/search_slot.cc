// The three search calls.
#include "engine/search/search_slot.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/history/item.h"
#include "engine/search/preview.h"
#include "engine/search/query.h"
#include "internal/store/store.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::search {

namespace {

constexpr auto kSearchTimeout = std::chrono::seconds(2);
constexpr auto kCountTimeout = std::chrono::seconds(4);

// Zero selects the default of 50; negative values and values above 200 are refused, not clamped.
// After the range check the narrowing to int cannot lose anything.
Result<int> pageLimit(int64_t limit) {
  if (limit == 0) return static_cast<int>(kDefaultLimit);
  if (limit < 1 || limit > kMaxLimit) return Fail(NewErr(kInvalidArgument, "search limit must be between 1 and 200"));
  return static_cast<int>(limit);
}

// Each call follows the same path: derive a context with a deadline, validate the request, do one
// store read, then convert the rows. The members are const and shared by calls that may overlap,
// so the cursor port and the client function must both tolerate concurrent use.
class Slot final : public SearchSlot {
 public:
  Slot(std::shared_ptr<Cursors> cursors, ClientItemFn client)
      : cursors_(std::move(cursors)), client_(std::move(client)) {}

  Result<HistorySearchPage> SearchHistory(const runtime::Context& parent, const Env& env,
                                          const HistorySearchRequest& req) override {
    auto [ctx, cancel] = runtime::Context::WithTimeout(parent, kSearchTimeout, &env.clock);
    // Runs the cancel function on every way out, including the early refusals below, so the
    // derived context never outlives the call.
    struct Ender {
      runtime::CancelFunc& f;
      ~Ender() { f(); }
    } ender{cancel};
    auto q = NormalizeSearch(req.Query);
    if (!q) return Fail(q.error());
    auto limit = pageLimit(req.Limit);
    if (!limit) return Fail(limit.error());
    // The key is taken from the normal form, so a cursor made for "foo" still fits when the next
    // request spells the term "FOO".
    const std::string key = QueryKey(*q);
    HistorySearchPage page;
    // The clock is read once: the store evaluates the query at the same instant the page reports.
    page.EvaluatedAtMs = env.clock.NowMs();

    store::SearchRead read;
    read.Filter = ToStoreFilter(*q);
    read.NowMs = page.EvaluatedAtMs;
    // The extra row shows whether another page exists without a count: a limit of 50 reads 51
    // rows.
    read.Limit = *limit + 1;
    if (!req.Cursor.empty()) {
      auto c = cursors_->Open(req.Cursor);
      if (!c) return Fail(NewErr(kInvalidArgument, "invalid search cursor"));
      // The instance is compared before the key, so a cursor from another instance reports as
      // expired whatever query comes with it.
      if (c->Inst != env.instance_id) {
        return Fail(NewErr(kResourceExpired, "search cursor belongs to another instance"));
      }
      if (c->Key != key) return Fail(NewErr(kConflict, "search query changed"));
      // The upper bound comes from the cursor, not from the current history, so that later pages
      // stay within what the first page saw.
      read.Upper = c->Upper;
      read.After = c->After;
      read.AfterTime = c->AfterTime;
    }
    auto res = env.db.search().SearchHistory(ctx, read);
    if (!res) return Fail(SearchError(ctx, res.error()));
    page.HistoryRevision = res->Revision;
    page.IndexIncomplete = !res->Ready;
    // The first page fixes the bound and later ones pass it on: if page one saw 900 and items up
    // to 905 arrive since, page two reads with 900 and seals 900 again.
    const int64_t upper = req.Cursor.empty() ? res->MaxSeq : read.Upper;
    if (res->Hits.size() > static_cast<size_t>(*limit)) {
      // The extra row is cut before the last one is looked up, so the cursor names the last hit
      // actually returned and the cut row is left for the next page. The limit is at least 1, so
      // back() has an element.
      res->Hits.resize(static_cast<size_t>(*limit));
      const auto& last = res->Hits.back().Item;
      // The fields are positional. The first, SearchAfter, serves candidate paging only and stays
      // empty here.
      page.NextCursor = cursors_->Seal(CursorPayload{"", std::string(env.instance_id), key, upper, last.Seq,
                                                     last.OrderMs});
    }
    for (auto& h : res->Hits) {
      HistorySearchHit hit;
      // Highlights are computed from the folded terms of the normal query, not from the terms as
      // the caller typed them.
      hit.Preview = SearchPreview(h.Preview, q->text_terms);
      hit.Preview.MatchKind = std::move(h.MatchKind);
      // The client form has to be built before the next line moves the row away.
      hit.Client = client_(h.Item);
      hit.Item = std::move(h.Item);
      page.Hits.push_back(std::move(hit));
    }
    return page;
  }

  Result<HistorySearchCounts> CountHistorySearches(const runtime::Context& parent, const Env& env,
                                                   const std::vector<HistorySearchQuery>& queries) override {
    auto [ctx, cancel] = runtime::Context::WithTimeout(parent, kCountTimeout, &env.clock);
    struct Ender {
      runtime::CancelFunc& f;
      ~Ender() { f(); }
    } ender{cancel};
    if (queries.size() > kMaxCountQueries) return Fail(NewErr(kInvalidArgument, "too many search count queries"));
    std::vector<store::SearchFilter> filters;
    // One invalid query fails the whole call; no partial counts are returned. Filters are added in
    // request order, and repeated queries are not merged.
    for (const auto& q : queries) {
      auto n = NormalizeSearch(q);
      if (!n) return Fail(n.error());
      filters.push_back(ToStoreFilter(*n));
    }
    HistorySearchCounts out;
    out.EvaluatedAtMs = env.clock.NowMs();
    // All filters go into one store call, so the counts share a single revision and evaluation
    // time.
    auto res = env.db.search().CountHistorySearches(ctx, filters, out.EvaluatedAtMs);
    if (!res) return Fail(SearchError(ctx, res.error()));
    out.HistoryRevision = res->Revision;
    out.IndexIncomplete = !res->Ready;
    for (int64_t n : res->Counts) out.Counts.push_back(static_cast<uint64_t>(n));
    return out;
  }

  Result<HistorySearchCandidatesPage> ListHistorySearchCandidates(const runtime::Context& parent, const Env& env,
                                                                  const HistorySearchCandidatesRequest& req) override {
    auto [ctx, cancel] = runtime::Context::WithTimeout(parent, kSearchTimeout, &env.clock);
    struct Ender {
      runtime::CancelFunc& f;
      ~Ender() { f(); }
    } ender{cancel};
    // The prefix is checked in its raw form because both folding and the JSON dump behind
    // CatalogueKey need valid UTF-8. An empty prefix is accepted.
    if ((req.Field != "tag" && req.Field != "source" && req.Field != "extension") ||
        req.Prefix.size() > kMaxPrefixBytes || !textutil::ValidUtf8(req.Prefix) ||
        req.Prefix.find('\0') != std::string::npos) {
      return Fail(NewErr(kInvalidArgument, "invalid search catalogue request"));
    }
    auto limit = pageLimit(req.Limit);
    if (!limit) return Fail(limit.error());
    const std::string prefix = FoldText(req.Prefix);
    // Field and folded prefix together bind the cursor: "Ab" may continue a listing begun with
    // "ab", but a "tag" cursor used for "source" is a conflict.
    const std::string key = CatalogueKey(req.Field, prefix);
    std::string after;
    if (!req.Cursor.empty()) {
      auto c = cursors_->Open(req.Cursor);
      if (!c) return Fail(NewErr(kInvalidArgument, "invalid catalogue cursor"));
      if (c->Inst != env.instance_id) {
        return Fail(NewErr(kResourceExpired, "catalogue cursor belongs to another instance"));
      }
      if (c->Key != key) return Fail(NewErr(kConflict, "catalogue query changed"));
      after = c->SearchAfter;
    }
    HistorySearchCandidatesPage page;
    page.EvaluatedAtMs = env.clock.NowMs();
    auto res = env.db.search().SearchCandidates(ctx, req.Field, prefix, after, kExcludedTag, *limit + 1,
                                                page.EvaluatedAtMs);
    if (!res) return Fail(SearchError(ctx, res.error()));
    page.HistoryRevision = res->Revision;
    page.IndexIncomplete = !res->Ready;
    if (res->Candidates.size() > static_cast<size_t>(*limit)) {
      res->Candidates.resize(static_cast<size_t>(*limit));
      // A listing resumes after the key of the last candidate kept, so the three numeric fields
      // that history paging uses are zero.
      page.NextCursor =
          cursors_->Seal(CursorPayload{res->Candidates.back().Key, std::string(env.instance_id), key, 0, 0, 0});
    }
    for (auto& c : res->Candidates) {
      HistorySearchCandidate out{std::move(c.Value), std::move(c.Label), std::nullopt};
      // Source stays unset unless the store supplied a kind.
      if (!c.Kind.empty()) out.Source = HistorySearchSource{std::move(c.Kind), std::move(c.DeviceID)};
      page.Candidates.push_back(std::move(out));
    }
    return page;
  }

 private:
  const std::shared_ptr<Cursors> cursors_;
  const ClientItemFn client_;
};

}  // namespace

// The context is asked first because a read stopped by its deadline also comes back as a store
// error; testing the store error first would report "unavailable" in place of the timeout or
// cancellation. The text of db_error is dropped on every path.
Error SearchError(const runtime::Context& ctx, const Error& db_error) {
  if (auto e = ctx.Err()) return CtxErr(*e);
  if (db_error.Is(store::kSearchIndexIncomplete)) return NewErr(kUnavailable, "the search index is incomplete");
  return NewErr(kUnavailable, "cannot read history search");
}

std::unique_ptr<SearchSlot> NewSearchSlot(std::shared_ptr<Cursors> cursors) {
  return NewSearchSlot(std::move(cursors), [](const store::HistoryItem& row) { return history::ToHistoryItem(row); });
}

std::unique_ptr<SearchSlot> NewSearchSlot(std::shared_ptr<Cursors> cursors, ClientItemFn client) {
  return std::make_unique<Slot>(std::move(cursors), std::move(client));
}

// ordered_json keeps insertion order, so the order of the assignments is the order of the keys in
// the output.
nlohmann::ordered_json SearchPageToJson(const HistorySearchPage& page) {
  nlohmann::ordered_json hits = nlohmann::ordered_json::array();
  for (const auto& h : page.Hits) {
    nlohmann::ordered_json hit;
    hit["item"] = history::HistoryItemToJson(h.Client);
    hit["preview"] = PreviewToJson(h.Preview);
    hits.push_back(std::move(hit));
  }
  nlohmann::ordered_json j;
  j["hits"] = std::move(hits);
  // A missing "next_cursor" is how a client learns that this was the last page.
  if (!page.NextCursor.empty()) j["next_cursor"] = page.NextCursor;
  // Many JSON readers hold numbers as doubles, exact only up to 2^53; a string keeps every digit
  // of the revision.
  j["history_revision"] = std::to_string(page.HistoryRevision);
  j["evaluated_at_ms"] = page.EvaluatedAtMs;
  if (page.IndexIncomplete) j["index_incomplete"] = true;
  return j;
}

}  // namespace kivo::engine::search
