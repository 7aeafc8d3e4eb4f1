// FakeRendezvous: a pairing-code rendezvous service on loopback for tests.
// It keeps tickets under codes the way the real one does (create, resolve,
// consume) and answers whatever a test sets instead.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/gcc_warnings.h"
#include "internal/base/mutex.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/runtime/clock.h"

namespace kivo::rendezvous::testing {

using relayclient::testrelay::Reply;
using relayclient::testrelay::Seen;

// A rendezvous service on loopback: it keeps tickets under codes the way
// the real one does, and answers whatever a test sets instead.
class FakeRendezvous {
 public:
  explicit FakeRendezvous(runtime::Clock& clock) : clock_(clock) {
    relay_.SetInject([this](const Seen& s) -> std::optional<Reply> { return Answer(s); });
  }
  std::string URL() const { return relay_.Origin(); }
  // Every later request gets this answer.
  void Set(Reply r) {
    base::MutexLock l(mu_);
    forced_ = std::move(r);
  }
  std::vector<Seen> Requests() const { return relay_.Requests(); }
  // The codes consumed so far, in order.
  std::vector<std::string> Consumed() const {
    base::MutexLock l(mu_);
    return consumed_;
  }
  // The ticket text registered under a code ("" when none).
  std::string TicketOf(const std::string& code) const {
    base::MutexLock l(mu_);
    auto it = tickets_.find(code);
    return it == tickets_.end() ? std::string() : it->second;
  }
  int64_t lifetime_ms = 300'000;

 private:
  std::optional<Reply> Answer(const Seen& s) {
    base::MutexLock l(mu_);
    if (forced_) return *forced_;
    auto req = nlohmann::json::parse(s.body, nullptr, false);
    if (s.method != "POST" || !req.is_object()) return Reply{400, {}, "{}"};
    if (s.target == "/v1/web-pairings") {
      std::string code = std::to_string(100000 + next_++);
      // GCC 12 takes the inlined copy of the inserted literal for an overlapping one.
      KIVO_GCC_IGNORE("-Wrestrict")
      code.insert(3, "-");
      KIVO_GCC_RESTORE
      tickets_[code] = req.value("ticket", "");
      nlohmann::json a = {{"code", code}, {"expiresAtMs", clock_.NowMs() + lifetime_ms}};
      return Reply{200, {{"Content-Type", "application/json"}}, a.dump()};
    }
    auto it = tickets_.find(req.value("code", ""));
    if (s.target == "/v1/web-pairings/resolve") {
      if (it == tickets_.end()) return Reply{404, {}, R"({"error":"not_found"})"};
      return Reply{200, {{"Content-Type", "application/json"}}, nlohmann::json{{"ticket", it->second}}.dump()};
    }
    if (s.target == "/v1/web-pairings/consume") {
      if (it == tickets_.end()) return Reply{404, {}, "{}"};
      consumed_.push_back(it->first);
      tickets_.erase(it);
      return Reply{200, {}, "{}"};
    }
    return Reply{404, {}, "{}"};
  }

  runtime::Clock& clock_;
  mutable base::Mutex mu_;
  std::optional<Reply> forced_ GUARDED_BY(mu_);
  std::map<std::string, std::string> tickets_ GUARDED_BY(mu_);
  std::vector<std::string> consumed_ GUARDED_BY(mu_);
  int next_ GUARDED_BY(mu_) = 23456;
  relayclient::testrelay::Relay relay_;  // last: stops before the state it answers from goes
};

}  // namespace kivo::rendezvous::testing
