// The performance routes against the built kivod on a temporary profile:
// the query lists the service's own process with its real process id and
// memory from the stored samples, a range in the past has none, a host
// role is registered only by one of our programs, and the time after the
// main window's process ended is listed as a background session. A copy of this
// test program named "kivo-desktop" plays the desktop program: run with
// KIVOD_PERF_CALLER set, the test below registers the copy's own process
// as the main window, reads the live answer and prints both.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/localapi/client.h"
#include "internal/localapi/errors.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Kivod;
using testing::WaitForFile;
using Json = nlohmann::json;
using Ctx = runtime::Context;

// The status a refused call carried, or 0 for an accepted one.
int64_t StatusOf(const kivo::Status& st) {
  if (st) return 0;
  auto refusal = api::AsRefusal(st.error());
  return refusal ? refusal->status : -1;
}

// What the "kivo-desktop" copy does: register itself, read, unregister.
void ActAsDesktop(const std::string& sock) {
  api::Client c(sock);
  Json out;
  out["register"] = StatusOf(c.RegisterAuditPerfProcess(Ctx::Background(), "gui", ::getpid()));
  auto perf = c.GetAuditPluginPerf(Ctx::Background(), "15m", "core", 0, 0);
  out["perf"] = perf ? *perf : Json(perf.error().Text());
  out["unregister"] = StatusOf(c.UnregisterAuditPerfProcess(Ctx::Background(), "gui", ::getpid()));
  out["pid"] = ::getpid();
  std::printf("%s\n", out.dump().c_str());
}

const Json* Series(const Json& perf, std::string_view id) {
  if (!perf.contains("plugins")) return nullptr;
  for (const auto& s : perf["plugins"]) {
    if (s.value("id", "") == id) return &s;
  }
  return nullptr;
}

TEST(KivodPerfProcess, LiveFiguresAndHostRolesThroughTheRoutes) {
  if (const char* caller = std::getenv("KIVOD_PERF_CALLER")) {
    ActAsDesktop(caller);
    return;
  }
  TestDir home;
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  api::Client client(sock);

  auto perf = client.GetAuditPluginPerf(Ctx::Background(), " 15m ", "", 0, 0);
  ASSERT_TRUE(perf) << perf.error().Text();
  EXPECT_EQ((*perf)["window"], "15m");
  EXPECT_EQ((*perf)["sample_interval_ms"], 5000);
  EXPECT_TRUE((*perf)["availability"].is_object()) << perf->dump();
  ASSERT_FALSE((*perf)["timestamps_ms"].empty()) << perf->dump();
  const Json* own = Series(*perf, "system.kivod");
  ASSERT_NE(own, nullptr) << perf->dump();
  EXPECT_EQ((*own)["pid"], k.pid());
  EXPECT_EQ((*own)["runtime"], "core");
  EXPECT_EQ((*own)["memory_supported"], true);
  EXPECT_GT((*own).value("current_memory_bytes", uint64_t{0}), 0u);
  EXPECT_EQ((*own)["cpu_series"].size(), (*perf)["timestamps_ms"].size());

  // A range in the past is answered from the stored samples: none there.
  auto ranged = client.GetAuditPluginPerf(Ctx::Background(), "1h", "", 1, 2);
  ASSERT_TRUE(ranged) << ranged.error().Text();
  EXPECT_EQ((*ranged)["window"], "custom");
  EXPECT_TRUE((*ranged)["timestamps_ms"].empty()) << ranged->dump();
  EXPECT_TRUE((*ranged)["plugins"].empty()) << ranged->dump();
  auto bad = client.GetAuditPluginPerf(Ctx::Background(), "1h", "", 5, 0);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("invalid performance time range"), std::string::npos) << bad.error().Text();

  // This test program is not one of ours: refused whatever it names.
  EXPECT_EQ(StatusOf(client.RegisterAuditPerfProcess(Ctx::Background(), "gui", ::getpid())), 403);
  EXPECT_EQ(StatusOf(client.RegisterAuditPerfProcess(Ctx::Background(), "gui", k.pid())), 403);

  // A copy named as the desktop program may register its own process.
  const std::filesystem::path desktop = home / "bin/kivo-desktop";
  std::filesystem::create_directories(desktop.parent_path());
  std::filesystem::copy_file("/proc/self/exe", desktop);
  Kivod caller(home, {"--gtest_filter=KivodPerfProcess.LiveFiguresAndHostRolesThroughTheRoutes"},
               {{"KIVOD_PERF_CALLER", sock}}, false, desktop.string());
  ASSERT_EQ(caller.Wait(), 0) << caller.Stderr() << caller.Stdout();
  Json got;
  const std::string printed = caller.Stdout();
  for (std::string_view rest = printed; !rest.empty();) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    if (line.starts_with("{\"perf\"")) got = Json::parse(line, nullptr, false);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  ASSERT_TRUE(got.is_object()) << caller.Stdout();
  EXPECT_EQ(got["register"], 0) << got.dump();
  EXPECT_EQ(got["unregister"], 0) << got.dump();
  const Json* gui = Series(got["perf"], "system.gui");
  ASSERT_NE(gui, nullptr) << got.dump();
  EXPECT_EQ((*gui)["pid"], got["pid"]);
  EXPECT_EQ((*gui)["name"], "system.gui");  // the stored history names rows by id
  EXPECT_EQ((*gui)["running"], true);
  EXPECT_EQ(Series(got["perf"], "system.kivod") != nullptr, true);

  // The main window's process has ended: the service's next passes confirm
  // it gone and keep the time from then on as a background session, which
  // the background route lists with the service's own figures.
  std::optional<api::AuditBackgroundPerf> bg;
  for (int i = 0; i < 60; i++) {
    auto r = client.GetAuditBackgroundPerf(Ctx::Background(), 0, 0, 0);
    ASSERT_TRUE(r) << r.error().Text();
    if (!r->sessions.empty()) {
      bg = std::move(*r);
      break;
    }
    ::usleep(500'000);  // the service's passes run every 5 s of real time
  }
  ASSERT_TRUE(bg) << "no background session within 30 s";
  const Json& session = bg->sessions[0];
  EXPECT_EQ(session["status"], "active") << session.dump();
  EXPECT_GE(session["sample_count"].get<int>(), 1) << session.dump();
  ASSERT_TRUE(session["processes"].is_array()) << session.dump();
  ASSERT_FALSE(session["processes"].empty()) << session.dump();
  EXPECT_EQ(session["processes"][0]["id"], "system.kivod") << session.dump();
  EXPECT_EQ(session["processes"][0]["runtime"], "core");
  ASSERT_TRUE(bg->summary) << "a summary over the range";
  EXPECT_EQ((*bg->summary)["status"], "summary");
  auto limited = client.GetAuditBackgroundPerf(Ctx::Background(), 1, 2, 0);
  ASSERT_TRUE(limited) << limited.error().Text();
  EXPECT_TRUE(limited->sessions.empty());
  EXPECT_FALSE(limited->summary);

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
