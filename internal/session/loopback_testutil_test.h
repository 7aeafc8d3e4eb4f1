// A loopback carrier for the session protocol's tests: devices on one
// in-memory network, each with a Transport whose connections are pairs of
// byte queues, and faults to inject per connection (writes that stall, are
// dropped or arrive late; dials that are refused; a start that fails or
// hangs). Deadlines and delays are measured on the clock the network is
// built with, so a FakeClock drives every time-out without sleeping.
//
// Thread-safety: everything may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/runtime/clock.h"
#include "internal/session/transport.h"
#include "internal/wire/stream.h"

namespace kivo::session::testing {

struct Faults {
  std::atomic<bool> stall{false};     // writes block until their deadline or a close
  std::atomic<bool> drop{false};      // writes succeed and vanish
  std::atomic<int64_t> delay_ns{0};   // written bytes become readable this much later
  // Reads and stalled writes waiting with a deadline right now (so a test
  // knows the deadline is set before it moves the clock).
  std::atomic<int> deadline_waits{0};
  // Reads that have begun such a wait, ever: a test that moves the clock
  // can tell the reader has taken what became readable and waits again.
  std::atomic<int> deadline_wait_entries{0};
};

namespace detail {

// Both directions of one connection under one lock.
struct Pair {
  explicit Pair(runtime::Clock& c) : clock(c) {}
  runtime::Clock& clock;
  std::mutex mu;
  std::condition_variable cv;
  struct Chunk {
    runtime::TimePoint at;
    std::string bytes;
  };
  std::deque<Chunk> to[2];  // to[i]: bytes waiting for side i
  bool closed[2] = {false, false};

  // Waits until `ready` holds, or `deadline` (on the clock) passes, or the
  // clock reaches `wake_at`; false on the deadline.
  template <class Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& l, Pred ready, std::optional<runtime::TimePoint> deadline,
                  std::optional<runtime::TimePoint> wake_at, const std::shared_ptr<Pair>& self) {
    while (!ready()) {
      const auto now = clock.Now();
      if (deadline && now >= *deadline) return false;
      std::optional<runtime::TimePoint> next = deadline;
      if (wake_at && (!next || *wake_at < *next)) next = wake_at;
      if (wake_at && now >= *wake_at) return true;
      std::shared_ptr<runtime::Timer> t;
      if (next) {
        std::weak_ptr<Pair> w = self;
        l.unlock();
        t = clock.AfterFunc(*next - now, [w] {
          if (auto p = w.lock()) {
            std::lock_guard<std::mutex> g(p->mu);
            p->cv.notify_all();
          }
        });
        l.lock();
      }
      if (!ready() && !(deadline && clock.Now() >= *deadline) && !(wake_at && clock.Now() >= *wake_at)) {
        // Real time bounds each wait so a fake clock that is advanced
        // between our check and the wait is still seen.
        cv.wait_for(l, std::chrono::milliseconds(5));
      }
      if (t) t->Stop();
    }
    return true;
  }
};

}  // namespace detail

class LoopConn final : public Conn {
 public:
  LoopConn(std::shared_ptr<detail::Pair> p, int side, std::shared_ptr<Faults> f)
      : p_(std::move(p)), side_(side), faults_(std::move(f)) {}
  ~LoopConn() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint> deadline) override {
    if (buf.empty()) return 0;
    std::unique_lock<std::mutex> l(p_->mu);
    auto& in = p_->to[side_];
    for (;;) {
      if (p_->closed[side_]) return Fail(kNetClosed);
      if (!in.empty() && in.front().at <= p_->clock.Now()) break;
      if (in.empty() && p_->closed[1 - side_]) return Fail(wire::kEOF);
      std::optional<runtime::TimePoint> wake;
      if (!in.empty()) wake = in.front().at;
      if (deadline) faults_->deadline_waits++, faults_->deadline_wait_entries++;
      const bool ok = p_->WaitLocked(
          l,
          [&] {
            return p_->closed[side_] || (!in.empty() && in.front().at <= p_->clock.Now()) ||
                   (in.empty() && p_->closed[1 - side_]);
          },
          deadline, wake, p_);
      if (deadline) faults_->deadline_waits--;
      if (!ok) return Fail(kNetTimeout);
    }
    auto& c = in.front();
    const size_t n = std::min(buf.size(), c.bytes.size());
    std::memcpy(buf.data(), c.bytes.data(), n);
    c.bytes.erase(0, n);
    if (c.bytes.empty()) in.pop_front();
    return n;
  }

  Status Write(std::span<const uint8_t> data, std::optional<runtime::TimePoint> deadline) override {
    std::unique_lock<std::mutex> l(p_->mu);
    if (p_->closed[side_]) return Fail(kNetClosed);
    if (p_->closed[1 - side_]) return Fail(Error::Of(kNetError).Wrap("broken pipe"));
    if (faults_->stall.load()) {
      if (deadline) faults_->deadline_waits++;
      const bool ok = p_->WaitLocked(
          l, [&] { return p_->closed[side_] || p_->closed[1 - side_] || !faults_->stall.load(); }, deadline,
          std::nullopt, p_);
      if (deadline) faults_->deadline_waits--;
      if (!ok) return Fail(kNetTimeout);
      if (p_->closed[side_]) return Fail(kNetClosed);
      if (p_->closed[1 - side_]) return Fail(Error::Of(kNetError).Wrap("broken pipe"));
    }
    if (faults_->drop.load() || data.empty()) return Ok();
    p_->to[1 - side_].push_back(
        {p_->clock.Now() + std::chrono::nanoseconds(faults_->delay_ns.load()),
         std::string(reinterpret_cast<const char*>(data.data()), data.size())});
    p_->cv.notify_all();
    return Ok();
  }

  Status Close() override {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->closed[side_] = true;
    p_->cv.notify_all();
    return Ok();
  }

  Faults& faults() { return *faults_; }

 private:
  std::shared_ptr<detail::Pair> p_;
  int side_;
  std::shared_ptr<Faults> faults_;
};

// Both ends of a fresh connection.
inline std::pair<std::unique_ptr<LoopConn>, std::unique_ptr<LoopConn>> MakePipe(
    runtime::Clock& clock, std::shared_ptr<Faults> a_faults = std::make_shared<Faults>(),
    std::shared_ptr<Faults> b_faults = std::make_shared<Faults>()) {
  auto p = std::make_shared<detail::Pair>(clock);
  return {std::make_unique<LoopConn>(p, 0, std::move(a_faults)), std::make_unique<LoopConn>(p, 1, std::move(b_faults))};
}

class LoopListener;

// The in-memory network: addresses to listeners.
class LoopNet {
 public:
  explicit LoopNet(runtime::Clock& clock) : clock_(clock) {}
  runtime::Clock& clock() { return clock_; }

  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Conn>> pending;
    bool closed = false;
  };
  void Register(const std::string& addr, std::shared_ptr<Queue> q) {
    std::lock_guard<std::mutex> g(mu_);
    listeners_[addr] = std::move(q);
  }
  std::shared_ptr<Queue> Find(const std::string& addr) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = listeners_.find(addr);
    return it == listeners_.end() ? nullptr : it->second;
  }

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Queue>> listeners_;
};

class LoopListener final : public Listener {
 public:
  explicit LoopListener(std::shared_ptr<LoopNet::Queue> q) : q_(std::move(q)) {}
  ~LoopListener() override { (void)Close(); }
  Result<std::unique_ptr<Conn>> Accept() override {
    std::unique_lock<std::mutex> l(q_->mu);
    q_->cv.wait(l, [&] { return q_->closed || !q_->pending.empty(); });
    if (q_->closed) return Fail(kNetClosed);
    auto c = std::move(q_->pending.front());
    q_->pending.pop_front();
    return c;
  }
  Status Close() override {
    std::lock_guard<std::mutex> g(q_->mu);
    q_->closed = true;
    q_->pending.clear();
    q_->cv.notify_all();
    return Ok();
  }

 private:
  std::shared_ptr<LoopNet::Queue> q_;
};

// One device's carrier. Addresses are "loop-" followed by a name.
class LoopTransport final : public Transport, public PathReporter {
 public:
  LoopTransport(LoopNet& net, std::string addr) : net_(net), addr_(std::move(addr)) {}

  // Faults given to the next connections this device dials or accepts.
  std::shared_ptr<Faults> conn_faults = std::make_shared<Faults>();
  // Faults given to the far (accepted) end of the connections it dials.
  std::shared_ptr<Faults> remote_faults = std::make_shared<Faults>();
  std::atomic<bool> refuse_dials{false};
  std::atomic<bool> fail_start{false};
  std::atomic<int> starts{0}, dials{0}, closes{0};
  std::string path = "direct";

  // While held, a dial waits (already counted in `dials`) until released
  // or its context ends: two devices whose dials are held until both have
  // dialled make their dials cross for certain.
  void HoldDials() {
    std::lock_guard<std::mutex> g(hold_mu_);
    held_ = true;
  }
  void ReleaseDials() {
    {
      std::lock_guard<std::mutex> g(hold_mu_);
      held_ = false;
    }
    hold_cv_.notify_all();
  }

  std::string Addr() override { return started_.load() ? addr_ : ""; }
  Result<std::vector<uint8_t>> Binding(std::string_view addr) override {
    if (!addr.starts_with("loop-")) return Fail(kInvalidPeerAddress);
    std::string b = "binding:" + std::string(addr);
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  Status Close() override {
    closes++;
    return Ok();
  }
  Result<std::unique_ptr<Conn>> Dial(const runtime::Context& ctx, std::string_view addr) override {
    dials++;
    {
      auto ended = ctx.OnDone([this] {
        { std::lock_guard<std::mutex> g(hold_mu_); }
        hold_cv_.notify_all();
      });
      std::unique_lock<std::mutex> l(hold_mu_);
      hold_cv_.wait(l, [&] { return !held_ || ctx.Done(); });
    }
    if (!addr.starts_with("loop-")) return Fail(kInvalidPeerAddress);
    if (refuse_dials.load()) return Fail(Error::Of(kNetError).Wrap("connection refused"));
    if (ctx.Done()) return Fail(*ctx.Err());
    auto q = net_.Find(std::string(addr));
    if (!q) return Fail(Error::Of(kNetError).Wrap("connection refused"));
    auto [mine, theirs] = MakePipe(net_.clock(), conn_faults, remote_faults);
    {
      std::lock_guard<std::mutex> g(q->mu);
      if (q->closed) return Fail(Error::Of(kNetError).Wrap("connection refused"));
      q->pending.push_back(std::move(theirs));
      q->cv.notify_all();
    }
    return std::unique_ptr<Conn>(std::move(mine));
  }
  Result<std::unique_ptr<Listener>> Listen(const runtime::Context&) override {
    if (!started_.load()) return Fail(Error::New("listen: transport not started"));
    auto q = std::make_shared<LoopNet::Queue>();
    net_.Register(addr_, q);
    return std::unique_ptr<Listener>(std::make_unique<LoopListener>(q));
  }
  Status Start() override {
    starts++;
    if (fail_start.load()) return Fail(Error::New("start: no network"));
    started_ = true;
    return Ok();
  }

  std::string Path(const Conn&, bool) override { return path; }
  std::string ProbePath(const runtime::Context&, const Conn&, bool) override { return path; }
  std::function<std::string(const Conn&, bool)> PathSnapshot() override {
    return [p = path](const Conn&, bool) { return p; };
  }

 private:
  LoopNet& net_;
  std::string addr_;
  std::atomic<bool> started_{false};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool held_ = false;
};

}  // namespace kivo::session::testing
