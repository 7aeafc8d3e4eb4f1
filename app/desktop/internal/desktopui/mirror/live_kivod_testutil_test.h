// What the mirror's tests against a real kivod share: a fresh private
// profile for the service, the submission that seeds one text clip, and a
// transport that records every request line on its way to the service.
//
// Thread-safety: RecordingTransport may be used from any thread; the rest
// are plain functions.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/fsutil/test_dir.h"
#include "internal/localapi/client.h"

namespace kivo::desktopui::testing {

// A profile directory the service accepts (owner-only) and its socket.
struct KivodProfile {
  std::string dir;
  std::string socket;
};

// Makes the profile "p" inside the test's directory.
inline KivodProfile NewKivodProfile(const fsutil::testing::TestDir& under) {
  KivodProfile p;
  p.dir = std::filesystem::canonical(under.path()).string() + "/p";
  std::filesystem::create_directories(p.dir);
  ::chmod(p.dir.c_str(), 0700);
  p.socket = p.dir + "/kivo.test.sock";
  return p;
}

// The submission of `text` as a local copy (no sync), under `requestId`.
inline api::SubmitInput LocalTextSubmission(std::string requestId, const std::string& text) {
  api::SubmitInput in;
  in.request_id = std::move(requestId);
  in.local_only = true;
  in.snapshot = api::PlainTextSnapshot(text);
  return in;
}

// Forwards to the real transport and records each request line
// ("METHOD target").
class RecordingTransport : public api::Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<api::Transport> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<api::Response>> RoundTrip(const runtime::Context& ctx, const api::Request& req) override {
    {
      std::lock_guard l(mu_);
      log_.push_back(req.method + " " + req.target);
    }
    return inner_->RoundTrip(ctx, req);
  }
  size_t Count(const std::string& line) const {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count(log_.begin(), log_.end(), line));
  }
  size_t CountPrefix(const std::string& prefix) const {
    std::lock_guard l(mu_);
    return static_cast<size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
  void Clear() {
    std::lock_guard l(mu_);
    log_.clear();
  }
  std::vector<std::string> Log() const {
    std::lock_guard l(mu_);
    return log_;
  }

 private:
  std::shared_ptr<api::Transport> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace kivo::desktopui::testing
