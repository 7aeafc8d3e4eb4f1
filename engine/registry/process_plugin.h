// What the registry needs of an external plug-in object beyond the plug-in
// contract: the description it was made from (to restart a previous
// version), its run state, and a relaunch after its process host gave up.
//
// ProxyPlugin is that object over the process host's Proxy. NewProxyPlugin
// gives it the contract interfaces its declaration chose (processor,
// actor, observer, enricher, an external-channel sync backend or a peer
// transport), so the registry loads an external plug-in exactly like a
// built-in one. (The registry itself still refuses peer transports: the
// engine's peer host side is not built.)
//
// Thread-safety: as the Proxy; the recorded configuration has its own lock.
#pragma once

#include <memory>
#include <string>

#include "internal/base/mutex.h"
#include "internal/pluginproc/mixins.h"
#include "internal/pluginproc/proxy.h"

namespace kivo::engine::registry {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual pluginproc::ProcSpec ReplacementSpec() const = 0;
  virtual pluginproc::Options ReplacementOptions() const = 0;
  virtual plugin::Config ReplacementConfig() const = 0;
  // "running", "restarting", "unavailable" or "stopped".
  virtual std::string RuntimeStatus() const = 0;
  virtual Status Restart(const runtime::Context& ctx) = 0;
};

class ProxyPlugin : public virtual pluginproc::ProxyHolder, public ProcessControl {
 public:
  ProxyPlugin(pluginproc::ProcSpec spec, pluginproc::Options opts)
      : proxy_(std::make_shared<pluginproc::Proxy>(std::move(spec), std::move(opts))) {}

  Status Init(const runtime::Context& ctx, plugin::Host& host, const plugin::Config& config) override {
    {
      base::MutexLock l(mu_);
      config_ = config;
    }
    return proxy_->Init(ctx, host, config);
  }
  Status Start(const runtime::Context& ctx) override { return proxy_->Start(ctx); }
  Status Close(const runtime::Context& ctx) override { return proxy_->Close(ctx); }
  plugin::Spec GetSpec() const override { return proxy_->GetSpec(); }

  pluginproc::ProcSpec ReplacementSpec() const override { return proxy_->spec(); }
  pluginproc::Options ReplacementOptions() const override { return proxy_->options(); }
  plugin::Config ReplacementConfig() const override {
    base::MutexLock l(mu_);
    return config_;
  }
  std::string RuntimeStatus() const override { return proxy_->RuntimeStatus(); }
  Status Restart(const runtime::Context& ctx) override { return proxy_->Restart(ctx); }

  pluginproc::Proxy& proxy() const override { return *proxy_; }

 private:
  std::shared_ptr<pluginproc::Proxy> proxy_;
  mutable base::Mutex mu_;
  plugin::Config config_ GUARDED_BY(mu_);
};

// A ProxyPlugin with the capability interfaces of its declaration.
inline std::shared_ptr<ProxyPlugin> NewProxyPlugin(pluginproc::ProcSpec spec, pluginproc::Options opts) {
  plugin::Spec expected = spec.expected;
  return pluginproc::Compose<ProxyPlugin>(expected, std::move(spec), std::move(opts));
}

}  // namespace kivo::engine::registry
