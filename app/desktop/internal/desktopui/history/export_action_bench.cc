// export_action_bench: one large history part exported to disk beside a
// plain copy of the same bytes, one JSON object a line:
//
//   export_plain_copy_ms   the floor: the stream read in 1 MiB blocks and
//                          written to a file, then flushed (the same
//                          durability the export gives)
//   export_write_ms        writeExportedHistoryPart of the same stream
//   export_speed_ratio     floor time / export time (goal >= 0.8)
//   export_rss_growth_mb   peak resident memory during the export above
//                          what the process held before (goal <= 8)
//
// The source makes its bytes in memory, so the disk is the only cost both
// sides share. Usage: export_action_bench [--mib N] [--rounds N] [--dir D];
// the scratch directory (under $TMPDIR or /tmp by default) is removed on
// every way out, a signal included.
#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/desktop/internal/desktopui/history/export_action.h"
#include "internal/benchstat/stats.h"

namespace {

using namespace kivo;

constexpr size_t kBlock = 1 << 20;

// A part of `total` bytes cut from one 1 MiB pattern block.
class memoryBody : public api::Response {
 public:
  memoryBody(int64_t total, const std::string& block) : total_(total), block_(block) {
    status_ = 200;
    content_length_ = total;
  }
  Result<size_t> Read(char* dst, size_t n) override {
    size_t got = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), total_ - pos_));
    size_t off = static_cast<size_t>(pos_ % static_cast<int64_t>(block_.size()));
    got = std::min(got, block_.size() - off);
    std::memcpy(dst, block_.data() + off, got);
    pos_ += static_cast<int64_t>(got);
    return got;
  }
  std::optional<std::string> Trailer(std::string_view) const override { return std::nullopt; }
  void Close() override {}

 private:
  int64_t total_, pos_ = 0;
  const std::string& block_;
};

// The scratch directory, removed by the guard or, on a signal, by the
// handler (unlink and rmdir are safe there).
char g_dir[512];
char g_files[3][600];

void removeScratch() {
  for (const char* f : g_files) {
    if (f[0]) ::unlink(f);
  }
  if (g_dir[0]) {
    // An interrupted export leaves its hidden temporary file: clear all.
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
}

// Empties and removes the scratch directory with system calls only (the
// interrupted export's hidden temporary file has a name nobody knows).
void onSignal(int sig) {
  int dir = ::open(g_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buf + off);
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) ::unlinkat(dir, d->d_name, 0);
        off += d->d_reclen;
      }
    }
    ::close(dir);
  }
  ::rmdir(g_dir);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct scratchGuard {
  ~scratchGuard() { removeScratch(); }
};

long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

double plainCopy(const std::string& path, int64_t total, const std::string& block) {
  auto t0 = std::chrono::steady_clock::now();
  memoryBody body(total, block);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  std::unique_ptr<char[]> buf(new char[kBlock]);
  for (;;) {
    size_t have = 0;
    while (have < kBlock) {
      auto n = body.Read(buf.get() + have, kBlock - have);
      if (!n || *n == 0) break;
      have += *n;
    }
    if (have == 0) break;
    for (size_t off = 0; off < have;) {
      ssize_t w = ::write(fd, buf.get() + off, have - off);
      if (w <= 0) {
        std::perror("write");
        std::exit(1);
      }
      off += static_cast<size_t>(w);
    }
  }
  ::fsync(fd);
  ::close(fd);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  int rounds = 2;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::atoll(argv[i + 1]);
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--dir") base = argv[i + 1];
  }
  std::string tmpl = base + "/kivo-export-bench-XXXXXX";
  if (tmpl.size() >= sizeof g_dir || !::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::snprintf(g_dir, sizeof g_dir, "%s", tmpl.c_str());
  scratchGuard guard;
  std::snprintf(g_files[0], sizeof g_files[0], "%s/plain.bin", g_dir);
  std::snprintf(g_files[1], sizeof g_files[1], "%s/export.bin", g_dir);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, onSignal);

  const int64_t total = mib << 20;
  std::string block(kBlock, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);

  desktopui::historyContentReader reader = [&](const runtime::Context&, const std::string&,
                                               int) -> Result<api::ContentStream> {
    api::ContentStream c;
    c.size = total;
    c.body = std::make_unique<memoryBody>(total, block);
    return c;
  };

  std::vector<double> floor, exported;
  long growthKB = 0;
  auto runFloor = [&] {
    floor.push_back(plainCopy(g_files[0], total, block));
    ::unlink(g_files[0]);
  };
  auto runExport = [&]() -> bool {
    long before = statusKB("VmRSS:");
    // Resets the peak (VmHWM) to the current resident size.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    auto t0 = std::chrono::steady_clock::now();
    Status st = desktopui::writeExportedHistoryPart(runtime::Context::Background(), reader, "bench", 0, g_files[1]);
    exported.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!st) {
      std::fprintf(stderr, "export: %s\n", st.error().Text().c_str());
      return false;
    }
    growthKB = std::max(growthKB, statusKB("VmHWM:") - before);
    ::unlink(g_files[1]);
    return true;
  };
  // Each side goes first in every other round, so neither always meets the
  // disk still busy with the other's deleted file.
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) runFloor();
    if (!runExport()) return 1;
    if (r % 2 == 1) runFloor();
  }
  double f = *std::min_element(floor.begin(), floor.end());
  double e = *std::min_element(exported.begin(), exported.end());
  benchstat::PrintValue("export_plain_copy_ms", total, "ms", f, 1);
  benchstat::PrintValue("export_write_ms", total, "ms", e, 1);
  benchstat::PrintValue("export_speed_ratio", total, "ratio", f / e, 3);
  benchstat::PrintValue("export_rss_growth_mb", total, "mb", static_cast<double>(growthKB) / 1024.0, 2);
  return 0;
}
