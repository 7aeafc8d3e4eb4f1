// Writing a Config: as a canonical TOML text (comments are not kept) and as
// the JSON record the service sends to its clients.
//
// TOML leaves out absent optional switches and the keys marked "left out
// when empty" (sync.derp_map_url, sync.relay.access_key, the free-form
// tables when empty, an instance's unset sync table ...); every other key
// is written, so the text reads back to the same record. JSON never carries
// the relay access key; its JSON-only fields (access_key_set,
// env_access_key_set, official_mode, listening, listen_error,
// listen_warning) appear only there.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/localconfig/config.h"

namespace kivo::localconfig {

toml::table ToTomlTable(const Config& c);
Result<std::string> EncodeToml(const Config& c);
// Formats any TOML table the same way EncodeToml does.
std::string FormatToml(const toml::table& t);

nlohmann::json ToJson(const Config& c);
// The inverse of ToJson, for clients that receive the record: a member that
// is missing keeps its zero value (JSON leaves out empty values), a member
// of the wrong type is refused with its dotted path, unknown members are
// ignored. An instance's config table comes back as TOML values (strings
// stay strings; JSON has no dates).
Result<Config> ConfigFromJson(const nlohmann::json& j);
// A TOML table (an instance's config) as JSON: dates and times as strings.
nlohmann::json TableToJson(const toml::table& t);

}  // namespace kivo::localconfig
