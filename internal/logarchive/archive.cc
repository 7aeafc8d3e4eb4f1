/*
 * Exports a profile's local logs into a new zip file with a JSON manifest of sizes and SHA-256
 * digests. Export opens the logs directory, selects files by name, creates the destination and
 * passes control to WriteArchive, which queries the running service, copies the files and writes
 * the manifest last, because the digests are known only after copying. Selection records each
 * file's identity and size and copying checks them again, so a log that is still growing is
 * exported up to its selected length. Engine segments are required, while hang reports and service
 * data are optional. An export that fails removes the file it created.
 */
#include "internal/logarchive/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/logarchive/zip_writer.h"
#include "internal/releaseinfo/releaseinfo.h"

namespace kivo::logarchive {
namespace {

using OJson = nlohmann::ordered_json;

std::unexpected<Error> Bad(const char* message) { return Fail(Error::New(message)); }

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership so that a caller can check the result of close itself; the destructor then
  // finds -1 and does not close the number a second time.
  int Release() { return std::exchange(fd_, -1); }
  void Set(int fd) {
    Reset();
    fd_ = fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A log file as it stood at selection. Copy relies on info for the device, inode, length and
// modification time.
struct Selected {
  std::string name;
  struct stat info {};
  int64_t sequence = 0;
};

// One entry of the manifest's "files" list; name is the path inside the archive and bytes the
// length copied.
struct Exported {
  std::string name;
  int64_t bytes = 0;
  std::string sha256;
};

// "<prefix><n><suffix>" with n a decimal 64-bit integer above 0.
std::optional<int64_t> Sequence(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The <= also refuses a name with nothing between prefix and suffix, such as "segment-.jsonl",
  // so mid has at least one character below.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (mid[0] == '+' || mid[0] == '-') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), v);
  // Requiring p to reach the end refuses "12x", and ec catches values beyond 64 bits. Leading
  // zeros are accepted: "segment-007.jsonl" gives 7.
  if (ec != std::errc() || p != mid.data() + mid.size() || v <= 0) return std::nullopt;
  return v;
}

// The names in the directory, in byte order.
std::optional<std::vector<std::string>> List(int dirfd) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller
  // keeps dirfd. Duplicates share one read position, hence the rewind: without it the second
  // listing of the same directory would start where the first one stopped.
  int dup = ::dup(dirfd);
  if (dup < 0) return std::nullopt;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return std::nullopt;
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // read again before closedir, which may change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  bool failed = errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

void SortBySequence(std::vector<Selected>& v) {
  // Compares numbers, so segment 9 precedes segment 10, which byte order would reverse. The name
  // breaks ties such as "segment-7" and "segment-07", keeping the order fixed.
  std::sort(v.begin(), v.end(), [](const Selected& a, const Selected& b) {
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.name < b.name;
  });
}

// Strict selection: one irregular or oversized segment fails the whole export, and so does finding
// none. Names that do not fit the pattern are ignored.
Result<std::vector<Selected>> SelectSegments(int logs) {
  auto names = List(logs);
  if (!names) return Bad("cannot list local logs");
  std::vector<Selected> out;
  int64_t total = 0;
  for (const auto& name : *names) {
    auto seq = Sequence(name, "segment-", ".jsonl");
    if (!seq) continue;
    Selected s{name, {}, *seq};
    // Examines a symbolic link itself instead of its target, so a link fails the regular-file
    // check below.
    if (::fstatat(logs, name.c_str(), &s.info, AT_SYMLINK_NOFOLLOW) != 0) {
      // The file was removed after the listing, which log rotation can cause; the others are still
      // exported.
      if (errno == ENOENT) continue;
      return Bad("cannot inspect local log segment");
    }
    if (!S_ISREG(s.info.st_mode)) return Bad("local log segments must be regular files");
    total += s.info.st_size;
    if (s.info.st_size > kMaxSegmentBytes || total > kMaxSegmentsBytes) {
      return Bad("local logs exceed archive size limits");
    }
    out.push_back(std::move(s));
  }
  if (out.empty()) return Bad("no local log segments to export");
  SortBySequence(out);
  return out;
}

// Lenient counterpart of SelectSegments: whatever cannot be used is left out and an unreadable
// directory gives an empty list. A report that would exceed the total is skipped without using up
// the budget, so a smaller later one may still fit. Files are considered in byte order, hang-10
// before hang-2, and sorted by number only afterwards.
std::vector<Selected> SelectHangs(int logs) {
  std::vector<Selected> out;
  auto names = List(logs);
  if (!names) return out;
  int64_t total = 0;
  for (const auto& name : *names) {
    auto seq = Sequence(name, "hang-", ".txt");
    if (!seq) continue;
    Selected s{name, {}, *seq};
    if (::fstatat(logs, name.c_str(), &s.info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(s.info.st_mode) ||
        s.info.st_size < 1 || s.info.st_size > kMaxHangBytes || total + s.info.st_size > kMaxHangsBytes) {
      continue;
    }
    total += s.info.st_size;
    out.push_back(std::move(s));
  }
  SortBySequence(out);
  return out;
}

// Copies one selected file into the archive: exactly the size it had when
// selected. Nothing (and no error) when it has vanished since.
Result<std::optional<Exported>> Copy(const runtime::Context& ctx, int logs, const Selected& s,
                                     const std::string& prefix, ZipWriter& zip) {
  // O_NOFOLLOW makes the open fail if the name has become a symbolic link since selection.
  Fd f(::openat(logs, s.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) {
    if (errno == ENOENT) return std::optional<Exported>();
    return Bad("cannot open local log segment");
  }
  struct stat now {};
  // The name may now belong to a different file, for example after a rotation. Device and inode
  // show whether this is still the one selected.
  if (::fstat(f.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != s.info.st_dev ||
      now.st_ino != s.info.st_ino) {
    return Bad("local log segment changed; retry export");
  }
  // Growth is fine because only the selected length is read; a shorter file could not supply the
  // bytes promised in e.bytes.
  if (now.st_size < s.info.st_size) return Bad("local log segment was truncated; retry export");
  Exported e{prefix + s.name, s.info.st_size, ""};
  if (!zip.Begin(e.name, s.info.st_mtim.tv_sec)) return Bad("cannot write log archive");
  cryptoutil::Sha256Stream sha;
  char buf[32 << 10];
  int64_t left = s.info.st_size;
  while (left > 0) {
    if (ctx.Done()) return Bad("cannot copy local log segment");
    // The cap keeps out data appended since selection. With full reads, 70000 bytes arrive as
    // 32768, 32768 and 4464.
    ssize_t n = ::read(f.get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, after the size check above; it counts as a failure because
    // the recorded length can no longer be reached.
    if (n <= 0) return Bad("cannot copy local log segment");
    std::string_view piece(buf, static_cast<size_t>(n));
    sha.Update(piece);
    if (!zip.Write(piece)) return Bad("cannot copy local log segment");
    left -= n;
  }
  if (!zip.End()) return Bad("cannot copy local log segment");
  if (::close(f.Release()) != 0) return Bad("cannot close local log segment");
  auto digest = sha.Finish();
  static constexpr char kHex[] = "0123456789abcdef";
  // High half first, so the byte 0xaf becomes "af".
  for (uint8_t b : digest) {
    e.sha256.push_back(kHex[b >> 4]);
    e.sha256.push_back(kHex[b & 15]);
  }
  return std::optional<Exported>(std::move(e));
}

// RFC 3339 in UTC with the nanoseconds, trailing zeros dropped.
std::string Rfc3339Nano(runtime::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives 0 s and -1,
  // corrected to -1 s and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and, once
    // trimmed, ".005". Since frac is not zero, a digit always remains.
    std::string f = fmt::format("{:09d}", frac);
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  return out + "Z";
}

// Keeps `keys` of `from`, in that order, where present.
OJson Pick(const nlohmann::json& from, std::initializer_list<const char*> keys) {
  OJson out = OJson::object();
  // A reply may hold some other type where an object is expected; the result is then an empty
  // object.
  if (!from.is_object()) return out;
  for (const char* k : keys) {
    if (from.contains(k)) out[k] = from[k];
  }
  return out;
}

// live means that at least one request returned valid JSON. The two records stay empty when no
// usable reply supplied them, and the manifest then omits their keys.
struct Probe {
  bool live = false;
  std::optional<OJson> runtime, diagnostics;
};

// Collects a snapshot from the running service, if there is one. All requests share 500 ms, so an
// unresponsive service delays the export only briefly. A failed request just leaves its part out.
Probe ProbeService(const runtime::Context& parent, api::Client* client) {
  Probe p;
  if (client == nullptr) return p;
  auto [ctx, cancel] = runtime::Context::WithTimeout(parent, std::chrono::milliseconds(500));
  auto get = [&](const runtime::Context& c, const char* path) -> std::optional<nlohmann::json> {
    auto body = client->DoWithStatus(c, "GET", path, std::nullopt, true);
    if (!body) return std::nullopt;
    // With exceptions switched off, malformed JSON comes back as a discarded value instead of
    // being thrown.
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    p.live = true;
    return j;
  };
  OJson rt = OJson::object();
  bool have_rt = false;
  {
    // Status may use only half of the shared time, so that a slow answer leaves some for the
    // requests after it.
    auto [sctx, scancel] = runtime::Context::WithTimeout(ctx, std::chrono::milliseconds(250));
    auto status = get(sctx, "/v1/status");
    scancel();
    if (status && status->is_object()) {
      int64_t paired = 0, connected = 0, pending = 0;
      for (const auto& peer : status->value("peers", nlohmann::json::array())) {
        // External peers count neither as paired nor as connected: three peers, one of them
        // external and one other connected, give 2 and 1.
        if (peer.value("kind", "") == "external") continue;
        ++paired;
        if (peer.value("connected", false)) ++connected;
      }
      if (auto it = status->find("pending"); it != status->end() && it->is_array()) pending = it->size();
      rt["paired_device_count"] = paired;
      rt["connected_device_count"] = connected;
      rt["pending_device_count"] = pending;
      have_rt = true;
    }
  }
  if (auto caps = get(ctx, "/v1/capabilities"); caps && caps->is_object()) {
    // Copies named keys only, so anything else in the reply stays out of the archive. The same
    // holds for the picks further down.
    OJson c = Pick(caps->value("effective", nlohmann::json::object()),
                   {"observe", "apply", "read_files", "write_files"});
    if (auto r = caps->find("restrictions"); r != caps->end() && r->is_array() && !r->empty()) {
      c["restrictions"] = *r;
    }
    rt["capabilities"] = c;
    have_rt = true;
  }
  if (auto config = get(ctx, "/v1/config"); config && config->is_object()) {
    auto sync = config->value("config", nlohmann::json::object()).value("sync", nlohmann::json::object());
    OJson s = OJson::object();
    for (const char* k : {"enabled", "automatic", "files", "on_restore"}) {
      // Values other than booleans are dropped. Each key gains a prefix, so "enabled" is stored as
      // "sync_enabled".
      if (sync.contains(k) && sync[k].is_boolean()) s[std::string("sync_") + k] = sync[k];
    }
    // The sync keys stand first in the record.
    for (auto it = rt.begin(); it != rt.end(); ++it) s[it.key()] = it.value();
    rt = s;
    have_rt = true;
  }
  if (have_rt) p.runtime = rt;
  OJson diag = OJson::object();
  if (auto t = get(ctx, "/v1/diagnostics/telemetry"); t && t->is_object()) {
    OJson tel = Pick(*t, {"configured_enabled", "effective_enabled", "restart_required",
                          "credential_configured"});
    for (const char* k : {"logs", "metrics", "analytics", "traces"}) {
      if (t->contains(k)) {
        tel[k] = Pick((*t)[k], {"requested_enabled", "state", "last_error_code", "dropped_records",
                                "export_failures", "pending_records"});
      }
    }
    diag["telemetry"] = tel;
  }
  if (auto l = get(ctx, "/v1/diagnostics/log-level"); l && l->is_object()) {
    OJson levels = OJson::object();
    for (const char* k : {"local", "remote"}) {
      if (l->contains(k)) {
        levels[k] = Pick((*l)[k], {"configured_level", "effective_level", "source", "expires_at_ms",
                                   "dropped_records"});
      }
    }
    // Added after the per-target levels; ordered_json keeps insertion order, which fixes the
    // layout of the manifest.
    OJson flags = Pick(*l, {"telemetry_enabled", "remote_logs_enabled"});
    for (auto it = flags.begin(); it != flags.end(); ++it) levels[it.key()] = it.value();
    diag["log_levels"] = levels;
  }
  if (!diag.empty()) p.diagnostics = diag;
  cancel();
  return p;
}

// The archive file this export created, removed again on failure.
class NewFile {
 public:
  // dir is borrowed, not owned, and the destructor uses it, so it must outlive this object. Export
  // ensures that by declaring dest_dir before out.
  NewFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~NewFile() {
    if (done_) return;
    fd_.Reset();
    struct stat now {};
    // Deletes the name only while it still refers to the file created here; if something else has
    // taken its place, that is left alone.
    if (created_ && ::fstatat(dir_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == info_.st_dev &&
        now.st_ino == info_.st_ino) {
      ::unlinkat(dir_, name_.c_str(), 0);
    }
  }
  Status Create() {
    // O_EXCL refuses any existing entry, so an export never overwrites a file and whatever it
    // opens is its own. Mode 0600 limits the logs to their owner.
    fd_.Set(::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) return errno == EEXIST ? Bad("archive destination already exists") : Bad("cannot create log archive");
    // Without the inode the destructor could not recognise the file, so it is removed here and
    // created_ stays false.
    if (::fstat(fd_.get(), &info_) != 0) {
      fd_.Reset();
      ::unlinkat(dir_, name_.c_str(), 0);
      return Bad("cannot inspect new log archive");
    }
    created_ = true;
    return Ok();
  }
  int fd() const { return fd_.get(); }
  Status Close() {
    // done_ is set only after both sync and close succeed. If either fails, the destructor still
    // removes the file.
    if (::fsync(fd_.get()) != 0) return Bad("cannot save log archive");
    if (::close(fd_.Release()) != 0) return Bad("cannot close log archive");
    done_ = true;
    return Ok();
  }

 private:
  int dir_;
  std::string name_;
  Fd fd_;
  struct stat info_ {};
  bool created_ = false, done_ = false;
};

// Writes segments, then hang reports, then the manifest. On an error it leaves a partial file
// behind for the caller's NewFile to remove.
Status WriteArchive(const runtime::Context& ctx, int fd, int logs, const std::vector<Selected>& segments,
                    const std::vector<Selected>& hangs, const std::string& program, api::Client* client,
                    runtime::TimePoint started) {
  Probe probe = ProbeService(ctx, client);
  const auto& release = releaseinfo::Current();
  OJson service = {{"name", program}, {"version", release.version}};
  if (!release.build_number.empty()) service["build_number"] = release.build_number;
  service["os"] = "linux";
  service["arch"] = "amd64";

  ZipWriter zip(fd);
  OJson files = OJson::array();
  int64_t included = 0;
  for (const auto& s : segments) {
    if (ctx.Done()) return Bad("log export cancelled");
    auto e = Copy(ctx, logs, s, "logs/engine/", zip);
    if (!e) return Fail(e.error());
    // An empty result means the segment vanished after selection; it is skipped and shows up only
    // in the counts.
    if (!*e) continue;
    files.push_back({{"name", (*e)->name}, {"bytes", (*e)->bytes}, {"sha256", (*e)->sha256}});
    ++included;
  }
  // Selection found at least one segment, so zero here means that all of them have vanished since.
  if (included == 0) return Bad("local log segments were removed; retry export");
  for (const auto& h : hangs) {
    if (ctx.Done()) return Bad("log export cancelled");
    auto e = Copy(ctx, logs, h, "logs/hang/", zip);
    if (!e || !*e) continue;
    files.push_back({{"name", (*e)->name}, {"bytes", (*e)->bytes}, {"sha256", (*e)->sha256}});
  }

  OJson manifest = {{"format_version", 1},
                    {"created_at", Rfc3339Nano(started)},
                    {"service", service},
                    {"service_snapshot", probe.live ? "live" : "offline"}};
  if (probe.runtime) manifest["runtime"] = *probe.runtime;
  if (probe.diagnostics) manifest["diagnostics"] = *probe.diagnostics;
  // The two counts differ when segments disappeared during the export: five selected with one
  // removed gives 5 and 4.
  manifest["engine_logs"] = {{"status", "included"},
                             {"discovered_files", segments.size()},
                             {"included_files", included}};
  manifest["files"] = files;
  std::string text;
  // dump throws on a string that is not valid UTF-8, which program could contain; the exception
  // becomes an ordinary error.
  try {
    text = manifest.dump(2) + "\n";
  } catch (const std::exception&) {
    return Bad("cannot encode log archive manifest");
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  if (!zip.Begin("manifest.json", secs) || !zip.Write(text) || !zip.End()) {
    return Bad("cannot write log archive manifest");
  }
  if (!zip.Finish()) return Bad("cannot finish log archive");
  return Ok();
}

}  // namespace

// Returns the absolute path of the finished archive.
Result<std::string> Export(const runtime::Context& ctx, const std::string& profile_dir,
                           const std::string& destination, const std::string& program, api::Client* client,
                           runtime::Clock& clock) {
  Fd profile(profile_dir.empty() ? -1 : ::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!profile) return Bad("cannot open the local profile");
  struct stat seen {};
  // Checked without following links before opening, so that a link or plain file gets its own
  // message. The comparison after the open confirms that the directory opened is the one checked.
  if (::fstatat(profile.get(), "logs", &seen, AT_SYMLINK_NOFOLLOW) != 0) return Bad("local logs are unavailable");
  if (!S_ISDIR(seen.st_mode)) return Bad("local logs must be a regular directory");
  Fd logs(::openat(profile.get(), "logs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!logs) return Bad("cannot open local logs");
  struct stat opened {};
  if (::fstat(logs.get(), &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    return Bad("local logs directory changed; retry export");
  }
  // Runs before the destination is created, so a profile without exportable logs leaves no file
  // behind.
  auto segments = SelectSegments(logs.get());
  if (!segments) return Fail(segments.error());
  auto hangs = SelectHangs(logs.get());

  std::error_code ec;
  auto abs = destination.empty() ? std::filesystem::path() : std::filesystem::absolute(destination, ec);
  std::string base = abs.filename();
  // A destination ending in a slash, such as "/tmp/out/", has an empty filename and is refused
  // here.
  if (ec || abs.empty() || base.empty() || base == "." || base == "..") return Bad("invalid archive destination");
  // The parent must already exist. From here on the archive is created, checked and removed
  // relative to this descriptor.
  Fd dest_dir(::open(abs.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_dir) return Bad("archive destination directory is unavailable");
  struct stat dest_info {};
  if (::fstat(dest_dir.get(), &dest_info) != 0) return Bad("cannot inspect archive destination");
  // Compares device and inode rather than path text, so another spelling or a symbolic link to the
  // logs directory is caught as well.
  if (dest_info.st_dev == opened.st_dev && dest_info.st_ino == opened.st_ino) {
    return Bad("archive destination must be outside the managed logs directory");
  }
  NewFile out(dest_dir.get(), base);
  if (auto st = out.Create(); !st) return Fail(st.error());
  if (auto st = WriteArchive(ctx, out.fd(), logs.get(), *segments, hangs, program, client, clock.Now()); !st) {
    return Fail(st.error());
  }
  // Must succeed before the path is returned, since until then leaving this function deletes the
  // archive.
  if (auto st = out.Close(); !st) return Fail(st.error());
  return abs.string();
}

}  // namespace kivo::logarchive
