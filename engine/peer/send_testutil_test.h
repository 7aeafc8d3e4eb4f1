// Fixtures of the send tests: a peer plug-in that sends through a scripted
// Send (by default: authorize, read every part once, report progress and
// answer "remote_received"), a target reporter that records every report,
// and helpers that open a connected session with a remote device.
#pragma once

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "engine/peer/peer_testutil_test.h"
#include "engine/road/backend_host_testutil_test.h"
#include "engine/road/content.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::engine::peer::testing {

class SendPlugin : public FakePlugin,
                         public plugin::PeerDispatcher,
                         public plugin::PeerRelayBridge,
                         public plugin::PeerReceiveCapabilities,
                         public plugin::PeerSendSessionCheck,
                         public plugin::PeerSendSequenceSupport {
 public:
  explicit SendPlugin(bool sequences = false) : sequences_(sequences) {}
  bool SupportsSendSequence() override { return sequences_; }
  using SendFn = std::function<Result<rpc::SendResult>(const runtime::Context&, const rpc::Send&, plugin::SendSource&)>;

  // The default send: the whole content read once, progress, a receipt.
  // The bytes read are appended to `got` when given.
  static Result<rpc::SendResult> ReadAll(const runtime::Context& ctx, const rpc::Send& s, plugin::SendSource& src,
                                         std::string* got = nullptr) {
    auto g = src.Authorize(ctx, rpc::Authorize{s.dispatch_id, s.content_handle, s.connection_id, s.session_token});
    if (!g) return Fail(g.error());
    uint64_t total = 0;
    for (const auto& p : s.clip.parts) total += p.size.v;
    for (size_t i = 0; i < s.clip.parts.size(); ++i) {
      auto r = src.OpenPart(ctx, g->grant_id, static_cast<int64_t>(i));
      if (!r) return Fail(r.error());
      std::vector<uint8_t> buf(4096);
      while (true) {
        auto n = (*r)->Read(buf);
        if (!n) break;
        if (got) got->append(buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      (void)(*r)->Close();
    }
    rpc::SendProgress p;
    p.grant_id = g->grant_id;
    p.stage = "awaiting_receipt";
    p.bytes_sent.v = total;
    p.total_bytes.v = total;
    if (auto st = src.ReportProgress(ctx, p); !st) return Fail(st.error());
    return rpc::SendResult{"sent", "remote_received", ""};
  }

  Result<rpc::SendResult> Send(const runtime::Context& ctx, const rpc::Send& s, plugin::SendSource& src) override {
    SendFn fn;
    {
      base::MutexLock l(mu);
      sends.push_back(s);
      fn = send_fn;
    }
    if (fn) return fn(ctx, s, src);
    std::string got;
    auto r = ReadAll(ctx, s, src, &got);
    base::MutexLock l(mu);
    received.push_back(std::move(got));
    return r;
  }
  std::vector<std::string> Received() {
    base::MutexLock l(mu);
    return received;
  }
  void PushRelayProfiles() override {}
  void SetRelayCallbacks(std::function<std::pair<plugin::RelayProfile, bool>(const std::string&)>,
                         std::function<void(const std::string&, const plugin::RelayProfile&)>) override {}
  void WakePeer(const std::string& peer) override {
    base::MutexLock l(mu);
    woken.push_back(peer);
  }
  bool SupportsLargeFiles(const std::string&) override { return large_files.load(); }
  bool SupportsOriginalImages(const std::string&) override { return originals.load(); }
  bool SupportsOriginalImagesV2(const std::string&) override { return originals_v2.load(); }
  Status CheckSendSession(const runtime::Context&, const std::string&, const std::string& conn) override {
    std::function<void()> hook;
    {
      base::MutexLock l(mu);
      hook = on_probe;
    }
    if (hook) hook();
    base::MutexLock l(mu);
    if (dead_conns.contains(conn)) return Fail(rpc::RpcError(probe_code));
    return Ok();
  }
  void SetPeerPongHandler(std::function<void(const std::string&, const std::string&)> h) override {
    base::MutexLock l(mu);
    pong = std::move(h);
  }
  // The pong handler the backend handed over; empty until then.
  std::function<void(const std::string&, const std::string&)> Pong() {
    base::MutexLock l(mu);
    return pong;
  }

  std::vector<rpc::Send> Sends() {
    base::MutexLock l(mu);
    return sends;
  }
  std::vector<std::string> Woken() {
    base::MutexLock l(mu);
    return woken;
  }

  const bool sequences_;
  std::atomic<bool> large_files{true}, originals{true}, originals_v2{true};
  std::vector<rpc::Send> sends GUARDED_BY(mu);
  std::vector<std::string> received GUARDED_BY(mu);  // by the default send
  std::vector<std::string> woken GUARDED_BY(mu);
  std::function<void(const std::string&, const std::string&)> pong GUARDED_BY(mu);
  SendFn send_fn GUARDED_BY(mu);
  std::set<std::string> dead_conns GUARDED_BY(mu);
  std::string probe_code GUARDED_BY(mu) = "unavailable";
  std::function<void()> on_probe GUARDED_BY(mu);
};

using RecordingHost = road::testing::RecordingBackendHost;

// "code: message" of a report's error as " code:message" (" uncoded" for
// an error without a code; the message left out when it only repeats the
// code or is the plug-in layer's).
inline std::string CodeText(const std::optional<Error>& e) {
  if (!e) return "";
  const Error* c = e->FindCoded();
  if (c == nullptr) return " uncoded";
  std::string text = c->Text();
  if (text.starts_with(c->code() + ": ")) text = text.substr(c->code().size() + 2);
  if (text == c->code() || text.starts_with("plugin rpc: ")) text.clear();
  return " " + c->code() + (text.empty() ? "" : ":" + text);
}

// Every report a send made, one line each: "register <id>", "report <id>
// <state> [code]", "route <id> <route>", "receipt <id> <state> <stage>
// [code]", "progress <id> <stage> <sent>/<total>".
inline std::vector<std::string> Lines(const RecordingHost& host) {
  using Kind = road::testing::HostCall::Kind;
  std::vector<std::string> out;
  for (const auto& c : host.Calls()) {
    switch (c.kind) {
      case Kind::kRegister:
        for (const auto& k : c.keys) out.push_back("register " + k.id);
        break;
      case Kind::kReport:
        out.push_back("report " + c.key.id + " " + c.state + CodeText(c.err));
        break;
      case Kind::kRoute:
        out.push_back("route " + c.key.id + " " + c.route);
        break;
      case Kind::kReceipt:
        out.push_back("receipt " + c.key.id + " " + c.state + " " + c.stage + CodeText(c.err));
        break;
      case Kind::kProgress:
        out.push_back("progress " + c.key.id + " " + c.stage + " " + std::to_string(c.progress.bytes_sent) + "/" +
                      std::to_string(c.progress.total_bytes));
        break;
    }
  }
  return out;
}

// The last line that ends the target `id` ("" for none).
inline std::string FinalLine(const RecordingHost& host, const std::string& id) {
  const std::vector<std::string> lines = Lines(host);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const bool mine = it->find(" " + id + " ") != std::string::npos;
    if (mine && (it->starts_with("receipt") || it->find(" superseded") != std::string::npos ||
                 it->find(" failed") != std::string::npos)) {
      return *it;
    }
  }
  return "";
}

inline road::PartRec TextPart(std::string text, std::string mime = "text/plain") {
  road::PartRec p;
  p.desc.kind = std::string(road::kKindRepresentation);
  p.desc.mime = std::move(mime);
  p.desc.size = static_cast<int64_t>(text.size());
  p.data = std::make_shared<const std::string>(std::move(text));
  return p;
}
inline road::PartRec FilePart(std::string name, int64_t size) {
  road::PartRec p;
  p.desc.kind = std::string(road::kKindFile);
  p.desc.name = std::move(name);
  p.desc.size = size;
  p.path = "/nonexistent/" + p.desc.name;
  return p;
}

// A view of content made of `parts`, all chosen.
inline road::BackendView ViewOf(std::vector<road::PartRec> parts, bool manual) {
  auto c = std::make_shared<road::ContentObj>();
  c->id = "content-1";
  c->parts = parts;
  road::BackendView v;
  for (const auto& p : parts) v.total += p.desc.size;
  v.c = c;
  v.parts = std::move(parts);
  v.hash = std::string(64, 'a');
  v.id = std::string(32, 'b');
  v.ts_ms = 1000;
  v.manual = manual;
  v.policy = BackendSyncPolicy{true, true, true, 0};
  return v;
}

struct SendFixture : Fixture {
  std::shared_ptr<SendPlugin> sp;
  std::shared_ptr<RecordingHost> rec = std::make_shared<RecordingHost>();
  // `builtin`: loaded as the built-in plug-in (which alone gets the send
  // session check and the send sequences).
  explicit SendFixture(bool send_sequences = false, bool builtin = true)
      : sp(std::make_shared<SendPlugin>(send_sequences)) {
    plug = sp;
    Require(Load(builtin).has_value(), "load");
  }
  ~SendFixture() { B()->WaitSendsIdle(); }
  struct Peer {
    std::string id, conn, token;
  };
  // A trusted remote device with a connected session on `conn`.
  Peer Connect(const RemoteSide& remote, const std::string& conn, bool add = true) {
    if (add) host.AddPeer(remote.key, kInstance, true);
    auto d = Handshake(conn, remote);
    Require(d.has_value() && d->decision.decision == "allow", "handshake");
    Require(Event(conn, *d->decision.session_token, 1, "connected").has_value(), "connected");
    return Peer{remote.key.DeviceID(), conn, *d->decision.session_token};
  }
  // Submits `v` in a context of its own; the context's cancel.
  runtime::CancelFunc Submit(road::BackendView v, Result<bool>* out = nullptr) {
    auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
    auto r = B()->Submit(ctx, rec, std::move(v));
    if (out) *out = r;
    return cancel;
  }
  bool WaitFinal(const std::string& id, std::string_view starts) {
    return base::testing::WaitUntil([&] { return FinalLine(*rec, id).starts_with(starts); }, std::chrono::seconds(10));
  }
};

// A gate a scripted send waits on: Release lets every waiting send go.
class Gate {
 public:
  void Release() {
    base::MutexLock l(mu_);
    open_ = true;
    cv_.SignalAll();
  }
  // Waits until released or `ctx` ends; true when released.
  bool Wait(const runtime::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      base::MutexLock l(mu_);
      cv_.SignalAll();
    });
    base::MutexLock l(mu_);
    ++waiting_;
    while (!open_ && !ctx.Done()) cv_.Wait(mu_);
    --waiting_;
    return open_;
  }
  int Waiting() {
    base::MutexLock l(mu_);
    return waiting_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace kivo::engine::peer::testing
