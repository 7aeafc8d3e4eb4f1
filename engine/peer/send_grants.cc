// Send grants: the re-checks before a plug-in may read content, the part
// readers handed out once each, and forward-only progress.
#include "engine/peer/send_grants.h"

#include <algorithm>
#include <cstring>

#include "engine/backend_policy.h"
#include "engine/sync_direction.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/store.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::peer {

namespace {

Error Code(std::string_view code) { return rpc::RpcError(code); }

// The plug-in call's error for an engine failure: its code, no message.
Error AsRpc(const Error& e) {
  // A code the RPC layer recognises wins; without one, the engine's own code is used. A part
  // opener that fails with kSourceChanged thus reaches the plug-in as "source_changed".
  const std::string code = rpc::CodeOf(e);
  return Code(code.empty() ? AsError(e).code() : code);
}

// Null entries are expected: they are the slots whose reader OpenPart has already moved out to the
// plug-in.
void CloseAll(std::vector<std::unique_ptr<plugin::PartReader>>& readers) {
  for (auto& r : readers)
    if (r) (void)r->Close();
  readers.clear();
}

bool IsImageMime(std::string_view m) {
  return m == "image/png" || m == "image/tiff" || m == "image/jpeg" || m == "image/gif" || m == "image/heic" ||
         m == "image/heif" || m == "image/webp";
}

}  // namespace

// A directory manifest counts as a file even when it is stored as another kind of part, so the
// files switch and the cross-network limit apply to it.
bool IsFileClassPart(const road::PartRec& p) {
  return p.desc.kind == road::kKindFile || p.desc.mime == road::kMimeDirectoryManifest;
}
// File-class parts are ruled out first, so a file with the type image/png is judged by the files
// switch and not by the images one.
bool IsImageClassPart(const road::PartRec& p) { return !IsFileClassPart(p) && IsImageMime(p.desc.mime); }

// The members are initialised in the order they are declared, and by then the argument has been
// moved from. The total and the count must therefore be read from a_, not from a.
PeerSendSource::PeerSendSource(Args a)
    : a_(std::move(a)), total_(a_.view.total), count_(static_cast<int64_t>(a_.view.parts.size())) {}

PeerSendSource::~PeerSendSource() { Close(); }

Result<uint64_t> PeerSendSource::check(const runtime::Context&, const rpc::Authorize& req) {
  // The request must name the connection and token this source was made for. The token of another
  // live session is refused here, before any session is looked up.
  if (!cryptoutil::ConstantTimeEqual(req.connection_id, a_.conn) ||
      !cryptoutil::ConstantTimeEqual(req.session_token, a_.token)) {
    return Fail(Code("permission_denied"));
  }
  PeerProcBackend& b = *a_.b;
  auto s = b.SessionForGrant(a_.conn);
  if (!s) return Fail(Code("permission_denied"));
  auto [trust, ok] = b.TrustRevision(s->peer_id);
  // The session remembers the trust revision it was made under. A different one now means the
  // trust in the device changed since, so the session no longer counts.
  if (!ok || trust != s->trust_rev) return Fail(Code("permission_denied"));
  auto bnd = b.host().DB().devices().InstanceBinding(s->peer_id, b.ID());
  if (!bnd || !bnd->SyncEnabled) return Fail(Code("sync_disabled"));
  const PeerHost::SendView v = b.host().SendState();
  if (v.lifecycle != "running") return Fail(Code("invalid_state"));
  if (v.runtime == "suspended") return Fail(Code("suspended"));
  if (!v.settings.sync.enabled) return Fail(Code("sync_disabled"));

  const EffectivePolicy pol = PolicyOf(v.settings, b.ID());
  BackendSyncPolicy allowed{pol.text, pol.images, pol.files, pol.auto_file_max_bytes};
  // A send the user asked for skips the binding's own policy; an automatic one is narrowed by it.
  // An image to a binding that only receives images is thus refused when automatic and allowed
  // when explicit.
  if (!a_.view.manual) {
    const auto d = b.BindingPolicy(s->peer_id);
    allowed = ApplyBindingSendPolicy(allowed, BindingSyncPolicy{d.text, d.images, d.files});
  }
  for (const auto& p : a_.view.parts) {
    // Whatever is neither file nor image is judged as text, including types the image list does
    // not know.
    const bool ok_type = IsFileClassPart(p) ? allowed.files : IsImageClassPart(p) ? allowed.images : allowed.text;
    if (!ok_type) return Fail(Code("sync_disabled"));
  }

  // A total limit of 0 is raised to 1 byte, so a two-byte text is still refused. A file limit of 0
  // or less falls back to the total limit.
  const int64_t max_total = std::max<int64_t>(v.settings.limits.max_total_bytes, 1);
  const int64_t max_file = v.settings.limits.max_file_bytes > 0 ? v.settings.limits.max_file_bytes : max_total;
  const int64_t cross = v.settings.sync.cross_network_file_max_bytes;
  if (total_ > max_total) return Fail(Code("limit_exceeded"));
  int64_t files = 0;
  for (const auto& p : a_.view.parts) {
    if (p.desc.kind == road::kKindFile && p.desc.size > max_file) return Fail(Code("limit_exceeded"));
    // A limit of 0 turns file-class content off altogether. The sum below would let an empty file
    // or a directory manifest through, hence the separate test.
    if (cross == 0 && IsFileClassPart(p)) return Fail(Code("limit_exceeded"));
    if (p.desc.kind == road::kKindFile) {
      files += p.desc.size;
      // The limit applies to the files together: with 10 MiB allowed, two files of 6 MiB pass one
      // by one, but the second brings the sum to 12 MiB and is refused.
      if (files > cross) return Fail(Code("limit_exceeded"));
    }
  }
  return s->state_rev;
}

Result<rpc::SendGrant> PeerSendSource::Authorize(const runtime::Context& ctx, const rpc::Authorize& req) {
  auto rev = check(ctx, req);
  if (!rev) return Fail(rev.error());
  std::vector<std::unique_ptr<plugin::PartReader>> readers;
  readers.reserve(a_.view.parts.size());
  for (const auto& p : a_.view.parts) {
    if (p.data) {
      readers.push_back(std::make_unique<plugin::BytesPartReader>(p.data));
      continue;
    }
    // Each stored part gets its own time limit, which covers the opening alone; the context is
    // cancelled before the reader is used.
    auto [octx, cancel] = runtime::Context::WithTimeout(ctx, kOpenPartTimeout, &a_.b->host().Clock());
    auto r = a_.b->OpenSendPart(octx, p);
    cancel();
    if (!r) {
      // The grant is all or nothing: one part that fails to open closes the readers opened before
      // it.
      CloseAll(readers);
      return Fail(AsRpc(r.error()));
    }
    readers.push_back(std::move(*r));
  }
  std::string id = cryptoutil::RandHex(32);
  bool won = false;
  {
    base::MutexLock l(mu_);
    // Concurrent calls may all get this far, since the parts are opened without the lock. The
    // first to store its ID wins, and as grant_ is never cleared, one source gives one grant in
    // its lifetime, even after Close.
    if (grant_.empty()) {
      grant_ = id;
      handles_ = std::move(readers);
      won = true;
    }
  }
  if (!won) {
    CloseAll(readers);
    return Fail(Code("conflict"));
  }
  rpc::SendGrant g;
  g.grant_id = std::move(id);
  g.state_revision.v = *rev;
  return g;
}

Result<std::unique_ptr<plugin::PartReader>> PeerSendSource::OpenPart(const runtime::Context&,
                                                                     const std::string& grant_id, int64_t index) {
  base::MutexLock l(mu_);
  // The test for an empty grant comes first because, before Authorize, an empty ID from the caller
  // would otherwise match.
  if (grant_.empty() || !cryptoutil::ConstantTimeEqual(grant_id, grant_)) return Fail(Code("permission_denied"));
  // A null slot means the reader was taken. After Close the list is empty, so each index is out of
  // range.
  if (index < 0 || index >= static_cast<int64_t>(handles_.size()) || !handles_[static_cast<size_t>(index)]) {
    return Fail(Code("permission_denied"));
  }
  // Moving the pointer out leaves null in the slot, which is what marks the part as handed out.
  return std::move(handles_[static_cast<size_t>(index)]);
}

Status PeerSendSource::ReportProgress(const runtime::Context&, const rpc::SendProgress& p) {
  if (auto v = p.Validate(); !v) return Fail(Code("invalid_argument"));
  const bool awaiting = p.stage == "awaiting_receipt";
  {
    base::MutexLock l(mu_);
    if (grant_.empty() || !cryptoutil::ConstantTimeEqual(p.grant_id, grant_)) return Fail(Code("permission_denied"));
    if (p.total_bytes.v != static_cast<uint64_t>(total_) || (p.part_index && *p.part_index >= count_)) {
      return Fail(Code("invalid_argument"));
    }
    // Repeating the same byte count is allowed, going back is not. Once "awaiting_receipt" was
    // accepted, "sending" is a conflict even with equal bytes, while a second "awaiting_receipt"
    // passes.
    if (p.bytes_sent.v < last_bytes_ || (!awaiting && awaiting_)) return Fail(Code("conflict"));
    last_bytes_ = p.bytes_sent.v;
    if (awaiting) awaiting_ = true;
  }
  if (a_.host) {
    road::TransferProgress tp;
    tp.bytes_sent = static_cast<int64_t>(p.bytes_sent.v);
    tp.total_bytes = total_;
    tp.part_index = p.part_index ? static_cast<int>(*p.part_index) : 0;
    tp.part_count = static_cast<int>(count_);
    // Waiting for the receipt means that the bytes have been written on this side, so the target
    // is shown as "local_written"; plain sending passes an empty stage.
    a_.host->ReportProgress(a_.key, awaiting ? "local_written" : "", tp);
  }
  return Ok();
}

bool PeerSendSource::Authorized() {
  base::MutexLock l(mu_);
  return !grant_.empty();
}

void PeerSendSource::Close() {
  std::vector<std::unique_ptr<plugin::PartReader>> left;
  {
    base::MutexLock l(mu_);
    // The readers are taken out under the lock and closed after it is released. A second Close
    // finds an empty list, which lets the destructor call it again.
    left = std::move(handles_);
    handles_.clear();
  }
  CloseAll(left);
}

}  // namespace kivo::engine::peer
