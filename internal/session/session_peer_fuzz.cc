// Everything a session reads from a peer, from its first frame on: the
// handshake's hello, proof and verdict, then the control frames of a live
// session (ping, pong, device information, introductions, clip
// acknowledgements, clip headers with their plain or framed bodies, and
// whatever else a peer sends). The input is the byte stream the peer sent;
// its last byte also picks how the engine's receiver treats clips (reads
// all, reads a little and discards, refuses, reads nothing). Checks: no read
// goes beyond a frame, a handshake message is taken only under its own
// type, a session takes at most one device information, the receiver sees
// only clips that pass the receive checks, parts in order, and never more
// bytes of a part than its header announced, relay chunks only whole and
// within their header's limits; read as one relay hand-off
// message, the input reaches the engine only within that message's limits
// and its bitmaps convert back to the same bytes. Hedge messages reach the
// engine only valid; a hedged clip reaches it only hedge-eligible and with
// its hedge view.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "internal/session/session.h"
#include "plugin/hedge_context.h"
#include "plugin/rpc/errors.h"

using namespace kivo;
using namespace kivo::session;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "session_peer_fuzz: %s\n", what);
  std::abort();
}

// The peer's bytes as a connection; what the session writes is dropped.
class MemoryConn final : public Conn {
 public:
  explicit MemoryConn(std::span<const uint8_t> in) : in_(in) {}
  Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint>) override {
    if (closed_) return Fail(kNetClosed);
    if (pos_ == in_.size()) return Fail(wire::kEOF);
    const size_t n = std::min(buf.size(), in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t>, std::optional<runtime::TimePoint>) override {
    if (closed_) return Fail(kNetClosed);
    return Ok();
  }
  Status Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

std::atomic<int> g_mode{0};

class FuzzReceiver final : public plugin::PeerReceiver {
 public:
  Result<rpc::ReceiveGrant> OpenReceive(const runtime::Context& ctx, const rpc::ReceiveOpen& req) override {
    if (!req.ValidateOriginalImages()) Die("a clip that fails the receive checks reached the engine");
    const std::string view = plugin::HedgeViewOf(ctx);
    if (!view.empty()) {
      if (view.size() != 64) Die("a hedge view that is not 64 digits reached the engine");
      const auto& ps = req.clip.parts;
      if (ps.size() != 1 || ps[0].kind != "representation" || ps[0].size.v < 1 ||
          !((ps[0].mime == "text/plain" && ps[0].size.v <= 4096) || (ps[0].mime == "image/png" && ps[0].size.v <= 32768))) {
        Die("a hedged clip that is not hedge-eligible reached the engine");
      }
    }
    sizes_.clear();
    for (const auto& p : req.clip.parts) sizes_.push_back(static_cast<int64_t>(p.size.v));
    rpc::ReceiveGrant g;
    if (g_mode.load() == 2) {
      g.decision = "discard";
      g.reason = "limit_exceeded";
      return g;
    }
    g.decision = "accept";
    g.receive_id = std::string(64, 'c');
    return g;
  }
  Result<std::string> Receive(const runtime::Context& ctx, const std::string&, plugin::ReceiveParts& parts) override {
    const int mode = g_mode.load();
    int64_t want = 0;
    for (;;) {
      if (mode == 3) break;
      auto n = parts.Next(ctx);
      if (!n) {
        if (n.error().Is(plugin::kEndOfPart)) break;
        return Fail(n.error());
      }
      if (n->first != want++) Die("parts out of order");
      const int64_t size = sizes_.at(static_cast<size_t>(n->first));
      int64_t got = 0;
      uint8_t buf[8192];
      for (;;) {
        if (mode == 1 && got > 0) break;
        auto r = n->second->Read(buf);
        if (!r) {
          if (r.error().Is(plugin::kEndOfPart)) break;
          (void)n->second->Close();
          return Fail(r.error());
        }
        got += static_cast<int64_t>(*r);
        if (got > size) Die("more bytes of a part than announced");
      }
      (void)n->second->Close();
      if (mode == 1) return std::string("discarded");
    }
    return std::string("committed");
  }

 private:
  std::vector<int64_t> sizes_;  // the receive task alone, one clip at a time
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int infos = 0;
  static Backend* backend = [] {
    auto* b = new Backend(Config{});
    b->SetPeerReceiver(std::make_shared<FuzzReceiver>());
    b->SetDeviceInfoCallbacks([] { return DeviceInfo{"computer", "linux"}; },
                              [](const std::string&, const std::string&, const DeviceInfo&) { infos++; });
    // The fuzzed session is not the peer's authorised one: LAN control
    // read from it must never reach the engine.
    b->SetLANDirectHandler([](const std::string&, const std::string&, const wire::LANControl&) {
      Die("LAN control from an unauthorised session reached the engine");
    });
    b->SetHedgeHandler([](const std::string&, const std::string&, const wire::HedgeControl& m) {
      if (!m.Valid()) Die("an invalid hedge message reached the engine");
    });
    // A peer's relay profile reaches the engine only within the limits.
    b->SetRelayCallbacks([](const std::string&) { return std::pair{plugin::RelayProfile{}, false}; },
                         [](const std::string&, const plugin::RelayProfile& p) {
                           if (p.mailbox_id.size() != 32 || p.delivery_token.size() < 16 ||
                               p.delivery_token.size() > 256 || p.relay_origin.empty() ||
                               p.relay_origin.size() > 512 || p.max_bytes < 0) {
                             Die("a relay profile out of its limits reached the engine");
                           }
                         });
    // A chunk reaches the engine only whole and within its header's limits;
    // the answer (by the input's last byte) is written back or not at all.
    b->SetTimedRelayHandoffChunkReceiver([](const std::string& peer, const std::string& transfer, int64_t index,
                                            std::span<const uint8_t> bytes, runtime::Duration took) {
      if (peer != "peer" || transfer.size() != 32 || index < 0 || index > 4095 || bytes.empty() ||
          bytes.size() > (4u << 20) + 64 || took.count() < 0) {
        Die("a relay chunk out of its limits reached the engine");
      }
      static const char* const kStatus[] = {"recorded", "", "duplicate", "rejected"};
      return plugin::RelayChunkAck{transfer, index, kStatus[g_mode.load()], "AQ", 0};
    });
    return b;
  }();
  const std::span<const uint8_t> in(data, size);
  g_mode = size > 0 ? data[size - 1] % 4 : 0;

  // The handshake: hello, proof, verdict, each only under its own type.
  {
    MemoryConn c(in);
    runtime::Clock& clock = runtime::SystemClock();
    BodyConn body(c, clock);
    wire::Conn w(body, body, clock);
    wire::Hello h;
    wire::Proof p;
    wire::Verdict v;
    if (ReadTyped(w, wire::kTypeHello, h) && ReadTyped(w, wire::kTypeProof, p)) (void)ReadTyped(w, wire::kTypeVerdict, v);
  }

  // A live session reading the same stream as control frames.
  auto run = std::make_shared<RunState>(runtime::Context::Background(), [] {});
  auto conn = std::make_shared<MemoryConn>(in);
  auto s = std::make_shared<Session>(backend, run, conn, runtime::SystemClock());
  s->connID = "0123456789abcdef0123456789abcdef";
  s->token = std::string(64, 'a');
  s->peerID = "peer";
  s->deviceInfoCap = true;
  s->clipAckCap = s->clipFramedCap = s->originalImagesCap = s->originalImagesV2Cap = true;
  s->largeFilesCap = size > 0 && (data[size - 1] / 4) % 2 == 0;
  s->lanDirectCap = true;
  s->hedgeCap = size > 0 && (data[size - 1] / 8) % 2 == 0;
  s->relayProfileCap = true;
  s->relayMultiOrigin = size > 0 && data[size - 1] % 2 == 0;
  // Hand-off offers, answers and chunk acknowledgements are read too (no
  // offer handler: a valid offer is refused "unsupported").
  s->relayHandoffCap = s->relayChunkAckCap = s->chunkProgressCap = true;
  // A send waiting for the clip "x" takes the acknowledgements that name it.
  auto [box, unwait] = s->RegisterAckWaiter("x");
  const int before = infos;
  (void)s->ReceiveLoop();
  s->CloseWith("io_failure");
  s->pongWG.Wait();
  unwait();
  if (auto a = box->TryTake(); a && a->id != "x") Die("an acknowledgement reached another clip's waiter");
  if (infos - before > 1) Die("device information taken twice");

  (void)HasDeviceInfoTag(std::string_view(reinterpret_cast<const char*>(data), size));

  // The input as one hand-off message: what reaches the engine is within
  // the limits, and its bitmaps go back to the wire as the same bytes.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto same_bytes = [](const std::string& engine_text, const wire::ByteString& wire_bytes) {
    plugin::RelayHandoffAck a;
    a.have_bitmap = engine_text;
    if (HandoffAckMessage(std::string(32, 'a'), a).have_bitmap != wire_bytes) Die("a bitmap changed on its way back");
  };
  if (auto m = wire::RelayHandoffOffer::Parse(text)) {
    if (auto o = HandoffOfferOf(*m)) {
      if (o->transfer_id.size() != 32 || o->envelope_json.empty()) Die("an offer out of its limits reached the engine");
      same_bytes(o->relay_uploaded_bitmap, m->relay_uploaded_bitmap);
      if (!HandoffOfferMessage(*o)) Die("a taken offer could not be offered again");
    }
  }
  if (auto m = wire::RelayHandoffAck::Parse(text)) {
    if (auto a = HandoffAckOf(*m)) {
      if (a->transfer_id.size() != 32) Die("an answer out of its limits reached the engine");
      same_bytes(a->have_bitmap, m->have_bitmap);
      same_bytes(a->want_p2p_bitmap, m->want_p2p_bitmap);
    }
  }
  if (auto m = wire::RelayChunkData::Parse(text)) {
    if (CheckRelayChunkHeader(*m) && (m->index < 0 || m->index > 4095 || m->size < 1 || m->size > (4 << 20) + 64)) {
      Die("a chunk header out of its limits was taken");
    }
  }
  if (auto m = wire::RelayChunkAck::Parse(text)) {
    if (auto a = ChunkAckOf(*m, size % 2 == 0)) {
      if (a->index < 0 || a->index > 4095 || a->transfer_id.size() != 32) Die("a chunk ack out of its limits was taken");
      if (a->status != "progress" && a->bytes_received != 0) Die("a byte count outside progress was taken");
      same_bytes(a->have_bitmap, m->have_bitmap);
    }
  }
  return 0;
}
