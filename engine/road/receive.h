// Receiving: admission of a transfer from another device or channel, and
// the delivery of its staged content as a received entry (and, when the
// pipeline keeps it, a history item).
//
// A transport asks for admission with a ReceiveRequest. Only a result of
// kAdmitted comes with an Admission: the transport stages the parts below
// Admission::inbox and then calls exactly one of Done or Fail; a second call
// returns the first result. Every path a staged part names must lie inside
// the staging root, or the whole transfer is refused.
//
// Thread-safety: admission may be called from any task; an Admission may be
// finished from any thread (concurrent calls wait for the first).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "internal/audit/records.h"
#include "internal/clip/snapshot.h"
#include "internal/runtime/context.h"

namespace kivo::engine::road {

enum class ReceiveResult : uint8_t {
  kRefused = 0,
  kAdmitted = 1,
  kInFlight = 2,
  kAlreadyReceived = 3,
  kAlreadyCommitted = 4,
  kDelivered = 5,
  kCommitted = 6,
  kDiscarded = 7,
  kViewConflict = 8,
};

// A receive assembled from the relay mailbox, as the relay transport fills
// it: a discarded relay copy makes the delivery refuse at its final check;
// the delivery marks it committed once the received entry is added.
struct RelayCommit {
  std::string signature;
  int64_t audit_gen = 0;
  std::atomic<bool> discarded{false};
  std::atomic<bool> committed{false};
};

struct ReceivePart {
  bool file = false;
  int64_t size = 0;
  std::string mime;  // empty for files
};

struct ReceiveRequest {
  std::optional<runtime::Context> ctx;
  std::string delivery_mode;  // empty: "live"
  uint64_t send_seq = 0;
  std::string send_intent;
  std::string backend;
  std::string source;   // the sending device (the channel id for channels)
  std::string channel;  // empty for device transfers
  bool ephemeral = false;
  std::string origin;
  std::string transfer;
  std::string view;
  int64_t total = 0;
  std::vector<ReceivePart> parts;
  std::string trace_parent;  // the sender's trace parent, or ""
  // A hedged receive: the hedge view and this route's bit (peer transport).
  std::string hedge_view;
  uint32_t route = 0;
  // A receive assembled from the relay mailbox (relay transport).
  std::shared_ptr<RelayCommit> relay;
  // How the transport brought the content (route, delivery mode and each
  // path's chunks, bytes and time), kept on the received item's audit
  // trace; none when the transport collected no evidence.
  std::optional<audit::ReceiveTransfer> audit_transfer;
};

// The de-duplication key of a transfer.
struct DedupKey {
  std::string source;
  std::string transfer;
  std::string view;
  bool operator==(const DedupKey&) const = default;
  auto operator<=>(const DedupKey&) const = default;
};

class Admission {
 public:
  virtual ~Admission() = default;
  // The staging root: "kivo-recv" in the engine's inbox.
  virtual const std::string& Inbox() const = 0;
  virtual ReceiveResult Done(const clip::Snapshot& snap, const std::string& staging_dir, bool ok) = 0;
  // Done for a snapshot the caller gives up: the delivery may let go of its
  // in-memory parts once it holds their bytes, so a large received text is
  // not held twice while it is committed. `snap` is left with empty parts.
  virtual ReceiveResult DoneGiving(clip::Snapshot&& snap, const std::string& staging_dir, bool ok) {
    return Done(snap, staging_dir, ok);
  }
  virtual ReceiveResult Fail(const Error& err) = 0;
  // Why the delivery failed, once Done, DoneGiving or Complete answered a
  // failure after the content was handed over (none otherwise, and none
  // for an admission that cannot tell).
  virtual std::optional<Error> Failure() const { return std::nullopt; }
  // Done with success, answered as the receipt stage for the sender:
  // "committed" only when a history item holds the content, "delivered"
  // when it was received without one, "discarded", or "failed".
  virtual std::string Complete(const clip::Snapshot& snap, const std::string& staging_dir) = 0;
  // Complete for a snapshot the caller gives up, as DoneGiving.
  virtual std::string CompleteGiving(clip::Snapshot&& snap, const std::string& staging_dir) {
    return Complete(snap, staging_dir);
  }
  // The peer transport's hold on a hedged receive (an ordinary receive has
  // none of it): the context both routes share, cancelled when the hedge is
  // discarded; MarkDiscard gives up this route's copy (false once the hedge
  // is committed); Discard gives up the hedged receive as a whole.
  virtual std::optional<runtime::Context> SharedContext() const = 0;
  virtual bool MarkDiscard() = 0;
  virtual void Discard() = 0;
};

struct Admitted {
  ReceiveResult result = ReceiveResult::kRefused;
  std::shared_ptr<Admission> admission;  // only with kAdmitted
};

}  // namespace kivo::engine::road
