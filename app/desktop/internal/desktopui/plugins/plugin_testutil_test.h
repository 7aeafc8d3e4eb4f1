// The plug-in workspace tests' stand-in for the service's plug-in routes.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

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
    return std::unique_ptr<api::Response>(std::make_unique<Body>(it->second.dump()));
  }

 private:
  class Body : public api::Response {
   public:
    explicit Body(std::string body) : body_(std::move(body)) {
      status_ = 200;
      reason_ = "OK";
      content_length_ = static_cast<int64_t>(body_.size());
      fields_.push_back({"Content-Type", "application/json"});
    }
    Result<size_t> Read(char* dst, size_t n) override {
      size_t k = std::min(n, body_.size() - pos_);
      std::memcpy(dst, body_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    std::optional<std::string> Trailer(std::string_view) const override { return std::nullopt; }
    void Close() override {}

   private:
    std::string body_;
    size_t pos_ = 0;
  };
  std::shared_ptr<api::Transport> inner_;
  std::mutex mu_;
  std::map<std::string, nlohmann::json> replies_;
};

}  // namespace kivo::desktopui::testing
