/*
 * Uploads the chunks a peer still lacks to a relay mailbox, on a thread of its own. Start fills
 * the object and launches Upload, which times and logs UploadMissing; that creates the transfer
 * and shares the chunk list among a few workers. While they run, SetVerified replaces the
 * confirmed bitmap under mu_, and the workers consult it before each chunk and publish their
 * progress. The result lands in pending_, which Wait hands out after joining the thread and Stop
 * uses to decide on deletion.
 */
#include "engine/relaysend/continuation_relay.h"

#include <algorithm>
#include <map>
#include <vector>

#include "engine/relaysend/relay_log.h"
#include "internal/base/thread_name.h"

namespace kivo::engine::relaysend {

Error ContinuationError(const relayclient::Error& e) {
  if (e.is_relay() && e.status() == 413) return NewErr(kLimitExceeded, "relay refused the encrypted payload size");
  if (e.is_relay() && e.status() == 429) {
    return NewErr(kResourceExhausted, "relay quota or rate limit reached").WithRetry(true);
  }
  return e.ToBase();
}

std::unique_ptr<ContinuationRelay> ContinuationRelay::Start(const runtime::Context& ctx, Args a) {
  std::unique_ptr<ContinuationRelay> c(new ContinuationRelay());
  c->clock_ = a.clock ? a.clock : &runtime::SystemClock();
  const int64_t n = a.env.total_chunks;
  // Settled once from the starting bitmap; later confirmations do not change the route. Like the
  // copy of remote_have below, it must be taken before a is moved from.
  c->route_ = relaycrypto::CountBits(a.remote_have, n) == 0 ? "relay" : "hybrid";
  {
    base::MutexLock l(c->mu_);
    c->verified_ = a.remote_have;
  }
  c->a_ = std::move(a);
  if (c->a_.signal) c->progress_->Listen(c->a_.signal);
  std::tie(c->ctx_, c->cancel_) = runtime::Context::WithCancel(ctx);
  // Started last, because the thread reads the fields set above. It holds a bare pointer, which
  // stays valid because the destructor joins.
  c->task_ = std::thread([p = c.get()] {
    base::NameThread("relay-contin");
    p->pending_ = p->Upload(p->ctx_);
    // Set after pending_ and before the signal, so whoever is woken by the end of the upload
    // already sees Finished().
    p->finished_.store(true);
    if (p->a_.signal) p->a_.signal->Post();
  });
  return c;
}

ContinuationRelay::~ContinuationRelay() {
  // Cancelling first keeps the join from waiting on held chunks that were never released. The
  // transfer itself is not deleted here; that takes Stop.
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

void ContinuationRelay::SetVerified(relaycrypto::Bitmap b) {
  base::MutexLock l(mu_);
  verified_ = std::move(b);
}

bool ContinuationRelay::Verified(int64_t i) const {
  base::MutexLock l(mu_);
  return relaycrypto::HasBit(verified_, i);
}

RelayCopyResult ContinuationRelay::Wait() {
  // The first call joins and stores the result; later ones return it, which is why Stop may follow
  // Wait.
  if (!result_) {
    if (task_.joinable()) task_.join();
    result_ = pending_;
  }
  return *result_;
}

void ContinuationRelay::Stop(bool keep_stored, bool in_background) {
  if (cancel_) cancel_();
  const RelayCopyResult r = Wait();
  if (!r.cleanup || keep_stored) return;
  DeleteRetry retry = a_.delete_retry;
  if (retry.clock == nullptr) retry.clock = clock_;
  // start_work is asked only for a background stop. If it refuses, the deletion below runs before
  // Stop returns.
  if (in_background && retry.start_work && retry.start_work()) {
    // Detached: it holds copies only, and counts as the owner's work (start_work/end_work).
    std::thread([client = a_.client, mailbox = a_.route.MailboxID, token = a_.route.DeliveryToken,
                 transfer = a_.env.transfer_id, retry] {
      base::NameThread("sender-delete");
      (void)DeleteAsSender(client, mailbox, token, transfer, retry);
      if (retry.end_work) retry.end_work();
    }).detach();
    return;
  }
  (void)DeleteAsSender(a_.client, a_.route.MailboxID, a_.route.DeliveryToken, a_.env.transfer_id, retry);
}

bool ContinuationRelay::Eligible(const runtime::Context& ctx, int64_t i) {
  if (Verified(i)) return false;
  if (a_.held.contains(i)) {
    auto [w, _] = release_->Wait(ctx, *clock_, std::chrono::hours(24));
    if (w != AckQueue<char>::Woke::kSessionEnd) return false;
  }
  // Asked again because the peer may have confirmed the chunk while this worker waited for the
  // release.
  return !Verified(i);
}

RelayCopyResult ContinuationRelay::Upload(const runtime::Context& ctx) {
  const runtime::TimePoint began = clock_->Now();
  RelayUploadRecord rec;
  rec.total_chunks = a_.env.total_chunks;
  std::optional<relayclient::Error> log_err;
  std::optional<runtime::TimePoint> chunks_began;
  RelayCopyResult r = UploadMissing(ctx, rec, log_err, chunks_began);
  rec.duration = clock_->Now() - began;
  if (chunks_began) rec.chunks_duration = clock_->Now() - *chunks_began;
  // UploadMissing fills log_err with the relay's own error where it has one, status included; only
  // other failures are wrapped here.
  if (r.err && !log_err) log_err = relayclient::Error::Other(*r.err);
  LogRelayUpload(ctx, a_.client ? a_.client->logger().get() : nullptr, log_err ? &*log_err : nullptr, rec);
  return r;
}

RelayCopyResult ContinuationRelay::UploadMissing(const runtime::Context& ctx, RelayUploadRecord& rec,
                                                 std::optional<relayclient::Error>& log_err,
                                                 std::optional<runtime::TimePoint>& chunks_began) {
  if (a_.policy) {
    if (auto e = a_.policy()) return {false, *e};
  }
  auto created =
      a_.client->CreateTransfer(ctx, a_.route.MailboxID, a_.route.DeliveryToken, &a_.prep, a_.env);
  if (!created) {
    const auto& e = created.error();
    // A 4xx answer other than 409 means no transfer was made, so a 404 needs no cleanup. After a
    // 409, a 503 or an error that is not the relay's, one may exist.
    const bool nothing = e.is_relay() && e.status() >= 400 && e.status() <= 499 && e.status() != 409;
    log_err = e;
    return {!nothing, ContinuationError(e)};
  }
  std::map<int64_t, relayclient::ChunkUploadGrant> grants;
  for (const auto& g : created->upload_urls) grants[g.index] = g;
  const int64_t n = a_.env.total_chunks;
  std::vector<int64_t> list;
  // Free chunks come first so that held ones do not block the workers early: with three chunks and
  // 0 and 2 held, the list is 1, 0, 2.
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t i = 0; i < n; ++i) {
      if (!Verified(i) && a_.held.contains(i) == (pass == 1)) list.push_back(i);
    }
  }
  rec.relay_chunks = static_cast<int64_t>(list.size());
  // The transfer exists by now, so it needs cleanup even though no chunk goes up.
  if (list.empty()) return {true, std::nullopt};
  chunks_began = clock_->Now();

  auto [wctx, wcancel] = runtime::Context::WithCancel(ctx);
  base::Mutex mu;
  std::optional<relayclient::Error> first;
  relaycrypto::Bitmap done;
  {
    base::MutexLock l(mu_);
    // Progress starts from what the peer confirmed, so a published bitmap covers both sources.
    done = verified_;
  }
  std::atomic<size_t> next{0};
  const auto one = [&](const runtime::Context& c, int64_t i) -> std::optional<relayclient::Error> {
    // Several workers may call the policy at the same time, so it must stand concurrent calls.
    if (a_.policy) {
      if (auto e = a_.policy()) return relayclient::Error::Other(*e);
    }
    auto bytes = a_.spool->Read(i);
    if (!bytes) return relayclient::Error::Other(bytes.error());
    auto g = grants.find(i);
    if (auto s = a_.client->PutChunk(c, a_.route.MailboxID, a_.route.DeliveryToken, a_.env.transfer_id, i, *bytes,
                                     g == grants.end() ? nullptr : &g->second, i == list.front());
        !s) {
      return s.error();
    }
    if (auto e = c.Err()) return relayclient::Error::Other(CtxErr(*e));
    if (auto s = a_.client->CommitChunk(c, a_.route.MailboxID, a_.route.DeliveryToken, a_.env.transfer_id, i,
                                        i == list.front());
        !s) {
      return s.error();
    }
    committed_.store(true);
    return std::nullopt;
  };
  const auto worker = [&, wctx = wctx, wcancel = wcancel] {
    for (;;) {
      const size_t k = next.fetch_add(1);
      if (k >= list.size() || wctx.Done()) return;
      const int64_t i = list[k];
      if (Eligible(wctx, i)) {
        if (auto e = one(wctx, i)) {
          {
            base::MutexLock l(mu);
            // Only the first error is kept: the cancellation that follows makes other workers fail
            // too, and their errors would hide the cause.
            if (!first) first = *e;
          }
          wcancel();
          return;
        }
      } else if (wctx.Done()) {
        return;
      }
      // Skipped chunks come here as well as uploaded ones, so a chunk the peer confirmed is also
      // marked done.
      relaycrypto::Bitmap copy;
      {
        base::MutexLock l(mu);
        relaycrypto::SetBit(done, i);
        copy = done;
      }
      progress_->Replace(std::move(copy));
    }
  };
  std::vector<std::thread> workers;
  const size_t count = std::min<size_t>(list.size(), kUploadWorkersCopy);
  rec.workers = static_cast<int64_t>(count);
  for (size_t w = 0; w < count; ++w) {
    workers.emplace_back([&worker] {
      base::NameThread("relay-upload");
      worker();
    });
  }
  for (auto& t : workers) t.join();
  wcancel();
  base::MutexLock l(mu);
  if (first) {
    log_err = *first;
    return {true, ContinuationError(*first)};
  }
  // A worker leaves without an error when the context ends during its wait, so the context itself
  // has to be asked.
  if (auto e = ctx.Err()) return {true, CtxErr(*e)};
  return {true, std::nullopt};
}

}  // namespace kivo::engine::relaysend
