// Throughput of clip bodies through the framed reader, in memory and over a
// socketpair, beside the floors they are measured against (memcpy of the
// same bytes; a bare read loop on the same socketpair). Prints one JSON
// object per line: name, items (bytes moved per run), median_ms,
// per_second (bytes per second), and ratio to the floor where one applies.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "internal/runtime/context.h"
#include "internal/wire/clip_header.h"
#include "internal/wire/conn.h"
#include "internal/wire/framed_reader.h"

using namespace kivo::wire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBody = 64 << 20;  // one 64 MiB part per run
constexpr int kRuns = 15;

double MedianMs(const std::function<void()>& run) {
  std::vector<double> ms;
  run();  // warm-up
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void Report(const char* name, double items, double median_ms, double floor_ms = 0) {
  double per_second = items / (median_ms / 1000.0);
  std::printf("{\"name\":\"%s\",\"items\":%.0f,\"median_ms\":%.3f,\"per_second\":%.0f,\"mb_per_second\":%.1f", name,
              items, median_ms, per_second, per_second / 1e6);
  if (floor_ms > 0) std::printf(",\"ratio_to_floor\":%.3f", floor_ms / median_ms);
  std::printf("}\n");
  std::fflush(stdout);
}

Clip BenchHeader() {
  Clip h;
  h.id = NewID();
  h.origin = std::string(26, 'o');
  h.hash = std::string(64, 'a');
  return h;
}

// The framed body of one part of kBody bytes, as the sender writes it.
std::string FramedBody() {
  std::string payload(kBody, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131);
  StringWriter w;
  MemoryReader none(std::string_view{});
  Conn c(none, w);
  MemoryReader part(payload);
  (void)c.SendClipFramed(kivo::runtime::Context::Background(), BenchHeader(),
                         {OutPart{"file", "f", static_cast<int64_t>(kBody), 0, &part}});
  // Drop the header frame: the benchmark starts at the body.
  uint32_t n = (uint8_t(w.data[0]) << 24) | (uint8_t(w.data[1]) << 16) | (uint8_t(w.data[2]) << 8) | uint8_t(w.data[3]);
  return w.data.substr(4 + n);
}

// Hands out the bytes of `data` at most `step` at a time, as a peer that
// trickles its frames would.
class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  kivo::Result<size_t> Read(std::span<uint8_t> p) override {
    if (data_.empty()) return kivo::Fail(kEOF);
    size_t n = std::min({p.size(), step_, data_.size()});
    std::memcpy(p.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// Reads one framed part to its end through a connection over `r`.
size_t ReadFramed(Reader& r, std::vector<uint8_t>& buf) {
  CountingWriter unused;
  Conn c(r, unused);
  FramedClipReader f(c.reader(), 1);
  Reader* part = *f.NextPart();
  size_t total = 0;
  for (;;) {
    auto n = part->Read(buf);
    if (!n) break;
    total += *n;
  }
  if (!f.Synced() || total != kBody) std::abort();
  return total;
}

}  // namespace

int main() {
  const std::string body = FramedBody();
  std::vector<uint8_t> buf(65536);

  // Floor: copying the same bytes in memory, 64 KiB at a time.
  std::vector<uint8_t> dst(65536);
  double memcpy_ms = MedianMs([&] {
    for (size_t off = 0; off < body.size(); off += dst.size()) {
      size_t n = std::min(dst.size(), body.size() - off);
      std::memcpy(dst.data(), body.data() + off, n);
    }
    asm volatile("" ::"r"(dst.data()) : "memory");
  });
  Report("memcpy_floor", kBody, memcpy_ms);

  double mem_ms = MedianMs([&] {
    MemoryReader r(body);
    ReadFramed(r, buf);
  });
  Report("framed_reader_memory", kBody, mem_ms, memcpy_ms);

  // Sender side: framing the part from memory into a sink.
  std::string payload(kBody, 'x');
  const Clip header = BenchHeader();
  double send_ms = MedianMs([&] {
    CountingWriter sink;
    MemoryReader none(std::string_view{});
    Conn c(none, sink);
    MemoryReader part(payload);
    if (!c.SendClipFramed(kivo::runtime::Context::Background(), header,
                          {OutPart{"file", "f", static_cast<int64_t>(kBody), 0, &part}})) {
      std::abort();
    }
  });
  Report("framed_send_memory", kBody, send_ms, memcpy_ms);

  // Over a socketpair: a writer thread pushes the framed body, the reader
  // takes it through the connection. The floor is a bare read loop.
  auto over_socket = [&](bool framed) {
    return MedianMs([&] {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
      std::thread writer([&] {
        FdWriter w(sv[0]);
        for (size_t off = 0; off < body.size(); off += 1 << 20) {
          (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()) + off,
                                                 std::min<size_t>(1 << 20, body.size() - off)));
        }
        close(sv[0]);
      });
      FdReader r(sv[1]);
      if (framed) {
        ReadFramed(r, buf);
      } else {
        size_t total = 0;
        for (;;) {
          auto n = r.Read(buf);
          if (!n) break;
          total += *n;
        }
        if (total != body.size()) std::abort();
      }
      writer.join();
      close(sv[1]);
    });
  };
  double sock_floor_ms = over_socket(false);
  Report("socketpair_floor", static_cast<double>(body.size()), sock_floor_ms);
  Report("framed_reader_socketpair", kBody, over_socket(true), sock_floor_ms);

  // One 64 KiB control frame, from a sender that writes it whole and from one
  // that trickles it a byte at a time: the receiver's cost per byte must not
  // grow with the bytes still to come.
  std::string frame;
  {
    StringWriter w;
    MemoryReader none(std::string_view{});
    Conn c(none, w);
    jsonfields::OJson msg{{"t", "pad"}, {"pad", std::string(64 << 10, 'p')}};
    if (!c.WriteJSON(msg)) std::abort();
    frame = w.data;
  }
  auto read_frame = [&](size_t step) {
    return MedianMs([&] {
      TrickleReader r(frame, step);
      CountingWriter unused;
      Conn c(r, unused);
      std::string raw;
      if (!c.ReadRaw(raw) || raw.size() + 4 != frame.size()) std::abort();
    });
  };
  double whole_ms = read_frame(frame.size());
  Report("control_frame_whole", static_cast<double>(frame.size()), whole_ms);
  Report("control_frame_one_byte_reads", static_cast<double>(frame.size()), read_frame(1), whole_ms);

  // Header parsing: a typical 3-part clip header.
  Clip h;
  h.id = NewID();
  h.origin = "jn7ealu5g4lvsyhsdyyljhtbya";
  h.ts = 1700000000000;
  h.hash = std::string(64, 'a');
  h.parts = {{"fmt", "text/plain", 100}, {"fmt", "text/html", 300}, {"file", "report.pdf", 1 << 20}};
  std::string json = *jsonfields::Dump(h.ToJson());
  constexpr int kHeaders = 20000;
  double parse_ms = MedianMs([&] {
    for (int i = 0; i < kHeaders; ++i) {
      auto c = ParseClip(json);
      if (!c || !c->Validate()) std::abort();
    }
  });
  Report("clip_header_parse_validate", kHeaders, parse_ms);
  return 0;
}
