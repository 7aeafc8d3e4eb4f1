// Receiving one clip: the header's capability checks, the engine's
// OpenReceive and Receive over the parts as they stream from the session,
// the drain of whatever the engine did not read, and the acknowledgement.
//
// The engine's Receive runs on a task of its own. The receive loop waits
// for it only until the clip's body has been read off the connection (or
// the receive is over): an engine that still commits after the last body
// byte then no longer holds back the peer's next messages, among them the
// acknowledgements of this device's own sends. The next clip waits for the
// previous receive to finish, so the engine takes clips in their order.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/gcc_warnings.h"
#include "internal/base/thread_name.h"
#include "internal/session/engine.h"
#include "internal/session/session.h"
#include "internal/wire/framed_reader.h"
#include "internal/wire/image.h"
#include "plugin/hedge_context.h"
#include "plugin/rpc/errors.h"

namespace kivo::session {

std::pair<int64_t, std::string> MeasureClip(const std::vector<rpc::ClipPart>& parts);

// What the receive loop and the receive's task share.
struct ClipReceive {
  std::mutex mu;
  std::condition_variable cv;
  bool bodyDone = false;  // the body is off the connection; the loop reads on
  bool finished = false;
  std::optional<Error> err;  // the receive's error when it ends the session
  std::thread task;
  runtime::Context::Registration cancelOnEnd;

  void Set(bool ClipReceive::*flag) {
    std::lock_guard<std::mutex> g(mu);
    this->*flag = true;
    cv.notify_all();
  }
  // Waits until the body is done or the receive finished; true when it
  // finished first (or both).
  bool WaitBodyOrEnd() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return bodyDone || finished; });
    return finished && !bodyDone;
  }
  void WaitFinished() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return finished; });
  }
};

namespace {

// Byte count and times of a received body.
struct RxObservation {
  int64_t bytes = 0;
  // Called with the bytes read so far after each read that added some.
  std::function<void(int64_t)> on_bytes;
  std::optional<TimePoint> first;
  TimePoint last{};
  runtime::Duration Elapsed() const { return first ? last - *first : runtime::Duration(0); }
};

class MeasuredReader final : public wire::Reader {
 public:
  MeasuredReader(wire::Reader& r, RxObservation& obs, runtime::Clock& clock) : r_(r), obs_(obs), clock_(clock) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    const TimePoint start = clock_.Now();
    auto n = r_.Read(p);
    if (n && *n > 0) {
      if (!obs_.first) obs_.first = start;
      obs_.last = clock_.Now();
      obs_.bytes += static_cast<int64_t>(*n);
      if (obs_.on_bytes) obs_.on_bytes(obs_.bytes);
    }
    return n;
  }

 private:
  wire::Reader& r_;
  RxObservation& obs_;
  runtime::Clock& clock_;
};

class RecvParts;

// One part as the engine reads it. The engine's handle shares it; once the
// receive moved past it, it refuses reads and never touches the connection.
struct BodyState {
  BodyState(RecvParts* p, size_t i, wire::Reader& wire_reader, RxObservation& obs, runtime::Clock& clock,
            int64_t body_size, int64_t size)
      : parts(p), index(i), measured(wire_reader, obs, clock), r(measured, body_size), left(size) {}
  RecvParts* parts;
  size_t index;
  MeasuredReader measured;
  wire::LimitedReader r;
  std::unique_ptr<wire::BodyDecoder> dec;
  int64_t left;
  bool closed = false, retired = false, complete = false;

  void Close() {
    if (std::exchange(closed, true)) return;
    if (dec) (void)dec->Close();
  }
};

class Handle final : public plugin::PartReader {
 public:
  explicit Handle(std::shared_ptr<BodyState> s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  Status Close() override {
    s_->Close();
    return Ok();
  }

 private:
  std::shared_ptr<BodyState> s_;
};

class RecvParts final : public plugin::ReceiveParts {
 public:
  RecvParts(Session& s, const wire::Clip& m, ClipReceive& rc, runtime::Clock& clock)
      : s_(s), m_(m), rc_(rc), clock_(clock) {
    // GCC 12 takes the emplace into the empty optional for a read of the
    // reader it would replace (there is none: emplace looks first).
    KIVO_GCC_IGNORE("-Wmaybe-uninitialized")
    if (m_.framed) framed_.emplace(s_.w.reader(), m_.parts.size());
    KIVO_GCC_RESTORE
    if (m_.parts.empty()) BodyDone();
  }
  ~RecvParts() override {
    if (cur_) cur_->retired = true;
  }

  Result<std::pair<int64_t, std::unique_ptr<plugin::PartReader>>> Next(const Context& ctx) override {
    if (auto st = FinishCur(); !st) return Fail(st.error());
    if (ctx.Done()) return Fail(*ctx.Err());
    if (next_ >= m_.parts.size()) {
      BodyDone();
      return Fail(plugin::kEndOfPart);
    }
    const size_t i = next_++;
    const wire::PartMeta& meta = m_.parts[i];
    wire::Reader* src = nullptr;
    if (framed_) {
      auto p = framed_->NextPart();
      if (!p) return Fail(p.error());
      src = *p;
    } else {
      src = &s_.w.reader();
    }
    auto st = std::make_shared<BodyState>(this, i, *src, obs_, clock_, meta.BodySize(), meta.size);
    auto dec = wire::DecodeBody(meta, st->r);
    if (!dec) return Fail(dec.error());
    st->dec = std::move(*dec);
    cur_ = st;
    return std::pair<int64_t, std::unique_ptr<plugin::PartReader>>{static_cast<int64_t>(i),
                                                                   std::make_unique<Handle>(st)};
  }

  // The engine read the whole of part `i`: skip what is left of its wire
  // bytes now, and when it was the last part the body is done.
  Status PartComplete(BodyState& b) {
    if (b.complete || detached_) return Ok();
    b.complete = true;
    if (auto st = SkipRest(b); !st) return st;
    if (b.index + 1 == m_.parts.size() && next_ == m_.parts.size()) BodyDone();
    return Ok();
  }

  // Skips everything the engine did not read.
  Status Drain() {
    if (detached_) return Ok();
    if (framed_) {
      if (cur_) {
        cur_->Close();
        cur_->retired = true;
        cur_.reset();
      }
      if (auto st = framed_->DiscardRemaining(); !st) return st;
      BodyDone();
      return Ok();
    }
    if (auto st = FinishCur(); !st) return st;
    for (; next_ < m_.parts.size(); ++next_) {
      MeasuredReader r(s_.w.reader(), obs_, clock_);
      if (auto st = wire::DiscardN(r, m_.parts[next_].BodySize()); !st) return st;
    }
    BodyDone();
    return Ok();
  }

  bool SenderCancelled() const { return framed_ && framed_->Cancelled() && framed_->Synced(); }
  const RxObservation& observation() const { return obs_; }
  void OnBytes(std::function<void(int64_t)> f) { obs_.on_bytes = std::move(f); }

 private:
  Status FinishCur() {
    if (!cur_) return Ok();
    auto b = std::move(cur_);
    b->Close();
    Status st = b->complete ? Ok() : SkipRest(*b);
    b->retired = true;
    return st;
  }
  Status SkipRest(BodyState& b) {
    if (detached_) return Ok();
    if (framed_) {
      if (framed_->PartOpen()) return framed_->DiscardPart();
      return Ok();
    }
    return wire::DiscardN(b.r, b.r.Remaining());
  }
  // From here on nothing of this receive reads the connection.
  void BodyDone() {
    if (std::exchange(detached_, true)) return;
    s_.SetReadingBody(false);
    s_.body.SetReadDeadline(std::nullopt);
    rc_.Set(&ClipReceive::bodyDone);
  }

  Session& s_;
  const wire::Clip& m_;
  ClipReceive& rc_;
  runtime::Clock& clock_;
  std::optional<wire::FramedClipReader> framed_;
  RxObservation obs_;
  size_t next_ = 0;
  std::shared_ptr<BodyState> cur_;
  bool detached_ = false;
};

Result<size_t> Handle::Read(std::span<uint8_t> p) {
  BodyState& b = *s_;
  if (b.closed || b.retired) return Fail(rpc::kClosedPipe);
  if (p.empty()) return 0;
  if (b.left == 0) {
    if (auto st = b.parts->PartComplete(b); !st) return Fail(st.error());
    return Fail(plugin::kEndOfPart);
  }
  auto want = p.subspan(0, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), b.left)));
  auto n = b.dec->Read(want);
  if (!n) {
    if (n.error().Is(wire::kEOF)) return Fail(wire::kUnexpectedEOF);
    return n;
  }
  b.left -= static_cast<int64_t>(*n);
  if (b.left == 0) {
    if (auto st = b.parts->PartComplete(b); !st) return Fail(st.error());
  }
  return n;
}

}  // namespace

Status Session::ReceiveLoop() {
  auto st = ReadMessages();
  if (inflight) {
    // A receive whose engine still commits ends with the session.
    CloseWith(Reason(st));
    inflight->WaitFinished();
    inflight->task.join();
    inflight.reset();
  }
  return st;
}

namespace {

bool ClipHeaderAllowed(const Session& s, const wire::Clip& m) {
  if (m.hedged && (!s.hedgeCap || !m.HedgeEligible())) return false;
  for (const auto& p : m.parts) {
    if (p.kind == wire::kKindFile && p.size > static_cast<int64_t>(kLargeFileBytes) && !s.largeFilesCap) return false;
    if (p.kind == wire::kKindImage && !s.originalImagesCap) return false;
    if (p.kind == wire::kKindImage &&
        (p.name == "image/gif" || p.name == "image/heic" || p.name == "image/heif" || p.name == "image/webp") &&
        !s.originalImagesV2Cap) {
      return false;
    }
  }
  return true;
}

rpc::ReceiveOpen ReceiveOpenFor(const Session& s, const wire::Clip& m) {
  rpc::ReceiveOpen open;
  open.connection_id = s.connID;
  open.session_token = s.token;
  open.clip.send_seq = rpc::U64{m.send_seq};
  open.clip.send_intent = m.send_intent;
  open.clip.origin = m.origin;
  open.clip.hash = m.hash;
  open.clip.source_application = sourceapp::Clone(m.source_application);
  open.clip.traceparent = wire::SanitizeTraceParent(m.traceparent);
  open.clip.wire_id = m.id;
  open.clip.at_ms = rpc::U64{static_cast<uint64_t>(std::max<int64_t>(m.ts, 0))};
  for (size_t i = 0; i < m.parts.size(); ++i) {
    rpc::ClipPart p;
    p.index = static_cast<int64_t>(i);
    p.size = rpc::U64{static_cast<uint64_t>(m.parts[i].size)};
    if (m.parts[i].kind == wire::kKindFile) {
      p.kind = "file";
      p.name = m.parts[i].name;
    } else {
      p.kind = "representation";
      p.mime = m.parts[i].name;
    }
    open.clip.parts.push_back(std::move(p));
  }
  return open;
}

}  // namespace

// Ends the session's reading of a body on the way out of ReceiveClip,
// unless the receive's task has taken that over.
struct BodyReadClear {
  Session* s;
  ~BodyReadClear() {
    if (s) {
      s->SetReadingBody(false);
      s->body.SetReadDeadline(std::nullopt);
    }
  }
};

// What one receive's task is started with, then its outcome.
struct ClipReceiveTask {
  std::shared_ptr<ClipReceive> rc;
  wire::Clip m;
  Context rctx;
  runtime::CancelFunc rcancel;
  std::string receive_id;
  std::shared_ptr<plugin::PeerReceiver> receiver;
  TimePoint started;
  uint64_t ep = 0;
  int64_t declared = 0;
  std::string content_kind;
  std::string path;
  std::optional<Error> err;
  bool sender_cancel = false, committed = false;
  RxObservation obs;
};

Status Session::ReceiveClip(wire::Clip m) {
  if (inflight) {
    inflight->WaitFinished();
    inflight->task.join();
    inflight.reset();
  }
  if (!ClipHeaderAllowed(*this, m)) return Fail(Error::Of(kProtocolVersion));
  SetReadingBody(true);
  BodyReadClear clear{this};
  auto receiver = b->receiver();
  if (!receiver) return DiscardClip(m, "");
  rpc::ReceiveOpen open = ReceiveOpenFor(*this, m);
  if (auto st = open.ValidateOriginalImages(); !st) return DiscardClip(m, "");
  return StartReceive(std::move(m), std::move(receiver), open, clear);
}

Status Session::DiscardClip(const wire::Clip& m, std::string reason) {
  if (auto st = w.Discard(m); !st) return st;
  wire::ClipAck ack;
  ack.id = m.id;
  ack.status = "discarded";
  ack.reason = std::move(reason);
  EnqueueAck(ack);
  return Ok();
}

Status Session::StartReceive(wire::Clip m, std::shared_ptr<plugin::PeerReceiver> receiver,
                             const rpc::ReceiveOpen& open, BodyReadClear& clear) {
  auto rc = std::make_shared<ClipReceive>();
  runtime::Clock& clock = b->clock();
  // A hedged copy carries its hedge view to the engine, which claims the
  // hedge for it so that only one of its two copies is committed.
  Context base = Context::BackgroundWithClock(clock);
  if (m.hedged) base = plugin::WithHedge(base, m.HedgeView());
  auto [rctx, rcancel] = Context::WithCancel(base);
  rc->cancelOnEnd = done.OnDone(rcancel);
  auto grant = receiver->OpenReceive(rctx, open);
  if (!grant) {
    b->Log("clip " + m.id + " not received: " + grant.error().Text());
    rcancel();
    return DiscardClip(m, "");
  }
  if (grant->decision != "accept" || !grant->receive_id) {
    rcancel();
    // The engine's refusal (a size limit, a binding's direction, a pause, a
    // duplicate) goes back with its reason code.
    return DiscardClip(m, rpc::RefusalReason(grant->reason) ? grant->reason : "");
  }

  ClipReceiveTask t{rc, std::move(m), rctx, rcancel, *grant->receive_id, std::move(receiver)};
  t.started = clock.Now();
  t.ep = b->epoch();
  std::tie(t.declared, t.content_kind) = MeasureClip(open.clip.parts);
  {
    syncdiag::Record r;
    r.Epoch = t.ep;
    r.Kind = "transfer_size";
    r.Direction = "incoming";
    r.ContentKind = t.content_kind;
    r.Declared = t.declared;
    b->emit(r);
  }
  t.path = b->transferPath(*this);

  clear.s = nullptr;  // the receive's task clears the flag when the body is done
  b->threads_++;
  rc->task = std::thread([this, t = std::move(t)]() mutable { base::NameThread("clip-receive"); RunReceive(t); });
  if (rc->WaitBodyOrEnd()) {
    rc->task.join();
    auto e = rc->err;
    if (e) return Fail(*e);
    return Ok();
  }
  inflight = rc;
  return Ok();
}

void Session::RunReceive(ClipReceiveTask& t) {
  ReceiveParts(t);
  ReportReceive(t);
  t.rcancel();
  bool detached = false;
  {
    std::lock_guard<std::mutex> g(t.rc->mu);
    detached = t.rc->bodyDone;
    t.rc->err = t.err;
  }
  if (!detached) {
    SetReadingBody(false);
    body.SetReadDeadline(std::nullopt);
  } else if (t.err) {
    CloseWith(Reason(*t.err));
  }
  b->threads_--;
  t.rc->Set(&ClipReceive::finished);
}

void Session::ReceiveParts(ClipReceiveTask& t) {
  const wire::Clip& m = t.m;
  RecvParts parts(*this, m, *t.rc, b->clock());
  if (m.hedged && m.parts.size() == 1 && m.parts[0].name == "image/png") parts.OnBytes(HedgeProgress(m.id));
  auto state = t.receiver->Receive(t.rctx, t.receive_id, parts);
  if (!state) {
    if (parts.SenderCancelled()) {
      t.sender_cancel = true;  // the stream is in step: no answer, the session goes on
    } else {
      t.err = state.error();
    }
  } else if (*state == "committed") {
    if (auto st = parts.Drain(); !st) {
      t.err = st.error();
    } else {
      t.committed = true;
      EnqueueAck(wire::ClipAck{m.id, "received", ""});
    }
  } else if (*state == "discarded") {
    // Answered before the drain, so the sender can stop early.
    EnqueueAck(wire::ClipAck{m.id, "discarded", ""});
    if (auto st = parts.Drain(); !st) t.err = st.error();
  } else {
    t.err = rpc::RpcError("unavailable");
  }
  parts.OnBytes(nullptr);
  t.obs = parts.observation();
}

void Session::ReportReceive(const ClipReceiveTask& t) {
  const std::string result =
      t.committed ? "succeeded" : (t.rctx.Done() || t.sender_cancel) ? "cancelled" : "failed";
  syncdiag::Record rec;
  rec.Epoch = t.ep;
  rec.Kind = "transfer";
  rec.Direction = "incoming";
  rec.Result = result;
  rec.Declared = t.declared;
  rec.Bytes = t.obs.bytes;
  rec.Duration = t.obs.Elapsed();
  rec.Path = t.path;
  b->emit(rec);
  syncdiag::Record log;
  log.Direction = "incoming";
  log.ContentKind = t.content_kind;
  log.Result = result;
  // A sender's cancel is logged as "cancellation": the log keeps only
  // reason words of its set.
  log.Reason = t.sender_cancel ? "cancellation" : t.committed ? "" : Reason(t.err);
  log.Path = t.path;
  log.Declared = t.declared;
  log.Bytes = t.obs.bytes;
  log.Duration = b->clock().Now() - t.started;
  log.BodyDuration = t.obs.Elapsed();
  syncdiag::LogTransfer(b->cfg_.Observer, log);
}

}  // namespace kivo::session
