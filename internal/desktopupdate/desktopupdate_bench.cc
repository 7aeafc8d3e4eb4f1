// Verification of a 200 MiB update archive beside its floors, in one run:
//   - staging and verifying (copy into the private staging file while
//     hashing, size, SHA-256 and the Ed25519 signature), from a file in the
//     temporary directory (tmpfs when TMPDIR points at one);
//   - the release identity check on the staged archive (the gzip-compressed
//     tar streamed to its end);
//   - floors: `sha256sum` of the same file, and an in-process SHA-256 read
//     of it (what any verification must at least do).
// One JSON object per line: name, items (bytes), median_ms and p99_ms; the
// last lines give ratio_to_floor (floor median / our median) for each floor.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/benchstat/stats.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/desktopupdate/desktopupdate.h"
#include "internal/encoding/encoding.h"

namespace {

using namespace kivo;

constexpr int64_t kPayload = 200LL << 20;

void TarHeader(gzFile gz, const std::string& name, int64_t size) {
  char h[512] = {};
  std::memcpy(h, name.data(), name.size());
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar\0" "00", 8);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  gzwrite(gz, h, 512);
}

// A gzip-compressed tar whose payload does not compress, so the archive
// itself is about 200 MiB.
std::string MakeArchive(const std::string& dir) {
  std::string path = dir + "/bench-archive.tar.gz";
  gzFile gz = gzopen(path.c_str(), "wb1");
  std::string id = R"({"product":"desktop","version":"2.4.1","target":"linux-amd64","build_number":7})";
  TarHeader(gz, "kivo/release-identity.json", static_cast<int64_t>(id.size()));
  std::string block = id;
  block.resize(512, '\0');
  gzwrite(gz, block.data(), 512);
  TarHeader(gz, "kivo/bin/kivo-desktop", kPayload);
  std::vector<unsigned char> buf(1 << 20);
  for (int64_t done = 0; done < kPayload; done += static_cast<int64_t>(buf.size())) {
    randombytes_buf(buf.data(), buf.size());
    gzwrite(gz, buf.data(), static_cast<unsigned>(buf.size()));
  }
  std::vector<char> zeros(1024, 0);
  gzwrite(gz, zeros.data(), 1024);
  gzclose(gz);
  return path;
}

cryptoutil::Digest HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  cryptoutil::Sha256Stream h;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    h.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.Finish();
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  const char* t = std::getenv("TMPDIR");
  std::string root = t != nullptr && *t != '\0' ? t : "/tmp";
  std::string dir = root + "/kivo-update-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::string path = MakeArchive(dir);
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));

  unsigned char pub[crypto_sign_PUBLICKEYBYTES], sec[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pub, sec);
  auto digest = HashFile(path);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, digest.data(), digest.size(), sec);
  desktopupdate::Artifact art;
  art.size = size;
  art.sha256 = encoding::HexEncode(std::span<const uint8_t>(digest));
  art.signature = encoding::Base64StdEncode(std::span<const uint8_t>(sig, sizeof sig));
  std::string key = encoding::Base64StdEncode(std::span<const uint8_t>(pub, sizeof pub));

  constexpr int kReps = 5;
  std::string cmd = "sha256sum '" + path + "' > /dev/null";
  auto floor_tool = benchstat::Measure(kReps, [&] {
    if (std::system(cmd.c_str()) != 0) std::abort();
  });
  benchstat::PrintLatency("floor_sha256sum", size, floor_tool);
  auto floor_hash = benchstat::Measure(kReps, [&] { (void)HashFile(path); });
  benchstat::PrintLatency("floor_sha256_in_process", size, floor_hash);

  auto verify = benchstat::Measure(kReps, [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto file = desktopupdate::CopyVerified(
        [fd](std::span<char> out) -> Result<size_t> {
          ssize_t n = ::read(fd, out.data(), out.size());
          if (n < 0) return Fail(Error::New("read"));
          return static_cast<size_t>(n);
        },
        key, art, dir);
    ::close(fd);
    if (!file) {
      std::fprintf(stderr, "verification failed: %s\n", file.error().Text().c_str());
      std::abort();
    }
  });
  benchstat::PrintLatency("stage_and_verify", size, verify);

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto staged = desktopupdate::CopyVerified(
      [fd](std::span<char> out) -> Result<size_t> {
        ssize_t n = ::read(fd, out.data(), out.size());
        if (n < 0) return Fail(Error::New("read"));
        return static_cast<size_t>(n);
      },
      key, art, dir);
  ::close(fd);
  if (!staged) std::abort();
  auto identity = benchstat::Measure(kReps, [&] {
    if (!desktopupdate::CheckReleaseIdentity(**staged, "2.4.1", 7, "linux-amd64")) std::abort();
  });
  benchstat::PrintLatency("release_identity_check", size, identity);
  staged->reset();

  double total = verify.median_ms + identity.median_ms;
  benchstat::PrintValue("verify_total_median_ms", size, "median_ms", total, 1);
  benchstat::PrintValue("stage_and_verify_vs_sha256sum", size, "ratio_to_floor",
                        floor_tool.median_ms / verify.median_ms, 3);
  benchstat::PrintValue("stage_and_verify_vs_in_process_sha256", size, "ratio_to_floor",
                        floor_hash.median_ms / verify.median_ms, 3);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
