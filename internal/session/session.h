// The records of one run, one live connection (Session) and one dial loop,
// shared by the Backend's files. Not part of the package's interface.
//
// A Session is made by the handshake and published by establishment. Its
// `done` context ends exactly once, when CloseWith closes the connection;
// `exited` fires when its tear-down is over. Every write on its framed
// connection happens while holding its write slot, so messages never
// interleave.
//
// Thread-safety: the fields marked "Backend mu" are guarded by the
// Backend's mu_; the atomics and the slot may be used from any thread; the
// framed reader is used by the receive loop (or the handshake) alone.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "internal/runtime/signal.h"
#include "internal/runtime/wait_group.h"
#include "internal/runtime/wake.h"
#include "internal/session/body_deadline.h"
#include "internal/session/engine.h"
#include "internal/session/observability.h"
#include "internal/session/wait.h"
#include "internal/textutil/quote.h"
#include "internal/wire/conn.h"
#include "internal/wire/records.h"

namespace kivo::session {

struct RunState {
  RunState(Context c, runtime::CancelFunc cancel) : ctx(std::move(c)), cancel(std::move(cancel)) {}
  Context ctx;
  runtime::CancelFunc cancel;
  base::Mutex mu;
  Listener* ln GUARDED_BY(mu) = nullptr;
  // Guarded by the Backend's mu_.
  bool serving = false;
  std::set<std::shared_ptr<Conn>> conns;
  runtime::WaitGroup wg;
};

struct Dialer {
  Dialer(std::string a, Context c, runtime::CancelFunc f) : addr(std::move(a)), ctx(std::move(c)), cancel(std::move(f)) {}
  std::string addr;
  Context ctx;
  runtime::CancelFunc cancel;
  runtime::Wake wake;
};

struct SessionObservation {
  uint64_t epoch = 0;
  TimePoint started{}, observed{}, sampled{};
  std::string path;
  TimePoint derpSince{};
  bool firstKnown = false, upgradeDone = false;
};

struct PeerLinkCache {
  std::string path;
  int64_t latencyMs = 0, lastCheckedMs = 0;
};

// The acknowledgement of one sent clip arrives in one of these.
using AckBox = Mailbox<wire::ClipAck>;

struct EarlyAck {
  wire::ClipAck ack;
  std::shared_ptr<AckBox> owner;
};

struct ClipReceive;
struct ClipReceiveTask;
struct BodyReadClear;

struct Session {
  Session(Backend* b, std::shared_ptr<RunState> r, std::shared_ptr<Conn> c, runtime::Clock& clock)
      : b(b), r(std::move(r)), conn(std::move(c)), body(*conn, clock), w(body, body, clock), done(Context::Background()) {
    auto [ctx, cancel] = Context::WithCancel(Context::BackgroundWithClock(clock));
    done = ctx;
    close_done = cancel;
  }
  ~Session() { close_done(); }

  // Closes the session once; the first reason is final.
  void CloseWith(const std::string& reason);
  bool Closed() const { return done.Done(); }
  // Sends one peer event to the engine.
  Status Event(const std::string& state);
  void Abort();

  // Write slot and traffic.
  bool AcquireWrite(const Context& ctx) { return slot.Acquire({&ctx, &done}); }
  void ReleaseWrite() { slot.Release(); }
  void MarkRx();
  void MarkTx();
  bool HasRecentBodyProgress(Duration window);
  bool ProbeProtectedSince(TimePoint t);
  // Writes one control message under the slot with a write deadline.
  Status WriteControl(const Context& ctx, const wire::OJson& msg, Duration limit, bool* took_slot = nullptr);

  // Probing.
  Result<Duration> Probe(const Context& ctx, Duration limit);
  Status PrepareSend(const Context& ctx);
  void HandlePing(const std::string& raw);
  void HandlePong(const std::string& raw);
  void LogProbeOutcome(std::string_view phase, std::string_view dir, TimePoint start, const std::optional<Error>& err);

  // Device info and introductions.
  Status SendDeviceInfo();
  void HandleDeviceInfo(const std::string& raw);
  Status SendIntroductions();
  void IntroduceLoop();
  void WriterLoop();
  Status HandleIntroduce(const std::string& raw);
  // A LAN direct control frame (lan_channel.cc): checked, decoded and
  // handed to the engine's handler on this task.
  void HandleLANDirectControl(const std::string& raw);
  // A hedge control frame (hedge.cc): checked, rate-limited ("query") and
  // handed to the engine's handler on this task.
  void HandleHedge(const std::string& raw);
  // Queues a hedge message for the writer loop without waiting; false when
  // the session has no hedge channel, has ended or its queue is full.
  bool EnqueueHedge(const wire::HedgeControl& m);
  // The progress reports of a hedged PNG clip being read: every 1024 bytes
  // and 100 ms at most, each queued with EnqueueHedge.
  std::function<void(int64_t)> HedgeProgress(const std::string& clip_id);
  // This device's relay profile for the peer, written by the writer loop
  // when due (relay_bridge.cc); the peer's, checked and handed to the
  // engine on the receive loop's task.
  Status SendRelayProfile();
  void HandleRelayProfile(const std::string& raw);
  void WakeRelayProfile() {
    relayProfileDue.store(true);
    writerWake.Post();
  }
  // The relay hand-off's offers and their answers (relay_bridge.cc), on
  // the receive loop's task; an offer's handler runs on a task of its own.
  void HandleRelayHandoffOffer(const std::string& raw);
  void HandleRelayHandoffAck(const std::string& raw);
  void HandleRelayChunkAck(const std::string& raw);
  // Reads the bytes after a "relay_chunk_data" header straight into one
  // buffer and hands them to the engine's chunk receiver on this task; an
  // error (a header out of its limits, a short read) ends the session.
  Status HandleRelayChunkData(const std::string& raw);
  // Queues a chunk acknowledgement for the writer loop without waiting: a
  // progress one only while nothing else waits to be written, any one
  // dropped when the queue is full or the session has ended.
  void EnqueueChunkAck(wire::OJson msg, bool progress);
  // Queues an answer for the writer loop without waiting; dropped when the
  // queue is full, the session has ended or it has no hand-off.
  void EnqueueHandoffAck(const std::string& transfer_id, const plugin::RelayHandoffAck& a);
  Status ReceiveLoop();

  // Clip acknowledgements (the sending side's waiters).
  std::function<void()> EnsureAckWaiter(const std::string& id);
  std::pair<std::shared_ptr<AckBox>, std::function<void()>> RegisterAckWaiter(const std::string& id);
  void HandleClipAck(const std::string& raw);
  // Queues a control message for the writer loop; false when it was dropped.
  bool EnqueueControl(wire::OJson msg);
  void EnqueueAck(const wire::ClipAck& ack);
  void WakeDeviceInfo() {
    deviceInfoDue.store(true);
    writerWake.Post();
  }
  // Time this session spent reading incoming clip bodies up to `now`; the
  // peer cannot deliver an acknowledgement during that time.
  Duration IncomingBodyTime(TimePoint now);
  void SetReadingBody(bool on);

  // Clips.
  std::pair<std::optional<wire::ClipAck>, Status> WriteClipBody(const Context& ctx,
                                                                const std::vector<wire::OutPart>& parts,
                                                                wire::BodyObservation* obs,
                                                                const std::shared_ptr<AckBox>& box,
                                                                wire::Clip header);
  // Receives one validated clip; an error ends the session.
  Status ReceiveClip(wire::Clip m);
  // The steps of ReceiveClip, then those of its task.
  Status DiscardClip(const wire::Clip& m, std::string reason);
  Status StartReceive(wire::Clip m, std::shared_ptr<plugin::PeerReceiver> receiver, const rpc::ReceiveOpen& open,
                      BodyReadClear& clear);
  void RunReceive(ClipReceiveTask& t);
  void ReceiveParts(ClipReceiveTask& t);
  void ReportReceive(const ClipReceiveTask& t);
  Status ReadMessages();

  Backend* b;
  std::shared_ptr<RunState> r;
  std::shared_ptr<Conn> conn;
  BodyConn body;
  wire::Conn w;

  SessionObservation observation;  // Backend mu
  TimePoint publishedAt{};
  EndRecord end;

  std::string connID, token, peerID;
  bool outgoing = false;
  uint64_t trustRev = 0;
  uint64_t peerRuntimeGeneration = 0;
  runtime::Wake introWake;
  // The writer loop's wake-up: queued control messages or device info due.
  runtime::Wake writerWake;
  std::atomic<bool> deviceInfoDue{false};
  std::atomic<bool> relayProfileDue{false};
  base::Mutex outMu;
  std::deque<wire::OJson> controlQueue GUARDED_BY(outMu);
  std::deque<wire::OJson> chunkAckQueue GUARDED_BY(outMu);

  base::Mutex ackMu;
  std::map<std::string, std::shared_ptr<AckBox>> ackWaiters GUARDED_BY(ackMu), ackPending GUARDED_BY(ackMu);
  std::map<std::string, EarlyAck> earlyAcks GUARDED_BY(ackMu);

  base::Mutex rxBodyMu;
  Duration rxBodyTotal GUARDED_BY(rxBodyMu){0};
  std::optional<TimePoint> rxBodySince GUARDED_BY(rxBodyMu);
  // The receive whose engine commit may still run after its body was read;
  // the receive loop alone.
  std::shared_ptr<ClipReceive> inflight;

  WriteSlot slot;
  std::atomic<bool> bodyActive{false}, readingBody{false};
  std::atomic<int32_t> sendInFlight{0};
  std::atomic<int64_t> lastRxUnixNs{0}, lastTxUnixNs{0}, sendProbeAfter{0};
  bool reconnectProbe = false;  // Backend publication_

  base::Mutex probeMu;
  std::map<std::string, std::shared_ptr<detail::WaitState>> probes GUARDED_BY(probeMu);
  std::atomic<bool> pongBusy{false};
  runtime::WaitGroup pongWG;
  // Offers waiting for their answer, by transfer id; running offer handlers.
  base::Mutex handoffMu;
  std::map<std::string, std::shared_ptr<Mailbox<plugin::RelayHandoffAck>>> handoffWaiters GUARDED_BY(handoffMu);
  runtime::WaitGroup handoffWG;
  // Senders waiting for chunk acknowledgements, by transfer id.
  base::Mutex chunkAckMu;
  std::map<std::string, std::shared_ptr<runtime::BoundedQueue<plugin::RelayChunkAck>>> chunkAckWaiters
      GUARDED_BY(chunkAckMu);

  bool originalImagesCap = false, originalImagesV2Cap = false, largeFilesCap = false, clipFramedCap = false;
  bool clipAckCap = false, relayProfileCap = false, relayMultiOrigin = false, relayHandoffCap = false;
  bool relayChunkAckCap = false, chunkProgressCap = false, deviceInfoCap = false, hedgeCap = false;
  bool lanDirectCap = false;
  bool deviceInfoAccepted = false;  // the receive loop alone
  std::optional<TimePoint> lastHedgeQuery;  // the receive loop alone

  PeerLinkCache link;  // Backend mu

  Context done;
  runtime::CancelFunc close_done;
  runtime::Signal exited;
  uint64_t seq = 0;
};

// Reads one handshake message of `type` into `out`.
template <class T>
Status ReadTyped(wire::Conn& w, std::string_view type, T& out) {
  std::string raw;
  auto t = w.ReadRaw(raw);
  if (!t) return Fail(t.error().Wrap("handshake"));
  if (*t != type) {
    return Fail(Error::New("handshake: expected " + textutil::Quote(type) + ", got " + textutil::Quote(*t)));
  }
  auto v = T::Parse(raw);
  if (!v) return Fail(v.error().Wrap("handshake"));
  out = std::move(*v);
  return Ok();
}

// The "device_info" message for `info`; none when it would exceed 128 bytes.
std::optional<std::string> EncodeDeviceInfo(const DeviceInfo& info);

// Whether the first 128 bytes of a frame that did not decode show it as a
// "device_info" message (read leniently, token by token).
bool HasDeviceInfoTag(std::string_view frame);

// The declared size of a clip's parts and its content kind ("text",
// "image", "files", "mixed", or "unknown" without parts).
std::pair<int64_t, std::string> MeasureClip(const std::vector<rpc::ClipPart>& parts);

// The profile a received "relay_profile" message gives the engine; none
// when the message breaks the limits (version 1, an origin of 1 to 512
// bytes, a 32-byte mailbox id, a token of 16 to 256 bytes, a size limit
// not below 0). The image flags are the session's, never the message's.
std::optional<plugin::RelayProfile> RelayProfileOf(const wire::RelayProfile& m, bool original_images,
                                                   bool original_images_v2);
// The message for this device's profile; none when its origin, mailbox
// id or delivery token is empty.
std::optional<wire::RelayProfile> RelayProfileMessage(const plugin::RelayProfile& p);

// Relay hand-off messages. Chunk bitmaps cross the peer wire as byte
// strings; the engine hands them over and takes them as URL-safe base64
// text without padding, so each conversion below turns one form into the
// other. A bitmap the engine gives that is not such text travels as an
// empty one (the receiver then counts no chunk in it).
// The offer a received "relay_handoff_offer" gives the engine; none unless
// version 1, a 32-byte transfer id and a non-empty envelope.
std::optional<plugin::RelayHandoffOffer> HandoffOfferOf(const wire::RelayHandoffOffer& m);
// The message for an offer; none when its envelope is not a JSON value.
std::optional<wire::RelayHandoffOffer> HandoffOfferMessage(const plugin::RelayHandoffOffer& o);
// The answer a received "relay_handoff_ack" gives the waiting offer; none
// unless version 1 and a 32-byte transfer id.
std::optional<plugin::RelayHandoffAck> HandoffAckOf(const wire::RelayHandoffAck& m);
// The answer to an offer of `transfer_id` (the engine's own transfer id in
// the answer is not used).
wire::RelayHandoffAck HandoffAckMessage(const std::string& transfer_id, const plugin::RelayHandoffAck& a);
// A "relay_chunk_data" header a receiver may read the bytes of: version 1,
// a 32-byte transfer id, index 0 to 4095, size 1 to 4 MiB + 64; otherwise
// "invalid_argument", which ends the session.
Status CheckRelayChunkHeader(const wire::RelayChunkData& m);
// The acknowledgement a received "relay_chunk_ack" gives the sender's
// waiter; none unless version 1, a 32-byte transfer id, index 0 to 4095
// and its status's rules: "progress" needs the progress capability, a
// transfer id of lower-case hexadecimal digits, no bitmap and 1 to
// 4 MiB + 64 bytes received; "recorded", "rejected", "completed",
// "discarded" and "duplicate" carry no byte count; any other is refused.
std::optional<plugin::RelayChunkAck> ChunkAckOf(const wire::RelayChunkAck& m, bool progress_cap);
// The acknowledgement of a chunk the engine took (no byte count).
wire::RelayChunkAck ChunkAckMessage(const std::string& transfer_id, int64_t index, const plugin::RelayChunkAck& a);

// Milliseconds of a round trip: truncated, never negative, at least 1 for
// any positive duration.
int64_t LatencyMs(Duration d);

}  // namespace kivo::session
