// ReceiveSnapshot: what the Action Cue shows of one incoming transfer,
// read from the service's receive operation, and the texts the pill prints
// for it (title, the short badge, the byte line).
//
// Only large transfers are followed on their own (files, folders, or at
// least 256 KiB): a small text or image arrives too fast to be worth a pill.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/localapi/json_codec.h"

namespace kivo::cue {

enum ReceivePhase : uint8_t {
  ReceivePhaseNone = 0,
  ReceivePhaseActive = 1,  // "receiving"
  ReceivePhaseDone = 2,    // "committed"
  ReceivePhaseFailed = 3,  // "failed"
};

struct ReceiveSnapshot {
  std::string OperationID;
  ReceivePhase Phase = ReceivePhaseNone;
  bool CancelledByPeer = false;
  std::string PeerName;  // the display name, else the device id
  std::string ContentKind;
  int FileCount = 0;
  int64_t BytesReceived = 0;
  int64_t TotalBytes = 0;
  bool Indeterminate = false;  // the service reports no total
  float Fraction = 0;          // 0..1
  friend bool operator==(const ReceiveSnapshot&, const ReceiveSnapshot&) = default;
};

// The content kind of the failed look an action that did not go through
// borrows from a failed transfer.
inline constexpr std::string_view kActionFailureKind = "action";

// Transfers below this many bytes (and without files) are not followed
// unless they are the one already shown.
inline constexpr int64_t kLargeReceiveBytes = 256 * 1024;

// The snapshot of a receive operation in a state the pill shows; none for
// another kind of operation, one without a receive part, or another state.
std::optional<ReceiveSnapshot> ReceiveSnapshotFromOperation(std::string_view peer_name,
                                                            const api::Json& operation);

// The operation to follow: the one with `active_id`, else the first large
// one still receiving; nullptr when none. Points into `operations`.
const api::Json* selectReceiveOperation(const std::vector<api::Json>& operations,
                                        std::string_view active_id);

// Texts of the pill in `language`; empty for no snapshot.
std::string formatReceiveTitle(std::string_view language, const ReceiveSnapshot* s);
std::string formatReceiveBadgeText(std::string_view language, const ReceiveSnapshot* s);
std::string formatReceiveBytesText(std::string_view language, const ReceiveSnapshot* s);

// Byte counts in units of 1024: "1023 B", "1.0 KB", "2.5 MB", "1.0 GB".
std::string humanBytes(int64_t n);

}  // namespace kivo::cue
