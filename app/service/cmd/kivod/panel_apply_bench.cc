// panel_apply_bench [runs]: one panel apply transaction of a 1 KB text
// through the built kivod on a fresh temporary profile, without a
// clipboard adapter (the transaction opens its own epoch): begin with the
// clipboard as found, then complete with what was read back, over one
// keep-alive connection. Beside it, its floor: two GET /v1/status round
// trips on the same connection (the server's own cost for two requests).
// Prints one JSON line per figure (benchstat) and their ratio.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/bench_process.h"
#include "internal/benchstat/stats.h"
#include "internal/encoding/encoding.h"

namespace {

using kivo::kivod::bench::Dial;
using kivo::kivod::bench::Roundtrip;
using Json = nlohmann::json;

// Data holds the text in base64. The nested braces matter: Parts becomes an array holding one
// object, not the object itself.
Json TextSnapshot(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  return Json{{"Parts", {{{"Format", "text/plain"}, {"Data", kivo::encoding::Base64StdEncode(bytes)}}}}};
}

// The alphabet has 28 characters and the step is 7, so the index takes four values and the text
// repeats four characters: seed 0 gives "ahnuahnu...", seed 1 "biovbiov...". The two texts main
// uses therefore differ at every position.
std::string Text1K(int seed) {
  std::string t(1024, 'a');
  for (size_t i = 0; i < t.size(); ++i) t[i] = "abcdefghij klmnopqrstuvwxyz\n"[(i * 7 + seed) % 28];
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/panel-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string home = tmpl;
  const std::string sock = home + "/kivo.sock";
  pid_t pid = kivo::kivod::bench::Spawn(kivo::kivod::bench::SelfDir() + "/kivod", {}, home);
  if (pid < 0) return 1;
  int fd = -1;
  // Tries up to 30,000 times with 1 ms between tries, so a service that never listens is given at
  // least 30 s. The first descriptor that opens ends the loop and carries every later request.
  for (int i = 0; i < 30000 && (fd = Dial(sock)) < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Ends a run that cannot go on. The service is reaped before its home is removed, so it is no
  // longer writing there; the returned 1 lets callers write "return fail(...)".
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(home);
    return 1;
  };
  if (fd < 0) return fail("kivod did not start");

  std::string reply;
  if (Roundtrip(fd, "GET", "/v1/service", "", &reply) != 200) return fail("service: " + reply);
  const Json svc = Json::parse(reply, nullptr, false);
  // Each begin and complete must name the profile and the service it is meant for, so both are
  // taken from the running service.
  const std::string service_id = svc.value("id", ""), profile = svc.value("directory", "");
  const Json item{{"request_id", "bench-item"}, {"local_only", true}, {"snapshot", TextSnapshot(Text1K(0))}};
  if (Roundtrip(fd, "POST", "/v1/submissions", item.dump(), &reply) != 200) return fail("submit: " + reply);
  std::string history_id;
  // An accepted submission need not be listed yet, so history is polled, 5 ms apart and for at
  // least 10 s in all. The id found here is the item that every transaction applies.
  for (int i = 0; i < 2000 && history_id.empty(); ++i) {
    if (Roundtrip(fd, "GET", "/v1/history", "", &reply) == 200) {
      Json page = Json::parse(reply, nullptr, false);
      if (page.is_object() && page["items"].is_array() && !page["items"].empty()) history_id = page["items"][0]["id"];
    }
    if (history_id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (history_id.empty()) return fail("no history item");
  // Seed 1, where the item has seed 0, so the clipboard "as found" never equals the text being
  // applied.
  const Json before = TextSnapshot(Text1K(1));

  int failed = 0;
  int n = 0;
  auto transaction = [&] {
    // n is never reset, so no request id repeats: the warm-up uses bench-0 to bench-19 and the
    // first measured transaction is bench-20.
    const std::string request_id = "bench-" + std::to_string(n++);
    Json begin{{"profile", profile}, {"service_id", service_id}, {"request_id", request_id},
               {"history_id", history_id}, {"local_only", true}, {"observed_before", before}};
    std::string grant;
    // Without a grant there is no token to complete with, so the transaction stops here and counts
    // as one failure.
    if (Roundtrip(fd, "POST", "/v1/desktop/panel-apply/begin", begin.dump(), &grant) != 200) {
      ++failed;
      return;
    }
    Json g = Json::parse(grant, nullptr, false);
    // The granted snapshot is sent back unchanged as what was read back, as if the clipboard had
    // taken the text exactly; no real clipboard is touched.
    Json complete{{"profile", profile}, {"service_id", service_id}, {"request_id", request_id},
                  {"token", g["token"]}, {"outcome", "applied"}, {"read_back", g["snapshot"]}};
    std::string done;
    if (Roundtrip(fd, "POST", "/v1/desktop/panel-apply/complete", complete.dump(), &done) != 200) ++failed;
  };
  auto floor = [&] {
    // Two trips because a transaction makes two requests; with one, the ratio would charge the
    // transaction for an extra round trip.
    for (int i = 0; i < 2; ++i)
      if (Roundtrip(fd, "GET", "/v1/status", "", nullptr) != 200) ++failed;
  };
  // Warm the road, the database and the connection.
  for (int i = 0; i < 20; ++i) {
    transaction();
    floor();
  }
  // Failures while warming up are dropped; from here on a single one, in the floor or in a
  // transaction, makes the exit status 1.
  failed = 0;
  auto f = kivo::benchstat::Measure(runs, floor);
  auto t = kivo::benchstat::Measure(runs, transaction);
  kivo::benchstat::PrintLatency("floor_two_status_roundtrips", runs, f);
  kivo::benchstat::PrintLatency("panel_apply_begin_complete_1k_text", runs, t);
  // Medians of 0.2 ms for the floor and 1 ms for the transaction give 5; a floor of zero prints 0
  // rather than dividing by it.
  kivo::benchstat::PrintValue("panel_apply_ratio_to_floor", runs, "ratio", f.median_ms > 0 ? t.median_ms / f.median_ms : 0,
                              2);
  kivo::benchstat::PrintValue("panel_apply_failed", runs, "failed", failed, 0);
  ::close(fd);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(home);
  return failed == 0 ? 0 : 1;
}
