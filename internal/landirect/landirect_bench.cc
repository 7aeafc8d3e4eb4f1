// LAN direct end-to-end benchmark on this machine's loopback: a sender
// endpoint serves files from a source directory, a receiver endpoint dials
// it (four pinned TLS 1.3 connections, HTTP/2) and pulls the payload into
// a destination directory, staging, verifying and publishing it. Lines:
//   landirect.floor_copy_large   the floor: the same file copied by this
//                                process through a 512 KiB buffer with one
//                                flush, source to destination file system
//                                (--dir, default /tmp);
//   landirect.pull_large         one large file (--mib, default 2048);
//   landirect.floor_copy_large_mem, landirect.pull_large_mem,
//   landirect.ratio_large_mem    the same on a memory file system (--mem-dir,
//                                default /dev/shm; "none" skips it, and so
//                                does too little room there): a disk slower
//                                than the transport hides the transport's
//                                own rate behind its floor, memory shows it;
//   landirect.floor_copy_small   the floor for small files: --files files
//                                of 4 KB copied one by one with a flush each;
//   landirect.pull_small         the same files pulled (batches of 256);
//   landirect.ratio_large / _small  our rate over the floor's;
//   landirect.rss_growth_mib     growth of the process's peak RSS during
//                                a large pull, the larger of the disk and
//                                memory runs (sender and receiver share
//                                the process, so this bounds the receiver's);
//   landirect.cpu_large          CPU time (user and system, both sides) of
//                                the large pull per GB: on a machine shared
//                                with other work the rate follows it;
//                                landirect.cpu_large_mem the same in memory.
// Every line carries the median over --rounds (default 3).
// Usage: landirect_bench [--mib N] [--files N] [--rounds N] [--dir D] [--mem-dir D]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "internal/benchstat/stats.h"
#include "internal/landirect/client.h"
#include "internal/landirect/payload_handler.h"
#include "internal/landirect/pull.h"

namespace {

using namespace kivo;
using namespace kivo::landirect;
namespace fs = std::filesystem;

class DiskFile : public ReadAtCloser {
 public:
  explicit DiskFile(int fd) : fd_(fd) {}
  ~DiskFile() override { ::close(fd_); }
  Result<size_t> ReadAt(std::span<uint8_t> out, int64_t off) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, off + static_cast<int64_t>(done));
      if (n < 0) return Fail(Error::New("read"));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

double Ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double CpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

int64_t PeakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void WriteRandom(const std::string& path, int64_t bytes, uint64_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<uint64_t> buf(1 << 17);
  for (int64_t done = 0; done < bytes;) {
    for (auto& w : buf) seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17, w = seed;
    size_t n = static_cast<size_t>(std::min<int64_t>(bytes - done, static_cast<int64_t>(buf.size() * 8)));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += static_cast<int64_t>(n);
  }
  ::close(fd);
}

double CopyFloor(const std::vector<std::string>& files, const std::string& src, const std::string& dst) {
  fs::remove_all(dst);
  fs::create_directories(dst);
  std::vector<uint8_t> buf(512 << 10);
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    int in = ::open((src + "/" + f).c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((dst + "/" + fs::path(f).filename().string()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0) {
      if (::write(out, buf.data(), static_cast<size_t>(n)) != n) std::abort();
    }
    ::fdatasync(out);
    ::close(in);
    ::close(out);
  }
  double ms = Ms(t0);
  fs::remove_all(dst);
  return ms;
}

// Serves the source entries from `src` and pulls them into `dst` once.
// `cpu_ms`, when set, receives the CPU time the pull took (setup and
// removal of the result left out).
double PullOnce(const std::vector<Entry>& entries, const std::string& src, const std::string& dst,
                const std::string& state, int round, double* cpu_ms = nullptr) {
  fs::remove_all(dst);
  fs::create_directories(dst);
  runtime::Clock& clock = runtime::SystemClock();
  EndpointOptions opts{.prefixes = [] { return std::vector<Prefix>{*Prefix::ForTest("127.0.0.1/8")}; },
                       .clock = &clock};
  auto sender = std::move(*Endpoint::New(opts));
  auto receiver = std::move(*Endpoint::New(opts));
  char id[33];
  std::snprintf(id, sizeof id, "%032x", round + 1);
  Secret tok;
  tok.fill(static_cast<uint8_t>(round + 1));
  std::string token = EncodeLANSecret(tok);
  std::map<uint32_t, std::string> paths;
  Destination dest{.peer_id = "bench", .directory = dst, .state_dir = state};
  for (const auto& e : entries) {
    paths[e.id] = src + "/" + e.path;
    dest.entry_count++;
    if (!e.directory) {
      dest.file_count++;
      dest.total_bytes += e.size;
    }
  }
  Source s;
  s.entries = entries;
  s.open = [&](const runtime::Context&, uint32_t fid) -> Result<std::unique_ptr<ReadAtCloser>> {
    int fd = ::open(paths.at(fid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::New("open"));
    return std::unique_ptr<ReadAtCloser>(std::make_unique<DiskFile>(fd));
  };
  s.verify = [](const runtime::Context&, uint32_t) -> Status { return Ok(); };
  auto handler = std::move(*NewHandler(id, token, std::move(s)));
  auto bg = runtime::Context::Background();
  double cpu0 = CpuMs();
  auto t0 = std::chrono::steady_clock::now();
  auto served = std::async(std::launch::async, [&] { return Serve(*sender, bg, receiver->Fingerprint(), id, token, handler.get()); });
  auto client = Dial(*receiver, bg, sender->Addrs(), sender->Fingerprint());
  if (!client) {
    std::fprintf(stderr, "landirect_bench: dial: %s\n", client.error().Text().c_str());
    std::exit(1);
  }
  auto roots = Pull(bg, client->get(), id, token, nullptr, dest);
  double ms = Ms(t0);
  if (!roots) {
    std::fprintf(stderr, "landirect_bench: pull: %s\n", roots.error().Text().c_str());
    std::exit(1);
  }
  (*client)->Close();
  served.wait();
  if (cpu_ms != nullptr) *cpu_ms = CpuMs() - cpu0;
  fs::remove_all(dst);
  return ms;
}

void Print(const char* name, int64_t items, double bytes, const std::vector<double>& ms) {
  double med = benchstat::Percentile(ms, 0.5);
  std::printf("{\"name\": \"%s\", \"items\": %lld, \"median_ms\": %.6g, \"mb_per_second\": %.1f, \"per_second\": %.1f}\n",
              name, static_cast<long long>(items), med, bytes / 1e3 / med, static_cast<double>(items) * 1e3 / med);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int64_t mib = 2048;
  int files = 10000, rounds = 3;
  std::string base = "/tmp", mem_base = "/dev/shm";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--mem-dir") == 0) mem_base = argv[i + 1];
  }
  std::string root = base + "/landirect-bench-" + std::to_string(::getpid());
  std::string src = root + "/src", dst = root + "/dst", state = root + "/state";
  fs::create_directories(src + "/small");

  const int64_t big = mib << 20;
  WriteRandom(src + "/big.bin", big, 0x9E3779B97F4A7C15ull);
  std::vector<Entry> large = {{1, "big.bin", big, 1, 0644, false}};
  // The memory run needs the source, the copy or the pulled file, and the
  // pull's free-space reserve (1 GiB) with some to spare.
  std::string mem_root;
  if (struct statvfs v{}; mem_base != "none" && ::statvfs(mem_base.c_str(), &v) == 0 &&
                          static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize) > 2 * big + (int64_t{2} << 30)) {
    mem_root = mem_base + "/landirect-bench-" + std::to_string(::getpid());
    fs::create_directories(mem_root + "/src");
    WriteRandom(mem_root + "/src/big.bin", big, 0x9E3779B97F4A7C15ull);
  } else if (mem_base != "none") {
    std::fprintf(stderr, "landirect_bench: no memory run (%s has too little room)\n", mem_base.c_str());
  }
  std::vector<Entry> small = {{1, "small", 0, 0, 0, true}};
  std::vector<std::string> small_names;
  for (int i = 0; i < files; i++) {
    std::string name = "small/f" + std::to_string(100000 + i);
    WriteRandom(src + "/" + name, 4000, static_cast<uint64_t>(i) + 1);
    small.push_back({static_cast<uint32_t>(i + 2), name, 4000, 1, 0644, false});
    small_names.push_back(name);
  }

  std::vector<double> floor_l, pull_l, floor_s, pull_s, cpu_l, floor_m, pull_m, cpu_m;
  int64_t rss_growth = 0;
  for (int r = 0; r < rounds; r++) {
    floor_l.push_back(CopyFloor({"big.bin"}, src, dst));
    ResetPeakRss();
    int64_t before = PeakRssKiB();
    double cpu = 0;
    pull_l.push_back(PullOnce(large, src, dst, state, 2 * r, &cpu));
    cpu_l.push_back(cpu);
    rss_growth = std::max(rss_growth, PeakRssKiB() - before);
    if (!mem_root.empty()) {
      floor_m.push_back(CopyFloor({"big.bin"}, mem_root + "/src", mem_root + "/dst"));
      ResetPeakRss();
      before = PeakRssKiB();
      pull_m.push_back(PullOnce(large, mem_root + "/src", mem_root + "/dst", mem_root + "/state", 2 * r, &cpu));
      cpu_m.push_back(cpu);
      rss_growth = std::max(rss_growth, PeakRssKiB() - before);
    }
    floor_s.push_back(CopyFloor(small_names, src, dst));
    pull_s.push_back(PullOnce(small, src, dst, state, 2 * r + 1));
  }
  fs::remove_all(root);
  if (!mem_root.empty()) fs::remove_all(mem_root);
  Print("landirect.floor_copy_large", 1, static_cast<double>(big), floor_l);
  Print("landirect.pull_large", 1, static_cast<double>(big), pull_l);
  if (!mem_root.empty()) {
    Print("landirect.floor_copy_large_mem", 1, static_cast<double>(big), floor_m);
    Print("landirect.pull_large_mem", 1, static_cast<double>(big), pull_m);
  }
  Print("landirect.floor_copy_small", files, files * 4000.0, floor_s);
  Print("landirect.pull_small", files, files * 4000.0, pull_s);
  benchstat::PrintValue("landirect.ratio_large", 1, "ratio",
                        benchstat::Percentile(floor_l, 0.5) / benchstat::Percentile(pull_l, 0.5), 3);
  if (!mem_root.empty()) {
    benchstat::PrintValue("landirect.ratio_large_mem", 1, "ratio",
                          benchstat::Percentile(floor_m, 0.5) / benchstat::Percentile(pull_m, 0.5), 3);
  }
  benchstat::PrintValue("landirect.ratio_small", files, "ratio",
                        benchstat::Percentile(floor_s, 0.5) / benchstat::Percentile(pull_s, 0.5), 3);
  benchstat::PrintValue("landirect.cpu_large", 1, "cpu_ms_per_gb",
                        benchstat::Percentile(cpu_l, 0.5) / (static_cast<double>(big) / 1e9), 1);
  if (!mem_root.empty()) {
    benchstat::PrintValue("landirect.cpu_large_mem", 1, "cpu_ms_per_gb",
                          benchstat::Percentile(cpu_m, 0.5) / (static_cast<double>(big) / 1e9), 1);
  }
  benchstat::PrintValue("landirect.rss_growth_mib", 1, "mib", static_cast<double>(rss_growth) / 1024.0, 1);
  return 0;
}
