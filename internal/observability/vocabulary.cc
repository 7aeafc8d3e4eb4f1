/*
 * Decides whether a string belongs to a fixed word list or fits a character pattern. The list
 * checks compare whole words through OneOf, and the pattern checks share one helper that takes a
 * length limit and extra punctuation. Nothing here keeps state, so calls may come in any order.
 */
#include "internal/observability/vocabulary.h"

#include <algorithm>
#include <initializer_list>

namespace kivo::observability {
namespace {

// Letters, digits and "." and "_" plus the given extras, 1..max bytes.
bool Pattern(std::string_view s, size_t max, std::string_view extra) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    // The ranges are spelled out in ASCII, so the locale has no say and bytes of accented or
    // non-Latin letters are refused.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// "timeout" gives 2; an unknown code gives 7, one past the last entry, so check the result before
// using it as an index.
size_t FailureCodeIndex(std::string_view code) {
  return static_cast<size_t>(std::find(kFailureCodes.begin(), kFailureCodes.end(), code) - kFailureCodes.begin());
}

// A separate list from kFailureCodes: "timeout" is in both, "dns" only in the other.
bool ValidCode(std::string_view code) {
  return OneOf(code, {"invalid_argument", "invalid_state", "closed", "in_use", "conflict", "not_found",
                      "resource_expired", "unsupported", "permission_denied", "sync_disabled", "suspended",
                      "no_targets", "limit_exceeded", "resource_exhausted", "unavailable", "timeout", "cancelled",
                      "identity_mismatch", "protocol_mismatch", "source_changed", "incomplete", "invalid", "expired",
                      "rate_limited", "resync_required", "internal"});
}

// The same word can be fine in one stage and refused in another: "superseded" passes for "send"
// but not for "apply".
bool StageAllows(std::string_view stage, std::string_view result) {
  if (stage == "observe") return OneOf(result, {"accepted", "baseline", "loop_prevented", "policy_filtered", "failed"});
  if (stage == "process" || stage == "commit") return OneOf(result, {"succeeded", "failed", "cancelled"});
  if (stage == "send_queue") return OneOf(result, {"started", "cancelled", "superseded"});
  if (stage == "send") return OneOf(result, {"succeeded", "failed", "cancelled", "superseded"});
  if (stage == "receive") {
    return OneOf(result, {"succeeded", "duplicate", "policy_filtered", "rejected", "failed", "cancelled"});
  }
  if (stage == "apply") return OneOf(result, {"succeeded", "failed", "cancelled", "deferred"});
  return false;
}

// Names the same seven stages that StageAllows branches on; a new stage has to be added to both.
bool ValidStage(std::string_view stage) {
  return OneOf(stage, {"observe", "process", "commit", "send_queue", "send", "receive", "apply"});
}
// Finish in traces.cc tests backends and content kinds against lists of its own, so a new word
// must be added there too.
bool ValidBackend(std::string_view b) { return OneOf(b, {"none", "nettrell", "external"}); }
bool ValidContentKind(std::string_view k) { return OneOf(k, {"text", "files", "image", "mixed", "unknown"}); }

bool ValidVersion(std::string_view v) { return Pattern(v, 64, "+-"); }
bool ValidExceptionType(std::string_view t) { return Pattern(t, 64, ":-"); }
bool ValidFingerprint(std::string_view f) { return Pattern(f, 128, ":/-"); }

}  // namespace kivo::observability
