// kivo config [--json|set KEY VALUE|apply FILE] and kivo config path: the
// profile's configuration as the running service sees it, changed only
// through the service and only for the revision that was read, so an edit
// made in between is never overwritten.
#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/manager.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

// Far above any real configuration; keeps a mistaken path (a disk image,
// /dev/zero) from being read into memory.
constexpr int64_t kMaxConfigBytes = 16 << 20;

constexpr std::string_view kConfigUsage =
    "usage: kivo config [--json|set <key> <TOML-value>|apply <file>] | kivo config path";

// Forgiving on purpose of display: a missing key, a value that is no array or an element that is
// no string is passed over, so an odd reply only loses lines in the header.
std::vector<std::string> StringsOf(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Prints the state for viewing as well as after a save. In JSON the record goes out as it is and
// the result is success, even if it carries an error; a script has to look at the fields itself.
Status PrintState(const Json& state, bool json) {
  if (json) {
    WriteJsonLine(stdout, state);
    return Ok();
  }
  // Checked before anything is written, so in text form a change that was not applied fails the
  // command with no settings printed.
  if (std::string apply_error = StrOf(state, "apply_error"); !apply_error.empty()) {
    return Fail(Error::New(apply_error));
  }
  std::string out = fmt::format("# file: {}  (edit and save; it applies at once)\n", StrOf(state, "path"));
  if (std::string err = StrOf(state, "error"); !err.empty()) {
    out += fmt::format("# ERROR, last edit not applied (the settings below are the previous ones):\n#   {}\n", err);
  }
  for (const auto& w : StringsOf(state, "deprecation_warnings")) out += fmt::format("# deprecated: {}\n", w);
  if (auto keys = StringsOf(state, "restart_required"); !keys.empty()) {
    std::string joined;
    for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
    out += fmt::format("# run `{} daemon restart` to apply: {}\n", KivoCommandPrefix(), joined);
  }
  // The settings come from the service's reply and are encoded as TOML again, so the text shows
  // what the service holds and not the file's own layout.
  auto cfg = localconfig::ConfigFromJson(state.is_object() ? state.value("config", Json::object()) : Json::object());
  if (!cfg) return Fail(cfg.error());
  auto toml = localconfig::EncodeToml(*cfg);
  if (!toml) return Fail(toml.error());
  out += *toml;
  Write(stdout, out);
  return Ok();
}

}  // namespace

Status RunConfigPath(const Args& args) {
  if (!args.empty()) return Fail(UsageError("usage: kivo config path"));
  auto path = localpaths::ResolveConfig();
  if (!path) return Fail(path.error());
  Write(stdout, *path + "\n");
  return Ok();
}

// Tells the forms apart by exact argument count and first word, so "set" without a value or an
// extra argument gives the usage error. Nothing is requested from the service before the form is
// known.
Status RunConfig(const Ctx& ctx, api::Client& client, const Args& args) {
  enum class Form { kView, kSet, kApply } form;
  bool json = JsonOutput();
  if (args.empty()) {
    form = Form::kView;
  } else if (args.size() == 1 && args[0] == "--json") {
    form = Form::kView;
    json = true;
  } else if (args.size() == 3 && args[0] == "set") {
    form = Form::kSet;
  } else if (args.size() == 2 && args[0] == "apply") {
    form = Form::kApply;
  } else {
    return Fail(UsageError(std::string(kConfigUsage)));
  }
  // Needed for apply as well, although its text comes from a file: the revision in this reply goes
  // along with the save.
  auto state = client.Config(ctx);
  if (!state) return Fail(state.error());
  if (form == Form::kView) return PrintState(*state, json);

  std::string text;
  if (form == Form::kSet) {
    auto cfg = localconfig::ConfigFromJson(state->is_object() ? state->value("config", Json::object()) : Json::object());
    if (!cfg) return Fail(cfg.error());
    // Works on the whole configuration and yields the full new text, so set and apply end in the
    // same save below.
    auto next = localconfig::Set(args[1], args[2], *cfg);
    if (!next) return Fail(next.error());
    text = std::move(*next);
  } else {
    auto bytes = ReadFileBytes(args[1], kMaxConfigBytes);
    if (!bytes) return Fail(bytes.error());
    text = std::move(*bytes);
  }
  auto saved = client.SaveConfig(ctx, StrOf(*state, "revision"), text);
  if (!saved) return Fail(saved.error());
  // Shows the state after the save, so an apply_error in it makes set or apply fail in text form.
  return PrintState(*saved, json);
}

}  // namespace kivo::cli
