// Session observations: the reason words every failure maps to, the
// once-only end record of a session, and the connection-step records.
//
// A session ends exactly once: the first CloseWith decides its reason, its
// observer epoch and its end time; later calls change nothing. Reason maps
// any error of the subsystem (context, network, wire, RPC, the session's own
// errors) to one of the fifteen reason words of the diagnostics, looking
// through wrappers, first matching rule first.
//
// Thread-safety: Reason and AttemptRecord are pure; EndRecord may be used
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/syncdiag/record.h"

namespace kivo::session {

// The peer's hello names a wire version this side does not speak.
inline constexpr ErrorKind kProtocolVersion{"peer speaks another protocol version"};

std::string Reason(const std::optional<Error>& err);
inline std::string Reason(const Status& st) { return st ? Reason(std::nullopt) : Reason(st.error()); }

// One finished connection step: the result is "succeeded" without an error,
// "cancelled" for a cancellation and "failed" otherwise, unless given.
syncdiag::Record AttemptRecord(uint64_t epoch, std::string_view phase, std::string_view direction,
                               runtime::Duration took, const std::optional<Error>& err,
                               std::string_view result = {});

class EndRecord {
 public:
  struct View {
    bool closed = false;
    std::string reason;
    uint64_t epoch = 0;
    runtime::TimePoint ended{};
  };
  // True for the first call only, which records its values.
  bool Close(std::string reason, uint64_t epoch, runtime::TimePoint now);
  View Get() const;

 private:
  mutable base::Mutex mu_;
  View v_ GUARDED_BY(mu_);
};

}  // namespace kivo::session
