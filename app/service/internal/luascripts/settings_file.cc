/*
 * Reads, merges and stores the settings of one plug-in script, walking the decoded values
 * alongside the schema tree. ReadSettings yields values and a token, SettingsView takes the
 * secrets out for a client, EditSettings puts back those the client left out, and WriteSettings
 * stores the result under a new revision. Between these steps the values travel as JSON text.
 * WriteSettings neither merges nor normalises, so an edit has to pass through EditSettings first.
 */
#include "app/service/internal/luascripts/settings_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/confined_root.h"
#include "internal/jsonutil/jsonutil.h"
#include "plugin/settings/value.h"

namespace kivo::luascripts {
namespace {

using settings::Schema;
using settings::Value;
using Object = std::map<std::string, Value>;

// An unreadable file and a malformed one share this text, so none of the file's content reaches
// the message.
Error SettingsUnavailable() { return Error::New("plugin settings unavailable"); }

// Keeps the old values that still fit the new schema. A value stored as a
// secret never comes back as a visible one.
Object FilterPrevious(const Schema& node, const Object& old, const std::string& parent,
                      const std::set<std::string>& secrets) {
  // The loop walks the new schema, so old members it does not name are dropped.
  Object out;
  for (const auto& [name, child] : node.properties) {
    auto it = old.find(name);
    if (it == old.end()) continue;
    const std::string path = FieldPath(parent, name);
    // If /token was stored as a secret and the new schema declares it as a plain string, the old
    // value is skipped here.
    if (secrets.contains(path) && !child.write_only) continue;
    if (child.type == "object") {
      if (it->second.kind == Value::kObject) {
        // Objects are rebuilt member by member, so one member that no longer fits does not cost
        // its siblings. An old value that is not an object is dropped.
        Value v;
        v.kind = Value::kObject;
        v.obj = FilterPrevious(child, it->second.obj, path, secrets);
        out.emplace(name, std::move(v));
      }
      continue;
    }
    if (settings::ValidateField(child, it->second)) out.emplace(name, it->second);
  }
  return out;
}

// Removes what clients must not read back and records which secrets hold a
// value.
void PublicValues(const Schema& node, Object* values, const std::string& parent, std::map<std::string, bool>& presence) {
  // values is null when the object is absent or of the wrong kind. The schema is still walked
  // then, so that the secrets below it are reported as not set.
  if (values != nullptr) {
    // Members unknown to the schema go first, since nothing says whether they may be shown. erase
    // returns the next iterator, which keeps the loop valid.
    for (auto it = values->begin(); it != values->end();) {
      it = node.properties.contains(it->first) ? std::next(it) : values->erase(it);
    }
  }
  for (const auto& [name, child] : node.properties) {
    const std::string path = FieldPath(parent, name);
    const bool present = values != nullptr && values->contains(name);
    if (child.write_only) {
      // Unset secrets get an entry too, with false. A write-only object counts as one secret and
      // is not descended into.
      presence[path] = present;
      if (present) values->erase(name);
      continue;
    }
    if (child.type == "object") {
      if (present && values->at(name).kind == Value::kObject) {
        PublicValues(child, &values->at(name).obj, path, presence);
      } else {
        if (present) values->erase(name);
        PublicValues(child, nullptr, path, presence);
      }
    }
  }
}

// Copies only write-only fields from the stored values. A visible field missing from the edit
// stays missing, so Normalize can give it its default.
void PreserveSecrets(const Schema& node, const Object* stored, Object& edited) {
  for (const auto& [name, child] : node.properties) {
    auto e = edited.find(name);
    const Value* old = nullptr;
    if (stored != nullptr) {
      if (auto it = stored->find(name); it != stored->end()) old = &it->second;
    }
    if (child.write_only) {
      if (e == edited.end()) {
        if (old != nullptr) edited.emplace(name, *old);
      } else if (e->second.kind == Value::kNull) {
        edited.erase(e);  // null clears the secret
      }
      continue;
    }
    if (child.type != "object") continue;
    const Object* old_obj = old != nullptr && old->kind == Value::kObject ? &old->obj : nullptr;
    // The object is built only to carry stored secrets. If there are none it is dropped, so the
    // edit does not gain an empty object.
    if (e == edited.end()) {
      Value fresh;
      fresh.kind = Value::kObject;
      PreserveSecrets(child, old_obj, fresh.obj);
      if (!fresh.obj.empty()) edited.emplace(name, std::move(fresh));
    } else if (e->second.kind == Value::kObject) {
      // A value of another kind is left in place for Normalize to judge.
      PreserveSecrets(child, old_obj, e->second.obj);
    }
  }
}

std::string ObjectText(Object obj) {
  Value v;
  v.kind = Value::kObject;
  v.obj = std::move(obj);
  return settings::WriteCompact(v);
}

std::string Token(const Script& s, const std::string& revision) {
  const std::string digest = SchemaDigest(s.schema);
  return revision.empty() ? digest : digest + "." + revision;
}

}  // namespace

// Trailing slashes are cut first, so plugins/lua/ and plugins/lua both give plugins/settings. A
// bare lua gives settings, and the root directory gives /settings.
std::string SettingsDir(const std::string& lua_dir) {
  std::string d = lua_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const auto slash = d.rfind('/');
  return (slash == std::string::npos ? std::string() : d.substr(0, slash + 1)) + "settings";
}

bool IsRequiredSettingsError(const Error& e) {
  const Error* c = e.FindCoded();
  return c != nullptr && c->code() == "required";
}

std::string FieldPath(const std::string& parent, const std::string& name) {
  std::string escaped;
  // One pass over the original characters, so the tilde written for a slash is not escaped again.
  // A slash becomes ~1, while a name that is literally ~1 becomes ~01.
  for (char c : name) {
    if (c == '~') {
      escaped += "~0";
    } else if (c == '/') {
      escaped += "~1";
    } else {
      escaped += c;
    }
  }
  return parent + "/" + escaped;
}

Result<StoredSettings> ReadSettings(const std::string& lua_dir, const Script& s) {
  if (!s.schema) return Fail(SettingsUnavailable());
  const std::string dir = SettingsDir(lua_dir);
  const std::string name = s.Instance() + ".json";
  struct stat st {};
  // lstat does not follow links, so a dangling link does not pass for a missing file. Errors other
  // than ENOENT go on to the open below.
  if (::lstat((dir + "/" + name).c_str(), &st) != 0 && errno == ENOENT) {
    return StoredSettings{Token(s, ""), s.initial_settings};
  }
  auto root = fsutil::ConfinedRoot::Open(dir);
  if (!root) return Fail(SettingsUnavailable());
  auto text = ReadFile(*root, name, kSettingsFileLimit);
  if (!text) return Fail(SettingsUnavailable());
  // The settings reader keeps numbers as written, so values pass through
  // reading and writing unrounded.
  auto doc = settings::ReadDocument(*text, {kSettingsFileLimit, 40});
  if (!doc || doc->kind != Value::kObject) return Fail(SettingsUnavailable());
  // A missing member and one of the wrong kind both give null, so one check covers them.
  auto str = [&](const char* key) -> const std::string* {
    auto it = doc->obj.find(key);
    return it != doc->obj.end() && it->second.kind == Value::kString ? &it->second.s : nullptr;
  };
  const std::string* revision = str("revision");
  const std::string* digest = str("schema_sha256");
  auto values_it = doc->obj.find("values");
  if (revision == nullptr || digest == nullptr || !Hex64(*revision) || !Hex64(*digest) ||
      values_it == doc->obj.end() || values_it->second.kind != Value::kObject) {
    return Fail(SettingsUnavailable());
  }
  std::string values = settings::WriteCompact(values_it->second);
  if (*digest != SchemaDigest(s.schema)) {
    // The file keeps only a digest of the old schema, so these recorded paths are what tells which
    // old values were secrets.
    std::set<std::string> secrets;
    if (auto it = doc->obj.find("secret_paths"); it != doc->obj.end()) {
      // A malformed list refuses the file; taking it as empty would let a former secret through as
      // a visible value.
      if (it->second.kind != Value::kArray) return Fail(SettingsUnavailable());
      for (const auto& p : it->second.arr) {
        if (p.kind != Value::kString) return Fail(SettingsUnavailable());
        secrets.insert(p.s);
      }
    }
    auto old = settings::DecodeValues(values);
    if (!old) return Fail(SettingsUnavailable());
    values = ObjectText(FilterPrevious(s.schema->root(), *old, "", secrets));
  }
  // A failure is not reported here and the values stay as they are, so settings that lack a
  // required value can still be read. RuntimeConfig normalises again and returns the error.
  if (auto norm = s.schema->Normalize(values)) values = std::move(*norm);
  // The token takes the digest of the current schema, so it changes with the schema even though
  // the file does not.
  return StoredSettings{Token(s, *revision), std::move(values)};
}

Result<nlohmann::json> RuntimeConfig(const std::string& lua_dir, const Script& s, const nlohmann::json& configured) {
  if (s.schema) {
    auto stored = ReadSettings(lua_dir, s);
    if (!stored) return Fail(stored.error());
    auto norm = s.schema->Normalize(stored->values);
    if (!norm) return Fail(norm.error());
    auto j = jsonutil::ParseStrict(*norm);
    if (!j) return Fail(SettingsUnavailable());
    return *j;
  }
  nlohmann::json out = s.manifest.defaults.is_object() ? s.manifest.defaults : nlohmann::json::object();
  if (configured.is_object()) {
    // Entries are replaced whole, so a nested object in the defaults is not merged with the
    // configured one.
    for (const auto& [k, v] : configured.items()) out[k] = v;
  }
  return out;
}

Result<api::PluginSettings> SettingsView(const Script& s, const std::string& token, const std::string& values) {
  if (!s.schema) return Fail(SettingsUnavailable());
  auto decoded = settings::DecodeValues(values);
  if (!decoded) return Fail(SettingsUnavailable());
  api::PluginSettings view;
  view.revision = token;
  view.schema.text = s.schema->JSON();
  // Works on decoded in place, so it has to run before the values are turned into text.
  PublicValues(s.schema->root(), &*decoded, "", view.secrets);
  view.values.text = ObjectText(std::move(*decoded));
  return view;
}

Result<std::string> EditSettings(const Script& s, const std::string& stored, const std::string& edited) {
  if (!s.schema) return Fail(SettingsUnavailable());
  auto old = settings::DecodeValues(stored);
  if (!old) return Fail(old.error());
  auto next = settings::DecodeValues(edited);
  if (!next) return Fail(next.error());
  // Merging comes before Normalize; otherwise a required secret that the client left out would
  // count as missing.
  PreserveSecrets(s.schema->root(), &*old, *next);
  return s.schema->Normalize(ObjectText(std::move(*next)));
}

Result<std::string> WriteSettings(const std::string& lua_dir, const Script& s, const std::string& values,
                                  fsutil::Fs& fs) {
  if (!s.schema) return Fail(SettingsUnavailable());
  // Gives the 64 hex digits that ReadSettings demands, and a new token even when the values are
  // unchanged.
  const std::string revision = cryptoutil::RandHex(32);
  auto decoded = settings::DecodeValues(values);
  if (!decoded) return Fail(decoded.error());
  // Built only for its map of secrets, from which the list of set paths is taken.
  auto view = SettingsView(s, Token(s, revision), values);
  if (!view) return Fail(view.error());
  nlohmann::json secret_paths = nlohmann::json::array();
  for (const auto& [path, set] : view->secrets) {  // std::map: sorted
    if (set) secret_paths.push_back(path);
  }
  // The ordered type keeps insertion order, so the digest stays in front of the revision.
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["schema_sha256"] = SchemaDigest(s.schema);
  head["revision"] = revision;
  std::string text = head.dump();
  // Splicing text keeps the values out of nlohmann::json, which holds fractions as doubles and
  // could change their digits.
  text.pop_back();  // the closing brace: the values follow as written
  text += ",\"values\":" + ObjectText(std::move(*decoded));
  if (!secret_paths.empty()) text += ",\"secret_paths\":" + secret_paths.dump();
  text += "}";
  const std::string dir = SettingsDir(lua_dir);
  if (auto st = fsutil::EnsurePrivateDir(dir); !st) return Fail(st.error());
  // The directory holds secrets in the clear: owner only, also when it was
  // made earlier with a wider mode.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(fsutil::ErrnoError("chmod " + dir, errno));
  // Comes after the chmod, so if narrowing the directory fails, the new secrets are not written.
  if (auto st = AtomicWrite(dir, s.Instance() + ".json", text, fs); !st) return Fail(st.error());
  return Token(s, revision);
}

}  // namespace kivo::luascripts
