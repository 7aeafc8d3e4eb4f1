// Deleting a relay transfer as its sender, retried in the background when
// the relay did not answer: a sealed copy left behind would otherwise wait
// on the relay until it expires. The first try runs at once under its own
// 2 s deadline; after a failure up to three more follow, 1 s, 2 s and 4 s
// apart, each on a task of its own counted as the engine's peer work. Each
// failed try and the final outcome go to the trail hook.
//
// Thread-safety: DeleteAsSender may be called from any task; the retries
// keep what they need alive themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/relayclient/client.h"
#include "internal/runtime/clock.h"

namespace kivo::engine::relaysend {

inline constexpr int kDeleteRetries = 3;
inline constexpr runtime::Duration kDeleteTimeout = std::chrono::seconds(2);
inline constexpr runtime::Duration kDeleteFirstBackoff = std::chrono::seconds(1);

struct DeleteNote {
  std::string transfer_id;
  int attempt = 0;      // 0 for the first try
  bool deleted = false;
  bool final = false;   // no further try follows
  std::string error;    // the relay's answer when it failed
};

struct DeleteRetry {
  runtime::Clock* clock = nullptr;  // null: the system clock
  // One more unit of the engine's peer work; false: the engine is
  // stopping and no retry starts. Null: retries are not made.
  std::function<bool()> start_work;
  std::function<void()> end_work;
  std::function<void(const DeleteNote&)> trail;
};

// Returns whether the first try deleted the transfer (or found it gone).
bool DeleteAsSender(std::shared_ptr<relayclient::Client> client, std::string mailbox, std::string token,
                    std::string transfer_id, const DeleteRetry& retry);

}  // namespace kivo::engine::relaysend
