// Engine object benchmark.
//
//   engine_bench <data directory> [runs]
//
// 1. New + Start to "running" on the given data directory (fill its history
//    first with `store_bench <dir> <N> --fill-only`), `runs` times (default
//    5), each followed by Close; the first run also creates the identity.
//    Alongside, the floor: opening the history database alone
//    (store::Store::Open) on the same file.
// 2. GetState with 1,024 operations of 4 targets each and 32 received
//    entries (the road's tables as the engine copies them), 2,000 calls.
//
// Prints one JSON object per line: "name", "items" (history items, when
// known), "median_ms", "max_ms" / "p99_ms".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "internal/store/store.h"

namespace {

using namespace kivo::engine;
using Clock = std::chrono::steady_clock;

// The double representation keeps the fraction: 1,500 microseconds come out as 1.5, not 1.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's vector keeps run order, and picks the sample at index p
// times the size, cut down to a whole number and capped at the last one. Of 5 samples, 0.5 takes
// index 2, the median, and 1.0 gives 5, capped to 4, the maximum. An even count takes the upper of
// the two middle samples.
double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A road with fixed tables, built once so that their construction stays out of the timed calls.
// Both table getters return by value, so each call pays for a full copy.
class BenchRoad final : public RoadSlot {
 public:
  BenchRoad() {
    for (int i = 0; i < 1024; ++i) {
      Operation op;
      op.id = "0123456789abcdef-" + std::to_string(i);
      op.request_id = "req-" + std::to_string(i);
      op.kind = "send";
      op.phase = "sending";
      op.created_at_ms = op.updated_at_ms = 1'700'000'000'000 + i;
      std::vector<TargetStatus> t;
      for (int k = 0; k < 4; ++k) {
        t.push_back({.key = "device:" + std::to_string(k), .backend = "kivo.peer", .kind = "device",
                     .id = "abcdefghijklmnopqrstuvwxyz", .state = "sending", .progress = TargetProgress{10, 100}});
      }
      op.targets = std::move(t);
      ops_.push_back(std::move(op));
    }
    for (int i = 0; i < 32; ++i) {
      ReceivedContent r;
      r.receipt_id = "rcpt-" + std::to_string(i);
      r.content.id = "0123456789abcdef-" + std::to_string(i);
      r.content.parts = {{.kind = "representation", .mime = "text/plain", .size = 100},
                         {.kind = "representation", .mime = "text/html", .size = 300}};
      received_.push_back(std::move(r));
    }
  }
  // Time and TTL are ignored: nothing expires, and each call yields the 1,024 operations that main
  // checks for.
  std::vector<Operation> OperationsLocked(int64_t, kivo::runtime::Duration) override { return ops_; }
  std::vector<ReceivedContent> ReceivedLocked(int64_t) override { return received_; }
  std::optional<ActiveApply> ActiveApplyLocked() override { return std::nullopt; }
  bool KillApplyTicketLocked(bool) override { return false; }
  void ReportKilledApply(const kivo::runtime::Context&) override {}
  void ResetObservationLocked() override {}
  void DropReceivedLocked() override {}
  void StopTimersLocked() override {}

 private:
  std::vector<Operation> ops_;
  std::vector<ReceivedContent> received_;
};

// Gives -1 when the store does not open or the totals cannot be read; the benchmark goes on and
// prints that as "items". The store is closed again before main starts timing.
int64_t CountItems(const std::string& dir) {
  auto st = kivo::store::Store::Open(dir + "/kivo.db");
  if (!st) return -1;
  auto totals = (*st)->history().HistoryTotals();
  (void)(*st)->Close();
  return totals ? totals->Items : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_bench <data directory> [runs]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto bg = kivo::runtime::Context::Background();
  const int64_t items = CountItems(dir);

  std::vector<double> start_ms;
  std::vector<double> open_ms;
  // Kept apart because the percentiles say nothing about which run a sample came from.
  double first = 0;
  for (int i = 0; i < runs; ++i) {
    {
      // The inner block ends this store's life before the engine opens the same file, so the two
      // never have it open together.
      auto t0 = Clock::now();
      auto st = kivo::store::Store::Open(dir + "/kivo.db");
      open_ms.push_back(Ms(Clock::now() - t0));
      if (!st) {
        std::fprintf(stderr, "store open: %s\n", st.error().Text().c_str());
        return 1;
      }
      (void)(*st)->Close();
    }
    // The span covers New and Start together; Close runs after the clock is read and is not
    // counted.
    auto t0 = Clock::now();
    auto e = Engine::New(bg, Options{.data_dir = dir});
    if (!e) {
      std::fprintf(stderr, "New: %s\n", e.error().Text().c_str());
      return 1;
    }
    if (auto s = (*e)->Start(bg); !s) {
      std::fprintf(stderr, "Start: %s\n", s.error().Text().c_str());
      return 1;
    }
    const double ms = Ms(Clock::now() - t0);
    if (i == 0) first = ms;
    start_ms.push_back(ms);
    (void)(*e)->Close(bg);
  }
  std::printf("{\"name\":\"engine_new_start\",\"items\":%lld,\"runs\":%d,\"first_ms\":%.2f,\"median_ms\":%.2f,\"max_ms\":%.2f}\n",
              static_cast<long long>(items), runs, first, Pct(start_ms, 0.5), Pct(start_ms, 1.0));
  std::printf("{\"name\":\"floor_store_open\",\"items\":%lld,\"runs\":%d,\"median_ms\":%.2f,\"max_ms\":%.2f}\n",
              static_cast<long long>(items), runs, Pct(open_ms, 0.5), Pct(open_ms, 1.0));

  {
    // Where New's time goes: the seam is called as each step begins.
    std::vector<std::pair<std::string, Clock::time_point>> marks;
    NewSeams seams;
    // Returning Ok lets each step go ahead, so the seam only takes timestamps. It captures marks
    // by reference, which therefore has to outlive the call to New.
    seams.fail_at = [&](std::string_view step) -> kivo::Status {
      marks.emplace_back(std::string(step), Clock::now());
      return kivo::Ok();
    };
    auto t0 = Clock::now();
    auto e = Engine::New(bg, Options{.data_dir = dir}, std::move(seams));
    auto t1 = Clock::now();
    if (!e) return 1;
    std::string line = "{\"name\":\"engine_new_steps\",\"items\":" + std::to_string(items);
    auto prev = t0;
    std::string prev_name = "checks";
    // A mark tells when a step begins, so the time up to it belongs to the step before; prev_name
    // therefore trails by one. With marks a at 2 ms and b at 5 ms and New back at 9 ms, the line
    // reads checks 2, a 3, b 4.
    for (const auto& [name, at] : marks) {
      line += ",\"" + prev_name + "_ms\":" + std::to_string(Ms(at - prev));
      prev = at;
      prev_name = name;
    }
    // The last step has no following mark; the return of New ends it.
    line += ",\"" + prev_name + "_ms\":" + std::to_string(Ms(t1 - prev)) + "}";
    std::printf("%s\n", line.c_str());
    (void)(*e)->Close(bg);
  }

  {
    NewSeams seams;
    // Set before New, since the engine takes its slots from the seams. The rest of the engine is
    // built as usual on the same directory.
    seams.slots.road = std::make_unique<BenchRoad>();
    auto e = Engine::New(bg, Options{.data_dir = dir}, std::move(seams));
    if (!e || !(*e)->Start(bg)) {
      std::fprintf(stderr, "engine for GetState failed\n");
      return 1;
    }
    std::vector<double> ms;
    for (int i = 0; i < 2000; ++i) {
      auto t0 = Clock::now();
      auto st = (*e)->GetState(bg);
      // The sample is taken before the result is checked, so neither the check nor freeing the
      // state is timed.
      ms.push_back(Ms(Clock::now() - t0));
      // A state without the full tables would make the call look cheaper than it is, so it ends
      // the run instead of being counted.
      if (!st || st->operations.size() != 1024 || st->received.size() != 32) {
        std::fprintf(stderr, "GetState: wrong state\n");
        return 1;
      }
    }
    // With 2,000 samples the median is index 1000 and p99 is index 1980 of the sorted times.
    std::printf("{\"name\":\"get_state_1024_ops_32_received\",\"calls\":2000,\"median_ms\":%.3f,\"p99_ms\":%.3f}\n",
                Pct(ms, 0.5), Pct(ms, 0.99));
    (void)(*e)->Close(bg);
  }
  return 0;
}
