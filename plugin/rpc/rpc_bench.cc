// Stream throughput and call round trips of the plug-in RPC between two
// connections over a pipe pair (the transport a plug-in process uses),
// beside the floor: the same bytes through a bare pipe pair. Prints one
// JSON object per line: name, items (bytes or calls per run), median_ms,
// per_second, and ratio_to_floor where one applies.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "plugin/rpc/conn.h"

using namespace kivo::rpc;
using kivo::Result;
using kivo::runtime::Context;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kBytes = 64 << 20;
constexpr int kRuns = 9;

// The first run is not timed, which keeps one-off start-up costs out of the result. Nine timed
// runs follow; as their number is odd, they have a true middle value, ms[4] after sorting.
double MedianMs(const std::function<void()>& run) {
  std::vector<double> ms;
  run();
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = SteadyClock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The ratio is the floor time divided by the measured time: a floor of 20 ms against 40 ms gives
// 0.500, half the speed of the bare pipe. A floor of 0 leaves the member out.
void Report(const char* name, double items, double median_ms, double floor_ms = 0) {
  double per_second = items / (median_ms / 1000.0);
  std::printf("{\"name\":\"%s\",\"items\":%.0f,\"median_ms\":%.4f,\"per_second\":%.0f", name, items, median_ms,
              per_second);
  if (floor_ms > 0) std::printf(",\"ratio_to_floor\":%.3f", floor_ms / median_ms);
  std::printf("}\n");
  std::fflush(stdout);
}

struct Upload {
  StreamDesc text;
  bool FromJson(const Json& j) {
    Members m(j);
    return m.Only({"text"}) && m.Rec("text", text);
  }
  OJson ToJson() const {
    OJson j = OJson::object();
    j["text"] = text.ToJson();
    return j;
  }
};

// Accepts the described stream, reads until Read gives no more bytes and answers with an empty
// result. The answer comes only after the reading stops, so the caller has to send the content
// while its call is still pending.
Result<std::string> Drain(const Context& ctx, const Call& c) {
  Upload u;
  if (auto st = DecodeValue(c.params, u); !st) return kivo::Fail(st.error());
  auto rs = c.conn->Expect(ctx, c.id, u.text, UINT64_MAX);
  if (!rs) return kivo::Fail(rs.error());
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    auto n = (*rs)->Read(buf);
    if (!n) break;
  }
  return std::string();
}

// One call whose request carries `data` on a stream rooted at it.
void Upload1(Conn& host, const std::string& data) {
  // Both are declared outside the callbacks that fill them: build creates the stream once the
  // request id is known, and sent starts the thread that writes to it. The thread must be joined
  // before the stream is destroyed.
  std::unique_ptr<SendStream> send;
  std::thread writer;
  CallOptions o{"upload"};
  o.build = [&](uint64_t id) -> Result<std::string> {
    auto s = host.NewSend(Context::Background(), id, "process_text", data.size());
    if (!s) return kivo::Fail(s.error());
    send = std::move(s->stream);
    return Encode(Upload{s->desc});
  };
  o.sent = [&](uint64_t) {
    writer = std::thread([&] {
      (void)send->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
      (void)send->Close();
    });
  };
  uint64_t id = 0;
  auto st = host.CallRaw(Context::Background(), o, nullptr, &id);
  // If the call fails before sent runs, no thread was started and join would throw.
  if (writer.joinable()) writer.join();
  // Each run opens a new stream, so its state is dropped here; an id still at 0 is ignored.
  host.ReleaseRoot(id);
  if (!st) {
    std::fprintf(stderr, "upload: %s\n", st.error().Text().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  std::string data(kBytes, 'x');
  {
    auto d = NewPipePair();
    // The reader needs its own thread, since a pipe holds only a limited amount and Write would
    // block with nobody reading.
    double floor = MedianMs([&] {
      std::thread rd([&] {
        std::vector<uint8_t> buf(1 << 20);
        size_t got = 0;
        while (got < kBytes) got += *d->b->Read(buf);
      });
      (void)d->a->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
      rd.join();
    });
    Report("pipe.floor_64MiB", kBytes, floor);

    auto p = NewPipePair();
    // This connection is not named again but must stay alive, as it answers the calls made through
    // host.
    auto plugin = Conn::New(p->b, ConnOptions{Role::kPlugin, kDefaultLimits, Drain});
    auto host = Conn::New(p->a, ConnOptions{Role::kHost, kDefaultLimits});
    double ms = MedianMs([&] { Upload1(*host, data); });
    Report("rpc.stream_64MiB_over_pipe", kBytes, ms, floor);
  }
  {
    auto p = NewPipePair();
    auto plugin = Conn::New(p->b, ConnOptions{Role::kPlugin, kDefaultLimits,
                                              [](const Context& ctx, const Call& c) -> Result<std::string> {
                                                if (c.method == "upload") return Drain(ctx, c);
                                                return c.params.dump();  // echo
                                              }});
    auto host = Conn::New(p->a, ConnOptions{Role::kHost, kDefaultLimits});
    OJson j = OJson::object();
    j["text"] = std::string(1024, 't');
    // Encoded once outside the timed run, so that building the JSON is not measured.
    std::string params = EncodeJson(j);
    constexpr int kCalls = 2000;
    double ms = MedianMs([&] {
      for (int i = 0; i < kCalls; ++i) {
        std::string out;
        (void)host->CallRaw(Context::Background(), CallOptions{"echo", 0, {}, params}, &out);
      }
    });
    // The median covers a batch of 2000 calls: 100 ms would mean 20000 calls per second, or 0.05
    // ms each.
    Report("rpc.call_1KiB_roundtrip_over_pipe", kCalls, ms);
    std::string mb(1 << 20, 'm');
    double ms1 = MedianMs([&] { Upload1(*host, mb); });
    Report("rpc.call_with_1MiB_stream_over_pipe", 1, ms1);
  }
  return 0;
}
