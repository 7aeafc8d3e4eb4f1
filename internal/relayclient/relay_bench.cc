// Relay crypto and transfer figures beside their floors, measured in the
// same run:
//   - sealing and opening 1 MiB chunks (AES-256-GCM under the transfer's
//     HKDF keys, with the SHA-256 of every sealed chunk) against bare
//     OpenSSL AES-256-GCM on the same buffers, and against bare AES-GCM
//     plus SHA-256 (what the format must compute in any implementation);
//   - a 25 MiB clip sealed, uploaded to the test relay on loopback,
//     downloaded and opened, chunk by chunk, against moving the same bytes
//     unsealed through the same relay; with the growth of the client's
//     resident memory (the relay runs in a child process, so its copy of
//     the transfer is not counted).
// One JSON object per line: name, items (bytes per run), median_ms,
// mb_per_second, and ratio_to_floor (floor time / our time) where a floor
// applies.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/identity/identity.h"
#include "internal/relaycrypto/chunk_cipher.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relayclient/client.h"
#include "internal/relayclient/testrelay/test_relay.h"

using namespace kivo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr int kChunks = 64;
constexpr int kRuns = 11;

double MedianMs(const std::function<void()>& run, int runs = kRuns) {
  std::vector<double> ms;
  run();  // warm-up
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void Print(const char* name, double bytes, double median_ms, double floor_ms) {
  std::printf("{\"name\":\"%s\",\"items\":%.0f,\"median_ms\":%.3f,\"mb_per_second\":%.1f", name, bytes, median_ms,
              bytes / (1 << 20) / (median_ms / 1000));
  if (floor_ms > 0) std::printf(",\"ratio_to_floor\":%.3f", floor_ms / median_ms);
  std::printf("}\n");
  std::fflush(stdout);
}

void BareGcm(const std::vector<std::vector<uint8_t>>& in, std::vector<std::vector<uint8_t>>& out, bool hash) {
  static const uint8_t key[32] = {1};
  uint8_t iv[12] = {0};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (size_t i = 0; i < in.size(); ++i) {
    iv[11] = static_cast<uint8_t>(i);
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, nullptr, &n, iv, 12);
    EVP_EncryptUpdate(ctx, out[i].data(), &n, in[i].data(), static_cast<int>(in[i].size()));
    EVP_EncryptFinal_ex(ctx, out[i].data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out[i].data() + in[i].size());
    if (hash) {
      volatile uint8_t sink = cryptoutil::Sha256(out[i])[0];
      (void)sink;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}

int64_t RssKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

void CryptoFigures() {
  std::vector<std::vector<uint8_t>> plain(kChunks, std::vector<uint8_t>(kChunk));
  for (auto& p : plain) {
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  }
  std::vector<std::vector<uint8_t>> sealed(kChunks, std::vector<uint8_t>(kChunk + 16));
  std::vector<relaycrypto::Hash32> hashes(kChunks);
  std::vector<uint8_t> cek(32, 9);
  std::string tid = "00112233445566778899aabbccddeeff";
  double bytes = static_cast<double>(kChunk) * kChunks;

  double floor_ms = MedianMs([&] { BareGcm(plain, sealed, false); });
  double floor_hash_ms = MedianMs([&] { BareGcm(plain, sealed, true); });
  double seal_ms = MedianMs([&] {
    auto c = *relaycrypto::ChunkCipher::New(cek, tid, "sender", "recipient", kChunks);
    for (int i = 0; i < kChunks; ++i) hashes[i] = *c.SealChunkInto(i, plain[i], sealed[i]);
  });
  double open_ms = MedianMs([&] {
    auto c = *relaycrypto::ChunkCipher::New(cek, tid, "sender", "recipient", kChunks);
    for (int i = 0; i < kChunks; ++i) {
      auto p = c.OpenChunk(i, sealed[i], hashes[i]);
      if (!p) std::abort();
    }
  });
  // The relay send seals with up to three workers; chunks are independent
  // and a ChunkCipher is shared between threads.
  double seal3_ms = MedianMs([&] {
    auto c = *relaycrypto::ChunkCipher::New(cek, tid, "sender", "recipient", kChunks);
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < kChunks; i += 3) hashes[i] = *c.SealChunkInto(i, plain[i], sealed[i]);
      });
    }
    for (auto& t : workers) t.join();
  });
  Print("floor_openssl_aes256gcm_1mib_chunks", bytes, floor_ms, 0);
  Print("floor_openssl_aes256gcm_plus_sha256", bytes, floor_hash_ms, 0);
  Print("relay_seal_chunks", bytes, seal_ms, floor_ms);
  Print("relay_open_chunks", bytes, open_ms, floor_ms);
  Print("relay_seal_chunks_3_workers", bytes, seal3_ms, floor_ms);
  std::printf("{\"name\":\"relay_seal_vs_gcm_plus_sha256\",\"items\":%.0f,\"ratio_to_floor\":%.3f}\n", bytes,
              floor_hash_ms / seal_ms);
  std::printf("{\"name\":\"relay_open_vs_gcm_plus_sha256\",\"items\":%.0f,\"ratio_to_floor\":%.3f}\n", bytes,
              floor_hash_ms / open_ms);
}

// The relay in a child process; returns its origin and pid.
std::pair<std::string, pid_t> StartRelayChild() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    relayclient::testrelay::Relay relay;
    std::string origin = relay.Origin() + "\n";
    if (write(fds[1], origin.data(), origin.size()) < 0) _exit(1);
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  char buf[128] = {0};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  std::string origin(buf, n > 0 ? static_cast<size_t>(n - 1) : 0);
  return {origin, pid};
}

void TransferFigures(const std::string& origin) {
  constexpr int64_t kClip = int64_t{25} << 20;
  auto geometry = *relaycrypto::ChunkParams(kClip);
  auto owner = *identity::Identity::FromSeed(std::vector<uint8_t>(32, 1));
  auto sender = *identity::Identity::FromSeed(std::vector<uint8_t>(32, 2));
  relaycrypto::IdentitySigner owner_signer(owner), sender_signer(sender);
  auto client = *relayclient::Client::New({.base_url = origin});
  auto ctx = runtime::Context::Background();
  std::string mailbox = *relaycrypto::DeriveMailboxID(origin, owner.Public());
  std::string token = *relaycrypto::NewDeliveryToken();
  if (!client->RegisterSender(ctx, &owner_signer, mailbox, relaycrypto::TokenHash(token), 0)) std::abort();

  auto chunk_plain = [&](int64_t i, std::vector<uint8_t>& buf) {
    int64_t n = std::min<int64_t>(geometry.chunk_size, kClip - i * geometry.chunk_size);
    buf.resize(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) buf[static_cast<size_t>(k)] = static_cast<uint8_t>((i * 131 + k) & 0xff);
  };
  int run = 0;
  auto sealed_transfer = [&] {
    char tid[33];
    std::snprintf(tid, sizeof tid, "%032x", ++run);
    std::vector<uint8_t> cek = cryptoutil::RandomBytes(32);
    auto cipher = *relaycrypto::ChunkCipher::New(cek, tid, sender.DeviceID(), owner.DeviceID(), geometry.total_chunks);
    relaycrypto::EnvelopeSealInput in{.origin = origin,
                                      .transfer_id = tid,
                                      .recipient_public_key = owner.Public(),
                                      .created_ms = runtime::SystemClock().NowMs(),
                                      .expires_ms = runtime::SystemClock().NowMs() + 600'000,
                                      .chunk_size = geometry.chunk_size,
                                      .total_chunks = geometry.total_chunks,
                                      .total_ciphertext_bytes = kClip + 16 * geometry.total_chunks,
                                      .content_key = cek};
    // The envelope needs every chunk's hash, and chunks go up only once the
    // transfer exists: seal twice would double the work, so the hashes are
    // taken in one sealing pass and each chunk is sealed again (the same
    // bytes, deterministic) as it is uploaded. Only one chunk is in memory.
    std::vector<uint8_t> plain, ct(static_cast<size_t>(geometry.chunk_size) + 16);
    for (int64_t i = 0; i < geometry.total_chunks; ++i) {
      chunk_plain(i, plain);
      ct.resize(plain.size() + 16);
      in.chunk_hashes.push_back(*cipher.SealChunkInto(i, plain, ct));
    }
    auto env = *relaycrypto::SealEnvelope(&sender_signer, in);
    if (!client->CreateTransfer(ctx, mailbox, token, nullptr, env)) std::abort();
    for (int64_t i = 0; i < geometry.total_chunks; ++i) {
      chunk_plain(i, plain);
      ct.resize(plain.size() + 16);
      (void)*cipher.SealChunkInto(i, plain, ct);
      if (!client->UploadChunk(ctx, mailbox, token, tid, i, ct, nullptr)) std::abort();
    }
    auto list = *client->ListTransfers(ctx, &owner_signer, mailbox);
    auto v = *relaycrypto::VerifyEnvelope(origin, owner.DeviceID(), sender.Public(), list.at(0).envelope,
                                          runtime::SystemClock().Now());
    auto opened_cek = *relaycrypto::OpenCEK(&owner_signer, origin, v);
    auto opener = *relaycrypto::ChunkCipher::New(opened_cek, tid, v.envelope.sender_id, v.envelope.recipient_id,
                                                 v.envelope.total_chunks);
    for (int64_t i = 0; i < geometry.total_chunks; ++i) {
      auto got = *client->DownloadChunk(ctx, &owner_signer, mailbox, tid, i, geometry.chunk_size + 16);
      auto p = opener.OpenChunk(i, got, v.chunk_hashes[static_cast<size_t>(i)]);
      if (!p) std::abort();
      chunk_plain(i, plain);
      if (*p != plain) std::abort();
    }
    if (!client->AckTransfer(ctx, &owner_signer, mailbox, tid)) std::abort();
  };
  auto bare_transfer = [&] {
    // The same bytes through the same relay's storage, unsealed, one chunk
    // at a time: the loopback HTTP floor.
    std::vector<uint8_t> plain;
    for (int64_t i = 0; i < geometry.total_chunks; ++i) {
      chunk_plain(i, plain);
      relayclient::Request put;
      put.method = "PUT";
      put.url = origin + "/storage/bare/" + std::to_string(i);
      put.body = std::make_shared<const std::vector<uint8_t>>(plain);
      if (!client->DoStorage(ctx, put, 4096)) std::abort();
    }
    for (int64_t i = 0; i < geometry.total_chunks; ++i) {
      relayclient::Request get;
      get.url = origin + "/storage/bare/" + std::to_string(i);
      if (!client->DoStorage(ctx, get, static_cast<size_t>(geometry.chunk_size))) std::abort();
    }
  };
  double floor_ms = MedianMs(bare_transfer, 5);
  // Resident memory: reset the peak after the warm-up run, then one run.
  sealed_transfer();
  int64_t rss0 = RssKb("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  sealed_transfer();
  int64_t hwm = RssKb("VmHWM:");
  double ms = MedianMs(sealed_transfer, 5);
  Print("floor_loopback_25mib_unsealed_put_get", static_cast<double>(kClip), floor_ms, 0);
  Print("relay_25mib_seal_upload_download_open", static_cast<double>(kClip), ms, floor_ms);
  std::printf("{\"name\":\"relay_25mib_rss_growth\",\"items\":%lld,\"rss_before_kib\":%lld,\"peak_kib\":%lld,"
              "\"growth_mib\":%.2f}\n",
              static_cast<long long>(kClip), static_cast<long long>(rss0), static_cast<long long>(hwm),
              static_cast<double>(hwm - rss0) / 1024);
}

}  // namespace

int main() {
  auto [origin, pid] = StartRelayChild();
  CryptoFigures();
  TransferFigures(origin);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return 0;
}
