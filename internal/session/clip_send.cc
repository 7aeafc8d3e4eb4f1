// Sending one clip over a session and waiting for the peer's
// acknowledgement; the acknowledgement waiters, which the receive loop
// feeds, and the queue of control messages the writer loop writes.
//
// The waiter of a clip exists before its first byte is written, so an
// acknowledgement cannot arrive unseen. Acknowledgements cannot overtake a
// body the peer is sending us (one stream, read in order), so the time
// this session spends reading incoming bodies does not count against a
// send's acknowledgement budget.
#include <thread>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/base/thread_name.h"
#include "internal/session/engine.h"
#include "internal/session/session.h"
#include "internal/wire/image.h"
#include "plugin/hedge_context.h"
#include "plugin/rpc/errors.h"

namespace kivo::session {
namespace {

// A progress report goes out once either this many bytes or kProgressEvery has passed since the
// last one, so a fast send is paced by bytes and a slow one by time.
constexpr int64_t kProgressBytes = 256 * 1024;
constexpr Duration kProgressEvery = std::chrono::milliseconds(200);
constexpr size_t kControlQueueCap = 32;
constexpr size_t kMaxAckID = 128;
// Bounds two separate steps in WriterLoop: one round of waiting for the write slot, and then the
// write itself. A control message can therefore take up to twice this long without a body in the
// way.
constexpr Duration kControlWriteLimit = std::chrono::seconds(5);

bool IsV2OriginalImage(std::string_view m) {
  return m == "image/gif" || m == "image/heic" || m == "image/heif" || m == "image/webp";
}
// Includes the V2 types, so CheckSendable asks for both capabilities for image/gif but just the
// first for image/jpeg.
bool IsOriginalImage(std::string_view m) { return m == "image/tiff" || m == "image/jpeg" || IsV2OriginalImage(m); }

// A part reader of the engine's send source as a wire reader. The first
// failure of any part of one send is kept in `fail`, so a failing source
// can be told from a failing connection.
class SrcReader final : public wire::Reader {
 public:
  SrcReader(plugin::PartReader& r, std::optional<Error>& fail) : r_(r), fail_(fail) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = r_.Read(p);
    if (n) return n;
    // The normal end of a part is translated to the wire's own end marker and is not recorded in
    // `fail`. Recording it would make a later connection error look like a source failure in
    // outgoingBodyFailed.
    if (n.error().Is(plugin::kEndOfPart)) return Fail(wire::kEOF);
    // The readers of one send share this slot, so a later failure must not replace the one that
    // came first.
    if (!fail_) fail_ = n.error();
    return n;
  }

 private:
  plugin::PartReader& r_;
  std::optional<Error>& fail_;
};

// Runs `f` when the scope is left, by return or by exception. An empty `f` is allowed:
// writeOutgoing declares one first and fills it in only if a waiter is registered.
struct Guard {
  std::function<void()> f;
  ~Guard() {
    if (f) f();
  }
};

}  // namespace

// Adds up the declared sizes and names the content. A part of kind "file" counts as "files" even
// if its mime is an image type. No parts gives {0, "unknown"}.
std::pair<int64_t, std::string> MeasureClip(const std::vector<rpc::ClipPart>& parts) {
  int64_t total = 0;
  std::string kind = "unknown";
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    total += static_cast<int64_t>(p.size.v);
    std::string k = p.kind == "file" ? "files" : p.mime.starts_with("image/") ? "image" : "text";
    // "mixed" sticks, because no single part is ever classed as "mixed". For a file followed by
    // two images, kind goes "files", then "mixed", and the second image differs from "mixed" and
    // leaves it so.
    kind = i == 0 ? k : (kind == k ? kind : "mixed");
  }
  return {total, kind};
}

// ---- acknowledgement waiters ----

std::function<void()> Session::EnsureAckWaiter(const std::string& id) {
  base::MutexLock l(ackMu);
  // The id already has a waiter, whose own cancel removes it. This caller gets a cancel that does
  // nothing, so it cannot take the waiter away from its owner.
  if (ackWaiters.contains(id)) return [] {};
  // An acknowledgement left over from an earlier use of this id would otherwise answer the new
  // send at once.
  earlyAcks.erase(id);
  auto box = std::make_shared<AckBox>();
  ackWaiters[id] = box;
  ackPending[id] = box;
  return [this, id, box] {
    base::MutexLock l(ackMu);
    // Each table is cleared only if it still holds this very box. The same id may have been
    // registered anew since, and a late cancel must not remove the newer waiter.
    if (auto it = ackPending.find(id); it != ackPending.end() && it->second == box) ackPending.erase(it);
    if (auto it = ackWaiters.find(id); it != ackWaiters.end() && it->second == box) ackWaiters.erase(it);
    if (auto it = earlyAcks.find(id); it != earlyAcks.end() && it->second.owner == box) earlyAcks.erase(it);
  };
}

// Returns the box a send waits on and the cancel that withdraws it. There are three cases: a
// pending waiter is claimed, an acknowledgement that came before the claim is handed over in a
// filled box, or a new waiter is made.
std::pair<std::shared_ptr<AckBox>, std::function<void()>> Session::RegisterAckWaiter(const std::string& id) {
  base::MutexLock l(ackMu);
  auto cancel_for = [this, id](std::shared_ptr<AckBox> box) {
    return [this, id, box] {
      base::MutexLock l(ackMu);
      if (auto it = ackWaiters.find(id); it != ackWaiters.end() && it->second == box) ackWaiters.erase(it);
    };
  };
  if (auto it = ackPending.find(id); it != ackPending.end()) {
    // The same box stays in ackWaiters, so an acknowledgement arriving from now on goes straight
    // to the send instead of into earlyAcks.
    auto box = it->second;
    ackPending.erase(it);
    return {box, cancel_for(box)};
  }
  if (auto it = earlyAcks.find(id); it != earlyAcks.end()) {
    auto box = std::make_shared<AckBox>();
    box->Offer(it->second.ack);
    earlyAcks.erase(it);
    // Nothing to cancel: HandleClipAck removed the waiter from both tables when it stored this
    // acknowledgement, and the entry itself has just been erased.
    return {box, [] {}};
  }
  auto box = std::make_shared<AckBox>();
  ackWaiters[id] = box;
  return {box, cancel_for(box)};
}

void Session::HandleClipAck(const std::string& raw) {
  auto ack = wire::ClipAck::Parse(raw);
  // Input from the peer that does not parse, has an empty id or one longer than kMaxAckID, or has
  // a status other than the three below is dropped without closing the session.
  if (!ack || ack->id.empty() || ack->id.size() > kMaxAckID) return;
  if (ack->status != "failed" && ack->status != "received" && ack->status != "discarded") return;
  // A discard carries the receiver's reason code (its size limit, a
  // binding's direction, a pause, a duplicate) so the sender's target can
  // say why; anything else carries none.
  if (ack->status != "discarded" || !rpc::RefusalReason(ack->reason)) ack->reason.clear();
  // The offer never waits (a full box keeps its earlier ack), so it is made
  // under the lock: once a waiter is gone from the table its ack is there.
  base::MutexLock l(ackMu);
  auto it = ackWaiters.find(ack->id);
  // No waiter means the send has given up, was answered already, or never existed here. A second
  // acknowledgement for one id therefore ends here too.
  if (it == ackWaiters.end()) return;
  auto box = it->second;
  ackWaiters.erase(it);
  // The waiter was set up but no send has claimed it yet. The acknowledgement is kept for
  // RegisterAckWaiter, with the box as its owner so that the cancel from EnsureAckWaiter can
  // recognise and drop it if no send ever comes.
  if (auto p = ackPending.find(ack->id); p != ackPending.end() && p->second == box) {
    ackPending.erase(p);
    earlyAcks[ack->id] = EarlyAck{*ack, box};
  }
  box->Offer(*ack);
}

// Counts waiters still without an acknowledgement, including those no send has claimed yet. A peer
// with no live session gives 0.
size_t Backend::AckWaiters(const std::string& peer) {
  auto s = liveSession(peer);
  if (!s) return 0;
  base::MutexLock l(s->ackMu);
  return s->ackWaiters.size();
}

// ---- the control queue and the writer loop ----

bool Session::EnqueueControl(wire::OJson msg) {
  if (Closed()) return false;
  {
    base::MutexLock l(outMu);
    if (controlQueue.size() >= kControlQueueCap) return false;
    controlQueue.push_back(std::move(msg));
  }
  // Posted after the message is in the queue and outMu is released. The loop empties the queues on
  // each wake, so one wake can cover several messages.
  writerWake.Post();
  return true;
}

// Does nothing when the session lacks the acknowledgement capability. A refusal by EnqueueControl
// is ignored, so with a full queue the acknowledgement is not sent.
void Session::EnqueueAck(const wire::ClipAck& ack) {
  if (!clipAckCap || ack.id.empty()) return;
  (void)EnqueueControl(ack.ToJson());
}

// Sleeps until posted, drains both queues one message at a time, then sends whatever profile is
// due. It ends when the session is done, its context ends or a write fails. The write slot is
// taken afresh for each message, so a clip body can go between two of them.
void Session::WriterLoop() {
  runtime::Clock& clock = b->clock();
  for (;;) {
    if (writerWake.Wait({&r->ctx, &done}, clock).by != runtime::Wake::Ended::kPosted) return;
    for (;;) {
      std::optional<wire::OJson> msg;
      {
        base::MutexLock l(outMu);
        // Control messages go first: a chunk acknowledgement is taken only when controlQueue is
        // empty, and this is looked at again after each message.
        if (!controlQueue.empty()) {
          msg = std::move(controlQueue.front());
          controlQueue.pop_front();
        } else if (!chunkAckQueue.empty()) {
          msg = std::move(chunkAckQueue.front());
          chunkAckQueue.pop_front();
        }
      }
      if (!msg) break;
      // A clip body in flight holds the slot for as long as it moves
      // (each of its writes is bounded), so the wait for the slot starts
      // over while one does: an acknowledgement queued behind our own long
      // send is late, not lost.
      bool took = false;
      for (;;) {
        auto [ctx, cancel] = Context::WithTimeout(r->ctx, kControlWriteLimit, &clock);
        took = AcquireWrite(ctx);
        cancel();
        // A timed-out round is repeated only while a body is in flight. The other exits are
        // success, a closed session and an ended context.
        if (took || Closed() || r->ctx.Done() || !bodyActive.load()) break;
      }
      if (!took) {
        if (Closed() || r->ctx.Done()) return;
        // The slot stayed taken for a whole round with no body in flight. This message is given up
        // and the loop goes on with the next one; the session stays open.
        continue;
      }
      body.SetWriteDeadline(clock.Now() + kControlWriteLimit);
      auto st = w.WriteJSON(*msg);
      // Cleared before the slot is released. The deadline belongs to the connection, not to the
      // message, and would otherwise cut off the next writer.
      body.SetWriteDeadline(std::nullopt);
      ReleaseWrite();
      if (!st) {
        CloseWith(Reason(st.error()));
        return;
      }
      MarkTx();
    }
    // The flag is cleared before sending, not after, so a request raised during the send stays set
    // for a later pass instead of being wiped out.
    if (deviceInfoDue.exchange(false)) {
      if (auto st = SendDeviceInfo(); !st) {
        CloseWith(Reason(st.error()));
        return;
      }
    }
    if (relayProfileDue.exchange(false)) {
      if (auto st = SendRelayProfile(); !st) {
        CloseWith(Reason(st.error()));
        return;
      }
    }
  }
}

// ---- incoming body time ----

void Session::SetReadingBody(bool on) {
  const TimePoint now = b->clock().Now();
  base::MutexLock l(rxBodyMu);
  readingBody.store(on);
  body.SetBodyRead(on);
  if (on) {
    if (!rxBodySince) rxBodySince = now;
  } else if (rxBodySince) {
    rxBodyTotal += now - *rxBodySince;
    rxBodySince.reset();
  }
}

Duration Session::IncomingBodyTime(TimePoint now) {
  base::MutexLock l(rxBodyMu);
  Duration d = rxBodyTotal;
  // Adds the interval still open. `now` was read before the lock was taken, so a body may have
  // started after it; the comparison keeps that from subtracting time.
  if (rxBodySince && now > *rxBodySince) d += now - *rxBodySince;
  return d;
}

// ---- Send ----

std::shared_ptr<Session> Backend::liveSession(const std::string& peer) {
  std::shared_ptr<Session> s;
  publication_.LockShared();
  {
    base::MutexLock l(mu_);
    auto it = sessions_.find(peer);
    if (it != sessions_.end()) s = it->second;
  }
  publication_.UnlockShared();
  if (s && s->Closed()) s.reset();
  return s;
}

// The path serves diagnostics alone, so an exception from the lookup is swallowed and an
// unrecognised answer becomes "unknown"; neither can fail the send.
std::string Backend::transferPath(Session& s) {
  std::string path = "unknown";
  if (paths_ != nullptr) {
    try {
      path = paths_->Path(*s.conn, s.outgoing);
    } catch (...) {
      path = "unknown";
    }
  }
  return syncdiag::IsPath(path) ? path : "unknown";
}

// The caller must hold mu_. An announced session takes precedence over the one in sessions_.
std::shared_ptr<Session> Backend::engineSessionLocked(const std::string& peer) {
  std::shared_ptr<Session> s;
  if (auto it = announced_.find(peer); it != announced_.end()) {
    s = it->second;
  } else if (auto pit = sessions_.find(peer); pit != sessions_.end()) {
    s = pit->second;
  }
  if (s && s->Closed()) s.reset();
  return s;
}

// The capability queries look at the session table alone: they never wait
// for a publication under way, and they answer for a session the engine
// has just been told is connected (it may send to it straight away).
bool Backend::SupportsOriginalImages(const std::string& peer) {
  base::MutexLock l(mu_);
  auto s = engineSessionLocked(peer);
  return s && s->originalImagesCap;
}
bool Backend::SupportsOriginalImagesV2(const std::string& peer) {
  base::MutexLock l(mu_);
  auto s = engineSessionLocked(peer);
  return s && s->originalImagesV2Cap;
}
bool Backend::SupportsLargeFiles(const std::string& peer) {
  base::MutexLock l(mu_);
  auto s = engineSessionLocked(peer);
  return s && s->largeFilesCap;
}

// Writes the body on this thread while a watcher thread waits on the box, so that a discard from
// the peer can stop the body midway. Returns the acknowledgement that came during the body, if
// any, beside the write's own status; both can be meaningful at once. The caller must hold the
// write slot.
std::pair<std::optional<wire::ClipAck>, Status> Session::WriteClipBody(const Context& ctx,
                                                                       const std::vector<wire::OutPart>& parts,
                                                                       wire::BodyObservation* obs,
                                                                       const std::shared_ptr<AckBox>& box,
                                                                       wire::Clip header) {
  // Independent of ctx: cancelling the send must stop the body, while the watcher runs until it
  // gets an acknowledgement, the session ends or stop_fn is called.
  auto [stop, stop_fn] = Context::WithCancel(Context::BackgroundWithClock(b->clock()));
  std::optional<wire::ClipAck> early;
  std::function<void()> discard;
  std::thread watcher;
  auto watch = [&] {
    if (!box) return;
    b->threads_++;
    watcher = std::thread([&, box] {
      base::NameThread("clip-send-watch");
      if (auto a = box->Wait({&stop, &done}, b->clock())) {
        early = *a;
        if (a->status == "discarded" && discard) discard();
      }
      b->threads_--;
    });
  };
  Status st = Ok();
  if (clipFramedCap) {
    auto [body_ctx, body_cancel] = Context::WithCancel(ctx);
    // Set before watch() starts the thread, since the watcher reads it without a lock.
    discard = body_cancel;
    watch();
    st = w.SendClipFramed(body_ctx, std::move(header), parts, obs);
    body_cancel();
  } else {
    // An unframed body cannot be cut short in step with the peer: ending
    // it early means ending the session.
    auto reg = ctx.OnDone([this] { CloseWith("cancellation"); });
    discard = [this] { CloseWith("cancellation"); };
    watch();
    st = w.SendClip(std::move(header), parts, obs);
    stop_fn();
    if (watcher.joinable()) watcher.join();
  }
  // Without this a watcher that got no acknowledgement would keep waiting, and the join with it.
  // `early` is written on the watcher's thread, so it may be read only after the join. The
  // unframed branch has already joined, and then joinable() is false.
  stop_fn();
  if (watcher.joinable()) watcher.join();
  return {early, st};
}

namespace {

// Refuses a request before anything is opened or written. The connection id and token must match
// this session, so a request made for an earlier connection to the same peer gets "conflict". A
// file of exactly kLargeFileBytes still passes without the large-file capability.
Status CheckSendable(const Session& s, const rpc::Send& req) {
  if (req.connection_id != s.connID || !cryptoutil::ConstantTimeEqual(req.session_token, s.token)) {
    return Fail(rpc::RpcError("conflict"));
  }
  for (const auto& p : req.clip.parts) {
    if (p.kind == "file" && p.size.v > kLargeFileBytes && !s.largeFilesCap) {
      return Fail(rpc::RpcError("limit_exceeded"));
    }
    if (p.kind == "representation" && IsOriginalImage(p.mime) && !s.originalImagesCap) {
      return Fail(rpc::RpcError("unsupported"));
    }
    if (p.kind == "representation" && IsV2OriginalImage(p.mime) && !s.originalImagesV2Cap) {
      return Fail(rpc::RpcError("unsupported"));
    }
  }
  return Ok();
}

// Presents the request's identifiers to the source. The id of the grant it returns then
// accompanies each part opened and each progress report.
Result<rpc::SendGrant> AuthorizeSend(const Context& ctx, const rpc::Send& req, plugin::SendSource& src) {
  rpc::Authorize auth;
  auth.dispatch_id = req.dispatch_id;
  auth.content_handle = req.content_handle;
  auth.connection_id = req.connection_id;
  auth.session_token = req.session_token;
  return src.Authorize(ctx, auth);
}

// The wire part of one of the clip's parts, without its reader.
wire::OutPart DescribeOutPart(const rpc::ClipPart& p) {
  wire::OutPart out;
  out.size = static_cast<int64_t>(p.size.v);
  if (p.kind == "file") {
    out.kind = std::string(wire::kKindFile);
    out.name = p.name;
  } else if (IsOriginalImage(p.mime)) {
    out.kind = std::string(wire::kKindImage);
    out.name = p.mime;
  } else {
    out.kind = std::string(wire::kKindFmt);
    out.name = p.mime;
  }
  return out;
}

wire::Clip OutgoingHeader(const Context& ctx, const Session& s, const rpc::Send& req) {
  wire::Clip header;
  header.id = req.clip.wire_id;
  header.origin = req.clip.origin;
  header.ts = static_cast<int64_t>(req.clip.at_ms.v);
  header.hash = req.clip.hash;
  header.send_seq = req.clip.send_seq.v;
  header.send_intent = req.clip.send_intent;
  header.source_application = sourceapp::Clone(req.clip.source_application);
  header.traceparent = wire::SanitizeTraceParent(req.clip.traceparent);
  // The engine's hedged send gives its direct copy the hedge view; the
  // peer claims the hedge for it only when the header says so.
  header.hedged = s.hedgeCap && !plugin::HedgeViewOf(ctx).empty();
  return header;
}

}  // namespace

// What one send carries from step to step: what the final diagnostics
// report, and the throttle of the progress reports.
struct Backend::OutgoingClip {
  OutgoingClip(const Context& c, const rpc::Send& r, plugin::SendSource& source, Session& session,
               runtime::Clock& clock, TimePoint at, std::string grant)
      : ctx(c), req(r), src(source), s(session), clk(clock), started(at), grant_id(std::move(grant)) {}

  void ReportProgress(int64_t n, int part) {
    // Drops counts that do not advance and counts beyond the declared size. last_reported starts
    // at -1, so a first count of 0 is still reported.
    if (n <= last_reported || n > declared) return;
    const TimePoint now = clk.Now();
    // With 0 reported at 0 ms, 100 KiB at 50 ms is skipped, but 300 KiB at 50 ms goes out, as does
    // 100 KiB at 250 ms. The count that reaches `declared` is never throttled, so the end is
    // always seen.
    if (last_report_at && n < declared && n - last_reported < kProgressBytes && now - *last_report_at < kProgressEvery) {
      return;
    }
    last_reported = n;
    last_report_at = now;
    rpc::SendProgress p;
    p.grant_id = grant_id;
    p.stage = "sending";
    p.bytes_sent = rpc::U64{static_cast<uint64_t>(n)};
    p.total_bytes = rpc::U64{static_cast<uint64_t>(declared)};
    p.part_index = part;
    (void)src.ReportProgress(ctx, p);
  }
  // Remembers the error for reportOutgoing. A failure returned without passing through here would
  // be logged as a success.
  Result<rpc::SendResult> Failed(Error e) {
    failure = e;
    return Fail(std::move(e));
  }
  // The stage is noted for the diagnostics as well. "remote_discarded" is an answer, not a
  // failure, so such a send is reported as succeeded with that stage.
  Result<rpc::SendResult> Answer(std::string receipt, std::string reason = {}) {
    stage = receipt;
    rpc::SendResult r;
    r.state = "sent";
    r.receipt_stage = std::move(receipt);
    r.reason = std::move(reason);
    return r;
  }

  const Context& ctx;
  const rpc::Send& req;
  plugin::SendSource& src;
  Session& s;
  runtime::Clock& clk;
  const TimePoint started;
  const std::string grant_id;
  uint64_t ep = 0;
  int64_t declared = 0;
  std::string content_kind;
  std::string path;
  wire::BodyObservation obs;
  int64_t last_reported = -1;
  std::optional<TimePoint> last_report_at;
  Duration slot_wait{0}, ack_wait{0};
  std::string stage;
  std::optional<Error> failure;
};

// Every reader a send opens, closed once on every way out.
struct Backend::OutgoingReaders {
  OutgoingReaders() = default;
  OutgoingReaders(const OutgoingReaders&) = delete;
  OutgoingReaders& operator=(const OutgoingReaders&) = delete;
  ~OutgoingReaders() { Close(); }
  void Close() {
    if (std::exchange(closed, true)) return;
    // Packed images go before the part readers they were made from. `closed` makes the
    // destructor's call do nothing after writeOutgoing has closed early.
    for (auto& p : packed) (void)p->Close();
    for (auto& r : opened) (void)r->Close();
  }

  std::optional<Error> src_fail;
  // Held by pointer because the wrappers refer to these readers, and the wire parts to the
  // wrappers; the objects must stay put while the vectors grow.
  std::vector<std::unique_ptr<plugin::PartReader>> opened;
  std::vector<std::unique_ptr<SrcReader>> wrapped;
  std::vector<std::unique_ptr<wire::PackedImage>> packed;
  bool closed = false;
};

// Refusals up to the grant return plainly and leave no diagnostics. From beginOutgoing on, each
// way out is reported. The shared pointer `s` keeps the session alive for `run`, which holds only
// references.
Result<rpc::SendResult> Backend::Send(const Context& ctx, const rpc::Send& req, plugin::SendSource& src) {
  auto s = liveSession(req.peer_id);
  if (!s) return Fail(rpc::RpcError("not_found"));
  if (auto st = CheckSendable(*s, req); !st) return Fail(st.error());
  if (auto st = s->PrepareSend(ctx); !st) return Fail(st.error());
  runtime::Clock& clk = clock();
  const TimePoint started = clk.Now();
  auto grant = AuthorizeSend(ctx, req, src);
  if (!grant) return Fail(grant.error());
  OutgoingClip run(ctx, req, src, *s, clk, started, grant->grant_id);
  beginOutgoing(run);
  // Declared after `run` and before `readers`, so on the way out the readers are closed first,
  // then the report is made while `run` still exists.
  Guard diag{[&] { reportOutgoing(run); }};
  OutgoingReaders readers;
  auto parts = openOutgoingParts(run, readers);
  if (!parts) return run.Failed(parts.error());
  return writeOutgoing(run, readers, *parts);
}

void Backend::beginOutgoing(OutgoingClip& run) {
  run.ep = epoch();
  std::tie(run.declared, run.content_kind) = MeasureClip(run.req.clip.parts);
  syncdiag::Record r;
  r.Epoch = run.ep;
  r.Kind = "transfer_size";
  r.Direction = "outgoing";
  r.ContentKind = run.content_kind;
  r.Declared = run.declared;
  emit(r);
  run.path = transferPath(run.s);
  // The callback refers to `run` itself, so `run` must not be copied or moved after this point.
  run.obs.on_progress = [&run](int64_t n, int part) { run.ReportProgress(n, part); };
}

void Backend::reportOutgoing(const OutgoingClip& run) {
  // Cancellation is told by the context, whatever error was recorded, but a send that got its
  // answer counts as succeeded even if the context has ended since.
  const std::string result = !run.failure ? "succeeded" : run.ctx.Done() ? "cancelled" : "failed";
  syncdiag::Record m;
  m.Epoch = run.ep;
  m.Kind = "transfer";
  m.Direction = "outgoing";
  m.Result = result;
  m.Declared = run.declared;
  m.Bytes = run.obs.bytes;
  m.Duration = run.obs.Duration();
  m.Path = run.path;
  emit(m);
  syncdiag::Record l;
  l.Direction = "outgoing";
  l.ContentKind = run.content_kind;
  l.Result = result;
  l.Reason = run.failure ? Reason(*run.failure) : std::string();
  l.Path = run.path;
  l.Declared = run.declared;
  l.Bytes = run.obs.bytes;
  l.Duration = run.clk.Now() - run.started;
  l.WriteSlotWait = run.slot_wait;
  l.BodyDuration = run.obs.Duration();
  l.AckWait = run.ack_wait;
  l.ReceiptStage = run.stage;
  syncdiag::LogTransfer(cfg_.Observer, l);
}

Result<std::vector<wire::OutPart>> Backend::openOutgoingParts(OutgoingClip& run, OutgoingReaders& readers) {
  std::vector<wire::OutPart> parts;
  for (size_t i = 0; i < run.req.clip.parts.size(); ++i) {
    auto out = openOutgoingPart(run, readers, i);
    if (!out) return Fail(out.error());
    parts.push_back(std::move(*out));
  }
  return parts;
}

Result<wire::OutPart> Backend::openOutgoingPart(OutgoingClip& run, OutgoingReaders& readers, size_t i) {
  const auto& p = run.req.clip.parts[i];
  auto r = run.src.OpenPart(run.ctx, run.grant_id, static_cast<int64_t>(i));
  if (!r) return Fail(r.error());
  readers.opened.push_back(std::move(*r));
  readers.wrapped.push_back(std::make_unique<SrcReader>(*readers.opened.back(), readers.src_fail));
  wire::OutPart out = DescribeOutPart(p);
  out.r = readers.wrapped.back().get();
  // A TIFF representation is packed here, before the write slot is requested, so the work does not
  // hold up other writers. A TIFF sent as a file goes unchanged.
  if (p.mime == "image/tiff" && p.kind != "file") {
    auto pk = wire::PackTIFF(run.ctx, "", *readers.wrapped.back(), out.size);
    // Handed to `readers` before the checks below, so it is closed on the failing paths too.
    if (pk && pk->image) readers.packed.push_back(std::move(pk->image));
    // The causes are tested from most to least specific: the source's own error, then
    // cancellation, then a failure of the packing itself.
    if (readers.src_fail) return Fail(*readers.src_fail);
    if (run.ctx.Done()) return Fail(rpc::RpcError("cancelled"));
    if (!pk) return Fail(rpc::RpcError("unavailable"));
    out.r = readers.packed.back().get();
    out.packed_size = pk->size;
  }
  return out;
}

Result<rpc::SendResult> Backend::writeOutgoing(OutgoingClip& run, OutgoingReaders& readers,
                                               const std::vector<wire::OutPart>& parts) {
  Session& s = run.s;
  std::shared_ptr<AckBox> box;
  Guard unwait;
  if (s.clipAckCap) {
    auto [b, cancel] = s.RegisterAckWaiter(run.req.clip.wire_id);
    box = b;
    unwait.f = cancel;
  }

  const TimePoint slot_start = run.clk.Now();
  // The waiter is already registered at this point. If the slot is not obtained, `unwait`
  // withdraws it.
  if (!s.AcquireWrite(run.ctx)) {
    run.slot_wait = run.clk.Now() - slot_start;
    return run.Failed(rpc::RpcError(run.ctx.Done() ? "cancelled" : "unavailable"));
  }
  run.slot_wait = run.clk.Now() - slot_start;
  s.sendInFlight++;
  // Lives to the end of the function, so the send counts as in flight during the wait for the
  // receipt as well, not just while bytes move.
  Guard in_flight{[&] { s.sendInFlight--; }};
  s.bodyActive.store(true);
  s.body.SetBodyWrite(true);
  auto [early, werr] = s.WriteClipBody(run.ctx, parts, &run.obs, box, OutgoingHeader(run.ctx, s, run.req));
  s.body.SetBodyWrite(false);
  s.body.SetWriteDeadline(std::nullopt);
  // Cleared before the slot is released, so that WriterLoop does not see a body in flight once the
  // slot is free.
  s.bodyActive.store(false);
  s.ReleaseWrite();
  // The sources are no longer needed, so they are not kept open through the wait for the receipt.
  readers.Close();

  // Tested before the write status: a discard is what stops the body, so the write usually fails
  // with it, and that failure must not hide the peer's answer.
  if (early && early->status == "discarded") return run.Answer("remote_discarded", early->reason);
  if (!werr) return outgoingBodyFailed(run, readers.src_fail, werr.error());
  if (!box) return run.Answer("local_written");
  if (early) {
    if (early->status == "received") return run.Answer("remote_received");
    return run.Failed(rpc::RpcError("unavailable"));
  }
  return awaitReceipt(run, *box);
}

// Chooses the error for the caller and whether the session can go on. It survives kClipCancelled,
// and a source failure when the body is framed. Otherwise the stream may be left in the middle of
// a body, so the session is closed.
Result<rpc::SendResult> Backend::outgoingBodyFailed(OutgoingClip& run, const std::optional<Error>& src_fail,
                                                    const Error& e) {
  Session& s = run.s;
  if (e.Is(wire::kClipCancelled)) return run.Failed(rpc::RpcError("cancelled"));
  // Comes before the connection reasons, because a failing source makes the write fail too and the
  // caller should get the source's error.
  if (src_fail) {
    if (!s.clipFramedCap) s.CloseWith("io_failure");
    return run.Failed(*src_fail);
  }
  if (run.ctx.Done()) {
    s.CloseWith("cancellation");
    return run.Failed(rpc::RpcError("cancelled"));
  }
  if (Reason(e) == "timeout") {
    s.CloseWith("timeout");
    return run.Failed(rpc::RpcError("timeout"));
  }
  s.CloseWith(Reason(e));
  return run.Failed(rpc::RpcError("unavailable"));
}

Result<rpc::SendResult> Backend::awaitReceipt(OutgoingClip& run, AckBox& box) {
  Session& s = run.s;
  runtime::Clock& clk = run.clk;
  // The budget runs from the end of the body, so the time the report
  // takes counts against it: whoever sees the stage knows the deadline is
  // set.
  const TimePoint wait_start = clk.Now();
  const Duration budget = ackBudget();
  // Taken as a baseline so that body time from before the wait does not lengthen it.
  const Duration busy_at_start = s.IncomingBodyTime(wait_start);
  rpc::SendProgress waiting;
  waiting.grant_id = run.grant_id;
  waiting.stage = "awaiting_receipt";
  waiting.bytes_sent = rpc::U64{static_cast<uint64_t>(run.declared)};
  waiting.total_bytes = rpc::U64{static_cast<uint64_t>(run.declared)};
  (void)run.src.ReportProgress(run.ctx, waiting);

  // Worked out anew on each call. With a budget of 10 s and 4 s spent reading incoming bodies
  // since wait_start, the deadline moves from 10 s to 14 s.
  auto deadline = [&] { return wait_start + budget + (s.IncomingBodyTime(clk.Now()) - busy_at_start); };
  std::optional<wire::ClipAck> ack;
  for (;;) {
    ack = box.Wait({&run.ctx, &s.done}, clk, deadline());
    // Wait was given the deadline as it stood when it began. If bodies came in meanwhile, the new
    // deadline lies later and the loop waits again.
    if (ack || run.ctx.Done() || s.Closed() || clk.Now() >= deadline()) break;
  }
  run.ack_wait = clk.Now() - wait_start;
  // An acknowledgement in hand counts even if the context or the session ended at the same moment,
  // so it is looked at first.
  if (ack) {
    if (ack->status == "received") return run.Answer("remote_received");
    if (ack->status == "discarded") return run.Answer("remote_discarded", ack->reason);
    return run.Failed(rpc::RpcError("unavailable"));
  }
  if (run.ctx.Done()) return run.Failed(rpc::RpcError("cancelled"));
  if (s.Closed()) return run.Failed(rpc::RpcError("unavailable"));
  return run.Failed(rpc::RpcError("timeout"));
}

}  // namespace kivo::session
