// The mailbox loop (the event stream with its reconnect back-off), the
// mailbox scanner (listings on demand, after a failed poll, and now and
// then while the stream stays open), and what events and listings do.
#include <thread>

#include "engine/relay/coordinator.h"
#include "internal/base/thread_name.h"
#include "internal/store/store.h"

namespace kivo::engine::relay {

namespace {

constexpr auto kListTimeout = std::chrono::seconds(10);
constexpr auto kRegisterTimeout = std::chrono::seconds(5);
constexpr auto kUnhealthyFor = std::chrono::seconds(60);
constexpr auto kRetryCap = std::chrono::seconds(30);
constexpr auto kRetryFirst = std::chrono::milliseconds(500);

}  // namespace

// The loop that serves one mailbox until mb->ctx ends. Tokens are registered first, then one
// listing picks up what is already waiting, and then a scanner thread lists on demand while this
// thread holds the event stream open and reconnects it. A failed first listing does not stop the
// loop; it makes the scanner start in its retry mode.
void Coordinator::runLoop(std::shared_ptr<Mailbox> mb) {
  auto& clock = host_->Clock();
  ensureRegisteredTokens(mb->ctx, mb->client, mb->id);
  const bool startup_failed = !pollPending(mb->ctx, mb->client, mb->id, "startup").has_value();

  // The scanner reads this loop's locals; it is joined before they go.
  auto [scan_ctx, scan_cancel] = runtime::Context::WithCancel(mb->ctx);
  std::thread scanner([&, scan_ctx = scan_ctx] { base::NameThread("mailbox-scan"); runScan(scan_ctx, mb, startup_failed); });

  ReconnectBackoff backoff;
  // Outlives each single stream, so a reconnect subscribes with the id of the last event seen. An
  // event without an id leaves the earlier one in place.
  std::string last_id;
  while (!mb->ctx.Done()) {
    // Taken anew for every attempt: the back-off judges a stream by how long it lasted.
    const auto start = clock.Now();
    (void)relayclient::SubscribeEventsWithReady(
        *mb->client, mb->ctx, signer_.get(), mb->id, last_id, [&] { (void)mb->wake.Post("reconnect"); },
        [&](const relayclient::SSEEvent& ev) -> relayclient::Status {
          if (!ev.id.empty()) last_id = ev.id;
          handleEvent(mb->ctx, mb->client, mb->id, ev);
          return {};
        });
    // An end caused by shutdown says nothing about the relay's health, so it must leave before the
    // back-off and the unhealthy mark are touched.
    if (mb->ctx.Done()) break;
    const bool mark = backoff.StreamEnded(clock.Now() - start);
    bool wake_fleet = false;
    {
      base::MutexLock l(mu_);
      mb->waiting_reconnect = true;
      auto it = mailboxes_.find(mb->origin);
      // Another mailbox may have taken this origin's place in the map while the stream ran; a loop
      // that was replaced must not mark the origin for its successor.
      const bool ours = it != mailboxes_.end() && it->second == mb;
      auto mark_it = unhealthy_.find(mb->origin);
      const bool marked = mark_it != unhealthy_.end() && clock.Now() < mark_it->second;
      // A mark that still holds is not extended. Marked at 0 s, it lasts until 60 s; a stream
      // ending at 40 s leaves it so, and one ending at 61 s can set a new mark until 121 s.
      if (mark && !marked && ours) {
        unhealthy_[mb->origin] = clock.Now() + kUnhealthyFor;
        wake_fleet = true;
      }
    }
    // Posted after mu_ is released, and just when this pass set a new mark, so repeated failures
    // under one mark do not wake the fleet again.
    if (wake_fleet) (void)fleet_wake_.Post();
    // A post on loop_wake cuts the delay short. The back-off is told which of the two ended the
    // wait; when the context ended it, neither is reported and the loop condition stops the loop.
    auto w = mb->loop_wake.Wait(mb->ctx, clock, backoff.delay());
    if (w.by == runtime::Wake::Ended::kTimer) backoff.WaitedOut();
    if (w.by == runtime::Wake::Ended::kPosted) backoff.Woken();
    {
      base::MutexLock l(mu_);
      mb->waiting_reconnect = false;
    }
    // Events may have been missed while the stream was down.
    if (!mb->ctx.Done()) (void)mb->wake.Post("reconnect");
  }
  scan_cancel();
  scanner.join();
}

// Lists again and again, one listing at a time, each after a wait. `failed` is the result of the
// previous listing and picks the wait: the growing retry delay after a failure, the periodic
// interval after a success.
void Coordinator::runScan(const runtime::Context& ctx, std::shared_ptr<Mailbox> mb, bool failed) {
  auto& clock = host_->Clock();
  runtime::Duration retry = kRetryFirst;
  while (!ctx.Done()) {
    std::optional<runtime::Duration> timer;
    std::string timer_reason;
    if (failed) {
      timer = retry;
      timer_reason = "reconnect";
      // Doubled for the next failure, after this wait has taken the old value: 500 ms, 1 s, 2 s, 4
      // s, 8 s, 16 s, then 30 s, since 32 s is over the cap. A posted wake does not undo the step;
      // a listing that succeeds does.
      retry = std::min<runtime::Duration>(retry * 2, kRetryCap);
    } else {
      retry = kRetryFirst;
      // A listing now and then while all is well: an event lost while the
      // stream stays open would otherwise wait for the next reconnect.
      timer = opts_.periodic_poll;
      timer_reason = "periodic";
    }
    auto w = mb->wake.Wait(ctx, clock, timer);
    if (w.by == runtime::Wake::Ended::kDone || ctx.Done()) return;
    // A posted wake brings its own reason; a timer has none, so the one chosen with the timer is
    // used. It ends up in the poll's log records.
    const std::string reason = w.by == runtime::Wake::Ended::kPosted ? w.reason : timer_reason;
    failed = !pollPending(ctx, mb->client, mb->id, reason).has_value();
  }
}

// Registers on the client's relay the hash of every stored token that belongs to that origin and
// to a trusted device. Best effort: a token that cannot be registered is passed over, and the
// others still get their turn. Each call has its own time limit, so one slow answer cannot use up
// the time of the rest.
void Coordinator::ensureRegisteredTokens(const runtime::Context& ctx,
                                         const std::shared_ptr<relayclient::Client>& client,
                                         const std::string& mailbox_id) {
  auto& db = host_->DB();
  auto tokens = db.relay().RelayTokens();
  if (!tokens) return;
  auto snap = Snapshot();
  const int64_t max = snap ? snap->max_bytes : kDefaultMaxBytes;
  const std::string origin = client->Origin();
  for (const auto& t : *tokens) {
    if (ctx.Done()) return;
    if (t.RelayOrigin != origin) continue;
    auto d = db.devices().Device(t.DeviceID);
    if (!d || d->Trust != "trusted") continue;
    auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, kRegisterTimeout);
    auto st = client->RegisterSender(rctx, signer_.get(), mailbox_id, t.TokenHash, max);
    cancel();
    if (!st) continue;
    // A revocation that ran meanwhile deleted the token: it must not stay
    // registered on the relay behind the revocation's back.
    if (auto still = db.relay().RelayToken(t.DeviceID, origin); !still || still->TokenHash != t.TokenHash) {
      // A fresh limit taken from ctx: rctx has been cancelled above and would fail this call at
      // once.
      auto [vctx, vcancel] = runtime::Context::WithTimeout(ctx, kRegisterTimeout);
      (void)client->RevokeSender(vctx, signer_.get(), mailbox_id, t.TokenHash);
      vcancel();
      continue;
    }
    base::MutexLock l(mu_);
    // The client for this origin may have been replaced during the network calls. Its registration
    // is then not recorded, as registered_ is keyed by origin and hash and could not tell the two
    // clients apart.
    if (auto it = clients_.find(origin); it != clients_.end() && it->second == client) {
      registered_.insert(origin + ":" + t.TokenHash);
    }
  }
}

// Lists the mailbox and admits what is ready. An error means that the listing failed or ctx ended,
// which is what the callers base their retry on; a single entry that cannot be used is skipped
// without failing the poll.
Status Coordinator::pollPending(const runtime::Context& ctx, const std::shared_ptr<relayclient::Client>& client,
                                const std::string& mailbox_id, const std::string& reason) {
  auto* log = relayLogger();
  relayclient::LogReceiveStep(ctx, log, "mailbox_poll", "started", nullptr, {{"relay_trigger", reason}});
  auto [lctx, cancel] = runtime::Context::WithTimeout(ctx, kListTimeout);
  auto list = client->ListTransfers(lctx, signer_.get(), mailbox_id);
  cancel();
  if (!list) {
    relayclient::LogReceiveStep(ctx, log, "mailbox_poll", "", &list.error(), {{"relay_trigger", reason}});
    return std::unexpected(list.error().ToBase());
  }
  relayclient::LogReceiveStep(ctx, log, "mailbox_poll", "succeeded", nullptr,
                              {{"relay_trigger", reason}, {"transfer_count", std::to_string(list->size())}});
  const int64_t now_ms = host_->Clock().NowMs();
  for (const auto& t : *list) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    const auto& env = t.envelope;
    auto bits = relaycrypto::DecodeBitmap(t.available_bitmap, env.total_chunks);
    if (!bits) continue;
    const std::string key = env.sender_id + ":" + env.transfer_id;
    std::shared_ptr<Assembly> running;
    std::optional<Outcome> known;
    {
      // Held for the two lookups alone. The copies taken here keep the assembly and the outcome
      // usable after the lock is gone, when the store may be read and Admit called.
      base::MutexLock l(mu_);
      if (auto it = assemblies_.find(key); it != assemblies_.end()) running = it->second;
      if (auto it = completed_.find(key); it != completed_.end()) known = it->second;
    }
    if (running) {
      // A listing entry with the same sender and transfer ids but another signature is a different
      // envelope, so its bitmap must not reach the running assembly. Either way the entry is done
      // with, and no second admission is tried.
      if (running->commit->signature == env.sig) {
        running->MergeAvailable(*bits);
        running->Poke();
      }
      continue;
    }
    // With 3 chunks of which 0 and 2 are available, the count is 2 and the entry waits here,
    // unless an unexpired outcome with the same signature is known from memory or from the store.
    if (relaycrypto::CountBits(*bits, env.total_chunks) < env.total_chunks) {
      // Still being uploaded: admitted by its chunk events or a later poll,
      // unless it is already settled (the admission answers from that).
      if (!known || known->expires_ms <= now_ms) {
        auto loaded = loadOutcome(env);
        known = loaded ? *loaded : std::nullopt;
      }
      if (!known || known->signature != env.sig || known->expires_ms <= now_ms) continue;
    }
    Admit(ctx, client, mailbox_id, client->Origin(), env, *bits, {}, "catchup");
  }
  return {};
}

// Runs inside the stream's callback on the mailbox loop's thread, so the next event waits for it.
// An unusable event is logged as ignored and the stream goes on.
void Coordinator::handleEvent(const runtime::Context& ctx, const std::shared_ptr<relayclient::Client>& client,
                              const std::string& mailbox_id, const relayclient::SSEEvent& ev) {
  auto* log = relayLogger();
  const std::vector<relayclient::LogAttr> bad = {{"relay_code", std::string(relayclient::kInvalidResponse)}};
  if (ev.event == "chunk_ready") {
    if (ev.transfer_id.empty()) {
      relayclient::LogReceiveStep(ctx, log, "chunk_ready", "ignored", nullptr, bad);
      return;
    }
    std::shared_ptr<Assembly> a;
    {
      base::MutexLock l(mu_);
      // A search through all assemblies, because the map's key begins with the sender and the
      // match here is by transfer id. Comparing the origin as well keeps one relay's event away
      // from an assembly that belongs to another.
      for (auto& [k, x] : assemblies_) {
        if (x->transfer_id == ev.transfer_id && x->origin == client->Origin()) a = x;
      }
    }
    if (!a) {
      relayclient::LogReceiveStep(ctx, log, "chunk_ready", "catch_up", nullptr);
      // Nothing is assembling this transfer, so the scanner is woken to list. The listing brings
      // the envelope that this event lacks, and admits the transfer once all its chunks are
      // available.
      wakeMailboxes("reconnect");
      return;
    }
    // Success is logged for chunk 0 alone, which keeps a long transfer from writing a record per
    // chunk. An event without an index sets no bit but still pokes the assembly below.
    if (!ev.chunk_index) {
      relayclient::LogReceiveStep(ctx, log, "chunk_ready", "ignored", nullptr, bad);
    } else if (*ev.chunk_index == 0) {
      relayclient::LogReceiveStep(ctx, log, "chunk_ready", "succeeded", nullptr);
    }
    {
      base::MutexLock l(a->mu);
      const int64_t n = a->ve.envelope.total_chunks;
      // The index comes from outside and must lie within the bitmap: for 3 chunks, 0 to 2 pass,
      // while -1 and 3 change nothing.
      if (ev.chunk_index && *ev.chunk_index >= 0 && *ev.chunk_index < n) {
        a->relay_announced = true;
        relaycrypto::SetBit(a->available, *ev.chunk_index);
        // A grant is kept just for a transfer of one chunk whose size matches the envelope's
        // ciphertext total, and not once the assembly has ended, has the chunk, or has http_index
        // at that chunk.
        if (ev.download_grant && n == 1 && *ev.chunk_index == 0 &&
            ev.download_grant->size == a->ve.envelope.total_ciphertext_bytes && !a->closed && !a->discarded() &&
            !relaycrypto::HasBit(a->have, 0) && a->http_index != 0) {
          a->download_grant = *ev.download_grant;
        }
      }
    }
    a->Poke();
    return;
  }
  if (ev.event == "transfer_announced" || ev.event == "transfer_single_ready") {
    if (!ev.envelope) {
      relayclient::LogReceiveStep(ctx, log, ev.event, "ignored", nullptr, bad);
      return;
    }
    relayclient::LogReceiveStep(ctx, log, ev.event, "succeeded", nullptr);
    const auto& env = *ev.envelope;
    auto bits = relaycrypto::DecodeBitmap(ev.available_bitmap, env.total_chunks);
    // Unlike a listing entry, an event with an unreadable bitmap is still admitted, with no chunk
    // taken as available; later chunk events or listings can fill the bits in.
    relaycrypto::Bitmap b = bits ? *bits : relaycrypto::NewBitmap(env.total_chunks);
    (void)mailbox_id;
    Admit(ctx, client, mailbox_id, client->Origin(), env, b, ev.inline_chunk, "live");
  }
}

}  // namespace kivo::engine::relay
