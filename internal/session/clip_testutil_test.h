// Stand-ins for the engine's two clip halves in the session protocol's
// tests: a send source over byte strings that records the progress it is
// told, and a peer receiver whose grant, reading and answer a test scripts.
// Plus the scripted peer's side of a clip: reading one off the wire and
// writing framed words by hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base_testutil_test.h"
#include "internal/session/scripted_peer_testutil_test.h"
#include "internal/wire/framed_reader.h"
#include "plugin/hedge_context.h"
#include "plugin/plugin.h"
#include "plugin/rpc/errors.h"

namespace kivo::session::testing {

// A part of the send source: `data` bytes, or (when `endless`) a stream of
// 'x' that never ends, or a reader that fails after `fail_after` bytes.
struct SrcPart {
  rpc::ClipPart meta;
  std::string data;
  bool endless = false;
  int64_t fail_after = -1;
  // While set, reads wait (a source that is slow to produce).
  std::shared_ptr<std::atomic<bool>> hold;
};

class FakeSource final : public plugin::SendSource {
 public:
  explicit FakeSource(std::vector<SrcPart> parts) : parts_(std::move(parts)) {}

  Result<rpc::SendGrant> Authorize(const runtime::Context&, const rpc::Authorize& req) override {
    std::lock_guard<std::mutex> g(mu_);
    authorized_.push_back(req);
    if (authorize_error) return Fail(*authorize_error);
    rpc::SendGrant gr;
    gr.grant_id = std::string(64, 'a');
    return gr;
  }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const runtime::Context&, const std::string&,
                                                       int64_t index) override {
    class R final : public plugin::PartReader {
     public:
      R(const SrcPart& p, std::atomic<int>& closes, std::atomic<int>& reads) : p_(p), closes_(closes), reads_(reads) {}
      Result<size_t> Read(std::span<uint8_t> out) override {
        reads_++;
        while (p_.hold && p_.hold->load()) std::this_thread::yield();
        if (p_.fail_after >= 0 && at_ >= static_cast<size_t>(p_.fail_after)) {
          return Fail(rpc::RpcError("source_changed"));
        }
        if (p_.endless) {
          std::fill(out.begin(), out.end(), 'x');
          return out.size();
        }
        if (at_ >= p_.data.size()) return Fail(plugin::kEndOfPart);
        size_t n = std::min(out.size(), p_.data.size() - at_);
        if (p_.fail_after >= 0) n = std::min(n, static_cast<size_t>(p_.fail_after) - at_);
        std::memcpy(out.data(), p_.data.data() + at_, n);
        at_ += n;
        return n;
      }
      Status Close() override {
        closes_++;
        return Ok();
      }

     private:
      const SrcPart& p_;
      std::atomic<int>& closes_;
      std::atomic<int>& reads_;
      size_t at_ = 0;
    };
    return std::unique_ptr<plugin::PartReader>(std::make_unique<R>(parts_.at(index), closes, reads));
  }
  Status ReportProgress(const runtime::Context&, const rpc::SendProgress& p) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      progress_.push_back(p);
    }
    if (on_progress) on_progress(p);
    return Ok();
  }

  std::vector<rpc::SendProgress> Progress() {
    std::lock_guard<std::mutex> g(mu_);
    return progress_;
  }
  bool SawStage(std::string_view stage) {
    for (const auto& p : Progress()) {
      if (p.stage == stage) return true;
    }
    return false;
  }
  size_t Authorized() {
    std::lock_guard<std::mutex> g(mu_);
    return authorized_.size();
  }

  rpc::Clip ClipFor(std::string wire_id) const {
    rpc::Clip c;
    c.wire_id = std::move(wire_id);
    c.origin = "origin-device";
    c.at_ms = rpc::U64{1700000000000};
    c.hash = std::string(64, 'b');
    c.send_intent = "explicit";
    for (const auto& p : parts_) c.parts.push_back(p.meta);
    return c;
  }

  std::optional<Error> authorize_error;
  std::atomic<int> closes{0}, reads{0};
  // Runs on the sender's thread after each report, when set.
  std::function<void(const rpc::SendProgress&)> on_progress;

 private:
  std::vector<SrcPart> parts_;
  std::mutex mu_;
  std::vector<rpc::Authorize> authorized_;
  std::vector<rpc::SendProgress> progress_;
};

inline SrcPart TextPart(std::string data, std::string mime = "text/plain") {
  SrcPart p;
  p.meta.kind = "representation";
  p.meta.mime = std::move(mime);
  p.meta.size = rpc::U64{data.size()};
  p.data = std::move(data);
  return p;
}
inline SrcPart FilePart(std::string name, uint64_t size) {
  SrcPart p;
  p.meta.kind = "file";
  p.meta.name = std::move(name);
  p.meta.size = rpc::U64{size};
  return p;
}

// The engine's receiver as a test scripts it.
class FakeReceiver final : public plugin::PeerReceiver {
 public:
  // The grant: "accept" (with a receive id) or "discard" with `reason`.
  std::string decision = "accept", reason;
  std::optional<Error> open_error;
  // How many parts Receive reads (all by default), and bytes per part
  // (-1: to the end).
  int parts_to_read = 1 << 30;
  int64_t bytes_per_part = -1;
  // The answer; an empty answer returns the first read error.
  std::string answer = "committed";
  // Receive waits for this before it answers, when set.
  std::function<void(const runtime::Context&)> before_answer;

  Result<rpc::ReceiveGrant> OpenReceive(const runtime::Context& ctx, const rpc::ReceiveOpen& req) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      opens_.push_back(req);
      hedge_views_.push_back(plugin::HedgeViewOf(ctx));
    }
    if (open_error) return Fail(*open_error);
    rpc::ReceiveGrant gr;
    gr.decision = decision;
    gr.reason = reason;
    if (decision == "accept") gr.receive_id = std::string(64, 'c');
    return gr;
  }

  Result<std::string> Receive(const runtime::Context& ctx, const std::string&, plugin::ReceiveParts& parts) override {
    std::vector<std::string> got;
    std::optional<Error> err;
    for (int i = 0; i < parts_to_read; ++i) {
      auto n = parts.Next(ctx);
      if (!n) {
        if (!n.error().Is(plugin::kEndOfPart)) err = n.error();
        break;
      }
      std::string body;
      uint8_t buf[4096];
      for (;;) {
        if (bytes_per_part >= 0 && static_cast<int64_t>(body.size()) >= bytes_per_part) break;
        auto r = n->second->Read(buf);
        if (!r) {
          if (!r.error().Is(plugin::kEndOfPart)) err = r.error();
          break;
        }
        body.append(reinterpret_cast<char*>(buf), *r);
        bytes_read += static_cast<int64_t>(*r);
      }
      (void)n->second->Close();
      // A closed part refuses further reads.
      auto after = n->second->Read(buf);
      closed_read_failed = !after && after.error().Is(rpc::kClosedPipe);
      got.push_back(std::move(body));
      if (err) break;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      bodies_.push_back(got);
      errors_.push_back(err);
    }
    read_done = true;
    if (before_answer) before_answer(ctx);
    receives++;
    if (answer.empty() || (err && answer == "committed")) {
      if (err) return Fail(*err);
      return Fail(rpc::RpcError("unavailable"));
    }
    return answer;
  }

  std::vector<rpc::ReceiveOpen> Opens() {
    std::lock_guard<std::mutex> g(mu_);
    return opens_;
  }
  // The hedge view each open's context carried ("" for none).
  std::vector<std::string> HedgeViews() {
    std::lock_guard<std::mutex> g(mu_);
    return hedge_views_;
  }
  std::vector<std::vector<std::string>> Bodies() {
    std::lock_guard<std::mutex> g(mu_);
    return bodies_;
  }
  std::vector<std::optional<Error>> Errors() {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
  }

  std::atomic<int64_t> bytes_read{0};
  std::atomic<bool> read_done{false}, closed_read_failed{false};
  std::atomic<int> receives{0};

 private:
  std::mutex mu_;
  std::vector<rpc::ReceiveOpen> opens_;
  std::vector<std::string> hedge_views_;
  std::vector<std::vector<std::string>> bodies_;
  std::vector<std::optional<Error>> errors_;
};

// One clip as the scripted peer read it off the wire.
struct WireClip {
  wire::Clip header;
  std::vector<std::string> bodies;
  bool cancelled = false;
};

// Reads the next clip (after skipping pings and pongs, which it answers).
inline Result<WireClip> ReadClip(ScriptedPeer& peer) {
  for (;;) {
    auto f = peer.Read();
    if (!f) return Fail(f.error());
    if (f->first == "ping") {
      wire::Pong pong;
      pong.id = wire::Ping::Parse(f->second)->id;
      if (auto st = peer.Send(pong.ToJson()); !st) return Fail(st.error());
      continue;
    }
    if (f->first != "clip") continue;
    auto h = wire::ParseClip(f->second);
    if (!h) return Fail(h.error());
    WireClip out;
    out.header = *h;
    if (h->framed) {
      wire::FramedClipReader fr(peer.w().reader(), h->parts.size());
      for (size_t i = 0; i < h->parts.size(); ++i) {
        auto p = fr.NextPart();
        if (!p) return Fail(p.error());
        std::string body;
        uint8_t buf[65536];
        for (;;) {
          auto n = (*p)->Read(buf);
          if (!n) {
            if (n.error().Is(wire::kEOF)) break;
            if (fr.Cancelled()) {
              out.cancelled = true;
              out.bodies.push_back(body);
              return out;
            }
            return Fail(n.error());
          }
          body.append(reinterpret_cast<char*>(buf), *n);
        }
        out.bodies.push_back(std::move(body));
      }
    } else {
      for (const auto& p : h->parts) {
        std::string body(static_cast<size_t>(p.BodySize()), '\0');
        if (auto st = wire::ReadFull(peer.w().reader(), std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()),
                                                                         body.size()));
            !st) {
          return Fail(st.error());
        }
        out.bodies.push_back(std::move(body));
      }
    }
    return out;
  }
}

inline std::string Word(uint32_t w) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(w >> 24);
  s[1] = static_cast<char>(w >> 16);
  s[2] = static_cast<char>(w >> 8);
  s[3] = static_cast<char>(w);
  return s;
}
inline std::string Chunk(std::string_view data) { return Word(static_cast<uint32_t>(data.size())) + std::string(data); }
inline Status WriteRaw(ScriptedPeer& peer, std::string_view bytes) {
  return peer.w().writer().Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

inline wire::Clip ClipHeader(std::string id, std::vector<wire::PartMeta> parts, bool framed) {
  wire::Clip c;
  c.id = std::move(id);
  c.origin = "peer-origin";
  c.ts = 1700000000000;
  c.hash = std::string(64, 'd');
  c.framed = framed;
  c.parts = std::move(parts);
  return c;
}
inline wire::PartMeta Fmt(int64_t size, std::string mime = "text/plain") {
  return wire::PartMeta{std::string(wire::kKindFmt), std::move(mime), size, 0};
}

// Writes a whole clip whose part i is `bodies[i]`, plain or framed.
inline Status SendWholeClip(ScriptedPeer& peer, const std::string& id, const std::vector<std::string>& bodies,
                            bool framed) {
  std::vector<wire::PartMeta> metas;
  for (const auto& b : bodies) metas.push_back(Fmt(static_cast<int64_t>(b.size())));
  auto h = ClipHeader(id, metas, framed);
  if (auto st = peer.Send(h.ToJson()); !st) return st;
  for (const auto& b : bodies) {
    if (framed) {
      std::string out;
      for (size_t at = 0; at < b.size(); at += 65536) out += Chunk(std::string_view(b).substr(at, 65536));
      out += Word(0);
      if (auto st = WriteRaw(peer, out); !st) return st;
    } else if (!b.empty()) {
      if (auto st = WriteRaw(peer, b); !st) return st;
    }
  }
  return Ok();
}

// The next frame that is not a ping (pings are answered).
inline Result<std::pair<std::string, std::string>> NextFrame(ScriptedPeer& peer) {
  for (;;) {
    auto f = peer.Read();
    if (!f) return f;
    if (f->first == "ping") {
      wire::Pong pong;
      pong.id = wire::Ping::Parse(f->second)->id;
      if (auto st = peer.Send(pong.ToJson()); !st) return Fail(st.error());
      continue;
    }
    return f;
  }
}

}  // namespace kivo::session::testing
