// Import of a generated earlier-version profile. Prints JSON lines:
//   v1migration.import_clips_per_s  clips imported and verified per second by
//                                   the whole run (import pass, fresh engine,
//                                   verify pass), in a process of its own;
//   v1migration.import_peak_rss_mib that process's peak resident memory (the
//                                   largest of the rounds; the rest are medians);
//   sqlite.floor_store_clips_per_s  the floor: bare SQLite storing the same
//                                   clips' bytes (one row each, 128 rows per
//                                   transaction, WAL) and reading them back.
// Two profiles, legacy layout, each measured with its own floor:
//   letters   (the names above): 70% short inline text, 25% text blobs of
//             4-64 KiB, 5% text blobs of 256 KiB-1 MiB, all random letters,
//             so the full-text index of every byte is most of the cost;
//   clipboard (the same names with "clipboard_" after the first dot): what a
//             clipboard holds - 92% text of words (median about 100 B, a
//             tail to 64 KiB, inline below 4 KiB), 6% PNG images of
//             100-500 KiB and 2% copied files of 10-200 KiB, both
//             incompressible; about 20 KiB of blobs per clip, so 100,000
//             clips carry some 2 GB.
// Usage: v1migration_bench [--clips N] [--rounds R] [--dir DIR] [--mix letters|clipboard|both]
//        (default 20000 clips, 3 rounds, a fresh directory under /tmp, both);
//        --generate-only 1 only writes the profiles into DIR and prints where,
//        for a profiler run of --import-only SOURCE TARGET PASSPHRASE.
// The walk alone: v1migration_bench --walk N [--rounds R] [--other EXE] walks
// a profile of N short inline texts once per round in a process of its own,
// and with EXE (another build of this bench) alternately, printing
//   v1migration.walk_s (and v1migration.other_walk_s) median seconds of one walk;
//   sqlite.floor_read_entries_s  the floor: one cursor over the same entries
//                                and their representations, nothing decrypted.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstring>
#include <random>

#include "internal/base/gcc_warnings.h"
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
    // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
    KIVO_GCC_IGNORE("-Wrestrict")
    std::string id = "e" + std::to_string(1'000'000 + i);
    KIVO_GCC_RESTORE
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

// Text as people copy it: words from a fixed vocabulary, spaces, a line
// break now and then.
class Words {
 public:
  explicit Words(std::mt19937_64& rng) : rng_(rng) {
    for (int i = 0; i < 5000; ++i) {
      std::string w(2 + rng_() % 8, 'a');
      for (auto& c : w) c = char('a' + rng_() % 26);
      vocab_.push_back(std::move(w));
    }
  }
  ByteVec Text(size_t size) {
    ByteVec out;
    out.reserve(size + 16);
    while (out.size() < size) {
      const std::string& w = vocab_[rng_() % vocab_.size()];
      out.insert(out.end(), w.begin(), w.end());
      out.push_back(rng_() % 12 == 0 ? '\n' : ' ');
    }
    out.resize(size);
    return out;
  }

 private:
  std::mt19937_64& rng_;
  std::vector<std::string> vocab_;
};

// The PNG signature and a 1280x720 header chunk, then incompressible bytes
// standing for the image data.
ByteVec Png(std::mt19937_64& rng, size_t size) {
  ByteVec out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                 0,    0,   5,   0,   0,    0,    2,    208,  8, 6, 0, 0,  0,   0,   0,   0,   0};
  while (out.size() < size) out.push_back(uint8_t(rng()));
  return out;
}

Generated GenerateClipboard(const std::string& root, int64_t clips, ProfileSpec& spec) {
  spec.Write(root);
  OldDatabase db(spec, root);
  db.Exec("BEGIN");
  std::mt19937_64 rng(43);
  Words words(rng);
  // Log-normal text sizes: median 100 B, one in twenty past 1.4 KiB.
  std::lognormal_distribution<double> text_size(std::log(100.0), 1.6);
  Generated g;
  for (int64_t i = 0; i < clips; ++i) {
    std::string id = "e" + std::to_string(1'000'000 + i);
    int kind = int(rng() % 100);
    ByteVec content;
    if (kind < 92) {
      db.Entry(id, 1'700'000'000'000 + i);
      content = words.Text(std::clamp<size_t>(size_t(text_size(rng)), 1, 64 << 10));
      if (content.size() < 4096) {
        db.Inline(id, "r1", "text/plain", content);
      } else {
        db.BlobRep(id, "r1", "text/plain", db.Blob("blob-" + id, content, 1), int64_t(content.size()));
      }
    } else if (kind < 98) {
      db.Entry(id, 1'700'000'000'000 + i, 0, "image");
      content = Png(rng, (100 << 10) + rng() % (400 << 10));
      db.BlobRep(id, "r1", "image/png", db.Blob("blob-" + id, content, 1), int64_t(content.size()));
    } else {
      db.Entry(id, 1'700'000'000'000 + i, 0, "file");
      content.resize((10 << 10) + rng() % (190 << 10));
      for (auto& c : content) c = uint8_t(rng());
      db.File(id, 0, {.original = "/home/user/Documents/report-" + std::to_string(i) + ".pdf",
                      .blob = db.Blob("blob-" + id, content, 1)});
    }
    g.bytes += int64_t(content.size());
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
  // When the verify pass starts, for the split printed on stderr.
  std::optional<Clock::time_point> verify_from;
  auto r = Run(**src, runtime::Context::Background(), target, false, [&](const Progress& p) {
    if (!verify_from && p.stage == "verify") verify_from = Clock::now();
  });
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (verify_from) {
    std::fprintf(stderr, "import pass %.2f s, verify pass %.2f s\n",
                 std::chrono::duration<double>(*verify_from - t0).count(),
                 std::chrono::duration<double>(Clock::now() - *verify_from).count());
  }
  if (!r.error) {
    std::fprintf(stderr, "run: %s\n", r.error.error().Text().c_str());
    return 1;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%.6f %s %lld %ld\n", s, r.report.status.c_str(), static_cast<long long>(r.report.verified), ru.ru_maxrss);
  return 0;
}

// One walk with a callback that only counts: prints "<seconds> <records>".
int WalkOnly(const std::string& source, const std::string& pass) {
  auto src = Source::Open(runtime::Context::Background(), source, kDefaultKeyringService, Bytes(pass), {});
  if (!src) {
    std::fprintf(stderr, "open: %s\n", src.error().Text().c_str());
    return 1;
  }
  int64_t n = 0;
  auto t0 = Clock::now();
  auto st = (*src)->Walk(runtime::Context::Background(), [&](Record&, const Status&) -> Status {
    ++n;
    return Ok();
  });
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!st) {
    std::fprintf(stderr, "walk: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("%.6f %lld\n", s, static_cast<long long>(n));
  return 0;
}

double WalkFloor(const std::string& source) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((source + "/kivoria.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  auto t0 = Clock::now();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT e.entry_id,e.created_at_ms,r.inline_data FROM clipboard_entry e JOIN "
                     "clipboard_snapshot_representation r ON r.event_id=e.event_id WHERE e.deleted_at_ms IS NULL "
                     "ORDER BY e.created_at_ms,e.entry_id",
                     -1, &st, nullptr);
  uint64_t sum = 0;
  while (sqlite3_step(st) == SQLITE_ROW) sum += uint64_t(sqlite3_column_bytes(st, 2));
  sqlite3_finalize(st);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_close(db);
  return sum > 0 ? s : -1;
}

int MeasureWalk(int64_t clips, int rounds, const std::string& dir, const std::string& other) {
  ProfileSpec spec;
  spec.mem_kib = 64, spec.iters = 1, spec.parallelism = 1;
  const std::string source = dir + "/v1-walk";
  {
    spec.Write(source);
    OldDatabase db(spec, source);
    db.Exec("BEGIN");
    std::mt19937_64 rng(7);
    for (int64_t i = 0; i < clips; ++i) {
      // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
      KIVO_GCC_IGNORE("-Wrestrict")
      std::string id = "e" + std::to_string(1'000'000 + i);
      KIVO_GCC_RESTORE
      db.Entry(id, 1'700'000'000'000 + i);
      ByteVec content(50 + rng() % 200);
      for (auto& c : content) c = uint8_t('a' + rng() % 26);
      db.Inline(id, "r1", "text/plain", content);
    }
    db.Exec("COMMIT");
  }
  auto once = [&](const std::string& exe) -> double {
    std::string cmd = "'" + exe + "' --walk-only '" + source + "' '" + spec.passphrase + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    double secs = -1;
    long long n = 0;
    if (p == nullptr || std::fscanf(p, "%lf %lld", &secs, &n) != 2 || n != clips) secs = -1;
    if (p != nullptr) ::pclose(p);
    return secs;
  };
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  std::vector<double> mine, theirs, floors;
  for (int r = 0; r < rounds; ++r) {
    mine.push_back(once(self));
    if (!other.empty()) theirs.push_back(once(other));
    floors.push_back(WalkFloor(source));
  }
  benchstat::PrintValue("v1migration.walk_s", clips, "s", benchstat::Percentile(mine, 0.5), 3);
  if (!other.empty()) benchstat::PrintValue("v1migration.other_walk_s", clips, "s", benchstat::Percentile(theirs, 0.5), 3);
  benchstat::PrintValue("sqlite.floor_read_entries_s", clips, "s", benchstat::Percentile(floors, 0.5), 3);
  fs::remove_all(source);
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

struct Figures {
  double rate = 0, floor = 0, ratio = 0, rss = 0;
};

// Imports the profile `rounds` times, each in a process of its own, with the
// floor measured after each round; medians.
std::optional<Figures> Measure(const std::string& dir, const std::string& source, const ProfileSpec& spec,
                               const Generated& g, int rounds) {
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
    if (p == nullptr || std::fscanf(p, "%lf %31s %lld %ld", &secs, status, &verified, &maxrss) != 4) return std::nullopt;
    ::pclose(p);
    if (verified != g.clips)
      std::fprintf(stderr, "round %d: status %s, verified %lld of %lld\n", r, status, verified, (long long)g.clips);
    double rate = double(g.clips) / secs;
    double floor = Floor(dir + "/floor", g);
    rates.push_back(rate);
    floors.push_back(floor);
    ratios.push_back(rate / floor);
    rss.push_back(double(maxrss) / 1024.0);
    fs::remove_all(target);
  }
  fs::remove_all(dir + "/floor");
  return Figures{benchstat::Percentile(rates, 0.5), benchstat::Percentile(floors, 0.5), benchstat::Percentile(ratios, 0.5),
                 benchstat::Percentile(rss, 1.0)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--import-only") == 0) return ImportOnly(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "--walk-only") == 0) return WalkOnly(argv[2], argv[3]);
  int64_t walk = 0;
  std::string other;
  int64_t clips = 20'000;
  int rounds = 3;
  std::string dir, mix = "both";
  bool keep = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clips") == 0) clips = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--mix") == 0) mix = argv[i + 1];
    if (std::strcmp(argv[i], "--walk") == 0) walk = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--other") == 0) other = argv[i + 1];
    if (std::strcmp(argv[i], "--generate-only") == 0) keep = std::atoi(argv[i + 1]) != 0;
  }
  if (mix != "letters" && mix != "clipboard" && mix != "both") {
    std::fprintf(stderr, "--mix: letters, clipboard or both\n");
    return 2;
  }
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "kivo-v1bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  if (walk > 0) {
    int rc = MeasureWalk(walk, rounds, dir, other);
    fs::remove_all(dir);
    return rc;
  }
  struct Mix {
    std::string name, prefix;
    Generated (*generate)(const std::string&, int64_t, ProfileSpec&);
  };
  std::vector<Mix> mixes;
  if (mix != "clipboard") mixes.push_back({"letters", "", Generate});
  if (mix != "letters") mixes.push_back({"clipboard", "clipboard_", GenerateClipboard});
  if (keep) {
    // Only the profile, left in DIR for a profiler run of --import-only.
    for (const auto& m : mixes) {
      ProfileSpec spec;
      spec.mem_kib = 64, spec.iters = 1, spec.parallelism = 1;
      m.generate(dir + "/v1-" + m.name, clips, spec);
      std::printf("%s/v1-%s '%s'\n", dir.c_str(), m.name.c_str(), spec.passphrase.c_str());
    }
    return 0;
  }
  for (const auto& m : mixes) {
    ProfileSpec spec;
    spec.mem_kib = 64, spec.iters = 1, spec.parallelism = 1;
    const std::string source = dir + "/v1-" + m.name;
    Generated g = m.generate(source, clips, spec);
    auto f = Measure(dir, source, spec, g, rounds);
    if (!f) return 1;
    const std::string& x = m.prefix;
    benchstat::PrintRate("v1migration." + x + "import_clips_per_s", clips, f->rate);
    benchstat::PrintValue("v1migration." + x + "import_peak_rss_mib", clips, "mib", f->rss, 1);
    benchstat::PrintRate("sqlite.floor_store_" + x + "clips_per_s", clips, f->floor);
    benchstat::PrintValue("v1migration." + x + "import_vs_floor", clips, "ratio", f->ratio, 3);
    benchstat::PrintValue("v1migration." + x + "profile_bytes", clips, "bytes", double(g.bytes), 0);
    fs::remove_all(source);
  }
  fs::remove_all(dir);
  return 0;
}
