// The plug-in workspace tests' stand-in for the service's plug-in routes.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "internal/localapi/client.h"

namespace kivo::desktopui::testing {

// Answers plug-in routes the stand-ins leave unanswered (404) with the
// replies set here; the inner transport logs, holds and refuses first.
class PluginCalls : public api::Transport {
 public:
  explicit PluginCalls(std::shared_ptr<api::Transport> inner) : inner_(std::move(inner)) {}
  // The reply to "METHOD target" (200).
  void Reply(std::string line, nlohmann::json body) {
    std::lock_guard l(mu_);
    replies_[std::move(line)] = std::move(body);
  }

  Result<std::unique_ptr<api::Response>> RoundTrip(const runtime::Context& ctx, const api::Request& req) override {
    auto r = inner_->RoundTrip(ctx, req);
    if (!r || (*r)->status() != 404) return r;
    std::lock_guard l(mu_);
    auto it = replies_.find(req.method + " " + req.target);
    if (it == replies_.end()) return r;
    return CannedJson(200, it->second);
  }

 private:
  std::shared_ptr<api::Transport> inner_;
  std::mutex mu_;
  std::map<std::string, nlohmann::json> replies_;
};

}  // namespace kivo::desktopui::testing
