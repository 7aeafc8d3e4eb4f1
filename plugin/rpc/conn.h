// Conn: one plug-in RPC connection over a duplex, after the handshake.
//
// Both ends run the same logic; only the Role differs (the host numbers its
// requests and streams 1, 3, 5, ...; the plug-in 2, 4, 6, ...). Each side
// may call the other at once: Call sends a REQUEST and waits for its
// RESPONSE (or the caller's time-out/cancel, which sends CANCEL); the
// Handler serves the peer's requests, each on a thread of its own. Calls
// nest up to depth 4 by naming a parent (a request being served or an own
// call being awaited). Byte streams rooted at a request carry bulk data
// with per-stream credit windows and one 8 MiB receive budget per
// connection (stream.cc).
//
// Why it cannot deadlock on nesting: the reader thread never writes a frame
// and never waits for a handler or a caller; responses are handed over
// through a one-slot reply per call. Why it never buffers without bound:
// requests are capped at MaxRequests per direction, stream bytes at the
// granted credit, and frames for requests or streams that are gone count
// against an 8 MiB allowance after which the connection ends.
//
// What a small call costs is mostly thread wake-ups, so none is spent
// beyond the hand-overs the design needs (caller to peer reader to peer
// worker and back): callers write their own frames, a caller watches its
// own deadline with a timed wait, a served request's deadline goes to the
// deadline clock (no timer thread woken per request), and a stream's last
// data goes out with its END. A request that ConnOptions::serve_inline
// accepts skips the worker: the reader thread serves it itself.
//
// Serving on the reader thread keeps the guarantees because the reader
// never stops reading: whenever it would wait (for stream data or credit,
// for a nested call's answer, for room in the pipe or for the write lock)
// it reads and routes the next frame instead, and a request that arrives
// meanwhile goes to a worker. Its request's cancel arrives as a frame it
// reads, and its deadline and other wake-ups reach it through
// Duplex::Wake. What it cannot keep is the reading of other calls while
// the handler waits on anything else, hence the predicate.
//
// Any protocol error, read or write failure or Close ends the connection
// for good; Err() then gives the first error. The destructor closes the
// connection and waits for the reader and every handler thread, so a
// handler must return once its context ends.
//
// Locks, always in this order: req_mu_ (id allocation until the REQUEST
// frame is written), then mu_ (all state) or write_mu_ (one whole frame).
// mu_ is never held while a frame is written or a context is cancelled.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wait_group.h"
#include "plugin/rpc/codec.h"
#include "plugin/rpc/duplex.h"
#include "plugin/rpc/frame.h"

namespace kivo::rpc {

enum class Role { kHost = 0, kPlugin = 1 };

inline constexpr int kMaxDepth = 4;
inline constexpr int64_t kMaxTimeoutMs = 300000;
inline constexpr uint64_t kLateAllowance = 8u << 20;
inline constexpr uint64_t kRecvBudget = 8u << 20;

class Conn;

// A received request as the Handler sees it. `params` is the parameters
// value as read with the request (null when absent); read it with
// DecodeValue.
struct Call {
  uint64_t id = 0;
  std::string method;
  uint64_t parent = 0;
  Json params;
  Conn* conn = nullptr;
};

// Serves one request; gives the encoded result object, or "" for none
// (sent as "{}"), or an error. An exception thrown out of it is answered
// "plugin_panic".
using Handler = std::function<Result<std::string>(const runtime::Context&, const Call&)>;

struct ConnOptions {
  Role role = Role::kHost;
  Limits limits = kDefaultLimits;  // taken as agreed, not validated again
  Handler handler;                 // absent: every request is "unsupported"
  runtime::Duration cancel_grace{};  // <= 0 means 1 s
  std::function<void()> on_stuck;    // a cancelled call stayed unanswered
  runtime::Clock* clock = nullptr;   // SystemClock() when null
  // True for a request the reader thread may serve itself (saving the
  // hand-over to a worker and back). Only for a handler that waits on
  // nothing but this connection (its streams) and makes no call: a wait on
  // anything else would stop the reading of every other call. Runs on the
  // reader thread for every request; must be cheap and must not block.
  // Absent: every request goes to a worker.
  std::function<bool(const Call&)> serve_inline;
  // For tests: runs in SendStream::HandOver once the content is handed
  // over and the lock released, before this side writes any of it (where
  // the reader may already be sending it).
  std::function<void()> after_hand_over;
};

struct CallOptions {
  std::string method;
  uint64_t parent = 0;
  runtime::Duration timeout{};  // <= 0 or above 5 min means 5 min
  std::string params = "{}";    // an encoded record
  // When set, gives the parameters from the new request's id (so they can
  // name streams rooted at the request). Runs under the request lock: it
  // must not make a call on this connection.
  std::function<Result<std::string>(uint64_t id)> build;
  std::function<void(uint64_t id)> sent;
  // Runs on the caller's thread right after `sent`, with the caller's
  // context and the call's deadline: the place to write small request
  // streams without a thread of their own (bound the writes by both).
  std::function<void(uint64_t id, const runtime::Context& ctx, runtime::TimePoint deadline)> written;
};

// `StreamDesc` names a stream inside a method record.
struct StreamDesc {
  U64 stream_id;
  U64 size;
  std::string purpose;
  bool operator==(const StreamDesc&) const = default;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct RecvState;
struct SendState;
class InputBuffer;

// The receiving end of a stream. Read gives the bytes in order and then
// kEOF once the sender's END arrived. Destroying it gives the stream up.
class RecvStream final : public ByteReader {
 public:
  RecvStream(Conn* c, std::shared_ptr<RecvState> s) : c_(c), s_(std::move(s)) {}
  ~RecvStream() override { Close(); }
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;
  Result<size_t> Read(std::span<uint8_t> p) override;
  // Gives the stream up; its unused credit returns to the budget.
  void Close();
  uint64_t id() const;
  uint64_t size() const;

 private:
  Conn* c_;
  std::shared_ptr<RecvState> s_;
};

// The sending end. Write blocks for credit; Close sends END once exactly the
// declared size was written.
class SendStream final : public ByteWriter {
 public:
  SendStream(Conn* c, std::shared_ptr<SendState> s) : c_(c), s_(std::move(s)) {}
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;
  Status Write(std::span<const uint8_t> p) override;
  // Write with the credit waits bounded by `ctx` and `deadline` (on the
  // connection's clock) instead of the stream's own context; the
  // connection's end still wakes them. A passed deadline is "timeout".
  Status WriteWithin(const runtime::Context& ctx, std::span<const uint8_t> p,
                     runtime::TimePoint deadline = runtime::TimePoint::max());
  // WriteWithin, then Close, with the last DATA frame and the END frame
  // written together (one wake-up of the peer instead of two).
  Status WriteAndClose(const runtime::Context& ctx, std::span<const uint8_t> p,
                       runtime::TimePoint deadline = runtime::TimePoint::max());
  Status Close();
  // Leaves the rest of the content to the connection and returns at once:
  // it goes out as the peer grants credit, written by the thread that
  // brings the credit (usually the reader), and the stream ends with its
  // last piece. `body` must be exactly the bytes not yet sent. A later
  // failure (the root answered or released, the connection ended) drops
  // what is left; the peer then sees no END. Saves a caller the wake-up
  // for the first credit of a small request stream.
  Status HandOver(std::string body);
  uint64_t id() const;

 private:
  Status WriteChunks(const runtime::Context& ctx, std::span<const uint8_t> p, runtime::TimePoint deadline,
                     bool end);

  Conn* c_;
  std::shared_ptr<SendState> s_;
};

struct NewSendResult {
  std::unique_ptr<SendStream> stream;
  StreamDesc desc;
};

class Conn {
 public:
  // Starts the reader thread at once.
  static std::unique_ptr<Conn> New(std::shared_ptr<Duplex> duplex, ConnOptions opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends a request and waits for its answer. On success the raw result
  // object is stored in *result (when given). *id_out receives the request
  // id (0 when the call failed before one was allocated).
  Status CallRaw(const runtime::Context& ctx, const CallOptions& o, std::string* result,
                 uint64_t* id_out = nullptr);
  // The same, decoding the result into *out (nullptr: it must be "{}"). A
  // result that does not decode ends the connection ("unavailable").
  template <class R>
  Status CallInto(const runtime::Context& ctx, const CallOptions& o, R* out, uint64_t* id_out = nullptr) {
    Json res;
    if (auto st = CallValue(ctx, o, &res, id_out); !st) return st;
    Status dec = out ? DecodeValue(res, *out) : DecodeEmpty(res);
    if (!dec) {
      FailWith(dec.error());
      return Fail(RpcError("unavailable"));
    }
    return Ok();
  }

  // Streams (stream.cc).
  Result<NewSendResult> NewSend(const runtime::Context& ctx, uint64_t root, std::string purpose,
                                uint64_t size);
  Result<std::unique_ptr<RecvStream>> Expect(const runtime::Context& ctx, uint64_t root,
                                             const StreamDesc& desc, uint64_t max_size);
  // Ends every stream rooted at the request.
  void ReleaseRoot(uint64_t root);

  // Cancelled when the connection ends.
  const runtime::Context& context() const { return ctx_; }
  bool Done() const { return ctx_.Done(); }
  std::optional<Error> Err() const;
  const Limits& limits() const { return limits_; }
  Role role() const { return role_; }
  // Ends the connection with kClosedPipe (the first error stays).
  void Close();

  // Writes one frame as it is, bypassing every rule of this side: only for
  // test peers that must misbehave on purpose.
  Status WriteRawForTest(uint8_t type, uint64_t req, uint64_t stream, std::span<const uint8_t> payload) {
    return WriteOut(type, req, stream, payload);
  }

  // For tests: the receive credit in use and the late bytes drained.
  uint64_t BudgetUsed() const;
  uint64_t LateBytes() const;

 private:
  friend class RecvStream;
  friend class SendStream;
  struct Pending;
  struct Inflight {
    runtime::CancelFunc cancel;
    int depth = 0;
  };
  struct Response {
    bool ok = false;
    Json result;  // null when absent
    bool has_error = false;
    WireError error;
  };
  struct Range {
    uint64_t first, last;
  };
  // A frame to write once mu_ is released.
  struct Out {
    uint8_t type;
    uint64_t req, stream;
    std::string payload;
  };

  Conn(std::shared_ptr<Duplex> duplex, ConnOptions opts);
  static Status DecodeEmpty(const Json& v);
  // CallRaw with the result as read (no second decoding of its text).
  Status CallValue(const runtime::Context& ctx, const CallOptions& o, Json* result, uint64_t* id_out);
  // CallValue's steps (conn.cc).
  struct CallDeadline;
  enum class CallEnd { kReply, kEnded, kGaveUp };
  Status RegisterCallLocked(const CallOptions& o, uint64_t& id, std::shared_ptr<Pending>& pend) REQUIRES(mu_);
  Status SendRequestLocked(const CallOptions& o, uint64_t id, const CallDeadline& w) REQUIRES(req_mu_);
  // Forgets a call whose request never went out.
  void DropCall(uint64_t id) EXCLUDES(mu_);
  CallEnd AwaitReplyLocked(CallDeadline& w, uint64_t id, const std::shared_ptr<Pending>& pend, Response& resp,
                           bool& timed_out) REQUIRES(mu_);
  void ArmCancelGraceLocked(uint64_t id, const std::shared_ptr<Pending>& pend) REQUIRES(mu_);
  Status FinishCall(CallDeadline& w, uint64_t id, CallEnd end, bool timed_out, Response resp, Json* result);

  void ReadLoop();
  // Reads one frame and routes it; a failure ends the connection.
  Status ReadOne();
  bool OnReader() const;
  // The reader thread's wait while it serves a request itself: reads and
  // routes the next frame, or returns on a wake-up or at `deadline`.
  void PumpLocked(runtime::TimePoint deadline) REQUIRES(mu_);
  // Wakes every waiter of the change signal, the reader thread included.
  void SignalLocked() REQUIRES(mu_);
  Status WriteBytes(std::span<const uint8_t> bytes);
  // WriteBytes on the reader thread: reads on while the pipe is full or
  // another writer holds the lock.
  Status WriteReading(std::span<const uint8_t> bytes);
  Status Dispatch(Frame f);
  Status OnRequest(Frame f);
  Status OnResponse(Frame f);
  void OnCancel(uint64_t id);
  Status OnWindow(Frame f);
  Status OnData(Frame f);
  Status OnEnd(Frame f);
  void Serve(Call call, runtime::Context rctx, runtime::CancelFunc cancel);
  void Respond(uint64_t id, const runtime::Context& rctx, Result<std::string> r);
  void AnswerLater(uint64_t id, std::string code);
  void StartTask(std::function<void()> fn);

  // Ends the connection with `e` (first call only).
  void FailWith(const Error& e);
  // Writes one frame under write_mu_; a failure ends the connection.
  Status WriteOut(uint8_t type, uint64_t req, uint64_t stream, std::span<const uint8_t> payload);
  // The same for frames already encoded back to back (AppendFrame).
  Status WriteEncoded(std::span<const uint8_t> frames);
  Status WriteAll(std::vector<Out> frames);
  // Writes what handed-over content the stream's credit allows, unless
  // another thread is at it; loops until nothing more can go.
  Status FlushHanded(const std::shared_ptr<SendState>& s);
  // Under mu_: takes the next pieces of handed-over content as encoded
  // frames (empty when none can go or another thread is writing).
  std::vector<uint8_t> TakeHandedLocked(SendState& s) REQUIRES(mu_);

  bool KnownStreamLocked(uint64_t id) const REQUIRES(mu_);
  Status DrainLocked(uint64_t n) REQUIRES(mu_);
  std::vector<Out> GrantLocked() REQUIRES(mu_);
  void GiveUpRecvLocked(RecvState& s) REQUIRES(mu_);
  Status AcceptPeerStreamLocked(uint64_t id) REQUIRES(mu_);
  size_t ActiveStreamsLocked() const REQUIRES(mu_);
  Status WaitStateLocked(const runtime::Context& ctx) REQUIRES(mu_);
  // The same with a deadline: a wait on the system clock is a timed wait
  // of the waiting thread (no timer); other clocks never pass it here.
  Status WaitStateUntilLocked(const runtime::Context& ctx, runtime::TimePoint deadline) REQUIRES(mu_);
  uint64_t OwnParity() const { return role_ == Role::kHost ? 1 : 0; }
  uint64_t PeerParity() const { return 1 - OwnParity(); }

  std::shared_ptr<Duplex> duplex_;
  const Role role_;
  const Limits limits_;
  Handler handler_;
  std::function<bool(const Call&)> serve_inline_;
  const std::function<void()> after_hand_over_;
  runtime::Duration cancel_grace_;
  std::function<void()> on_stuck_;
  runtime::Clock* clock_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;

  base::Mutex write_mu_;
  base::Mutex req_mu_;
  mutable base::Mutex mu_ ACQUIRED_AFTER(req_mu_);
  base::CondVar cv_;  // the change signal: every state change wakes all

  uint64_t next_req_ GUARDED_BY(mu_);
  uint64_t next_stream_ GUARDED_BY(mu_);
  uint64_t last_recv_req_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  std::map<uint64_t, Inflight> inflight_ GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<RecvState>> recv_ GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<SendState>> send_ GUARDED_BY(mu_);
  uint64_t highest_[2] GUARDED_BY(mu_) = {0, 0};
  std::vector<Range> accepted_ GUARDED_BY(mu_);
  uint64_t budget_used_ GUARDED_BY(mu_) = 0;
  uint64_t late_bytes_ GUARDED_BY(mu_) = 0;
  std::optional<Error> err_ GUARDED_BY(mu_);
  // The reader thread waits in Duplex::Await (it must be woken there).
  bool pumping_ GUARDED_BY(mu_) = false;
  // Reader thread only: its input and whether it serves a request now.
  std::unique_ptr<InputBuffer> in_;
  bool serving_inline_ = false;
  // Set while the reader writes (and reads on meanwhile): frames that
  // routing produces then wait in the outbox for that write to finish.
  bool reader_writing_ = false;
  std::vector<uint8_t> outbox_;

  // Grace timers reach the connection through this, cleared on destruction.
  struct TimerGate {
    base::Mutex mu;
    Conn* conn GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<TimerGate> gate_;

  // Request tasks run on reused worker threads: starting a thread per
  // request costs more than the rest of a small call. Idle workers leave
  // after a while; the pool outlives the connection if a worker does.
  struct Pool {
    base::Mutex mu;
    base::CondVar cv;
    std::deque<std::function<void()>> queue GUARDED_BY(mu);
    int idle GUARDED_BY(mu) = 0;
    bool stop GUARDED_BY(mu) = false;
  };
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();

  runtime::WaitGroup tasks_;
  std::thread reader_;
};

}  // namespace kivo::rpc
