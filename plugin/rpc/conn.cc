#include "plugin/rpc/conn.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>
#include <nlohmann/json.hpp>

#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "plugin/rpc/deadline_clock.h"
#include "plugin/rpc/stream_state.h"

namespace kivo::rpc {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr runtime::Duration kMaxCallTimeout = std::chrono::minutes(5);

struct RequestMsg {
  std::string method;
  U64 timeout_ms;
  U64 parent;
  Json params;
  // Takes the parameters out of `j` as they are: the handler reads them
  // without decoding their text again.
  Status Take(Json& j) {
    Members m(j);
    if (!m.Only({"method", "timeout_ms", "parent_request_id", "params"}) || !m.Str("method", method) ||
        !m.Uint("timeout_ms", timeout_ms) || !m.Uint("parent_request_id", parent))
      return Fail(ProtoErr("invalid payload"));
    if (auto it = j.find("params"); it != j.end()) params = std::move(*it);
    return Ok();
  }
};

std::string EncodeResponse(bool ok, const std::string& result, const WireError* err) {
  std::string out = ok ? R"({"ok":true)" : R"({"ok":false)";
  if (!result.empty()) out += R"(,"result":)" + result;
  if (err) {
    OJson e = OJson::object();
    e["code"] = err->code;
    e["retryable"] = err->retryable;
    e["retry_after_ms"] = ToJson(U64{err->retry_after_ms});
    out += R"(,"error":)" + EncodeJson(e);
  }
  out += "}";
  return out;
}

// The connection whose reader runs on this thread, if any.
thread_local const Conn* tl_reader = nullptr;

}  // namespace

// Reads the duplex through one 64 KiB buffer: the connection is the only
// reader once the handshake is over, so reading ahead is safe here.
class InputBuffer final : public ByteReader {
 public:
  explicit InputBuffer(ByteReader& src) : src_(src), buf_(65536) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (p.empty()) return size_t{0};
    if (pos_ == end_) {
      if (p.size() >= buf_.size()) return src_.Read(p);
      auto n = src_.Read(buf_);
      if (!n) return n;
      pos_ = 0;
      end_ = *n;
    }
    size_t k = std::min(p.size(), end_ - pos_);
    std::memcpy(p.data(), buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Input already read ahead: the next frame starts without waiting.
  bool Buffered() const { return pos_ != end_; }

 private:
  ByteReader& src_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

struct Conn::Pending {
  std::optional<Response> reply;
  int depth = 0;
  bool cancelled = false;
  std::shared_ptr<runtime::Timer> grace;
};

bool StreamDesc::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"stream_id", "size", "purpose"}) && m.Uint("stream_id", stream_id) &&
         m.Uint("size", size) && m.Str("purpose", purpose);
}

OJson StreamDesc::ToJson() const {
  OJson j = OJson::object();
  j["stream_id"] = rpc::ToJson(stream_id);
  j["size"] = rpc::ToJson(size);
  j["purpose"] = purpose;
  return j;
}

std::unique_ptr<Conn> Conn::New(std::shared_ptr<Duplex> duplex, ConnOptions opts) {
  std::unique_ptr<Conn> c(new Conn(std::move(duplex), std::move(opts)));
  c->reader_ = std::thread([p = c.get()] { base::NameThread("rpc-reader"); p->ReadLoop(); });
  return c;
}

Conn::Conn(std::shared_ptr<Duplex> duplex, ConnOptions opts)
    : duplex_(std::move(duplex)),
      role_(opts.role),
      limits_(opts.limits),
      handler_(std::move(opts.handler)),
      serve_inline_(std::move(opts.serve_inline)),
      after_hand_over_(std::move(opts.after_hand_over)),
      cancel_grace_(opts.cancel_grace > runtime::Duration::zero() ? opts.cancel_grace
                                                                  : std::chrono::seconds(1)),
      on_stuck_(std::move(opts.on_stuck)),
      clock_(opts.clock ? opts.clock : &runtime::SystemClock()),
      gate_(std::make_shared<TimerGate>()) {
  in_ = std::make_unique<InputBuffer>(*duplex_);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::BackgroundWithClock(*clock_));
  ctx_ = ctx;
  cancel_ = cancel;
  {
    base::MutexLock l(mu_);
    next_req_ = role_ == Role::kHost ? 1 : 2;
    next_stream_ = role_ == Role::kHost ? 1 : 2;
  }
  // Not under mu_: a grace timer takes the gate's lock before mu_.
  base::MutexLock g(gate_->mu);
  gate_->conn = this;
}

Conn::~Conn() {
  Close();
  {
    base::MutexLock g(gate_->mu);
    gate_->conn = nullptr;
  }
  if (reader_.joinable()) reader_.join();
  tasks_.Wait();
  base::MutexLock l(pool_->mu);
  pool_->stop = true;
  pool_->cv.SignalAll();
}

std::optional<Error> Conn::Err() const {
  base::MutexLock l(mu_);
  return err_;
}

uint64_t Conn::BudgetUsed() const {
  base::MutexLock l(mu_);
  return budget_used_;
}

uint64_t Conn::LateBytes() const {
  base::MutexLock l(mu_);
  return late_bytes_;
}

void Conn::Close() { FailWith(Error::Of(kClosedPipe)); }

void Conn::FailWith(const Error& e) {
  std::vector<std::shared_ptr<runtime::Timer>> timers;
  {
    base::MutexLock l(mu_);
    if (err_) return;
    err_ = e;
    for (auto& [id, p] : pending_)
      if (p->grace) timers.push_back(p->grace);
    SignalLocked();
  }
  for (auto& t : timers) t->Stop();
  // Cancels every request being served; their wake-ups take mu_, so it is
  // not held here.
  cancel_();
  (void)duplex_->Close();
}

void Conn::StartTask(std::function<void()> fn) {
  tasks_.Add();
  bool spawn = false;
  {
    base::MutexLock l(pool_->mu);
    pool_->queue.push_back([this, fn = std::move(fn)] {
      fn();
      tasks_.Done();
    });
    // A woken worker counts as idle until it takes the lock again, so two
    // tasks queued in a row must not both count on the same idle worker:
    // when one of them waits for the other (a receive's part for its root
    // call), the second would never run.
    if (static_cast<size_t>(pool_->idle) >= pool_->queue.size()) {
      pool_->cv.Signal();
    } else {
      spawn = true;
    }
  }
  if (!spawn) return;
  // Detached: the worker holds the pool, and ends when idle for 10 s or stopping with nothing queued.
  std::thread([pool = pool_] {
    base::NameThread("rpc-call");
    pool->mu.Lock();
    for (;;) {
      while (pool->queue.empty() && !pool->stop) {
        ++pool->idle;
        bool woke = pool->cv.WaitFor(pool->mu, std::chrono::seconds(10));
        --pool->idle;
        if (!woke && pool->queue.empty()) break;
      }
      if (pool->queue.empty()) break;  // idle too long, or stopping with nothing left
      auto task = std::move(pool->queue.front());
      pool->queue.pop_front();
      pool->mu.Unlock();
      task();
      pool->mu.Lock();
    }
    pool->mu.Unlock();
  }).detach();
}

void Conn::SignalLocked() {
  cv_.SignalAll();
  if (pumping_) duplex_->Wake();
}

bool Conn::OnReader() const { return tl_reader == this; }

Status Conn::WriteOut(uint8_t type, uint64_t req, uint64_t stream, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame;
  AppendFrame(frame, type, req, stream, payload);
  return WriteBytes(frame);
}

Status Conn::WriteEncoded(std::span<const uint8_t> frames) { return WriteBytes(frames); }

Status Conn::WriteBytes(std::span<const uint8_t> bytes) {
  Status st;
  if (OnReader() && reader_writing_) {
    // Produced by a frame routed during the reader's own write (credit
    // for handed-over content): goes out right after it.
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
    return Ok();
  }
  if (OnReader()) {
    reader_writing_ = true;
    st = WriteReading(bytes);
    while (st && !outbox_.empty()) {
      std::vector<uint8_t> more;
      more.swap(outbox_);
      st = WriteReading(more);
    }
    outbox_.clear();
    reader_writing_ = false;
  } else {
    base::MutexLock w(write_mu_);
    st = duplex_->Write(bytes);
  }
  if (!st) FailWith(st.error());
  return st;
}

Status Conn::WriteReading(std::span<const uint8_t> bytes) {
  // The writer holding the lock may wait for the peer to read, and the
  // peer may wait for this side to read: read while waiting for it.
  while (!write_mu_.TryLock()) {
    auto r = duplex_->Await(false, runtime::SystemClock().Now() + milliseconds(1));
    if (!r) return Fail(r.error());
    if (r->read)
      if (auto st = ReadOne(); !st) return st;
  }
  Status st = Ok();
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = duplex_->TryWrite(bytes.subspan(done));
    if (!n) {
      st = Fail(n.error());
      break;
    }
    done += *n;
    if (done == bytes.size()) break;
    auto r = duplex_->Await(true, runtime::TimePoint::max());
    if (!r) {
      st = Fail(r.error());
      break;
    }
    // Routing never writes, so reading under the write lock is safe.
    if (r->read)
      if (st = ReadOne(); !st) break;
  }
  write_mu_.Unlock();
  return st;
}

Status Conn::WriteAll(std::vector<Out> frames) {
  for (auto& f : frames)
    if (auto st = WriteOut(f.type, f.req, f.stream, cryptoutil::AsBytes(f.payload)); !st) return st;
  return Ok();
}

Status Conn::DecodeEmpty(const Json& v) {
  Empty e;
  return DecodeValue(v, e);
}

Status Conn::WaitStateUntilLocked(const runtime::Context& ctx, runtime::TimePoint deadline) {
  if (deadline == runtime::TimePoint::max()) return WaitStateLocked(ctx);
  if (!err_ && !ctx.Done()) {
    if (OnReader()) {
      PumpLocked(deadline);
    } else {
      cv_.WaitUntil(mu_, deadline);
    }
  }
  if (err_) return Fail(*err_);
  if (auto e = ctx.Err()) return Fail(*e);
  if (runtime::SystemClock().Now() >= deadline) return Fail(RpcError("timeout"));
  return Ok();
}

Status Conn::WaitStateLocked(const runtime::Context& ctx) {
  // The caller registered a wake-up on ctx before taking mu_.
  if (!err_ && !ctx.Done()) {
    if (OnReader()) {
      PumpLocked(runtime::TimePoint::max());
    } else {
      cv_.Wait(mu_);
    }
  }
  if (err_) return Fail(*err_);
  if (auto e = ctx.Err()) return Fail(*e);
  return Ok();
}

void Conn::PumpLocked(runtime::TimePoint deadline) {
  if (!in_->Buffered()) {
    // pumping_ is set before mu_ is released, so a signal after the
    // caller's last check reaches the Await below.
    pumping_ = true;
    mu_.Unlock();
    auto r = duplex_->Await(false, deadline);
    if (!r) FailWith(r.error());
    mu_.Lock();
    pumping_ = false;
    if (!r || !r->read) return;
  }
  mu_.Unlock();
  (void)ReadOne();
  mu_.Lock();
}

// ---- calls -----------------------------------------------------------------

Status Conn::CallRaw(const runtime::Context& ctx, const CallOptions& o, std::string* result, uint64_t* id_out) {
  Json res;
  if (auto st = CallValue(ctx, o, &res, id_out); !st) return st;
  if (result) *result = res.dump();
  return Ok();
}

// A call's context and deadline. On the system clock the waiting thread
// watches the call's deadline itself with a timed wait: a timer context
// would wake the clock's timer thread twice per call (arm and stop) for a
// deadline that almost never fires. Other clocks (tests) get the timer
// context.
struct Conn::CallDeadline {
  CallDeadline(const runtime::Context& parent, runtime::Duration timeout) : ctx(parent), clk(parent.clock()) {
    if (timeout <= runtime::Duration::zero() || timeout > kMaxCallTimeout) timeout = kMaxCallTimeout;
    timed_wait = &clk == &runtime::SystemClock() || &clk == &DeadlineClock();
    if (!timed_wait) std::tie(ctx, cancel) = runtime::Context::WithTimeout(parent, timeout);
    std::optional<runtime::TimePoint> d = ctx.Deadline();
    if (timed_wait) {
      runtime::TimePoint own = clk.Now() + timeout;
      if (!d || own < *d) d = own;
    }
    deadline = *d;
    wait_until = timed_wait ? deadline : runtime::TimePoint::max();
  }
  ~CallDeadline() { cancel(); }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  runtime::Context ctx;
  runtime::Clock& clk;
  runtime::CancelFunc cancel = [] {};
  bool timed_wait = false;
  runtime::TimePoint deadline;
  runtime::TimePoint wait_until;
};

Status Conn::CallValue(const runtime::Context& parent_ctx, const CallOptions& o, Json* result, uint64_t* id_out) {
  if (id_out) *id_out = 0;
  CallDeadline w(parent_ctx, o.timeout);
  if (w.deadline - w.clk.Now() < milliseconds(1)) return Fail(RpcError("timeout"));

  // Registered before mu_ is taken: a context that has already ended runs
  // the callback at once, on this thread.
  auto wake = w.ctx.OnDone([this] {
    base::MutexLock l(mu_);
    SignalLocked();
  });

  uint64_t id = 0;
  std::shared_ptr<Pending> pend;
  {
    base::MutexLock rl(req_mu_);
    {
      base::MutexLock l(mu_);
      if (auto st = RegisterCallLocked(o, id, pend); !st) return st;
    }
    if (id_out) *id_out = id;
    if (auto st = SendRequestLocked(o, id, w); !st) {
      DropCall(id);
      return st;
    }
  }
  if (o.sent) o.sent(id);
  if (o.written) o.written(id, w.ctx, w.wait_until);

  Response resp;
  bool timed_out = false;
  CallEnd end;
  {
    base::MutexLock l(mu_);
    end = AwaitReplyLocked(w, id, pend, resp, timed_out);
  }
  return FinishCall(w, id, end, timed_out, std::move(resp), result);
}

// A new pending call, its id and its depth under its parent call.
Status Conn::RegisterCallLocked(const CallOptions& o, uint64_t& id, std::shared_ptr<Pending>& pend) {
  if (err_) return Fail(RpcError("unavailable"));
  if (pending_.size() >= static_cast<size_t>(limits_.max_requests)) return Fail(RpcError("resource_exhausted"));
  int depth = 1;
  if (o.parent != 0) {
    if (auto it = inflight_.find(o.parent); it != inflight_.end()) {
      depth = it->second.depth + 1;
    } else if (auto pt = pending_.find(o.parent); pt != pending_.end() && !pt->second->cancelled) {
      depth = pt->second->depth + 1;
    } else {
      return Fail(RpcError("invalid_state"));
    }
    if (depth > kMaxDepth) return Fail(RpcError("invalid_argument"));
  }
  id = next_req_;
  next_req_ += 2;
  pend = std::make_shared<Pending>();
  pend->depth = depth;
  pending_[id] = pend;
  return Ok();
}

void Conn::DropCall(uint64_t id) {
  {
    base::MutexLock l(mu_);
    pending_.erase(id);
  }
  ReleaseRoot(id);
}

// Writes the REQUEST frame; requests go out in the order of their ids.
Status Conn::SendRequestLocked(const CallOptions& o, uint64_t id, const CallDeadline& w) {
  std::string params = o.params;
  if (o.build) {
    auto b = o.build(id);
    if (!b) return Fail(b.error());
    params = std::move(*b);
  }
  if (params.empty()) return Fail(RpcError("internal"));
  auto ms = duration_cast<milliseconds>(w.deadline - w.ctx.clock().Now()).count();
  ms = std::clamp<int64_t>(ms, 1, kMaxTimeoutMs);
  // Written directly around the encoded method name: the same text an
  // encoded record gives, without building one for every call.
  std::string req = R"({"method":)";
  req.reserve(96 + o.method.size() + params.size());
  req += EncodeJson(OJson(o.method));
  req += R"(,"timeout_ms":")";
  req += std::to_string(ms);
  req += R"(","parent_request_id":")";
  req += std::to_string(o.parent);
  req += R"(","params":)";
  req += params;
  req += "}";
  if (req.size() > static_cast<size_t>(limits_.control_bytes)) return Fail(RpcError("limit_exceeded"));
  if (!WriteOut(kRequest, id, 0, cryptoutil::AsBytes(req))) return Fail(RpcError("unavailable"));
  return Ok();
}

// Waits for the answer, the connection's end, or the call's deadline or
// cancel; `resp` is the answer when there is one.
Conn::CallEnd Conn::AwaitReplyLocked(CallDeadline& w, uint64_t id, const std::shared_ptr<Pending>& pend,
                                     Response& resp, bool& timed_out) {
  bool passed = false;
  const bool reader = OnReader();
  while (!pend->reply && !err_ && !w.ctx.Done() && !passed) {
    if (reader) {
      // A request served on the reader thread made this call: read its
      // answer instead of waiting for it.
      PumpLocked(w.wait_until);
      passed = w.timed_wait && w.clk.Now() >= w.wait_until;
    } else if (w.timed_wait) {
      if (!cv_.WaitUntil(mu_, w.wait_until)) passed = w.clk.Now() >= w.wait_until;
    } else {
      cv_.Wait(mu_);
    }
  }
  timed_out = passed;
  if (pend->reply) {
    resp = std::move(*pend->reply);
    return CallEnd::kReply;
  }
  if (err_) {
    pending_.erase(id);
    return CallEnd::kEnded;
  }
  // Time-out or the caller's cancel: the peer is told, the entry stays
  // (it still counts against MaxRequests) until the answer comes, and
  // the stuck hook runs if none comes within the grace.
  pend->cancelled = true;
  ArmCancelGraceLocked(id, pend);
  return CallEnd::kGaveUp;
}

void Conn::ArmCancelGraceLocked(uint64_t id, const std::shared_ptr<Pending>& pend) {
  std::weak_ptr<TimerGate> gate = gate_;
  std::weak_ptr<Pending> weak = pend;
  pend->grace = clock_->AfterFunc(cancel_grace_, [gate, id, weak] {
    auto g = gate.lock();
    auto self = weak.lock();
    if (!g || !self) return;
    base::MutexLock gl(g->mu);
    Conn* c = g->conn;
    if (!c) return;
    bool stuck;
    {
      base::MutexLock l(c->mu_);
      auto it = c->pending_.find(id);
      stuck = !c->err_ && it != c->pending_.end() && it->second == self;
    }
    if (stuck && c->on_stuck_) c->on_stuck_();
  });
}

// The call's answer as the caller sees it; every way but a good answer
// releases the call's root.
Status Conn::FinishCall(CallDeadline& w, uint64_t id, CallEnd end, bool timed_out, Response resp, Json* result) {
  if (end == CallEnd::kEnded) {
    ReleaseRoot(id);
    return Fail(RpcError("unavailable"));
  }
  if (end == CallEnd::kGaveUp) {
    (void)WriteOut(kCancel, id, 0, {});
    ReleaseRoot(id);
    auto e = w.ctx.Err();
    return Fail(RpcError(timed_out || (e && e->Is(runtime::kDeadlineExceeded)) ? "timeout" : "cancelled"));
  }
  if (!resp.ok) {
    ReleaseRoot(id);
    return Fail(RpcError(resp.error.code, resp.error.retryable,
                         static_cast<int64_t>(std::min<uint64_t>(resp.error.retry_after_ms, INT64_MAX))));
  }
  if (result) *result = std::move(resp.result);
  else if (auto st = DecodeEmpty(resp.result); !st) {
    FailWith(st.error());
    ReleaseRoot(id);
    return Fail(RpcError("unavailable"));
  }
  return Ok();
}

// ---- reader ----------------------------------------------------------------

void Conn::ReadLoop() {
  tl_reader = this;
  while (ReadOne()) {
  }
}

Status Conn::ReadOne() {
  auto f = ReadFrame(*in_, limits_);
  Status st = f ? Dispatch(std::move(*f)) : Status(Fail(f.error()));
  if (!st) FailWith(st.error());
  return st;
}

Status Conn::Dispatch(Frame f) {
  switch (f.type) {
    case kRequest:
      return OnRequest(std::move(f));
    case kResponse:
      return OnResponse(std::move(f));
    case kCancel:
      OnCancel(f.request_id);
      return Ok();
    case kData:
      return OnData(std::move(f));
    case kWindow:
      return OnWindow(std::move(f));
    case kEnd:
      return OnEnd(std::move(f));
    default:
      return Fail(ProtoErr("unexpected handshake frame"));
  }
}

void Conn::OnCancel(uint64_t id) {
  runtime::CancelFunc cancel;
  {
    base::MutexLock l(mu_);
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return;
    cancel = it->second.cancel;
  }
  cancel();
}

Status Conn::OnRequest(Frame f) {
  RequestMsg req;
  {
    auto j = ScanPayload(f.payload);
    if (!j) return Fail(j.error());
    if (auto st = req.Take(*j); !st) return st;
  }
  uint64_t id = f.request_id;
  runtime::Context rctx = runtime::Context::Background();
  runtime::CancelFunc rcancel;
  {
    base::MutexLock l(mu_);
    if ((id & 1) != PeerParity()) return Fail(ProtoErr("request id from wrong side"));
    if (id <= last_recv_req_) return Fail(ProtoErr("request id reused"));
    last_recv_req_ = id;
    if (inflight_.size() >= static_cast<size_t>(limits_.max_requests))
      return Fail(ProtoErr("too many in-flight requests"));
    int depth = 1;
    uint64_t p = req.parent.v;
    if (p != 0) {
      if (auto it = inflight_.find(p); it != inflight_.end()) {
        depth = it->second.depth + 1;
      } else if (auto pt = pending_.find(p); pt != pending_.end() && !pt->second->cancelled) {
        depth = pt->second->depth + 1;
      } else {
        bool finished = ((p & 1) == PeerParity() && p <= last_recv_req_) ||
                        ((p & 1) == OwnParity() && p < next_req_);
        if (!finished) return Fail(ProtoErr("parent request is not active"));
        AnswerLater(id, "cancelled");
        return Ok();
      }
    }
    if (depth > kMaxDepth) return Fail(ProtoErr("requests nested too deeply"));
    if (req.timeout_ms.v < 1 || req.timeout_ms.v > static_cast<uint64_t>(kMaxTimeoutMs)) {
      AnswerLater(id, "invalid_argument");
      return Ok();
    }
    // The peer's time limit as the request's deadline. On the system clock
    // it goes to the deadline clock, which does not wake a thread for each
    // request as a timer would.
    runtime::Clock* dclock = clock_ == &runtime::SystemClock() ? &DeadlineClock() : clock_;
    auto [c, cancel] =
        runtime::Context::WithTimeout(ctx_, milliseconds(static_cast<int64_t>(req.timeout_ms.v)), dclock);
    rctx = c;
    rcancel = cancel;
    inflight_[id] = Inflight{cancel, depth};
  }
  Call call{id, std::move(req.method), req.parent.v, std::move(req.params), this};
  // Served here when the handler allows it, but never one inside another
  // or inside the reader's own write: a request that arrives then goes to
  // a worker.
  if (!serving_inline_ && !reader_writing_ && serve_inline_ && serve_inline_(call)) {
    serving_inline_ = true;
    Serve(std::move(call), rctx, rcancel);
    serving_inline_ = false;
    return Ok();
  }
  StartTask([this, call = std::move(call), rctx, rcancel]() mutable {
    Serve(std::move(call), rctx, rcancel);
  });
  return Ok();
}

void Conn::AnswerLater(uint64_t id, std::string code) {
  StartTask([this, id, code = std::move(code)] {
    WireError e{code, false, 0};
    std::string resp = EncodeResponse(false, "", &e);
    (void)WriteOut(kResponse, id, 0, cryptoutil::AsBytes(resp));
  });
}

void Conn::Serve(Call call, runtime::Context rctx, runtime::CancelFunc cancel) {
  Result<std::string> r = Fail(RpcError("unsupported"));
  if (handler_) {
    try {
      r = handler_(rctx, call);
    } catch (...) {
      r = Fail(RpcError("plugin_panic"));
    }
  }
  {
    base::MutexLock l(mu_);
    inflight_.erase(call.id);
  }
  ReleaseRoot(call.id);
  Respond(call.id, rctx, std::move(r));
  cancel();
}

void Conn::Respond(uint64_t id, const runtime::Context& rctx, Result<std::string> r) {
  if (auto e = rctx.Err()) {
    r = Fail(RpcError(e->Is(runtime::kDeadlineExceeded) ? "timeout" : "cancelled"));
  }
  std::string resp;
  if (!r) {
    WireError we = ToWireError(r.error());
    resp = EncodeResponse(false, "", &we);
  } else {
    std::string result = r->empty() ? "{}" : std::move(*r);
    resp = EncodeResponse(true, result, nullptr);
    if (resp.size() > static_cast<size_t>(limits_.control_bytes)) {
      WireError we{"internal", false, 0};
      resp = EncodeResponse(false, "", &we);
    }
  }
  (void)WriteOut(kResponse, id, 0, cryptoutil::AsBytes(resp));
}

Status Conn::OnResponse(Frame f) {
  auto j = ScanPayload(f.payload);
  if (!j) return Fail(j.error());
  Response resp;
  {
    Members m(*j);
    bool has_result = false;
    if (!m.Only({"ok", "result", "error"}) || !m.Bool("ok", resp.ok))
      return Fail(ProtoErr("invalid payload"));
    if (auto it = j->find("result"); it != j->end()) {
      has_result = true;
      resp.result = std::move(*it);  // taken as read: the caller decodes no text again
    }
    if (const Json* e = m.Raw("error"); e && !e->is_null()) {
      Members em(*e);
      U64 after;
      if (!em.Only({"code", "retryable", "retry_after_ms"}) || !em.Str("code", resp.error.code) ||
          !em.Bool("retryable", resp.error.retryable) || !em.Uint("retry_after_ms", after))
        return Fail(ProtoErr("invalid payload"));
      resp.error.retry_after_ms = after.v;
      resp.has_error = true;
    }
    if (resp.ok && (resp.has_error || !has_result)) return Fail(ProtoErr("malformed success response"));
    if (!resp.ok && (!resp.has_error || has_result)) return Fail(ProtoErr("malformed error response"));
    if (!resp.ok && !IsErrorCode(resp.error.code)) return Fail(ProtoErr("unknown error code"));
  }
  std::shared_ptr<runtime::Timer> timer;
  {
    base::MutexLock l(mu_);
    uint64_t id = f.request_id;
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      if ((id & 1) == PeerParity() || id >= next_req_) return Fail(ProtoErr("response for unknown request"));
      return DrainLocked(f.payload.size());
    }
    auto p = it->second;
    pending_.erase(it);
    timer = p->grace;
    if (!p->cancelled) {
      p->reply = std::move(resp);
      SignalLocked();
    }
    // The peer has answered: it reads nothing more of the streams this
    // side sends under the request, so a writer still waiting for credit
    // there would wait in vain.
    for (auto& [sid, s] : send_)
      if (s->root == id && !s->ended && !s->failure) s->failure = RpcError("cancelled");
  }
  if (timer) timer->Stop();
  return Ok();
}

Status Conn::DrainLocked(uint64_t n) {
  late_bytes_ += n;
  if (late_bytes_ > kLateAllowance) return Fail(ProtoErr("too many late frames"));
  return Ok();
}

}  // namespace kivo::rpc
