// The installer of external plug-ins this service uses: local Lua plug-in
// directories and plug-ins installed from repositories, their settings
// files and installation record, all on the profile's own files.
//
// Thread-safety: stateless; calls may come from any thread (the record's
// changes are serialised by its file lock).
#pragma once

#include <memory>

#include "app/service/internal/host/plugin_installer.h"

namespace kivo::host {

std::shared_ptr<PluginInstaller> NewScriptInstaller();

}  // namespace kivo::host
