// The built-in plug-ins without the peer plug-in, for node fixtures that
// stand in for the engine's plug-in registry or peer sync backend: the
// peer plug-in could not load there, so it answers "unavailable" as a
// build without it does, and the node runs without it.
#pragma once

#include <memory>
#include <string>

#include "app/service/internal/host/builtins.h"
#include "engine/errors.h"

namespace kivo::host::testing {

class BuiltinsWithoutPeer final : public BuiltinPlugins {
 public:
  Result<engine::PluginInstance> Build(const std::string& id, const localconfig::Config& c) override {
    if (id == "builtin.nettrell") return Fail(Error::Coded(std::string(engine::kUnavailable), "not in this fixture"));
    return all_->Build(id, c);
  }

 private:
  std::shared_ptr<BuiltinPlugins> all_ = NewBuiltinPlugins();
};

inline std::shared_ptr<BuiltinPlugins> BuiltinsWithoutPeerPlugin() { return std::make_shared<BuiltinsWithoutPeer>(); }

}  // namespace kivo::host::testing
