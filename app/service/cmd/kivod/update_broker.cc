#include "app/service/cmd/kivod/update_broker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/localpaths/localpaths.h"

extern char** environ;

namespace kivo::kivod {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::seconds;

constexpr auto kSoon = seconds(10);
constexpr auto kRetryFailed = hours(1);
constexpr auto kDaily = hours(24);
constexpr size_t kMaxVersionBytes = 96;

BrokerReply Refuse(int status, std::string message) {
  return BrokerReply{status, "text/plain; charset=utf-8", std::move(message)};
}

BrokerReply JsonReply(std::string body) { return BrokerReply{200, "application/json", std::move(body) + "\n"}; }

// 26 characters of the RFC 4648 base32 alphabet: 130 random bits.
std::string NewToken() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<uint8_t> bytes = cryptoutil::RandomBytes(17);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5 && out.size() < 26) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return out;
}

// RFC 3339 in UTC with the fractional seconds that are not zero.
std::string Rfc3339(runtime::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::optional<json> Object(std::string_view body) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A string member: absent or null reads empty; another type fails.
bool StrMember(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool BoolMember(const json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool IsNewer(std::string_view current, std::string_view offered) {
  auto a = ParseNumberedVersion(current);
  auto b = ParseNumberedVersion(offered);
  return a && b && *a < *b;
}

std::string SelectionJson(const std::string& token, const std::string& manifest) {
  return "{\"token\":" + json(token).dump() + ",\"manifest\":" + (manifest.empty() ? "null" : manifest) + "}";
}

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<UpdateBroker> UpdateBroker::Start(const runtime::Context& run, Options opts) {
  std::shared_ptr<UpdateBroker> b(new UpdateBroker(run, std::move(opts)));
  servicelifecycle::Instance in = b->opts_.instance ? b->opts_.instance() : servicelifecycle::Instance{};
  if (in.mode == servicelifecycle::kModeCLITemporary) return b;  // the routes refuse; nothing is scheduled
  b->LoadPreferences();
  b->scheduler_ = std::thread([raw = b.get()] { base::NameThread("update-sched"); raw->Schedule(); });
  return b;
}

UpdateBroker::UpdateBroker(const runtime::Context& run, Options opts)
    : run_(run), opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : runtime::SystemClock()) {
  auto [ctx, cancel] = runtime::Context::WithCancel(run);
  run_ = ctx;
  stop_ = cancel;
}

UpdateBroker::~UpdateBroker() {
  stop_();
  if (scheduler_.joinable()) scheduler_.join();
}

bool UpdateBroker::admitted() {
  servicelifecycle::Instance in = opts_.instance ? opts_.instance() : servicelifecycle::Instance{};
  return !in.retiring && in.mode != servicelifecycle::kModeCLITemporary;
}

void UpdateBroker::Wake() {
  wake_ = true;
  cv_.SignalAll();
}

bool UpdateBroker::TakeWork() {
  if (working_) return false;
  working_ = true;
  return true;
}

void UpdateBroker::ReleaseWork() {
  base::MutexLock l(mu_);
  working_ = false;
  cv_.SignalAll();
}

// --- identities, status and candidates ---

namespace {

struct ReadIdentity {
  std::optional<BrokerReply> refusal;
  std::string version, key;
};

ReadIdentity ReadRequest(std::string_view body) {
  ReadIdentity out;
  auto j = Object(body);
  if (!j || !StrMember(*j, "current_version", out.version) || !StrMember(*j, "public_key", out.key)) {
    out.refusal = Refuse(400, "invalid update request");
    return out;
  }
  auto key = encoding::Base64StdDecode(out.key);
  if (!key || key->size() != 32 || out.version.empty() || out.version.size() > kMaxVersionBytes)
    out.refusal = Refuse(400, "invalid update identity");
  return out;
}

}  // namespace

bool UpdateBroker::Matches(const Selection& s, const Identity& id) {
  const localconfig::Config c = opts_.settings->Current();
  return s.identity == id && s.channel == c.desktop.update_channel && s.language == c.desktop.language;
}

std::shared_ptr<const UpdateBroker::Selection> UpdateBroker::CandidateLocked(const Identity& id) {
  if (!latest_ || !Matches(*latest_, id) || !IsNewer(id.current_version, latest_->version)) return nullptr;
  if (latest_->version == prefs_.skipped_version) return nullptr;
  return latest_;
}

BrokerReply UpdateBroker::StatusLocked() {
  json j = {{"auto_check_update", prefs_.checks_on()},
            {"auto_download_update", prefs_.automatic_downloads.value_or(false)}};
  if (identity_) {
    if (auto c = CandidateLocked(*identity_)) j["available_version"] = c->version;
  }
  return JsonReply(j.dump());
}

BrokerReply UpdateBroker::Register(std::string_view body) {
  if (!admitted()) return Refuse(409, "desktop updates are unavailable");
  ReadIdentity r = ReadRequest(body);
  if (r.refusal) return *r.refusal;
  if (!ParseNumberedVersion(r.version)) return Refuse(400, "invalid update identity");
  Identity id{r.version, r.key};
  base::MutexLock l(mu_);
  if (!identity_ || *identity_ != id) {
    identity_ = id;
    next_ = clock_.Now() + kSoon;
    Wake();
  }
  return StatusLocked();
}

BrokerReply UpdateBroker::Status() {
  if (!admitted()) return Refuse(409, "desktop updates are unavailable");
  base::MutexLock l(mu_);
  return StatusLocked();
}

BrokerReply UpdateBroker::SetPreferences(std::string_view body) {
  if (!admitted()) return Refuse(409, "desktop updates are unavailable");
  auto j = Object(body);
  std::optional<bool> checks, downloads;
  std::string skip;
  if (!j || !BoolMember(*j, "auto_check_update", checks) || !BoolMember(*j, "auto_download_update", downloads) ||
      !StrMember(*j, "skip_version", skip))
    return Refuse(400, "invalid update preferences");
  if (!skip.empty() && !ParseNumberedVersion(skip)) return Refuse(400, "invalid skipped version");
  base::MutexLock l(mu_);
  Preferences next = prefs_;
  if (checks) next.automatic_checks = checks;
  if (downloads) next.automatic_downloads = downloads;
  if (!skip.empty()) next.skipped_version = skip;  // an empty one cannot clear it
  if (!SavePreferences(next)) return Refuse(500, "cannot save update preferences");
  const bool was_off = !prefs_.checks_on();
  prefs_ = next;
  if (was_off && prefs_.checks_on()) next_ = clock_.Now() + kSoon;
  Wake();
  return StatusLocked();
}

BrokerReply UpdateBroker::Candidate(std::string_view body) {
  if (!admitted()) return Refuse(409, "desktop updates are unavailable");
  ReadIdentity r = ReadRequest(body);
  if (r.refusal) return *r.refusal;
  Identity id{r.version, r.key};
  base::MutexLock l(mu_);
  auto c = CandidateLocked(id);
  if (c && identity_ && *identity_ == id) return JsonReply(SelectionJson(c->token, c->manifest));
  return JsonReply(SelectionJson("", ""));
}

// --- checks ---

Result<std::shared_ptr<const UpdateBroker::Selection>> UpdateBroker::Check(const runtime::Context& ctx,
                                                                          const Identity& id) {
  const localconfig::Desktop desktop = opts_.settings->Current().desktop;
  UpdateSourceConfig sc{ReleaseServer(), std::string(kUpdateTarget), id.public_key, id.current_version,
                        desktop.update_channel, desktop.language};
  UpdateSourceFactory factory = opts_.sources ? opts_.sources : ReleaseUpdateSources();
  std::shared_ptr<UpdateSource> source = factory(sc);
  auto doc = source->Manifest(ctx);
  if (!doc) return Fail(doc.error());
  auto j = Object(*doc);
  auto sel = std::make_shared<Selection>();
  if (!j || !StrMember(*j, "version", sel->version) || !StrMember(*j, "url", sel->address) ||
      !j->contains("size") || !(*j)["size"].is_number_integer())
    return Fail(Error::New("invalid desktop update manifest"));
  sel->size = (*j)["size"].get<int64_t>();
  sel->token = NewToken();
  sel->manifest = *doc;
  sel->identity = id;
  sel->channel = desktop.update_channel;
  sel->language = desktop.language;
  sel->source = std::move(source);
  return std::shared_ptr<const Selection>(std::move(sel));
}

void UpdateBroker::CheckedLocked(std::shared_ptr<const Selection> s) {
  latest_ = std::move(s);
  const runtime::TimePoint now = clock_.Now();
  prefs_.last_check = Rfc3339(now);
  (void)SavePreferences(prefs_);  // lastCheck then stays in memory only
  next_ = now + kDaily;
  Wake();
}

std::optional<BrokerReply> UpdateBroker::ManualCheck(const runtime::Context& ctx, std::string_view body) {
  if (!admitted()) return Refuse(409, "desktop updates are unavailable");
  ReadIdentity r = ReadRequest(body);
  if (r.refusal) return *r.refusal;
  Identity id{r.version, r.key};
  (void)opts_.settings->Reload();  // a channel or language changed a moment ago counts
  bool registered = false, waited = false;
  std::shared_ptr<const Selection> before;
  // Registered before mu_ is taken: for an ended context it runs at once.
  auto reg = ctx.OnDone([this] {
    base::MutexLock w(mu_);
    cv_.SignalAll();
  });
  {
    base::MutexLock l(mu_);
    registered = identity_ && *identity_ == id;
    before = latest_;
    if (!TakeWork()) {
      if (!registered) return Refuse(409, "desktop update is busy");
      ++waiting_;
      while (working_ && !ctx.Done()) cv_.Wait(mu_);
      --waiting_;
      if (ctx.Done()) return std::nullopt;
      working_ = true;
      waited = true;
    }
  }
  struct Release {
    UpdateBroker* b;
    ~Release() { b->ReleaseWork(); }
  } release{this};
  if (!admitted()) return Refuse(409, "desktop updates are unavailable");
  if (waited) {
    base::MutexLock l(mu_);
    if (latest_ && latest_ != before && Matches(*latest_, id)) {
      manual_ = latest_;
      return JsonReply(SelectionJson(manual_->token, manual_->manifest));
    }
  }
  auto checked = Check(ctx, id);
  base::MutexLock l(mu_);
  if (!checked) {
    if (registered && !ctx.Done()) {
      latest_.reset();
      next_ = clock_.Now() + kRetryFailed;
      Wake();
    }
    return Refuse(502, "desktop update check failed");
  }
  manual_ = *checked;
  if (registered) CheckedLocked(*checked);
  // What it found, newer or not: the desktop program compares.
  return JsonReply(SelectionJson((*checked)->token, (*checked)->manifest));
}

void UpdateBroker::AutomaticCheck() {
  Identity id;
  {
    base::MutexLock l(mu_);
    const runtime::TimePoint now = clock_.Now();
    if (!prefs_.checks_on() || now < next_ || !identity_) return;
    if (!admitted()) {
      next_ = now + kRetryFailed;
      return;
    }
    if (!TakeWork()) {
      next_ = now + kSoon;
      return;
    }
    id = *identity_;
  }
  struct Release {
    UpdateBroker* b;
    ~Release() { b->ReleaseWork(); }
  } release{this};
  auto checked = Check(run_, id);
  std::shared_ptr<const Selection> show;
  {
    base::MutexLock l(mu_);
    // The identity changed, checks were switched off or the service ends:
    // the result is stale.
    if (!identity_ || *identity_ != id || !prefs_.checks_on() || run_.Done()) return;
    if (!checked) {
      latest_.reset();
      next_ = clock_.Now() + kRetryFailed;
      return;
    }
    automatic_ = *checked;
    CheckedLocked(*checked);
    if (CandidateLocked(id) == *checked) show = *checked;
  }
  if (show && admitted() && (opts_.can_present ? opts_.can_present() : DisplayAvailable())) Present();
}

std::optional<runtime::TimePoint> UpdateBroker::NextCheck() {
  base::MutexLock l(mu_);
  if (!identity_ || !prefs_.checks_on()) return std::nullopt;
  return next_;
}

int UpdateBroker::WaitingChecks() {
  base::MutexLock l(mu_);
  return waiting_;
}

void UpdateBroker::Schedule() {
  auto done = run_.OnDone([this] {
    base::MutexLock l(mu_);
    cv_.SignalAll();
  });
  while (!run_.Done()) {
    std::shared_ptr<runtime::Timer> timer;
    bool due = false;
    {
      base::MutexLock l(mu_);
      // A tick that fired after the last wait is kept: the check itself
      // looks at `next`, so a stale one does nothing.
      if (identity_ && prefs_.checks_on()) {
        timer = clock_.AtFunc(next_, [this] {
          base::MutexLock t(mu_);
          due_ = true;
          cv_.SignalAll();
        });
      }
      while (!wake_ && !due_ && !run_.Done()) cv_.Wait(mu_);
      due = due_;
      wake_ = false;
      due_ = false;
    }
    if (timer) timer->Stop();
    if (due && !run_.Done()) AutomaticCheck();
  }
}

// --- archives ---

UpdateBroker::Transfer UpdateBroker::Archive(const runtime::Context& ctx, const std::string& token) {
  Transfer t;
  if (!admitted()) {
    t.refusal = Refuse(409, "desktop updates are unavailable");
    return t;
  }
  std::shared_ptr<const Selection> sel;
  {
    base::MutexLock l(mu_);
    if (!TakeWork()) {
      t.refusal = Refuse(409, "desktop update is busy");
      return t;
    }
    sel = manual_ && manual_->token == token ? manual_ : automatic_;
  }
  // The token goes back when the reply ends.
  t.work = std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->ReleaseWork(); });
  if (!sel || sel->token != token) {
    t.refusal = Refuse(404, "desktop update selection expired");
    return t;
  }
  auto archive = sel->source->Open(ctx, sel->address);
  if (!archive) {
    t.refusal = Refuse(502, "desktop update verification failed");
    return t;
  }
  t.archive = std::move(*archive);
  t.size = sel->size;
  return t;
}

// --- preferences ---

void UpdateBroker::LoadPreferences() {
  std::string path = opts_.dir + "/updater.json";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::string text;
  std::array<char, 4096> buf{};
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0 && text.size() < (1u << 20)) text.append(buf.data(), n);
  ::close(fd);
  auto j = Object(text);
  if (!j) return;
  Preferences p;
  if (!BoolMember(*j, "automaticChecks", p.automatic_checks) ||
      !BoolMember(*j, "automaticDownloads", p.automatic_downloads) ||
      !StrMember(*j, "skippedVersion", p.skipped_version) || !StrMember(*j, "lastCheck", p.last_check))
    return;
  base::MutexLock l(mu_);
  prefs_ = p;
}

kivo::Status UpdateBroker::SavePreferences(const Preferences& p) {
  json j = json::object();
  if (p.automatic_checks) j["automaticChecks"] = *p.automatic_checks;
  if (p.automatic_downloads) j["automaticDownloads"] = *p.automatic_downloads;
  if (!p.skipped_version.empty()) j["skippedVersion"] = p.skipped_version;
  if (!p.last_check.empty()) j["lastCheck"] = p.last_check;
  std::string text = j.dump();
  std::string tmp = opts_.dir + "/.kivo-update-prefs-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return Fail(Error::New("cannot create update preferences"));
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t off = 0; ok && off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else off += static_cast<size_t>(w);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(Error::New("cannot write update preferences"));
  }
  if (::rename(tmp.c_str(), (opts_.dir + "/updater.json").c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Error::New("cannot save update preferences"));
  }
  return Ok();
}

// --- presenting ---

std::vector<std::string> PresentEnvironment(const std::vector<std::string>& inherited, const std::string& dir,
                                            const std::string& socket, const localpaths::ActiveProfileInfo& active) {
  // This profile's home and socket replace inherited ones: the first of two
  // equal names is the one a program reads.
  std::vector<std::string> env;
  bool has_kind = false;
  for (const auto& kv : inherited) {
    if (kv.starts_with("KIVO_HOME=") || kv.starts_with("KIVO_SOCK=")) continue;
    if (kv.starts_with("KIVO_DESKTOP_PROFILE_KIND=")) has_kind = true;
    env.push_back(kv);
  }
  env.push_back("KIVO_HOME=" + dir);
  env.push_back("KIVO_SOCK=" + socket);
  if (!has_kind) {
    env.push_back(std::string("KIVO_DESKTOP_PROFILE_KIND=") +
                  (active.name == "default" && !active.custom ? "default" : "custom"));
  }
  return env;
}

void UpdateBroker::Present() {
  if (opts_.present) {
    opts_.present();
    return;
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return;
  std::string path = (exe.parent_path() / "kivo-desktop").string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return;
  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
  std::vector<std::string> env = PresentEnvironment(inherited, opts_.dir, opts_.socket, localpaths::ActiveProfile());
  std::vector<std::string> args = {path, "--role", "update", "--background"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return;
  // No finished child is left behind; the broker keeps no record of it.
  // Detached: it touches only the pid, and the child may outlive the broker.
  std::thread([pid] {
    base::NameThread("update-reaper");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// --- routes ---

namespace {

void Write(server::ResponseWriter& w, const BrokerReply& r) {
  if (!r.content_type.empty()) w.headers().set("Content-Type", r.content_type);
  (void)w.Send(r.status, r.body);
}

// At most kUpdateBodyLimit bytes; more is a refusal with `message`.
std::optional<std::string> Body(server::Request& req, server::ResponseWriter& w, const char* message) {
  auto body = req.ReadBody(kUpdateBodyLimit);
  if (!body) {
    w.CloseAfter();
    Write(w, Refuse(400, message));
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace

void UpdateBroker::AddRoutes(server::Router& r) {
  std::shared_ptr<UpdateBroker> self = shared_from_this();
  // Admission comes first on every route, before the body is read.
  auto admit = [self](server::ResponseWriter& w) {
    if (self->admitted()) return true;
    Write(w, Refuse(409, "desktop updates are unavailable"));
    return false;
  };
  r.Add("POST /v1/desktop/update/register", [self, admit](server::Request& q, server::ResponseWriter& w) {
    if (!admit(w)) return;
    if (auto b = Body(q, w, "invalid update request")) Write(w, self->Register(*b));
  });
  r.Add("GET /v1/desktop/update/status", [self](server::Request&, server::ResponseWriter& w) {
    Write(w, self->Status());
  });
  r.Add("POST /v1/desktop/update/preferences", [self, admit](server::Request& q, server::ResponseWriter& w) {
    if (!admit(w)) return;
    if (auto b = Body(q, w, "invalid update preferences")) Write(w, self->SetPreferences(*b));
  });
  r.Add("POST /v1/desktop/update/candidate", [self, admit](server::Request& q, server::ResponseWriter& w) {
    if (!admit(w)) return;
    if (auto b = Body(q, w, "invalid update request")) Write(w, self->Candidate(*b));
  });
  r.Add("POST /v1/desktop/update/check", [self, admit](server::Request& q, server::ResponseWriter& w) {
    if (!admit(w)) return;
    auto b = Body(q, w, "invalid update request");
    if (!b) return;
    auto reply = self->ManualCheck(q.ctx, *b);
    if (!reply) {
      w.CloseAfter();  // the client went away while waiting
      return;
    }
    Write(w, *reply);
  });
  r.Add("GET /v1/desktop/update/archive/{token}", [self](server::Request& q, server::ResponseWriter& w) {
    Transfer t = self->Archive(q.ctx, q.Param("token"));
    if (t.refusal) return Write(w, *t.refusal);
    w.headers().set("Content-Type", "application/gzip");
    w.SetWriteDeadline(std::chrono::seconds(120));
    if (!w.StartStream(200, static_cast<uint64_t>(std::max<int64_t>(t.size, 0)))) return;
    std::array<char, 64 * 1024> buf{};
    while (true) {
      auto n = t.archive->Read(buf);
      if (!n || *n == 0 || !w.Write(std::string_view(buf.data(), *n))) break;
    }
    (void)w.Finish();
  });
}

}  // namespace kivo::kivod
