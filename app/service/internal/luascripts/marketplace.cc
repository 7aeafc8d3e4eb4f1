/*
 * Turns a registry document into a checked catalogue and decides which copy of it a caller gets.
 * FetchMarketplaceWithMirror drives the rest: it works out the addresses, answers from the cache
 * while that is fresh, else asks each address in turn, stores the first good answer and otherwise
 * falls back. Bytes from the network and from the cache file pass through the same
 * ParseMarketplaceJSON, which decodes, validates and only then unpacks icons. MarketplaceJson is
 * its inverse, so a field added to one must be added to the other. The functions keep no state
 * between calls; what lasts is the cache file.
 */
#include "app/service/internal/luascripts/marketplace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "app/service/internal/luascripts/http_get.h"
#include "app/service/internal/luascripts/manifest.h"
#include "app/service/internal/luascripts/record.h"
#include "app/service/internal/luascripts/sources.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/observability/local_segments.h"
#include "internal/runtime/rfc3339.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"
#include "plugin/settings/schema.h"

namespace kivo::luascripts {
namespace {

using OJson = nlohmann::ordered_json;

// Syntax errors and values of the wrong type share this one text, and the fuzz target lists it
// among the messages a refusal may carry.
Error InvalidJSON() { return Error::New("invalid marketplace registry JSON"); }

// --- decoding: keys match fields without regard to letter case, unknown
// keys are ignored, null leaves a field as it is, a later key wins ---

// Calls `field(name, value)` for every member, with the member's key
// replaced by the field name it folds to (or left as it is).
template <typename F>
Status Members(const OJson& obj, std::initializer_list<const char*> names, F&& field) {
  // Null counts as an object without members: a null translation decodes to an empty one, and a
  // null plug-in entry to an empty row that validation then judges.
  if (obj.is_null()) return Ok();
  if (!obj.is_object()) return Fail(InvalidJSON());
  // Runs in document order, which ordered_json keeps. With "ID" before "id" both reach the same
  // field and the second one stays; a sorted map would let the spelling decide instead.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (const char* name : names) {
      if (textutil::EqualFoldAscii(it.key(), name)) {
        if (it.value().is_null()) break;
        if (auto st = field(std::string_view(name), it.value()); !st) return st;
        break;
      }
    }
  }
  return Ok();
}

Status Str(const OJson& v, std::string& out) {
  if (!v.is_string()) return Fail(InvalidJSON());
  out = v.get<std::string>();
  return Ok();
}

Status Bool(const OJson& v, bool& out) {
  if (!v.is_boolean()) return Fail(InvalidJSON());
  out = v.get<bool>();
  return Ok();
}

Status Strings(const OJson& v, std::vector<std::string>& out) {
  if (!v.is_array()) return Fail(InvalidJSON());
  // The same list can arrive twice, as "highlights" and "Highlights", so the later one replaces
  // the earlier instead of extending it. A null element becomes an empty string rather than
  // vanishing, which keeps the count; AllText refuses it later in highlights and steps.
  out.clear();
  for (const auto& s : v) {
    std::string text;
    if (!s.is_null()) {
      if (auto st = Str(s, text); !st) return st;
    }
    out.push_back(std::move(text));
  }
  return Ok();
}

Status DecodeText(const OJson& v, api::MarketplaceText& t) {
  return Members(v, {"name", "author", "summary", "description", "privacy", "highlights", "how_to"},
                 [&](std::string_view k, const OJson& x) -> Status {
                   if (k == "name") return Str(x, t.name);
                   if (k == "author") return Str(x, t.author);
                   if (k == "summary") return Str(x, t.summary);
                   if (k == "description") return Str(x, t.description);
                   if (k == "privacy") return Str(x, t.privacy);
                   if (k == "highlights") return Strings(x, t.highlights);
                   return Strings(x, t.how_to);
                 });
}

// The entry; its raw "icon_png" value goes to `icon`.
Status DecodeEntry(const OJson& v, api::MarketplaceEntry& e, OJson& icon) {
  // A key missing from this list never reaches the lambda, and a name listed here without a branch
  // of its own would fall through to the "i18n" code at the end.
  return Members(
      v,
      {"id", "name", "icon", "icon_png", "author", "official", "category", "version", "summary", "description",
       "highlights", "how_to", "privacy", "zero_config", "repository", "ref", "path", "build_fallback",
       "capabilities", "i18n"},
      [&](std::string_view k, const OJson& x) -> Status {
        if (k == "id") return Str(x, e.id);
        if (k == "name") return Str(x, e.name);
        if (k == "icon") return Str(x, e.icon);
        if (k == "icon_png") {
          // Kept raw and of whatever type, because a bad icon must not fail the entry. IconBytes
          // looks at it once the catalogue has passed validation.
          icon = x;
          return Ok();
        }
        if (k == "author") return Str(x, e.author);
        if (k == "official") return Bool(x, e.official);
        if (k == "category") return Str(x, e.category);
        if (k == "version") return Str(x, e.version);
        if (k == "summary") return Str(x, e.summary);
        if (k == "description") return Str(x, e.description);
        if (k == "highlights") return Strings(x, e.highlights);
        if (k == "how_to") return Strings(x, e.how_to);
        if (k == "privacy") return Str(x, e.privacy);
        if (k == "zero_config") return Bool(x, e.zero_config);
        if (k == "repository") return Str(x, e.repository);
        if (k == "ref") return Str(x, e.ref);
        if (k == "path") return Str(x, e.path);
        if (k == "build_fallback") return Bool(x, e.build_fallback);
        if (k == "capabilities") return Strings(x, e.capabilities);
        // What remains is "i18n", an object from language tag to translation. Tags are stored as
        // spelled, so "en" and "EN" both survive to be caught as duplicates by
        // ValidateMarketplace.
        if (!x.is_object()) return Fail(InvalidJSON());
        for (auto it = x.begin(); it != x.end(); ++it) {
          api::MarketplaceText t;
          if (auto st = DecodeText(it.value(), t); !st) return st;
          e.i18n.insert_or_assign(it.key(), std::move(t));
        }
        return Ok();
      });
}

// The PNG bytes of a raw "icon_png" value, or nothing.
std::string IconBytes(const OJson& raw) {
  if (!raw.is_string()) return {};
  const auto& text = raw.get_ref<const std::string&>();
  // Checked before decoding, to bound the work and the memory: 87384 characters give at most 87384
  // / 4 * 3 = 65538 bytes.
  if (text.size() > kIconBase64Limit) return {};
  auto bytes = encoding::Base64StdDecode(text);
  if (!bytes) return {};
  std::string png(bytes->begin(), bytes->end());
  return ValidIconPNG(png) ? png : std::string();
}

bool Category(std::string_view c) { return c == "share" || c == "text" || c == "organize" || c == "sync"; }

bool AllText(const std::vector<std::string>& list, size_t max) {
  for (const auto& s : list) {
    if (!ValidText(s, 1, max)) return false;
  }
  return true;
}

// An absent text passes, but one of blanks only does not: "   " is not empty, and trimming leaves
// 0 bytes, below the minimum of 1.
bool OptionalText(const std::string& s, size_t max) { return s.empty() || ValidText(s, 1, max); }

bool Loopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// Applied to the first address and again to each redirect target, so an https registry cannot lead
// on to plain http on another host.
bool AllowedScheme(const urlparse::Url& u) {
  return u.scheme == "https" || (u.scheme == "http" && Loopback(u.Hostname()));
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  // Without this an all-blank value would reach substr with npos and throw. For " off " the first
  // kept index is 1 and the last 3, which gives 3 - 1 + 1 = 3 characters.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Overloads that leave out empty or false values, so the JSON carries optional keys only when they
// say something. Pass a std::string, not a literal: a char pointer converts to bool before it
// converts to std::string and would pick the wrong overload.
void Omit(nlohmann::json& j, const char* key, const std::string& v) { jsonutil::PutIfNotEmpty(j, key, v); }
void Omit(nlohmann::json& j, const char* key, bool v) { jsonutil::PutIfTrue(j, key, v); }
void Omit(nlohmann::json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

std::string Base64(std::string_view bytes) {
  return encoding::Base64StdEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

bool ValidText(std::string_view text, size_t min, size_t max) {
  // The limits apply to the trimmed view, yet the caller's string is left as it is, so the stored
  // text can be longer than max by its surrounding blanks.
  const std::string_view t = textutil::TrimSpace(text);
  if (t.size() < min || t.size() > max) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the "< 0x20" test,
    // refusing all text beyond ASCII; hence the cast.
    const auto c = static_cast<unsigned char>(t[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < t.size()) {
      // Only the pair is a control: C2 85 is refused, C2 A0 passes. A lone C2 at the very end has
      // no second byte to look at and passes too, since this is no check of UTF-8 validity.
      const auto d = static_cast<unsigned char>(t[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

bool ValidMarketplaceText(const api::MarketplaceText& t, const api::MarketplaceEntry& e) {
  if (!OptionalText(t.name, 80) || !OptionalText(t.author, 80) || !OptionalText(t.summary, 240) ||
      !OptionalText(t.description, 2000) || !OptionalText(t.privacy, 500)) {
    return false;
  }
  // A translated list is either absent or as long as the entry's own, so items can be paired by
  // position. Two translated highlights for three originals are refused. The entry's lists are
  // capped before this runs, which caps these as well.
  if (!t.highlights.empty() && (t.highlights.size() != e.highlights.size() || !AllText(t.highlights, 120))) {
    return false;
  }
  if (!t.how_to.empty() && (t.how_to.size() != e.how_to.size() || !AllText(t.how_to, 240))) return false;
  return true;
}

// Stops at the first broken rule, so the order of the checks decides which message a row with
// several faults gets. Changing the order changes what callers and tests see.
Status ValidateMarketplace(const api::PluginMarketplace& m) {
  if (m.version != 1 || m.plugins.size() > kMarketplaceEntries) {
    return Fail(Error::New("unsupported marketplace registry version or size"));
  }
  // Spans the whole catalogue, unlike `langs` below, which starts empty for each entry. The test
  // before the insert keeps invalid IDs out of the set.
  std::set<std::string> ids;
  for (const auto& e : m.plugins) {
    auto bad = [](const char* message) { return Fail(Error::New(message)); };
    if (!ValidID(e.id) || !ids.insert(e.id).second) return bad("invalid or duplicate marketplace plugin ID");
    if (!ValidText(e.name, 1, 80) || !ValidText(e.author, 1, 80) || !ValidText(e.version, 1, 64) ||
        !ValidText(e.summary, 1, 240)) {
      return bad("invalid marketplace plugin metadata");
    }
    if (!e.icon.empty() && !ValidIcon(e.icon)) return bad("invalid marketplace plugin icon");
    if (!OptionalText(e.description, 2000)) return bad("invalid marketplace plugin description");
    if (!OptionalText(e.privacy, 500)) return bad("invalid marketplace plugin privacy note");
    if (!Category(e.category)) return bad("invalid marketplace plugin category");
    if (!OpenGitHub(e.repository)) return bad("invalid marketplace plugin repository");
    if (!e.path.empty() && !LocalPath(e.path)) return bad("invalid marketplace plugin path");
    if (e.highlights.size() > 8 || e.how_to.size() > 8) return bad("too many marketplace plugin details");
    if (!AllText(e.highlights, 120)) return bad("invalid marketplace plugin highlight");
    if (!AllText(e.how_to, 240)) return bad("invalid marketplace plugin step");
    if (e.i18n.size() > 16) return bad("too many marketplace languages");
    std::set<std::string> langs;
    for (const auto& [tag, text] : e.i18n) {
      // The map tells "pt-BR" from "pt-br", so lower-cased copies are compared to find tags that
      // differ in case only. The tag has not been checked yet and may hold bytes above 0x7F, which
      // tolower takes only as unsigned char values.
      std::string lower = tag;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!settings::ValidLanguage(tag) || !langs.insert(lower).second) {
        return bad("invalid or duplicate marketplace language");
      }
      if (!ValidMarketplaceText(text, e)) return bad("invalid marketplace translation");
    }
  }
  return Ok();
}

Result<api::PluginMarketplace> ParseMarketplaceJSON(std::string_view bytes) {
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw. A
  // top-level null is refused here, although Members alone would let it through.
  const OJson doc = OJson::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(InvalidJSON());
  api::PluginMarketplace m;
  // Runs parallel to m.plugins: icons[i] belongs to plugins[i]. Both are cleared and filled
  // together, also when the "plugins" key comes twice.
  std::vector<OJson> icons;
  auto st = Members(doc, {"version", "source", "updated_at", "warning", "plugins"},
                    [&](std::string_view k, const OJson& x) -> Status {
                      if (k == "version") {
                        // 1.0 is a floating-point number in JSON terms and is refused. The range
                        // test comes before the narrowing because 4294967297 would otherwise turn
                        // into 1 and pass as a supported version.
                        if (!x.is_number_integer() || x.get<int64_t>() < INT32_MIN || x.get<int64_t>() > INT32_MAX)
                          return Fail(InvalidJSON());
                        m.version = static_cast<int>(x.get<int64_t>());
                        return Ok();
                      }
                      if (k == "source") return Str(x, m.source);
                      if (k == "updated_at") return Str(x, m.updated_at);
                      if (k == "warning") return Str(x, m.warning);
                      if (!x.is_array()) return Fail(InvalidJSON());
                      m.plugins.clear();
                      icons.clear();
                      for (const auto& v : x) {
                        api::MarketplaceEntry e;
                        OJson icon;
                        if (auto est = DecodeEntry(v, e, icon); !est) return est;
                        m.plugins.push_back(std::move(e));
                        icons.push_back(std::move(icon));
                      }
                      return Ok();
                    });
  if (!st) return Fail(st.error());
  if (m.plugins.size() > kMarketplaceEntries) {
    return Fail(Error::New("unsupported marketplace registry version or size"));
  }
  if (auto v = ValidateMarketplace(m); !v) return Fail(v.error());
  // Comes last so that a refused catalogue costs no decoding. An unusable icon leaves icon_png
  // empty and the entry stays.
  for (size_t i = 0; i < m.plugins.size(); ++i) m.plugins[i].icon_png = IconBytes(icons[i]);
  return m;
}

nlohmann::json MarketplaceJson(const api::PluginMarketplace& m) {
  // Required fields are written even when empty, while optional ones go through Omit. Reading the
  // result back with ParseMarketplaceJSON must give the same catalogue, as the fuzz target checks.
  nlohmann::json j = {{"version", m.version}, {"source", m.source}};
  Omit(j, "updated_at", m.updated_at);
  Omit(j, "warning", m.warning);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : m.plugins) {
    nlohmann::json ej = {{"id", e.id}, {"name", e.name}};
    Omit(ej, "icon", e.icon);
    if (!e.icon_png.empty()) ej["icon_png"] = Base64(e.icon_png);
    ej["author"] = e.author;
    Omit(ej, "official", e.official);
    ej["category"] = e.category;
    ej["version"] = e.version;
    ej["summary"] = e.summary;
    Omit(ej, "description", e.description);
    Omit(ej, "highlights", e.highlights);
    Omit(ej, "how_to", e.how_to);
    Omit(ej, "privacy", e.privacy);
    Omit(ej, "zero_config", e.zero_config);
    ej["repository"] = e.repository;
    Omit(ej, "ref", e.ref);
    Omit(ej, "path", e.path);
    Omit(ej, "build_fallback", e.build_fallback);
    Omit(ej, "capabilities", e.capabilities);
    if (!e.i18n.empty()) {
      nlohmann::json i18n = nlohmann::json::object();
      for (const auto& [lang, t] : e.i18n) {
        nlohmann::json tj = nlohmann::json::object();
        Omit(tj, "name", t.name);
        Omit(tj, "author", t.author);
        Omit(tj, "summary", t.summary);
        Omit(tj, "description", t.description);
        Omit(tj, "highlights", t.highlights);
        Omit(tj, "how_to", t.how_to);
        Omit(tj, "privacy", t.privacy);
        i18n[lang] = std::move(tj);
      }
      ej["i18n"] = std::move(i18n);
    }
    list.push_back(std::move(ej));
  }
  j["plugins"] = std::move(list);
  return j;
}

Result<runtime::TimePoint> ParseRFC3339(std::string_view s) {
  // The cache has never taken a leap second: FormatLogTime cannot write one.
  auto t = runtime::ParseRfc3339(s);
  std::optional<runtime::TimePoint> at;
  // Rfc3339TimePoint can yield nothing for a well-formed time, for example one past the clock's
  // range. That case, a syntax error and second 60 all end in the one message below.
  if (t && t->second != 60) at = runtime::Rfc3339TimePoint(*t);
  if (!at) return Fail(Error::New("invalid marketplace cache time"));
  return *at;
}

std::string MarketplaceCachePath(const std::string& lua_dir) {
  if (lua_dir.empty()) return {};
  // Trailing slashes must go first: "/p/plugins/lua/" would otherwise put the cache inside the Lua
  // directory. The loop keeps a lone "/", so the root stays the root.
  std::string d = lua_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // "/p/plugins/lua" keeps "/p/plugins/", slash included. A bare "lua" has no slash, and the cache
  // name is then relative to the working directory.
  const auto slash = d.rfind('/');
  return (slash == std::string::npos ? std::string() : d.substr(0, slash + 1)) + kMarketplaceCacheName;
}

Result<MarketplaceCache> ReadMarketplaceCache(const std::string& path) {
  const Error unavailable = Error::New("marketplace cache unavailable");
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the regular-file test instead of
  // being followed. A missing file, a directory and an oversized file get the same error.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMarketplaceCacheLimit) {
    return Fail(unavailable);
  }
  const auto slash = path.rfind('/');
  // "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". In the last case slash + 1 wraps from
  // npos to 0, so the substr below still takes the whole name.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto root = fsutil::ConfinedRoot::Open(dir);
  if (!root) return Fail(unavailable);
  // Read through the directory without following a link, bounded again in
  // case the file grew after the look.
  auto text = ReadFile(*root, path.substr(slash + 1), kMarketplaceCacheLimit);
  if (!text) return Fail(unavailable);
  const OJson doc = OJson::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error::New("invalid marketplace cache"));
  std::optional<std::string> fetched;
  OJson catalog;
  auto members = Members(doc, {"fetched_at", "catalog"}, [&](std::string_view k, const OJson& x) -> Status {
    if (k == "catalog") {
      catalog = x;
      return Ok();
    }
    std::string t;
    if (auto s = Str(x, t); !s) return s;
    fetched = std::move(t);
    return Ok();
  });
  if (!members) return Fail(Error::New("invalid marketplace cache"));
  MarketplaceCache out;
  // Without "fetched_at" the time stays at the zero TimePoint and the record is still accepted;
  // one that is present but unreadable fails the whole read.
  if (fetched) {
    auto t = ParseRFC3339(*fetched);
    if (!t) return Fail(t.error());
    out.fetched_at = *t;
  }
  // Goes back to text so that the cached catalogue meets the same rules as a downloaded one. A
  // missing "catalog" dumps as "null", which the parser refuses.
  auto parsed = ParseMarketplaceJSON(catalog.dump());
  if (!parsed) return Fail(parsed.error());
  out.catalog = std::move(*parsed);
  return out;
}

Status WriteMarketplaceCache(const std::string& path, const MarketplaceCache& record) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (auto st = fsutil::EnsurePrivateDir(dir); !st) return Fail(st.error());
  // Ordered, so that "fetched_at" is written ahead of "catalog"; a plain json object would sort
  // them the other way round. The catalogue is re-parsed from text to change from one JSON type to
  // the other.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["fetched_at"] = observability::FormatLogTime(record.fetched_at);
  doc["catalog"] = nlohmann::ordered_json::parse(MarketplaceJson(record.catalog).dump());
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return Fail(Error::New("marketplace cache too large"));  // not valid UTF-8: cannot be encoded
  }
  // The reader applies the same limit, so a larger file would be useless. Indentation makes the
  // text longer than what was downloaded, so a registry near its own limit can end here; the
  // earlier cache file is then left in place.
  if (text.size() > kMarketplaceCacheLimit) return Fail(Error::New("marketplace cache too large"));
  return AtomicWrite(dir, path.substr(slash + 1), text);
}

RegistryURLs MarketplaceRegistryURLs(std::string_view mirror_setting) {
  RegistryURLs out;
  // Set but empty means off, while unset moves on to the mirror. The value is not checked here:
  // FetchRemoteMarketplace refuses a bad address when its turn comes.
  if (const char* env = std::getenv("KIVO_PLUGIN_REGISTRY_URL")) {
    const std::string v = Trim(env);
    if (v.empty() || textutil::EqualFoldAscii(v, "off") || textutil::EqualFoldAscii(v, "none")) {
      out.off = true;
      return out;
    }
    out.urls.push_back(v);
    return out;
  }
  if (auto mirror = ResolveMirrorURL(mirror_setting); mirror && *mirror) {
    const MirrorURL& m = **mirror;
    std::string path;
    // Rebuilds the path one segment at a time, so the separators stay slashes while each name is
    // escaped. Empty segments drop out: "/base/" becomes "/base", and adding "/registry.json"
    // leaves no double slash.
    for (size_t at = 0; at < m.path.size();) {
      size_t next = m.path.find('/', at);
      if (next == std::string::npos) next = m.path.size();
      if (next > at) path += "/" + EscapeSegment(m.path.substr(at, next - at));
      at = next + 1;
    }
    out.urls.push_back(m.scheme + "://" + m.host + path + "/registry.json");
  }
  if (kBuiltinRegistryURL[0] != '\0') out.urls.push_back(kBuiltinRegistryURL);
  return out;
}

Result<api::PluginMarketplace> FetchRemoteMarketplace(const runtime::Context& ctx, const std::string& url) {
  auto u = urlparse::Parse(url);
  if (!u || u->host.empty() || u->has_userinfo) return Fail(Error::New("invalid marketplace registry URL"));
  if (!AllowedScheme(*u)) return Fail(Error::New("marketplace registry URL must use https"));
  // Derived from the caller's context, so the request ends at the time limit or when the caller
  // cancels, whichever is first. Release calls cancel on every way out of the function.
  auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, kMarketplaceRequestLimit);
  struct Release {
    runtime::CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};
  bool refused = false;
  // An empty target is how the chain says it already holds five requests.
  RedirectPolicy policy = [&refused](const urlparse::Url& to) -> std::optional<Error> {
    // Set before the checks and taken back only on acceptance, so both early returns leave it
    // true. The code after Get needs it to tell a refused redirect from other errors.
    refused = true;
    if (to.scheme.empty() || to.has_userinfo) return Error::New("unexpected marketplace redirect");
    if (!AllowedScheme(to)) return Error::New("marketplace redirect must use https");
    refused = false;
    return std::nullopt;
  };
  RequestShape shape;
  shape.user_agent = "kivo-desktop/plugin-marketplace";
  shape.timeout = kMarketplaceRequestLimit;
  Response r = Get(rctx, url, kRegistryLimit, {"Accept: application/json"}, policy, shape);
  // A refused redirect can come with a non-zero status; without the flag its own message would be
  // lost to the "unavailable" one below. The status is tested before the size, so a 500 with a
  // huge body counts as unavailable.
  if (r.error && (r.status == 0 || refused)) return Fail(*r.error);
  if (r.status != 200) return Fail(Error::New("marketplace registry unavailable"));
  if (r.error || r.body.size() > kRegistryLimit) return Fail(Error::New("marketplace registry exceeds size limit"));
  return ParseMarketplaceJSON(r.body);
}

api::PluginMarketplace BundledMarketplace() {
  // The makers' recommended rows are product data this build does not
  // carry: the built-in catalogue is empty.
  api::PluginMarketplace m;
  // The one version ValidateMarketplace accepts.
  m.version = 1;
  m.source = "bundled";
  return m;
}

api::PluginMarketplace FetchMarketplaceWithMirror(const runtime::Context& ctx, const std::string& lua_dir,
                                                  bool refresh, const std::string& mirror_setting) {
  api::PluginMarketplace bundled = BundledMarketplace();
  const RegistryURLs urls = MarketplaceRegistryURLs(mirror_setting);
  // Leaves before the cache is looked at, so switching off gives the built-in catalogue without a
  // notice even when a good cache exists.
  if (urls.off) return bundled;
  const std::string cache_path = MarketplaceCachePath(lua_dir);
  std::optional<MarketplaceCache> cached;
  if (!cache_path.empty()) {
    if (auto c = ReadMarketplaceCache(cache_path)) {
      // A fetch time in the future counts as fresh.
      if (!refresh && ctx.clock().Now() - c->fetched_at < kMarketplaceFresh) {
        api::PluginMarketplace out = std::move(c->catalog);
        out.source = "cache";
        out.warning.clear();
        return out;
      }
      cached = std::move(*c);
    }
  }
  for (const auto& url : urls.urls) {
    auto got = FetchRemoteMarketplace(ctx, url);
    if (!got) {
      // Asks the caller's context, not the request's own: a mirror that timed out still lets the
      // next address be tried, each with its own 8 seconds, whereas a cancelled caller goes
      // straight to the fall-backs.
      if (ctx.Err()) break;
      continue;
    }
    got->source = "remote";
    got->warning.clear();
    // The result is ignored on purpose, as a failed write must not cost the caller a good
    // catalogue. The copy is stored with source "remote", which is why both cache paths set source
    // again.
    if (!cache_path.empty()) (void)WriteMarketplaceCache(cache_path, {ctx.clock().Now(), *got});
    return std::move(*got);
  }
  if (cached) {
    // A stale copy is preferred to the built-in catalogue however old it is. Its notice replaces
    // whatever warning the stored document carried.
    api::PluginMarketplace out = std::move(cached->catalog);
    out.source = "cache";
    out.warning = kCachedMarketplaceNotice;
    return out;
  }
  bundled.warning = kBundledMarketplaceNotice;
  return bundled;
}

}  // namespace kivo::luascripts
