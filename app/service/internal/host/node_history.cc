// The node's history operations: listing, reading items and their parts,
// changing and deleting items, putting one back on the clipboard, and
// the file cache state (the search records: node_history_search.cc; the
// history port: node_history_port.cc).
// The engine does the work; the node converts its records into the
// local API's and names the devices items came from.
#include "app/service/internal/host/node.h"

#include <fmt/format.h>

#include "app/service/internal/host/engine_submissions.h"
#include "app/service/internal/server/reply.h"
#include "engine/components/real_slots.h"
#include "engine/history/item.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::host {
namespace {

constexpr int kFolderListingLimit = 200;

}  // namespace

Neighbours Node::withEngineSubmissions(Neighbours n) {
  if (!n.submissions) {
    n.submissions = NewEngineSubmissions([this] { return e_.get(); }, [this]() -> engine::content::ContentStore* {
      return content_slot_ != nullptr ? content_slot_->content_store() : nullptr;
    });
  }
  return n;
}

DeviceNames Node::deviceNames(const runtime::Context& ctx) {
  DeviceNames names;
  // A device list that cannot be read leaves every item unnamed; the call
  // that converts the items still succeeds. The roster alone: a whole state
  // snapshot (every operation in it, copied) was built again under the
  // engine's lock after each copy, for each page and search beside them.
  auto devices = e_->ListDevices(ctx);
  if (!devices) return names;
  for (const auto& d : *devices) names[d.id] = !d.name.empty() ? d.name : d.reported_name;
  return names;
}

Result<api::HistoryPage> Node::ListHistory(const runtime::Context& ctx, const api::HistoryQuery& q) {
  engine::ListHistoryRequest req;
  req.limit = q.limit;
  req.cursor = q.cursor;
  req.filter.kinds = q.kinds;
  req.filter.origin_kinds = q.origins;
  req.filter.tags = q.tags;
  req.filter.device_id = q.device_id;
  req.filter.created_from_ms = q.from_ms;
  req.filter.created_before_ms = q.before_ms;
  auto page = e_->ListHistory(ctx, req);
  if (!page) return Fail(server::ApiErr(page.error()));
  return ApiHistoryPage(*page, deviceNames(ctx));
}

Result<api::HistoryItem> Node::GetHistory(const runtime::Context& ctx, const std::string& id) {
  auto item = e_->GetItem(ctx, id);
  if (!item) return Fail(server::ApiErr(item.error()));
  return ApiHistory(*item, deviceNames(ctx));
}

Result<HistoryPartContent> Node::HistoryContent(const runtime::Context& ctx, const std::string& id, int index) {
  engine::content::ContentStore* store = content_slot_ != nullptr ? content_slot_->content_store() : nullptr;
  if (store == nullptr) return Fail(engine::NewErr(engine::kUnavailable, "the content store is not installed"));
  auto h = e_->RetainHistoryContent(ctx, id);
  if (!h) return Fail(h.error());
  const std::string lease = h->lease_id;
  auto release = [store, lease] { (void)store->ReleaseContent(runtime::Context::Background(), lease); };
  if (index < 0 || static_cast<size_t>(index) >= h->content.parts.size()) {
    release();
    return Fail(engine::NewErr(engine::kNotFound, "no such part"));
  }
  auto r = store->ReadContent(ctx, lease, fmt::format("p{}", index + 1));
  if (!r) {
    release();
    return Fail(r.error());
  }
  const auto& part = h->content.parts[static_cast<size_t>(index)];
  HistoryPartContent out;
  out.mime = part.mime;
  out.name = part.name;
  out.size = part.size;
  out.reader = std::make_unique<PartReader>(std::move(*r), std::move(release));
  return out;
}

Result<api::FolderListing> Node::HistoryFolder(const runtime::Context& ctx, const std::string& id) {
  // One level of the referenced folder, as many entries as the local API
  // shows at once.
  auto page = e_->ListHistoryFolder(ctx, id, kFolderListingLimit);
  if (!page) return Fail(server::ApiErr(page.error()));
  api::FolderListing out;
  out.truncated = page->more;
  out.entries.reserve(page->entries.size());
  for (auto& e : page->entries) out.entries.push_back(api::FolderEntry{std::move(e.name), e.directory, e.size});
  return out;
}

// Without a clipboard the engine still decides first (an unknown item is
// "not_found", an engine that cannot write the clipboard says why); a
// ticket it grants anyway is reported failed rather than left hanging.
Error Node::refuseRestore(const runtime::Context& ctx, const std::string& id) {
  engine::ApplyHistoryRequest req;
  req.user_restore = true;
  req.history_id = id;
  auto ticket = e_->BeginApplyHistory(ctx, req);
  if (!ticket) return server::ApiErr(ticket.error());
  engine::content::ContentStore* store = content_slot_ != nullptr ? content_slot_->content_store() : nullptr;
  if (store != nullptr && !ticket->lease_id.empty()) {
    (void)store->ReleaseContent(runtime::Context::Background(), ticket->lease_id);
  }
  engine::ApplyResult res;
  res.token = ticket->token;
  res.outcome = std::string(engine::kApplyFailed);
  res.error_code = std::string(engine::kUnavailable);
  (void)e_->ReportApplyResult(ctx, res);
  return server::ApiErr(engine::NewErr(engine::kUnavailable, "no clipboard is attached to the service"));
}

Result<nlohmann::json> Node::RestoreHistory(const runtime::Context& ctx, const std::string& id,
                                            const std::string& request_id) {
  if (!nb_.clipboard->Attached()) return Fail(refuseRestore(ctx, id));
  auto r = nb_.clipboard->RestoreHistory(ctx, id, request_id);
  if (!r) return Fail(server::ApiErr(r.error()));
  return r;
}

// A use is a restore under a request id of its own.
kivo::Status Node::UseHistory(const runtime::Context& ctx, const std::string& id) {
  auto r = RestoreHistory(ctx, id, cryptoutil::RandHex(12));
  if (!r) return Fail(r.error());
  return Ok();
}

Result<api::HistoryItem> Node::UpdateHistory(const runtime::Context& ctx, const std::string& id,
                                             const api::HistoryUpdate& u) {
  engine::UpdateItemRequest req;
  req.id = id;
  req.expected_revision = u.revision;
  req.tags = u.tags;
  req.expires_at_ms = u.expires_at_ms;
  auto item = e_->UpdateItem(ctx, req);
  if (!item) return Fail(server::ApiErr(item.error()));
  return ApiHistory(*item, deviceNames(ctx));
}

kivo::Status Node::DeleteHistory(const runtime::Context& ctx, const std::string& id, uint64_t revision) {
  return server::ApiResult(e_->DeleteItem(ctx, engine::DeleteItemRequest{id, revision}));
}

Result<std::vector<std::string>> Node::ListHistoryTags(const runtime::Context& ctx) {
  return server::ApiResult(e_->ListHistoryTags(ctx));
}

Result<api::FileCacheState> Node::FileCacheState(const runtime::Context& ctx) {
  auto hold = e_->historyGate(ctx, false, false);
  if (!hold) return Fail(server::ApiErr(hold.error()));
  engine::content::FileCache* cache = content_slot_ != nullptr ? content_slot_->file_cache() : nullptr;
  if (cache == nullptr) return Fail(server::ApiErr(engine::NewErr(engine::kUnavailable, "the file cache is not open")));
  const engine::content::FileCacheState st = cache->State();
  api::FileCacheState out;
  out.scope = st.Scope;
  out.stored_bytes = st.StoredBytes;
  out.reserved_bytes = st.ReservedBytes;
  out.files = api::Json(engine::content::ToJson(st)["files"]);
  // Every receive destination of the service places received files itself.
  out.custom_destination = true;
  return out;
}

}  // namespace kivo::host
