#include "app/service/internal/host/builtins.h"

#include <fmt/format.h>

#include "engine/registry/plugin_ref.h"
#include "internal/plugins/builtinclassify/classifier.h"
#include "internal/plugins/builtinexport/export_action.h"
#include "internal/plugins/builtinpreview/enricher.h"
#include "internal/plugins/builtinsecurity/guard.h"

namespace kivo::host {
namespace {

class Builtins final : public BuiltinPlugins {
 public:
  Result<engine::PluginInstance> Build(const std::string& id, const localconfig::Config& c) override {
    const localconfig::Instance* in = c.plugins.instances.Find(id);
    if (id == builtinsecurity::kPluginID) {
      auto g = builtinsecurity::Guard::New(in != nullptr && in->security ? *in->security
                                                                         : builtinsecurity::Settings{});
      if (!g) return Fail(g.error());
      engine::PluginInstance inst;
      inst.plugin = engine::WrapPlugin(*g);
      return inst;
    }
    if (id == builtinclassify::kPluginID) {
      auto k = in != nullptr ? builtinclassify::Classifier::New(in->rules, in->disabled_default_tags,
                                                               in->enabled_optional_tags)
                             : builtinclassify::Classifier::New({}, {}, {});
      if (!k) return Fail(k.error());
      engine::PluginInstance inst;
      inst.plugin = engine::WrapPlugin(*k);
      return inst;
    }
    if (id == builtinpreview::kPluginID) {
      auto e = builtinpreview::Enricher::New(in != nullptr && in->preview ? *in->preview : builtinpreview::Settings{});
      if (!e) return Fail(e.error());
      engine::PluginInstance inst;
      inst.plugin = engine::WrapPlugin(*e);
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
};

}  // namespace

std::shared_ptr<BuiltinPlugins> NewBuiltinPlugins() { return std::make_shared<Builtins>(); }

}  // namespace kivo::host
