/*
 * Turns a configuration into the text of a portable backup and reads such text back into
 * preferences. One field table, built by commonFields and v2Fields, drives export, import, key
 * checks and labels alike, so their keys and order agree. Reading takes two steps:
 * decodeBackupDocument handles the outer members, then portablePreferences picks the key set by
 * version and converts version 1. applyPortableSettings lays the result over a copy of a
 * configuration. The tables are built on first use and only read afterwards.
 */
#include "app/desktop/internal/desktopui/settings/settings_backup_document.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "internal/jsonutil/first_value.h"
#include "internal/localconfig/validate.h"

namespace kivo::desktopui {
namespace {

using localconfig::Config;
using nlohmann::json;

constexpr std::string_view kInvalid = "invalid settings backup";
constexpr std::string_view kTrailing = "settings backup has trailing content";
constexpr std::string_view kIncomplete = "settings backup is incomplete";
constexpr std::string_view kUnsupported = "unsupported settings backup";
constexpr std::string_view kValuesInvalid = "settings backup values are invalid";

// 64 bits wide because limits such as 8 * kGiB (8,589,934,592) do not fit in 32 bits.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

enum class kind : uint8_t { Bool, String, Int };

// One portable preference: its key, type, label and where it lives in the
// configuration.
struct field {
  std::string_view key;
  kind type;
  std::string_view label;
  std::function<json(const Config&)> get;
  // The setter reads with json::get, which throws when the value has an incompatible JSON type, so
  // applyPortableSettings checks the value with ofKind first.
  std::function<void(Config&, const json&)> set;
};

// The fields, addressed by lambdas: the leaves are plain members.
#define KIVO_PORTABLE(key, label, type, expr)                                                \
  field {                                                                                    \
    key, kind::type, label, [](const Config& c) { return json(c.expr); },                    \
        [](Config& c, const json& v) { c.expr = v.get<decltype(c.expr)>(); }                 \
  }

// The 22 preferences that versions 1 and 2 share, in the order they are written. A key added here
// becomes required in both versions, so files written before it would be refused as incomplete.
const std::vector<field>& commonFields() {
  static const std::vector<field> kFields = {
      KIVO_PORTABLE("desktop.language", "界面语言", String, desktop.language),
      KIVO_PORTABLE("desktop.color_mode", "颜色模式", String, desktop.color_mode),
      KIVO_PORTABLE("desktop.tray_icon", "托盘图标", String, desktop.tray_icon),
      KIVO_PORTABLE("desktop.update_channel", "更新渠道", String, desktop.update_channel),
      KIVO_PORTABLE("desktop.system_window_frame", "使用系统原生边框", Bool, desktop.system_window_frame),
      KIVO_PORTABLE("desktop.mode", "运行模式", String, desktop.mode),
      KIVO_PORTABLE("desktop.start_in_background", "后台启动", Bool, desktop.start_in_background),
      KIVO_PORTABLE("logging.level", "本机日志等级", String, logging.level),
      KIVO_PORTABLE("telemetry.enabled", "发送使用数据与诊断", Bool, telemetry.enabled),
      KIVO_PORTABLE("telemetry.logs.enabled", "上传诊断日志", Bool, telemetry.logs.enabled),
      KIVO_PORTABLE("telemetry.logs.level", "上传日志等级", String, telemetry.logs.level),
      KIVO_PORTABLE("telemetry.metrics.enabled", "上传性能指标", Bool, telemetry.metrics.enabled),
      KIVO_PORTABLE("telemetry.traces.enabled", "上传采样追踪", Bool, telemetry.traces.enabled),
      KIVO_PORTABLE("telemetry.analytics.enabled", "上传匿名使用事件", Bool, telemetry.analytics.enabled),
      KIVO_PORTABLE("sync.enabled", "启用同步", Bool, sync.enabled),
      KIVO_PORTABLE("sync.automatic", "自动同步", Bool, sync.automatic),
      KIVO_PORTABLE("sync.on_restore", "使用历史时同步", Bool, sync.on_restore),
      KIVO_PORTABLE("sync.files", "同步文件", Bool, sync.files),
      KIVO_PORTABLE("sync.directories.automatic", "自动同步目录", Bool, sync.directories.automatic),
      KIVO_PORTABLE("history.auto_cleanup", "自动清理历史", Bool, history.auto_cleanup),
      KIVO_PORTABLE("history.retention_days", "历史保留时间", Int, history.retention_days),
      KIVO_PORTABLE("history.max_items", "最大历史条目数", Int, history.max_items),
  };
  return kFields;
}

const std::vector<field>& v2Fields() {
  static const std::vector<field> kFields = [] {
    // Starts from a copy of the common table, so the three version-2 additions come last in the
    // written order.
    std::vector<field> f = commonFields();
    f.push_back(KIVO_PORTABLE("sync.cross_network_file_max_bytes", "跨网文件同步上限", Int,
                              sync.cross_network_file_max_bytes));
    f.push_back(KIVO_PORTABLE("sync.lan_direct.enabled", "局域网大文件直传", Bool, sync.lan_direct.enabled));
    f.push_back(KIVO_PORTABLE("storage.max_bytes", "应用存储上限", Int, storage.max_bytes));
    return f;
  }();
  return kFields;
}

#undef KIVO_PORTABLE

// The keys and types of a version's preferences.
struct keySpec {
  std::string_view key;
  kind type;
};
std::vector<keySpec> specOf(const std::vector<field>& fields) {
  std::vector<keySpec> out;
  for (const auto& f : fields) out.push_back({f.key, f.type});
  return out;
}
const std::vector<keySpec>& v2Spec() {
  static const std::vector<keySpec> k = specOf(v2Fields());
  return k;
}
const std::vector<keySpec>& v1Spec() {
  static const std::vector<keySpec> k = [] {
    std::vector<keySpec> s = specOf(commonFields());
    // With these four sizes version 1 has 26 keys. They have no entry in the field table because
    // portablePreferences converts them and the export never writes them.
    for (std::string_view key :
         {"history.max_bytes", "file_cache.max_bytes", "limits.max_file_bytes", "limits.max_total_bytes"}) {
      s.push_back({key, kind::Int});
    }
    return s;
  }();
  return k;
}

// Folds ASCII letters only; other bytes must be equal, so the result does not depend on the
// locale.
bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

bool ofKind(const json& v, kind k) {
  switch (k) {
    case kind::Bool: return v.is_boolean();
    case kind::String: return v.is_string();
    case kind::Int:
      // Unsigned numbers are tested first because is_number_integer is true for them too.
      // 18446744073709551615 would pass there although it exceeds the int64_t range that later
      // get<int64_t> calls rely on. A fraction such as 1.5 is neither kind and is refused.
      if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      return v.is_number_integer();
  }
  return false;
}

// The preferences of one version as an ordered record with every key
// (zero values for null members), after the strict read and the
// completeness check.
Result<portableSettings> decodePreferences(const json& prefs, const std::vector<keySpec>& spec) {
  portableSettings out = portableSettings::object();
  // Filling every key first fixes the order of the result: ordered_json keeps insertion order, and
  // the assignments below replace values in place, whatever order the file's members come in.
  for (const auto& s : spec) {
    out[std::string(s.key)] = s.type == kind::Bool ? json(false) : s.type == kind::String ? json("") : json(0);
  }
  if (prefs.is_null()) return Fail(Error::New(std::string(kIncomplete)));
  if (!prefs.is_object()) return Fail(Error::New(std::string(kInvalid)));
  // The strict read: every member names a declared key (without regard to
  // case) and has that key's type, or is null.
  for (auto it = prefs.begin(); it != prefs.end(); ++it) {
    // Ignoring case here decides which error a wrong key gets. "Sync.files" passes and then fails
    // the exact lookup below as incomplete, whereas "device_name" matches nothing and is invalid
    // at once.
    auto s = std::find_if(spec.begin(), spec.end(), [&](const keySpec& k) { return sameFold(k.key, it.key()); });
    if (s == spec.end()) return Fail(Error::New(std::string(kInvalid)));
    // A null is let through here and reported as incomplete by the check below, not as a wrong
    // type.
    if (it->is_null()) continue;
    if (!ofKind(*it, s->type)) return Fail(Error::New(std::string(kInvalid)));
    out[std::string(s->key)] = *it;
  }
  // Completeness: exactly the version's keys, spelt exactly, none null.
  if (prefs.size() != spec.size()) return Fail(Error::New(std::string(kIncomplete)));
  // The keys of a spec are distinct, so equal counts together with an exact hit for each key leave
  // no room for an extra member.
  for (const auto& s : spec) {
    auto it = prefs.find(std::string(s.key));
    if (it == prefs.end() || it->is_null()) return Fail(Error::New(std::string(kIncomplete)));
  }
  return out;
}

}  // namespace

const std::vector<portableSettingKey>& portableSettingKeys() {
  static const std::vector<portableSettingKey> kKeys = [] {
    std::vector<portableSettingKey> out;
    out.reserve(25);
    // The views point at string literals, so entries stay valid when copied out of the list.
    for (const auto& f : v2Fields()) out.push_back({f.key, f.label});
    return out;
  }();
  return kKeys;
}

std::string_view portableSettingLabel(std::string_view key) {
  // The comparison is exact. The four version-1 sizes are not in this list and so have no label.
  for (const auto& k : portableSettingKeys()) {
    if (k.key == key) return k.label;
  }
  return {};
}

portableSettings portableSettingsFrom(const Config& c) {
  portableSettings out = portableSettings::object();
  for (const auto& f : v2Fields()) out[std::string(f.key)] = f.get(c);
  return out;
}

Config applyPortableSettings(const portableSettings& p, const Config& c) {
  Config out = c;
  for (const auto& f : v2Fields()) {
    auto it = p.find(std::string(f.key));
    // An absent key or a value of the wrong type leaves the value from `c` in place. Ranges are
    // not checked, so the result may be a configuration that Validate refuses.
    if (it != p.end() && ofKind(*it, f.type)) f.set(out, *it);
  }
  return out;
}

Result<std::string> encodePortableSettings(const Config& c) {
  // Checked before anything is built, so a refused configuration yields no text at all. The
  // returned error does not carry the reason.
  if (!localconfig::Validate(c)) return Fail(Error::New("settings are invalid"));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["format"] = std::string(kBackupFormat);
  doc["version"] = 2;
  doc["preferences"] = portableSettingsFrom(c);
  // Validated strings are plain text; a byte that is not UTF-8 could only
  // be replaced, never thrown.
  std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.size() >= kMaxBackupBytes) return Fail(Error::New("cannot encode portable settings"));
  text.push_back('\n');
  return text;
}

Result<settingsBackupDocument> decodeBackupDocument(std::string_view bytes) {
  auto first = jsonutil::ParseFirstValue(bytes);
  if (!first) return Fail(Error::New(std::string(kInvalid)));
  std::string_view rest = bytes.substr(first->consumed);
  // Blanks and line feeds after the first value pass; a second document or a stray letter does
  // not. This runs before the object check, so "[1] x" is reported as trailing content.
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) return Fail(Error::New(std::string(kTrailing)));
  const json& v = first->value;
  if (!v.is_object()) return Fail(Error::New(std::string(kInvalid)));
  settingsBackupDocument doc;
  bool seen[3] = {false, false, false};
  for (auto it = v.begin(); it != v.end(); ++it) {
    int which = sameFold(it.key(), "format") ? 0 : sameFold(it.key(), "version") ? 1
                                                 : sameFold(it.key(), "preferences") ? 2
                                                                                       : -1;
    // An unknown member, or one named twice in different cases.
    if (which < 0 || seen[which]) return Fail(Error::New(std::string(kInvalid)));
    seen[which] = true;
    const json& m = *it;
    if (which == 2) {
      // Copied as it is, even when null or not an object. decodePreferences judges it later, once
      // the version has told which keys apply.
      doc.Preferences = m;
      continue;
    }
    // A null format or version keeps the struct's default, just as an absent one does. A Version
    // left at 0 is neither 1 nor 2, so portablePreferences refuses it as unsupported.
    if (m.is_null()) continue;
    if (which == 0) {
      if (!m.is_string()) return Fail(Error::New(std::string(kInvalid)));
      doc.Format = m.get<std::string>();
    } else {
      if (!ofKind(m, kind::Int)) return Fail(Error::New(std::string(kInvalid)));
      doc.Version = m.get<int64_t>();
    }
  }
  return doc;
}

Result<portableSettings> portablePreferences(const settingsBackupDocument& doc, const Config& current) {
  if (doc.Format != kBackupFormat) return Fail(Error::New(std::string(kUnsupported)));
  // Version-2 values are checked for presence and type only: a storage.max_bytes of 536870912 is
  // returned as it stands.
  if (doc.Version == 2) return decodePreferences(doc.Preferences, v2Spec());
  if (doc.Version != 1) return Fail(Error::New(std::string(kUnsupported)));
  auto v1 = decodePreferences(doc.Preferences, v1Spec());
  if (!v1) return Fail(v1.error());
  // decodePreferences has succeeded, so all four keys exist and hold integers that fit int64_t. On
  // a missing key, operator[] would insert a null and the get would throw.
  const int64_t historyBytes = (*v1)["history.max_bytes"].get<int64_t>();
  const int64_t cacheBytes = (*v1)["file_cache.max_bytes"].get<int64_t>();
  const int64_t maxFile = (*v1)["limits.max_file_bytes"].get<int64_t>();
  const int64_t maxTotal = (*v1)["limits.max_total_bytes"].get<int64_t>();
  auto within = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  // Sizes out of range are refused, not clamped. cacheBytes is checked although it is not carried
  // over, and maxFile alone may be 0.
  if (!within(historyBytes, 1, 8 * kGiB) || !within(cacheBytes, 1, 8 * kGiB) || !within(maxFile, 0, 4 * kGiB) ||
      !within(maxTotal, 1, 4 * kGiB)) {
    return Fail(Error::New(std::string(kValuesInvalid)));
  }
  portableSettings out = portableSettings::object();
  for (const auto& f : commonFields()) out[std::string(f.key)] = (*v1)[std::string(f.key)];
  // The result is the smallest of 100 MiB and the two old limits, with a file limit of 0 left out.
  // Limits of 10 and 20 MiB give 10 MiB, 0 and 50 MiB give 50 MiB, and 200 MiB and 1 GiB give 100
  // MiB.
  int64_t cross = 100 * kMiB;
  if (maxFile > 0) cross = std::min(cross, maxFile);
  if (maxTotal > 0) cross = std::min(cross, maxTotal);
  out["sync.cross_network_file_max_bytes"] = cross;
  // Version 1 has no such key, so the value of the current configuration is filled in and the
  // import leaves it unchanged.
  out["sync.lan_direct.enabled"] = current.sync.lan_direct.enabled;
  // A history limit of 512 MiB is raised to 1 GiB and 2 GiB stays; 9 GiB does not get this far, as
  // the range check refused it.
  out["storage.max_bytes"] = std::clamp(historyBytes, kGiB, 8 * kGiB);
  return out;
}

}  // namespace kivo::desktopui
