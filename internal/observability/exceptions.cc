/*
 * Builds exception reports from caught exceptions, cleans them so that unknown message text does
 * not leave the process, and carries them to and from JSON. BuildPanicReport takes the message and
 * the current stack and ends in SanitizeExceptionReport; a report read by ExceptionReportFromJson
 * has had just its JSON types and time checked, so its caller must clean it. Frames run from the
 * outermost call to the innermost, and both the cut to kMaxFrames and the fingerprint rely on that
 * order. ExceptionLimiter decides by fingerprint and time what is let through; it alone keeps
 * state between calls, behind its mutex.
 */
#include "internal/observability/exceptions.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/observability/local_segments.h"
#include "internal/observability/vocabulary.h"
#include "internal/runtime/rfc3339.h"

namespace kivo::observability {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string NoControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Bytes of 128 and up are negative where char is signed and would fail the test for 32; as
    // unsigned they pass, so UTF-8 text is kept.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u != 127) out += c;
  }
  return out;
}

// A separator must follow the module path: with "kivo" as the path, "kivo/a.cc" and "kivo::F"
// match, "kivox/a.cc" and "kivo" alone do not. The size test comes first so that the index is in
// range.
bool StartsWithModule(std::string_view s) {
  return s.size() > kModulePath.size() && s.starts_with(kModulePath) &&
         (s[kModulePath.size()] == '/' || s.substr(kModulePath.size()).starts_with("::"));
}

std::string Platform(std::string_view p) {
  return p == kOwnLanguage || p == "cocoa" || p == "custom" || p == "javascript" ? std::string(p) : "custom";
}

std::string Lang(std::string_view l) {
  return l == kOwnLanguage || l == "swift" || l == "kotlin" || l == "javascript" ? std::string(l) : "";
}

// Messages that may leave the process as they are (or as a fixed text).
struct KnownMessage {
  std::string_view prefix;
  std::string_view becomes;  // empty: the prefix itself
};
// The first prefix that fits wins, and what follows it is dropped. A fixed text must itself clean
// to the same text: "runtime error: list growth overflowed" meets its own prefix again, while
// "fatal error: deadlock" meets none and is found by the second loop of SanitizeExceptionValue.
constexpr KnownMessage kKnownMessages[] = {
    {"runtime error: invalid memory address or nil pointer dereference", ""},
    {"runtime error: index out of range", ""},
    {"runtime error: slice bounds out of range", ""},
    {"runtime error: integer divide by zero", ""},
    {"runtime error: list allocation of impossible length", "runtime error: list allocation out of range"},
    {"runtime error: hash of unhashable type", ""},
    {"runtime error: comparing uncomparable type", ""},
    {"runtime error: list growth overflow", "runtime error: list growth overflowed"},
    {"interface conversion:", "interface conversion error"},
    {"send on closed channel", ""},
    {"close of closed channel", ""},
    {"sync: unlock of unlocked mutex", ""},
    {"sync: unlock of unlocked reader-writer lock", ""},
    {"sync: negative wait group count", ""},
    {"fatal error: concurrent map", "fatal error: concurrent map access"},
    {"fatal error: all tasks are blocked", "fatal error: deadlock"},
    {"fatal error: stack overflow", ""},
    {"fatal error: runtime: out of memory", "fatal error: out of memory"},
    {"fatal error: unexpected signal during runtime execution", "fatal error: unexpected signal"},
    {"SIGSEGV:", "SIGSEGV"},
    {"SIGBUS:", "SIGBUS"},
    {"SIGABRT:", "SIGABRT"},
};

// Unreadable text gives nullopt, which makes the whole report invalid; a readable time before 1970
// or after the year 2200 gives the epoch, which leaves the report without a time.
std::optional<runtime::TimePoint> ParseTime(std::string_view s) {
  auto t = runtime::ParseRfc3339(s);
  if (!t) return std::nullopt;
  // Before 1970 (the zero time of a report made without one among them)
  // counts as no time, and stays clear of what nanoseconds can count.
  if (t->UnixSeconds() < 0 || t->year > 2200) return runtime::TimePoint{};
  return runtime::Rfc3339TimePoint(*t);
}

}  // namespace

bool KnownProcessRole(std::string_view role) {
  return OneOf(role, {"cli", "gui", "tray", "kivod", "mobile", "update", "mobile_js", "quick_panel", "ios_metrickit"});
}

std::string SanitizeExceptionType(std::string_view type) {
  if (OneOf(type, {"runtime.Panic", "runtime.FatalError", "runtime.Signal", "runtime.FatalCrash"})) {
    return std::string(type);
  }
  return ValidExceptionType(type) ? std::string(type) : "UnknownException";
}

// Works as an allow list: codes and known messages pass, other text becomes "redacted" since it
// may hold paths or user data. "runtime error: index out of range [3] with length 1" comes out
// without its numbers.
std::string SanitizeExceptionValue(std::string_view value) {
  value = Trim(value);
  if (value.empty()) return {};
  if (ValidCode(value)) return std::string(value);
  for (const auto& k : kKnownMessages) {
    if (value.starts_with(k.prefix)) return std::string(k.becomes.empty() ? k.prefix : k.becomes);
  }
  // A text this cleaner made stays what it is: reports are cleaned again
  // on their way out, and "SIGSEGV" must not turn into "redacted" there.
  for (const auto& k : kKnownMessages) {
    if (!k.becomes.empty() && value == k.becomes) return std::string(value);
  }
  return "redacted";
}

namespace {

std::string CleanFilenameOnce(std::string_view in) {
  std::string_view v = Trim(in);
  if (v.empty()) return {};
  v = v.substr(0, v.find_first_of("?#\r\n\t"));
  // Control characters go before the markers are looked for, so that
  // cleaning a cleaned name changes nothing.
  std::string s = NoControls(v);
  std::replace(s.begin(), s.end(), '\\', '/');
  const std::string module = std::string(kModulePath) + "/";
  const bool absolute =
      s.starts_with("/") || (s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && s[2] == '/');
  // The order decides the result: "/src/tree/kivo/engine/a.cc" holds both "kivo/" and "/src/", and
  // the module marker has to win to give "kivo/engine/a.cc".
  if (auto at = s.find(module); at != std::string::npos) {
    s = s.substr(at);
  } else if (auto mod = s.find("/pkg/mod/"); mod != std::string::npos) {
    s = s.substr(mod + 9);
  } else if (absolute) {
    if (auto src = s.find("/src/"); src != std::string::npos) {
      s = s.substr(src + 1);
    } else if (auto app = s.find("/app/"); app != std::string::npos) {
      s = s.substr(app + 1);
    } else {
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      if (s != "/") s = s.substr(s.rfind('/') + 1);
    }
  }
  if (s.size() > 160) s = s.substr(s.size() - 160);
  return s;
}

}  // namespace

std::string SanitizeExceptionFilename(std::string_view in) {
  // One cut can leave a name another cut applies to (a module cache path
  // that is itself absolute): cleaning is repeated until nothing changes,
  // so that a cleaned name cleans to itself. Each change shortens a name
  // of at most 160 bytes.
  std::string s = CleanFilenameOnce(in);
  for (;;) {
    std::string next = CleanFilenameOnce(s);
    if (next == s) return s;
    s = std::move(next);
  }
}

std::string SanitizeExceptionFunction(std::string_view name) {
  // Control characters first, then white space: what is left stays clean
  // when it is cleaned again.
  const std::string bare = NoControls(name);
  std::string s(Trim(bare));
  // The cut can end on a space: with one as byte 160 the name is trimmed again to 159 bytes, so a
  // second cleaning finds nothing to take away.
  if (s.size() > 160) s.resize(160);
  while (!s.empty() && Trim(s).size() != s.size()) s = std::string(Trim(s));
  return s;
}

std::vector<ExceptionFrame> NormalizeExceptionFrames(std::vector<ExceptionFrame> frames) {
  if (frames.size() > kMaxFrames) frames.erase(frames.begin(), frames.end() - kMaxFrames);
  std::vector<ExceptionFrame> out;
  out.reserve(frames.size());
  for (auto& f : frames) {
    f.function = SanitizeExceptionFunction(f.function);
    f.filename = SanitizeExceptionFilename(f.filename);
    // Has to come before "<unknown>" is filled in, or a frame without a function or file would be
    // kept under that name.
    if (f.function.empty() && f.filename.empty()) continue;
    f.module = SanitizeExceptionFunction(f.module);
    if (f.module.size() > 96) f.module.resize(96);
    if (f.function.empty()) f.function = "<unknown>";
    f.lineno = std::max<int64_t>(f.lineno, 0);
    f.colno = std::max<int64_t>(f.colno, 0);
    // Looks at the cleaned names, since an absolute path begins with the module path just after
    // its front is cut off. A true that the frame brings is kept.
    f.in_app = f.in_app || StartsWithModule(f.filename) || StartsWithModule(f.function);
    f.platform = Platform(f.platform);
    f.lang = Lang(f.lang);
    out.push_back(std::move(f));
  }
  return out;
}

ExceptionReport SanitizeExceptionReport(ExceptionReport r) {
  r.type = SanitizeExceptionType(r.type);
  r.value = SanitizeExceptionValue(r.value);
  r.frames = NormalizeExceptionFrames(std::move(r.frames));
  if (!r.product.empty() && !OneOf(r.product, {"cli", "desktop", "mobile"})) r.product = "cli";
  if (!KnownProcessRole(r.process_role)) r.process_role.clear();
  if (!ValidCode(r.code)) r.code.clear();
  if (!ValidFingerprint(r.fingerprint)) r.fingerprint.clear();
  return r;
}

std::string ComputeExceptionFingerprint(const ExceptionReport& r) {
  if (!r.fingerprint.empty()) return r.fingerprint;
  const ExceptionFrame* key = nullptr;
  // There is no break: the last in-app frame wins, which is the innermost. Without one the last
  // frame of all is taken, and without frames the hashed text ends in an empty part.
  for (const auto& f : r.frames) {
    if (f.in_app) key = &f;
  }
  if (key == nullptr && !r.frames.empty()) key = &r.frames.back();
  std::string frame;
  if (key != nullptr) frame = key->function + "@" + key->filename + ":" + std::to_string(key->lineno);
  // Product, role and line number are part of the text, so the same error in two roles or on a
  // moved line counts as two. 24 hex digits keep 96 bits of the hash.
  const std::string text = r.product + "|" + r.process_role + "|" + r.type + "|" + r.value + "|" + frame;
  return cryptoutil::Sha256Hex(text).substr(0, 24);
}

nlohmann::ordered_json ToJson(const ExceptionReport& r) {
  nlohmann::ordered_json j;
  if (!r.product.empty()) j["product"] = r.product;
  if (!r.process_role.empty()) j["process_role"] = r.process_role;
  j["type"] = r.type;
  if (!r.value.empty()) j["value"] = r.value;
  if (!r.code.empty()) j["code"] = r.code;
  j["handled"] = r.handled;
  if (!r.fingerprint.empty()) j["fingerprint"] = r.fingerprint;
  if (!r.frames.empty()) {
    auto& frames = j["frames"] = nlohmann::ordered_json::array();
    for (const auto& f : r.frames) {
      nlohmann::ordered_json o;
      o["function"] = f.function;
      if (!f.filename.empty()) o["filename"] = f.filename;
      if (f.lineno != 0) o["lineno"] = f.lineno;
      if (f.colno != 0) o["colno"] = f.colno;
      if (!f.module.empty()) o["module"] = f.module;
      if (f.in_app) o["in_app"] = true;
      if (!f.platform.empty()) o["platform"] = f.platform;
      if (!f.lang.empty()) o["lang"] = f.lang;
      frames.push_back(std::move(o));
    }
  }
  // The zero time stands for none: ExceptionReportFromJson finds it before 1970 and leaves the
  // timestamp unset, so a report without a time survives the round trip.
  j["timestamp"] = r.timestamp ? FormatLogTime(*r.timestamp) : "0001-01-01T00:00:00Z";
  return j;
}

Result<ExceptionReport> ExceptionReportFromJson(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("invalid exception report"));
  ExceptionReport r;
  // The three readers accept a missing or null key and leave the default in place; a value of
  // another type gives false and makes the report invalid. Unknown keys are ignored.
  auto str = [&](const nlohmann::json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto integer = [&](const nlohmann::json& o, const char* key, int64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  auto boolean = [&](const nlohmann::json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  std::string ts;
  bool ok = str(j, "product", r.product) && str(j, "process_role", r.process_role) && str(j, "type", r.type) &&
            str(j, "value", r.value) && str(j, "code", r.code) && boolean(j, "handled", r.handled) &&
            str(j, "fingerprint", r.fingerprint) && str(j, "timestamp", ts);
  if (auto it = j.find("frames"); ok && it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error::New("invalid exception report"));
    for (const auto& fj : *it) {
      if (!fj.is_object()) return Fail(Error::New("invalid exception report"));
      ExceptionFrame f;
      // After a first bad field `ok` stays false and later frames are appended unread, but the
      // whole report is refused below. The number of frames is not limited here; cleaning cuts it
      // to kMaxFrames.
      ok = ok && str(fj, "function", f.function) && str(fj, "filename", f.filename) && integer(fj, "lineno", f.lineno) &&
           integer(fj, "colno", f.colno) && str(fj, "module", f.module) && boolean(fj, "in_app", f.in_app) &&
           str(fj, "platform", f.platform) && str(fj, "lang", f.lang);
      r.frames.push_back(std::move(f));
    }
  }
  if (!ok) return Fail(Error::New("invalid exception report"));
  if (!ts.empty()) {
    auto t = ParseTime(ts);
    if (!t) return Fail(Error::New("invalid exception report"));
    // The zero time of a report made without one is no time.
    if (t->time_since_epoch() > runtime::TimePoint::duration::zero()) r.timestamp = *t;
  }
  return r;
}

ExceptionLimiter::ExceptionLimiter(runtime::Duration cooldown, int hourly_cap)
    : cooldown_(cooldown.count() > 0 ? cooldown : runtime::Duration(std::chrono::seconds(600))),
      cap_(hourly_cap > 0 ? static_cast<size_t>(hourly_cap) : 20) {}

// A refused report leaves no mark, so the cooldown runs from the last one let through: with 600
// seconds, one allowed at 0 is refused at 599 and can pass at 600. The hourly cap is shared by all
// fingerprints and covers the last 60 minutes, not a clock hour.
bool ExceptionLimiter::Allow(const std::string& fingerprint, runtime::TimePoint now) {
  base::MutexLock l(mu_);
  const auto hour_ago = now - std::chrono::hours(1);
  std::erase_if(recent_, [&](runtime::TimePoint t) { return t <= hour_ago; });
  if (recent_.size() >= cap_) return false;
  if (auto it = last_.find(fingerprint); it != last_.end() && now - it->second < cooldown_) return false;
  // Keeps the map at 256 entries at most by dropping the one allowed longest ago, which ends its
  // cooldown early if it still runs. A fingerprint already in the map takes no new room, so
  // nothing is dropped for it.
  if (last_.size() >= 256 && last_.find(fingerprint) == last_.end()) {
    auto oldest = std::min_element(last_.begin(), last_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    last_.erase(oldest);
  }
  last_[fingerprint] = now;
  recent_.push_back(now);
  return true;
}

}  // namespace kivo::observability

namespace kivo::observability {

std::vector<ExceptionFrame> CaptureManagedStack(int skip) {
  std::array<void*, 40> pcs{};
  const int n = ::backtrace(pcs.data(), static_cast<int>(pcs.size()));
  std::vector<ExceptionFrame> frames;
  // Entry 0 is this function itself. backtrace begins at the innermost call, so when kMaxFrames is
  // reached the outermost calls are lost.
  for (int i = 1 + std::max(skip, 0); i < n && frames.size() < kMaxFrames; i++) {
    Dl_info info{};
    ExceptionFrame f;
    if (::dladdr(pcs[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        int status = 0;
        // A plain C name cannot be demangled and is used as it is. The buffer comes from malloc,
        // hence free, which also takes null.
        char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        f.function = SanitizeExceptionFunction(status == 0 && d != nullptr ? d : info.dli_sname);
        std::free(d);
      }
      // This is the path of the executable or shared library the address lies in, not a source
      // file.
      if (info.dli_fname != nullptr) f.filename = SanitizeExceptionFilename(info.dli_fname);
    }
    if (f.function.empty() && f.filename.empty()) continue;
    const auto own = std::string(kModulePath) + "/";
    f.in_app = f.filename.starts_with(own) || f.function.starts_with(own) ||
               f.function.starts_with(std::string(kModulePath) + "::");
    if (f.function.empty()) f.function = "<unknown>";
    f.platform = std::string(kOwnLanguage);
    f.lang = std::string(kOwnLanguage);
    frames.push_back(std::move(f));
  }
  std::reverse(frames.begin(), frames.end());
  return frames;
}

namespace {

// The exception is rethrown to learn its type; a null pointer is answered first, as rethrowing it
// is undefined. What is no std::exception, string or C string gives its type's name: for `throw
// 42` that is "int".
std::string CaughtMessage(const std::exception_ptr& caught) {
  if (!caught) return "";
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    if (t == nullptr) return "";
    int status = 0;
    char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && d != nullptr ? d : t->name();
    std::free(d);
    return name;
  }
}

}  // namespace

ExceptionReport BuildPanicReport(std::string_view product, std::string_view role, const std::exception_ptr& caught,
                                 int skip) {
  ExceptionReport r;
  r.product = std::string(product);
  r.process_role = std::string(role);
  r.type = "runtime.Panic";
  r.value = CaughtMessage(caught);
  r.handled = true;
  // One more is skipped for this function, so with `skip` 0 the innermost frame is the caller's.
  // It is the stack at this call, not the one at the throw.
  r.frames = CaptureManagedStack(skip + 1);
  return SanitizeExceptionReport(std::move(r));
}

}  // namespace kivo::observability
