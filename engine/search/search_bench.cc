// History search through the search component at scale.
//
//   search_bench <kivo.db> [reps] [--writes | --first-count | --repair]
//
// Opens the history database (migrating it if needed, so run it on a copy;
// fill it first with store_bench) and measures searches with previews and highlights, counts
// and facet candidates as the engine answers them, with the store's own
// search read alongside as the floor of what the component adds. With
// --writes it also counts after each of a series of commits and deletions
// (the file keeps its size). With --first-count it measures only the
// first count after open (a term's kept set saved by an earlier run is
// loaded then) and stops. With --repair it measures only the search repair
// that every open of the history runs (each unindexed item offered is read,
// rebuilt and stored again under the 2 GiB budget), `reps` opens of the
// store with it beside `reps` without it, and stops. Prints
// one JSON object per line: "name", "items", "median_ms", "p99_ms".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/search/documents.h"
#include "engine/search/query.h"
#include "engine/search/search_slot.h"
#include "internal/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kivo;
using engine::HistorySearchQuery;
using engine::HistorySearchRequest;

struct Stats {
  double median = 0;
  double p99 = 0;
};

Stats measure(int reps, const std::function<void()>& fn) {
  std::vector<double> ms;
  const auto start = Clock::now();
  for (int r = 0; r < reps; ++r) {
    if (r >= 5 && Clock::now() - start > std::chrono::seconds(15)) break;
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return Stats{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void emit(const std::string& name, int64_t items, Stats s) {
  std::printf("{\"name\": \"%s\", \"items\": %lld, \"median_ms\": %.3f, \"p99_ms\": %.3f}\n", name.c_str(),
              static_cast<long long>(items), s.median, s.p99);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

// Cursors are not measured; a page carries a token that is never opened.
class Tokens final : public engine::search::Cursors {
 public:
  std::string Seal(const engine::search::CursorPayload& p) override { return p.Key; }
  std::optional<engine::search::CursorPayload> Open(std::string_view) override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search_bench <kivo.db> [reps]\n");
    return 2;
  }
  const int reps = argc > 2 ? std::atoi(argv[2]) : 200;
  const bool writes = argc > 3 && std::string(argv[3]) == "--writes";
  const bool first_only = argc > 3 && std::string(argv[3]) == "--first-count";
  if (argc > 3 && std::string(argv[3]) == "--repair") {
    const std::string path = argv[1];
    const std::string history_dir = path.substr(0, path.rfind('/') + 1) + "history";
    std::vector<double> repaired, plain;
    double first = 0;
    for (int i = 0; i < reps; ++i) {
      auto t0 = Clock::now();
      {
        auto s = store::Store::Open(path);
        if (!s) die("open: " + s.error().Text());
        (void)(*s)->Close();
      }
      plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      t0 = Clock::now();
      {
        auto s = store::Store::Open(path);
        if (!s) die("open: " + s.error().Text());
        if (auto r = engine::search::RepairSearch(**s, history_dir, int64_t{2147483648}); !r) {
          die("repair: " + r.error().Text());
        }
        (void)(*s)->Close();
      }
      repaired.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (i == 0) first = repaired.back();
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf(
        "{\"name\": \"store_open_with_search_repair\", \"runs\": %d, \"first_ms\": %.2f, \"median_ms\": %.2f}\n",
        reps, first, median(repaired));
    std::printf("{\"name\": \"floor_store_open\", \"runs\": %d, \"median_ms\": %.2f}\n", reps, median(plain));
    return 0;
  }
  auto t0 = Clock::now();
  auto opened = store::Store::Open(argv[1]);
  if (!opened) die("open: " + opened.error().Text());
  std::fprintf(stderr, "opened in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  store::Store& db = **opened;
  auto slot = engine::search::NewSearchSlot(std::make_shared<Tokens>());
  engine::SearchSlot::Env env{db, runtime::SystemClock(), "bench"};
  auto ctx = runtime::Context::Background();
  auto top = db.history().ListHistory(store::HistoryQuery{.Limit = 1});
  if (!top) die("list: " + top.error().Text());
  const int64_t items = top->MaxSeq;

  auto search = [&](std::vector<std::string> terms) {
    return [&, terms] {
      HistorySearchRequest req;
      req.Query.text_terms = terms;
      auto p = slot->SearchHistory(ctx, env, req);
      if (!p) die("search: " + p.error().Text());
    };
  };
  auto floor = [&](std::vector<std::string> terms) {
    return [&, terms] {
      store::SearchRead r;
      for (const auto& t : terms) r.Filter.Terms.push_back(engine::search::FoldText(t));
      r.Limit = 51;
      r.NowMs = runtime::SystemClock().NowMs();
      auto p = db.search().SearchHistory(ctx, r);
      if (!p) die("floor: " + p.error().Text());
    };
  };
  struct Case {
    const char* name;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"selective_3plus", {"Zebracorn"}}, {"common_3plus", {"Meeting"}},   {"very_common_3plus", {"the"}},
      {"two_terms", {"zebracorn", "the"}}, {"rare_2char", {"麒麟"}},        {"common_2char", {"学习"}},
      {"absent_2char", {"龘龘"}},          {"common_1char", {"x"}},          {"absent_1char", {"龘"}},
  };
  for (const auto& c : cases) {
    if (first_only) break;
    emit(std::string("engine_search_") + c.name, items, measure(reps, search(c.terms)));
    emit(std::string("store_search_") + c.name, items, measure(reps, floor(c.terms)));
  }

  std::vector<HistorySearchQuery> four(4);
  four[0].text_terms = {"meeting"};
  four[1].text_terms = {"zebracorn"};
  four[2].types = {"files"};
  four[3].sources = {{"device", "aaaaaaaaaaaaaaaaaaaaaaaaaa"}};
  auto count4 = [&] {
    if (auto r = slot->CountHistorySearches(ctx, env, four); !r) die("count: " + r.error().Text());
  };
  // The first count of a term after open: from the term's kept set saved
  // by an earlier run, brought up to date, or else every match read (a
  // reading cut short by the call's deadline is continued by the next
  // call). Later counts read only what changed since.
  {
    int calls = 0;
    const auto t0 = Clock::now();
    for (;;) {
      ++calls;
      auto r = slot->CountHistorySearches(ctx, env, four);
      if (r) break;
      if (r.error().code() != engine::kTimeout || calls > 20) die("count: " + r.error().Text());
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    emit("engine_count_4_filters_first", items, Stats{ms, ms});
    std::printf("{\"name\": \"engine_count_4_filters_first_calls\", \"items\": %lld, \"calls\": %d}\n",
                static_cast<long long>(items), calls);
    std::fflush(stdout);
    if (first_only) return 0;
  }
  emit("engine_count_4_filters", items, measure(std::min(reps, 50), count4));
  if (writes) {
    // Between counts, one new item containing the common term and the
    // previous one deleted: the count after each such change.
    std::vector<double> ms;
    std::string prev;
    for (int r = 0; r < std::min(reps, 50); ++r) {
      store::HistoryItem it;
      it.ID = "bench-count-" + std::to_string(r);
      it.Kind = "text";
      it.OriginKind = "explicit";
      it.CreatedMs = it.UpdatedMs = runtime::SystemClock().NowMs();
      const std::string text = "a meeting note " + std::to_string(r);
      it.TotalBytes = static_cast<int64_t>(text.size());
      it.Parts.push_back(store::HistoryPart{"rep", "text/plain", "", it.TotalBytes,
                                            store::Bytes(text.begin(), text.end()), "", "", ""});
      it.SearchDocs.push_back(store::SearchDocument{text, text, "", ""});
      it.SearchReady = true;
      // The filled file reserves more than the engine's 2 GiB index budget;
      // a larger one keeps the new item indexed, as a commit in a smaller
      // history would be.
      it.SearchBudget = int64_t{1} << 40;
      (void)db.history().DeleteHistory(it.ID, 0);  // left by an interrupted run
      if (auto w = db.history().InsertHistory(it); !w) die("insert: " + w.error().Text());
      if (!prev.empty()) {
        if (auto d = db.history().DeleteHistory(prev, 0); !d) die("delete: " + d.error().Text());
      }
      prev = it.ID;
      auto t0 = Clock::now();
      count4();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (!prev.empty()) (void)db.history().DeleteHistory(prev, 0);
    std::sort(ms.begin(), ms.end());
    emit("engine_count_4_filters_after_write", items,
         Stats{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]});
  }
  // A common term with a facet: the facet's items looked up among the
  // term's kept ones.
  std::vector<HistorySearchQuery> facet(2);
  facet[0].text_terms = {"meeting"};
  facet[0].types = {"files"};
  facet[1].text_terms = {"meeting"};
  facet[1].sources = {{"device", "aaaaaaaaaaaaaaaaaaaaaaaaaa"}};
  emit("engine_count_term_with_facets", items, measure(std::min(reps, 50), [&] {
         if (auto r = slot->CountHistorySearches(ctx, env, facet); !r) die("count: " + r.error().Text());
       }));
  std::vector<HistorySearchQuery> filters_only(four.begin() + 2, four.end());
  emit("engine_count_filters_only", items, measure(std::min(reps, 50), [&] {
         if (auto r = slot->CountHistorySearches(ctx, env, filters_only); !r) die("count: " + r.error().Text());
       }));
  for (const char* field : {"tag", "source", "extension"}) {
    emit(std::string("engine_candidates_") + field, items, measure(std::min(reps, 50), [&] {
           auto r = slot->ListHistorySearchCandidates(ctx, env, {field, "", "", 20});
           if (!r) die("candidates: " + r.error().Text());
         }));
  }
  return 0;
}
