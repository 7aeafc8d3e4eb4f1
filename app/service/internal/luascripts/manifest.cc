/*
 * Turns a plug-in directory into a checked manifest with its entry source, settings schema and
 * initial settings. ReadManifest opens the directory as a confined root and reads every file
 * through ReadEach, which bounds the size and follows no links. The text goes to ParseManifest,
 * where a Fields reader per table refuses unknown keys and wrong types, and then to
 * ValidateManifest for the rules that tie fields together. Only after that are the entry and
 * schema paths named by the manifest opened. The installed flag runs through all of this, because
 * a plug-in from a repository may be of kind go and carry defaults, but must pin its schema by
 * digest.
 */
#include "app/service/internal/luascripts/manifest.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/localconfig/toml_read.h"
#include "internal/pngmemory/pngmemory.h"
#include "internal/textutil/utf8.h"

namespace kivo::luascripts {
namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool HexLower(char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }

// A control character: U+0000..U+001F or U+007F..U+009F.
bool HasControl(std::string_view s) {
  // Walks by code point and not by byte, since the bytes 0x80 to 0x9f also occur inside ordinary
  // UTF-8 sequences.
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    // A length of zero would keep the loop at the same place for ever.
    if (n == 0) n = 1;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
    i += n;
  }
  return false;
}

// ---- strict TOML decoding ----

// Reads the fields of one table and remembers whether every key matched a
// field of the right type.
class Fields {
 public:
  // Keeps a reference, so the table must outlive the reader. Read every known key first and ask
  // Done last.
  explicit Fields(const toml::table& t) : t_(t) {}

  void Str(const char* key, std::string& out) { Scalar<std::string>(key, out); }
  void Int(const char* key, int64_t& out) { Scalar<int64_t>(key, out); }
  void Bool(const char* key, bool& out) { Scalar<bool>(key, out); }
  // Replaces the list when the key holds an array. An element that is not a string spoils the
  // table but does not stop the loop.
  void StrList(const char* key, std::vector<std::string>& out) {
    if (auto* n = Take(key)) {
      auto* a = n->as_array();
      if (a == nullptr) {
        ok_ = false;
        return;
      }
      out.clear();
      for (const auto& e : *a) {
        if (auto* s = e.as_string()) {
          out.push_back(s->get());
        } else {
          ok_ = false;
        }
      }
    }
  }
  // Null means either absent or of the wrong type. Callers need not tell them apart, because the
  // second case makes Done false.
  const toml::table* Table(const char* key) {
    if (auto* n = Take(key)) {
      if (auto* t = n->as_table()) return t;
      ok_ = false;
    }
    return nullptr;
  }
  const toml::array* Array(const char* key) {
    if (auto* n = Take(key)) {
      if (auto* a = n->as_array()) return a;
      ok_ = false;
    }
    return nullptr;
  }
  // Lets a caller pass the failure of a nested table up to the table that holds it.
  void Fail() { ok_ = false; }
  // True when every key was read as a field and had the field's type.
  bool Done() const { return ok_ && seen_.size() == t_.size(); }

 private:
  // There is no conversion: 1 for a string field or "1" for an integer is a failure. An absent key
  // leaves out at its default.
  template <class T>
  void Scalar(const char* key, T& out) {
    if (auto* n = Take(key)) {
      if (auto* v = n->template as<T>()) {
        out = v->get();
      } else {
        ok_ = false;
      }
    }
  }
  // Every read goes through here. Only keys present in the table are noted, so a table with id,
  // kind and a misspelt third key has two seen of three, and Done refuses it.
  const toml::node* Take(const char* key) {
    const toml::node* n = t_.get(key);
    if (n != nullptr) seen_.insert(key);
    return n;
  }
  const toml::table& t_;
  // A set, so that reading a key twice does not count twice and cover up an unknown one.
  std::set<std::string> seen_;
  bool ok_ = true;
};

bool ReadMatch(const toml::table& t, plugin::ActionCueMatch& m) {
  Fields f(t);
  f.StrList("required_tags", m.required_tags);
  f.Str("regex", m.regex);
  f.Int("min_bytes", m.min_bytes);
  f.Int("max_bytes", m.max_bytes);
  f.StrList("mime", m.mime);
  return f.Done();
}

bool ReadCue(const toml::table& t, plugin::ActionCueSpec& c) {
  Fields f(t);
  f.StrList("origins", c.origins);
  f.Int("priority", c.priority);
  if (const auto* m = f.Table("match")) {
    // Created even when the table is empty, so a match without conditions stays distinct from no
    // match at all.
    c.match.emplace();
    if (!ReadMatch(*m, *c.match)) f.Fail();
  }
  return f.Done();
}

bool ReadAction(const toml::table& t, plugin::ActionSpec& a) {
  Fields f(t);
  f.Str("id", a.id);
  f.Str("title", a.title);
  f.Str("icon", a.icon);
  f.StrList("accepts", a.accepts);
  f.Str("effect", a.effect);
  f.StrList("placements", a.placements);
  f.StrList("post_actions", a.post_actions);
  if (const auto* c = f.Table("cue")) {
    // As with match, the cue's presence is kept before its fields are read.
    a.cue.emplace();
    if (!ReadCue(*c, *a.cue)) f.Fail();
  }
  f.Int("timeout_ms", a.timeout_ms);
  return f.Done();
}

bool ReadEnricher(const toml::table& t, plugin::EnricherSpec& e) {
  Fields f(t);
  f.StrList("accepts", e.accepts);
  f.StrList("required_tags", e.required_tags);
  f.StrList("triggers", e.triggers);
  f.StrList("annotations", e.annotations);
  f.Int("timeout_ms", e.timeout_ms);
  return f.Done();
}

// Checks names and types only; the values are judged later in ValidateManifest.
bool ReadArtifact(const toml::table& t, Artifact& a) {
  Fields f(t);
  f.Str("goos", a.goos);
  f.Str("goarch", a.goarch);
  f.Str("release", a.release);
  f.Str("asset", a.asset);
  f.Str("executable", a.executable);
  f.Str("sha256", a.sha256);
  f.Str("minimum_os", a.minimum_os);
  f.StrList("runtime_libraries", a.runtime_libraries);
  return f.Done();
}

// TOML values as JSON: date-times become RFC 3339 text.
std::optional<nlohmann::json> ToJson(const toml::node& n) {
  // Tables and arrays are converted recursively, and one value without a JSON form makes the whole
  // conversion fail, however deep it sits.
  if (auto* t = n.as_table()) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : *t) {
      auto j = ToJson(v);
      if (!j) return std::nullopt;
      o[std::string(k.str())] = std::move(*j);
    }
    return o;
  }
  if (auto* a = n.as_array()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& v : *a) {
      auto j = ToJson(v);
      if (!j) return std::nullopt;
      arr.push_back(std::move(*j));
    }
    return arr;
  }
  if (auto* s = n.as_string()) return nlohmann::json(s->get());
  if (auto* i = n.as_integer()) return nlohmann::json(i->get());
  if (auto* d = n.as_floating_point()) {
    if (!std::isfinite(d->get())) return std::nullopt;  // JSON has no inf or nan
    return nlohmann::json(d->get());
  }
  if (auto* b = n.as_boolean()) return nlohmann::json(b->get());
  // What remains are the date and time types, which JSON lacks; their stream output is stored as a
  // string.
  std::ostringstream os;
  if (auto* dt = n.as_date_time()) {
    os << dt->get();
  } else if (auto* d = n.as_date()) {
    os << d->get();
  } else if (auto* tm = n.as_time()) {
    os << tm->get();
  } else {
    return std::nullopt;
  }
  return nlohmann::json(os.str());
}

Error Plain(const char* text) { return Error::New(text); }

}  // namespace

bool Manifest::Has(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

// All three conditions are needed. ValidateManifest asks this before it accepts
// image_files_as_images or a default channel.
bool Manifest::ExternalSyncBackend() const { return kind == "go" && external_channels && Has("sync_backend"); }

// Copies what the plug-in contract needs. Display texts, file paths, artifacts and default
// settings stay behind in the manifest.
plugin::Spec Manifest::PluginSpec() const {
  plugin::Spec s;
  s.id = id;
  s.version = version;
  s.api_version = api_version;
  s.settings_sha256 = settings_sha256;
  s.capabilities = capabilities;
  s.processor_stage = processor_stage;
  s.transport_kind = transport_kind;
  s.actions = actions;
  s.enricher = enricher;
  s.external_channels = external_channels;
  s.remote_revocation = remote_revocation;
  return s;
}

// Needs a first label of lowercase letters and digits and at least one more after a dot.
// "acme.clip" passes, "acme" has no second label, and "my_org.clip" fails because '_' and '-' are
// allowed only after the first dot.
bool ValidID(std::string_view id) {
  if (id.size() > 128 || id.starts_with("builtin.")) return false;
  size_t i = 0;
  if (id.empty() || !Lower(id[0])) return false;
  for (i = 1; i < id.size() && (Lower(id[i]) || Digit(id[i])); ++i) {
  }
  int labels = 0;
  while (i < id.size()) {
    // Each inner loop stops at the first character it does not accept. Anything but a dot followed
    // by a letter ends here, so "acme.Clip" and "acme.clip." are refused.
    if (id[i] != '.' || i + 1 >= id.size() || !Lower(id[i + 1])) return false;
    for (i += 2; i < id.size() && (Lower(id[i]) || Digit(id[i]) || id[i] == '_' || id[i] == '-'); ++i) {
    }
    ++labels;
  }
  return labels >= 1;
}

// Accepts relative paths with forward slashes whose elements are real names, judged by the text
// alone. "a/b.lua" passes; "/a", "a/", "a//b" and "a/../b" do not.
bool LocalPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  // The explicit length of 3 is needed because the set contains a NUL, at which a plain literal
  // would end.
  if (path.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view e = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (e.empty() || e == "." || e == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A symbolic icon name, not a file. Empty is valid and means that the plug-in names no icon.
bool ValidIcon(std::string_view name) {
  if (name.empty()) return true;
  if (name.size() > 32 || !Lower(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return Lower(c) || Digit(c) || c == '-'; });
}

// The extension is taken from the last path element, so the dot in "v1.png/icon" does not count,
// and it must be lowercase ".png".
bool ValidIconPath(std::string_view path) {
  if (path.size() > 256 || !LocalPath(path) || HasControl(path)) return false;
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  return dot != std::string_view::npos && last.substr(dot) == ".png";
}

// The cheap checks come first: byte size, chunk layout, then the header's dimensions. Only an
// image within 256 by 256 is decoded, which limits the pixel buffer to 262144 bytes.
bool ValidIconPNG(std::string_view data) {
  if (data.empty() || data.size() > kIconLimit) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!pngmemory::ChunksFit(data) || png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0) return false;
  if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256) {
    // After a successful begin the image holds libpng state, which must be released on this early
    // way out too.
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // Decoding all pixels finds files whose header is fine but whose data is cut short or corrupt.
  const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// Uppercase digits are refused, because digests are compared as plain text with lowercase ones.
bool Hex64(std::string_view s) { return s.size() == 64 && std::all_of(s.begin(), s.end(), HexLower); }
bool Hex40(std::string_view s) { return s.size() == 40 && std::all_of(s.begin(), s.end(), HexLower); }

std::string Digest(std::string_view data) { return cryptoutil::Sha256Hex(data); }

// Without a schema the result is empty, which cannot be mistaken for a digest of 64 characters.
std::string SchemaDigest(const std::optional<settings::Definition>& schema) {
  return schema ? Digest(schema->JSON()) : std::string();
}

namespace {

// readFile's checks and bounded read, handing each piece read to `take`.
Status ReadEach(const fsutil::ConfinedRoot& root, std::string_view name, size_t limit,
                const std::function<void(std::string_view)>& take) {
  const Error bounded = Plain("expected a bounded regular file");
  // Refuses absolute paths and ".." before the kernel is asked at all.
  if (!LocalPath(name)) return Fail(bounded);
  const std::string rel(name);
  struct open_how how {};
  // The kernel applies these rules to every path element: the lookup cannot leave the root or pass
  // through a symbolic link.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Look first without opening for reading: a pipe or device is never
  // opened, and a link anywhere on the way fails the resolution.
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  long pfd = ::syscall(SYS_openat2, root.fd(), rel.c_str(), &how, sizeof how);
  if (pfd < 0) return Fail(bounded);
  fsutil::UniqueFd path_fd(static_cast<int>(pfd));
  struct stat st {};
  // A file already too large is refused before any of it is read. The loop below counts again,
  // since the file may grow in the meantime.
  if (::fstat(path_fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    return Fail(bounded);
  }
  // O_NONBLOCK keeps this second open from hanging if a pipe has taken the name since the first
  // look.
  how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  long fd = ::syscall(SYS_openat2, root.fd(), rel.c_str(), &how, sizeof how);
  if (fd < 0) return Fail(fsutil::ErrnoError("open " + rel, errno));
  fsutil::UniqueFd file(static_cast<int>(fd));
  std::vector<char> buf(65536);
  size_t total = 0;
  while (true) {
    // Asks for up to one byte beyond the limit. With a limit of 10 and 10 bytes read it asks for 1
    // more: getting none means the file fits, getting one means it is too large.
    const size_t want = std::min(buf.size(), limit + 1 - total);
    ssize_t n = ::read(file.get(), buf.data(), want);
    // A signal interrupted the call before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Plain("file read limit exceeded"));
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > limit) return Fail(Plain("file read limit exceeded"));
    // Pieces are handed on before the end of the file is known, so a caller must discard what it
    // collected when the read fails later.
    take(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return Ok();
}

}  // namespace

// On failure the text gathered so far is dropped and only the error is returned.
Result<std::string> ReadFile(const fsutil::ConfinedRoot& root, std::string_view name, size_t limit) {
  std::string out;
  if (auto st = ReadEach(root, name, limit, [&](std::string_view piece) { out.append(piece); }); !st)
    return Fail(st.error());
  return out;
}

// Hashes piece by piece, so the memory used does not grow with the file. The digest is returned
// only if the whole file was read within the limit.
Result<std::string> DigestFile(const fsutil::ConfinedRoot& root, std::string_view name, size_t limit) {
  cryptoutil::Sha256Stream hash;
  if (auto st = ReadEach(root, name, limit, [&](std::string_view piece) { hash.Update(piece); }); !st)
    return Fail(st.error());
  const cryptoutil::Digest d = hash.Finish();
  return encoding::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// Shape errors all return the same short message, with no detail of the offending key. Errors in
// the values come from ValidateManifest and say which rule failed.
Result<Manifest> ParseManifest(std::string_view text, bool installed) {
  const Error invalid = Plain("invalid plugin manifest");
  auto doc = localconfig::ReadToml(text);
  if (!doc) return Fail(invalid);
  Manifest m;
  Fields f(*doc);
  f.Int("manifest_version", m.manifest_version);
  f.Str("id", m.id);
  f.Str("version", m.version);
  f.Str("name", m.name);
  f.Str("icon", m.icon);
  f.Str("summary", m.summary);
  if (const auto* i18n = f.Table("i18n")) {
    // Language tags are free keys, so this table is walked directly; each entry below it is read
    // strictly again. The tags themselves are checked in ValidDisplay.
    for (const auto& [tag, node] : *i18n) {
      const auto* t = node.as_table();
      if (t == nullptr) return Fail(invalid);
      ManifestText text;
      Fields tf(*t);
      tf.Str("name", text.name);
      tf.Str("summary", text.summary);
      if (!tf.Done()) return Fail(invalid);
      m.i18n[std::string(tag.str())] = text;
    }
  }
  f.Int("api_version", m.api_version);
  f.Str("kind", m.kind);
  f.Str("entry", m.entry);
  f.StrList("capabilities", m.capabilities);
  f.Str("processor_stage", m.processor_stage);
  f.StrList("events", m.events);
  f.Str("settings_schema", m.settings_schema);
  f.Str("settings_sha256", m.settings_sha256);
  f.Str("module", m.module);
  f.Str("package", m.package);
  f.Str("transport_kind", m.transport_kind);
  f.Bool("image_files_as_images", m.image_files_as_images);
  f.Str("default_channel", m.default_channel);
  f.Bool("external_channels", m.external_channels);
  f.Bool("remote_revocation", m.remote_revocation);
  if (const auto* actions = f.Array("actions")) {
    for (const auto& node : *actions) {
      // For an element that is not a table this is null, which must be tested before ReadAction
      // follows the pointer.
      const auto* t = node.as_table();
      plugin::ActionSpec a;
      if (t == nullptr || !ReadAction(*t, a)) return Fail(invalid);
      m.actions.push_back(std::move(a));
    }
  }
  if (const auto* e = f.Table("enricher")) {
    m.enricher.emplace();
    if (!ReadEnricher(*e, *m.enricher)) return Fail(invalid);
  }
  if (const auto* artifacts = f.Array("artifacts")) {
    for (const auto& node : *artifacts) {
      const auto* t = node.as_table();
      Artifact a;
      if (t == nullptr || !ReadArtifact(*t, a)) return Fail(invalid);
      m.artifacts.push_back(std::move(a));
    }
  }
  if (const auto* config = f.Table("config")) {
    // Default settings come only with a plug-in from a repository.
    if (!installed) return Fail(invalid);
    auto j = ToJson(*config);
    // A value JSON cannot carry makes the defaults unusable, which the
    // schema step reports; keep the table's presence.
    m.has_defaults = true;
    if (j) {
      m.defaults = std::move(*j);
    } else {
      // A converted table is always an object, so null can only mean that the conversion failed.
      // ReadManifest looks for exactly this.
      m.defaults = nullptr;
    }
  }
  // Must follow the last read: a key not asked for by then counts as unknown. A new manifest field
  // therefore has to be read above, or manifests using it are refused.
  if (!f.Done()) return Fail(invalid);
  if (auto st = ValidateManifest(m, installed); !st) return Fail(st.error());
  return m;
}

namespace {

// The two kinds exclude each other's fields. A Go plug-in must be installed and name a module and
// a package, either "." or a path such as "./cmd/sync". A Lua plug-in has an entry file and none
// of the Go, transport or sync fields.
bool ValidKind(const Manifest& m, bool installed) {
  if (m.kind == "go") {
    return installed && m.entry.empty() && !m.module.empty() &&
           (m.package == "." || (m.package.starts_with("./") && LocalPath(std::string_view(m.package).substr(2))));
  }
  if (m.kind == "lua") {
    return LocalPath(m.entry) && m.module.empty() && m.package.empty() && m.transport_kind.empty() &&
           m.artifacts.empty() && !m.external_channels && !m.remote_revocation && !m.enricher &&
           !m.Has("sync_backend") && !m.Has("enricher");
  }
  return false;
}

// Translations obey the same length limits as the main texts, and at most 16 languages are
// accepted.
bool ValidDisplay(const Manifest& m) {
  if (!settings::ValidText(m.name, 64) || !settings::ValidText(m.summary, 200) || m.i18n.size() > 16) return false;
  for (const auto& [tag, t] : m.i18n) {
    if (!settings::ValidLanguage(tag) || !settings::ValidText(t.name, 64) || !settings::ValidText(t.summary, 200)) {
      return false;
    }
  }
  return true;
}

// Comparing the size before and after trimming refuses names with outer spaces and leaves inner
// ones alone. An empty name would pass, so the caller asks only when one is set.
bool ValidChannelName(std::string_view s) {
  if (s.size() > 64 || !textutil::ValidUtf8(s) || HasControl(s)) return false;
  return textutil::TrimSpace(s).size() == s.size();
}

// The capabilities the plug-in contract knows; a manifest naming another
// would be listed and enabled with a power nobody grants.
constexpr std::string_view kCapabilities[] = {"processor", "action", "observer", "enricher", "sync_backend"};

// Why `caps` cannot be declared, or nothing. A name is echoed only when it
// is a short plain word: the reason is shown in lists and logs.
std::optional<std::string> CapabilityRefusal(const std::vector<std::string>& caps) {
  // Returns the name quoted with a leading space, or nothing, so the messages read correctly
  // either way. "clip_board" is shown, while a name with spaces or capitals is left out.
  const auto shown = [](std::string_view c) {
    const bool plain = !c.empty() && c.size() <= 32 && std::all_of(c.begin(), c.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    });
    return plain ? " \"" + std::string(c) + "\"" : std::string();
  };
  std::set<std::string_view> seen;
  for (const auto& c : caps) {
    if (std::find(std::begin(kCapabilities), std::end(kCapabilities), c) == std::end(kCapabilities)) {
      return "unknown plugin capability" + shown(c);
    }
    // insert reports false for a name already in the set. The views point into caps, which
    // outlives the set.
    if (!seen.insert(c).second) return "plugin capability" + shown(c) + " is listed twice";
  }
  return std::nullopt;
}

// Only the outline is checked. A slash is allowed here, unlike in an asset name.
bool ValidRelease(std::string_view r) {
  return !r.empty() && r != "." && r != ".." && r.size() <= 256 &&
         r.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

// Rules are tested in a fixed order and the first one broken gives the message. Identity and kind
// come first, so the later checks can rely on a known kind.
Status ValidateManifest(const Manifest& m, bool installed) {
  if (!ValidID(m.id) || m.manifest_version != 1 || m.api_version != 1 || m.version.empty() ||
      m.version.size() > 64 || HasControl(m.version) || m.capabilities.empty() || !ValidKind(m, installed)) {
    return Fail(Plain("invalid plugin identity or kind"));
  }
  if (auto why = CapabilityRefusal(m.capabilities)) return Fail(Error::New(*why));
  if (!ValidDisplay(m)) return Fail(Plain("invalid plugin display text"));
  // One field holds either a symbolic name or the path of a PNG file, and one of the two forms
  // must fit.
  if (!ValidIcon(m.icon) && !ValidIconPath(m.icon)) return Fail(Plain("invalid plugin icon"));
  // A digest without a schema is refused. A schema without a digest passes here, but ReadManifest
  // refuses it for an installed plug-in.
  if ((!m.settings_schema.empty() && !LocalPath(m.settings_schema)) ||
      (!m.settings_sha256.empty() && (m.settings_schema.empty() || !Hex64(m.settings_sha256)))) {
    return Fail(Plain("invalid settings schema declaration"));
  }
  if (m.image_files_as_images && !m.ExternalSyncBackend()) {
    return Fail(Plain("image file projection requires an external Go sync backend"));
  }
  if (!m.default_channel.empty()) {
    if (!m.ExternalSyncBackend()) return Fail(Plain("default channel requires an external Go sync backend"));
    if (!ValidChannelName(m.default_channel)) return Fail(Plain("invalid default channel name"));
  }
  if (!m.processor_stage.empty()) {
    if (m.processor_stage != "annotate" && m.processor_stage != "guard") {
      return Fail(Plain("invalid plugin processor stage"));
    }
    if (!m.Has("processor")) return Fail(Plain("processor stage requires processor capability"));
  }
  std::set<std::string> platforms;
  for (const auto& a : m.artifacts) {
    // The key for finding duplicates: two artifacts for "linux/amd64" would leave the choice open,
    // so the second is refused.
    const std::string pair = a.goos + "/" + a.goarch;
    if (a.goos.empty() || a.goarch.empty() || platforms.contains(pair) || !ValidRelease(a.release) ||
        !LocalPath(a.asset) || a.asset.find('/') != std::string::npos || !LocalPath(a.executable) ||
        !Hex64(a.sha256)) {
      return Fail(Plain("invalid or duplicate plugin artifact"));
    }
    platforms.insert(pair);
  }
  return Ok();
}

// All files are read through the same open root. The result is returned only when every step
// succeeded, so a caller never sees a manifest without its entry or schema.
Result<ManifestRead> ReadManifest(const std::string& dir, bool installed) {
  auto root = fsutil::ConfinedRoot::Open(dir);
  if (!root) return Fail(root.error());
  auto text = ReadFile(*root, "spec.toml", kManifestLimit);
  if (!text) return Fail(Plain("plugin manifest unavailable"));
  auto m = ParseManifest(*text, installed);
  if (!m) return Fail(m.error());
  ManifestRead out;
  out.dir = dir;
  out.manifest = std::move(*m);
  const Manifest& mf = out.manifest;
  // For a Go plug-in source stays empty, as it runs an executable and not a script.
  if (mf.kind == "lua") {
    auto src = ReadFile(*root, mf.entry, kEntryLimit);
    if (!src) return Fail(Plain("plugin entry unavailable"));
    out.source = std::move(*src);
  }
  if (!mf.settings_schema.empty()) {
    auto bytes = ReadFile(*root, mf.settings_schema, kSchemaLimit);
    if (!bytes) return Fail(Plain("plugin schema unavailable"));
    // A digest that is given must match in both cases. For an installed plug-in it must also be
    // present, so its schema cannot differ from the one the manifest names.
    if ((!mf.settings_sha256.empty() && Digest(*bytes) != mf.settings_sha256) ||
        (installed && mf.settings_sha256.empty())) {
      return Fail(Plain("plugin schema digest mismatch"));
    }
    auto def = settings::Parse(*bytes);
    if (!def) return Fail(def.error());
    // Must come before the dump, which would turn the null mark into the text "null".
    if (mf.has_defaults && mf.defaults.is_null()) return Fail(Plain("invalid plugin defaults"));
    const std::string defaults = mf.has_defaults ? mf.defaults.dump() : "{}";
    // The defaults go through the schema even when the manifest has none; "{}" then stands for
    // them. Defaults the schema refuses make the whole plug-in unreadable.
    auto initial = def->NormalizeDefaults(defaults);
    if (!initial) return Fail(initial.error());
    out.initial_settings = std::move(*initial);
    out.schema = std::move(*def);
  }
  return out;
}

// An icon is only decoration, so failures are not reported: a missing, oversized or broken file
// gives an empty Icon. A symbolic name is returned as it is, without touching the disk.
Icon DisplayIcon(const std::string& dir, const Manifest& m, bool installed_commit) {
  if (ValidIcon(m.icon)) return Icon{m.icon, {}};
  if (!ValidIconPath(m.icon)) return {};
  auto root = fsutil::ConfinedRoot::Open(dir);
  if (!root) return {};
  // For an installed commit the file is read under the fixed staged name, and the manifest's path
  // only tells that there is an image.
  auto bytes = ReadFile(*root, installed_commit ? std::string_view(kStagedIconName) : std::string_view(m.icon),
                        kIconLimit);
  if (!bytes || !ValidIconPNG(*bytes)) return {};
  return Icon{{}, std::move(*bytes)};
}

}  // namespace kivo::luascripts
