// The dispatch host as tests of sync backends and their sends see it: a
// road::BackendHost that records every call in order, answers Register as
// the test scripts, and tells the test of each report as it is made.
//
// Its views by target id follow the dispatch host: a registered target is
// "queued" until a report or receipt gives it another state; its error is
// the last one given, its route and stage the last ones reported.
//
// Thread-safety: every method may be called from any thread (backends
// report from their own tasks). `on_report` is set before the host is
// handed out and runs on the reporting thread with no lock held, so it may
// report to this or another host.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/road/sync_backend.h"
#include "internal/base/mutex.h"

namespace kivo::engine::road::testing {

struct HostCall {
  enum class Kind { kRegister, kReport, kRoute, kReceipt, kProgress };
  Kind kind = Kind::kReport;
  std::vector<TargetKey> keys;  // kRegister
  TargetKey key;                // every other kind
  std::string state;            // kReport, kReceipt
  std::string stage;            // kReceipt, kProgress
  std::string route;            // kRoute
  std::optional<Error> err;     // kReport, kReceipt
  TransferProgress progress;    // kProgress
};

class RecordingBackendHost final : public BackendHost {
 public:
  using Kind = HostCall::Kind;

  // Runs after each report and receipt is recorded.
  std::function<void(const HostCall&)> on_report;

  // Register answers what `answer` says (unset: Ok); only an accepted
  // registration is recorded.
  void ScriptRegister(std::function<Status(const std::vector<TargetKey>&)> answer) {
    base::MutexLock l(mu_);
    register_ = std::move(answer);
  }

  Status Register(const std::vector<TargetKey>& keys) override {
    base::MutexLock l(mu_);
    if (register_) {
      if (Status st = register_(keys); !st) return st;
    }
    HostCall c;
    c.kind = Kind::kRegister;
    c.keys = keys;
    calls_.push_back(std::move(c));
    cv_.SignalAll();
    return Ok();
  }
  void Report(const TargetKey& key, std::string_view state, std::optional<Error> err) override {
    HostCall c;
    c.kind = Kind::kReport;
    c.key = key;
    c.state = std::string(state);
    c.err = std::move(err);
    reported(std::move(c));
  }
  void ReportRoute(const TargetKey& key, std::string_view route) override {
    HostCall c;
    c.kind = Kind::kRoute;
    c.key = key;
    c.route = std::string(route);
    add(std::move(c));
  }
  void ReportReceipt(const TargetKey& key, std::string_view state, std::string_view stage,
                     std::optional<Error> err) override {
    HostCall c;
    c.kind = Kind::kReceipt;
    c.key = key;
    c.state = std::string(state);
    c.stage = std::string(stage);
    c.err = std::move(err);
    reported(std::move(c));
  }
  // What ItemExists answers (tests of a deleted item).
  std::atomic<bool> item_exists{true};
  bool ItemExists() override { return item_exists.load(); }

  void ReportProgress(const TargetKey& key, std::string_view stage, const TransferProgress& p) override {
    HostCall c;
    c.kind = Kind::kProgress;
    c.key = key;
    c.stage = std::string(stage);
    c.progress = p;
    add(std::move(c));
  }

  std::vector<HostCall> Calls() const {
    base::MutexLock l(mu_);
    return calls_;
  }
  std::vector<HostCall> Calls(Kind kind) const {
    std::vector<HostCall> out;
    for (auto& c : Calls()) {
      if (c.kind == kind) out.push_back(std::move(c));
    }
    return out;
  }
  // Every route reported, in order.
  std::vector<std::string> Routes() const {
    std::vector<std::string> out;
    for (const auto& c : Calls(Kind::kRoute)) out.push_back(c.route);
    return out;
  }
  // Reports, routes and receipts, one line each: "<state>[ <code>]",
  // "route <route>", "<state> <stage>".
  std::vector<std::string> Summary() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.kind == Kind::kReport) out.push_back(c.state + (c.err ? " " + std::string(c.err->code()) : ""));
      if (c.kind == Kind::kRoute) out.push_back("route " + c.route);
      if (c.kind == Kind::kReceipt) out.push_back(c.state + " " + c.stage);
    }
    return out;
  }

  // The target's state now ("" before its registration).
  std::string State(const std::string& id) const {
    base::MutexLock l(mu_);
    return stateHeld(id);
  }
  // The target's final state, waiting for it up to `timeout` of real time
  // (a bound against a hung send); its state then when it did not end.
  std::string AwaitFinal(const std::string& id, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    base::MutexLock l(mu_);
    while (!TerminalTargetState(stateHeld(id))) {
      if (!cv_.WaitUntil(mu_, until)) break;
    }
    return stateHeld(id);
  }
  // The last error a report or receipt of the target gave.
  std::optional<Error> Err(const std::string& id) const {
    base::MutexLock l(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->key.id == id && it->err && (it->kind == Kind::kReport || it->kind == Kind::kReceipt)) return it->err;
    }
    return std::nullopt;
  }
  std::string Route(const std::string& id) const { return last(id, Kind::kRoute).route; }
  std::string Stage(const std::string& id) const { return last(id, Kind::kReceipt).stage; }
  TransferProgress Progress(const std::string& id) const { return last(id, Kind::kProgress).progress; }

 private:
  void add(HostCall c) {
    base::MutexLock l(mu_);
    calls_.push_back(std::move(c));
    cv_.SignalAll();
  }
  void reported(HostCall c) {
    if (!on_report) return add(std::move(c));
    add(c);
    on_report(c);
  }
  HostCall last(const std::string& id, Kind kind) const {
    base::MutexLock l(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->kind == kind && it->key.id == id) return *it;
    }
    return {};
  }
  std::string stateHeld(const std::string& id) const REQUIRES(mu_) {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->kind == Kind::kReport || it->kind == Kind::kReceipt) {
        if (it->key.id == id) return it->state;
      } else if (it->kind == Kind::kRegister) {
        for (const auto& k : it->keys) {
          if (k.id == id) return "queued";
        }
      }
    }
    return "";
  }

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::function<Status(const std::vector<TargetKey>&)> register_ GUARDED_BY(mu_);
  std::vector<HostCall> calls_ GUARDED_BY(mu_);
};

}  // namespace kivo::engine::road::testing
