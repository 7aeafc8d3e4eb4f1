// A kivod of this tree on a scratch profile, for the desktop UI
// benchmarks that time a window against a real service: the profile made
// in a fresh folder under /tmp, the service started on its own socket, and
// both gone (the service stopped, the folder removed) whichever way the
// benchmark leaves. A benchmark may instead name a profile of its own
// (a filled one, made beforehand): the service runs on it and stops the
// same way, and the profile is kept. Header-only; included by *_bench.cc
// alone.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/internal/lifecycle/service.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui::bench {

class ScratchService {
 public:
  // Makes /tmp/<name>.XXXXXX and the profile in it (0700); made() says
  // whether that worked.
  explicit ScratchService(std::string_view name) {
    std::string tmpl = "/tmp/" + std::string(name) + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    profile_ = dir_ + "/p";
    std::error_code ec;
    std::filesystem::create_directories(profile_, ec);
    if (ec || ::chmod(profile_.c_str(), 0700) != 0) return;
    socket_ = profile_ + "/kivo.sock";
    made_ = true;
  }
  // The service on the existing profile folder `profile`, which is kept.
  struct NamedProfile {
    std::string path;
  };
  explicit ScratchService(NamedProfile named)
      : profile_(std::move(named.path)), socket_(profile_ + "/kivo.sock"), made_(true) {}
  ~ScratchService() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  ScratchService(const ScratchService&) = delete;
  ScratchService& operator=(const ScratchService&) = delete;

  bool made() const { return made_; }
  // Whether the profile is this object's own, made empty (not a named one).
  bool scratch() const { return !dir_.empty(); }
  const std::string& profile() const { return profile_; }
  const std::string& socket() const { return socket_; }

  // Starts `kivod` on the profile and waits until it answers; false, with
  // the reason on standard error after `who`, when it does not.
  bool Start(const std::string& kivod, std::string_view who) {
    if (!made_) {
      std::fprintf(stderr, "%.*s: no scratch profile\n", static_cast<int>(who.size()), who.data());
      return false;
    }
    auto p = lifecycle::AcquireService(runtime::Context::Background(), profile_, socket_, kivod);
    if (!p || !*p) {
      std::fprintf(stderr, "%.*s: kivod: %s\n", static_cast<int>(who.size()), who.data(),
                   p ? "not owned" : p.error().Text().c_str());
      return false;
    }
    process_ = std::move(*p);
    return true;
  }
  void Stop() {
    if (process_) (void)process_->Stop();
    process_.reset();
  }

 private:
  std::string dir_, profile_, socket_;
  bool made_ = false;
  std::unique_ptr<lifecycle::Process> process_;
};

}  // namespace kivo::desktopui::bench
