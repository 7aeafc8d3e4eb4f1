// The engine's history search calls: each enters the engine, is refused
// while a run is starting or stopping (the history is then being opened or
// closed under it), and hands the call to the search slot.
#include "engine/engine.h"

namespace kivo::engine {

namespace {

// Refuses the transitional lifecycles; the hold stays with the caller.
Status searchable(Engine& e) {
  const std::string life = e.lifecycle();
  if (life == kLifecycleStarting || life == kLifecycleStopping) {
    return Fail(NewErr(kInvalidState, "the engine is not in a state that allows this"));
  }
  return Ok();
}

}  // namespace

Result<HistorySearchPage> Engine::SearchHistory(const runtime::Context& ctx, const HistorySearchRequest& req) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (auto r = searchable(*this); !r) return Fail(r.error());
  return slots_.search->SearchHistory(ctx, SearchSlot::Env{*st_, clock_, instance_}, req);
}

Result<HistorySearchCounts> Engine::CountHistorySearches(const runtime::Context& ctx,
                                                         const std::vector<HistorySearchQuery>& queries) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (auto r = searchable(*this); !r) return Fail(r.error());
  return slots_.search->CountHistorySearches(ctx, SearchSlot::Env{*st_, clock_, instance_}, queries);
}

Result<HistorySearchCandidatesPage> Engine::ListHistorySearchCandidates(const runtime::Context& ctx,
                                                                        std::string_view field,
                                                                        std::string_view prefix,
                                                                        std::string_view cursor, int64_t limit) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (auto r = searchable(*this); !r) return Fail(r.error());
  HistorySearchCandidatesRequest req{std::string(field), std::string(prefix), std::string(cursor), limit};
  return slots_.search->ListHistorySearchCandidates(ctx, SearchSlot::Env{*st_, clock_, instance_}, req);
}

}  // namespace kivo::engine
