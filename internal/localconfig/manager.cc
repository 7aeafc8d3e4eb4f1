#include "internal/localconfig/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "engine/http_url.h"
#include "internal/cryptoutil/cryptoutil.h"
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

Result<std::string> ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(fsutil::ErrnoError("read " + path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(fsutil::ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxConfigBytes) {
      ::close(fd);
      return Fail(fsutil::ErrnoError("read " + path, EFBIG));
    }
  }
  ::close(fd);
  return out;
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
  if (auto origin = engine::NormalizeRelayOrigin(t)) return *origin;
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
  auto bytes = ReadConfigFile(path);
  if (!bytes) return Fail(bytes.error());
  auto parsed = ParseWithMeta(*bytes);
  if (!parsed) return Fail(parsed.error());
  std::unique_ptr<Manager> m(new Manager(std::move(path), std::move(opts)));
  {
    base::WriterLock lock(m->mu_);
    m->raw_ = std::move(*bytes);
    m->cur_ = parsed->config;
    m->started_ = parsed->config;
    m->warnings_ = parsed->warnings;
  }
  if (m->opts_.log) {
    for (const auto& w : parsed->warnings) m->opts_.log("config: deprecated setting: " + w);
  }
  m->TightenIfSecret(parsed->config, parsed->defines_access_key);
  return m;
}

void Manager::TightenIfSecret(const Config& c, bool file_sets_key) const {
  if (!file_sets_key || c.sync.relay.access_key.empty()) return;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (::chmod(path_.c_str(), 0600) == 0) {
    if (opts_.log) {
      opts_.log(fmt::format("config: {} holds the relay access key and was readable by others; its mode is now 0600",
                            path_));
    }
  } else if (opts_.log) {
    opts_.log(fmt::format("config: {} holds the relay access key and is readable by others; cannot change its mode",
                          path_));
  }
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
  auto bytes = ReadConfigFile(path_);
  if (!bytes) {
    Publish(nullptr, nullptr, nullptr, bytes.error());
    return Fail(bytes.error());
  }
  auto parsed = ParseWithMeta(*bytes);
  if (!parsed) {
    Publish(&*bytes, nullptr, nullptr, parsed.error());
    return Fail(parsed.error());
  }
  Publish(&*bytes, &parsed->config, &parsed->warnings, std::nullopt);
  TightenIfSecret(parsed->config, parsed->defines_access_key);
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
    if (*on_disk != raw_) return Fail(kErrConfigChanged);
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

  const std::string text = FormatToml(*tree);
  auto parsed = ParseWithMeta(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->warnings.empty()) return Fail(Error::New(parsed->warnings.front()));
  return text;
}

}  // namespace kivo::localconfig
