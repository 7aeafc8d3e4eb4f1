// The runners that the entry dispatches to, and the run-wide state they
// share. Each runner returns an error that the entry's report turns into a
// message and an exit code; init returns its exit code (migrate runs in a
// program of its own, migrate_helper.h).
//
// Thread-safety: runners run on the entry's thread; the run state is set by
// the entry before dispatch and only read afterwards.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/cmd/kivo/catalog.h"
#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

namespace kivo::cli {

using Args = std::vector<std::string>;
using Ctx = runtime::Context;

class Session;

// Set at each run.
bool JsonOutput();
void SetJsonOutput(bool on);
Session* CurrentSession();
void SetCurrentSession(Session* s);

// The "kivo" or "kivo -p NAME" that hints write, by the global profile flag.
std::string KivoCommandPrefix();

Status RunCompletion(const Args& args, std::FILE* out);
Status RunDaemonCmd(const Ctx& ctx, std::string_view sub, const Args& args, bool json);
Status RunAutostart(const Ctx& ctx, std::string_view sub, const Args& args, bool json);
Status RunProfileCmd(const Ctx& ctx, std::string_view sub, const Args& args, bool json);
Status RunDoctor(const Ctx& ctx, const Args& args, bool json);
Status RunCloudCmd(const Ctx& ctx, std::string_view sub, const Args& args, bool json);
int RunInit(const Args& args, bool json_default);
// Every catalogue command without a runner of its own.
Status RunCLI(const Ctx& ctx, api::Client& client, const Args& args, const Leaf& leaf);
Status RunLogLevels(const Ctx& ctx, api::Client& client, const Args& args);
Status RunLogExport(const Ctx& ctx, const Args& args);
Status RunExternalAPI(const Ctx& ctx, std::string_view leaf, const Args& args);
// "kivo-diagnostics-20261216T121530.500000000Z.zip" for that instant (UTC).
std::string DefaultExportName(std::chrono::system_clock::time_point now);
// Writes `name` as device_name into config.toml (template first when
// missing), through the configuration manager.
Status SetInitialDeviceName(const std::string& config_path, const std::string& name);

}  // namespace kivo::cli
