/*
 * Reads, checks and writes the settings document and its revisioned envelope. Reading goes through
 * ObjectReader, which checks types and names the member at fault by its path; ranges, URLs and
 * tags are left to Settings::Validate, which the JSON readers do not call. NormalizeSettings
 * brings a record to its stored form, while Validate trims only local views and so also accepts
 * input that is not yet normalised. The relay access key stays out of the JSON in both directions;
 * only a flag saying that one exists is carried.
 */
#include "engine/settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/rendezvous/client.h"
#include "internal/urlparse/http_url.h"
#include "engine/tags.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine {

namespace {

using Json = nlohmann::json;
// Written documents keep the record's field order; only map members (the
// backend policies) come sorted, by identifier.
using OJson = nlohmann::ordered_json;

// Sizes and counts compare as unsigned numbers, so a negative value fails an
// upper bound instead of slipping under it.
constexpr uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }

std::unexpected<Error> Invalid(std::string message) {
  return Fail(NewErr(kInvalidArgument, std::move(message)));
}

bool HasLineBreakOrNul(std::string_view s) {
  // The length is given because a view made from the bare literal would end before the NUL and
  // never look for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Typed reading of one JSON object, naming members by their dotted path in
// errors ("json: field \"sync.relay.url\" must be a string").
class ObjectReader {
 public:
  // Keeps a reference to the JSON value, so the document must outlive the reader and any reader
  // opened from it.
  ObjectReader(const Json& obj, std::string prefix) : obj_(obj), prefix_(std::move(prefix)) {}

  // The prefix is empty at the root and otherwise ends in a dot. Opening "sync" gives "sync.", its
  // member "relay" gives "sync.relay.", and an error there names "sync.relay.url".
  static Result<ObjectReader> Open(const Json& j, std::string path) {
    if (!j.is_object()) {
      return Fail(Error::New(fmt::format("json: field \"{}\" must be an object", path)));
    }
    return ObjectReader(j, path.empty() ? path : path + ".");
  }

  // The member, or nullptr when absent or null.
  const Json* Find(std::string_view name) const {
    auto it = obj_.find(name);
    // Null counts as absent, so a client can send null to leave a member at its initial value.
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::string Path(std::string_view name) const { return prefix_ + std::string(name); }

  // As in the other typed readers, an absent member is a success that leaves `out` as it was; the
  // caller's initial value is the default.
  Status Bool(std::string_view name, bool& out) const {
    const Json* v = Find(name);
    if (v == nullptr) return Ok();
    if (!v->is_boolean()) return TypeError(name, "boolean");
    out = v->get<bool>();
    return Ok();
  }

  Status Int(std::string_view name, int64_t& out) const {
    const Json* v = Find(name);
    if (v == nullptr) return Ok();
    // The library also reports unsigned values as integers, so those above INT64_MAX are refused
    // before the conversion could wrap them: 9223372036854775808 fails. Numbers stored as floating
    // point, such as 1.5, fail too. Negative values pass and are left to Validate.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > U(INT64_MAX))) {
      return TypeError(name, "64-bit integer");
    }
    out = v->get<int64_t>();
    return Ok();
  }

  Status String(std::string_view name, std::string& out) const {
    const Json* v = Find(name);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return TypeError(name, "string");
    out = v->get<std::string>();
    return Ok();
  }

  Status Strings(std::string_view name, std::vector<std::string>& out) const {
    const Json* v = Find(name);
    if (v == nullptr) return Ok();
    if (!v->is_array()) return TypeError(name, "list of strings");
    // Collected in a local list so that a bad element leaves `out` unchanged. A present list
    // replaces the old one, and an empty array clears it.
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const Json& e : *v) {
      if (!e.is_string()) return TypeError(name, "list of strings");
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return Ok();
  }

  // The nested object `name`, or nullopt when absent.
  Result<std::optional<ObjectReader>> Object(std::string_view name) const {
    // The result has two layers: a failed Result means the member has the wrong type, an empty
    // optional means it is absent. Callers test them in that order before using the reader.
    const Json* v = Find(name);
    if (v == nullptr) return std::optional<ObjectReader>();
    auto r = Open(*v, Path(name));
    if (!r) return Fail(r.error());
    return std::optional<ObjectReader>(std::move(*r));
  }

  // For objects whose member names are data, such as the backend policies, which have to be
  // iterated and not looked up by name.
  const Json& json() const { return obj_; }

 private:
  std::unexpected<Error> TypeError(std::string_view name, std::string_view type) const {
    return Fail(Error::New(fmt::format("json: field \"{}\" must be a {}", Path(name), type)));
  }

  const Json& obj_;
  std::string prefix_;
};

// The do-while makes the macro a single statement, so it can follow an `if` without braces. The
// expression is evaluated once, and only its error is passed on.
#define RETURN_IF_FAILED(expr)                        \
  do {                                                \
    if (auto _s = (expr); !_s) return Fail(_s.error()); \
  } while (0)

// Fills the record in place, so after a failure the members read earlier are already changed. Both
// callers drop the record in that case.
Status ReadPolicy(const ObjectReader& r, BackendSyncPolicy& p) {
  RETURN_IF_FAILED(r.Bool("text", p.text));
  RETURN_IF_FAILED(r.Bool("images", p.images));
  RETURN_IF_FAILED(r.Bool("files", p.files));
  RETURN_IF_FAILED(r.Int("auto_file_max_bytes", p.auto_file_max_bytes));
  return Ok();
}

Status ReadSync(const ObjectReader& r, SyncSettings& s) {
  RETURN_IF_FAILED(r.Int("cross_network_file_max_bytes", s.cross_network_file_max_bytes));
  auto lan = r.Object("lan_direct");
  if (!lan) return Fail(lan.error());
  if (*lan) RETURN_IF_FAILED((*lan)->Bool("enabled", s.lan_direct.enabled));
  auto dirs = r.Object("directories");
  if (!dirs) return Fail(dirs.error());
  if (*dirs) RETURN_IF_FAILED((*dirs)->Bool("automatic", s.directories.automatic));
  auto relay = r.Object("relay");
  if (!relay) return Fail(relay.error());
  if (*relay) {
    // The first star unwraps the Result, the second the optional; both were tested above.
    const ObjectReader& rr = **relay;
    RETURN_IF_FAILED(rr.Bool("enabled", s.relay.enabled));
    RETURN_IF_FAILED(rr.String("url", s.relay.url));
    // Only the flag is read. An access_key member in the document would be ignored like any
    // unknown name.
    RETURN_IF_FAILED(rr.Bool("has_access_key", s.relay.has_access_key));
    RETURN_IF_FAILED(rr.Int("max_bytes", s.relay.max_bytes));
  }
  RETURN_IF_FAILED(r.Bool("enabled", s.enabled));
  RETURN_IF_FAILED(r.Bool("automatic", s.automatic));
  RETURN_IF_FAILED(r.Bool("on_restore", s.on_restore));
  RETURN_IF_FAILED(r.Bool("files", s.files));
  RETURN_IF_FAILED(r.Bool("introductions", s.introductions));
  return Ok();
}

}  // namespace

// The JSON readers do not start from this policy: a member missing there keeps the initial value
// of BackendSyncPolicy itself.
BackendSyncPolicy DefaultBackendPolicy() {
  return BackendSyncPolicy{.text = true, .images = true, .files = true, .auto_file_max_bytes = 0};
}

bool Settings::IsZero() const { return *this == Settings{}; }

Settings DefaultSettings() {
  // These values must pass Validate themselves. Some sit at the top of the range its messages
  // state, such as 100 MiB across networks and 4 GiB in total, so raising them means raising the
  // limits as well.
  Settings s;
  s.storage.max_bytes = kDefaultStorageMaxBytes;
  s.history.auto_cleanup = true;
  s.history.retention_days = 180;
  s.history.max_items = 0;
  s.history.excluded_tags = {"favorite"};
  s.file_cache.max_bytes = 0;
  s.limits.max_file_bytes = 1 * kGiB;
  s.limits.max_total_bytes = 4 * kGiB;
  s.sync.cross_network_file_max_bytes = 100 * kMiB;
  s.sync.lan_direct.enabled = true;
  s.sync.directories.automatic = false;
  s.sync.relay = RelaySyncSettings{};
  s.sync.enabled = true;
  s.sync.automatic = true;
  s.sync.on_restore = false;
  s.sync.files = true;
  s.sync.introductions = true;
  return s;
}

// Stops at the first failure, so the order of the checks decides which message a record with
// several bad fields gets. The record is not changed.
Status Settings::Validate() const {
  // A value of -1 becomes 18446744073709551615 here and fails the upper bound, so no separate test
  // for negatives is needed.
  if (U(history.max_items) > U(kMaxHistoryItems) ||
      U(history.retention_days) > U(kMaxRetentionDays)) {
    return Invalid("history: invalid count or retention");
  }
  // Only success matters here; the normalised list is dropped, and NormalizeSettings is what
  // stores it.
  if (auto tags = NormalizeTags(history.excluded_tags); !tags) return Fail(tags.error());
  // Zero skips the range because NormalizeSettings replaces it with the default size. Any other
  // value must reach the minimum.
  if (storage.max_bytes != 0 && (U(storage.max_bytes) < U(kMinStorageMaxBytes) ||
                                 U(storage.max_bytes) > U(kMaxStorageMaxBytes))) {
    return Invalid("storage.max_bytes: must be 0 or between 1GiB and 8GiB");
  }
  if (U(sync.cross_network_file_max_bytes) > U(kMaxCrossNetworkFileBytes)) {
    return Invalid("sync.cross_network_file_max_bytes: must be between 0 and 100MiB");
  }
  std::string_view name = textutil::TrimSpace(device_name);
  if (name.size() > kMaxDeviceNameBytes || HasLineBreakOrNul(name)) {
    return Invalid("device_name: at most 64 characters, one line");
  }
  // Trailing slashes are ignored as NormalizeSettings will remove them, so a value of only slashes
  // counts as empty and is accepted.
  std::string_view rendezvous = rendezvous_url;
  while (rendezvous.ends_with('/')) rendezvous.remove_suffix(1);
  // Syntax is tested before the transport rule below, so a malformed URL gets its own message and
  // not the one about https.
  if (!rendezvous.empty() && !urlparse::ParseHttpUrl(rendezvous)) {
    return Invalid("rendezvous_url: must be an http(s) URL");
  }
  // The pairing code and the ticket it stands for are secrets: plain http
  // only to this machine.
  if (!rendezvous.empty() && !rendezvous::ValidateURL(rendezvous)) {
    return Invalid("rendezvous_url: must be https (plain http only on loopback)");
  }
  std::string_view relay_url = textutil::TrimSpace(sync.relay.url);
  if (!relay_url.empty()) {
    // The scheme test below runs on this normalised origin and not on the text as typed.
    auto origin = urlparse::NormalizeRelayOrigin(relay_url);
    if (!origin) return Invalid("sync.relay.url: must be a valid http(s) origin");
    // The access key, owner signatures and delivery tokens travel to the
    // relay: plain http only to a relay on this machine.
    if (origin->starts_with("http://")) {
      auto u = urlparse::Parse(*origin);
      // An origin that can't be parsed again is treated like a remote host and refused.
      if (!u || !urlparse::IsLoopbackHost(u->Hostname())) {
        return Invalid("sync.relay.url: must use https (http only for a loopback host)");
      }
    }
  }
  if (U(sync.relay.max_bytes) > U(kMaxRelayBytes)) {
    return Invalid("sync.relay.max_bytes: must be between 0 and 100MiB");
  }
  // The message leaves the key out, so the secret does not end up in an error text.
  if (sync.relay.access_key.size() > kMaxRelayAccessKeyBytes ||
      HasLineBreakOrNul(sync.relay.access_key)) {
    return Invalid("sync.relay.access_key: invalid access key");
  }
  for (const auto& [id, policy] : backend_policies) {
    if (U(policy.auto_file_max_bytes) > U(kMaxAutoFileBytes)) {
      return Invalid(fmt::format("auto_file_max_bytes: must be between 0 and {} bytes (4GiB)",
                                 kMaxAutoFileBytes));
    }
  }
  if (U(limits.max_file_bytes) > U(kMaxFileBytesLimit)) {
    return Invalid(fmt::format(
        "limits.max_file_bytes: must be between 0 (no separate limit) and {} bytes (4GiB)",
        kMaxFileBytesLimit));
  }
  // Unlike max_file_bytes, where 0 means no separate limit, a total of 0 is refused. Negative
  // values fail the upper bound.
  if (limits.max_total_bytes == 0 || U(limits.max_total_bytes) > U(kMaxTotalBytesLimit)) {
    return Invalid(fmt::format("limits.max_total_bytes: must be between 1 byte and {} bytes (4GiB)",
                               kMaxTotalBytesLimit));
  }
  return Ok();
}

// Works on its own copy and can fail only on the excluded tags. It checks no ranges and leaves the
// relay URL as typed, so it does not stand in for Validate.
Result<Settings> NormalizeSettings(Settings s) {
  if (s.storage.max_bytes == 0) s.storage.max_bytes = kDefaultStorageMaxBytes;
  s.device_name = std::string(textutil::TrimSpace(s.device_name));
  while (s.rendezvous_url.ends_with('/')) s.rendezvous_url.pop_back();
  auto tags = NormalizeTags(s.history.excluded_tags);
  if (!tags) return Fail(tags.error());
  s.history.excluded_tags = std::move(*tags);
  return s;
}

// Call it on the record that still holds the key, since the flag is derived from it. A second pass
// over a redacted copy would find an empty key and set the flag to false.
Settings Settings::Redacted() const {
  Settings out = *this;
  out.sync.relay.has_access_key = !sync.relay.access_key.empty();
  out.sync.relay.access_key.clear();
  return out;
}

OJson BackendSyncPolicyToJson(const BackendSyncPolicy& p) {
  return OJson{{"text", p.text},
              {"images", p.images},
              {"files", p.files},
              {"auto_file_max_bytes", p.auto_file_max_bytes}};
}

Result<BackendSyncPolicy> BackendSyncPolicyFromJson(const Json& j) {
  // The path only serves error texts: a bad member is reported as "policy.files", for example.
  auto r = ObjectReader::Open(j, "policy");
  if (!r) return Fail(r.error());
  BackendSyncPolicy p;
  RETURN_IF_FAILED(ReadPolicy(*r, p));
  return p;
}

OJson SettingsToJson(const Settings& s) {
  // Built apart from the rest because its url, has_access_key and max_bytes members are left out
  // when empty, false or zero.
  OJson relay = OJson::object();
  relay["enabled"] = s.sync.relay.enabled;
  if (!s.sync.relay.url.empty()) relay["url"] = s.sync.relay.url;
  // The flag is taken from the record and not worked out from the key, so it is right only once
  // Redacted or the reader has set it.
  if (s.sync.relay.has_access_key) relay["has_access_key"] = true;
  if (s.sync.relay.max_bytes != 0) relay["max_bytes"] = s.sync.relay.max_bytes;
  // The access key is deliberately absent: it must never reach a client or a
  // log through the settings document.

  OJson policies = OJson::object();
  for (const auto& [id, p] : s.backend_policies) policies[id] = BackendSyncPolicyToJson(p);

  // A braced list whose entries are all pairs beginning with a string becomes a JSON object, which
  // is how the nested sections take shape.
  return OJson{
      {"storage", {{"max_bytes", s.storage.max_bytes}}},
      {"history",
       {{"auto_cleanup", s.history.auto_cleanup},
        {"retention_days", s.history.retention_days},
        {"max_items", s.history.max_items},
        {"excluded_tags", OJson(s.history.excluded_tags)}}},
      {"file_cache", {{"max_bytes", s.file_cache.max_bytes}}},
      {"device_name", s.device_name},
      {"rendezvous_url", s.rendezvous_url},
      {"limits",
       {{"max_file_bytes", s.limits.max_file_bytes},
        {"max_total_bytes", s.limits.max_total_bytes}}},
      {"sync",
       {{"cross_network_file_max_bytes", s.sync.cross_network_file_max_bytes},
        {"lan_direct", {{"enabled", s.sync.lan_direct.enabled}}},
        {"directories", {{"automatic", s.sync.directories.automatic}}},
        {"relay", std::move(relay)},
        {"enabled", s.sync.enabled},
        {"automatic", s.sync.automatic},
        {"on_restore", s.sync.on_restore},
        {"files", s.sync.files},
        {"introductions", s.sync.introductions}}},
      {"backend_policies", std::move(policies)},
  };
}

Result<Settings> SettingsFromJson(const Json& j) {
  auto root = ObjectReader::Open(j, "");
  // The reader's own message would name an empty field here, so it is replaced.
  if (!root) return Fail(Error::New("json: settings must be an object"));
  // Members missing from the document keep the initial values of Settings, not those of
  // DefaultSettings.
  Settings s;

  auto storage = root->Object("storage");
  if (!storage) return Fail(storage.error());
  if (*storage) RETURN_IF_FAILED((*storage)->Int("max_bytes", s.storage.max_bytes));

  auto history = root->Object("history");
  if (!history) return Fail(history.error());
  if (*history) {
    const ObjectReader& h = **history;
    RETURN_IF_FAILED(h.Bool("auto_cleanup", s.history.auto_cleanup));
    RETURN_IF_FAILED(h.Int("retention_days", s.history.retention_days));
    RETURN_IF_FAILED(h.Int("max_items", s.history.max_items));
    RETURN_IF_FAILED(h.Strings("excluded_tags", s.history.excluded_tags));
  }

  auto cache = root->Object("file_cache");
  if (!cache) return Fail(cache.error());
  if (*cache) RETURN_IF_FAILED((*cache)->Int("max_bytes", s.file_cache.max_bytes));

  RETURN_IF_FAILED(root->String("device_name", s.device_name));
  RETURN_IF_FAILED(root->String("rendezvous_url", s.rendezvous_url));

  auto limits = root->Object("limits");
  if (!limits) return Fail(limits.error());
  if (*limits) {
    RETURN_IF_FAILED((*limits)->Int("max_file_bytes", s.limits.max_file_bytes));
    RETURN_IF_FAILED((*limits)->Int("max_total_bytes", s.limits.max_total_bytes));
  }

  auto sync = root->Object("sync");
  if (!sync) return Fail(sync.error());
  if (*sync) RETURN_IF_FAILED(ReadSync(**sync, s.sync));

  auto policies = root->Object("backend_policies");
  if (!policies) return Fail(policies.error());
  if (*policies) {
    // The keys are backend identifiers, so every name is accepted. A null entry is skipped and
    // leaves that backend without a policy.
    for (const auto& [id, value] : (*policies)->json().items()) {
      if (value.is_null()) continue;
      auto r = ObjectReader::Open(value, (*policies)->Path(id));
      if (!r) return Fail(r.error());
      BackendSyncPolicy p;
      RETURN_IF_FAILED(ReadPolicy(*r, p));
      s.backend_policies[id] = p;
    }
  }
  return s;
}

OJson SettingsStateToJson(const SettingsState& s) {
  // The revision travels as a decimal string so that large 64-bit values survive clients that read
  // numbers as doubles.
  return OJson{{"revision", std::to_string(s.revision)}, {"value", SettingsToJson(s.value)}};
}

Result<SettingsState> SettingsStateFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("json: settings state must be an object"));
  SettingsState out;
  auto rev = j.find("revision");
  if (rev == j.end() || !rev->is_string()) {
    return Fail(Error::New("json: field \"revision\" must be a decimal string"));
  }
  const std::string& text = rev->get_ref<const std::string&>();
  // Each number has one accepted spelling: "0" passes, "007" and the empty string do not. Twenty
  // digits are enough for UINT64_MAX, 18446744073709551615.
  bool ok = !text.empty() && text.size() <= 20 && (text == "0" || text[0] != '0');
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') { ok = false; break; }
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161, a digit of 5 gives a bound
    // of that same number and passes, reaching UINT64_MAX; a digit of 6 gives a bound one lower
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) { ok = false; break; }
    value = value * 10 + digit;
  }
  if (!ok) return Fail(Error::New("json: field \"revision\" must be a decimal string"));
  out.revision = value;
  auto v = j.find("value");
  // Unlike a section inside the settings, the value may be neither absent nor null; an empty
  // object is accepted.
  if (v == j.end() || !v->is_object()) {
    return Fail(Error::New("json: field \"value\" must be an object"));
  }
  auto settings = SettingsFromJson(*v);
  if (!settings) return Fail(settings.error());
  out.value = std::move(*settings);
  return out;
}

#undef RETURN_IF_FAILED

}  // namespace kivo::engine
