/*
 * Turns a plug-in id and the configuration into a new engine::PluginInstance. Build compares the
 * id with the known ones, makes the plug-in from its configured instance or from default settings,
 * and wraps it for the engine; a constructor's error is passed on as it is. The peer plug-in has
 * two further links: it uses the controller given earlier to SetDiagnostics, and it is remembered
 * so that ExpectStop can reach it. One mutex guards both of these pointers.
 */
#include "app/service/internal/host/builtins.h"

#include <fmt/format.h>

#include "engine/registry/enrichment_run.h"
#include "internal/base/mutex.h"
#include "engine/registry/plugin_ref.h"
#include "internal/plugins/builtinclassify/classifier.h"
#include "internal/plugins/builtinexport/export_action.h"
#include "internal/plugins/builtinpreview/enricher.h"
#include "internal/plugins/builtinsecurity/guard.h"
#include "internal/plugins/nettrell/plugin.h"
#include "app/service/internal/host/sync_diagnostics.h"

namespace kivo::host {
namespace {

// The preview enricher as the engine runs it: its per-kind content limit
// answers the engine's optional content-limit question, so an image item
// over 8 MiB is never handed to it.
class PreviewEnricher final : public plugin::Enricher, public engine::registry::EnrichmentContentLimit {
 public:
  explicit PreviewEnricher(std::shared_ptr<builtinpreview::Enricher> e) : e_(std::move(e)) {}
  Status Close(const plugin::Context& ctx) override { return e_->Close(ctx); }
  Status Init(const plugin::Context& ctx, plugin::Host& host, const plugin::Config& config) override {
    return e_->Init(ctx, host, config);
  }
  plugin::Spec GetSpec() const override { return e_->GetSpec(); }
  Status Start(const plugin::Context& ctx) override { return e_->Start(ctx); }
  Status Enrich(const plugin::Context& ctx, plugin::EnrichContext& ec) override { return e_->Enrich(ctx, ec); }
  int64_t ContentLimit(const std::string& item_type) override { return e_->ContentLimit(item_type); }

 private:
  std::shared_ptr<builtinpreview::Enricher> e_;
};

// Builds the plug-ins and keeps the peer plug-in it built, so that the
// node's shutdown can tell it to expect the stop.
class Builtins final : public BuiltinPlugins, public PeerBackend {
 public:
  void ExpectStop() override {
    // The plug-in is called after the mutex is released, so its code never runs under mu_. Before
    // the first peer build, or once that plug-in is gone, lock() gives null and nothing happens.
    std::shared_ptr<plugins::nettrell::Plugin> p;
    {
      base::MutexLock l(mu_);
      p = peer_.lock();
    }
    if (p) p->ExpectStop();
  }

  void SetDiagnostics(std::shared_ptr<observability::Controller> c) override {
    // This reaches later builds only: Build copies the pointer, and a peer plug-in already built
    // keeps what it was given.
    base::MutexLock l(mu_);
    diagnostics_ = std::move(c);
  }

  Result<engine::PluginInstance> Build(const std::string& id, const localconfig::Config& c) override {
    // Null when the configuration has no instance for this id; the branches below that read it
    // fall back to defaults. It is a lookup in c, so nothing may keep it after the call.
    const localconfig::Instance* in = c.plugins.instances.Find(id);
    if (id == plugins::nettrell::kPluginID) {
      std::shared_ptr<observability::Controller> diagnostics;
      {
        base::MutexLock l(mu_);
        diagnostics = diagnostics_;
      }
      ntlnet::Options opts;
      opts.DERPMapURL = c.sync.derp_map_url;
      // Where the overlay can be reached through a relay, in the service's log.
      if (diagnostics) {
        // The callback captures its own shared_ptr, which keeps the controller alive for as long
        // as the plug-in's options hold the callback.
        opts.OnHomeRegion = [diagnostics](int64_t region) {
          diagnostics->logger().Info("sync.relay_home", {{"region_id", std::to_string(region)}});
        };
      }
      auto p = std::make_shared<plugins::nettrell::Plugin>(std::move(opts));
      {
        base::MutexLock l(mu_);
        // A second peer build replaces the first here, so ExpectStop speaks to the latest one.
        peer_ = p;
      }
      if (diagnostics) ConnectSyncDiagnostics(diagnostics, p);
      engine::PluginInstance inst;
      inst.plugin = engine::WrapPlugin(p);
      return inst;
    }
    if (id == builtinsecurity::kPluginID) {
      auto g = builtinsecurity::Guard::New(in != nullptr && in->security ? *in->security
                                                                         : builtinsecurity::Settings{});
      if (!g) return Fail(g.error());
      engine::PluginInstance inst;
      inst.plugin = engine::WrapPlugin(*g);
      return inst;
    }
    if (id == builtinclassify::kPluginID) {
      // Without an instance the classifier gets no rules of the user's and no changes to its
      // default or optional tags.
      auto k = in != nullptr ? builtinclassify::Classifier::New(in->rules, in->disabled_default_tags,
                                                               in->enabled_optional_tags)
                             : builtinclassify::Classifier::New({}, {}, {});
      if (!k) return Fail(k.error());
      engine::PluginInstance inst;
      inst.plugin = engine::WrapPlugin(*k);
      return inst;
    }
    if (id == builtinpreview::kPluginID) {
      // Link previews never fetch a clip the guard flagged: they skip items
      // carrying the guard's tag.
      builtinpreview::EnricherOptions opts;
      const localconfig::Instance* guard = c.plugins.instances.Find(builtinsecurity::kPluginID);
      // The tag comes from the guard's instance, not the preview's, with the same fallback as the
      // guard's own branch above. The two must agree: if they differed, flagged items would no
      // longer be recognised and their links would be fetched.
      opts.flagged_tag = guard != nullptr && guard->security ? guard->security->EffectiveTag()
                                                             : builtinsecurity::Settings{}.EffectiveTag();
      auto e = builtinpreview::Enricher::New(in != nullptr && in->preview ? *in->preview : builtinpreview::Settings{},
                                             std::move(opts));
      if (!e) return Fail(e.error());
      engine::PluginInstance inst;
      // The engine gets the adapter and not *e itself, because the adapter is what offers
      // EnrichmentContentLimit beside plugin::Enricher.
      inst.plugin = engine::WrapPlugin(std::make_shared<PreviewEnricher>(*e));
      return inst;
    }
    if (id == builtinexport::kPluginID) {
      engine::PluginInstance inst;
      inst.plugin = engine::WrapPlugin(std::make_shared<builtinexport::ExportAction>());
      return inst;
    }
    return Fail(Error::Coded(std::string(engine::kUnavailable),
                             fmt::format("built-in plug-in {} is not part of this build", id)));
  }

 private:
  base::Mutex mu_;
  // Weak, so that this class does not prolong the plug-in's life after its other owners have let
  // it go.
  std::weak_ptr<plugins::nettrell::Plugin> peer_ GUARDED_BY(mu_);
  std::shared_ptr<observability::Controller> diagnostics_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<BuiltinPlugins> NewBuiltinPlugins() { return std::make_shared<Builtins>(); }

}  // namespace kivo::host
