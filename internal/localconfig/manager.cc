#include "internal/localconfig/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/urlparse/http_url.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/confined_root.h"
#include "internal/localconfig/derived.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/parse.h"
#include "internal/localconfig/template.h"
#include "internal/localconfig/toml_read.h"
#include "internal/localconfig/write_lock.h"
#include "internal/textutil/utf8.h"

namespace kivo::localconfig {
namespace {

// Far above any real configuration (4,096 tag colours take ~300 KB), low
// enough that a wrong path cannot make us read a huge file into memory.
constexpr size_t kMaxConfigBytes = 16 << 20;

const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Error NotRegular(const std::string& path, mode_t mode) {
  return Error::New(fmt::format("read {}: not a regular file ({})", path, FileKind(mode)));
}

// config.toml as read, with how it was reached.
struct ConfigFile {
  std::string bytes;
  fsutil::UniqueFd fd;
  bool via_link = false;  // the path is a symbolic link (to a regular file)
  mode_t mode = 0;        // permission bits
};

// Only a regular file (or a link to one) is a configuration: a FIFO or a
// device in its place would read as an empty text and silently stand for
// the defaults. The open does not block on a FIFO (O_NONBLOCK), and the
// check is made on the opened descriptor, so the file cannot be swapped
// between check and read.
Result<ConfigFile> ReadConfigFile(const std::string& path) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  ConfigFile f;
  f.fd = fsutil::UniqueFd(::open(path.c_str(), flags | O_NOFOLLOW));
  if (!f.fd && errno == ELOOP) {
    f.via_link = true;
    f.fd = fsutil::UniqueFd(::open(path.c_str(), flags));
  }
  if (!f.fd) {
    const int e = errno;
    struct stat st {};
    if (e == ENXIO && ::stat(path.c_str(), &st) == 0) return Fail(NotRegular(path, st.st_mode));  // a socket
    return Fail(fsutil::ErrnoError("read " + path, e));
  }
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) return Fail(fsutil::ErrnoError("read " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  f.mode = st.st_mode & 07777;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fsutil::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    f.bytes.append(buf, static_cast<size_t>(n));
    if (f.bytes.size() > kMaxConfigBytes) return Fail(fsutil::ErrnoError("read " + path, EFBIG));
  }
  return f;
}

// Whether the text sets the relay access key. A text that is not TOML may
// still hold one: then any line that mentions it outside a comment counts.
bool HoldsAccessKey(std::string_view text) {
  if (auto tree = ReadToml(text)) {
    const toml::node* n = tree->at_path("sync.relay.access_key").node();
    if (n == nullptr) return false;
    const auto* s = n->as_string();
    return s == nullptr || !s->get().empty();
  }
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = textutil::TrimSpace(text.substr(start, end - start));
    if (!line.starts_with('#') && line.find("access_key") != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

// Narrows a file that holds the relay access key and that others can read
// to 0600, before the text is parsed, so a file that is then refused is
// narrowed too. The mode is changed on the opened descriptor; through a
// symbolic link it is left alone, since the link's target may be a file the
// user shares on purpose (a dotfiles repository): the log says what to do.
void NarrowIfSecret(const ConfigFile& f, const std::string& path, const Manager::LogFn& log) {
  if ((f.mode & 077) == 0 || !HoldsAccessKey(f.bytes)) return;
  std::string line;
  if (f.via_link) {
    line = fmt::format(
        "config: {} holds the relay access key and is readable by others; it is a symbolic link, so its target's "
        "mode is left as it is (make that file private with chmod 600)",
        path);
  } else if (::fchmod(f.fd.get(), 0600) == 0) {
    line = fmt::format("config: {} holds the relay access key and was readable by others; its mode is now 0600", path);
  } else {
    line = fmt::format("config: {} holds the relay access key and is readable by others; cannot change its mode",
                       path);
  }
  if (log) log(line);
}

// Tells a failure to create the temporary file ("stage") from a later one:
// no byte was written yet.
class WriteWatch : public fsutil::Fs {
 public:
  explicit WriteWatch(fsutil::Fs& inner) : inner_(inner) {}
  int Write(int fd, const void* d, size_t n) override {
    wrote_ = true;
    return inner_.Write(fd, d, n);
  }
  int Fsync(int fd) override { return inner_.Fsync(fd); }
  int Rename(const std::string& a, const std::string& b) override { return inner_.Rename(a, b); }
  bool wrote() const { return wrote_; }

 private:
  fsutil::Fs& inner_;
  bool wrote_ = false;
};

}  // namespace

nlohmann::json StateToJson(const State& s) {
  nlohmann::json j = {{"scope", s.scope}, {"revision", s.revision}, {"path", s.path}, {"config", ToJson(s.config)}};
  if (!s.apply_error.empty()) j["apply_error"] = s.apply_error;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.restart_required.empty()) j["restart_required"] = s.restart_required;
  if (!s.resolved_inbox.empty()) j["resolved_inbox"] = s.resolved_inbox;
  if (!s.deprecation_warnings.empty()) j["deprecation_warnings"] = s.deprecation_warnings;
  return j;
}

std::string CanonicalRelayConfigURL(std::string_view url) {
  std::string t(textutil::TrimSpace(url));
  if (t.empty()) return t;
  if (auto origin = urlparse::NormalizeRelayOrigin(t)) return *origin;
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (t.ends_with('/')) t.pop_back();
  return t;
}

bool RelayURLUnchanged(std::string_view old_url, std::string_view new_url) {
  return CanonicalRelayConfigURL(old_url) == CanonicalRelayConfigURL(new_url);
}

Result<std::unique_ptr<Manager>> Manager::Open(std::string path, Options opts) {
  if (auto st = WriteTemplate(path); !st) return Fail(st.error());
  auto file = ReadConfigFile(path);
  if (!file) return Fail(file.error());
  NarrowIfSecret(*file, path, opts.log);
  auto parsed = ParseWithMeta(file->bytes);
  if (!parsed) return Fail(parsed.error());
  std::unique_ptr<Manager> m(new Manager(std::move(path), std::move(opts)));
  {
    base::WriterLock lock(m->mu_);
    m->raw_ = std::move(file->bytes);
    m->cur_ = parsed->config;
    m->started_ = parsed->config;
    m->warnings_ = parsed->warnings;
  }
  if (m->opts_.log) {
    for (const auto& w : parsed->warnings) m->opts_.log("config: deprecated setting: " + w);
  }
  return m;
}

Config Manager::Current() const {
  base::ReaderLock lock(mu_);
  return cur_;
}

localconfig::State Manager::State() const {
  base::ReaderLock lock(mu_);
  return StateLocked();
}

localconfig::State Manager::StateLocked() const {
  localconfig::State s;
  s.revision = cryptoutil::Sha256Hex(raw_);
  s.apply_error = apply_error_;
  s.path = path_;
  s.config = cur_;
  s.config.sync.relay.access_key_set = !cur_.sync.relay.access_key.empty();
  s.config.sync.relay.access_key.clear();
  if (err_) s.error = err_->Text();
  s.deprecation_warnings = warnings_;

  auto& rr = s.restart_required;
  if (cur_.telemetry.endpoint != started_.telemetry.endpoint) rr.push_back("telemetry.endpoint");
  if (cur_.storage.inbox != started_.storage.inbox) rr.push_back("storage.inbox");
  for (std::string_view id : {"builtin.nettrell", "builtin.security", "builtin.classify", "builtin.preview",
                              "builtin.export"}) {
    if (PluginEnabled(cur_, id) != PluginEnabled(started_, id)) {
      rr.push_back("plugins");
      break;
    }
  }
  if (ProcessorSettingsKey(cur_) != ProcessorSettingsKey(started_)) rr.push_back("plugins.settings");
  if (cur_.plugins.lua != started_.plugins.lua || cur_.plugins.order != started_.plugins.order) {
    rr.push_back("plugins.lua");
  }
  for (const auto& k : marked_) {
    if (std::find(rr.begin(), rr.end(), k) == rr.end()) rr.push_back(k);
  }
  std::sort(rr.begin(), rr.end());
  return s;
}

void Manager::Publish(const std::string* bytes, const Config* next, const std::vector<std::string>* warnings,
                      std::optional<Error> err) {
  Config old;
  Config now;
  bool warnings_changed = false;
  ChangeFn on_change;
  {
    base::WriterLock lock(mu_);
    old = cur_;
    err_ = err;
    if (bytes) raw_ = *bytes;
    if (!err && next) {
      cur_ = *next;
      if (warnings) {
        warnings_changed = *warnings != warnings_;
        warnings_ = *warnings;
      }
    }
    now = cur_;
    on_change = on_change_;
  }
  if (warnings_changed && opts_.log) {
    for (const auto& w : *warnings) opts_.log("config: deprecated setting: " + w);
  }
  if (on_change) on_change(old, now, err);
}

Status Manager::Reload() {
  base::MutexLock io(io_mu_);
  auto file = ReadConfigFile(path_);
  if (!file) {
    Publish(nullptr, nullptr, nullptr, file.error());
    return Fail(file.error());
  }
  NarrowIfSecret(*file, path_, opts_.log);
  auto parsed = ParseWithMeta(file->bytes);
  if (!parsed) {
    Publish(&file->bytes, nullptr, nullptr, parsed.error());
    return Fail(parsed.error());
  }
  Publish(&file->bytes, &parsed->config, &parsed->warnings, std::nullopt);
  return Ok();
}

Result<localconfig::State> Manager::Replace(std::string_view revision, std::string_view text) {
  auto parsed = ParseWithMeta(text);
  if (!parsed) return Fail(parsed.error());

  base::MutexLock io(io_mu_);
  auto lock = LockConfigForWrite(path_);
  if (!lock) return Fail(Error::New("cannot lock configuration file").WithCause(lock.error()));

  Config current;
  {
    base::ReaderLock r(mu_);
    if (revision != cryptoutil::Sha256Hex(raw_)) return Fail(kErrConfigChanged);
    current = cur_;
  }
  auto on_disk = ReadConfigFile(path_);
  if (!on_disk) return Fail(Error::New("cannot read configuration file").WithCause(on_disk.error()));
  {
    base::ReaderLock r(mu_);
    if (on_disk->bytes != raw_) return Fail(kErrConfigChanged);
  }

  Config next = std::move(parsed->config);
  bool carried = false;
  if (!parsed->defines_access_key && !current.sync.relay.access_key.empty() &&
      RelayURLUnchanged(current.sync.relay.url, next.sync.relay.url)) {
    next.sync.relay.access_key = current.sync.relay.access_key;
    carried = true;
  }
  std::string out(text);
  if (carried || !parsed->warnings.empty()) {
    auto encoded = EncodeToml(next);
    if (!encoded) return Fail(Error::New("cannot encode configuration file").WithCause(encoded.error()));
    out = std::move(*encoded);
  }

  fsutil::WriteOptions wo;
  wo.mode = 0600;
  WriteWatch watch(fs());
  if (auto st = fsutil::WriteFileAtomic(path_, out, wo, watch); !st) {
    return Fail(Error::New(watch.wrote() ? "cannot save configuration file" : "cannot stage configuration file")
                    .WithCause(st.error()));
  }
  Publish(&out, &next, &parsed->warnings, std::nullopt);
  return State();
}

void Manager::SetOnChange(ChangeFn fn) {
  base::WriterLock lock(mu_);
  on_change_ = std::move(fn);
}

void Manager::SetApplyError(std::string message) {
  base::WriterLock lock(mu_);
  apply_error_ = std::move(message);
}

void Manager::MarkRestartRequired(std::string key) {
  base::WriterLock lock(mu_);
  marked_.insert(std::move(key));
}

void Manager::AdoptStartedPlugin(std::string_view id) {
  base::WriterLock lock(mu_);
  auto& order = started_.plugins.order;
  const bool in_cur = std::find(cur_.plugins.order.begin(), cur_.plugins.order.end(), id) != cur_.plugins.order.end();
  const bool in_started = std::find(order.begin(), order.end(), id) != order.end();
  if (in_cur && !in_started) {
    order = cur_.plugins.order;
  } else if (!in_cur && in_started) {
    std::erase(order, std::string(id));
  }
  if (const Instance* in = cur_.plugins.instances.Find(id)) {
    started_.plugins.instances.Set(std::string(id), *in);
  } else {
    started_.plugins.instances.Erase(id);
  }
}

Result<std::string> Set(std::string_view key, std::string_view value, const Config& c) {
  auto encoded = EncodeToml(c);
  if (!encoded) return Fail(encoded.error());
  auto tree = ReadToml(*encoded);
  if (!tree) return Fail(Error::New("cannot encode configuration file"));

  // The value must be exactly one TOML value: "value = <text>" must give a
  // document with the single key "value", so a text carrying a line break
  // and a further assignment (or a table header) is refused.
  const std::string value_doc = "value = " + std::string(value);
  auto v = ReadToml(value_doc);
  if (!v || v->size() != 1 || !v->contains("value")) {
    return Fail(Error::New("value must use TOML syntax; quote strings"));
  }

  // The key must name exactly one path.
  const std::string key_doc = std::string(key) + " = true";
  auto k = ReadToml(key_doc);
  if (!k) return Fail(Error::New("unknown configuration key"));
  std::vector<std::string> parts;
  const toml::table* t = &*k;
  for (;;) {
    if (t->size() != 1) return Fail(Error::New("unknown configuration key"));
    auto it = t->begin();  // its proxy must outlive the references below
    const toml::key& name = it->first;
    const toml::node& node = it->second;
    parts.emplace_back(name.str());
    if (const toml::table* sub = node.as_table(); sub && !sub->is_inline()) {
      t = sub;
      continue;
    }
    if (!node.is_boolean()) return Fail(Error::New("unknown configuration key"));
    break;
  }

  toml::table* cur = &*tree;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* n = cur->get(parts[i]);
    if (n == nullptr) {
      cur->insert_or_assign(parts[i], toml::table{});
      n = cur->get(parts[i]);
    }
    cur = n->as_table();
    if (cur == nullptr) return Fail(Error::New("unknown configuration key"));
  }
  const toml::node& val = *v->get("value");
  val.visit([&](const auto& concrete) { cur->insert_or_assign(parts.back(), concrete); });

  auto parsed = ParseWithMeta(FormatToml(*tree));
  if (!parsed) return Fail(parsed.error());
  if (!parsed->warnings.empty()) return Fail(Error::New(parsed->warnings.front()));
  // The file is the record's own encoding, not the edited tree: a key that
  // opens a new table (a plug-in instance's "enabled") would otherwise leave
  // the table's other members out, and the next save would add them, so
  // setting the same value twice would give two different files.
  auto text = EncodeToml(parsed->config);
  if (!text) return Fail(text.error());
  return std::move(*text);
}

}  // namespace kivo::localconfig
