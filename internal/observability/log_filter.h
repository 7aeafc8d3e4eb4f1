// The log record filter: which events and attribute values may enter a log
// line at all, and the one line format of the local log.
//
// Only allow-listed event names pass, and each attribute only when its key
// is known for that event's rule and its value, always text, passes the
// rule for that key: fixed word lists, bounded decimal numbers, a relay ray
// id, and the address of a relay connection refused as blocked. Nothing
// that could carry clipboard content, names or paths ever reaches a line.
//
// A line is one JSON object (no line feed here) with its members in
// ascending byte order of their keys; "<", ">", "&", U+2028 and U+2029 are
// \u escapes, invalid UTF-8 becomes U+FFFD.
//
// Thread-safety: constant tables and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/runtime/clock.h"

namespace kivo::observability {

// Numeric levels of the structured logger.
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

// "debug" -4, "info" 0, "warn" 4, "error" 8; any other word counts as info.
int LevelOfWord(std::string_view word);
bool ValidLevelWord(std::string_view word);
// "DEBUG", "INFO", "WARN", "ERROR"; between two of them the lower name, "+"
// and the distance; below DEBUG "DEBUG-" and the distance.
std::string LevelName(int level);

// An attribute value as a logger caller gives it. Only text passes a rule:
// callers give numbers as decimal text.
using Value = std::variant<std::string, int64_t, uint64_t, double, bool, runtime::TimePoint>;
struct Attr {
  std::string key;
  Value value;
};

// One record handed to the logger's handler; a default time means none.
struct LogRecord {
  runtime::TimePoint time{};
  int level = kLevelInfo;
  std::string msg;
  std::vector<Attr> attrs;
};

enum class Rule { kGeneral, kHang, kPeerSend, kRelaySend, kRelayReceive };
// The rule of an allowed event; none for every other name.
std::optional<Rule> RuleFor(std::string_view event);
// "sync.peer_send" and the two relay events stay local.
bool LocalOnlyEvent(std::string_view event);
// The text of `a` when it passes `rule` under its own key.
std::optional<std::string_view> SafeValue(Rule rule, const Attr& a);

// A member value of a line: text, a number (the sync lines) or a flag
// (the Quick Panel lines).
using LineValue = std::variant<std::string, int64_t, bool>;
// The line of a record: `time`, `level`, `msg` and `fields`, keys sorted.
std::string EncodeLine(runtime::TimePoint time, int level, std::string_view msg,
                       const std::map<std::string, LineValue>& fields);
// Appends `s` as a JSON string with the extra escapes above.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace kivo::observability
