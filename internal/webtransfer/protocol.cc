/*
 * Runs both ends of a transfer. The sending end accepts connections on one thread and checks each
 * hello on a thread of its own; the first valid pull is admitted and gets the offer, the data and
 * a done frame, while a reader thread listens for the receiver's single answer. The outcome goes
 * into a first-wins slot on which the calling thread waits before it closes and joins everything.
 * The receiving end is one sequential exchange on the caller's thread, ending in a receipt once
 * the digests are compared.
 */
#include <condition_variable>
#include <thread>

#include "internal/base/mutex.h"
#include <nlohmann/json.hpp>

#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/webtransfer/frame_internal.h"

namespace kivo::webtransfer {
namespace {

using Clock = std::chrono::steady_clock;

runtime::TimePoint In(runtime::Duration d) { return runtime::SystemClock().Now() + d; }

// The cause is chained beneath kErrConnectionLost, so Error::Is matches the fixed identity while
// the text still shows what the stream reported.
Error Lost(const Error& cause) {
  return Error::New("webtransfer: connection lost: " + cause.Text()).WithCause(Error::Of(kErrConnectionLost).WithCause(cause));
}

Error WrapRead(const Error& e) {
  // A malformed frame means the peer broke the protocol. Any other read failure, a clean end of
  // stream included, counts as a lost connection.
  if (e.Is(kErrMalformed)) return Error::Of(kErrProtocol);
  return Lost(e);
}

std::string Control(const nlohmann::json& j) { return j.dump(); }  // keys in byte order

// Half-closes, then discards input until the peer ends its side, so the last frame sent is not cut
// off by an early close. The deadline is computed once and bounds the whole loop, not each read.
void Drain(Stream& s) {
  (void)s.CloseWrite();
  const auto deadline = In(TestLimits().drain);
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = s.Read(buf, deadline);
    if (!n || *n == 0) return;
  }
}

// One-value queue: the first value offered wins, the rest are dropped.
template <class T>
class Slot {
 public:
  void Offer(T v) {
    base::MutexLock l(mu_);
    if (v_) return;
    v_ = std::move(v);
    cv_.SignalAll();
  }
  std::optional<T> Poll() {
    base::MutexLock l(mu_);
    return v_;
  }
  // Waits up to `d` for a value.
  std::optional<T> WaitFor(runtime::Duration d) {
    base::MutexLock l(mu_);
    const auto until = Clock::now() + d;
    while (!v_ && Clock::now() < until) cv_.WaitUntil(mu_, until);
    return v_;
  }
  // Taking the lock keeps the wake-up from falling between the check of the stop condition and the
  // wait in WaitUntil, where it would be lost.
  void Signal() {
    base::MutexLock l(mu_);
    cv_.SignalAll();
  }
  // Waits until a value arrives or `stop` holds (checked when signalled).
  template <class F>
  std::optional<T> WaitUntil(F stop) {
    base::MutexLock l(mu_);
    while (!v_ && !stop()) cv_.Wait(mu_);
    return v_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<T> v_ GUARDED_BY(mu_);
};

struct Verdict {
  Frame frame;
  // Set when the read itself failed; the frame is then only a default value.
  std::optional<Error> err;
};

Error VerdictError(const Verdict& v) {
  if (v.err) return WrapRead(*v.err);
  switch (v.frame.type) {
    case kBusy:
      return Error::Of(kErrBusy);
    case kReject:
      return Error::Of(kErrRejected);
    case kCancel:
      return Error::Of(kErrCancelled);
    default:
      // Also reached by a receipt that arrives before the sender has finished, and by types that
      // make no sense as an answer.
      return Error::Of(kErrProtocol);
  }
}

class Sender {
 public:
  Sender(const std::string& token, const std::vector<Item>& items, const Offer& offer, const Events& events)
      : token_(token), items_(items), offer_(offer), events_(events) {}

  Status Run(const runtime::Context& ctx, Listener& l) {
    std::thread accept([&] { base::NameThread("web-accept"); acceptLoop(l); });
    auto reg = ctx.OnDone([this] { done_.Signal(); });
    auto out = done_.WaitUntil([&] { return ctx.Done(); });
    // The outcome is fixed here. The closing below makes Accept and the connection threads fail
    // too, but what they offer afterwards no longer counts.
    Status result = out ? *out : Status(Fail(*ctx.Err()));
    {
      base::MutexLock lk(mu_);
      // Set under the lock that acceptLoop takes before it adds a connection, so one accepted
      // later is closed there instead of being served.
      stopping_ = true;
      for (auto& c : conns_) c->Close();
    }
    l.Close();
    // Joined before the threads are collected, so none can be added after the swap. The connection
    // threads are then joined without the lock, which they may still need to finish.
    accept.join();
    std::vector<std::thread> threads;
    {
      base::MutexLock lk(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    return result;
  }

 private:
  void acceptLoop(Listener& l) {
    for (;;) {
      auto c = l.Accept();
      if (!c) {
        done_.Offer(Fail(c.error()));
        return;
      }
      std::shared_ptr<Stream> s(std::move(*c));
      base::MutexLock lk(mu_);
      if (stopping_) {
        s->Close();
        return;
      }
      conns_.push_back(s);
      threads_.emplace_back([this, s] { base::NameThread("web-serve"); serve(*s); });
    }
  }

  void serve(Stream& c) {
    struct Closer {
      Stream& c;
      ~Closer() { c.Close(); }
    } closer{c};
    auto f = ReadFrame(c, In(TestLimits().hello));
    if (!f || f->type != kHello) return;
    auto hello = DecodeControl(f->payload);
    if (!hello) return;
    auto v = hello->find("v");
    // Compared as a double so that 1 and 1.0 both pass; the string "1" does not.
    if (v == hello->end() || !v->is_number() || v->get<double>() != 1.0) return;
    std::string k;
    if (auto it = hello->find("k"); it != hello->end()) {
      if (!it->is_string()) return;
      k = it->get<std::string>();
    }
    if (k.size() != token_.size() || !cryptoutil::ConstantTimeEqual(k, token_)) return;
    const auto role = hello->find("role");
    const bool pull = role != hello->end() && role->is_string() && role->get<std::string>() == "pull";
    bool admitted = false;
    {
      base::MutexLock lk(mu_);
      // The state leaves empty once and never returns to it, so a failed transfer is not offered
      // to a second receiver. A valid token with another role also ends up busy.
      if (pull && state_.empty()) {
        state_ = "sending";
        admitted = true;
      }
    }
    if (!admitted) {
      (void)WriteFrame(c, kBusy, "");
      return;
    }
    if (events_.started) events_.started(offer_.total);
    Slot<Verdict> verdict;
    std::thread reader;
    Status st = send(c, verdict, reader);
    if (!st) {
      (void)WriteFrame(c, kCancel, "");
      // Closing releases the reader from its blocked read. It must be joined before returning
      // because it refers to the stream and to the verdict on this stack.
      c.Close();
      if (reader.joinable()) reader.join();
      done_.Offer(std::move(st));
      return;
    }
    if (reader.joinable()) reader.join();  // it has read the receipt
    {
      base::MutexLock lk(mu_);
      state_ = "delivered";
    }
    // Comes before the outcome is offered, since Run closes every connection as soon as it has
    // one.
    Drain(c);
    done_.Offer(Ok());
  }

  Status send(Stream& c, Slot<Verdict>& verdict, std::thread& reader) {
    if (auto st = WriteFrame(c, kOffer, EncodeOffer(offer_)); !st) return Fail(Lost(st.error()));
    reader = std::thread([&c, &verdict] {
      base::NameThread("web-read");
      auto f = ReadFrame(c, std::nullopt);
      if (f) {
        verdict.Offer(Verdict{std::move(*f), std::nullopt});
      } else {
        verdict.Offer(Verdict{{}, f.error()});
      }
    });
    // The data follows the offer without waiting for an answer, so a
    // receiver that refuses closes its end with data unread, right after
    // saying why; a write then fails, and what the receiver said, read by
    // the reader, is the transfer's end rather than the lost connection.
    auto failedWrite = [&verdict](const Error& e) -> Status {
      if (auto v = verdict.WaitFor(TestLimits().after_failed_write)) return Fail(VerdictError(*v));
      return Fail(Lost(e));
    };
    int64_t sent = 0;
    std::string buf;
    buf.reserve(5 + kChunk);
    for (const auto& it : items_) {
      for (size_t off = 0; off < it.data.size(); off += kChunk) {
        // Any answer this early ends the transfer, so a refusal stops the sending at the next
        // chunk rather than after all the data.
        if (auto v = verdict.Poll()) return Fail(VerdictError(*v));
        const std::string_view chunk = std::string_view(it.data).substr(off, kChunk);
        if (auto st = WriteFrame(c, kData, chunk); !st) return failedWrite(st.error());
        sent += static_cast<int64_t>(chunk.size());
      }
    }
    if (auto st = WriteFrame(c, kDone, Control({{"transferId", offer_.transfer_id}})); !st) {
      return failedWrite(st.error());
    }
    auto v = verdict.WaitFor(TestLimits().answer);
    if (!v) return Fail(kErrReceiverTimeout);
    if (v->err || v->frame.type != kReceipt) return Fail(VerdictError(*v));
    auto r = DecodeControl(v->frame.payload);
    if (!r) return Fail(kErrProtocol);
    auto id = r->find("transferId");
    // The receipt must name this transfer, and the bytes sent must add up to the announced total.
    if (id == r->end() || !id->is_string() || id->get<std::string>() != offer_.transfer_id || sent != offer_.total) {
      return Fail(kErrProtocol);
    }
    auto ok = r->find("ok");
    if (ok != r->end() && ok->is_boolean() && ok->get<bool>()) return Ok();
    return Fail(kErrIntegrity);
  }

  // Borrowed from the caller and read by the connection threads; Run joins those threads before it
  // returns.
  const std::string& token_;
  const std::vector<Item>& items_;
  const Offer& offer_;
  const Events& events_;
  Slot<Status> done_;
  base::Mutex mu_;
  std::string state_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Stream>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

Result<Pulled> PullOnce(Stream& s, const std::string& token, const Accept& accept) {
  if (auto st = WriteFrame(s, kHello, Control({{"k", token}, {"role", "pull"}, {"v", 1}})); !st) {
    return Fail(Lost(st.error()));
  }
  const auto frame = TestLimits().frame;
  auto f = ReadFrame(s, In(frame));
  if (!f) return Fail(WrapRead(f.error()));
  // Instead of an offer the sender may say busy or cancel, which VerdictError maps to the matching
  // error.
  if (f->type != kOffer) return Fail(VerdictError(Verdict{*f, std::nullopt}));
  auto offer = DecodeOffer(f->payload);
  if (!offer || !ValidOffer(*offer)) return Fail(kErrProtocol);
  if (offer->total > kMaxTotal) {
    (void)WriteFrame(s, kReject, Control({{"reason", "too-large"}}));
    return Fail(kErrTooLarge);
  }
  if (auto st = accept(offer->transfer_id, offer->items, offer->total); !st) {
    (void)WriteFrame(s, kReject, Control({{"reason", "rejected"}}));
    return Fail(st.error());
  }
  Pulled out;
  out.buffer.resize(static_cast<size_t>(offer->total));
  size_t got = 0;
  for (;;) {
    auto h = ReadHeader(s, In(frame));
    if (!h) return Fail(WrapRead(h.error()));
    auto [type, len] = *h;
    if (type == kData) {
      // Checked before reading, as the payload goes straight into the buffer. With a total of 2
      // and nothing received, a frame of 3 fails because 3 > 2. The subtraction cannot wrap, since
      // got never passes the buffer's size.
      if (len > out.buffer.size() - got) return Fail(kErrProtocol);
      auto into = std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.buffer.data()) + got, len);
      if (auto st = ReadPayload(s, into, In(frame)); !st) return Fail(WrapRead(st.error()));
      got += len;
      continue;
    }
    std::string payload(len, '\0');
    if (auto st = ReadPayload(s, {reinterpret_cast<uint8_t*>(payload.data()), len}, In(frame)); !st) {
      return Fail(WrapRead(st.error()));
    }
    if (type == kCancel) return Fail(kErrCancelled);
    if (type != kDone) return Fail(kErrProtocol);
    auto done = DecodeControl(payload);
    if (!done) return Fail(kErrProtocol);
    auto id = done->find("transferId");
    if (id == done->end() || !id->is_string() || id->get<std::string>() != offer->transfer_id ||
        got != out.buffer.size()) {
      return Fail(kErrProtocol);
    }
    out.items = std::move(offer->items);
    bool all = true;
    for (size_t i = 0; i < out.items.size(); ++i) {
      all = all && cryptoutil::Sha256Hex(out.Data(i)) == out.items[i].sha256;
    }
    // The receipt is sent even when a digest differs, so that the sender learns of the failure as
    // well.
    if (auto st = WriteFrame(s, kReceipt, Control({{"ok", all}, {"transferId", offer->transfer_id}})); !st) {
      return Fail(Lost(st.error()));
    }
    if (!all) return Fail(kErrIntegrity);
    return out;
  }
}

}  // namespace

Status Serve(const runtime::Context& ctx, Listener& l, const std::string& token, const std::vector<Item>& items,
             const Offer& offer, const Events& events) {
  Sender s(token, items, offer, events);
  return s.Run(ctx, l);
}

Result<Pulled> Pull(const runtime::Context& ctx, Stream& s, const std::string& token, const Accept& accept) {
  // Closing the stream is the only way to interrupt a blocked read or write.
  auto reg = ctx.OnDone([&s] { s.Close(); });
  auto got = PullOnce(s, token, accept);
  if (!got) {
    // An ended context has closed the stream, so its error replaces the read or write failure that
    // this caused, and no cancel is sent.
    if (ctx.Done()) return Fail(*ctx.Err());
    (void)WriteFrame(s, kCancel, "");
    return Fail(got.error());
  }
  Drain(s);
  return got;
}

}  // namespace kivo::webtransfer
