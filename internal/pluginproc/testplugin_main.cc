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
//   ignore-close     answer "plugin.close" and keep running, also after
//                    its input closed
//   bad-stream       answer "plugin.process" with data on an unknown stream
//   notify           send seven "host.notify" under each "plugin.process"
// "plugin.process" reads the item's text stream and answers a patch whose
// tags hold the text's length.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "plugin/rpc/conn.h"
#include "plugin/rpc/handshake.h"
#include "plugin/rpc/records.h"
#include "internal/runtime/signal.h"

using namespace kivo::rpc;
using kivo::Result;
using kivo::runtime::Context;

namespace {

std::string mode = "ok";

Result<std::string> Process_(const Context& ctx, const Call& c) {
  Process p;
  if (auto st = Decode(c.params, p); !st) return kivo::Fail(st.error());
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
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto n = (*rs)->Read(buf);
      if (!n) {
        if (n.error().Is(kEOF)) break;
        return kivo::Fail(n.error());
      }
      total += *n;
    }
  }
  Patch out;
  out.generation = p.generation;
  out.tags = std::vector<std::string>{"len-" + std::to_string(total)};
  return Encode(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) mode = argv[1];
  auto duplex = std::make_shared<PipeDuplex>(0, 1);
  if (mode == "silent") {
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
    if (c.method == "plugin.start" && mode == "crash-after-start") {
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
  auto conn = Conn::New(duplex, std::move(o));
  // Run until the host closes our input or asks us to close.
  while (!done.Fired() && !conn->Done()) done.WaitFor(std::chrono::milliseconds(50));
  if (mode == "ignore-close") {
    for (;;) pause();  // only a kill ends it
  }
  _exit(0);
}
