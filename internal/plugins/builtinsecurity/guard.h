// The sensitive-content guard, the built-in processor "builtin.security" of
// the guard stage: it asks the detector about every captured clip (and
// every received one unless told not to), and on a match keeps the clip
// out of history and sync ("block"), out of sync with a tag
// ("block_sync"), or on this device with a tag and an expiry ("expire");
// it gives the match's category as the audit reason and tells the user
// through the host's notification.
//
// Ownership: the guard owns its detector; the host given to Init must
// outlive Close. Thread-safety: settings and detector are read-only after
// New, so Process may run for several clips at once; Init and Close run
// when no Process call is in progress.
#pragma once

#include <atomic>
#include <memory>

#include "internal/plugins/builtinsecurity/settings.h"
#include "plugin/plugin.h"

namespace kivo::builtinsecurity {

inline constexpr std::string_view kPluginID = "builtin.security";

class Guard final : public plugin::Processor {
 public:
  // Fails with Validate's message or the detector's.
  static Result<std::shared_ptr<Guard>> New(const Settings& settings);

  plugin::Spec GetSpec() const override;
  Status Init(const plugin::Context& ctx, plugin::Host& host, const plugin::Config& config) override;
  Status Start(const plugin::Context& ctx) override;
  Status Close(const plugin::Context& ctx) override;
  Status Process(const plugin::Context& ctx, plugin::ProcessContext& pc) override;

  const Settings& settings() const { return settings_; }

 private:
  Guard(Settings s, std::unique_ptr<Detector> d) : settings_(std::move(s)), detector_(std::move(d)) {}
  const Settings settings_;  // normalised
  const std::unique_ptr<Detector> detector_;
  std::atomic<plugin::Host*> host_{nullptr};
};

// The label a notification gives a category ("API token", "private key", ...).
std::string_view CategoryLabel(std::string_view category);

}  // namespace kivo::builtinsecurity
