// The plug-in manifest ("spec.toml") and the small file and digest rules
// that every part of the installer shares.
//
// A plug-in directory holds its manifest, for kind "lua" its script, and
// optionally a settings schema and a PNG icon. ReadManifest reads it
// through a handle confined to the directory (no "..", no symbolic link
// anywhere), with every file bounded before it is read, decodes the TOML
// strictly (a key that matches no field, anywhere but inside `config`, is
// refused), and checks every rule in a fixed order so that the first broken
// rule names the failure. `installed` says whether the directory came from
// a repository: only then may the kind be "go", a `config` table carry
// default settings, and the schema must be pinned by `settings_sha256`.
//
// Thread-safety: pure functions and reads of files; no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/fsutil/confined_root.h"
#include "plugin/records.h"
#include "plugin/settings/schema.h"

namespace kivo::luascripts {

// One translation of the display texts.
struct ManifestText {
  std::string name, summary;
};

// One prebuilt executable of a "go" plug-in.
struct Artifact {
  std::string goos, goarch, release, asset, executable, sha256, minimum_os;
  std::vector<std::string> runtime_libraries;
};

struct Manifest {
  int64_t manifest_version = 0;
  std::string id, version, name, icon, summary;
  std::map<std::string, ManifestText> i18n;
  int64_t api_version = 0;
  std::string kind;  // "lua" or "go"
  std::string entry;
  std::vector<std::string> capabilities;
  std::string processor_stage;  // as written; empty reads "annotate"
  std::vector<std::string> events;
  std::string settings_schema, settings_sha256;
  std::string module, package, transport_kind;
  bool image_files_as_images = false;
  std::string default_channel;
  bool external_channels = false;
  bool remote_revocation = false;
  std::vector<plugin::ActionSpec> actions;
  std::optional<plugin::EnricherSpec> enricher;
  std::vector<Artifact> artifacts;
  nlohmann::json defaults = nlohmann::json::object();  // the `config` table
  bool has_defaults = false;

  bool Has(std::string_view capability) const;
  // kind "go", `external_channels` and the "sync_backend" capability.
  bool ExternalSyncBackend() const;
  // The contract's declaration: a plain field copy.
  plugin::Spec PluginSpec() const;
};

// What ReadManifest returns: the manifest and what it names.
struct ManifestRead {
  std::string dir;
  Manifest manifest;
  std::string source;                         // kind "lua": the script's text
  std::optional<settings::Definition> schema;  // absent without `settings_schema`
  std::string initial_settings;               // normalised defaults; empty without a schema
};

inline constexpr size_t kManifestLimit = 1 << 20;
inline constexpr size_t kEntryLimit = 1 << 20;
inline constexpr size_t kSchemaLimit = 262144;
inline constexpr size_t kIconLimit = 65536;
inline constexpr char kStagedIconName[] = ".kivo-display-icon.png";

// At most 128 bytes, `^[a-z][a-z0-9]*(\.[a-z][a-z0-9_-]*)+$`, not "builtin.*".
bool ValidID(std::string_view id);
// A non-empty relative slash-separated path of non-empty elements, none "."
// or "..", no leading or trailing "/", and no backslash, NUL or ":".
bool LocalPath(std::string_view path);
// Empty, or `^[a-z][a-z0-9-]{0,31}$`.
bool ValidIcon(std::string_view name);
// A local path of at most 256 bytes ending in ".png", no control character.
bool ValidIconPath(std::string_view path);
// 1..65536 bytes of a PNG of 1..256 by 1..256 pixels that decodes whole.
bool ValidIconPNG(std::string_view data);
// 64 lower-case hex digits.
bool Hex64(std::string_view s);
bool Hex40(std::string_view s);

// The lower-case hex SHA-256 of `data`.
std::string Digest(std::string_view data);
// Empty without a schema, else the digest of its canonical text.
std::string SchemaDigest(const std::optional<settings::Definition>& schema);

// Reads `name` inside `root`: a regular file (not a link anywhere on the
// way) of at most `limit` bytes, never more than limit + 1 read.
Result<std::string> ReadFile(const fsutil::ConfinedRoot& root, std::string_view name, size_t limit);
// Digest of what ReadFile would read, read piece by piece and never held
// whole.
Result<std::string> DigestFile(const fsutil::ConfinedRoot& root, std::string_view name, size_t limit);

// Decodes and checks "spec.toml" text on its own (no file is read).
Result<Manifest> ParseManifest(std::string_view text, bool installed);
Status ValidateManifest(const Manifest& m, bool installed);

Result<ManifestRead> ReadManifest(const std::string& dir, bool installed);

struct Icon {
  std::string name;
  std::string png;
};
// The icon of a plug-in in `dir`: a named icon, or the PNG bytes (from the
// staged copy when `installed_commit` is set), or neither. Never fails.
Icon DisplayIcon(const std::string& dir, const Manifest& m, bool installed_commit);

}  // namespace kivo::luascripts
