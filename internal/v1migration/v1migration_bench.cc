// Import of a generated earlier-version profile. Prints JSON lines:
//   v1migration.import_clips_per_s  clips imported and verified per second by
//                                   the whole run (import pass, fresh engine,
//                                   verify pass), in a process of its own;
//   v1migration.import_peak_rss_mib that process's peak resident memory;
//   sqlite.floor_store_clips_per_s  the floor: bare SQLite storing the same
//                                   clips' bytes (one row each, 128 rows per
//                                   transaction, WAL) and reading them back.
// The profile: mixed clips (70% short inline text, 25% blobs of 4-64 KiB,
// 5% blobs of 256 KiB-1 MiB), legacy layout.
// Usage: v1migration_bench [--clips N] [--rounds R] [--dir DIR]
//        (default 20000 clips, 3 rounds, a fresh directory under /tmp)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "internal/benchstat/stats.h"
#include "internal/v1migration/profile_writer_for_tests.h"
#include "internal/v1migration/run.h"

namespace {

using namespace kivo;
using namespace kivo::v1migration;
using namespace kivo::v1migration::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Generated {
  int64_t clips = 0;
  int64_t bytes = 0;
  std::vector<ByteVec> contents;  // for the floor
};

Generated Generate(const std::string& root, int64_t clips, ProfileSpec& spec) {
  spec.Write(root);
  OldDatabase db(spec, root);
  db.Exec("BEGIN");
  std::mt19937_64 rng(42);
  Generated g;
  for (int64_t i = 0; i < clips; ++i) {
    std::string id = "e" + std::to_string(1'000'000 + i);
    db.Entry(id, 1'700'000'000'000 + i);
    int kind = int(rng() % 100);
    size_t size = kind < 70 ? 50 + rng() % 450 : kind < 95 ? 4096 + rng() % (60 * 1024) : (256 << 10) + rng() % (768 << 10);
    ByteVec content(size);
    for (auto& c : content) c = uint8_t('a' + rng() % 26);
    if (kind < 70) {
      db.Inline(id, "r1", "text/plain", content);
    } else {
      db.BlobRep(id, "r1", "text/plain", db.Blob("blob-" + id, content, 1), int64_t(size));
    }
    g.bytes += int64_t(size);
    g.contents.push_back(std::move(content));
    if (i % 1000 == 999) {
      db.Exec("COMMIT");
      db.Exec("BEGIN");
    }
  }
  db.Exec("COMMIT");
  g.clips = clips;
  return g;
}

// The import alone, in this (fresh) process: prints "<seconds> <status> <verified> <maxrss_kib>".
int ImportOnly(const std::string& source, const std::string& target, const std::string& pass) {
  auto t0 = Clock::now();
  auto src = Source::Open(runtime::Context::Background(), source, kDefaultKeyringService, Bytes(pass), {});
  if (!src) {
    std::fprintf(stderr, "open: %s\n", src.error().Text().c_str());
    return 1;
  }
  auto r = Run(**src, runtime::Context::Background(), target, false, {});
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r.error) {
    std::fprintf(stderr, "run: %s\n", r.error.error().Text().c_str());
    return 1;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%.6f %s %lld %ld\n", s, r.report.status.c_str(), static_cast<long long>(r.report.verified), ru.ru_maxrss);
  return 0;
}

double Floor(const std::string& dir, const Generated& g) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/floor.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)",
               nullptr, nullptr, nullptr);
  auto t0 = Clock::now();
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(b) VALUES(?)", -1, &ins, nullptr);
  for (size_t i = 0; i < g.contents.size(); ++i) {
    if (i % 128 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(ins, 1, g.contents[i].data(), int(g.contents[i].size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    if (i % 128 == 127 || i + 1 == g.contents.size()) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(ins);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT b FROM t", -1, &sel, nullptr);
  uint64_t sum = 0;
  while (sqlite3_step(sel) == SQLITE_ROW) sum += uint64_t(sqlite3_column_bytes(sel, 0));
  sqlite3_finalize(sel);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_close(db);
  if (sum != uint64_t(g.bytes)) std::fprintf(stderr, "floor read back %llu of %lld bytes\n", (unsigned long long)sum, (long long)g.bytes);
  return double(g.clips) / s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--import-only") == 0) return ImportOnly(argv[2], argv[3], argv[4]);
  int64_t clips = 20'000;
  int rounds = 3;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clips") == 0) clips = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "kivo-v1bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  ProfileSpec spec;
  spec.mem_kib = 64, spec.iters = 1, spec.parallelism = 1;
  const std::string source = dir + "/v1";
  Generated g = Generate(source, clips, spec);
  std::vector<double> rates, floors, ratios, rss;
  for (int r = 0; r < rounds; ++r) {
    const std::string target = dir + "/target" + std::to_string(r);
    std::string cmd = "'/proc/" + std::to_string(::getpid()) + "/exe' --import-only '" + source + "' '" + target + "' '" +
                      spec.passphrase + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    double secs = 0;
    char status[32] = {};
    long long verified = 0;
    long maxrss = 0;
    if (p == nullptr || std::fscanf(p, "%lf %31s %lld %ld", &secs, status, &verified, &maxrss) != 4) return 1;
    ::pclose(p);
    if (verified != clips) std::fprintf(stderr, "round %d: status %s, verified %lld of %lld\n", r, status, verified, (long long)clips);
    double rate = double(clips) / secs;
    double floor = Floor(dir + "/floor", g);
    rates.push_back(rate);
    floors.push_back(floor);
    ratios.push_back(rate / floor);
    rss.push_back(double(maxrss) / 1024.0);
    fs::remove_all(target);
  }
  benchstat::PrintRate("v1migration.import_clips_per_s", clips, benchstat::Percentile(rates, 50));
  benchstat::PrintValue("v1migration.import_peak_rss_mib", clips, "mib", benchstat::Percentile(rss, 50), 1);
  benchstat::PrintRate("sqlite.floor_store_clips_per_s", clips, benchstat::Percentile(floors, 50));
  benchstat::PrintValue("v1migration.import_vs_floor", clips, "ratio", benchstat::Percentile(ratios, 50), 3);
  benchstat::PrintValue("v1migration.profile_bytes", clips, "bytes", double(g.bytes), 0);
  fs::remove_all(dir);
  return 0;
}
