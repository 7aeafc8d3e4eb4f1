// Assembly: one relay transfer addressed to this device while its chunks
// arrive, and the outcome remembered once it ended.
//
// Only one assembly runs per engine. Its task (Coordinator::AdmitOrGet
// starts it) downloads the missing chunks the relay reports as uploaded,
// lowest index first and one at a time, decrypts and checks each against
// the signed envelope, writes the plaintext at its offset into one
// staging file ("kivo-recv/relay-*" in the inbox; a single-chunk transfer
// stays in memory), and once every chunk is held commits the staged clip
// through the engine's receive road (commit.cc), as a peer receive does.
//
// Ownership: shared by the coordinator's table, its task and the receive
// operation's discard action. Thread-safety: mu guards the fields marked;
// decryption and file writes happen outside it and the held-check is
// repeated after, so a chunk is stored and counted once. Lock order: the
// coordinator's mutex, then mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtime/wake.h"
#include "engine/road/receive.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/confined_root.h"
#include "internal/relaycrypto/chunk_cipher.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/relaycrypto/frames.h"
#include "internal/relayclient/client.h"
#include "internal/runtime/context.h"

namespace kivo::engine::peer {
class ReceiveRoad;
}  // namespace kivo::engine::peer

namespace kivo::engine::relay {

class Coordinator;

enum class AssemblyResult : uint8_t {
  kFailed = 0,         // download, store or engine failure: tried again soon
  kReceived = 1,       // delivered, not committed (an earlier receive; the road's policy)
  kCommitted = 2,      // committed: acknowledged on the relay
  kUploadTimeout = 3,  // gave up waiting for the sender's upload
  kMalformed = 4,      // content not acceptable: deleted on the relay
  kDiscarded = 5,      // discarded or refused by limits: deleted on the relay
};

struct Outcome {
  std::string signature;
  int64_t expires_ms = 0;
  AssemblyResult result = AssemblyResult::kFailed;
};

inline constexpr size_t kMaxOutcomes = 256;
inline constexpr size_t kMaxDeferred = 256;
inline constexpr int64_t kMaxInlineChunk = 65'536;

// The chunks, encrypted bytes and time one route carried.
struct PathEvidence {
  int chunks = 0;
  int64_t bytes = 0;
  int64_t duration_ns = 0;  // -1 once any chunk's duration was unknown
  std::string transport_path;
  void Record(int64_t encrypted, int64_t ns) {
    ++chunks;
    bytes += encrypted;
    if (ns < 0 || duration_ns < 0) {
      duration_ns = -1;
    } else {
      duration_ns += ns;
    }
  }
};

class Assembly {
 public:
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // Stores one encrypted chunk (from the relay, or handed over by the
  // peer session). Not recorded when already held or closed.
  struct Written {
    bool recorded = false;
    bool complete = false;
    relaycrypto::Bitmap have;
  };
  Result<Written> WriteChunk(int64_t index, std::span<const uint8_t> encrypted, bool over_peer, int64_t ns);
  // Marks it announced on the relay and adds chunks to what is available.
  void MergeAvailable(const relaycrypto::Bitmap& b);
  void Poke() { (void)chunk_wake.Post(); }
  bool discarded() const { return commit->discarded.load(); }

  // Fixed at admission.
  Coordinator& r;
  std::string key, transfer_id, origin, sender_id, backend_id, delivery_mode;
  relaycrypto::VerifiedEnvelope ve;
  relaycrypto::ChunkCipher cc;
  std::shared_ptr<relayclient::Client> client;
  std::string mailbox_id;
  runtime::Context ctx = runtime::Context::Background();
  runtime::CancelFunc cancel;
  std::shared_ptr<road::RelayCommit> commit = std::make_shared<road::RelayCommit>();

  base::Mutex mu;
  std::string op_id GUARDED_BY(mu);
  fsutil::UniqueFd stage_fd GUARDED_BY(mu);
  std::string stage_path GUARDED_BY(mu);
  std::vector<uint8_t> mem_single GUARDED_BY(mu);
  relaycrypto::Bitmap have GUARDED_BY(mu);
  int64_t have_count GUARDED_BY(mu) = 0;
  int64_t plain_bytes GUARDED_BY(mu) = 0;
  PathEvidence p2p_evidence GUARDED_BY(mu), relay_evidence GUARDED_BY(mu);
  relaycrypto::Bitmap available GUARDED_BY(mu);
  int64_t http_index GUARDED_BY(mu) = -1;
  runtime::CancelFunc cancel_download GUARDED_BY(mu);
  std::optional<relayclient::PresignedDownload> download_grant GUARDED_BY(mu);
  std::vector<uint8_t> inline_chunk GUARDED_BY(mu);
  bool p2p_used GUARDED_BY(mu) = false;
  bool p2p_recorded GUARDED_BY(mu) = false;
  bool relay_announced GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  runtime::Wake chunk_wake;

 private:
  friend class Coordinator;
  Assembly(Coordinator& c, relaycrypto::VerifiedEnvelope v, relaycrypto::ChunkCipher cipher)
      : r(c), ve(std::move(v)), cc(std::move(cipher)) {}
  // The task's two halves (assembly.cc, commit.cc).
  AssemblyResult run();
  // The steps of run. Each that may end the assembly gives its result, or
  // nothing when the loop goes on.
  struct Turn;
  Turn nextTurn() EXCLUDES(mu);
  std::optional<AssemblyResult> writeInline(std::span<const uint8_t> chunk) EXCLUDES(mu);
  std::optional<AssemblyResult> awaitChunks(const Turn& t, runtime::TimePoint last_progress) EXCLUDES(mu);
  std::optional<AssemblyResult> pollListing(const Turn& t) EXCLUDES(mu);
  std::optional<AssemblyResult> download(const Turn& t, bool first_download) EXCLUDES(mu);
  bool downloadGranted(const Turn& t, int64_t limit) EXCLUDES(mu);
  AssemblyResult commitStaged();
  // The steps of commitStaged. Each that may end the commit gives its
  // result, or nothing when the commit goes on.
  struct Staged;
  Staged closeForCommit() EXCLUDES(mu);
  std::optional<AssemblyResult> requestFor(const wire::Clip& header, const Staged& staged, road::ReceiveRequest& rq);
  void rememberOutcome(AssemblyResult res);
  std::optional<AssemblyResult> settleAdmission(road::ReceiveResult admitted);
  AssemblyResult deliverStaged(peer::ReceiveRoad& road, const std::shared_ptr<road::Admission>& a,
                               const std::string& op, wire::Reader& reader, int64_t left, const wire::Clip& header,
                               const road::ReceiveRequest& rq);
  AssemblyResult settleDelivery(road::ReceiveResult res, const wire::Clip& header, const road::ReceiveRequest& rq);
  AssemblyResult abort(const Error& err);
  AssemblyResult discardEnd();
  void finish(std::string_view state, const std::optional<Error>& err);
  std::optional<audit::ReceiveTransfer> auditTransfer() REQUIRES(mu);
};

// Chunk index i's expected ciphertext length under the envelope.
int64_t ExpectedChunkBytes(const relaycrypto::Envelope& e, int64_t index);

}  // namespace kivo::engine::relay
