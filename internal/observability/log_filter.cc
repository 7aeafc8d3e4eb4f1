/*
 * Decides which attribute values may enter a log line and turns a record into one JSON object.
 * RuleFor maps an event name to a rule, SafeValue sends the attribute to that rule's key-by-key
 * check, and a key or value that no branch recognises is refused. EncodeLine merges the level,
 * message and time into the already sorted fields. It does not run the rules itself, so filtering
 * has to happen before the call.
 */
#include "internal/observability/log_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "internal/observability/local_segments.h"
#include "internal/observability/vocabulary.h"
#include "internal/textutil/utf8.h"

namespace kivo::observability {
namespace {

// The empty test is needed because all_of is true for an empty range. Signs and spaces are not
// digits, so "+12" fails here for every numeric key.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits of an unsigned number below 2^63, at most 19 characters.
bool Unsigned63(std::string_view s) {
  // The length test comes before the sum because a longer number could wrap and look small.
  // Leading zeros count towards the length.
  if (!AllDigits(s) || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit in 64 bits
  // The largest value passed is 9223372036854775807, the maximum of int64_t.
  return v < (uint64_t{1} << 63);
}

// A decimal number in lo..hi written in at most 5 digits (no sign).
bool Small(std::string_view s, int lo, int hi) {
  // Five digits reach at most 99999, so the int sum below cannot overflow. Leading zeros within
  // the five are accepted: "00012" reads as 12.
  if (!AllDigits(s) || s.size() > 5) return false;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v >= lo && v <= hi;
}

// Upper case is refused, so an id has one spelling only.
bool LowerHex16(std::string_view s) {
  return s.size() == 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The canonical text of an IP address: dotted IPv4 without leading zeros or
// RFC 5952 IPv6; zones, embedded dotted forms (IPv4-mapped among them) and
// any other spelling are refused.
bool CanonicalIP(std::string_view s) {
  // 39 is the longest IPv6 text without a dotted part: eight groups of four digits and seven
  // colons.
  if (s.empty() || s.size() > 39) return false;
  // inet_pton needs a terminating NUL, which a string_view does not promise. A NUL inside the
  // value ends the parse early, but the comparison with the whole string then fails.
  std::string text(s);
  char back[INET6_ADDRSTRLEN];
  if (text.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    // Parsing and printing back gives the canonical spelling, so anything else differs from the
    // input.
    return inet_ntop(AF_INET, &a, back, sizeof back) != nullptr && text == back;
  }
  if (text.find('.') != std::string::npos) return false;
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  return inet_ntop(AF_INET6, &a, back, sizeof back) != nullptr && text == back;
}

// The listed words pass whether or not ValidCode knows them.
bool GeneralCode(std::string_view v) {
  return ValidCode(v) || OneOf(v, {"dns", "tls", "unauthorized", "initialization_failed", "restart_required"});
}

bool General(std::string_view k, std::string_view v) {
  if (v.size() > 256) return false;
  if (k == "code") return GeneralCode(v);
  if (k == "stage") return ValidStage(v);
  if (k == "result") {
    return OneOf(v, {"accepted", "baseline", "loop_prevented", "policy_filtered", "failed", "succeeded", "cancelled",
                     "started", "superseded", "duplicate", "rejected", "deferred"});
  }
  if (k == "source") return OneOf(v, {"config", "override"});
  if (k == "target") return OneOf(v, {"local", "remote"});
  if (k == "backend") return ValidBackend(v);
  if (k == "content_kind") return ValidContentKind(v);
  if (k == "region_id") return Small(v, 1, 99999);  // a DERP map's region
  return false;
}

bool Hang(std::string_view k, std::string_view v) {
  if (k == "task_count") return Small(v, 1, 65535);
  if (k == "service_probe" || k == "status_probe") return OneOf(v, {"ok", "timeout", "error"});
  return false;
}

// Keys shared with General have their own lists here: "deferred" is a general result but not a
// peer one.
bool PeerSend(std::string_view k, std::string_view v) {
  if (k == "route") return OneOf(v, {"p2p", "relay", "hybrid"});
  if (k == "stage") return OneOf(v, {"queue", "route", "first_progress"});
  if (k == "reason") {
    return OneOf(v, {"stream", "no_session", "p2p_failed", "chunk_failed", "chunk_window", "disconnected",
                     "relay_failed", "session_lost", "offer_failed", "recent_stall", "offer_timeout", "small_payload",
                     "progress_stall", "receiver_bytes", "remote_receipt", "idle_probe_timeout",
                     "verification_timeout"});
  }
  if (k == "result") return OneOf(v, {"started", "cancelled", "superseded"});
  if (k == "backend") return ValidBackend(v);
  if (k == "content_kind") return ValidContentKind(v);
  if (k == "duration_ms") return Unsigned63(v);
  return false;
}

// Serves both directions. Branches that test `send` admit a key one way only; otherwise the key
// falls through to the final refusal, as duration_us does when receiving. The result, relay_code
// and relay_step keys exist both ways but with different words.
bool Relay(bool send, std::string_view k, std::string_view v) {
  if (send && OneOf(k, {"tcp_us", "tls_us", "dns_us", "offer_us", "queue_us", "duration_us", "get_conn_us",
                        "verified_bps", "auth_refresh_us", "prepare_open_us", "request_http_us", "request_build_us",
                        "request_write_us", "response_wait_us", "prepare_checks_us", "prepare_encrypt_us",
                        "response_decode_us", "before_get_conn_us", "chunks_duration_us", "response_headers_us"})) {
    return Unsigned63(v);
  }
  // These counts may be zero, while a connection_count starts at 1.
  if (send && OneOf(k, {"workers", "p2p_chunks", "total_chunks", "relay_chunks"})) return Small(v, 0, 65535);
  if (send && k == "connection_count") return Small(v, 1, 65535);
  if (!send && k == "transfer_count") return Small(v, 0, 65535);
  if (!send && k == "heartbeat_age_ms") return Unsigned63(v);
  // The size test refuses padded forms such as "0404", which Small alone would read as 404.
  if (k == "http_status") return v.size() == 3 && Small(v, 100, 599);
  if (send && k == "http_attempt") return OneOf(v, {"1", "2"});
  if (send && k == "connection_reused") return OneOf(v, {"true", "false"});
  if (send && k == "relay_ray") return LowerHex16(v);
  if (k == "blocked_ip") return CanonicalIP(v);
  if (!send && k == "relay_trigger") return OneOf(v, {"startup", "reconnect", "chunk_ready", "manual"});
  if (send && k == "switch_reason") {
    return OneOf(v, {"none", "policy", "offer_failed", "relay_failed", "chunk_failed", "disconnected",
                     "offer_refused", "offer_timeout", "progress_stall", "verification_timeout"});
  }
  // The first list holds for both directions and the second only for receiving. The branch returns
  // either way, so an unknown word is refused here.
  if (k == "result") {
    if (OneOf(v, {"failed", "cancelled", "succeeded"})) return true;
    return !send && OneOf(v, {"closed", "ignored", "started", "accepted", "catch_up", "rejected", "duplicate"});
  }
  if (k == "relay_code") {
    if (OneOf(v, {"dns", "tls", "timeout", "conflict", "cancelled", "not_found", "unavailable", "limit_exceeded",
                  "address_blocked", "invalid_argument", "invalid_response", "auth_unavailable", "redirect_blocked",
                  "permission_denied", "resource_exhausted", "invalid_storage_url"})) {
      return true;
    }
    return !send && OneOf(v, {"eof", "policy", "stream_read"});
  }
  // The two step lists have no word in common, so a step passes in one direction only.
  if (k == "relay_step") {
    if (send) {
      return OneOf(v, {"object_put", "storage_url", "p2p_attempt", "relay_upload", "upload_grant", "chunk_commit",
                       "transfer_create", "transfer_cleanup", "transfer_create_http"});
    }
    return OneOf(v, {"sse_decode", "sse_connect", "chunk_ready", "mailbox_poll", "sse_heartbeat", "assembly_admit",
                     "download_chunk", "sse_disconnect", "download_inline", "transfer_announced",
                     "transfer_single_ready"});
  }
  return false;
}

}  // namespace

// The match is case-sensitive. The result cannot tell "info" from a misspelt word; ValidLevelWord
// can.
int LevelOfWord(std::string_view w) {
  if (w == "debug") return kLevelDebug;
  if (w == "warn") return kLevelWarn;
  if (w == "error") return kLevelError;
  return kLevelInfo;
}

bool ValidLevelWord(std::string_view w) { return w == "debug" || w == "info" || w == "warn" || w == "error"; }

std::string LevelName(int level) {
  if (level < kLevelDebug) return fmt::format("DEBUG-{}", kLevelDebug - level);
  std::string_view name = "DEBUG";
  int base = kLevelDebug;
  // Testing from the highest level down finds the nearest name at or below the level: 2 gives INFO
  // with base 0, hence "INFO+2".
  if (level >= kLevelError) name = "ERROR", base = kLevelError;
  else if (level >= kLevelWarn) name = "WARN", base = kLevelWarn;
  else if (level >= kLevelInfo) name = "INFO", base = kLevelInfo;
  if (level == base) return std::string(name);
  return fmt::format("{}+{}", name, level - base);
}

// Names match exactly. An empty result means the event is not allowed, which differs from an
// allowed event whose attributes all fail.
std::optional<Rule> RuleFor(std::string_view e) {
  if (e == "sync.relay_send") return Rule::kRelaySend;
  if (e == "sync.relay_receive") return Rule::kRelayReceive;
  if (e == "sync.peer_send") return Rule::kPeerSend;
  if (e == "service.hang_detected") return Rule::kHang;
  if (OneOf(e, {"engine.created", "engine.started", "engine.stopped", "engine.closed", "pipeline.completed",
                "pipeline.failed", "host.failed", "config.reloaded", "config.rejected", "diagnostics.changed",
                "telemetry.degraded", "sync.relay_home"})) {
    return Rule::kGeneral;
  }
  return std::nullopt;
}

// "sync.relay_home" is not in this set although it shares the prefix; it follows the general rule.
bool LocalOnlyEvent(std::string_view e) {
  return e == "sync.peer_send" || e == "sync.relay_send" || e == "sync.relay_receive";
}

// The returned view points into the string held by `a`, so it is valid only while that attribute
// lives unchanged.
std::optional<std::string_view> SafeValue(Rule rule, const Attr& a) {
  const auto* text = std::get_if<std::string>(&a.value);
  if (text == nullptr) return std::nullopt;
  bool ok = false;
  // `ok` starts false, so a rule without a case here refuses its values.
  switch (rule) {
    case Rule::kGeneral: ok = General(a.key, *text); break;
    case Rule::kHang: ok = Hang(a.key, *text); break;
    case Rule::kPeerSend: ok = PeerSend(a.key, *text); break;
    case Rule::kRelaySend: ok = Relay(true, a.key, *text); break;
    case Rule::kRelayReceive: ok = Relay(false, a.key, *text); break;
  }
  if (!ok) return std::nullopt;
  return std::string_view(*text);
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below
    // without this cast.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    if (n == 0) {
      textutil::AppendCodePoint(out, textutil::kReplacementChar);
      // Skipping a single byte guarantees progress and lets decoding resume at the next valid
      // sequence. Each undecodable byte gets its own replacement character.
      i++;
      continue;
    }
    if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

namespace {

// UTC civil date of a day count since 1970-01-01 (Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0, so that a leap day is the last day of a counted year. For
  // 1970-01-01, z becomes 719468, era 4, doe 135080, yoe 369 and doy 306, which gives mp 10, day 1
  // and month 1.
  z += 719468;
  // An era is 400 years or 146097 days. The adjustment for negative z makes the division round
  // down, which keeps doe in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began the March before, so the calendar year is one
  // higher: 1969 becomes 1970 in the example above.
  if (m <= 2) y++;
}

// Fills from the right and pads with zeros. Digits beyond `width` are dropped, and `width` must
// not exceed the 20 characters of the buffer.
void AppendDigits(std::string& out, uint64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// The same text as FormatLogTime, without the C library's formatting: the
// line encoder runs on every logging thread.
void AppendLogTime(std::string& out, runtime::TimePoint t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1 ns,
  // frac becomes 999999999 and secs -1; the same borrow below gives rem 86399 and days -1.
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) rem += 86400, days -= 1;
  int64_t y = 0;
  unsigned mo = 0, d = 0;
  CivilFromDays(days, y, mo, d);
  if (y < 0 || y > 9999) {  // outside RFC 3339: leave it to the general formatter
    out += FormatLogTime(t);
    return;
  }
  AppendDigits(out, static_cast<uint64_t>(y), 4);
  out += '-';
  AppendDigits(out, mo, 2);
  out += '-';
  AppendDigits(out, d, 2);
  out += 'T';
  AppendDigits(out, static_cast<uint64_t>(rem / 3600), 2);
  out += ':';
  AppendDigits(out, static_cast<uint64_t>(rem / 60 % 60), 2);
  out += ':';
  AppendDigits(out, static_cast<uint64_t>(rem % 60), 2);
  // Zeros are cut while the width shrinks with them: 120000000 becomes 12 with width 2, printed
  // ".12", and 1 keeps width 9. A zero fraction would never leave the loop, hence this guard.
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) frac /= 10, width--;
    out += '.';
    AppendDigits(out, static_cast<uint64_t>(frac), width);
  }
  out += 'Z';
}

}  // namespace

std::string EncodeLine(runtime::TimePoint time, int level, std::string_view msg,
                       const std::map<std::string, LineValue>& fields) {
  // `fields` is already in key order; the three fixed members are merged in
  // at their places ("level" < "msg" < "time").
  std::string out;
  out.reserve(96 + 40 * fields.size());
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
  };
  int fixed = 0;  // fixed members written so far
  // Writes the pending fixed members that sort before `k`. With fields "a" and "n", nothing is due
  // before "a", then level and msg go out before "n" and time waits.
  auto fixed_before = [&](std::string_view k) {
    // The array must stay in ascending order, and its positions must match the branches below that
    // pick each value.
    static constexpr std::string_view kFixed[] = {"level", "msg", "time"};
    while (fixed < 3 && kFixed[fixed] < k) {
      key(kFixed[fixed]);
      if (fixed == 0) out += '"' + LevelName(level) + '"';
      else if (fixed == 1) AppendJsonString(out, msg);
      else out += '"', AppendLogTime(out, time), out += '"';
      fixed++;
    }
  };
  for (const auto& [k, v] : fields) {
    // Keeps a second copy of a fixed key out of the object.
    if (k == "level" || k == "msg" || k == "time") continue;  // no rule admits them
    fixed_before(k);
    key(k);
    if (const auto* s = std::get_if<std::string>(&v)) AppendJsonString(out, *s);
    else if (const auto* b = std::get_if<bool>(&v)) out += *b ? "true" : "false";
    else out += std::to_string(std::get<int64_t>(v));
  }
  // Keys compare as unsigned bytes, so this one sorts after all three names. With no fields at
  // all, this call writes all three.
  fixed_before("\xff");  // the rest of the fixed members
  out += '}';
  return out;
}

}  // namespace kivo::observability
