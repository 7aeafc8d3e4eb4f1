// Shared fixtures of the engine object's tests: a data directory, options
// that build quickly, and small slot doubles that record what the engine
// asked of them.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"

namespace kivo::engine::testing {

using fsutil::testing::TestDir;

inline runtime::Context Bg() { return runtime::Context::Background(); }

// Options that build quickly; the audit trail goes to the data directory.
inline Options TestOptions(const std::string& data_dir) {
  Options o;
  o.data_dir = data_dir;
  return o;
}

// Plug-ins that provide the named sync backends and load without work.
class BackendPlugins final : public PluginSlot {
 public:
  explicit BackendPlugins(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::vector<std::string> SyncBackendIDs(const std::vector<PluginInstance>&) override { return ids_; }
  Result<std::vector<PluginInstance>> FromLua(const std::vector<LuaPluginSpec>&) override {
    return std::vector<PluginInstance>{};
  }
  Status Load(const runtime::Context&, const std::vector<PluginInstance>&) override { return Ok(); }
  void StartEnrichment(const runtime::Context&) override {}
  void StopEnrichment() override {}
  void NotifyObservers(std::string_view) override {}
  void Close(const runtime::Context&) override {}

 private:
  std::vector<std::string> ids_;
};

// A peer backend that supports runtime generations and counts pushes.
class CountingPeers final : public PeerSlot {
 public:
  bool HasPeerProcessBackend() const override { return true; }
  bool SupportsRuntimeGenerations() const override { return true; }
  void PushState() override { ++pushes; }
  bool Probe(const runtime::Context&, std::string_view) override { return true; }
  void StopLANTransfersLocked(std::string_view id) override { lan_stopped.push_back(std::string(id)); }
  std::atomic<int> pushes{0};
  std::vector<std::string> lan_stopped;
};

// The open descriptors of this process that refer to `path_prefix`.
inline int OpenFilesUnder(const std::string& path_prefix) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* ent = readdir(d)) {
    std::string link = std::string("/proc/self/fd/") + ent->d_name;
    char buf[4096];
    ssize_t len = readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (len <= 0) continue;
    if (std::string(buf, static_cast<size_t>(len)).starts_with(path_prefix)) ++n;
  }
  closedir(d);
  return n;
}

// Reads events until `n` arrived (or the stream fails).
inline std::vector<Event> NextEvents(StateSubscription& sub, size_t n) {
  std::vector<Event> out;
  while (out.size() < n) {
    auto ev = sub.Next(Bg());
    if (!ev) break;
    out.push_back(*ev);
  }
  return out;
}

}  // namespace kivo::engine::testing
