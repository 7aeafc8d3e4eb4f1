// The relay send of a 25 MiB file clip to the test relay on loopback
// (planned limits, sealing into memory slots, presigned upload with three
// workers), beside its floor: the same number of 1 MiB chunks, already
// sealed, put and committed through the same client by three threads.
// One JSON object per line: name, items (bytes per run), median_ms,
// mb_per_second, and ratio_to_floor (floor time / our time).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>
#include <vector>

#include "engine/relaysend/plan.h"
#include "engine/relaysend/send.h"
#include "internal/identity/identity.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relayclient/testrelay/test_relay.h"

using namespace kivo;
using namespace kivo::engine::relaysend;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kClip = int64_t{25} << 20;
constexpr int kRuns = 7;

// Runs the work once untimed, so first-use costs stay out of the figures, then times kRuns passes.
// With seven samples the sorted middle is ms[3], a measured value and not an average of two.
double MedianMs(const std::function<void()>& run) {
  std::vector<double> ms;
  run();
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A floor_ms of 0 marks the floor's own row and leaves the ratio out. A send of 500 ms against a
// floor of 400 ms prints 50.0 MiB per second and a ratio of 0.800, so a value below 1 means slower
// than the floor.
void Print(const char* name, double median_ms, double floor_ms) {
  std::printf("{\"name\":\"%s\",\"items\":%lld,\"median_ms\":%.3f,\"mb_per_second\":%.1f", name,
              static_cast<long long>(kClip), median_ms, static_cast<double>(kClip) / (1 << 20) / (median_ms / 1000));
  if (floor_ms > 0) std::printf(",\"ratio_to_floor\":%.3f", floor_ms / median_ms);
  std::printf("}\n");
  std::fflush(stdout);
}

class NullHost final : public engine::road::BackendHost {
 public:
  Status Register(const std::vector<engine::road::TargetKey>&) override { return {}; }
  void Report(const engine::road::TargetKey&, std::string_view, std::optional<Error>) override {}
  void ReportRoute(const engine::road::TargetKey&, std::string_view) override {}
};

// Answers the admission checks of SendViaRelay with fixed values that let the clip pass, and gives
// every run the same client, so connection set-up is not part of each sample.
class Port final : public SendPort {
 public:
  std::shared_ptr<relayclient::Client> client;
  bool PeerAuthorized(const std::string&) override { return true; }
  EngineState State() override {
    // Admission refuses a lifecycle other than "running" and a runtime of "suspended"; both sync
    // switches on the next line must be on as well.
    EngineState s{"running", "active", {}};
    s.settings.sync.enabled = s.settings.sync.relay.enabled = true;
    s.settings.sync.cross_network_file_max_bytes = int64_t{100} << 20;
    s.settings.limits.max_total_bytes = int64_t{100} << 20;
    // 25 MiB of content is more than 25 MiB sealed: the default limit.
    s.settings.sync.relay.max_bytes = int64_t{100} << 20;
    return s;
  }
  std::shared_ptr<relayclient::Client> OutboundClient(const store::RelayRoute&) override { return client; }
};

}  // namespace

int main() {
  relayclient::testrelay::Options opts;
  opts.preissue_grants = true;
  relayclient::testrelay::Relay relay(opts);
  auto owner = *identity::Identity::FromSeed(std::vector<uint8_t>(32, 1));
  auto sender = *identity::Identity::FromSeed(std::vector<uint8_t>(32, 2));
  relaycrypto::IdentitySigner owner_signer(owner), sender_signer(sender);
  relayclient::Config cfg;
  cfg.base_url = relay.Origin();
  cfg.allow_loopback_storage = true;
  auto client = *relayclient::Client::New(cfg);
  auto ctx = runtime::Context::Background();
  const std::string mailbox = *relaycrypto::DeriveMailboxID(relay.Origin(), owner.Public());
  const std::string token = *relaycrypto::NewDeliveryToken();
  // Has to come before the first run: the relay learns the token's hash here, and the transfers
  // created later present the token itself.
  if (!client->RegisterSender(ctx, &owner_signer, mailbox, relaycrypto::TokenHash(token), 0)) return 1;
  Port port;
  port.client = client;
  NullHost host;

  std::string bytes(static_cast<size_t>(kClip), '\0');
  // Gives varying content instead of one repeated byte: indexes 0, 1, 2 and 3 become 0, 16, 32 and
  // 49.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  engine::road::PartRec part;
  part.desc.kind = "file";
  part.desc.name = "clip.bin";
  part.desc.size = kClip;
  part.data = shared;

  // Shared by both workloads, so no two runs use the same transfer id. The id is the counter as 32
  // hex digits, which with the terminator fills the 33-byte buffer.
  int run = 0;
  const auto send = [&] {
    RelayPlan p;
    p.peer_id = owner.DeviceID();
    p.peer_pk = owner.Public();
    p.effective_max = int64_t{100} << 20;
    p.route.MailboxID = mailbox;
    p.route.DeliveryToken = token;
    // Copies the part record, whose data is a shared pointer, so the 25 MiB themselves are not
    // copied inside the timed run.
    p.view.parts = {part};
    p.view.total = kClip;
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++run);
    p.view.id = id;
    p.view.hash = std::string(64, 'a');
    // Built last because it reads the view's id, parts and hash set above.
    p.clip = WireClipOf(p.view, sender.DeviceID());
    SendDeps d;
    d.seal.signer = &sender_signer;
    auto out = SendViaRelay(ctx, host, runtime::SystemClock().Now(), std::move(p), port, d);
    // A send that failed or ended at another stage would give a meaningless time, so the benchmark
    // stops instead of counting it.
    if (out.error || out.stage != "relay_stored") {
      std::fprintf(stderr, "send: %s\n", out.error ? out.error->Text().c_str() : out.stage.c_str());
      std::abort();
    }
    (void)client->DeleteTransferAsOwner(ctx, &owner_signer, mailbox, id);
  };

  // The floor: the same chunk count, sealed once up front, put and
  // committed by three threads through a transfer of the same shape.
  const int64_t count = (kClip + 4096 + (int64_t{1} << 20) - 1) >> 20;
  // The 4096 extra bytes push the count past the clip's own 25 chunks: 26,214,400 + 4,096 +
  // 1,048,575, shifted right by 20, is 26. Each buffer is 1 MiB plus 16 bytes, matching
  // total_ciphertext_bytes below.
  std::vector<std::vector<uint8_t>> chunks(static_cast<size_t>(count), std::vector<uint8_t>((1 << 20) + 16, 7));
  const auto floor = [&] {
    RelayPlan p;
    p.peer_id = owner.DeviceID();
    p.peer_pk = owner.Public();
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++run);
    relaycrypto::EnvelopeSealInput in;
    in.origin = relay.Origin();
    in.transfer_id = id;
    in.recipient_public_key = owner.Public();
    in.created_ms = runtime::SystemClock().NowMs();
    in.expires_ms = in.created_ms + kEnvelopeLifetimeMs;
    in.chunk_size = 1 << 20;
    in.total_chunks = count;
    in.total_ciphertext_bytes = count * ((1 << 20) + 16);
    in.chunk_hashes.resize(static_cast<size_t>(count));
    in.content_key = std::vector<uint8_t>(32, 3);
    auto env = relaycrypto::SealEnvelope(&sender_signer, in);
    if (!env) {
      std::fprintf(stderr, "envelope: %s\n", env.error().Text().c_str());
      std::abort();
    }
    auto made = client->CreateTransfer(ctx, mailbox, token, nullptr, *env);
    if (!made) {
      std::fprintf(stderr, "create: %s\n", made.error().Text().c_str());
      std::abort();
    }
    auto created = *made;
    std::atomic<int64_t> next{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < 3; ++w) {
      ts.emplace_back([&] {
        // The shared counter hands each index to one thread; a thread ends when it draws 26 or
        // more.
        for (int64_t i = next++; i < count; i = next++) {
          // Stays null when the relay issued no grant for this index, and PutChunk is then called
          // without one.
          const relayclient::ChunkUploadGrant* g = nullptr;
          for (const auto& u : created.upload_urls) {
            if (u.index == i) g = &u;
          }
          if (!client->PutChunk(ctx, mailbox, token, id, i, chunks[static_cast<size_t>(i)], g)) std::abort();
          if (!client->CommitChunk(ctx, mailbox, token, id, i)) std::abort();
        }
      });
    }
    // The threads use this run's locals by reference, so they must end before the transfer is
    // deleted and the scope closes.
    for (auto& t : ts) t.join();
    (void)client->DeleteTransferAsOwner(ctx, &owner_signer, mailbox, id);
  };

  // Measured first because the send's row is printed relative to it.
  const double floor_ms = MedianMs(floor);
  const double send_ms = MedianMs(send);
  Print("floor_presealed_put_commit_3_threads", floor_ms, 0);
  Print("relay_send_25mib_file_seal_and_upload", send_ms, floor_ms);
  return 0;
}
