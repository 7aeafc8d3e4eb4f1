// Peer receive benchmark: the receiving engine's half of a transfer, from
// the plug-in's part bodies to the staged snapshot handed to the road (a
// road that takes it and drops it).
//
//   peer_receive_bench [dir] [file_mib] [rounds]
//
// 1. One file part of `file_mib` MiB (default 1024) streamed into the
//    staging directory in 64 KiB reads: MB/s and the growth of the peak
//    resident set; against its floor, the same bytes written to a file in
//    `dir` with write(2) in 64 KiB pieces.
// 2. A 1 KB text: OpenReceive (session check, limits, admission) and
//    Receive (read, hash, commit answer), median and p99; against its
//    floor, the SHA-256 content hash of the same snapshot alone.
//
// Prints one JSON object per line ("name", "items", then the figures).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/peer/peer_testutil_test.h"
#include "engine/peer/receive_testutil_test.h"
#include "internal/benchstat/stats.h"

namespace {

using namespace kivo;
using namespace kivo::engine;
using namespace kivo::engine::peer;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The peak resident set of this process, in KiB (VmHWM).
int64_t PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// `size` bytes of a pattern, made as they are read.
class PatternBody final : public plugin::PartReader {
 public:
  explicit PatternBody(int64_t size) : left_(size) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (left_ == 0) return Fail(Error::Of(plugin::kEndOfPart));
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(std::min<size_t>(p.size(), 65536))));
    for (size_t i = 0; i < n; i += 4096) p[i] = static_cast<uint8_t>(left_ >> 12);
    left_ -= static_cast<int64_t>(n);
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  int64_t left_;
};

class OnePart final : public plugin::ReceiveParts {
 public:
  explicit OnePart(int64_t size) : size_(size) {}
  Result<std::pair<int64_t, std::unique_ptr<plugin::PartReader>>> Next(const plugin::Context&) override {
    if (given_) return Fail(Error::Of(plugin::kEndOfPart));
    given_ = true;
    return std::pair<int64_t, std::unique_ptr<plugin::PartReader>>(0, std::make_unique<PatternBody>(size_));
  }

 private:
  int64_t size_;
  bool given_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "kivo-receive-bench").string();
  const int64_t file_mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 500;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto road = std::make_shared<testing::FakeRoad>();
  Deps deps;
  deps.receive_road = road;
  testing::Fixture f(std::move(deps));
  road->SetInbox(dir + "/inbox/kivo-recv");
  const int64_t size = file_mib << 20;
  {
    base::MutexLock l(f.host.mu);
    f.host.settings.limits.max_total_bytes = size + (1 << 20);
    f.host.settings.sync.cross_network_file_max_bytes = size;
  }
  testing::Require(f.Load().has_value(), "load");
  testing::RemoteSide remote(40);
  const std::string peer = f.host.AddPeer(remote.key, testing::Fixture::kInstance, true);
  auto& roster = f.host.DB().devices();
  auto b = roster.InstanceBinding(peer, testing::Fixture::kInstance);
  testing::Require(b && roster.SetBindingSync(b->ID, b->Revision, true).has_value(), "sync");
  auto dec = f.Handshake("c1", remote);
  testing::Require(dec && dec->decision.session_token, "handshake");
  const std::string token = *dec->decision.session_token;
  testing::Require(f.Event("c1", token, 1, "connected").has_value(), "connected");
  std::shared_ptr<plugin::PeerReceiver> rx;
  {
    base::MutexLock l(f.plug->mu);
    rx = f.plug->receiver;
  }
  auto open = [&](std::vector<rpc::ClipPart> parts, const clip::Snapshot& want, int n) {
    rpc::ReceiveOpen o;
    o.connection_id = "c1";
    o.session_token = token;
    o.clip.wire_id = "w" + std::to_string(n);
    o.clip.origin = peer;
    o.clip.hash = want.Hash();
    o.clip.parts = std::move(parts);
    return o;
  };

  // 1. The file, then its floor.
  {
    clip::Snapshot want;
    want.files.push_back(clip::File{"big.bin", "", size, false});
    const int64_t rss0 = PeakRssKiB();
    auto t0 = Clock::now();
    auto g = rx->OpenReceive(testing::Bg(), open({rpc::ClipPart{0, "file", "", "big.bin", rpc::U64{static_cast<uint64_t>(size)}}}, want, 0));
    testing::Require(g && g->receive_id, "grant");
    OnePart parts(size);
    auto got = rx->Receive(testing::Bg(), *g->receive_id, parts);
    testing::Require(got && *got == "committed", "file receive");
    const double ms = Ms(Clock::now() - t0);
    const int64_t grown = PeakRssKiB() - rss0;
    std::filesystem::remove_all(dir + "/inbox");

    const std::string floor_path = dir + "/floor.bin";
    std::vector<uint8_t> buf(65536);
    auto t1 = Clock::now();
    int fd = ::open(floor_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    testing::Require(fd >= 0, "floor file");
    PatternBody body(size);
    for (;;) {
      auto n = body.Read(buf);
      if (!n) break;
      testing::Require(::write(fd, buf.data(), *n) == static_cast<ssize_t>(*n), "floor write");
    }
    ::close(fd);
    const double floor_ms = Ms(Clock::now() - t1);
    std::filesystem::remove(floor_path);
    const double mb = static_cast<double>(size) / 1e6;
    benchstat::PrintValue("receive_file_mb_per_s", size, "mb_per_s", mb / (ms / 1000), 1);
    benchstat::PrintValue("receive_file_floor_write_mb_per_s", size, "mb_per_s", mb / (floor_ms / 1000), 1);
    benchstat::PrintValue("receive_file_ratio_to_floor", size, "ratio", floor_ms > 0 ? ms / floor_ms : 0, 2);
    benchstat::PrintValue("receive_file_peak_rss_growth_mib", size, "mib", static_cast<double>(grown) / 1024, 1);
  }

  // 2. 1 KB texts, then the floor.
  {
    const std::string text(1024, 't');
    clip::Snapshot want;
    want.parts.push_back(clip::Part{"text/plain", std::vector<uint8_t>(text.begin(), text.end()), "", 0, ""});
    std::vector<double> lat, floor;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto g = rx->OpenReceive(testing::Bg(), open({rpc::ClipPart{0, "representation", "text/plain", "", rpc::U64{1024}}}, want, i + 1));
      testing::Require(g && g->receive_id, "text grant");
      testing::FakeParts parts({{0, text}}, nullptr, 65536);
      auto got = rx->Receive(testing::Bg(), *g->receive_id, parts);
      testing::Require(got && *got == "committed", "text receive");
      lat.push_back(Ms(Clock::now() - t0));
      t0 = Clock::now();
      auto h = want.Hash();
      testing::Require(!h.empty(), "hash");
      floor.push_back(Ms(Clock::now() - t0));
    }
    const auto l = benchstat::Summarize(lat), fl = benchstat::Summarize(floor);
    benchstat::PrintLatency("receive_text_1kb", rounds, l);
    benchstat::PrintLatency("receive_text_1kb_floor_hash", rounds, fl);
    benchstat::PrintValue("receive_text_1kb_ratio_to_floor", rounds, "ratio", fl.median_ms > 0 ? l.median_ms / fl.median_ms : 0, 2);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
