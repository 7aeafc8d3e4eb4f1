// PeerReceive: the engine's half of a clip that a peer sends over one
// backend's sessions, handed to the plug-in as its plugin::PeerReceiver.
//
// OpenReceive checks the session (connection, token in constant time,
// live, trust unchanged, binding syncing), the receiver's limits and then
// asks the clipboard road to admit the clip; an admitted clip gets a grant
// that Receive must take within kReceiveGrantTTL. Receive streams the
// parts: file parts and original images to private files under the
// road's staging root ("clip-*", files in "f-*" under their safe name),
// representations into memory while the receive's and all receives' memory
// allowances hold (ReceiveMemory), else into a private staging file. It
// checks order, sizes and the header's hash and ends the admission exactly
// once: Complete with the snapshot, or Fail. A user's discard of the
// receive operation stops the reading at the next read.
//
// Refusals say why in the grant's reason ("limit_exceeded",
// "direction_refused", "sync_paused", "duplicate"); refusals and errors
// before admission are recorded on this device (a failed receive operation
// and an audit trace).
//
// Ownership: the plug-in holds the receiver; the receiver holds its
// backend weakly. Grants and their timers are the receiver's; a timer
// holds the receiver weakly.
//
// Thread-safety: every method may be called from any thread; `mu_` is a
// leaf lock held only to insert or take a grant.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/peer/receive_road.h"
#include "engine/peer_host.h"
#include "internal/base/mutex.h"
#include "internal/clip/snapshot.h"
#include "internal/runtime/clock.h"
#include "internal/wire/stream.h"
#include "plugin/plugin.h"
#include "plugin/rpc/sync_records.h"

namespace kivo::engine::peer {

class PeerProcBackend;

inline constexpr runtime::Duration kReceiveGrantTTL = std::chrono::seconds(10);
// What representations may hold in memory: one receive, and all receives
// together. A part that would go over either streams to a staging file, so
// a peer announcing large representations cannot fill the memory.
inline constexpr int64_t kReceiveMemoryPerReceive = 16 << 20;
inline constexpr int64_t kReceiveMemoryTotal = 64 << 20;

// The memory allowance shared by the receives of every backend.
class ReceiveMemory {
 public:
  ReceiveMemory(int64_t per_receive = kReceiveMemoryPerReceive, int64_t total = kReceiveMemoryTotal)
      : per_receive_(per_receive), total_(total) {}
  // Takes `n` more bytes for a receive already holding `held`; false when
  // either allowance would be exceeded (nothing is taken).
  bool Take(int64_t held, int64_t n) EXCLUDES(mu_);
  void Give(int64_t n) EXCLUDES(mu_);
  int64_t InUse() EXCLUDES(mu_);

 private:
  const int64_t per_receive_, total_;
  base::Mutex mu_;
  int64_t used_ GUARDED_BY(mu_) = 0;
};

class PeerReceive final : public plugin::PeerReceiver, public std::enable_shared_from_this<PeerReceive> {
 public:
  struct Config {
    std::weak_ptr<PeerProcBackend> backend;
    std::string backend_id;
    PeerHost* host = nullptr;
    std::shared_ptr<ReceiveRoad> road;  // null: every receive is "unavailable"
    std::shared_ptr<ReceiveMemory> memory;
  };
  explicit PeerReceive(Config c);
  ~PeerReceive() override;
  PeerReceive(const PeerReceive&) = delete;
  PeerReceive& operator=(const PeerReceive&) = delete;

  Result<rpc::ReceiveGrant> OpenReceive(const plugin::Context& ctx, const rpc::ReceiveOpen& req) override;
  Result<std::string> Receive(const plugin::Context& ctx, const std::string& receive_id,
                              plugin::ReceiveParts& parts) override;

  // Grants not yet taken (tests).
  size_t OpenGrants() EXCLUDES(mu_);

  struct Pending;

 private:
  std::shared_ptr<Pending> take(const std::string& id) EXCLUDES(mu_);
  void refused(const std::string& peer, const rpc::ReceiveOpen& req, std::string_view code,
               std::string_view audit_reason, bool operation);
  std::string refusalReason(const std::string& peer, const std::vector<road::ReceivePart>& parts,
                            road::ReceiveResult result);

  const Config c_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> m_ GUARDED_BY(mu_);
};

std::shared_ptr<PeerReceive> NewPeerReceive(PeerReceive::Config c);

// --- receive_files.cc ---

// A staging directory of one transfer, made on first need inside the
// road's staging root; removed by Remove (the failed and discarded paths).
class ReceiveDir {
 public:
  explicit ReceiveDir(std::string inbox) : inbox_(std::move(inbox)) {}
  // "<inbox>/clip-<random>", made (0700, the inbox and its parents too)
  // on the first call.
  Result<std::string> Path();
  // A new "f-<random>" directory holding `name` (made safe): the path to
  // create the file at.
  Result<std::string> NewFilePath(std::string_view name);
  // A new private file path for a staged representation.
  Result<std::string> NewPartPath();
  const std::string& made() const { return dir_; }
  void Remove();

 private:
  std::string inbox_, dir_;
};

// The engine's discard error: "cancelled" "receive discarded by user".
Error DiscardError();

// One part's body as the receive reads it: nothing more is read once the
// receive is discarded (the discard error instead, the bytes of a read in
// progress dropped); each read of n > 0 bytes is reported to `on_read`.
// The part's end is wire::kEOF.
class BodyReader final : public wire::Reader {
 public:
  BodyReader(plugin::PartReader& body, const std::atomic<bool>& discarded, int part,
             std::function<void(int64_t, int)> on_read)
      : body_(body), discarded_(discarded), part_(part), on_read_(std::move(on_read)) {}
  Result<size_t> Read(std::span<uint8_t> p) override;

 private:
  plugin::PartReader& body_;
  const std::atomic<bool>& discarded_;
  const int part_;
  std::function<void(int64_t, int)> on_read_;
};

// Reads what `r` holds, at most `max` bytes (the end is not an error).
Result<std::string> ReadUpTo(BodyReader& r, int64_t max);

// Copies at most size + 1 bytes of `r` into a new file at `path` (0600,
// exclusive); a count other than `size` is "invalid_state". With `sha256`
// set, the bytes' digest (lower-case hex) goes there. A partial file is
// left for the directory's removal.
Status WriteBody(const std::string& path, BodyReader& r, int64_t size, std::string* sha256 = nullptr);

// The content hash of a received snapshot, reading staged representations
// from their files: equal to Snapshot::Hash of the same content held in
// memory.
Result<std::string> ReceivedHash(const clip::Snapshot& s);

}  // namespace kivo::engine::peer
