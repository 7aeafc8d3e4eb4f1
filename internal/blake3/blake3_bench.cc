// BLAKE3 benchmark. Writes one file of random bytes (1 GiB by default) and
// hashes it, round after round, three ways in the same run:
//   blake3.hash_file          this package, one thread, over the mapped file;
//   blake3.floor_b3sum_1t     the floor: `b3sum --num-threads 1` on the file
//                             (it maps the file too; its process start is
//                             included, a few milliseconds);
//   blake3.floor_sha256       SHA-256 (OpenSSL) over the same mapping, for
//                             scale;
// then blake3.ratio_to_b3sum: the median rate of ours over b3sum's.
// Every line carries the median time and "mb_per_second" (10^6 bytes).
// Usage: blake3_bench [--mib N] [--rounds N] [--dir D]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/benchstat/stats.h"
#include "internal/blake3/blake3.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace {

using namespace kivo;

double Ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

void PrintRun(const char* name, int64_t bytes, const std::vector<double>& ms) {
  double med = benchstat::Percentile(ms, 0.5);
  std::printf("{\"name\": \"%s\", \"items\": %lld, \"median_ms\": %.6g, \"mb_per_second\": %.1f}\n", name,
              static_cast<long long>(bytes), med, static_cast<double>(bytes) / 1e3 / med);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  int rounds = 5;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const int64_t bytes = mib << 20;
  std::string path = dir + "/blake3-bench-" + std::to_string(::getpid()) + ".bin";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, bytes) != 0) {
    std::perror("blake3_bench: creating the input file");
    return 1;
  }
  auto* map = static_cast<uint8_t*>(::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED,
                                           fd, 0));
  if (map == MAP_FAILED) {
    std::perror("blake3_bench: mmap");
    ::unlink(path.c_str());
    return 1;
  }
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t i = 0; i < bytes; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(map + i, &x, 8);
  }
  ::msync(map, static_cast<size_t>(bytes), MS_SYNC);
  const std::span<const uint8_t> data(map, static_cast<size_t>(bytes));

  std::string ours_hex;
  std::string theirs;
  std::vector<double> ours, b3, sha;
  for (int r = 0; r < rounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    blake3::Hasher h;
    h.Update(data);
    ours_hex = blake3::Hex(h.Finalize());
    ours.push_back(Ms(t0));

    t0 = std::chrono::steady_clock::now();
    theirs = Shell("b3sum --num-threads 1 --no-names " + path);
    b3.push_back(Ms(t0));

    t0 = std::chrono::steady_clock::now();
    auto d = cryptoutil::Sha256(data);
    sha.push_back(Ms(t0));
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) std::fputc(' ', stderr);  // keep the work
  }
  ::munmap(map, static_cast<size_t>(bytes));
  ::close(fd);
  ::unlink(path.c_str());
  if (theirs.substr(0, 64) != ours_hex) {
    std::fprintf(stderr, "blake3_bench: digest differs from b3sum (%s vs %s)\n", ours_hex.c_str(), theirs.c_str());
    return 1;
  }
  std::printf("{\"name\": \"blake3.kernel\", \"items\": 1, \"kernel\": \"%.*s\"}\n",
              static_cast<int>(blake3::Kernel().size()), blake3::Kernel().data());
  PrintRun("blake3.floor_b3sum_1t", bytes, b3);
  PrintRun("blake3.floor_sha256", bytes, sha);
  PrintRun("blake3.hash_file", bytes, ours);
  benchstat::PrintValue("blake3.ratio_to_b3sum", bytes, "ratio",
                        benchstat::Percentile(b3, 0.5) / benchstat::Percentile(ours, 0.5), 3);
  return 0;
}
