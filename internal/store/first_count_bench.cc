// The first count of a common term after open, beside the bare index's
// count of the same term.
//
//   first_count_bench <directory filled by store_bench> [reps] [--only NAME]
//                     [--kivod PATH]
//
// Each repetition empties the saved term sets (so the count reads the term
// afresh, as the first count of a term does), opens the store and times
// one count request: the common term alone; the four queries store_bench
// counts together (two terms, a type, a source); and the term with four
// item conditions (type, source, creation bounds), with the saved blocks of
// every item's fields as a count of most items leaves them (made by such a
// count in a store opened and closed before) and, as the first counts on a
// history find them, without them (timed last); and the 32 counts the
// main window's filter popover asks for in one request while a term is
// typed (the term with the favourite tag, each of five types, ten sources,
// twelve tags, four time ranges), for the common term and for a single
// letter (which matches nearly every item). The floor is SQLite's own
// count of the term's index matches on the same file, in the same run;
// the popover's batches stand beside the service's 4 s count deadline.
// Prints one JSON object per line: "name", "items", "median_ms" and, for
// the counts, "ratio_to_floor". The saved sets are rebuilt by the counts.
// --only NAME times only the shapes whose name contains NAME (the floor is
// always measured), e.g. one shape under a profiler.
//
// --kivod PATH adds the common term's first count through the local API
// (first_count_common_term_api): each repetition empties the saved sets,
// starts the kivod at PATH on the directory as its profile (KIVO_HOME),
// waits until its socket accepts a connection, and times one
// "POST /v1/history/search/counts" from the request's first byte sent to
// the reply's last byte read on that connection; then stops it (SIGTERM)
// and checks that it ended well. The service's standard error goes to
// <dir>/first_count_kivod.log. A directory without a config.toml is given
// one with no age limit (retention_days = 0), so the service's clean-up
// never removes the fill's years-old items; one it has is kept.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/store/bench_cache.h"
#include "internal/store/doc_window.h"
#include "internal/store/grams.h"
#include "internal/store/store.h"
#include "internal/store/term_counts.h"

extern char** environ;

namespace {

using namespace kivo;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "first_count_bench: %s\n", what.c_str());
  std::exit(1);
}

void raw(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("raw open");
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err != nullptr ? err : "?";
    sqlite3_free(err);
    sqlite3_close(db);
    die(e);
  }
  sqlite3_close(db);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void emit(const std::string& name, int64_t items, double ms, double floor_ms) {
  if (floor_ms > 0) {
    std::printf("{\"name\": \"%s\", \"items\": %lld, \"median_ms\": %.2f, \"ratio_to_floor\": %.2f}\n", name.c_str(),
                static_cast<long long>(items), ms, ms / floor_ms);
  } else {
    std::printf("{\"name\": \"%s\", \"items\": %lld, \"median_ms\": %.2f}\n", name.c_str(),
                static_cast<long long>(items), ms);
  }
  std::fflush(stdout);
}

// SQLite's count of the term's documents in the trigram index (the floor):
// the index's exact answer as one statement (trigrams.h), on a bare
// connection with only the tokenizers and the folding the index needs.
double bareCount(const std::string& path, const std::string& term, int64_t* n) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("raw open");
  if (!store::registerGramTokenizer(db) || !store::registerFold(db)) die("raw functions");
  const store::IndexedMatches q = store::indexedMatches(term, store::Reading::kEvery, "", {}, "");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM (" + q.sql + ")").c_str(), -1, &st, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  for (size_t i = 0; i < q.args.size(); ++i) {
    const std::string& v = std::get<std::string>(q.args[i].value());
    sqlite3_bind_text(st, static_cast<int>(i) + 1, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  auto t0 = Clock::now();
  if (sqlite3_step(st) != SQLITE_ROW) die(sqlite3_errmsg(db));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  *n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ms;
}

// A kivod started on the bench's directory, stopped (SIGTERM) and waited
// for by Stop.
class Service {
 public:
  Service(const std::string& exe, const std::string& home) : sock_(home + "/kivo.sock") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("KIVO_")) env.emplace_back(*e);
    }
    env.push_back("KIVO_HOME=" + home);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    const std::string log = home + "/first_count_kivod.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) die("cannot start " + exe);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A connection to the service once its socket accepts one.
  int Connect() {
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, sock_.data(), std::min(sock_.size(), sizeof a.sun_path - 1));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
      ::close(fd);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        die(fmt::format("kivod ended during its start (status {})", status));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  void Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("kivod ended with status {}", status));
  }

 private:
  std::string sock_;
  pid_t pid_ = -1;
};

// One request on `fd` and its reply's body; dies unless the reply is 200.
// The service's replies here carry Content-Length.
std::string Post(int fd, const std::string& path, const std::string& body) {
  const std::string req = fmt::format(
      "POST {} HTTP/1.1\r\nHost: kivo\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", path,
      body.size(), body);
  for (size_t done = 0; done < req.size();) {
    const ssize_t n = ::write(fd, req.data() + done, req.size() - done);
    if (n <= 0) die("request not sent");
    done += static_cast<size_t>(n);
  }
  std::string got;
  char buf[16384];
  size_t head_end = std::string::npos, need = 0;
  while (head_end == std::string::npos || got.size() < head_end + 4 + need) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) die("reply cut short");
    got.append(buf, static_cast<size_t>(n));
    if (head_end != std::string::npos) continue;
    head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::string head = got.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = head.find("content-length:");
    need = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
  }
  if (!got.starts_with("HTTP/1.1 200")) die("reply: " + got);
  return got.substr(head_end + 4, need);
}

// No age limit where the directory has no config.toml; one it has is kept.
void EnsureNoAgeLimit(const std::string& dir) {
  const std::string cfg = dir + "/config.toml";
  if (std::filesystem::exists(cfg)) return;
  std::ofstream out(cfg);
  out << "[history]\nretention_days = 0\n";
  if (!out.flush()) die("cannot write " + cfg);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  std::string only, kivod;
  bool usage = argc < 2;
  for (int i = 1; i < argc && !usage; ++i) {
    const std::string a = argv[i];
    if ((a == "--only" || a == "--kivod") && i + 1 < argc) {
      (a == "--only" ? only : kivod) = argv[++i];
    } else if (a.starts_with("--")) {
      usage = true;
    } else {
      pos.push_back(a);
    }
  }
  if (usage || pos.empty() || pos.size() > 2) {
    std::fprintf(stderr, "usage: first_count_bench <directory> [reps] [--only NAME] [--kivod PATH]\n");
    return 2;
  }
  const std::string dir = pos[0];
  const std::string path = dir + "/kivo.db";
  const int reps = pos.size() > 1 ? std::atoi(pos[1].c_str()) : 5;
  if (!kivod.empty()) EnsureNoAgeLimit(dir);
  auto ctx = runtime::Context::Background();

  store::SearchFilter term;
  term.Terms = {"meeting"};
  std::vector<store::SearchFilter> four(4);
  four[0].Terms = {"meeting"};
  four[1].Terms = {"zebracorn"};
  four[2].Types = {"files"};
  four[3].Sources = {store::SearchSource{"device", "aaaaaaaaaaaaaaaaaaaaaaaaaa"}};  // store_bench's first device
  store::SearchFilter conditioned = term;
  conditioned.Types = {"text"};
  conditioned.Sources = {store::SearchSource{"local", ""}};
  conditioned.FromMs = 1'600'000'000'000;
  conditioned.BeforeMs = 1'600'000'000'000 + int64_t{900'000} * 1000;
  // Time ranges end at the fill's newest item (store_bench: one a second).
  const int64_t newest = 1'600'000'000'000 + int64_t{1'000'000} * 1000;
  constexpr int64_t kDay = 86'400'000;
  auto popover = [&](const std::string& text) {
    std::vector<store::SearchFilter> out;
    store::SearchFilter base;
    base.Terms = {text};
    auto with = [&](auto&& set) {
      store::SearchFilter f = base;
      set(f);
      out.push_back(f);
    };
    with([](store::SearchFilter& f) { f.Tags = {"favorite"}; });
    for (std::vector<std::string> types : {std::vector<std::string>{"text"}, {"richtext"}, {"image"}, {"files"},
                                           {"directory", "directory_reference"}}) {
      with([&](store::SearchFilter& f) { f.Types = types; });
    }
    with([](store::SearchFilter& f) { f.Sources = {store::SearchSource{"local", ""}}; });
    for (int d = 0; d < 9; ++d) {
      // store_bench's three devices, then six it never used.
      std::string id(26, static_cast<char>('a' + d));
      if (d >= 3) id = fmt::format("d{}", d);
      with([&](store::SearchFilter& f) { f.Sources = {store::SearchSource{"device", id}}; });
    }
    for (const char* tag : {"work", "personal", "code", "links", "todo", "finance", "travel", "ideas", "project-1",
                            "project-2", "project-3", "project-4"}) {
      with([&](store::SearchFilter& f) { f.Tags = {tag}; });
    }
    for (auto [from, before] : std::vector<std::pair<int64_t, int64_t>>{
             {newest - kDay, 0}, {newest - 2 * kDay, newest - kDay}, {newest - 7 * kDay, 0}, {newest - 30 * kDay, 0}}) {
      with([&](store::SearchFilter& f) {
        f.FromMs = from;
        f.BeforeMs = before;
      });
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::vector<store::SearchFilter>>> shapes = {
      {"first_count_common_term", {term}},
      {"first_count_4_queries", four},
      {"first_count_term_with_4_conditions", {conditioned}},
      {"first_count_popover_32_common_term", popover("meeting")},
      {"first_count_popover_32_single_letter", popover("e")},
      // Last, so that the popover's counts find the blocks as the shape
      // with them leaves them.
      {"first_count_term_with_4_conditions_fields_unsaved", {conditioned}},
  };

  {
    // Opened once first, so that a file written by an older store has the
    // tables the counts save to (emptied below) before the first repetition.
    auto opened = store::Store::Open(path, runtime::SystemClock(), store::BenchCacheProfile());
    if (!opened) die("open: " + opened.error().Text());
  }
  int64_t matches = 0;
  (void)bareCount(path, "meeting", &matches);  // the file's pages as warm as the counts find them
  int64_t items = 0;
  {
    auto opened = store::Store::Open(path, runtime::SystemClock(), store::BenchCacheProfile());
    if (!opened) die("open: " + opened.error().Text());
    auto top = (*opened)->history().ListHistory(store::HistoryQuery{.Limit = 1});
    if (!top) die("list: " + top.error().Text());
    items = top->MaxSeq;
  }
  std::vector<double> floor;
  std::vector<std::vector<double>> took(shapes.size());
  const std::string api_name = "first_count_common_term_api";
  const bool api = !kivod.empty() && api_name.find(only) != std::string::npos;
  std::vector<double> api_took;
  for (int r = 0; r < reps; ++r) {
    floor.push_back(bareCount(path, "meeting", &matches));
    for (size_t s = 0; s < shapes.size(); ++s) {
      if (shapes[s].first.find(only) == std::string::npos) continue;
      // Each count starts from the same file: no saved sets, and the log
      // of the last shape's writes checkpointed.
      // The shape without the saved fields empties their blocks too (the
      // count saves a part of them again); the one with them has them made
      // whole first, by a count that reads every item's fields.
      const bool unsaved = shapes[s].first.ends_with("_fields_unsaved");
      if (shapes[s].first == "first_count_term_with_4_conditions") {
        auto primed = store::Store::Open(path, runtime::SystemClock(), store::BenchCacheProfile());
        if (!primed) die("open: " + primed.error().Text());
        store::SearchFilter most;
        most.Terms = {"e"};
        most.Types = {"text"};
        if (auto n = (*primed)->search().CountHistorySearches(ctx, {most}, 0); !n) die("count: " + n.error().Text());
      }
      raw(path, unsaved ? "DELETE FROM history_search_term_sets; DELETE FROM history_search_item_fields; "
                          "PRAGMA wal_checkpoint(TRUNCATE);"
                        : "DELETE FROM history_search_term_sets; PRAGMA wal_checkpoint(TRUNCATE);");
      auto opened = store::Store::Open(path, runtime::SystemClock(), store::BenchCacheProfile());
      if (!opened) die("open: " + opened.error().Text());
      auto t0 = Clock::now();
      auto n = (*opened)->search().CountHistorySearches(ctx, shapes[s].second, 0);
      took[s].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!n) die("count: " + n.error().Text());
      if (r == 0) std::fprintf(stderr, "%s: %lld\n", shapes[s].first.c_str(), static_cast<long long>(n->Counts[0]));
    }
    if (api) {
      raw(path, "DELETE FROM history_search_term_sets; PRAGMA wal_checkpoint(TRUNCATE);");
      Service svc(kivod, dir);
      const int fd = svc.Connect();
      auto t0 = Clock::now();
      const std::string reply = Post(fd, "/v1/history/search/counts", R"({"queries":[{"text_terms":["meeting"]}]})");
      api_took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ::close(fd);
      svc.Stop();
      if (r == 0) std::fprintf(stderr, "%s: %s\n", api_name.c_str(), reply.c_str());
    }
  }
  const double floor_ms = median(floor);
  std::fprintf(stderr, "bare matches of the term: %lld\n", static_cast<long long>(matches));
  emit("bare_fts5_count_common_term", items, floor_ms, 0);
  for (size_t s = 0; s < shapes.size(); ++s) {
    if (!took[s].empty()) emit(shapes[s].first, items, median(took[s]), floor_ms);
  }
  if (api) emit(api_name, items, median(api_took), floor_ms);
  return 0;
}
