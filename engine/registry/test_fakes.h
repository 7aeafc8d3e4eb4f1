// In-process plug-ins for the registry's tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/registry/plugin_ref.h"
#include "engine/registry/registry.h"
#include "internal/base/mutex.h"
#include "plugin/plugin.h"

namespace kivo::engine::registry::testing {

// A shared record of lifecycle calls: "init:<id>", "start:<id>", "close:<id>".
struct CallLog {
  // Several plug-ins may share one log and be called on different threads, so entries stand in the
  // order in which they got this lock.
  base::Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  void Add(std::string s) {
    base::MutexLock l(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    // The copy is made under the lock, so a test can compare it while plug-ins go on adding.
    base::MutexLock l(mu);
    return calls;
  }
};

// Plugin is a virtual base so that a fake joined with another class that also inherits it
// virtually holds one Plugin, not two.
class Fake : public virtual plugin::Plugin {
 public:
  explicit Fake(plugin::Spec spec, std::shared_ptr<CallLog> log = nullptr) : spec_(std::move(spec)), log_(log) {}
  Status Init(const runtime::Context&, plugin::Host& host, const plugin::Config& cfg) override {
    // Logged before the failure check: a refused Init still leaves its entry, and host() and
    // config are set even then. Start logs its refusals the same way.
    if (log_) log_->Add("init:" + spec_.id);
    host_ = &host;
    config = cfg;
    if (fail_init) return Fail(Error::New("init refused"));
    return Ok();
  }
  Status Start(const runtime::Context&) override {
    if (log_) log_->Add("start:" + spec_.id);
    if (fail_start) return Fail(Error::New("start refused"));
    return Ok();
  }
  Status Close(const runtime::Context&) override {
    if (log_) log_->Add("close:" + spec_.id);
    return Ok();
  }
  plugin::Spec GetSpec() const override { return spec_; }
  // Null until Init has run. The host is borrowed, so it must outlive any use through this
  // pointer.
  plugin::Host* host() const { return host_; }

  // Set these before the call that is to fail; they are plain fields, read without a lock.
  bool fail_init = false, fail_start = false;
  plugin::Config config;

 private:
  plugin::Spec spec_;
  std::shared_ptr<CallLog> log_;
  plugin::Host* host_ = nullptr;
};

using ProcessFn = std::function<Status(const runtime::Context&, plugin::ProcessContext&)>;
using EventFn = std::function<Status(const runtime::Context&, const plugin::Event&)>;

class FakeProcessor : public Fake, public plugin::Processor {
 public:
  FakeProcessor(plugin::Spec spec, ProcessFn fn, std::shared_ptr<CallLog> log = nullptr)
      : Fake(std::move(spec), log), fn_(std::move(fn)) {}
  Status Process(const runtime::Context& ctx, plugin::ProcessContext& pc) override {
    // An empty function counts as success, so a test that only needs a processor to exist can pass
    // nullptr.
    return fn_ ? fn_(ctx, pc) : Ok();
  }

 private:
  ProcessFn fn_;
};

class FakeObserver : public Fake, public plugin::Observer {
 public:
  FakeObserver(plugin::Spec spec, EventFn fn, std::shared_ptr<CallLog> log = nullptr)
      : Fake(std::move(spec), log), fn_(std::move(fn)) {}
  Status OnEvent(const runtime::Context& ctx, const plugin::Event& ev) override { return fn_ ? fn_(ctx, ev) : Ok(); }

 private:
  EventFn fn_;
};

class FakeActor : public Fake, public plugin::Actor {
 public:
  using Fake::Fake;
  Status Run(const runtime::Context&, plugin::ActionContext&) override { return Ok(); }
};

class FakeEnricher : public Fake, public plugin::Enricher {
 public:
  using Fake::Fake;
  Status Enrich(const runtime::Context&, plugin::EnrichContext&) override { return Ok(); }
};

// With the defaults the spec has no capabilities and no stage; a processor test has to name what
// it needs.
inline plugin::Spec SpecOf(std::string id, std::vector<std::string> caps = {}, std::string stage = "") {
  plugin::Spec s;
  s.id = std::move(id);
  s.version = "1.0.0";
  s.api_version = 1;
  s.capabilities = std::move(caps);
  s.processor_stage = std::move(stage);
  return s;
}

// Sets only the plug-in itself; the other fields of the instance keep their defaults.
inline PluginInstance InstanceOf(std::shared_ptr<plugin::Plugin> p) {
  PluginInstance i;
  i.plugin = WrapPlugin(std::move(p));
  return i;
}

}  // namespace kivo::engine::registry::testing
