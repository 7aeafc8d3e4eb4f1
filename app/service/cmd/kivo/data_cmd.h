// The data and device commands of kivo (status, config, history, send,
// recv, devices, pairing, channels, plug-ins, dev) and the helpers they
// share: history references, device references, request ids, the short
// texts of tables, and the common tail of every command that sends content
// (the connect window, the operation wait and the incomplete outcome).
//
// Every runner writes its result to standard output and its notes to
// standard error, and returns an error that the entry reports (usage errors
// exit 2, incomplete work 4, anything else 1).
//
// Thread-safety: runners run on the entry's thread; helpers are pure or
// use only the client given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/flags.h"
#include "app/service/cmd/kivo/json_out.h"
#include "internal/localapi/client.h"

namespace kivo::cli {

// --- runners ---
// Runs the data command `name` when it is one; false leaves *st unset.
bool RunDataCommand(const Ctx& ctx, api::Client& client, const Args& args, const std::string& name, Status* st);
Status RunStatus(const Ctx& ctx, const Args& args, bool json);
Status RunConfig(const Ctx& ctx, api::Client& client, const Args& args);
Status RunConfigPath(const Args& args);
// `sub` is the history leaf's last word ("list", "show", ...).
Status RunHistory(const Ctx& ctx, api::Client& client, std::string_view sub, const Args& args);
Status RunHistorySend(const Ctx& ctx, api::Client& client, const Args& args);
Status RunHistoryUse(const Ctx& ctx, api::Client& client, const Args& args);
Status RunHistoryAction(const Ctx& ctx, api::Client& client, const Args& args);
Status RunSubmit(const Ctx& ctx, api::Client& client, const Args& args);
Status RunReceive(const Ctx& ctx, api::Client& client, const Args& args);
// `sub` is the device leaf's last word ("list", "suggest-pair", ...).
Status RunDeviceCommand(const Ctx& ctx, api::Client& client, std::string_view sub, const Args& args);
// "dev copy", "dev paste", "dev watch", "dev cache", "dev capabilities",
// "dev submission", "dev diagnostics telemetry", "dev logs help".
Status RunDevCommand(const Ctx& ctx, api::Client& client, const std::string& name, const Args& args);
// "plugin" (local: no service) and "plugin settings show|save".
Status RunPlugin(const Ctx& ctx, api::Client& client, const std::string& name, const Args& args);
// At most 128 bytes, "word.word[.word...]" in lower case ("_" and "-"
// after the first word), not "builtin.".
bool ValidPluginID(std::string_view id);
// "channel pair|add|pause|resume|remove", "device channel-add", "device channel".
Status RunChannelCommand(const Ctx& ctx, api::Client& client, const std::string& name, const Args& args);

// Keeps a temporary service running until the log-level override of
// `target` ("local" or "remote") in `state` ends, is reset or renewed, or
// the service goes. Never fails: the override was set either way.
void HoldOverride(const Ctx& ctx, api::Client& client, std::string_view target, const Json& state);

// --- shared helpers ---

// Comma-separated values, each trimmed, empty ones dropped, order and
// duplicates kept.
std::vector<std::string> SplitList(std::string_view text);
// 512B, 1.5KB, 1.0MB.
std::string ShortSize(int64_t bytes);
// Unix milliseconds as local "2024-03-09 07:05:01".
std::string LocalTimeText(int64_t ms);
// 26 characters of the RFC 4648 base32 alphabet from a cryptographic source.
std::string NewRequestId();
// True while the command's session holds a lease on a temporary
// ("cli-temporary") service; tests may fix the answer.
bool ServiceIsTemporary();
void SetServiceTemporaryForTesting(std::optional<bool> temporary);

// Current time in Unix milliseconds.
int64_t NowUnixMs();

// The whole file; more than `max` bytes fails "<path>: larger than N bytes".
// Errors read "open <path>: <system text>".
Result<std::string> ReadFileBytes(const std::string& path, int64_t max);

// One GET whose reply is parsed as JSON.
Result<Json> GetJson(const Ctx& ctx, api::Client& client, std::string path);

// A resolved history entry: the decoded record and the record as received.
struct HistoryEntry {
  api::HistoryItem item;
  Json raw;
};
inline constexpr int kMaxHistoryRef = 200;
// "@N" (1..200) counts the unfiltered history from the newest; anything
// else is an entry id.
Result<HistoryEntry> ResolveHistory(const Ctx& ctx, api::Client& client, std::string_view ref);

// A device by exact id, else by a unique exact display name.
Result<std::string> ResolveDeviceFromPeers(const std::vector<api::PeerStatus>& peers, std::string_view ref);
Result<std::string> ResolveDevice(const Ctx& ctx, api::Client& client, std::string_view ref);

// --- the tail of every command that sends content ---

struct SendOutcome {
  std::string outcome;           // "success", "partial", "failed", "superseded", "none", "timeout", ...
  std::optional<Json> operation;  // the final operation, when there is one
};
// {"outcome", "operation"?}
Json SendReport(const SendOutcome& o);
// Gives paired devices up to 10 s from the service's start to connect.
// Never fails; the context's end ends it.
void ConnectOpportunityFor(const Ctx& ctx, api::Client& client, const std::vector<std::string>& ids);
// Follows the operation until a final phase, 60 s without progress, or the
// context's end ("interrupted").
Result<SendOutcome> AwaitSendWithProgress(const Ctx& ctx, api::Client& client, std::string_view operation_id,
                                          bool progress);
// Nothing for "success" and "none"; an incomplete error (exit 4) otherwise.
Status SendIncomplete(std::string_view outcome, std::string_view request_id);

}  // namespace kivo::cli
