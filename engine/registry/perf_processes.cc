// The live plug-in instances as the performance tracker samples them. The
// runtime follows from what the plug-in object is: one proxied to a child
// process is measured through that process, a Lua or built-in one (inside
// the service) by the time spent in its calls.
#include "engine/registry/process_plugin.h"
#include "engine/registry/registry.h"

namespace kivo::engine::registry {

std::vector<procmetrics::PerfProcessDesc> Registry::PerfProcesses() {
  std::map<std::string, std::shared_ptr<plugin::Plugin>> live;
  {
    base::MutexLock l(mu_);
    live = instances_;
  }
  std::vector<procmetrics::PerfProcessDesc> out;
  for (const auto& [id, p] : live) {
    if (!p) continue;
    procmetrics::PerfProcessDesc d;
    d.id = id;
    d.name = id;
    if (auto* proxied = dynamic_cast<pluginproc::ProxyHolder*>(p.get())) {
      d.runtime = procmetrics::kRuntimeProc;
      d.pid = static_cast<int>(proxied->proxy().ProcessPID());
      d.running = d.pid > 0;
    } else {
      d.runtime = dynamic_cast<luaplugin::LuaPlugin*>(p.get()) ? procmetrics::kRuntimeLua : procmetrics::kRuntimeBuiltin;
      d.running = true;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kivo::engine::registry
