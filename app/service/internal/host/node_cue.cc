// The node's Action Cue slot and its quick-open actions: what the slot
// reads of the configuration and the engine, and how a "host.open/" action
// reads the item it runs on.
#include <fmt/format.h>

#include "app/service/internal/host/local_content.h"
#include "app/service/internal/host/node.h"
#include "app/service/internal/server/reply.h"
#include "engine/content/content_store.h"
#include "engine/errors.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/errors.h"

namespace kivo::host {

namespace {
// The most bytes read from a text item, one more than 64 KiB. Longer text is cut here without an
// error, so a result of exactly this size shows that the item holds more than 65536 bytes.
constexpr size_t kTextRead = 65537;
}

// Wires the slot to the node through callbacks. Most of them hold `this`, so the node must outlive
// the slot and whatever still runs its callbacks.
std::unique_ptr<CueSlot> Node::newCueSlot() {
  CueOptions o;
  o.clock = &clock_;
  // The configuration is asked for at each call rather than copied once, so the slot follows later
  // changes.
  o.config = [cfg = cfg_] { return cfg->Current(); };
  o.emit = [this](const std::string& kind, const std::string& info) { hub_.Emit(kind, "", info); };
  o.execute = [this](const runtime::Context& ctx, const std::string& id, const std::string& key,
                     const api::ActionInput& in) { return HistoryApi().ExecuteAction(ctx, id, key, in); };
  o.commit_text = [this](const runtime::Context& ctx, const std::string& text) { return commitText(ctx, text); };
  o.item_tags = [this](const runtime::Context& ctx, const std::string& id) -> Result<std::vector<std::string>> {
    auto item = e_->GetItem(ctx, id);
    if (!item) return Fail(server::ApiErr(item.error()));
    return item->tags;
  };
  o.match = [this](const engine::CueMatchQuery& q) { return e_->MatchCueActions(q); };
  return std::make_unique<CueSlot>(std::move(o));
}

// Puts the text into the content store under a lease, commits that lease to the history and
// returns the new history id. The commit names the content by its lease alone, so the import has
// to come first.
Result<std::string> Node::commitText(const runtime::Context& ctx, const std::string& text) {
  engine::content::ContentStore* store = ExternalImportStore();
  if (store == nullptr) return Fail(engine::NewErr(engine::kUnavailable, "the content store is not installed"));
  clip::Snapshot s;
  s.parts.push_back({.format = "text/plain", .data = std::vector<uint8_t>(text.begin(), text.end())});
  auto in = Input(s);
  if (!in) return Fail(in.error());
  auto h = store->ImportContent(ctx, in->input);
  if (!h) return Fail(h.error());
  engine::CommitRequest req;
  // A new random id for each call makes two commits of the same text two separate requests.
  req.request_id = "dev-cue-" + cryptoutil::RandHex(12);
  req.lease_id = h->LeaseID;
  // The result is looked at after the lease is given back, so the lease ends on failure as well as
  // on success. The release runs on a background context because the caller's may already have
  // ended.
  auto r = e_->CommitContent(ctx, req);
  (void)store->ReleaseContent(runtime::Context::Background(), h->LeaseID);
  if (!r) return Fail(r.error());
  return r->history_id;
}

// Reads the first part of a text item, up to kTextRead bytes. Items of another kind are refused
// before any content is opened.
Result<std::string> Node::readHistoryPlainText(const runtime::Context& ctx, const std::string& id) {
  auto item = e_->GetItem(ctx, id);
  if (!item) return Fail(server::ApiErr(item.error()));
  if (item->kind != "text") return Fail(api::MakeRefusal("history item is not text", "unsupported", 400));
  auto part = HistoryContent(ctx, id, 0);
  if (!part) return Fail(part.error());
  std::string out;
  uint8_t buf[16384];
  while (out.size() < kTextRead) {
    // Each read asks for no more than what is left of the limit. With full reads, four of 16384
    // bytes make 65536 and the fifth asks for a single byte.
    auto n = part->reader->Read(std::span<uint8_t>(buf, std::min(sizeof buf, kTextRead - out.size())));
    // The end of the content arrives as an error value, so it must be told apart before the
    // general failure below.
    if (!n && n.error().Is(wire::kEOF)) break;
    if (!n) return Fail(api::MakeRefusal("failed to read history text", "internal", 500));
    // A read of nothing also ends the loop, which would otherwise go round without progress.
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// Holds a lease on the item's content while it looks for a path. Having no store and finding no
// usable part give the same refusal; a failed lease keeps the engine's error.
Result<std::string> Node::historySourcePath(const runtime::Context& ctx, const std::string& id) {
  const Error missing = api::MakeRefusal("source file or directory is not available on disk", "unavailable", 400);
  engine::content::ContentStore* store = ExternalImportStore();
  if (store == nullptr) return Fail(missing);
  auto h = e_->RetainHistoryContent(ctx, id);
  if (!h) return Fail(server::ApiErr(h.error()));
  // Gives the lease back on every way out of the function, including the returns inside the loop.
  // The path handed back is a string of its own, and the lease is over by the time the caller uses
  // it.
  struct Release {
    engine::content::ContentStore* store;
    std::string lease;
    ~Release() { (void)store->ReleaseContent(runtime::Context::Background(), lease); }
  } release{store, h->lease_id};
  // A tree is shown by its root; files by the first one on this disk.
  for (size_t i = 0; i < h->content.parts.size(); ++i) {
    const auto& p = h->content.parts[i];
    if (p.mime == "application/vnd.kivo.directory+json") {
      // A directory part with no known root does not fail the call; the search goes on with the
      // next part.
      auto roots = e_->DirectoryPaths(ctx, h->lease_id);
      if (roots && !roots->empty()) return roots->front();
      continue;
    }
    if (p.kind != "file") continue;
    auto part = store->PartIDAt(h->lease_id, i);
    if (!part) continue;
    // A path from the store itself comes first, and the reference is asked for when there is none.
    if (auto path = store->LocalFilePath(ctx, h->lease_id, *part)) return *path;
    // A file copied on this machine is lent by its path, given only while
    // the file is still the one copied.
    auto ref = store->FileReference(ctx, h->lease_id, *part);
    // Only an absolute path counts. A reference in any other form is passed over and the next part
    // is tried.
    if (ref && ref->starts_with('/')) return *ref;
  }
  return Fail(missing);
}

// Supplies the two ways to read an item, as text or as a source path, and leaves the choice to
// ExecuteHostQuickOpen. The effect is returned as data under "host_open"; nothing is opened in
// this method.
Result<nlohmann::json> Node::executeHostQuickOpen(const runtime::Context& ctx, const std::string& history_id,
                                                  const std::string& key) {
  QuickOpenSources src;
  src.text = [this](const runtime::Context& c, const std::string& id) { return readHistoryPlainText(c, id); };
  src.source_path = [this](const runtime::Context& c, const std::string& id) { return historySourcePath(c, id); };
  auto effect = ExecuteHostQuickOpen(ctx, history_id, key, cfg_->Current(), src);
  if (!effect) return Fail(effect.error());
  return nlohmann::json{{"host_open", {{"target", effect->target}, {"value", effect->value}}}};
}

}  // namespace kivo::host
