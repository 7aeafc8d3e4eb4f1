#include "engine/relaysend/send.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "engine/relaysend/plan.h"
#include "internal/base/mutex.h"
#include "internal/relaycrypto/frames.h"

namespace kivo::engine::relaysend {

namespace {

SendOutcome Failed(Error e) {
  SendOutcome o;
  o.error = std::move(e);
  return o;
}

SendOutcome Done(std::string_view status, std::string_view stage, std::string_view route) {
  return SendOutcome{std::string(status), std::string(stage), std::string(route), false, std::nullopt};
}

Error RelayErr(const relayclient::Error& e) { return e.ToBase(); }

// Runs `fn` when the scope ends.
template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

// The admission checks that read the engine's state and settings.
std::optional<Error> CheckLimits(const SendPort::EngineState& st, const road::BackendView& view) {
  if (st.lifecycle != "running") return NewErr(kInvalidState, "the engine is not running");
  if (st.runtime == "suspended") return NewErr(kSuspended, "the host suspended networking");
  const auto& s = st.settings;
  if (!s.sync.enabled || !s.sync.relay.enabled) return NewErr(kSyncDisabled, "sync is paused");
  const int64_t max_total = s.limits.max_total_bytes;
  if (max_total > 0 && view.total > max_total) {
    return NewErr(kLimitExceeded, "the content is over the configured size limit");
  }
  const int64_t max_file = s.limits.max_file_bytes > 0 ? s.limits.max_file_bytes : max_total;
  for (const auto& p : view.parts) {
    if (p.desc.kind == road::kKindFile && max_file > 0 && p.desc.size > max_file) {
      return NewErr(kLimitExceeded, "a file is over the configured size limit");
    }
  }
  const int64_t cross = s.sync.cross_network_file_max_bytes;
  int64_t files = 0;
  for (const auto& p : view.parts) {
    const bool dir = p.desc.mime == road::kMimeDirectoryManifest;
    const bool file = p.desc.kind == road::kKindFile && !dir;
    if (!file && !dir) continue;
    if (cross == 0) return NewErr(kLimitExceeded, "files exceed the cross-network file limit");
    if (file) files += p.desc.size;
    if (files > cross) return NewErr(kLimitExceeded, "files exceed the cross-network file limit");
  }
  return std::nullopt;
}

// The per-send bookkeeping shared by the send and its workers.
class SendState {
 public:
  SendState(int64_t count, int64_t content_total, int64_t ciphertext_total, int part_count,
            const RelayBodies& bodies)
      : count_(count),
        content_total_(content_total),
        ciphertext_total_(ciphertext_total),
        part_count_(part_count),
        bodies_(bodies),
        stored_(relaycrypto::NewBitmap(count)),
        put_(relaycrypto::NewBitmap(count)),
        peer_held_(relaycrypto::NewBitmap(count)) {}

  std::vector<int64_t> Missing() const {
    base::MutexLock l(mu_);
    std::vector<int64_t> out;
    for (int64_t i = 0; i < count_; ++i) {
      if (!relaycrypto::HasBit(stored_, i) && !relaycrypto::HasBit(peer_held_, i)) out.push_back(i);
    }
    return out;
  }
  bool AllPut() const {
    base::MutexLock l(mu_);
    return relaycrypto::CountBits(put_, count_) == count_;
  }
  void MarkPut(int64_t i) {
    base::MutexLock l(mu_);
    relaycrypto::SetBit(put_, i);
  }
  bool HasPut(int64_t i) const {
    base::MutexLock l(mu_);
    return relaycrypto::HasBit(put_, i);
  }
  // False when the chunk is meanwhile stored or held by the peer.
  bool Begin(int64_t i) {
    base::MutexLock l(mu_);
    if (relaycrypto::HasBit(stored_, i) || relaycrypto::HasBit(peer_held_, i)) return false;
    in_flight_.push_back(i);
    return true;
  }
  void End(int64_t i, bool ok, runtime::TimePoint now) {
    base::MutexLock l(mu_);
    std::erase(in_flight_, i);
    if (ok) {
      relaycrypto::SetBit(stored_, i);
      last_upload_ = now;
    }
  }
  void StartPasses(runtime::TimePoint now) {
    base::MutexLock l(mu_);
    if (started_) return;
    started_ = true;
    upload_start_ = now;
    last_upload_ = now;
  }
  // Content bytes that count as delivered: never going back, never past
  // the content total.
  road::TransferProgress Progress() {
    base::MutexLock l(mu_);
    int64_t held = 0;
    for (int64_t i = 0; i < count_; ++i) {
      if (relaycrypto::HasBit(stored_, i) || relaycrypto::HasBit(peer_held_, i)) held += bodies_.ChunkLength(i);
    }
    const int64_t div = ciphertext_total_ > 0 ? ciphertext_total_ : 1;
    // 128-bit product: a content total near the cap times a ciphertext sum
    // stays exact.
    const auto done128 = static_cast<__int128>(content_total_) * held / div;
    int64_t done = static_cast<int64_t>(std::min<__int128>(done128, content_total_));
    high_ = std::max(high_, done);
    return road::TransferProgress{high_, content_total_, 0, part_count_};
  }

 private:
  const int64_t count_, content_total_, ciphertext_total_;
  const int part_count_;
  const RelayBodies& bodies_;
  mutable base::Mutex mu_;
  relaycrypto::Bitmap stored_ GUARDED_BY(mu_);
  relaycrypto::Bitmap put_ GUARDED_BY(mu_);
  relaycrypto::Bitmap peer_held_ GUARDED_BY(mu_);
  std::vector<int64_t> in_flight_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  runtime::TimePoint upload_start_ GUARDED_BY(mu_){};
  runtime::TimePoint last_upload_ GUARDED_BY(mu_){};
  int64_t high_ GUARDED_BY(mu_) = 0;
};

class FirstError {
 public:
  // True when this was the first.
  bool Keep(Error e) {
    base::MutexLock l(mu_);
    if (err_) return false;
    err_ = std::move(e);
    return true;
  }
  std::optional<Error> Get() const {
    base::MutexLock l(mu_);
    return err_;
  }

 private:
  mutable base::Mutex mu_;
  std::optional<Error> err_ GUARDED_BY(mu_);
};

}  // namespace

int64_t RelayLimitOf(int64_t setting) {
  if (setting <= 0) return kDefaultRelayMaxBytes;
  return std::min(setting, kRelayMaxBytesCap);
}

SendOutcome SendViaRelay(const runtime::Context& ctx, road::BackendHost& host, runtime::TimePoint queued_at,
                         RelayPlan plan, SendPort& port, const SendDeps& deps) {
  runtime::Clock& clock = deps.seal.clock ? *deps.seal.clock : runtime::SystemClock();
  const runtime::TimePoint entry = clock.Now();

  // ---- admission ----
  if (plan.rejection) return Failed(*plan.rejection);
  if (auto e = ctx.Err()) return Failed(CtxErr(*e));
  if (!port.PeerAuthorized(plan.peer_id)) return Failed(NewErr(kPermissionDenied, "peer is no longer authorized"));
  const SendPort::EngineState st = port.State();
  if (auto e = CheckLimits(st, plan.view)) return Failed(*e);
  const int64_t effective = std::min(RelayLimitOf(st.settings.sync.relay.max_bytes), plan.effective_max);
  plan.effective_max = effective;
  std::shared_ptr<relayclient::Client> client = port.OutboundClient(plan.route);
  if (!client) {
    return Failed(NewErr(kUnavailable, "relay route or credential is unavailable").WithRetry(true));
  }
  const runtime::TimePoint checked = clock.Now();

  // ---- preparation ----
  auto packed = PackRelayImages(ctx, std::move(plan), deps.seal.open, deps.staging_dir);
  if (!packed) return Failed(packed.error());
  Defer unpack{[&] { packed->cleanup(); }};
  RelayPlan& p = packed->plan;
  auto header = relaycrypto::EncodePlaintextHeader(p.clip);
  if (!header) return Failed(header.error());
  const int64_t payload = PayloadBytes(p.clip);
  if (payload > effective) return Failed(NewErr(kLimitExceeded, "content exceeds relay size limit"));
  const int64_t stream = payload + static_cast<int64_t>(header->size());
  auto layout = RelayChunkLayout(stream);
  if (!layout) return Failed(layout.error());
  if (stream + kSealOverhead * layout->count > effective) {
    return Failed(NewErr(kLimitExceeded, "encrypted payload exceeds relay limit"));
  }
  auto bodies = RelayChunkBodies(layout->chunk_size, layout->count, stream, p.view.parts, deps.staging_dir,
                                 deps.budget);
  if (!bodies) return Failed(bodies.error());
  RelayBodies& store = **bodies;
  Defer close_bodies{[&] { store.Close(); }};
  auto sealed = SealRelayPayload(
      ctx, client->Origin(), *header, layout->chunk_size, p, layout->count,
      [&](int64_t i, std::span<const uint8_t> b) { return store.Write(i, b); }, deps.seal);
  if (!sealed) return Failed(sealed.error());
  relayclient::CreatePreparation prep = sealed->prep;
  prep.queue = entry - queued_at;
  prep.checks = checked - entry;
  const relaycrypto::Envelope& env = sealed->envelope;
  const std::string& mailbox = p.route.MailboxID;
  const std::string& token = p.route.DeliveryToken;
  const std::string transfer = p.clip.id;
  const int64_t count = layout->count;
  SendState state(count, p.view.total, env.total_ciphertext_bytes, static_cast<int>(p.view.parts.size()), store);

  const auto delete_as_sender = [&] {
    auto [dctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kCleanupTimeout, &clock);
    (void)client->DeleteTransferAsSender(dctx, mailbox, token, transfer);
    cancel();
  };
  const auto superseded = [&] {
    auto cause = ctx.Cause();
    return cause && deps.superseded && deps.superseded(*cause);
  };
  // A failed or cancelled send removes its transfer, unless an explicit
  // send superseded it after the relay got every chunk body.
  const auto cleanup = [&] {
    if (superseded() && state.AllPut()) return;
    delete_as_sender();
  };
  const auto full_progress = [&] {
    host.ReportProgress(p.key, "", road::TransferProgress{p.view.total, p.view.total, 0,
                                                          static_cast<int>(p.view.parts.size())});
  };
  const auto upload = [&](const runtime::Context& uctx, int64_t i,
                          const relayclient::ChunkUploadGrant* grant) -> std::optional<Error> {
    auto bytes = store.Read(i);
    if (!bytes) return bytes.error();
    if (auto s = client->PutChunk(uctx, mailbox, token, transfer, i, *bytes, grant); !s) return RelayErr(s.error());
    if (auto e = uctx.Err()) return CtxErr(*e);
    state.MarkPut(i);
    if (auto s = client->CommitChunk(uctx, mailbox, token, transfer, i); !s) return RelayErr(s.error());
    return std::nullopt;
  };

  // ---- creation ----
  relayclient::Result<relayclient::CreateTransferResponse> created = relayclient::Fail(relayclient::Error::Relay(0, ""));
  const bool reserved = p.clip.hedged;
  if (reserved) {
    if (count != 1 || !p.reservation_cleanup) {
      return Failed(NewErr(kInvalidState, "invalid reserved Relay plan"));
    }
    p.reservation_cleanup([client, mailbox, token, transfer, &clock] {
      auto [cctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kCleanupTimeout, &clock);
      (void)client->CancelReservedTransfer(cctx, mailbox, token, transfer);
      cancel();
    });
    created = client->CreateReservedTransfer(ctx, mailbox, token, &prep, env);
    if (!created && created.error().is_relay() && created.error().status() >= 400 &&
        created.error().status() <= 499 && created.error().status() != 409) {
      p.reservation_cleanup({});
    }
  } else {
    const auto [inline_max, inline_known] = client->InlineMaxBytes();
    const auto [direct_max, direct_known] = client->DirectMaxBytes();
    if (count == 1 && IsTextOnlySendSet(p.view.parts) && inline_known && inline_max > 0 &&
        inline_max >= env.total_ciphertext_bytes) {
      auto b = store.Read(0);
      if (!b) return Failed(b.error());
      created = client->CreateTransferInline(ctx, mailbox, token, &prep, env, *b);
    } else if (count == 1 && direct_known && direct_max > 0 && direct_max >= env.total_ciphertext_bytes) {
      auto b = store.Read(0);
      if (!b) return Failed(b.error());
      created = client->CreateTransferDirect(ctx, mailbox, token, &prep, env, *b);
    } else {
      created = client->CreateTransfer(ctx, mailbox, token, &prep, env);
    }
  }
  if (!created) return Failed(RelayErr(created.error()));
  if (count == 1 && (created->upload_mode == "inline" || created->upload_mode == "direct")) {
    full_progress();
    return Done(road::kTargetSent, kStageRelayStored, kRouteRelay);
  }
  std::map<int64_t, relayclient::ChunkUploadGrant> grants;
  for (const auto& g : created->upload_urls) grants[g.index] = g;
  const auto grant_of = [&](int64_t i) -> const relayclient::ChunkUploadGrant* {
    auto it = grants.find(i);
    return it == grants.end() ? nullptr : &it->second;
  };

  // ---- a single presigned or reserved chunk ----
  if (count == 1) {
    if (auto e = upload(ctx, 0, grant_of(0))) {
      if (reserved) {
        SendOutcome o = Failed(*e);
        o.relay_complete = state.HasPut(0);
        return o;
      }
      cleanup();
      return Failed(*e);
    }
    full_progress();
    return Done(road::kTargetSent, kStageRelayStored, kRouteRelay);
  }

  // ---- several chunks: upload passes ----
  for (;;) {
    if (auto e = ctx.Err()) {
      if (superseded() && state.Missing().empty()) return Done(road::kTargetSent, kStageRelayStored, kRouteRelay);
      cleanup();
      return Failed(CtxErr(*e));
    }
    const std::vector<int64_t> missing = state.Missing();
    if (missing.empty()) return Done(road::kTargetSent, kStageRelayStored, kRouteRelay);
    state.StartPasses(clock.Now());
    auto [uctx, ucancel] = runtime::Context::WithCancel(ctx);
    FirstError first;
    std::atomic<size_t> next{0};
    const auto worker = [&, uctx = uctx, ucancel = ucancel] {
      for (;;) {
        const size_t k = next.fetch_add(1);
        if (k >= missing.size() || uctx.Done()) return;
        const int64_t i = missing[k];
        if (!state.Begin(i)) continue;
        auto err = upload(uctx, i, grant_of(i));
        state.End(i, !err, clock.Now());
        if (err) {
          // No watcher raises a stop yet: every failure counts.
          if (first.Keep(*err)) ucancel();
          return;
        }
        host.ReportProgress(p.key, "", state.Progress());
      }
    };
    const size_t n = std::min<size_t>(missing.size(), kUploadWorkers);
    std::vector<std::thread> workers;
    workers.reserve(n);
    for (size_t w = 0; w < n; ++w) workers.emplace_back(worker);
    for (auto& t : workers) t.join();
    ucancel();
    if (auto e = first.Get()) {
      // A context that ended is reported as the send's end, not as the
      // failure of the chunk it interrupted.
      if (ctx.Done()) continue;
      cleanup();
      return Failed(*e);
    }
  }
}

}  // namespace kivo::engine::relaysend
