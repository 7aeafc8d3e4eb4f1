// Admission of a relay transfer, the download loop, the storing of one
// chunk, the end of an assembly with its relay clean-up, and the memory
// of outcomes that keeps a transfer from being received twice.
#include "engine/relay/assembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "engine/errors.h"
#include "engine/peer/receive.h"
#include "engine/peer/receive_road.h"
#include "engine/relay/coordinator.h"
#include "internal/base/gcc_warnings.h"
#include "internal/base/thread_name.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/store/store.h"

namespace kivo::engine::relay {

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(400);
constexpr auto kListTimeout = std::chrono::seconds(5);
// The longest a transfer may go without a new chunk while another one has been turned away and
// waits for its place.
constexpr auto kUploadWait = std::chrono::seconds(5);
// How long a finished transfer that the relay may still list is answered as a duplicate before its
// clean-up is tried again.
constexpr auto kDeferAnnounced = std::chrono::milliseconds(2500);
constexpr auto kDeferFailed = std::chrono::milliseconds(500);

runtime::TimePoint FromMs(int64_t ms) { return runtime::TimePoint(std::chrono::milliseconds(ms)); }

// A step record with the engine error of a chunk write, if any.
template <class T>
void LogStep(const runtime::Context& ctx, relayclient::Logger* log, std::string_view step, const Result<T>& r) {
  if (r) return relayclient::LogReceiveStep(ctx, log, step, "", nullptr);
  // The logger takes relay client errors, so an engine error is wrapped first; the wrapper lives
  // on this frame for the length of the call.
  const relayclient::Error e = relayclient::Error::Other(r.error());
  relayclient::LogReceiveStep(ctx, log, step, "", &e);
}

}  // namespace

// The encrypted size of one chunk, tag included; only the last may be shorter. With 1000-byte
// chunks, a 16-byte tag and 2532 bytes in all, chunks 0 and 1 are 1016 and chunk 2 is 2532 - 2032
// = 500. checkAdmission has already made sure that the last size is in range.
int64_t ExpectedChunkBytes(const relaycrypto::Envelope& e, int64_t index) {
  const int64_t c = e.chunk_size + static_cast<int64_t>(relaycrypto::kTagSize);
  return std::min(e.total_ciphertext_bytes - index * c, c);
}

// Only adds bits, so an older listing cannot take back a chunk already known to be there. Entries
// beyond the assembly's own bitmap are ignored.
void Assembly::MergeAvailable(const relaycrypto::Bitmap& b) {
  base::MutexLock l(mu);
  relay_announced = true;
  for (size_t i = 0; i < available.size() && i < b.size(); ++i) available[i] |= b[i];
}

// Stores one chunk, whichever way it came; the relay loop and a peer may call this at the same
// time for the same index. The state is checked under mu, the chunk is decrypted without it, and
// the state is checked again before anything is stored, so the first writer wins and the other
// gets the held answer. The result tells whether this call stored the chunk, whether the transfer
// is now complete, and which chunks are held.
Result<Assembly::Written> Assembly::WriteChunk(int64_t index, std::span<const uint8_t> encrypted, bool over_peer,
                                               int64_t ns) {
  if (discarded()) return Fail(peer::DiscardError());
  const auto& env = ve.envelope;
  if (index < 0 || index >= env.total_chunks) return Fail(NewErr(kInvalidArgument, "chunk index out of range"));
  // The answer for a chunk that is not needed: nothing was stored by this call, and it is no
  // error. A closed assembly answers this way too.
  auto held = [&]() REQUIRES(mu) { return Written{false, have_count == env.total_chunks, have}; };
  {
    base::MutexLock l(mu);
    if (closed || relaycrypto::HasBit(have, index)) return held();
  }
  // Runs without mu so that a slow decryption blocks no other chunk. The expected hash comes from
  // the verified envelope, not from whoever delivered the bytes.
  auto plain = cc.OpenChunk(index, encrypted, ve.chunk_hashes[static_cast<size_t>(index)]);
  if (!plain) return Fail(plain.error());
  // Offsets in the staging file are computed from the chunk size, so a chunk of another length
  // would leave a gap or run over its neighbour.
  if (static_cast<int64_t>(plain->size()) + static_cast<int64_t>(relaycrypto::kTagSize) !=
      ExpectedChunkBytes(env, index)) {
    return Fail(NewErr(kInvalidArgument, "chunk size differs from the signed envelope"));
  }
  Written out;
  {
    base::MutexLock l(mu);
    // The discard or another writer may have come during decryption; without this second look a
    // chunk could be counted twice.
    if (discarded()) return Fail(peer::DiscardError());
    if (closed || relaycrypto::HasBit(have, index)) return held();
    if (env.total_chunks > 1) {
      // The offset depends on the index alone, so chunks may arrive in any order: with 1000-byte
      // chunks, chunk 2 starts at 2000.
      const off_t at = static_cast<off_t>(index * env.chunk_size);
      size_t done = 0;
      while (done < plain->size()) {
        const ssize_t n = ::pwrite(stage_fd.get(), plain->data() + done, plain->size() - done,
                                   at + static_cast<off_t>(done));
        // A signal only repeats the write and a short write goes on from `done`. A write of zero
        // bytes leaves errno unset, so EIO is reported in its place.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(fsutil::ErrnoError("write relay staging", n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
      }
    } else {
      mem_single = *plain;
    }
    // Set only once all the bytes are stored. A failed write returns before this, so the chunk
    // stays missing and can be written again.
    relaycrypto::SetBit(have, index);
    // Evidence is gathered only when admission found that an audit is kept, and separately for
    // each way of delivery.
    if (commit->audit_gen != 0) (over_peer ? p2p_evidence : relay_evidence).Record(
        static_cast<int64_t>(encrypted.size()), ns);
    if (over_peer) {
      p2p_recorded = true;
      // The relay download now running is for the very chunk the peer has just delivered, so it is
      // stopped; download() then finds the bit set and does not treat the cancelled request as a
      // failure.
      if (http_index == index && cancel_download) cancel_download();
    }
    ++have_count;
    plain_bytes += static_cast<int64_t>(plain->size());
    out = {true, have_count == env.total_chunks, have};
  }
  // Progress goes out with mu released. The byte count is read afresh, so it may already include a
  // chunk stored by another thread.
  if (auto* road = r.host_->Road()) {
    std::string op;
    {
      base::MutexLock l(mu);
      op = op_id;
    }
    int64_t bytes = 0;
    {
      base::MutexLock l(mu);
      bytes = plain_bytes;
    }
    road->Progress(op, bytes, static_cast<int>(index));
  }
  Poke();
  return out;
}

// Takes mu itself to copy the operation id, so it must be called without mu. The road is called
// after the lock is gone.
void Assembly::finish(std::string_view state, const std::optional<Error>& err) {
  auto* road = r.host_->Road();
  if (road == nullptr) return;
  std::string op;
  {
    base::MutexLock l(mu);
    op = op_id;
  }
  road->Finish(op, state, err);
}

// A discard takes precedence over the error: cancelling a transfer makes its running calls fail,
// and those failures must not be shown as a failed receive.
AssemblyResult Assembly::abort(const Error& err) {
  if (discarded()) return discardEnd();
  finish("failed", err);
  return AssemblyResult::kFailed;
}

// Records the discard in memory first, then in the store, and only then ends the operation. The
// discard callback in startAssembly may have recorded it already; recording the same outcome again
// just overwrites it.
AssemblyResult Assembly::discardEnd() {
  commit->discarded.store(true);
  {
    base::MutexLock l(r.mu_);
    r.recordOutcomeLocked(AssemblyResult::kDiscarded, ve.envelope);
  }
  r.rememberDiscard(ve.envelope);
  finish("discarded", std::nullopt);
  return AssemblyResult::kDiscarded;
}

// What one turn of the assembly's loop does, read under mu: commit, write
// the inline chunk, download chunk `pick`, or wait for chunks.
struct Assembly::Turn {
  // Starts with the assembly's own context; nextTurn replaces it when a chunk is picked.
  explicit Turn(runtime::Context c) : dctx(std::move(c)) {}
  bool complete = false, announced = false, p2p_rec = false, p2p = false;
  std::vector<uint8_t> inline_take;
  // -1 means that no chunk can be fetched now. `count` is the number held when the turn was read,
  // which awaitChunks compares later to see whether anything has come since.
  int64_t pick = -1, count = 0;
  std::optional<relayclient::PresignedDownload> grant;
  // The download's own context: cancelled when the chunk comes another way.
  runtime::Context dctx;
};

// The assembly's loop, run on its own thread. Each turn reads the state once under mu and then
// acts without the lock. A step that returns a result ends the transfer; nullopt asks for another
// turn, so a step need not know what comes next.
AssemblyResult Assembly::run() {
  auto& clock = r.host_->Clock();
  auto last_progress = clock.Now();
  // Differs from any real count, so the first turn starts the progress clock afresh.
  int64_t last_count = -1;
  bool first_download = true;
  for (;;) {
    if (discarded()) return abort(peer::DiscardError());
    Turn t = nextTurn();
    if (t.count != last_count) {
      last_count = t.count;
      last_progress = clock.Now();
    }
    if (t.complete) return commitStaged();
    std::optional<AssemblyResult> end;
    if (!t.inline_take.empty()) {
      end = writeInline(t.inline_take);
    } else if (t.pick < 0) {
      end = awaitChunks(t, last_progress);
    } else {
      end = download(t, first_download);
      first_download = false;
    }
    if (end) return *end;
  }
}

// Chooses in a fixed order: commit when all chunks are held, then the inline chunk, then the
// lowest missing chunk the relay has, and otherwise wait. With chunks 0 and 2 held and 1, 2 and 3
// available, chunk 1 is picked.
Assembly::Turn Assembly::nextTurn() {
  const auto& env = ve.envelope;
  Turn t(ctx);
  base::MutexLock l(mu);
  t.count = have_count;
  t.announced = relay_announced;
  t.p2p = p2p_used;
  t.p2p_rec = p2p_recorded;
  if (have_count == env.total_chunks) {
    t.complete = true;
  } else if (!relaycrypto::HasBit(have, 0) && !inline_chunk.empty()) {
    // Moved out, so the inline bytes are tried once. If they turn out bad, the next turn goes on
    // to a download instead of repeating them.
    t.inline_take = std::exchange(inline_chunk, {});
  } else {
    for (int64_t i = 0; i < env.total_chunks; ++i) {
      if (!relaycrypto::HasBit(have, i) && relaycrypto::HasBit(available, i)) {
        t.pick = i;
        break;
      }
    }
    if (t.pick >= 0) {
      // Set under the same lock as the choice, together with the cancel function, so a peer's
      // WriteChunk sees both or neither.
      http_index = t.pick;
      auto [c, cancel] = runtime::Context::WithCancel(ctx);
      t.dctx = c;
      cancel_download = cancel;
      // The grant goes with the first chunk picked and is used once; later chunks are fetched as
      // the mailbox's owner.
      t.grant = std::exchange(download_grant, std::nullopt);
    }
  }
  return t;
}

std::optional<AssemblyResult> Assembly::writeInline(std::span<const uint8_t> chunk) {
  // The chunk came with the announcement and no download was timed, so -1 goes where a duration
  // would.
  auto w = WriteChunk(0, chunk, false, -1);
  LogStep(ctx, r.relayLogger(), "download_inline", w);
  // A bad inline chunk does not end the transfer, since the relay may still hold the chunk. Only a
  // discard, a cancellation or the end of the context does.
  if (!w && (discarded() || ctx.Done() || w.error().code() == kCancelled)) return abort(w.error());
  return std::nullopt;
}

// No chunk to fetch yet: waits for one to be announced, polling the relay's
// listing while the transfer is announced. A transfer that must be scanned
// after assembly gives up once no chunk has come within the upload wait.
std::optional<AssemblyResult> Assembly::awaitChunks(const Turn& t, runtime::TimePoint last_progress) {
  auto& clock = r.host_->Clock();
  std::optional<runtime::Duration> timer;
  bool scan_wait = false;
  {
    // Set by newAssemblyLocked when another transfer was turned away because this one was running.
    base::MutexLock l(r.mu_);
    scan_wait = r.scan_after_assembly_;
  }
  runtime::Duration remaining{0};
  // The limit holds only while no peer has delivered a chunk. If the last progress was 3 s ago, 2
  // s of the 5 s are left.
  if (!t.p2p_rec && scan_wait) {
    remaining = kUploadWait - (clock.Now() - last_progress);
    if (remaining <= runtime::Duration::zero()) {
      base::MutexLock l(mu);
      // Looks again under mu, as a chunk may have come since the turn was read. Closing under the
      // same lock keeps a late chunk from being stored after the decision to give up.
      if (!p2p_recorded && have_count == t.count) {
        closed = true;
        // finish() takes mu, so it is released around the call and taken again for the scoped lock
        // to release. `closed` is already set, so nothing is stored in between.
        mu.Unlock();
        finish("failed", NewErr(kUnavailable, "waiting for relay upload"));
        mu.Lock();
        return AssemblyResult::kUploadTimeout;
      }
      return std::nullopt;
    }
  }
  // An announced transfer is polled every 400 ms, and the upload wait is then checked again on
  // each turn. With neither a poll nor an upload wait there is no timer: the wait ends on a
  // wake-up or with the context.
  if (t.announced) {
    timer = kPollEvery;
  } else if (remaining > runtime::Duration::zero()) {
    timer = remaining;
  }
  auto w = chunk_wake.Wait(ctx, clock, timer);
  if (w.by == runtime::Wake::Ended::kDone) return abort(ctx.Err().value_or(peer::DiscardError()));
  if (w.by == runtime::Wake::Ended::kTimer && t.announced) return pollListing(t);
  return std::nullopt;
}

// The relay's listing gives the chunks uploaded since; a transfer it no
// longer lists ends the assembly unless a peer delivers it.
std::optional<AssemblyResult> Assembly::pollListing(const Turn& t) {
  const auto& env = ve.envelope;
  auto [lctx, cancel] = runtime::Context::WithTimeout(ctx, kListTimeout);
  auto list = client->ListTransfers(lctx, &r.Signer(), mailbox_id);
  cancel();
  // A failed listing says nothing about the transfer, so the loop goes on and asks again later.
  if (!list) return std::nullopt;
  bool found = false;
  for (const auto& l : *list) {
    // The signature must match too: another transfer under the same ids must not mark chunks of
    // this one as available. An unreadable bitmap adds nothing, but the transfer still counts as
    // listed.
    if (l.envelope.transfer_id == transfer_id && l.envelope.sender_id == sender_id && l.envelope.sig == env.sig) {
      found = true;
      if (auto b = relaycrypto::DecodeBitmap(l.available_bitmap, env.total_chunks)) MergeAvailable(*b);
    }
  }
  if (!found && !t.p2p) return abort(NewErr(kNotFound, "relay transfer no longer available"));
  return std::nullopt;
}

// Downloads chunk `pick`: through the sender's presigned grant when there
// is one, else (or when that fails) as the mailbox's owner. A chunk a peer
// delivered meanwhile is no failure.
std::optional<AssemblyResult> Assembly::download(const Turn& t, bool first_download) {
  auto& clock = r.host_->Clock();
  auto* log = r.relayLogger();
  const int64_t pick = t.pick;
  if (first_download) relayclient::LogReceiveStep(ctx, log, "download_chunk", "started", nullptr);
  const int64_t limit = ve.envelope.chunk_size + static_cast<int64_t>(relaycrypto::kTagSize);
  // Starts as an error, so the failure path below has one to report even when the owner's download
  // was never tried.
  Result<std::vector<uint8_t>> got = Fail(NewErr(kUnavailable, "no download"));
  const bool via_grant_ok = t.grant && downloadGranted(t, limit);
  bool owner_ok = false;
  int64_t ns = 0;
  // The turn's context is done when a peer has delivered this chunk or the transfer is over;
  // either way there is nothing left to download.
  if (!via_grant_ok && !t.dctx.Done() && !discarded()) {
    const auto t0 = clock.Now();
    auto d = client->DownloadChunk(t.dctx, &r.Signer(), mailbox_id, transfer_id, pick, limit);
    ns = (clock.Now() - t0).count();
    if (first_download || !d) relayclient::LogReceiveStep(ctx, log, "download_chunk", "", d ? nullptr : &d.error());
    // GCC 12 takes the assignment over a Result that holds an error for
    // a read of the vector it does not hold.
    KIVO_GCC_IGNORE("-Wmaybe-uninitialized")
    if (d) {
      owner_ok = true;
      got = std::move(*d);
    } else {
      got = Fail(d.error().ToBase());
    }
    KIVO_GCC_RESTORE
  }
  bool still_missing = false;
  {
    base::MutexLock l(mu);
    // Frees the download's context and clears the function, so a peer's later WriteChunk cannot
    // cancel a finished download.
    if (cancel_download) std::exchange(cancel_download, nullptr)();
    http_index = -1;
    still_missing = !relaycrypto::HasBit(have, pick);
    // With a peer in use the transfer goes on after a failed download. The bit is cleared so that
    // the next turn does not pick the same chunk at once; a later listing can set it again.
    if (!via_grant_ok && !owner_ok && p2p_used) relaycrypto::ClearBit(available, pick);
  }
  if (via_grant_ok) return std::nullopt;
  if (owner_ok) {
    auto w = WriteChunk(pick, *got, false, ns);
    // Unlike an inline or granted chunk, the owner's copy has no further source to fall back on
    // here, so any error in writing it ends the assembly.
    if (!w) return abort(w.error());
    return std::nullopt;
  }
  // Read afresh, as a peer may have joined while the download ran. A failed download is fatal only
  // if the chunk is still missing and no peer can bring it, or if the transfer is over.
  bool p2p_now = false;
  {
    base::MutexLock l(mu);
    p2p_now = p2p_used;
  }
  if (discarded() || ctx.Done() || (still_missing && !p2p_now)) {
    return abort(ctx.Done() ? ctx.Err().value_or(got.error()) : got.error());
  }
  return std::nullopt;
}

// The chunk through the sender's presigned grant, written; false when
// that fails (the owner's download is tried next).
bool Assembly::downloadGranted(const Turn& t, int64_t limit) {
  auto& clock = r.host_->Clock();
  auto* log = r.relayLogger();
  const auto t0 = clock.Now();
  auto g = client->DownloadGrantedChunk(t.dctx, *t.grant, limit);
  if (!g) {
    relayclient::LogReceiveStep(ctx, log, "download_inline", "", &g.error());
    return false;
  }
  // A chunk that arrives but does not verify counts as a failed grant as well, so the owner's
  // download still gets its turn.
  auto w = WriteChunk(t.pick, *g, false, (clock.Now() - t0).count());
  LogStep(ctx, log, "download_inline", w);
  return w.has_value();
}

// --- coordinator: admission, release, outcomes ---

void Coordinator::Admit(const runtime::Context& ctx, const std::shared_ptr<relayclient::Client>& client,
                        std::string_view mailbox_id, std::string_view origin, const relaycrypto::Envelope& env,
                        const relaycrypto::Bitmap& available, std::span<const uint8_t> inline_chunk,
                        std::string_view mode) {
  // The call with `handoff` false: a deferred transfer is held off, and the assembly is not marked
  // as served by a peer.
  auto got = AdmitOrGet(ctx, client, mailbox_id, origin, false, env, available, inline_chunk, mode);
  auto* log = relayLogger();
  if (got.reason.empty()) {
    relayclient::LogReceiveStep(ctx, log, "assembly_admit", "accepted", nullptr);
  } else if (got.reason == "duplicate") {
    relayclient::LogReceiveStep(ctx, log, "assembly_admit", "duplicate", nullptr);
  } else {
    relayclient::LogReceiveStep(ctx, log, "assembly_admit", "rejected", nullptr, {{"relay_code", got.reason}});
  }
}

void Coordinator::refuseOnTrail(const relaycrypto::Envelope& env, std::string_view reason,
                                std::string_view backend) {
  // The sender planned against the route's limit; a refusal here would
  // otherwise leave no word anywhere. The receive road records it like
  // any receive refused before admission (log, diagnostic, audit trace).
  auto* road = host_->Road();
  if (road == nullptr) return;
  peer::ReceiveRoad::Refusal r;
  r.peer = env.sender_id;
  r.backend = std::string(backend);
  r.kind = "unknown";
  r.result = "failed";
  r.code = std::string(reason);
  r.audit_reason = reason == kLimitExceeded ? "size_limit" : std::string(reason);
  // The size without the 16-byte tag of each chunk, never below zero: 2532 bytes in 3 chunks give
  // 2484.
  r.total = std::max<int64_t>(0, env.total_ciphertext_bytes - 16 * env.total_chunks);
  road->Refused(r);
}

namespace {

Coordinator::Admission Refused(std::string reason) { return Coordinator::Admission{nullptr, false, std::move(reason)}; }

}  // namespace

// What one admission carries from step to step.
struct Coordinator::Admitting {
  // The references and views borrow AdmitOrGet's arguments, so this must not outlive that call.
  // setUpAssembly copies what the assembly keeps.
  const runtime::Context& ctx;
  const std::shared_ptr<relayclient::Client>& client;
  std::string_view mailbox_id;
  std::string_view origin;
  bool handoff;
  const relaycrypto::Envelope& env;
  const relaycrypto::Bitmap& available_in;
  std::span<const uint8_t> inline_chunk;
  std::string_view mode;
  runtime::Clock& clock;
  std::string backend;
  // Whether the relay is taken to hold the transfer. For a hand-off this is true only if at least
  // one chunk is already available there.
  bool announced = true;
  std::optional<relaycrypto::VerifiedEnvelope> ve;
  std::optional<relaycrypto::ChunkCipher> cipher;
  peer::ReceiveRoad* road = nullptr;
  std::string key;
  int64_t now_ms = 0;
  int64_t audit_gen = 0;
  std::string stage_dir;
};

// Admission in three steps: checkAdmission judges the envelope without the coordinator's lock,
// admitLocked decides under it between refusing, joining and starting, and the slow remainder
// (relay clean-up or starting the thread) follows once the lock is released. An empty reason in
// the result means that the transfer was not refused.
Coordinator::Admission Coordinator::AdmitOrGet(const runtime::Context& ctx,
                                               const std::shared_ptr<relayclient::Client>& client,
                                               std::string_view mailbox_id, std::string_view origin, bool handoff,
                                               const relaycrypto::Envelope& env,
                                               const relaycrypto::Bitmap& available_in,
                                               std::span<const uint8_t> inline_chunk, std::string_view mode) {
  auto& db = host_->DB();
  Admitting in{ctx, client, mailbox_id, origin, handoff, env, available_in, inline_chunk, mode, host_->Clock()};
  if (auto refused = checkAdmission(in, db)) return *refused;

  // The sender is part of the key, so equal transfer ids from two senders do not meet.
  in.key = env.sender_id + ":" + env.transfer_id;
  in.now_ms = in.clock.NowMs();
  in.audit_gen = in.road->AuditKept() ? 1 : 0;
  in.stage_dir = host_->InboxDir() + "/kivo-recv";
  std::shared_ptr<Assembly> a;
  std::optional<AssemblyResult> clean;
  {
    base::MutexLock l(mu_);
    if (auto got = admitLocked(in, a, clean)) return *got;
  }
  if (clean) {
    // The transfer ended earlier but the relay offered it again, so its acknowledgement or
    // deletion is repeated, outside mu_.
    cleanRelay(client, std::string(mailbox_id), env.transfer_id, *clean);
    return Refused("duplicate");
  }
  return startAssembly(in, a);
}

// Returns a refusal, or nullopt with the verified envelope, cipher and road filled in. The sender
// must be a trusted device with an authorized backend before its signature is checked, and the
// content key is opened only after the settings and the size limit have passed.
std::optional<Coordinator::Admission> Coordinator::checkAdmission(Admitting& in, store::Store& db) {
  const relaycrypto::Envelope& env = in.env;
  auto dev = db.devices().Device(env.sender_id);
  if (!dev || dev->Trust != "trusted") return Refused(std::string(kPermissionDenied));
  in.backend = host_->AuthorizedPeerBackend(env.sender_id);
  if (in.backend.empty()) return Refused("policy");
  auto ve = relaycrypto::VerifyEnvelope(in.origin, host_->Identity().DeviceID(), dev->PublicKey, env, in.clock.Now());
  if (!ve) return Refused(std::string(kInvalidArgument));
  const int64_t c = env.chunk_size + static_cast<int64_t>(relaycrypto::kTagSize);
  const int64_t last = env.total_ciphertext_bytes - c * (env.total_chunks - 1);
  // The chunk count must fit the total, and the last chunk must hold more than its tag. With
  // 1016-byte encrypted chunks and 2532 bytes, 3 chunks leave 500 and pass; 2 would leave 1516 and
  // 4 would leave -516, and both are refused.
  if (last <= 16 || last > c) return Refused(std::string(kInvalidArgument));
  if (in.handoff) in.announced = relaycrypto::CountBits(in.available_in, env.total_chunks) > 0;
  const auto view = host_->Read();
  if (!view.settings.sync.enabled || !view.settings.sync.relay.enabled) return Refused("policy");
  if (env.total_ciphertext_bytes > EffectiveMaxBytes(view.settings.sync.relay.max_bytes)) {
    // A refusal whose delete is still being retried was already told to
    // the sender and the trail: a later poll that lists the transfer again
    // must not refuse it a second time.
    if (!in.handoff && !ownerDeletePending(in.mailbox_id, env.transfer_id)) {
      bestEffortDeleteOwner(in.client, std::string(in.mailbox_id), env.transfer_id);
      refuseOnTrail(env, kLimitExceeded, in.backend);
    }
    return Refused(std::string(kLimitExceeded));
  }
  auto cek = relaycrypto::OpenCEK(signer_.get(), in.origin, *ve);
  if (!cek) return Refused(std::string(kInvalidArgument));
  auto cipher = relaycrypto::ChunkCipher::New(*cek, env.transfer_id, env.sender_id, host_->Identity().DeviceID(),
                                              env.total_chunks);
  if (!cipher) return Refused(std::string(kInvalidArgument));
  in.road = host_->Road();
  // The later steps use the road without checking it, so admission must not pass without one.
  if (in.road == nullptr) return Refused(std::string(kUnavailable));
  in.ve = std::move(*ve);
  in.cipher = std::move(*cipher);
  return std::nullopt;
}

// Has three outcomes: a returned admission is final, `clean` set asks the caller to tidy the
// relay, and otherwise `a` holds a new assembly that the caller must start.
std::optional<Coordinator::Admission> Coordinator::admitLocked(Admitting& in, std::shared_ptr<Assembly>& a,
                                                               std::optional<AssemblyResult>& clean) {
  auto mb = mailboxes_.find(in.origin);
  // The mailbox may have been closed or given another client since the caller began; an offer made
  // through the old client is not taken up.
  if (!active_ || mb == mailboxes_.end() || mb->second->client != in.client || in.ctx.Done()) {
    return Refused(std::string(kUnavailable));
  }
  std::shared_ptr<Assembly> running;
  std::optional<Outcome> known;
  if (!findTransferLocked(in, running, known)) return Refused(std::string(kUnavailable));
  if (known && known->expires_ms > in.now_ms) {
    if (auto got = admitKnownLocked(in, *known, running != nullptr, clean)) return got;
  }
  if (!clean && running) return joinAssemblyLocked(in, running);
  if (!clean) return newAssemblyLocked(in, a);
  return std::nullopt;
}

bool Coordinator::findTransferLocked(const Admitting& in, std::shared_ptr<Assembly>& running,
                                     std::optional<Outcome>& known) {
  if (auto it = assemblies_.find(in.key); it != assemblies_.end()) running = it->second;
  if (auto it = completed_.find(in.key); it != completed_.end()) known = it->second;
  if (!running && (!known || known->expires_ms <= in.now_ms)) {
    // The store is read without the coordinator's lock.
    mu_.Unlock();
    auto loaded = loadOutcome(in.env);
    mu_.Lock();
    // If the store cannot be read, it is unknown whether the transfer was received before, so it
    // is refused for now and not risked twice.
    if (!loaded) return false;
    known = *loaded;
    if (auto it = assemblies_.find(in.key); it != assemblies_.end()) running = it->second;
  }
  return true;
}

std::optional<Coordinator::Admission> Coordinator::admitKnownLocked(const Admitting& in, const Outcome& known,
                                                                    bool running,
                                                                    std::optional<AssemblyResult>& clean) {
  if (known.signature != in.env.sig) return Refused(std::string(kInvalidArgument));
  // A hand-off offer of a transfer that is already over gets no assembly: a discard is refused by
  // name, any other outcome sets the flag without a reason.
  if (in.handoff) {
    if (known.result == AssemblyResult::kDiscarded) return Refused("discarded");
    return Admission{nullptr, true, ""};
  }
  if (!running) {
    auto d = deferred_.find(in.key);
    // The deferral is set before the clean-up is asked for, so repeated listings cause one
    // clean-up per 2.5 s; those in between are answered as duplicates.
    if (d == deferred_.end() || !(in.clock.Now() < d->second)) {
      deferLocked(in.key, in.clock.Now() + kDeferAnnounced);
      clean = known.result;
    }
    if (!clean) return Refused("duplicate");
  }
  return std::nullopt;
}

Coordinator::Admission Coordinator::joinAssemblyLocked(const Admitting& in, const std::shared_ptr<Assembly>& running) {
  if (running->commit->signature != in.env.sig) return Refused(std::string(kInvalidArgument));
  {
    // The coordinator's mu_ is held here already. The order is mu_ first, then the assembly's mu,
    // as in releaseAssembly; taking them the other way round could deadlock.
    base::MutexLock al(running->mu);
    if (in.announced) {
      for (size_t i = 0; i < running->available.size() && i < in.available_in.size(); ++i) {
        running->available[i] |= in.available_in[i];
      }
      running->relay_announced = true;
    }
    if (in.handoff) running->p2p_used = true;
    // Inline bytes are accepted only for a one-chunk transfer that still needs them, and never
    // replace inline bytes that are already waiting.
    if (!in.inline_chunk.empty() && static_cast<int64_t>(in.inline_chunk.size()) <= kMaxInlineChunk &&
        in.env.total_chunks == 1 && !running->closed && !running->discarded() &&
        !relaycrypto::HasBit(running->have, 0) && running->inline_chunk.empty()) {
      running->inline_chunk.assign(in.inline_chunk.begin(), in.inline_chunk.end());
    }
  }
  // The loop may be waiting with nothing to fetch; what was merged above can give it a chunk to
  // pick.
  running->Poke();
  return Admission{running, false, ""};
}

std::optional<Coordinator::Admission> Coordinator::newAssemblyLocked(Admitting& in, std::shared_ptr<Assembly>& a) {
  if (!in.handoff) {
    auto d = deferred_.find(in.key);
    // A deferral holds back relay offers only; a peer's hand-off goes ahead.
    if (d != deferred_.end() && in.clock.Now() < d->second) return Refused("duplicate");
  }
  // One assembly runs at a time. An announced transfer that is turned away leaves a flag, so the
  // mailboxes are scanned again when this one ends, and the running loop is woken to start
  // counting its upload wait.
  if (!assemblies_.empty()) {
    if (in.announced) {
      scan_after_assembly_ = true;
      for (auto& [k, x] : assemblies_) x->Poke();
    }
    return Refused(std::string(kResourceExhausted));
  }
  // Moves the envelope and cipher out of `in`; the steps after this must read them from the
  // assembly.
  a = std::shared_ptr<Assembly>(new Assembly(*this, std::move(*in.ve), std::move(*in.cipher)));
  // Staged and kept under the key before the lock goes: an admission
  // of the same transfer meanwhile (its announcement racing a listing,
  // or a hand-off offer) must join this assembly, not start another.
  // Staging: one file for a multi-chunk transfer, memory for one chunk.
  fsutil::UniqueFd fd;
  std::string path;
  if (in.env.total_chunks > 1) {
    if (::mkdir(in.stage_dir.c_str(), 0700) != 0 && errno != EEXIST) return Refused(std::string(kUnavailable));
    std::string tmpl = in.stage_dir + "/relay-XXXXXX";
    // Replaces the X's in `tmpl` in place, so the path is taken only after the call. The
    // descriptor is closed on exec.
    const int f = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (f < 0) return Refused(std::string(kUnavailable));
    fd = fsutil::UniqueFd(f);
    path = tmpl;
  }
  setUpAssembly(in, *a, std::move(fd), path);
  assemblies_[in.key] = a;
  return std::nullopt;
}

void Coordinator::setUpAssembly(const Admitting& in, Assembly& a, fsutil::UniqueFd fd, const std::string& path) {
  const relaycrypto::Envelope& env = in.env;
  a.key = in.key;
  a.transfer_id = env.transfer_id;
  a.origin = std::string(in.origin);
  a.sender_id = env.sender_id;
  a.backend_id = in.backend;
  a.delivery_mode = std::string(in.mode);
  a.client = in.client;
  a.mailbox_id = std::string(in.mailbox_id);
  // The assembly ends with the caller's context, through its own cancel, or when the envelope
  // expires, whichever comes first.
  auto [c1, cancel1] = runtime::Context::WithCancel(in.ctx);
  auto [c2, cancel2] = runtime::Context::WithDeadline(c1, FromMs(env.expires_ms), &in.clock);
  a.ctx = c2;
  a.cancel = [cancel1, cancel2] {
    cancel2();
    cancel1();
  };
  a.commit->signature = env.sig;
  a.commit->audit_gen = in.audit_gen;
  base::MutexLock al(a.mu);
  a.stage_fd = std::move(fd);
  a.stage_path = path;
  a.have = relaycrypto::NewBitmap(env.total_chunks);
  // A bitmap that is too short is dropped as a whole and counts as nothing available; one that is
  // too long is cut to size on the next line.
  a.available = in.available_in.size() < a.have.size() ? relaycrypto::NewBitmap(env.total_chunks) : in.available_in;
  a.available.resize(a.have.size());
  if (!in.inline_chunk.empty() && static_cast<int64_t>(in.inline_chunk.size()) <= kMaxInlineChunk &&
      env.total_chunks == 1) {
    a.inline_chunk.assign(in.inline_chunk.begin(), in.inline_chunk.end());
  }
  a.p2p_used = in.handoff;
  a.relay_announced = in.announced;
}

Coordinator::Admission Coordinator::startAssembly(const Admitting& in, const std::shared_ptr<Assembly>& a) {
  const relaycrypto::Envelope& env = in.env;
  // Counted before the thread exists, so a waiter cannot miss an assembly that is just starting.
  wg_.Add();
  ReceiveOperation init;
  init.backend_id = in.backend;
  init.peer_id = env.sender_id;
  init.state = "receiving";
  init.content_kind = "unknown";
  init.progress.total_bytes = std::max<int64_t>(0, env.total_ciphertext_bytes - 16 * env.total_chunks);
  init.progress.part_count = static_cast<int>(env.total_chunks);
  // Weak, so the callback kept by the road does not keep a finished assembly alive.
  std::weak_ptr<Assembly> weak = a;
  const std::string op = in.road->StartOp(
      [this, weak] {
        auto x = weak.lock();
        if (!x) return;
        // Set before the cancel, so that when the loop wakes it finds a discard and not a plain
        // cancellation. The outcome is recorded in between, so a new offer is already known as
        // discarded when the loop ends.
        x->commit->discarded.store(true);
        {
          base::MutexLock l(mu_);
          recordOutcomeLocked(AssemblyResult::kDiscarded, x->ve.envelope);
        }
        rememberDiscard(x->ve.envelope);
        x->cancel();
      },
      init);
  {
    // Stored before the thread starts, since the loop's finish() needs the id to close the
    // operation.
    base::MutexLock l(a->mu);
    a->op_id = op;
  }
  in.road->DiscardGuard(op, [commit = a->commit] {
    // Once the commit is done a discard comes too late and is turned down. The guard holds only
    // the shared commit state, so it works even after the assembly is gone.
    if (commit->committed.load()) return false;
    commit->discarded.store(true);
    return true;
  });
  // Counted in wg_ (added above), which Stop (teardown) waits for.
  std::thread([this, a] {
    base::NameThread("relay-assembly");
    const AssemblyResult res = a->run();
    a->cancel();
    // The assembly is released first, which makes room for the next transfer before any relay
    // call. The relay is tidied only if it was known to hold the transfer.
    if (releaseAssembly(a->key, a, res)) cleanRelay(a->client, a->mailbox_id, a->transfer_id, res);
    handoffEnded(*a, res);
    // Must come last: after it a waiting Stop may go on, and the coordinator must not be touched
    // again.
    wg_.Done();
  }).detach();
  return Admission{a, false, ""};
}

bool Coordinator::releaseAssembly(const std::string& key, const std::shared_ptr<Assembly>& a,
                                  AssemblyResult result) {
  fsutil::UniqueFd fd;
  std::string path;
  {
    base::MutexLock l(a->mu);
    // Set under mu before the file is taken away, so a peer's chunk is either written in full
    // before this or not written at all.
    a->closed = true;
    a->inline_chunk.clear();
    a->mem_single.clear();
    a->download_grant.reset();
    fd = std::move(a->stage_fd);
    path = std::exchange(a->stage_path, {});
  }
  // Closes the staging file outside the lock. An empty path means that there is no file left to
  // remove.
  fd = fsutil::UniqueFd();
  if (!path.empty()) (void)::unlink(path.c_str());
  bool announced = false, rescan = false;
  {
    base::MutexLock l(mu_);
    {
      base::MutexLock al(a->mu);
      announced = a->relay_announced;
    }
    auto now = host_->Clock().Now();
    // A deferral that ends now holds nothing back, so after an upload timeout the transfer can be
    // admitted again at once.
    runtime::TimePoint until = now;
    switch (result) {
      case AssemblyResult::kFailed:
      case AssemblyResult::kMalformed:
        until = now + kDeferFailed;
        break;
      case AssemblyResult::kReceived:
        // Held off until the envelope expires.
        until = FromMs(a->ve.envelope.expires_ms);
        break;
      case AssemblyResult::kCommitted:
      case AssemblyResult::kDiscarded:
        until = announced ? now + kDeferAnnounced : now;
        break;
      case AssemblyResult::kUploadTimeout:
        break;
    }
    deferLocked(key, until);
    // Erased only if the map still holds this very assembly, so a newer one under the same key is
    // left alone.
    if (auto it = assemblies_.find(key); it != assemblies_.end() && it->second == a) assemblies_.erase(it);
    rescan = std::exchange(scan_after_assembly_, false);
  }
  // Called without mu_, and after the erase, so the scan it causes does not find this assembly
  // still in the way.
  if (rescan) wakeMailboxes("reconnect");
  return announced;
}

// The map is bounded: when it is full, a new key pushes out the deferral that ends soonest, while
// a known key is just updated. Losing an entry early only means that the transfer may be
// considered again sooner.
void Coordinator::deferLocked(const std::string& key, runtime::TimePoint until) {
  if (deferred_.size() >= kMaxDeferred && !deferred_.contains(key)) {
    auto earliest = deferred_.begin();
    for (auto it = deferred_.begin(); it != deferred_.end(); ++it) {
      if (it->second < earliest->second) earliest = it;
    }
    deferred_.erase(earliest);
  }
  deferred_[key] = until;
}

void Coordinator::cleanRelay(const std::shared_ptr<relayclient::Client>& client, const std::string& mailbox,
                             const std::string& transfer, AssemblyResult result) {
  switch (result) {
    case AssemblyResult::kCommitted:
      bestEffortAck(client, mailbox, transfer);
      break;
    case AssemblyResult::kMalformed:
    case AssemblyResult::kDiscarded:
      bestEffortDeleteOwner(client, mailbox, transfer);
      break;
    // A failed, timed-out or merely received transfer is left on the relay; after a failure that
    // lets it be fetched again.
    default:
      break;
  }
}

void Coordinator::recordOutcomeLocked(AssemblyResult result, const relaycrypto::Envelope& env) {
  const std::string key = env.sender_id + ":" + env.transfer_id;
  completed_[key] = Outcome{env.sig, env.expires_ms, result};
  // Over the limit, the outcome that expires soonest goes. That can be the one just added.
  if (completed_.size() > kMaxOutcomes) {
    auto first = completed_.begin();
    for (auto it = completed_.begin(); it != completed_.end(); ++it) {
      if (it->second.expires_ms < first->second.expires_ms) first = it;
    }
    completed_.erase(first);
  }
}

// Answers from memory alone, without the store. An unknown or expired transfer is reported as
// kFailed, so that result does not prove that an assembly ran.
AssemblyResult Coordinator::OutcomeOf(std::string_view sender, std::string_view transfer) {
  base::MutexLock l(mu_);
  auto it = completed_.find(std::string(sender) + ":" + std::string(transfer));
  if (it == completed_.end() || it->second.expires_ms <= host_->Clock().NowMs()) return AssemblyResult::kFailed;
  return it->second.result;
}

void Coordinator::rememberDiscard(const relaycrypto::Envelope& env) {
  // The view names the discard of this signature; the lookup reads it back
  // as a discard (a later copy signed otherwise is no duplicate of it).
  store::Dedup d{{env.sender_id, env.transfer_id, "relay-discard:" + env.sig}, env.sig, host_->Clock().NowMs(),
                 host_->DedupTTLMs(), host_->DedupMax()};
  // A failed write is only logged: the callers have already recorded the discard in memory, so it
  // holds until that entry expires or is pushed out.
  if (auto st = host_->DB().history().PutDedup(d); !st) {
    logf(LogLevel::kWarn, "relay discard not remembered", {{"transfer_id", env.transfer_id}});
  }
}

Result<std::optional<Outcome>> Coordinator::loadOutcome(const relaycrypto::Envelope& env) {
  auto r = host_->DB().history().LookupRelayReceipt(env.sender_id, env.transfer_id, env.sig, host_->Clock().NowMs(),
                                                    host_->DedupTTLMs());
  // Passed up as an error and not as "no outcome", so that findTransferLocked can refuse instead
  // of receiving the transfer again.
  if (!r) return Fail(r.error());
  switch (*r) {
    case store::RelayReceiptOtherSignature:
      return Outcome{"", env.expires_ms, AssemblyResult::kFailed};
    case store::RelayReceiptDiscarded:
      return Outcome{env.sig, env.expires_ms, AssemblyResult::kDiscarded};
    case store::RelayReceiptSeen:
      return Outcome{env.sig, env.expires_ms, AssemblyResult::kReceived};
    case store::RelayReceiptCommitted:
      return Outcome{env.sig, env.expires_ms, AssemblyResult::kCommitted};
    default:
      // No receipt: the transfer is new as far as the store knows, and admission goes on.
      return std::nullopt;
  }
}

}  // namespace kivo::engine::relay
