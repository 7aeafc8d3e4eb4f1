/*
 * Turns search queries into keys and hashes, decodes the service's facet candidates, and runs the
 * background reads that fill the catalogue and the counts. Each read takes the same path: the
 * catalogue or a slot says whether a request is due, a context with a deadline is started and its
 * cancel handed over, spawn makes the client calls, and Post brings the answer back. There it is
 * matched against its request, so a late one can be dropped. A failed read posts nothing and
 * leaves what is held.
 */
#include "app/desktop/internal/desktopui/mirror/live_search.h"

#include <cctype>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/history/history_state.h"
#include "app/desktop/internal/desktopui/mirror/live.h"

namespace kivo::desktopui {

std::string searchQueryKey(const HistorySearchQuery& q) {
  // The replace handler matters: the default one throws on text that is not valid UTF-8.
  return api::SearchQueryToJson(q).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// std::hash promises equal results only within one run of the program, so this value must not be
// stored or sent.
uint64_t hashSearchQuery(const HistorySearchQuery& q) {
  uint64_t h = 0xcbf29ce484222325ull;
  // The running hash feeds into each step, so the order of the values matters as well as the
  // values.
  auto mix = [&h](uint64_t x) { h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  // Each list's length goes in before its items, so that moving a value
  // from one list to the next changes the hash.
  auto list = [&](const std::vector<std::string>& v) {
    mix(v.size());
    for (const auto& s : v) mix(std::hash<std::string>{}(s));
  };
  list(q.text_terms);
  list(q.types);
  list(q.tags);
  mix(std::hash<std::string>{}(q.tag_match));
  mix(q.sources.size());
  for (const auto& s : q.sources) {
    mix(std::hash<std::string>{}(s.kind));
    mix(std::hash<std::string>{}(s.device_id));
  }
  list(q.extensions);
  mix(static_cast<uint64_t>(q.created_from_ms));
  mix(static_cast<uint64_t>(q.created_before_ms));
  return h;
}

HistorySearchQuery copySearchQuery(const HistorySearchQuery& q) { return q; }

std::vector<std::string> queryLiteral(std::string_view text) {
  // The text kept is [b, e). For "  hello world \n", 15 bytes long, b stops at 2 and e at 13,
  // which leaves the 11 bytes of "hello world".
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return {};
  return {std::string(text.substr(b, e - b))};
}

std::vector<HistorySearchCandidate> decodeCandidates(const nlohmann::json& candidates) {
  std::vector<HistorySearchCandidate> out;
  if (!candidates.is_array()) return out;
  for (const auto& c : candidates) {
    if (!c.is_object()) continue;
    auto v = c.find("value");
    if (v == c.end() || !v->is_string()) continue;
    HistorySearchCandidate hc;
    hc.value = v->get<std::string>();
    if (auto l = c.find("label"); l != c.end() && l->is_string()) hc.label = l->get<std::string>();
    if (auto s = c.find("source"); s != c.end() && s->is_object()) {
      HistorySearchSource src;
      if (auto k = s->find("kind"); k != s->end() && k->is_string()) src.kind = k->get<std::string>();
      if (auto d = s->find("device_id"); d != s->end() && d->is_string()) src.device_id = d->get<std::string>();
      hc.source = std::move(src);
    }
    out.push_back(std::move(hc));
  }
  return out;
}

std::vector<HistorySearchCandidate> mergeSearchCandidates(const std::vector<HistorySearchCandidate>& base,
                                                          const std::vector<HistorySearchCandidate>& extra) {
  std::vector<HistorySearchCandidate> out = base;
  for (const auto& c : extra) {
    bool present = false;
    // The comparison runs over out, not base, so a value repeated within extra is added once and
    // its first label stays.
    for (const auto& o : out) present = present || o.value == c.value;
    if (!present) out.push_back(c);
  }
  return out;
}

// --- the catalogue, the counts and the search's invalidation ---

namespace {

using namespace std::chrono_literals;

constexpr int kCatalogueLimit = 200;
constexpr size_t kMaxCountQueries = 32;

searchCounts countsByQuery(const std::vector<HistorySearchQuery>& queries, const std::vector<uint64_t>& counts) {
  searchCounts out;
  // Counts match queries by position. A short reply leaves the remaining queries without an entry,
  // which differs from a count of zero.
  for (size_t i = 0; i < queries.size() && i < counts.size(); ++i) out[queries[i]] = counts[i];
  return out;
}

std::vector<nlohmann::json> countBodies(const std::vector<HistorySearchQuery>& queries) {
  std::vector<nlohmann::json> out;
  // The trip through text turns ordered JSON into the plain kind, whose keys are sorted, and keeps
  // the replacement of invalid UTF-8.
  for (const auto& q : queries) out.push_back(nlohmann::json::parse(searchQueryKey(q)));
  return out;
}

}  // namespace

void liveState::loadCatalogue(const historySearchState& search, std::function<void()> sourcesChanged) {
  if (!core) return;
  std::optional<searchWord> word = search.active();
  if (!word) {
    for (const auto& w : searchWords(search.buffer)) {
      // There is no break, so the last committed field word wins.
      if (!w.dimension.empty() && w.committed) word = w;
    }
  }
  std::optional<std::string> field;
  std::string prefix;
  if (word && (word->dimension == "tag" || word->dimension == "source" || word->dimension == "extension")) {
    field = word->dimension;
    prefix = word->partial;
  }
  std::optional<catalogueRead> due = catalogue.catalogueDue(field, prefix, history.appliedSerial);
  if (!due) return;
  // The six seconds cover the whole job, the base reads and the prefix read together, not each
  // call.
  auto [tctx, tcancel] = runtime::Context::WithTimeout(core->ctx, 6s, &core->clock);
  catalogue.catalogueStarted(tcancel);
  auto read = std::make_shared<const catalogueRead>(std::move(*due));
  std::shared_ptr<LiveCore> c = core;
  liveState* self = this;
  spawn([c, self, tctx = tctx, tcancel = tcancel, read, sourcesChanged = std::move(sourcesChanged)] {
    auto out = std::make_shared<catalogueAnswer>();
    out->base = read->base;
    out->complete = read->complete;
    bool ok = true;
    for (const char* f : kCatalogueFields) {
      if (read->fresh) {
        auto page = c->client->ListHistorySearchCandidates(tctx, f, "", "", kCatalogueLimit);
        if (!page) {
          // One failed field ends the job, and the fields already read are thrown away with it.
          ok = false;
          break;
        }
        out->base[f] = decodeCandidates(page->candidates);
        out->complete[f] = page->next_cursor.empty();
      }
      out->merged[f] = out->base[f];
      // A prefix read is needed only where the base was cut off. With 250 extensions the base
      // holds 200; the prefix e124 then adds e1240 to e1249, 210 in all.
      if (!out->complete[f] && read->field && *read->field == f && !read->prefix.empty()) {
        auto page = c->client->ListHistorySearchCandidates(tctx, f, read->prefix, "", kCatalogueLimit);
        if (!page) {
          ok = false;
          break;
        }
        out->merged[f] = mergeSearchCandidates(out->base[f], decodeCandidates(page->candidates));
      }
    }
    tcancel();
    if (!ok) return;
    c->Post([self, out, read, sourcesChanged] {
      if (!self->catalogue.catalogueAnswered(*read, std::move(*out))) return;
      ++self->suggestionSourcesRevision;
      if (sourcesChanged) sourcesChanged();
    });
  });
}

void liveState::requestCounts(const std::vector<HistorySearchQuery>& all) {
  if (!core) return;
  std::vector<HistorySearchQuery> queries(all.begin(), all.begin() + std::min(all.size(), kMaxCountQueries));
  // The key holds the shortened list and the applied serial, so the same searches are counted
  // again after a new result, while a change past the 32nd asks nothing.
  catalogueFeed::countRequest asked(std::in_place, queries, history.appliedSerial);
  if (!catalogue.searchCountsSlot().ask(asked)) return;
  readCounts(std::move(queries), std::move(asked), catalogue.searchCountsSlot());
}

void liveState::loadSidebarCounts(const std::vector<historyTag>& tags) {
  if (!core || history.serviceID.empty()) return;
  // The request follows from the service, its history revision and the
  // sidebar's tags alone; this runs every frame, so its key is made of
  // those (each id with its length, so no two lists read alike) and the
  // queries are built only when it changes.
  std::string k = fmt::format("{}:{}|{}", history.serviceID.size(), history.serviceID, history.historyRevision);
  size_t n = 2;  // everything, the favourites
  for (const auto& t : tags) {
    // This loop must pick the same tags as the one that builds the queries, or a changed query
    // could go unnoticed. Service "svc" at revision 7 with the tag "t0" gives "3:svc|7|2:t0".
    if (n >= kMaxCountQueries) break;
    if (!t.sidebar) continue;
    fmt::format_to(std::back_inserter(k), "|{}:{}", t.id.size(), t.id);
    ++n;
  }
  if (!catalogue.sidebarCountsSlot().ask(k)) return;
  std::vector<HistorySearchQuery> queries;
  HistorySearchQuery all;
  all.tag_match = "all";
  queries.push_back(all);
  HistorySearchQuery fav;
  // Counts are looked up by the whole record, so a lookup must leave tag_match unset here too to
  // find this one.
  fav.tags = {"favorite"};
  queries.push_back(fav);
  for (const auto& t : tags) {
    if (queries.size() >= kMaxCountQueries) break;
    if (!t.sidebar) continue;
    HistorySearchQuery q;
    q.tags = {t.id};
    q.tag_match = "all";
    queries.push_back(q);
  }
  readCounts(std::move(queries), std::move(k), catalogue.sidebarCountsSlot());
}

// The read of a count request its slot has made current (countsSlot::ask):
// the answer applies only while the key is still the one asked for.
template <class Key>
void liveState::readCounts(std::vector<HistorySearchQuery> queries, Key asked, countsSlot<Key>& slot) {
  auto [tctx, tcancel] = runtime::Context::WithTimeout(core->ctx, 4s, &core->clock);
  slot.started(tcancel);
  std::shared_ptr<LiveCore> c = core;
  // The job holds a share in the core but only a plain pointer to the slot, which must still exist
  // when the posted closure runs.
  countsSlot<Key>* into = &slot;
  spawn([c, into, tctx = tctx, tcancel = tcancel, queries = std::move(queries), asked = std::move(asked)] {
    auto got = c->client->CountHistorySearches(tctx, countBodies(queries));
    tcancel();
    if (!got) return;
    auto counts = countsByQuery(queries, got->counts);
    c->Post([into, asked = std::move(asked), counts = std::move(counts)]() mutable {
      into->answered(asked, std::move(counts));
    });
  });
}

void liveState::invalidateSearch() {
  ++history.loadGeneration;
  // This must come before loading is cleared below, since the branch asks whether a load was still
  // waiting for its page.
  if (history.searchCancel) {
    history.searchCancel();
    // Cancelled before its page came, the load still holds its permit
    // until its reads unwind: no frame takes it back early (that is for a
    // load whose page is shown and only its snapshot read is left), or a
    // second load would run beside it.
    if (history.loading) history.searchCancel = nullptr;
  }
  history.loading = false;
  history.foregroundLoading = false;
  history.loadingSince = {};
  // Only the counts per filter are dropped. The sidebar's key does not involve the search, so its
  // counts stay.
  catalogue.searchCountsSlot().forget();
  catalogue.searchCountsSlot().cancel();
}

}  // namespace kivo::desktopui
