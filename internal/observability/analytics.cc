/*
 * Keeps the small on-disk state of usage reporting, an identity and its daily markers, and
 * rebuilds uploads from fixed lists of keys. AnalyticsIdentity returns the stored identity or
 * makes one through NewIdentity. A marker is bound to the identity it was written under, so after
 * a change of identity the old markers read as empty. ClearAnalyticsData removes both, along with
 * pending crashes. CheckUsageEvent vets an event before UsageProperties turns it into JSON, and
 * FilterAnalyticsUpload copies a finished batch key by key, handing exception events to
 * FilterExceptionEvent.
 */
#include "internal/observability/analytics.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/gcc_warnings.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/observability/crash_files.h"
#include "internal/observability/exceptions.h"
#include "internal/observability/vocabulary.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::observability {
namespace {

constexpr std::string_view kIdentityFile = "analytics-id";

// The 16 random bytes of an identity give 32 digits. Upper case passes as well, though NewIdentity
// writes lower case. The cast is needed because isxdigit is undefined for a negative char.
bool Hex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

Result<std::string> NewIdentity(const std::string& dir) {
  uint8_t b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(fsutil::ErrnoError("random identity", errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t v : b) id += {kHex[v >> 4], kHex[v & 15]};
  const std::string tmp = dir + "/.analytics-" + id;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fsutil::ErrnoError("create the identity", errno));
  int err = 0;
  // A short write need not set errno, so EIO stands in for a zero; err must not stay 0 when part
  // of the text is missing.
  if (::write(fd, id.data(), id.size()) != static_cast<ssize_t>(id.size())) err = errno != 0 ? errno : EIO;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // The rename comes after the sync, so the final name does not appear before its content is on
  // disk. It is one step, so a reader finds the whole identity or none; the unlink below clears
  // the temporary when a step failed.
  if (err == 0 && ::rename(tmp.c_str(), (dir + "/" + std::string(kIdentityFile)).c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err != 0) return Fail(fsutil::ErrnoError("write the identity", err));
  return id;
}

// A missing key and a value of another type both read as the empty string, so callers need no type
// check and nothing throws.
std::string Str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Creates an identity only where the file is missing or holds the mark of a destroyed one.
// Anything else that is wrong with the file is an error, and the file is left as it is.
Result<std::string> AnalyticsIdentity(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kIdentityFile);
  // The second round serves the disabled case: the first removes the file, the second finds none
  // and creates. If the removal failed, the second round reads disabled again and the loop ends in
  // the error after it.
  for (int round = 0; round < 2; round++) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(fsutil::ErrnoError("look at the identity", errno));
      return NewIdentity(dir);
    }
    if (!S_ISREG(st.st_mode)) return Fail(Error::New("invalid identity file"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(Error::New("invalid identity file"));
    struct stat opened{};
    // The name may have come to mean another file between lstat and open; equal device and inode
    // numbers show that the opened file is the one that was examined.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      ::close(fd);
      return Fail(Error::New("invalid identity file"));
    }
    // Larger than a valid identity, so that excess shows: a file of 33 characters reads as 33 and
    // is refused, where a 32-byte buffer would have cut it to a valid one.
    char buf[65];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return Fail(fsutil::ErrnoError("read the identity", errno));
    const std::string_view content(buf, static_cast<size_t>(n));
    if (content == "disabled") {
      ::unlink(path.c_str());
      continue;  // a destroyed identity: a new one is made
    }
    if (!Hex32(content)) return Fail(Error::New("invalid identity"));
    return std::string(content);
  }
  return Fail(Error::New("invalid identity file"));
}

// Succeeds when there is no file. Something other than a regular file is not overwritten; unlink
// removes just the name, so the target of a symbolic link is not touched.
Status ClearAnalyticsIdentity(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kIdentityFile);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(fsutil::ErrnoError("look at the identity", errno));
  }
  if (S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(fsutil::ErrnoError("open the identity", errno));
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      ::close(fd);
      return Fail(Error::New("identity changed"));
    }
    // Overwritten first: a file that then cannot be removed holds no
    // identity any more.
    int err = 0;
    // Emptied first because disabled has 8 characters and the identity 32: written over it, 24 old
    // digits would remain.
    if (::ftruncate(fd, 0) != 0 || ::write(fd, "disabled", 8) != 8 || ::fsync(fd) != 0) err = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return Fail(fsutil::ErrnoError("overwrite the identity", err));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(fsutil::ErrnoError("remove the identity", errno));
  return Ok();
}

// All three steps run before a result is looked at, so a failure in one does not keep the others
// from clearing. The identity's error is returned ahead of the markers'.
Status ClearAnalyticsData(const std::string& dir) {
  ClearPendingCrashes(dir);
  auto id = ClearAnalyticsIdentity(dir);
  auto markers = ClearDailyMarkers(dir);
  if (!id) return id;
  return markers;
}

std::string DayOf(runtime::TimePoint t) {
  const time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  tm u{};
  gmtime_r(&secs, &u);
  // Formatted without a fixed buffer: a time far enough out has a year of
  // more than four digits, which a 16-byte buffer would cut short.
  return fmt::format("{:04d}-{:02d}-{:02d}", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
}

// Besides having the right shape the date must exist. timegm turns 2023-02-30 into 2 March, DayOf
// prints 2023-03-02, and the texts differ; 2024-02-29 comes back unchanged.
bool ValidDay(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  for (size_t i = 0; i < 10; i++) {
    if (i == 4 || i == 7) continue;
    if (day[i] < '0' || day[i] > '9') return false;
    (i < 4 ? y : i < 7 ? m : d) = (i < 4 ? y : i < 7 ? m : d) * 10 + (day[i] - '0');
  }
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = 12;
  // timegm reads the fields as UTC, which matches DayOf; local time could shift the day.
  const time_t secs = timegm(&t);
  return DayOf(runtime::TimePoint(std::chrono::seconds(secs))) == day;
}

// Returns the day stored for this identity, or an empty string when there is no marker or it
// belongs to another identity. The day is checked before the identities are compared, so a damaged
// marker is an error whichever identity it names.
Result<std::string> LoadDailyMarker(const std::string& dir, std::string_view name, std::string_view identity) {
  const std::string path = dir + "/" + std::string(name);
  const std::string tmp = dir + "/." + std::string(name) + ".tmp";
  // An interrupted WriteDailyMarker can leave this file behind, and its O_EXCL would then fail
  // each later write; loading first clears the way.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(fsutil::ErrnoError("remove a marker's temporary", errno));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(fsutil::ErrnoError("look at a marker", errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("invalid marker file"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(fsutil::ErrnoError("open a marker", errno));
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return Fail(Error::New("invalid marker file"));
  }
  // WriteDailyMarker's line with a 32-digit identity has 67 bytes. An object that does not fit in
  // 256 is cut and no longer parses.
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return Fail(fsutil::ErrnoError("read a marker", errno));
  auto j = nlohmann::json::parse(std::string_view(buf, static_cast<size_t>(n)), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("day") || !j["day"].is_string() ||
      !ValidDay(j["day"].get<std::string>())) {
    return Fail(Error::New("invalid marker"));
  }
  return Str(j, "identity") == identity ? j["day"].get<std::string>() : std::string();
}

Status WriteDailyMarker(const std::string& dir, std::string_view name, std::string_view identity,
                        std::string_view day) {
  nlohmann::ordered_json j;
  j["identity"] = std::string(identity);
  j["day"] = std::string(day);
  const std::string body = j.dump() + "\n";
  const std::string tmp = dir + "/." + std::string(name) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fsutil::ErrnoError("create a marker", errno));
  int err = 0;
  if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) err = errno != 0 ? errno : EIO;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), (dir + "/" + std::string(name)).c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err != 0) return Fail(fsutil::ErrnoError("write a marker", err));
  return Ok();
}

// Goes on after a failed removal and returns the first error, so one stuck file does not keep the
// others in place. A missing directory has no markers and counts as success.
Status ClearDailyMarkers(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(fsutil::ErrnoError("open the profile directory", errno));
  }
  Status first = Ok();
  for (std::string_view marker : {kRemoteDayMarker, kActiveDayMarker}) {
    // GCC 12 takes the inlined copy of "." + std::string for an overlapping one.
    KIVO_GCC_IGNORE("-Wrestrict")
    for (const std::string& name : {"." + std::string(marker) + ".tmp", std::string(marker)}) {
      KIVO_GCC_RESTORE
      if (::unlink((dir + "/" + name).c_str()) != 0 && errno != ENOENT && first) {
        first = Fail(fsutil::ErrnoError("remove a marker", errno));
      }
    }
  }
  return first;
}

std::string NormalizeProduct(std::string_view product) {
  return OneOf(product, {"cli", "desktop", "mobile"}) ? std::string(product) : "cli";
}

// Tells whether an event may be reported, and may change its code on the way. The empty string
// means unset and is accepted in each field but the name.
bool CheckUsageEvent(UsageEvent& e) {
  if (!OneOf(e.name, {"app_started", "daily_active", "history_applied", "action_completed", "pairing_completed",
                      "manual_send_completed", "remote_content_applied"})) {
    return false;
  }
  if (!OneOf(e.result, {"", "succeeded", "failed", "partial", "skipped", "cancelled", "superseded"})) return false;
  if (!OneOf(e.product, {"", "cli", "desktop", "mobile"})) return false;
  if (!OneOf(e.content_kind, {"", "text", "image", "files", "mixed", "unknown"})) return false;
  if (!OneOf(e.action_category, {"", "builtin", "external"})) return false;
  if (!OneOf(e.source_kind, {"", "local", "remote", "action", "external", "migration", "unknown"})) return false;
  // A failure with an unusable code is kept under internal; a succeeded event with the same code
  // is refused by the next line.
  if (e.result == "failed" && !ValidCode(e.code)) e.code = "internal";
  return e.code.empty() || ValidCode(e.code);
}

// The event's own product is taken as it is, so CheckUsageEvent has to come first; just the
// default is normalised.
nlohmann::ordered_json UsageProperties(const UsageEvent& e, std::string_view default_product,
                                       std::string_view version) {
  nlohmann::ordered_json p;
  p["schema_version"] = 1;
  p["product"] = !e.product.empty() ? e.product : NormalizeProduct(default_product);
  p["product_version"] = ValidVersion(version) ? std::string(version) : "dev";
  p["os"] = "linux";
  p["arch"] = "amd64";
  p["$process_person_profile"] = false;
  p["$geoip_disable"] = true;
  for (auto [key, value] : {std::pair{"result", &e.result}, {"code", &e.code}, {"content_kind", &e.content_kind},
                            {"source_kind", &e.source_kind}, {"action_category", &e.action_category}}) {
    if (!value->empty()) p[key] = *value;
  }
  return p;
}

// Builds the event anew from known keys instead of deleting from raw, so a key not named here does
// not get through.
Result<nlohmann::ordered_json> FilterExceptionEvent(const nlohmann::json& raw, std::string_view identity) {
  if (!raw.is_object()) return Fail(Error::New("invalid exception event"));
  auto props = raw.find("properties");
  if (props == raw.end() || !props->is_object()) return Fail(Error::New("missing exception properties"));
  nlohmann::ordered_json p;
  p["distinct_id"] = std::string(identity);
  p["$process_person_profile"] = false;
  p["$geoip_disable"] = true;
  for (const char* k : {"schema_version", "product", "product_version", "os", "arch", "process_role", "code"}) {
    if (auto it = props->find(k); it != props->end()) p[k] = *it;
  }
  // A malformed fingerprint is dropped without failing the event. The type is tested before get,
  // which throws for a value that is not a string.
  if (auto fp = props->find("$exception_fingerprint"); fp != props->end() && fp->is_string() &&
                                                         ValidFingerprint(fp->get<std::string>())) {
    p["$exception_fingerprint"] = *fp;
  }
  auto list = props->find("$exception_list");
  if (list == props->end()) return Fail(Error::New("missing exception_list"));
  if (!list->is_array() || list->empty() || list->size() > 4) return Fail(Error::New("invalid exception_list"));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : *list) {
    if (!item.is_object()) return Fail(Error::New("invalid exception_list"));
    nlohmann::ordered_json out;
    out["type"] = SanitizeExceptionType(Str(item, "type"));
    out["value"] = SanitizeExceptionValue(Str(item, "value"));
    if (auto m = item.find("mechanism"); m != item.end() && m->is_object()) {
      // An object even when none of its keys is kept: a null here would
      // drop the mechanism when the upload is filtered again, so what left
      // would not be in its final form.
      nlohmann::ordered_json mech = nlohmann::ordered_json::object();
      if (auto h = m->find("handled"); h != m->end() && h->is_boolean()) mech["handled"] = *h;
      if (auto s = m->find("synthetic"); s != m->end() && s->is_boolean()) mech["synthetic"] = *s;
      out["mechanism"] = std::move(mech);
    }
    if (auto st = item.find("stacktrace"); st != item.end() && st->is_object()) {
      nlohmann::ordered_json trace;
      trace["type"] = Str(*st, "type");
      nlohmann::ordered_json frames = nlohmann::ordered_json::array();
      if (auto fs = st->find("frames"); fs != st->end() && fs->is_array()) {
        // Keeps the end of the list: with kMaxFrames + 5 frames it starts at index 5 and drops the
        // first five.
        const size_t from = fs->size() > kMaxFrames ? fs->size() - kMaxFrames : 0;
        for (size_t i = from; i < fs->size(); i++) {
          const auto& f = (*fs)[i];
          if (!f.is_object()) return Fail(Error::New("invalid exception_list"));
          nlohmann::ordered_json o;
          o["filename"] = SanitizeExceptionFilename(Str(f, "filename"));
          auto line = f.find("lineno");
          // A missing, fractional or negative line number becomes 0.
          o["lineno"] = line != f.end() && line->is_number_integer() ? std::max<int64_t>(line->get<int64_t>(), 0) : 0;
          o["function"] = SanitizeExceptionFunction(Str(f, "function"));
          auto in_app = f.find("in_app");
          o["in_app"] = in_app != f.end() && in_app->is_boolean() && in_app->get<bool>();
          o["synthetic"] = false;
          const std::string platform = Str(f, "platform");
          // The two lists are treated differently: an unlisted platform becomes custom, while an
          // unlisted lang is left out.
          o["platform"] = OneOf(platform, {kOwnLanguage, "cocoa", "custom", "javascript"}) ? platform : "custom";
          const std::string lang = Str(f, "lang");
          if (OneOf(lang, {kOwnLanguage, "swift", "kotlin", "javascript"})) o["lang"] = lang;
          if (auto cr = f.find("client_resolved"); cr != f.end() && cr->is_boolean() && cr->get<bool>()) {
            o["client_resolved"] = true;
          }
          if (auto in = f.find("inline"); in != f.end() && in->is_boolean() && in->get<bool>()) o["inline"] = true;
          frames.push_back(std::move(o));
        }
      }
      trace["frames"] = std::move(frames);
      out["stacktrace"] = std::move(trace);
    }
    items.push_back(std::move(out));
  }
  p["$exception_list"] = std::move(items);
  nlohmann::ordered_json ev;
  ev["event"] = "$exception";
  ev["distinct_id"] = std::string(identity);
  ev["properties"] = std::move(p);
  for (const char* k : {"type", "uuid", "timestamp"}) {
    if (auto it = raw.find(k); it != raw.end()) ev[k] = *it;
  }
  std::string body;
  // dump throws on a string that is not valid UTF-8.
  try {
    body = ev.dump();
  } catch (const std::exception&) {
    return Fail(Error::New("oversize exception event"));
  }
  if (body.size() > kMaxReportBytes) return Fail(Error::New("oversize exception event"));
  return ev;
}

// Returns a copy of the request with its body rebuilt event by event; the other fields are
// unchanged. A single bad event refuses the whole batch.
Result<HttpRequest> FilterAnalyticsUpload(const HttpRequest& req, std::string_view host, std::string_view identity) {
  auto u = urlparse::Parse(req.url);
  auto h = urlparse::Parse(host);
  auto origin = [](const urlparse::Url& x) { return x.scheme + "://" + x.host + (x.has_port ? ":" + x.port : ""); };
  // u and h are tested first, since origin dereferences them. The path must match exactly and a
  // query is refused.
  if (!u || !h || u->host.empty() || origin(*u) != origin(*h) || u->path != "/batch/" || u->has_query) {
    return Fail(Error::New("invalid analytics destination"));
  }
  // A longer body is cut here, and an object cut before its end no longer parses, so it is refused
  // below.
  const std::string_view body = std::string_view(req.body).substr(0, kMaxAnalyticsBody);
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("invalid analytics batch"));
  auto key = j.find("api_key");
  auto batch = j.find("batch");
  if (key == j.end() || !key->is_string() || batch == j.end() || !batch->is_array() || batch->size() > kAnalyticsBatch) {
    return Fail(Error::New("invalid analytics batch"));
  }
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& raw : *batch) {
    if (!raw.is_object() || !raw.contains("event") || !raw["event"].is_string()) {
      return Fail(Error::New("invalid analytics batch"));
    }
    if (raw["event"] == "$exception") {
      auto ev = FilterExceptionEvent(raw, identity);
      if (!ev) return Fail(ev.error());
      events.push_back(std::move(*ev));
      continue;
    }
    auto props = raw.find("properties");
    if (props == raw.end() || !props->is_object()) return Fail(Error::New("invalid analytics batch"));
    nlohmann::ordered_json ev;
    // All four must be present, unlike the properties below, which are copied if there.
    // distinct_id is the event's own here.
    for (const char* k : {"uuid", "timestamp", "distinct_id", "event"}) {
      auto it = raw.find(k);
      if (it == raw.end()) return Fail(Error::New("invalid analytics batch"));
      ev[k] = *it;
    }
    nlohmann::ordered_json p;
    // These cover what UsageProperties writes, apart from the two fixed flags set below; a
    // property added there but not here is dropped from the upload.
    for (const char* k : {"schema_version", "product", "product_version", "os", "arch", "result", "code",
                          "content_kind", "backend", "action_category", "source_kind"}) {
      if (auto it = props->find(k); it != props->end()) p[k] = *it;
    }
    p["$process_person_profile"] = false;
    p["$geoip_disable"] = true;
    ev["properties"] = std::move(p);
    std::string one;
    try {
      one = ev.dump();
    } catch (const std::exception&) {
      return Fail(Error::New("oversize analytics event"));
    }
    if (one.size() > kMaxUsageEvent) return Fail(Error::New("oversize analytics event"));
    events.push_back(std::move(ev));
  }
  nlohmann::ordered_json out;
  out["api_key"] = *key;
  out["batch"] = std::move(events);
  HttpRequest sent = req;
  try {
    sent.body = out.dump();
  } catch (const std::exception&) {
    return Fail(Error::New("invalid analytics batch"));
  }
  return sent;
}

}  // namespace kivo::observability
