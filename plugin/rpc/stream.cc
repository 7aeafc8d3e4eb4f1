// Credit-windowed byte streams rooted at requests.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "plugin/rpc/conn.h"
#include "plugin/rpc/stream_state.h"

namespace kivo::rpc {
namespace {

struct WindowMsg {
  U64 credit_bytes;
  bool FromJson(const Json& j) {
    Members m(j);
    return m.Only({"credit_bytes"}) && m.Uint("credit_bytes", credit_bytes);
  }
};

struct EndMsg {
  bool ok = false;
  U64 size;
  bool FromJson(const Json& j) {
    Members m(j);
    return m.Only({"ok", "size"}) && m.Bool("ok", ok) && m.Uint("size", size);
  }
};

// Writes by hand the form that WindowMsg reads, with the number as a string: 4096 becomes
// {"credit_bytes":"4096"}.
std::string WindowPayload(uint64_t credit) {
  return R"({"credit_bytes":")" + std::to_string(credit) + R"("})";
}

// ok is always true here: a sender that falls short fails its stream locally and sends no END.
std::string EndPayload(uint64_t size) { return R"({"ok":true,"size":")" + std::to_string(size) + R"("})"; }

}  // namespace

uint64_t RecvStream::id() const { return s_->id; }
uint64_t RecvStream::size() const { return s_->size; }
uint64_t SendStream::id() const { return s_->id; }

// Odd and even ids are tracked apart, since each side opens ids of one parity. With highest_[1] at
// 7, stream 5 is known and 9 is not. This lets late frames of a released stream be told from
// frames for a stream that never existed.
bool Conn::KnownStreamLocked(uint64_t id) const { return id <= highest_[id & 1]; }

// Counts both directions. An ended stream can stay in its map until it is released, but no longer
// takes a place under max_streams.
size_t Conn::ActiveStreamsLocked() const {
  size_t n = 0;
  for (auto& [id, s] : recv_)
    if (!s->ended) ++n;
  for (auto& [id, s] : send_)
    if (!s->ended) ++n;
  return n;
}

// Gives each open receiving stream as much new credit as its remaining size, its window and the
// budget shared by the whole connection allow. With size 100, granted 64, consumed 32 and a window
// of 64, 36 bytes remain by size and 32 by window, so 32 are granted if the budget has them. The
// credit is booked under the lock; the caller writes the returned frames after releasing it.
std::vector<Conn::Out> Conn::GrantLocked() {
  std::vector<Out> out;
  const uint64_t window = static_cast<uint64_t>(limits_.stream_window_bytes);
  for (auto& [id, s] : recv_) {
    if (s->ended || s->released || s->failure) continue;
    uint64_t by_size = s->size - s->granted;
    uint64_t outstanding = s->granted - s->consumed;
    uint64_t by_window = window > outstanding ? window - outstanding : 0;
    uint64_t by_budget = kRecvBudget > budget_used_ ? kRecvBudget - budget_used_ : 0;
    uint64_t g = std::min({by_size, by_window, by_budget});
    if (g == 0) continue;
    s->granted += g;
    budget_used_ += g;
    out.push_back(Out{kWindow, s->root, s->id, WindowPayload(g)});
  }
  return out;
}

// Returns all unconsumed credit to the budget, including bytes the peer has not sent yet: granted
// 64 and consumed 20 give back 44. The released flag ensures that this happens once. A stream that
// had already ended gets no failure.
void Conn::GiveUpRecvLocked(RecvState& s) {
  if (s.released) return;
  s.released = true;
  budget_used_ -= s.granted - s.consumed;
  s.consumed = s.granted;
  s.buf.clear();
  s.buffered = 0;
  if (!s.ended && !s.failure) s.failure = RpcError("cancelled");
  s.ended = true;
  // The map may hold the last reference to the state, so callers must keep their own shared_ptr
  // during this call.
  recv_.erase(s.id);
}

// Records a peer stream id so that it is accepted only once, though ids may come out of order.
// accepted_ holds sorted ranges in steps of 2: with 1 to 5 and 9 to 9, id 3 is refused, id 7
// merges both into 1 to 9, and id 13 starts a new range.
Status Conn::AcceptPeerStreamLocked(uint64_t id) {
  auto it = std::find_if(accepted_.begin(), accepted_.end(), [&](const Range& r) { return r.last >= id; });
  if (it != accepted_.end() && it->first <= id) return Fail(RpcError("invalid_state"));
  bool joins_prev = it != accepted_.begin() && std::prev(it)->last + 2 == id;
  bool joins_next = it != accepted_.end() && it->first >= 2 && it->first - 2 == id;
  if (joins_prev && joins_next) {
    std::prev(it)->last = it->last;
    accepted_.erase(it);
  } else if (joins_prev) {
    std::prev(it)->last = id;
  } else if (joins_next) {
    it->first = id;
  } else {
    // Bounds the number of ranges, and so the memory that ids with gaps between them can take. Ids
    // that extend a range are not affected.
    if (accepted_.size() >= static_cast<size_t>(limits_.max_streams + limits_.max_requests + 1))
      return Fail(RpcError("resource_exhausted"));
    accepted_.insert(it, Range{id, id});
  }
  return Ok();
}

// Reserves an id and registers the stream but writes no frame. The caller has to pass the
// description to the peer, whose WINDOW frames then bring the credit for sending.
Result<NewSendResult> Conn::NewSend(const runtime::Context& ctx, uint64_t root, std::string purpose,
                                    uint64_t size) {
  auto s = std::make_shared<SendState>();
  {
    base::MutexLock l(mu_);
    if (err_) return Fail(RpcError("unavailable"));
    if (ActiveStreamsLocked() >= static_cast<size_t>(limits_.max_streams))
      return Fail(RpcError("resource_exhausted"));
    s->id = next_stream_;
    next_stream_ += 2;
    highest_[s->id & 1] = std::max(highest_[s->id & 1], s->id);
    s->root = root;
    s->size = size;
    s->ctx = ctx;
    send_[s->id] = s;
  }
  NewSendResult r;
  r.desc = StreamDesc{U64{s->id}, U64{size}, std::move(purpose)};
  r.stream = std::make_unique<SendStream>(this, s);
  return r;
}

Result<std::unique_ptr<RecvStream>> Conn::Expect(const runtime::Context& ctx, uint64_t root,
                                                 const StreamDesc& d, uint64_t max_size) {
  uint64_t id = d.stream_id.v;
  if (id == 0 || (id & 1) != PeerParity() || d.size.v > max_size) return Fail(RpcError("invalid_argument"));
  auto s = std::make_shared<RecvState>();
  std::vector<Out> frames;
  {
    base::MutexLock l(mu_);
    if (err_) return Fail(RpcError("unavailable"));
    if (recv_.count(id) || send_.count(id)) return Fail(RpcError("invalid_state"));
    if (ActiveStreamsLocked() >= static_cast<size_t>(limits_.max_streams))
      return Fail(RpcError("resource_exhausted"));
    // Comes after the other checks because it records the id for good; a refusal above leaves the
    // id free for another try.
    if (auto st = AcceptPeerStreamLocked(id); !st) return Fail(st.error());
    highest_[id & 1] = std::max(highest_[id & 1], id);
    s->id = id;
    s->root = root;
    s->size = d.size.v;
    s->ctx = ctx;
    recv_[id] = s;
    frames = GrantLocked();
  }
  (void)WriteAll(std::move(frames));
  return std::make_unique<RecvStream>(this, s);
}

// Blocks until at least one byte is there, then returns what is buffered, up to the size of p.
// Failure and end are looked at only when the buffer is empty, so bytes that arrived before the
// end are still delivered.
Result<size_t> RecvStream::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t{0};
  Conn* c = c_;
  RecvState& s = *s_;
  // Wakes the wait below when the context ends. The callback takes the connection lock, so it is
  // set up before this method takes that lock itself.
  auto wake = s.ctx.OnDone([c] {
    base::MutexLock l(c->mu_);
    c->SignalLocked();
  });
  std::vector<Conn::Out> frames;
  size_t n = 0;
  {
    base::MutexLock l(c->mu_);
    while (s.buffered == 0) {
      if (s.failure) return Fail(*s.failure);
      if (s.ended) return Fail(kEOF);
      if (auto st = c->WaitStateLocked(s.ctx); !st) return Fail(st.error());
    }
    // One read may span several frames: with two frames of 10 bytes and room for 15, the second
    // stays in front with front_off at 5.
    while (n < p.size() && !s.buf.empty()) {
      std::string& front = s.buf.front();
      size_t k = std::min(p.size() - n, front.size() - s.front_off);
      std::memcpy(p.data() + n, front.data() + s.front_off, k);
      n += k;
      s.front_off += k;
      if (s.front_off == front.size()) {
        s.buf.pop_front();
        s.front_off = 0;
      }
    }
    s.buffered -= n;
    s.consumed += n;
    c->budget_used_ -= n;
    if (!c->err_) frames = c->GrantLocked();
  }
  (void)c->WriteAll(std::move(frames));
  return n;
}

// Tells the peer nothing; data still under way meets a known id in OnData and is drained there.
// The freed budget may let other streams receive credit, hence the new grants, and a Read waiting
// on another thread wakes up with "cancelled".
void RecvStream::Close() {
  if (!s_) return;
  Conn* c = c_;
  std::vector<Conn::Out> frames;
  {
    base::MutexLock l(c->mu_);
    if (s_->released) return;
    c->GiveUpRecvLocked(*s_);
    if (!c->err_) frames = c->GrantLocked();
    c->SignalLocked();
  }
  (void)c->WriteAll(std::move(frames));
}

Status SendStream::Write(std::span<const uint8_t> p) { return WriteWithin(s_->ctx, p); }

Status SendStream::WriteWithin(const runtime::Context& ctx, std::span<const uint8_t> p,
                               runtime::TimePoint deadline) {
  return WriteChunks(ctx, p, deadline, false);
}

Status SendStream::WriteAndClose(const runtime::Context& ctx, std::span<const uint8_t> p,
                                 runtime::TimePoint deadline) {
  if (p.empty()) return Close();
  if (auto st = WriteChunks(ctx, p, deadline, true); !st) return st;
  return Close();  // ended with the last chunk, or fails: too few bytes
}

// Content beyond the announced size is refused before any byte goes out. After that, each round
// takes credit under the lock and writes outside it: with credit 100, 250 bytes to send and a
// frame cap of 64, chunks of 64 and 36 go out and the loop waits for more credit.
Status SendStream::WriteChunks(const runtime::Context& ctx, std::span<const uint8_t> p, runtime::TimePoint deadline,
                               bool end) {
  Conn* c = c_;
  SendState& s = *s_;
  {
    base::MutexLock l(c->mu_);
    if (!s.failure && !s.ended && p.size() > s.size - s.sent) return Fail(RpcError("invalid_argument"));
  }
  if (p.empty()) return Ok();
  auto wake = ctx.OnDone([c] {
    base::MutexLock l(c->mu_);
    c->SignalLocked();
  });
  size_t done = 0;
  const uint64_t max_frame = static_cast<uint64_t>(c->limits_.data_bytes);
  while (done < p.size()) {
    uint64_t n;
    bool last = false;
    {
      base::MutexLock l(c->mu_);
      while (s.credit == 0 && !s.failure && !s.ended) {
        if (auto st = c->WaitStateUntilLocked(ctx, deadline); !st) return Fail(st.error());
      }
      if (s.failure) return Fail(*s.failure);
      if (s.ended) return Fail(RpcError("invalid_state"));
      n = std::min({s.credit, static_cast<uint64_t>(p.size() - done), max_frame});
      s.credit -= n;
      s.sent += n;
      // The chunk that completes the stream takes its END along, as Close
      // would send it right after.
      if (end && done + n == p.size() && s.sent == s.size) {
        last = true;
        // Set before the frames are written, so that a following Close returns Ok without sending
        // a second END.
        s.ended = true;
        c->SignalLocked();
      }
    }
    if (last) {
      std::vector<uint8_t> frames;
      frames.reserve(2 * kHeaderSize + n + 64);
      AppendFrame(frames, kData, s.root, s.id, p.subspan(done, n));
      std::string e = EndPayload(s.size);
      AppendFrame(frames, kEnd, s.root, s.id, {reinterpret_cast<const uint8_t*>(e.data()), e.size()});
      return c->WriteEncoded(frames);
    }
    if (auto st = c->WriteOut(kData, s.root, s.id, p.subspan(done, n)); !st) return st;
    done += n;
  }
  return Ok();
}

// Leaves the rest of the content to the connection, so no thread has to wait for credit. The body
// must be exactly the bytes still unsent, and only one can be handed over. What present credit
// covers goes out now; OnWindow sends the remainder as credit arrives.
Status SendStream::HandOver(std::string body) {
  Conn* c = c_;
  // Decided under the lock: once it is released the reader may bring the
  // credit, write the whole content and clear it.
  bool nothing_left;
  {
    base::MutexLock l(c->mu_);
    if (s_->failure) return Fail(*s_->failure);
    if (s_->ended || !s_->handed.empty()) return Fail(RpcError("invalid_state"));
    if (body.size() != s_->size - s_->sent) return Fail(RpcError("invalid_argument"));
    nothing_left = body.empty();
    if (!nothing_left) {
      s_->handed = std::move(body);
      s_->handed_off = 0;
    }
  }
  if (c->after_hand_over_) c->after_hand_over_();
  if (nothing_left) return Close();  // the END goes out now
  return c->FlushHanded(s_);
}

std::vector<uint8_t> Conn::TakeHandedLocked(SendState& s) {
  std::vector<uint8_t> frames;
  // Only one thread may write a stream's handed-over content at a time, or chunks could leave out
  // of order. The ended check matters too: after the last chunk handed is cleared but handed_off
  // keeps its value, so the two no longer match.
  if (s.flushing || s.failure || s.ended || s.handed_off == s.handed.size()) return frames;
  const uint64_t max_frame = static_cast<uint64_t>(limits_.data_bytes);
  auto body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.handed.data()), s.handed.size());
  while (s.credit > 0 && s.handed_off < s.handed.size()) {
    uint64_t n = std::min({s.credit, static_cast<uint64_t>(s.handed.size() - s.handed_off), max_frame});
    AppendFrame(frames, kData, s.root, s.id, body.subspan(s.handed_off, n));
    s.handed_off += n;
    s.credit -= n;
    s.sent += n;
  }
  if (s.sent == s.size) {
    s.ended = true;
    std::string e = EndPayload(s.size);
    AppendFrame(frames, kEnd, s.root, s.id, {reinterpret_cast<const uint8_t*>(e.data()), e.size()});
    s.handed.clear();
    s.handed.shrink_to_fit();
  }
  if (!frames.empty()) s.flushing = true;
  return frames;
}

// Repeats until nothing can be taken. Credit that arrives during a write finds flushing set, so
// OnWindow's own call returns at once and this loop sends those bytes on its next round.
Status Conn::FlushHanded(const std::shared_ptr<SendState>& s) {
  for (;;) {
    std::vector<uint8_t> frames;
    {
      base::MutexLock l(mu_);
      frames = TakeHandedLocked(*s);
    }
    if (frames.empty()) return Ok();
    Status st = WriteEncoded(frames);
    {
      base::MutexLock l(mu_);
      s->flushing = false;
    }
    if (!st) return st;
  }
}

Status SendStream::Close() {
  Conn* c = c_;
  SendState& s = *s_;
  {
    base::MutexLock l(c->mu_);
    if (s.failure) return Fail(*s.failure);
    if (s.ended) return Ok();
    // Ending short of the announced size fails the stream for good, and later calls return the
    // same error. Handed-over bytes still waiting for credit count as unsent here.
    if (s.sent != s.size) {
      s.failure = RpcError("invalid_state");
      s.ended = true;
      c->send_.erase(s.id);
      c->SignalLocked();
      return Fail(*s.failure);
    }
    s.ended = true;
    c->SignalLocked();
  }
  std::string end = EndPayload(s.size);
  return c->WriteOut(kEnd, s.root, s.id,
                     {reinterpret_cast<const uint8_t*>(end.data()), end.size()});
}

void Conn::ReleaseRoot(uint64_t root) {
  if (root == 0) return;
  std::vector<Out> frames;
  {
    base::MutexLock l(mu_);
    // Collected first, because GiveUpRecvLocked erases from recv_ and would break a loop over it.
    // The copies also keep each state alive during the call.
    std::vector<std::shared_ptr<RecvState>> rs;
    for (auto& [id, s] : recv_)
      if (s->root == root) rs.push_back(s);
    for (auto& s : rs) GiveUpRecvLocked(*s);
    for (auto it = send_.begin(); it != send_.end();) {
      auto& s = it->second;
      if (s->root != root) {
        ++it;
        continue;
      }
      if (!s->ended && !s->failure) s->failure = RpcError("cancelled");
      s->ended = true;
      it = send_.erase(it);
    }
    if (!err_) frames = GrantLocked();
    SignalLocked();
  }
  (void)WriteAll(std::move(frames));
}

Status Conn::OnWindow(Frame f) {
  WindowMsg w;
  if (auto st = Decode(f.payload, w); !st) return st;
  if (w.credit_bytes.v == 0) return Fail(ProtoErr("zero credit"));
  std::shared_ptr<SendState> handed;
  {
    base::MutexLock l(mu_);
    auto it = send_.find(f.stream_id);
    // The stream may have been released while this frame was on its way, so only an id never seen
    // is a protocol error.
    if (it == send_.end()) {
      if (!KnownStreamLocked(f.stream_id)) return Fail(ProtoErr("window for unknown stream"));
      return DrainLocked(f.payload.size());
    }
    SendState& s = *it->second;
    if (f.request_id != s.root) return Fail(ProtoErr("stream root mismatch"));
    uint64_t add = w.credit_bytes.v;
    uint64_t window = static_cast<uint64_t>(limits_.stream_window_bytes);
    // Compares by subtraction so that a huge credit cannot overflow a sum. With a window of 100
    // and 60 unused, at most 40 more is accepted; the total granted may not pass the stream's
    // size.
    if (s.credit > window || add > window - s.credit || s.granted > s.size || add > s.size - s.granted)
      return Fail(ProtoErr("credit beyond window or size"));
    s.credit += add;
    s.granted += add;
    // Handed-over content has no writer waiting for credit: waking every
    // waiter (the call's caller among them) would only cost a wake-up.
    if (s.handed_off != s.handed.size()) {
      handed = it->second;
    } else {
      SignalLocked();
    }
  }
  // Handed-over content goes out from here, without waking its owner; a
  // failed write has ended the connection already.
  if (handed) (void)FlushHanded(handed);
  return Ok();
}

Status Conn::OnData(Frame f) {
  base::MutexLock l(mu_);
  auto it = recv_.find(f.stream_id);
  if (it == recv_.end()) {
    if (send_.count(f.stream_id)) return Fail(ProtoErr("data on a stream this side sends"));
    if (!KnownStreamLocked(f.stream_id)) return Fail(ProtoErr("data for unknown stream"));
    return DrainLocked(f.payload.size());
  }
  RecvState& s = *it->second;
  if (f.request_id != s.root) return Fail(ProtoErr("stream root mismatch"));
  uint64_t n = f.payload.size();
  // With 64 bytes granted and 60 received, a frame of 5 is refused. This keeps buffered data
  // within the booked budget.
  if (s.ended || s.failure || n > s.granted - s.received || s.received + n > s.size)
    return Fail(ProtoErr("data beyond granted credit"));
  s.received += n;
  s.buffered += n;
  s.buf.push_back(std::move(f.payload));
  SignalLocked();
  return Ok();
}

Status Conn::OnEnd(Frame f) {
  EndMsg e;
  if (auto st = Decode(f.payload, e); !st) return st;
  base::MutexLock l(mu_);
  auto it = recv_.find(f.stream_id);
  if (it == recv_.end()) {
    if (KnownStreamLocked(f.stream_id) && !send_.count(f.stream_id)) return DrainLocked(f.payload.size());
    return Fail(ProtoErr("end for unknown stream"));
  }
  RecvState& s = *it->second;
  // END is valid only once every announced byte has arrived, so a reader that sees the end has had
  // the full content.
  if (f.request_id != s.root || !e.ok || s.ended || e.size.v != s.size || s.received != s.size)
    return Fail(ProtoErr("stream ended with the wrong size"));
  s.ended = true;
  SignalLocked();
  return Ok();
}

}  // namespace kivo::rpc
