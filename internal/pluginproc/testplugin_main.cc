// A plug-in process for the process host's tests and benchmark, written
// against our own RPC library in the plug-in role. It declares whatever
// the host expects (so one binary serves every test), and its first
// argument picks a misbehaviour:
//   ok               behave
//   wrong-nonce      answer the handshake with another nonce
//   changed-spec     declare another version than the one expected
//   limits-high      accept more streams than offered
//   silent           never answer the handshake
//   crash-after-start  exit shortly after answering "plugin.start"
//   relaunch-silent  the first launch in its directory (KIVO_PLUGIN_DIR)
//                    behaves as crash-after-start; every later one writes
//                    its process id to "relaunched" there and, like
//                    silent, never answers the handshake
//   ignore-close     answer "plugin.close" and keep running, also after
//                    its input closed
//   bad-stream       answer "plugin.process" with data on an unknown stream
//   notify           send seven "host.notify" under each "plugin.process"
//   fail-process     answer "plugin.process" with "internal"
//   slow-process     answer "plugin.process" only when it is cancelled
//   asset-overflow   open an enrichment asset one byte over the limit and
//                    answer "plugin.enrich" with the code the host gave
//   queued-false     answer "backend.submit" with queued false after
//                    registering its targets
//   exit-after-submit  exit right after answering "backend.submit"
//   hold             answer "backend.submit" queued true after registering
//                    its targets and never report them
//   state-reject     answer "backend.apply_state" with "invalid_argument"
//   send-bad-token   authorize a send with another session token
//   peer-notes       notify "state <revision>" for each state it takes and
//                    "start" when started
//   state-slow       answer "backend.apply_state" only when cancelled
// In every mode (unless it says otherwise):
//   "plugin.process" reads the item's text stream and answers a patch whose
//   tags hold the text's length ("len-N") and "seen".
//   "plugin.on_event" sends "event <kind> <item>" as a "host.notify".
//   "plugin.run_action" by action id: "upper" answers the text in capitals
//   on an "action_text" stream; "note" answers the notice "hello"; "part"
//   reads part 0 ("action.open_part") and answers its bytes as text;
//   "wrong-gen" answers another generation.
//   "plugin.enrich" answers one search document (the text) and one
//   annotation "demo.v1" with an asset "thumb" of 100 bytes.
//   "backend.submit" reads every part, registers every target, reports the
//   first "sent" during the call and answers queued true; 50 ms later it
//   reports the other targets "sent".
//   "backend.send" authorizes the send, reads part 0, reports
//   "awaiting_receipt" and answers "sent" / "remote_received"; a failing
//   host call ends it with that call's code.
//   "backend.pairing_address" for "export" first receives a clip of two
//   parts ("hello" and an empty one) through "sync_host.receive_open",
//   "sync_host.receive" and "sync_host.receive_part", and answers the
//   address "got:<outcome or error code>".
//   "backend.pair_channel" with the code "123456" answers a channel whose
//   provider calls it "Test shared space"; with a code beginning with "9"
//   it refuses the pairing with "invalid_argument" 5 s later, with any
//   other code at once; a resume (no code) it refuses with "invalid_state".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "plugin/rpc/conn.h"
#include "plugin/rpc/handshake.h"
#include "plugin/rpc/records.h"
#include "plugin/rpc/sync_records.h"
#include "internal/runtime/signal.h"

using namespace kivo::rpc;
using kivo::Result;
using kivo::runtime::Context;

namespace {

std::string mode = "ok";

Result<std::string> ReadAll(const Context& ctx, Conn& conn, uint64_t root, const StreamDesc& d) {
  auto rs = conn.Expect(ctx, root, d, 64u << 20);
  if (!rs) return kivo::Fail(rs.error());
  std::string out;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = (*rs)->Read(buf);
    if (!n) {
      if (n.error().Is(kEOF)) break;
      return kivo::Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// Opens a stream to the host under `root` with "stream.open" and writes
// `body` into it.
Result<StreamDesc> SendToHost(const Context& ctx, Conn& conn, uint64_t root, const std::string& purpose,
                              const std::string& body, uint64_t declared) {
  auto ns = conn.NewSend(ctx, root, purpose, declared);
  if (!ns) return kivo::Fail(ns.error());
  if (auto st = conn.CallRaw(ctx, CallOptions{"stream.open", root, {}, Encode(ns->desc)}, nullptr); !st)
    return kivo::Fail(st.error());
  if (auto st = ns->stream->Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()}); !st)
    return kivo::Fail(st.error());
  if (auto st = ns->stream->Close(); !st) return kivo::Fail(st.error());
  return ns->desc;
}

Result<std::string> RunAction(const Context& ctx, const Call& c) {
  ActionRun r;
  if (auto st = DecodeValue(c.params, r); !st) return kivo::Fail(st.error());
  std::string text;
  if (r.item.text) {
    auto t = ReadAll(ctx, *c.conn, c.id, *r.item.text);
    if (!t) return kivo::Fail(t.error());
    text = *t;
  }
  ActionResult out;
  out.generation = r.generation;
  if (r.action_id == "note") {
    out.effect = "notify";
    out.notice = "hello";
    return Encode(out);
  }
  if (r.action_id == "wrong-gen") {
    out.generation.v = r.generation.v + 1;
    out.effect = "notify";
    out.notice = "hello";
    return Encode(out);
  }
  if (r.action_id == "part") {
    std::string desc_raw;
    if (auto st = c.conn->CallRaw(ctx, CallOptions{"action.open_part", c.id, {}, Encode(OpenActionPart{0})}, &desc_raw);
        !st)
      return kivo::Fail(st.error());
    StreamDesc d;
    if (auto st = Decode(desc_raw, d); !st) return kivo::Fail(st.error());
    auto t = ReadAll(ctx, *c.conn, c.id, d);
    if (!t) return kivo::Fail(t.error());
    text = *t;
  }
  if (r.action_id == "upper")
    for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto d = SendToHost(ctx, *c.conn, c.id, "action_text", text, text.size());
  if (!d) return kivo::Fail(d.error());
  out.text = *d;
  return Encode(out);
}

Result<std::string> EnrichItem(const Context& ctx, const Call& c) {
  Enrich r;
  if (auto st = DecodeValue(c.params, r); !st) return kivo::Fail(st.error());
  std::string text;
  if (r.item.text) {
    auto t = ReadAll(ctx, *c.conn, c.id, *r.item.text);
    if (!t) return kivo::Fail(t.error());
    text = *t;
  }
  uint64_t size = mode == "asset-overflow" ? 262145 : 100;
  auto d = SendToHost(ctx, *c.conn, c.id, "enrich_asset", std::string(size, 'a'), size);
  if (!d) return kivo::Fail(RpcError(CodeOf(d.error())));
  EnrichResult out;
  out.generation = r.generation;
  out.status = "ok";
  if (!text.empty()) out.search_docs.push_back(EnrichSearchDoc{"ocr", text});
  EnrichAnnotation a;
  a.type = "demo.v1";
  a.payload = R"({"n":1})";
  a.assets.push_back(EnrichAssetDesc{"thumb", "image/png", *d});
  out.annotations.push_back(a);
  return Encode(out);
}

template <class R>
Result<R> HostCall(const Context& ctx, Conn& conn, const std::string& method, uint64_t parent, const std::string& params) {
  R out;
  if (auto st = conn.CallInto(ctx, CallOptions{method, parent, {}, params}, &out); !st)
    return kivo::Fail(RpcError(CodeOf(st.error())));
  return out;
}

Result<std::string> SendClip(const Context& ctx, const Call& c) {
  Send in;
  if (auto st = DecodeValue(c.params, in); !st) return kivo::Fail(st.error());
  Authorize a{in.dispatch_id, in.content_handle, in.connection_id, in.session_token};
  if (mode == "send-bad-token") a.session_token = std::string(64, 'f');
  auto g = HostCall<SendGrant>(ctx, *c.conn, "sync_host.authorize_send", c.id, Encode(a));
  if (!g) return kivo::Fail(g.error());
  auto d = HostCall<StreamDesc>(ctx, *c.conn, "sync_host.open_send_part", c.id, Encode(OpenSendPart{g->grant_id, 0}));
  if (!d) return kivo::Fail(d.error());
  if (d->stream_id.v != 0) {
    auto body = ReadAll(ctx, *c.conn, c.id, *d);
    if (!body) return kivo::Fail(body.error());
  }
  uint64_t total = 0;
  for (const auto& p : in.clip.parts) total += p.size.v;
  SendProgress pr{g->grant_id, "awaiting_receipt", U64{total}, U64{total}, std::nullopt};
  if (auto st = c.conn->CallRaw(ctx, CallOptions{"sync_host.send_progress", c.id, {}, Encode(pr)}, nullptr); !st)
    return kivo::Fail(RpcError(CodeOf(st.error())));
  return Encode(SendResult{"sent", "remote_received", ""});
}

std::string ReceiveClip(const Context& ctx, Conn& conn) {
  ReceiveOpen open;
  open.connection_id = "conn-1";
  open.session_token = std::string(64, 'a');
  open.clip.wire_id = "w1";
  open.clip.origin = "dev-2";
  open.clip.hash = std::string(64, 'c');
  open.clip.parts = {ClipPart{0, "representation", "text/plain", "", U64{5}},
                     ClipPart{1, "representation", "text/html", "", U64{0}}};
  auto g = HostCall<ReceiveGrant>(ctx, conn, "sync_host.receive_open", 0, Encode(open));
  if (!g) return "got:" + CodeOf(g.error());
  if (!g->receive_id) return "got:" + g->decision;
  std::string rid = *g->receive_id;
  std::string part_err;
  std::thread parts;
  CallOptions root{"sync_host.receive", 0, std::chrono::seconds(3), Encode(PeerReceive{rid})};
  root.sent = [&](uint64_t id) {
    parts = std::thread([&, id] {
      std::string body = "hello";
      auto ns = conn.NewSend(ctx, id, "receive_part", body.size());
      if (!ns) return;
      PeerReceivePart p0{rid, 0, ns->desc};
      if (auto st = conn.CallRaw(ctx, CallOptions{"sync_host.receive_part", id, {}, Encode(p0)}, nullptr); !st) {
        part_err = CodeOf(st.error());
        return;
      }
      if (!ns->stream->Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()}) || !ns->stream->Close())
        return;
      PeerReceivePart p1{rid, 1, StreamDesc{U64{0}, U64{0}, "receive_part"}};
      if (auto st = conn.CallRaw(ctx, CallOptions{"sync_host.receive_part", id, {}, Encode(p1)}, nullptr); !st)
        part_err = CodeOf(st.error());
    });
  };
  PeerReceiveResult res;
  kivo::Status st = conn.CallInto(ctx, root, &res);
  if (parts.joinable()) parts.join();
  if (!part_err.empty()) return "got:part-" + part_err;
  if (!st) return "got:" + CodeOf(st.error());
  return "got:" + res.outcome;
}

Result<std::string> SubmitClip(const Context& ctx, const Call& c) {
  Submit r;
  if (auto st = DecodeValue(c.params, r); !st) return kivo::Fail(st.error());
  for (const auto& p : r.parts) {
    auto t = ReadAll(ctx, *c.conn, c.id, p.stream);
    if (!t) return kivo::Fail(t.error());
  }
  Register reg{r.transfer_id, r.targets};
  if (auto st = c.conn->CallRaw(ctx, CallOptions{"backend.register", c.id, {}, Encode(reg)}, nullptr); !st)
    return kivo::Fail(st.error());
  SubmitResult out;
  out.queued = mode != "queued-false";
  if (mode == "queued-false" || mode == "hold") return Encode(out);
  Report first{r.transfer_id, r.targets[0], "sent"};
  if (auto st = c.conn->CallRaw(ctx, CallOptions{"backend.report", c.id, {}, Encode(first)}, nullptr); !st)
    return kivo::Fail(st.error());
  if (mode == "exit-after-submit") {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      _exit(4);
    }).detach();
    return Encode(out);
  }
  Conn* conn = c.conn;
  std::thread([conn, r] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (size_t i = 1; i < r.targets.size(); ++i) {
      Report rep{r.transfer_id, r.targets[i], "sent"};
      (void)conn->CallRaw(Context::Background(), CallOptions{"backend.report", 0, {}, Encode(rep)}, nullptr);
    }
  }).detach();
  return Encode(out);
}

// For relaunch-silent: true on the first launch in the plug-in directory.
bool FirstLaunch() {
  const char* env = std::getenv("KIVO_PLUGIN_DIR");
  std::string dir = env ? env : ".";
  int fd = ::open((dir + "/launched").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Written whole, then renamed: a reader never sees a partial id.
  std::string tmp = dir + "/relaunched.tmp", pid = std::to_string(::getpid());
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
    ::rename(tmp.c_str(), (dir + "/relaunched").c_str());
  }
  return false;
}

Result<std::string> Process_(const Context& ctx, const Call& c) {
  Process p;
  if (auto st = DecodeValue(c.params, p); !st) return kivo::Fail(st.error());
  if (mode == "fail-process") return kivo::Fail(RpcError("internal"));
  if (mode == "slow-process") {
    ctx.Wait();
    return kivo::Fail(RpcError("cancelled"));
  }
  if (mode == "bad-stream") {
    // Data on a stream id the host never saw: the host ends the connection.
    std::string junk = "x";
    (void)c.conn->WriteRawForTest(kData, c.id, 1001, {reinterpret_cast<const uint8_t*>(junk.data()), junk.size()});
  }
  if (mode == "notify") {
    for (int i = 0; i < 7; ++i) {
      Notify n{"note " + std::to_string(i)};
      (void)c.conn->CallRaw(ctx, CallOptions{"host.notify", c.id, {}, Encode(n)}, nullptr);
    }
  }
  uint64_t total = 0;
  if (p.item.text) {
    auto rs = c.conn->Expect(ctx, c.id, *p.item.text, 64u << 20);
    if (!rs) return kivo::Fail(rs.error());
    // One buffer per worker thread, grown to the largest text read (at
    // most 1 MiB) and kept: a fresh zeroed buffer per call costs more than
    // reading a short text, and a large one takes what arrived in one go.
    thread_local std::vector<uint8_t> buf;
    size_t want = std::clamp<uint64_t>(p.item.text->size.v, 1, 1 << 20);
    if (buf.size() < want) buf.resize(want);
    for (;;) {
      auto n = (*rs)->Read({buf.data(), want});
      if (!n) {
        if (n.error().Is(kEOF)) break;
        return kivo::Fail(n.error());
      }
      total += *n;
    }
  }
  Patch out;
  out.generation = p.generation;
  out.tags = std::vector<std::string>{"len-" + std::to_string(total), "seen"};
  return Encode(out);
}

Result<std::string> PairChannel(const Call& c) {
  ChannelPair p;
  if (auto st = DecodeValue(c.params, p); !st) return kivo::Fail(st.error());
  if (p.code.empty()) return kivo::Fail(RpcError("invalid_state"));
  if (p.code == "123456") {
    ChannelPairResult out;
    const std::string context = "space-1";
    out.remote_context.v.assign(context.begin(), context.end());
    out.reported_name = "Test shared space";
    return Encode(out);
  }
  // A provider slow to answer: the user may leave before it does.
  if (p.code.starts_with('9')) std::this_thread::sleep_for(std::chrono::seconds(5));
  return kivo::Fail(RpcError("invalid_argument"));
}

// A "plugin.process" whose item text (if any) is at most 64 KiB: larger
// ones are read on a worker, beside the reader.
bool SmallText(const Call& c) {
  Process p;
  if (!DecodeValue(c.params, p)) return false;
  return !p.item.text || p.item.text->size.v <= (64u << 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) mode = argv[1];
  auto duplex = std::make_shared<PipeDuplex>(0, 1);
  if (mode == "silent" || (mode == "relaunch-silent" && !FirstLaunch())) {
    pause();
    return 0;
  }
  auto hello = PluginHandshake(*duplex, Spec{}, [](const Hello& h, HelloAck& ack) {
    ack.spec = h.expected_spec;
    if (mode == "wrong-nonce") ack.nonce[0] = ack.nonce[0] == 'a' ? 'b' : 'a';
    if (mode == "changed-spec") ack.spec.version += ".1";
    if (mode == "limits-high") ack.limits.max_streams = 64;
  });
  if (!hello) return 2;
  kivo::runtime::Signal done;
  ConnOptions o;
  o.role = Role::kPlugin;
  o.limits = hello->limits;
  o.handler = [&](const Context& ctx, const Call& c) -> Result<std::string> {
    if (c.method == "plugin.process") return Process_(ctx, c);
    if (c.method == "plugin.run_action") return RunAction(ctx, c);
    if (c.method == "plugin.enrich") return EnrichItem(ctx, c);
    if (c.method == "backend.submit") return SubmitClip(ctx, c);
    if (c.method == "backend.bind") return std::string();
    if (c.method == "backend.send") return SendClip(ctx, c);
    if (c.method == "backend.pair_channel") return PairChannel(c);
    if (c.method == "backend.pairing_address") {
      PairingAddressRequest r;
      if (auto st = DecodeValue(c.params, r); !st) return kivo::Fail(st.error());
      return Encode(PairingAddress{r.purpose == "export" ? ReceiveClip(ctx, *c.conn) : "addr"});
    }
    if (c.method == "backend.apply_state") {
      ApplyState a;
      if (auto st = DecodeValue(c.params, a); !st) return kivo::Fail(st.error());
      if (mode == "state-slow") {
        ctx.Wait();
        return kivo::Fail(RpcError("cancelled"));
      }
      auto body = ReadAll(ctx, *c.conn, c.id, a.snapshot);
      if (!body) return kivo::Fail(body.error());
      if (mode == "state-reject") return kivo::Fail(RpcError("invalid_argument"));
      if (mode == "peer-notes") {
        Notify n{"state " + std::to_string(a.revision.v)};
        (void)c.conn->CallRaw(ctx, CallOptions{"host.notify", c.id, {}, Encode(n)}, nullptr);
      }
      return Encode(Revision{a.revision});
    }
    if (c.method == "plugin.on_event") {
      Event ev;
      if (auto st = DecodeValue(c.params, ev); !st) return kivo::Fail(st.error());
      Notify n{"event " + ev.kind + " " + ev.item_id};
      (void)c.conn->CallRaw(ctx, CallOptions{"host.notify", c.id, {}, Encode(n)}, nullptr);
      return std::string();
    }
    if (c.method == "plugin.start" && mode == "peer-notes") {
      Notify n{"start"};
      (void)c.conn->CallRaw(ctx, CallOptions{"host.notify", c.id, {}, Encode(n)}, nullptr);
    }
    if (c.method == "plugin.start" && (mode == "crash-after-start" || mode == "relaunch-silent")) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        _exit(3);
      }).detach();
    }
    if (c.method == "plugin.close" && mode != "ignore-close") {
      std::thread([&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        done.Fire();
      }).detach();
    }
    if (c.method == "plugin.init" || c.method == "plugin.start" || c.method == "plugin.close")
      return std::string();
    return kivo::Fail(RpcError("unsupported"));
  };
  // What the reader thread may serve itself: small handlers that wait only
  // on the connection (the item text's stream) and make no call. Those that
  // notify the host or wait for a cancel go to workers.
  o.serve_inline = [](const Call& c) {
    if (c.method == "plugin.process") return mode != "notify" && mode != "slow-process" && SmallText(c);
    if (c.method == "plugin.start") return mode != "peer-notes";
    return c.method == "plugin.init" || c.method == "plugin.close" || c.method == "backend.bind";
  };
  auto conn = Conn::New(duplex, std::move(o));
  // Run until the host closes our input or asks us to close.
  while (!done.Fired() && !conn->Done()) done.WaitFor(std::chrono::milliseconds(50));
  if (mode == "ignore-close") {
    for (;;) pause();  // only a kill ends it
  }
  _exit(0);
}
