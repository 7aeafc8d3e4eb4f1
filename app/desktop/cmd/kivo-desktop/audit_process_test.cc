// The audit workspace as a user meets it: kivo-desktop on a set-up
// temporary profile under its own Xvfb with the kivod of this build, the
// trail made by `kivo send` of a text, a file and a picture (and one copy
// from ten days back written into the trail before the service starts, or
// a file from a second, paired kivod), the rail, rows, menus and dialogs
// clicked through XTEST (the save dialog answered with xdotool), and what
// the window shows read from its own element dump and compared with what
// the service itself answers.
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/audit/recorder.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/client.h"
#include "internal/relayclient/testrelay/test_relay.h"

namespace {
// Collects the service's own export (before Xlib's Status macro).
struct AuditSink : kivo::api::ByteSink {
  kivo::Status Write(std::string_view b) override {
    data.append(b);
    return {};
  }
  std::string data;
};
}  // namespace

// Last: Xlib's macros would break the headers above.
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;
using nlohmann::json;

// A 2 x 2 RGB picture as a PNG file.
std::string TinyPNG() {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    const uint32_t crc = static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc);
  };
  const std::string ihdr = be32(2) + be32(2) + std::string{8, 2, 0, 0, 0};
  std::string raw;
  for (int y = 0; y < 2; ++y) raw += std::string{0, '\x10', '\x80', '\xf0', '\x10', '\x80', '\xf0'};
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  ::compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
  z.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

class AuditProcess : public LauncherProcessTest {
 protected:
  bool StartDisplay() { return ProcessTest::StartDisplay("1280x800x24", true); }

  void MoreEnvironment(ChildSetup& env) const override {
    // Received files go to the user's download folder.
    env.Set("XDG_DOWNLOAD_DIR", home_ + "/Downloads");
    // The service the helper starts inherits these: nothing reaches the
    // maker's servers.
    env.Set("KIVO_RELEASE_SERVER_URL", "http://127.0.0.1:9");
    env.Set("KIVO_PLUGIN_REGISTRY_URL", "http://127.0.0.1:9/registry.json");
    env.Set("KIVO_RENDEZVOUS_URL", "http://127.0.0.1:9");
  }

  // `kivo send --to all` with `what` (its input and flags) on this
  // profile's service.
  void Send(const std::vector<std::string>& what) {
    std::vector<std::string> args{"send", "--to", "all"};
    args.insert(args.end(), what.begin(), what.end());
    Outcome r = RunChild(
        KIVO_CLI_PATH, args, [&](ChildSetup& env) { LauncherEnvironment(env); }, dir_.path() + "/send.out", dir_.path() + "/send.err");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  kivo::api::Client Client() { return kivo::api::Client(fs::canonical(profile_).string() + "/kivo.sock"); }

  // The service's own list of the trail, newest first.
  std::vector<json> Traces(const kivo::api::AuditListQuery& q = {}) {
    auto client = Client();
    auto r = client.ListAuditTraces(kivo::runtime::Context::Background(), q);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r || !(*r).contains("traces")) return {};
    return (*r)["traces"].get<std::vector<json>>();
  }

  // The gui window's hand: its frames and the clicks that reach its
  // controls.
  WindowHand Hand() const { return WindowHand(x_, dump_ + ".gui-1"); }
  std::vector<Element> Dump() const { return Hand().Dump(); }
  static bool Has(const std::vector<Element>& all, const std::string& key) {
    return WindowHand::Find(all, key).has_value();
  }
  // The first drawn element keyed `key` inside a drawn one keyed `outer`.
  static std::optional<Element> In(const std::vector<Element>& all, const std::string& key, const std::string& outer) {
    return WindowHand::Find(all, key, outer);
  }
  // The first element keyed `key` with the role `role`.
  static std::optional<Element> WithRole(const std::vector<Element>& all, const std::string& key,
                                         const std::string& role) {
    for (const Element& e : Keyed(all, key)) {
      if (e.role == role && e.w > 0 && e.h > 0) return e;
    }
    return std::nullopt;
  }
  // The trace rows shown, in their order on screen.
  static std::vector<std::string> Rows(const std::vector<Element>& all) {
    std::vector<std::pair<float, std::string>> rows;
    for (const Element& e : all) {
      if (e.key.starts_with("row-") && e.role == "option" && e.h > 0) rows.push_back({e.y, e.key.substr(4)});
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& [y, id] : rows) out.push_back(id);
    return out;
  }
  // A text inside a drawn element keyed `outer` that contains `text`.
  static bool ShowsIn(const std::vector<Element>& all, const std::string& text, const std::string& outer) {
    const std::optional<Element> o = WindowHand::Find(all, outer);
    if (!o) return false;
    return std::any_of(all.begin(), all.end(), [&](const Element& e) {
      return e.text.find(text) != std::string::npos && e.w > 0 && e.x >= o->x - 0.5f && e.y >= o->y - 0.5f &&
             e.x + e.w <= o->x + o->w + 0.5f && e.y + e.h <= o->y + o->h + 0.5f;
    });
  }
  // What a failed wait saw: the keyed elements of the last frame.
  std::string Describe() const {
    std::string out;
    for (const Element& e : Dump()) {
      if (e.key.empty()) continue;
      out += e.key + "@" + std::to_string(static_cast<int>(e.x)) + "," + std::to_string(static_cast<int>(e.y)) + "+" +
             std::to_string(static_cast<int>(e.w)) + "x" + std::to_string(static_cast<int>(e.h)) + " ";
      if (out.size() > 9000) break;
    }
    return out;
  }
  // Clicks the element `find` picks once the window draws it in the same
  // place twice in a row (controls in the overlay layer, found by their
  // role rather than their place, that glide in as they open).
  ::testing::AssertionResult ClickFound(const std::function<std::optional<Element>(const std::vector<Element>&)>& find,
                                        const std::string& what) const {
    std::optional<Element> e, before;
    if (!WaitUntil(
            [&] {
              before = e;
              e = find(Dump());
              std::this_thread::sleep_for(50ms);
              return e && before && e->x == before->x && e->y == before->y && e->w == before->w && e->h == before->h;
            },
            30s)) {
      return ::testing::AssertionFailure() << what << " never showed: " << Describe();
    }
    Hand().Press(*e);
    return ::testing::AssertionSuccess();
  }
  // Picks a choice of a select whose list the trigger opened, by a click.
  ::testing::AssertionResult PickInList(const std::string& value) const {
    return ClickFound([&](const std::vector<Element>& d) { return WithRole(d, value, "option"); }, value);
  }
  ::testing::AssertionResult ClickWhenShown(const std::string& key, const std::string& outer = "") const {
    auto r = Hand().ClickWhenShown(key, outer);
    if (!r) r << "\n" << Describe();
    return r;
  }
  // Opens the audit workspace from the activity rail. A click may come
  // while the window is still settling (its first frames): it is given
  // again until the workspace shows.
  void OpenAudit() {
    auto last = std::chrono::steady_clock::now() - 1h;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::vector<Element> d = Dump();
          if (Has(d, "audit-split")) return true;
          auto rail = In(d, "audit", "rail-top");
          if (rail && std::chrono::steady_clock::now() - last > 3s) {
            Hand().Press(*rail);
            last = std::chrono::steady_clock::now();
          }
          return false;
        },
        30s))
        << Describe();
  }
  // Clicks trace `tid`'s row and waits for its inspector to show what
  // `shown` finds in the frame, which is left in `d`.
  ::testing::AssertionResult InspectTrace(const std::string& tid,
                                          const std::function<bool(const std::vector<Element>&)>& shown,
                                          std::vector<Element>& d) const {
    if (auto r = ClickWhenShown("row-" + tid, "list"); !r) return r;
    const bool ok = WaitUntil(
        [&] {
          d = Dump();
          return Has(d, "detail-" + tid) && shown(d);
        },
        30s);
    if (!ok) return ::testing::AssertionFailure() << "the inspector of " << tid << " never showed: " << Describe();
    return ::testing::AssertionSuccess();
  }
  // Picks `entry` of the management menu. The toolbar fits its controls
  // to the texts of the last frame, so on a loaded machine the menu's
  // button can move (label to icon) between the dump that placed the click
  // and the frame that takes it: the button is pressed again while no
  // entry of the menu shows, as OpenAudit gives its click again.
  void Manage(const std::string& entry) {
    auto last = std::chrono::steady_clock::now() - 1h;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::vector<Element> d = Dump();
          if (WithRole(d, entry, "menuitem")) return true;
          if (std::chrono::steady_clock::now() - last > 3s && ClickWhenShown("audit-management", "audit-tb")) {
            last = std::chrono::steady_clock::now();
          }
          return false;
        },
        30s))
        << entry << " never showed: " << Describe();
    ASSERT_TRUE(ClickFound([&](const std::vector<Element>& d) { return WithRole(d, entry, "menuitem"); }, entry));
  }
  // Pairs the services on `sa` and `sb` by a ticket: B joins A's, each
  // approves the other.
  static void Pair(const std::string& sa, const std::string& sb) {
    using kivo::kivod::testing::Call;
    using kivo::kivod::testing::Reply;
    Reply ticket;
    ASSERT_TRUE(WaitUntil(
        [&] {
          ticket = Call(sa, "POST", "/v1/pairing-ticket");
          return ticket.status == 200;
        },
        30s))
        << ticket.raw;
    Reply join = Call(sb, "POST", "/v1/peers", json{{"addr", ticket.body.value("ticket", "")}}.dump());
    ASSERT_EQ(join.status, 200) << join.raw;
    for (const std::string& sock : {sa, sb}) {
      Reply pending;
      ASSERT_TRUE(WaitUntil(
          [&] {
            pending = Call(sock, "GET", "/v1/pending");
            return pending.status == 200 && pending.body.is_array() && pending.body.size() == 1;
          },
          30s))
          << pending.raw;
      const json& p = pending.body[0];
      Reply ok = Call(sock, "POST", "/v1/pending/" + p.value("id", "") + "/approve",
                      json{{"fingerprint", p["fingerprint"]}, {"revision", p["revision"]}, {"bindings", p["bindings"]}}
                          .dump());
      ASSERT_LT(ok.status, 300) << ok.raw;
    }
  }
  // The received trace whose copy was committed, if the service lists one:
  // its id and the transfer record of its admission step.
  bool ReceivedTrace(std::string& tid, json& transfer) {
    kivo::api::AuditListQuery received;
    received.origin = "remote";
    for (const json& t : Traces(received)) {
      if (t.value("stages", json::object()).value("commit", "") != "ok") continue;
      auto got = Client().GetAuditTrace(kivo::runtime::Context::Background(), t.value("trace_id", ""));
      if (!got) continue;
      for (const json& step : (*got).value("steps", json::array())) {
        const json meta = step.value("meta", json::object());
        if (meta.contains("receive_transfer")) {
          tid = t["trace_id"];
          transfer = meta["receive_transfer"];
          return true;
        }
      }
    }
    return false;
  }
  // Pairs this desktop's service with a second one on `home_b`, tells both
  // of `relay` and starts them again until each has a relay route to the
  // other. Gives the two device ids and the second service, still running;
  // this desktop stays up too.
  std::unique_ptr<kivo::kivod::testing::Kivod> PairOverTheRelay(const kivo::relayclient::testrelay::Relay& relay,
                                                                const kivo::fsutil::testing::TestDir& home_b,
                                                                std::string& ida, std::string& idb) {
    using kivo::kivod::testing::Call;
    using kivo::kivod::testing::Kivod;
    const std::string relayConfig = "\n[sync.relay]\nenabled = true\nurl = \"" + relay.Origin() + "\"\n";
    {
      Kivod init(home_b, {}, {}, false, KIVOD_INIT_PATH);
      EXPECT_EQ(init.Wait(), 0) << init.Stderr();
      if (::testing::Test::HasFailure()) return nullptr;
    }
    const std::string sb = home_b / ".config/kivo/kivo.sock";
    const std::map<std::string, std::string> envB{{"KIVO_RENDEZVOUS_URL", "http://127.0.0.1:9"}};
    fs::create_directories(home_ + "/Downloads");
    const std::string sa = fs::weakly_canonical(profile_).string() + "/kivo.sock";
    {
      // Paired first, then both told of the relay and started again.
      Kivod b(home_b, {}, envB);
      started_.push_back(b.pid());
      [&] {
        ASSERT_TRUE(kivo::kivod::testing::WaitForFile(sb)) << b.Stderr();
        ASSERT_EQ(Run({}), 0);
        ASSERT_TRUE(Ready());
        ASSERT_NO_FATAL_FAILURE(Pair(sa, sb));
        ida = Call(sa, "GET", "/v1/status").body.value("id", "");
        idb = Call(sb, "GET", "/v1/status").body.value("id", "");
        ASSERT_FALSE(ida.empty() || idb.empty());
      }();
      StopDesktop();
      b.Signal(SIGTERM);
      EXPECT_EQ(b.Wait(), 0) << b.Stderr();
      if (::testing::Test::HasFatalFailure()) return nullptr;
    }
    EXPECT_TRUE(fs::exists(profile_ + "/config.toml"));
    for (const std::string& config : {profile_ + "/config.toml", std::string(home_b / ".config/kivo/config.toml")}) {
      std::ofstream(config, std::ios::app) << relayConfig;
    }
    auto b = std::make_unique<Kivod>(home_b, std::vector<std::string>{}, envB);
    started_.push_back(b->pid());
    [&] {
      ASSERT_TRUE(kivo::kivod::testing::WaitForFile(sb)) << b->Stderr();
      ASSERT_EQ(Run({}), 0);
      ASSERT_TRUE(Ready());
      ASSERT_TRUE(WaitUntil([&] { return RelayRouteReady(sa) && RelayRouteReady(sb); }, 60s)) << b->Stderr();
    }();
    if (::testing::Test::HasFatalFailure()) return nullptr;
    return b;
  }
  // Whether the service's one peer binding has a relay route.
  static bool RelayRouteReady(const std::string& sock) {
    const auto status = kivo::kivod::testing::Call(sock, "GET", "/v1/status");
    if (status.status != 200 || !status.body.is_object()) return false;
    const json peers = status.body.value("peers", json::array());
    if (peers.size() != 1) return false;
    for (const json& b : peers[0].value("bindings", json::array())) {
      if (b.value("relay_route_ready", false)) return true;
    }
    return false;
  }
  // The colour most of an element's box shows on screen (0xRRGGBB), or
  // nothing when it cannot be read.
  std::optional<uint32_t> MainColour(const Element& box) const {
    const int x0 = std::max(0, static_cast<int>(box.x)), y0 = std::max(0, static_cast<int>(box.y));
    const int w = std::min(static_cast<int>(box.w), 1280 - x0), h = std::min(static_cast<int>(box.h), 800 - y0);
    if (w <= 0 || h <= 0) return std::nullopt;
    XImage* img = XGetImage(x_, DefaultRootWindow(x_), x0, y0, w, h, AllPlanes, ZPixmap);
    if (img == nullptr) return std::nullopt;
    std::map<uint32_t, int> seen;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) ++seen[static_cast<uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF)];
    }
    XDestroyImage(img);
    return std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  }
  // Ends the desktop and the service it started (the helper would start
  // the service again).
  void StopDesktop() {
    Run({"--command", "quit", "--role", "helper"});
    if (service_pid_ > 0 && Running(service_pid_)) ::kill(service_pid_, SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return service_pid_ <= 0 || !Running(service_pid_); }, 30s));
    fs::remove(dump_ + ".gui-1");
  }
  // The pid of the role's process, or 0.
  pid_t ProbePid(const std::string& role) {
    std::string out;
    if (Run({"--command", "probe", "--role", role}, &out) != 0) return 0;
    auto j = json::parse(out, nullptr, false);
    if (!j.is_object() || !j.contains("pid")) return 0;
    const pid_t pid = j["pid"].get<pid_t>();
    started_.push_back(pid);
    return pid;
  }
  // Answers the desktop's save dialog with `path` through xdotool.
  bool AnswerSaveDialog(const std::string& path) {
    const std::string script =
        "export DISPLAY=" + display_ +
        "; for i in $(seq 1 300); do w=$(xdotool search --onlyvisible --name '^Export Audit Log$' 2>/dev/null | tail -1);"
        " [ -n \"$w\" ] && break; sleep 0.1; done; [ -n \"$w\" ] || exit 3;"
        " xdotool windowfocus --sync $w && sleep 0.3 && xdotool key --window $w ctrl+a && "
        "xdotool type --delay 5 '" +
        path + "' && sleep 0.2 && xdotool key Return";
    return std::system(("bash -c \"" + Escape(script) + "\"").c_str()) == 0;
  }
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out;
  }

  // A finished copy trace from `days_ago` days back, put in the profile's
  // trail before its service first starts.
  std::string SeedOldTrace(int days_ago) {
    auto r = kivo::audit::Recorder::Open(profile_, {});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return "";
    kivo::audit::TraceSummary t;
    t.TraceID = kivo::audit::NewID("trc_");
    t.Kind = "copy";
    t.Origin = "local_system";
    t.ContentType = "text";
    t.SizeBytes = 12;
    t.Stages.Capture = t.Stages.Processing = t.Stages.Commit = t.Stages.End = "ok";
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    t.CreatedMs = t.UpdatedMs = now - int64_t{days_ago} * 24 * 3600 * 1000;
    r->UpsertTrace(t);
    EXPECT_TRUE(r->Flush(kivo::runtime::Context::Background()));
    EXPECT_TRUE(r->Close());
    return t.TraceID;
  }
  // The service's list over the last `days` days.
  std::vector<std::string> IDsWithin(int days) {
    kivo::api::AuditListQuery q;
    q.since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(24 * days))
                     .count();
    std::vector<std::string> out;
    for (const json& t : Traces(q)) out.push_back(t["trace_id"]);
    return out;
  }
};

// A text, a file and a picture sent with `kivo send` show as the service's
// traces, newest first; a click opens a trace's inspector with the six
// stages as the service recorded them and its history item; the search
// and the sidebar's filters narrow the rows to what the service answers
// for the same filters.
TEST_F(AuditProcess, SeededCopiesShowAsTracesWithTheirStagesAndFiltersNarrowThem) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  // A copy from ten days back: outside the default week, inside "all".
  const std::string old = SeedOldTrace(10);
  ASSERT_FALSE(old.empty());
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  fs::create_directories(home_);
  std::ofstream(home_ + "/notes.txt") << "file for the audit trail\n";
  std::ofstream(home_ + "/dot.png", std::ios::binary) << TinyPNG();
  Send({"--text", "alpha text for the audit trail"});
  Send({home_ + "/notes.txt"});
  Send({"--png", home_ + "/dot.png"});
  std::vector<json> traces;
  ASSERT_TRUE(WaitUntil(
      [&] {
        traces = Traces();
        return traces.size() >= 4;
      },
      30s));
  ASSERT_EQ(traces.back().value("trace_id", ""), old) << json(traces).dump();
  traces.pop_back();
  std::vector<std::string> ids;
  for (const json& t : traces) ids.push_back(t["trace_id"]);
  ASSERT_EQ(IDsWithin(7), ids);
  std::set<std::string> types;
  for (const json& t : traces) types.insert(t.value("content_type", ""));
  EXPECT_TRUE(types.contains("text") && types.contains("image") && types.contains("files")) << json(traces).dump();

  OpenAudit();
  std::vector<Element> d;
  ASSERT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return Rows(d) == ids;
      },
      30s))
      << Describe();

  // The text's trace: its inspector, six stages, each card open or folded
  // as the service's state of that stage has it (a stage that did not run
  // is folded), the history item's short id on the commit stage.
  auto texts = std::find_if(traces.begin(), traces.end(),
                            [](const json& t) { return t.value("content_type", "") == "text"; });
  ASSERT_NE(texts, traces.end());
  const std::string tid = (*texts)["trace_id"];
  auto client = Client();
  auto detail = client.GetAuditTrace(kivo::runtime::Context::Background(), tid);
  ASSERT_TRUE(detail) << detail.error().Text();
  const json trace = (*detail).value("trace", json::object());
  const std::string hid = trace.value("history_id", "");
  ASSERT_FALSE(hid.empty()) << trace.dump();
  ASSERT_TRUE(InspectTrace(tid, [](const std::vector<Element>& f) { return Has(f, "stage-end"); }, d));
  const json stages = trace.value("stages", json::object());
  int folded = 0;
  for (const char* stage : {"capture", "processing", "commit", "sync", "use", "end"}) {
    EXPECT_TRUE(In(d, std::string("p-") + stage, "stage-ribbon")) << stage;
    const std::string state = stages.value(stage, "");
    const bool ran = !state.empty() && state != "skipped" && state != "unavailable";
    ASSERT_TRUE(Has(d, std::string("stage-") + stage)) << stage;
    EXPECT_EQ(In(d, "body", std::string("stage-") + stage).has_value(), ran)
        << stage << " is " << (state.empty() ? "unrecorded" : state) << ": " << Describe();
    folded += ran ? 0 : 1;
  }
  EXPECT_LT(folded, 6) << stages.dump();
  std::string compact = hid.starts_with("hist_") ? hid.substr(5) : hid;
  compact = compact.substr(0, 8);
  EXPECT_TRUE(ShowsIn(d, "#" + compact, "stage-commit")) << Describe();
  EXPECT_TRUE(ShowsIn(d, "#" + compact, "hist-chip")) << "the header's history chip";

  // The search: a piece of the text trace's id leaves its row only, as
  // the service answers the same search.
  std::string piece;
  for (char c : tid) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      piece += c;
    } else {
      piece.clear();
    }
  }
  piece = piece.substr(piece.size() > 10 ? piece.size() - 10 : 0);
  kivo::api::AuditListQuery q;
  q.search = piece;
  std::vector<std::string> found;
  for (const json& t : Traces(q)) found.push_back(t["trace_id"]);
  ASSERT_EQ(found, std::vector<std::string>{tid});
  // (The field may be wider than its box in a crowded toolbar.)
  ASSERT_TRUE(ClickWhenShown("input", "search"));
  // At a hand's pace, a frame between keys.
  for (char c : piece) {
    Type(std::string(1, c));
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(WaitUntil([&] { return Rows(Dump()) == found; }, 30s)) << Describe();
  // The toolbar's reset brings every row back.
  ASSERT_TRUE(ClickWhenShown("reset", "audit-tb"));
  EXPECT_TRUE(WaitUntil([&] { return Rows(Dump()) == ids; }, 30s)) << Describe();

  // The sidebar's "system" entry shows the service's system traces (none
  // here: the empty state); "all" brings the copies back.
  kivo::api::AuditListQuery system;
  system.kind = "system";
  std::vector<std::string> systemIDs;
  for (const json& t : Traces(system)) systemIDs.push_back(t["trace_id"]);
  ASSERT_TRUE(ClickWhenShown("system", "audit-sidebar"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return Rows(d) == systemIDs && (!systemIDs.empty() || Has(d, "empty"));
      },
      30s))
      << Describe();
  ASSERT_TRUE(ClickWhenShown("all", "audit-sidebar"));
  EXPECT_TRUE(WaitUntil([&] { return Rows(Dump()) == ids; }, 30s)) << Describe();

  // The time window: "all time" brings the old copy in, last, under a day
  // group of its own; "24 hours" leaves it out again.
  auto window = [&](const std::string& range, const std::string& label) {
    ASSERT_TRUE(ClickFound(
        [](const std::vector<Element>& all) -> std::optional<Element> {
          const std::optional<Element> box = WindowHand::Find(all, "time-filter");
          for (const Element& e : Keyed(all, "select")) {
            if (box && e.role == "combobox" && e.x >= box->x && e.x + e.w <= box->x + box->w + 0.5f) return e;
          }
          return std::nullopt;
        },
        "time filter"));
    ASSERT_TRUE(PickInList(range));
    ASSERT_TRUE(WaitUntil([&] { return ShowsIn(Dump(), label, "time-filter"); }, 30s))
        << range << " is not the window shown: " << Describe();
  };
  ASSERT_NO_FATAL_FAILURE(window("all", "All time"));
  std::vector<std::string> all = ids;
  all.push_back(old);
  EXPECT_TRUE(WaitUntil([&] { return Rows(Dump()) == all; }, 30s)) << Describe();
  EXPECT_TRUE(Has(Dump(), "day-1")) << Describe();
  ASSERT_NO_FATAL_FAILURE(window("24h", "Last 24 hours"));
  EXPECT_EQ(IDsWithin(1), ids);
  EXPECT_TRUE(WaitUntil([&] { return Rows(Dump()) == ids; }, 30s)) << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// The management menu: the retention set to 90 days is the service's and
// still shows after the window was closed and opened again; an export
// through the save dialog writes a private file equal to the service's
// own export, with no temporary file left beside it; clearing leaves the
// clear receipt as the one trace, shown in the inspector.
TEST_F(AuditProcess, RetentionSurvivesAReopenClearLeavesTheReceiptAndExportWritesThePrivateFile) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  if (::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  Send({"--text", "beta text for retention and export"});
  ASSERT_TRUE(WaitUntil([&] { return !Traces().empty(); }, 30s));
  OpenAudit();
  ASSERT_TRUE(WaitUntil([&] { return !Rows(Dump()).empty(); }, 30s)) << Describe();

  // Retention: the dialog's select, "90", save. (A dialog shows in the
  // window's overlay layer, its panel apart from the workspace.)
  auto client = Client();
  const auto bg = kivo::runtime::Context::Background();
  auto days = [&]() -> int64_t {
    auto r = client.ListAuditTraces(bg, {});
    if (!r) return -1;
    return (*r).value("availability", json::object()).value("retention_days", int64_t{0});
  };
  ASSERT_NE(days(), 90) << "the profile starts with another retention";
  ASSERT_NO_FATAL_FAILURE(Manage("retention"));
  ASSERT_TRUE(ClickWhenShown("select", "days"));
  ASSERT_TRUE(PickInList("90"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<Element> d = Dump();
        const std::optional<Element> save = In(d, "confirm", "panel");
        return ShowsIn(d, "90", "days") && save && !save->disabled;
      },
      30s))
      << "the choice shows and can be saved: " << Describe();
  ASSERT_TRUE(ClickWhenShown("confirm", "panel"));
  EXPECT_TRUE(WaitUntil([&] { return days() == 90; }, 30s)) << Describe();
  EXPECT_TRUE(WaitUntil([&] { return ShowsIn(Dump(), "90", "ret"); }, 30s)) << Describe();
  // Closed and opened again: the storage card reads 90 from the service.
  const pid_t gui = ProbePid("gui");
  ASSERT_GT(gui, 0);
  ASSERT_EQ(Run({"--command", "restart-gui", "--role", "helper", "--payload", "\"main\""}), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Running(gui); }, 30s));
  fs::remove(dump_ + ".gui-1");
  ASSERT_TRUE(WaitUntil([&] { return ProbePid("gui") > 0; }, 30s));
  OpenAudit();
  EXPECT_TRUE(WaitUntil([&] { return ShowsIn(Dump(), "90", "ret"); }, 30s)) << Describe();

  // Export of the current filter to a file named in the save dialog.
  const std::string out = home_ + "/exported.jsonl";
  fs::create_directories(home_);
  ASSERT_NO_FATAL_FAILURE(Manage("export"));
  ASSERT_TRUE(ClickWhenShown("confirm", "panel"));
  ASSERT_TRUE(AnswerSaveDialog(out)) << "the save dialog did not show";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(out); }, 30s)) << Describe();
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What the service exports for the same window (7 days, no filter).
  AuditSink sink;
  kivo::api::AuditListQuery week;
  week.since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(24 * 7))
                      .count();
  ASSERT_TRUE(client.ExportAudit(bg, "jsonl", &sink, week));
  EXPECT_FALSE(sink.data.empty());
  EXPECT_EQ(Slurp(out), sink.data);
  for (const auto& e : fs::directory_iterator(home_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kivo-audit-")) << e.path();
  }

  // Clear: the receipt stays, the one trace, selected in the inspector.
  ASSERT_NO_FATAL_FAILURE(Manage("clear"));
  ASSERT_TRUE(ClickWhenShown("confirm", "panel"));
  std::vector<json> left;
  ASSERT_TRUE(WaitUntil(
      [&] {
        left = Traces();
        return left.size() == 1 && left[0].value("kind", "") == "system";
      },
      30s))
      << json(left).dump();
  const std::string receipt = left[0]["trace_id"];
  std::vector<Element> d;
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return Rows(d) == std::vector<std::string>{receipt} && Has(d, "detail-" + receipt);
      },
      30s))
      << Describe();

  // An export cut short: the service stops answering once the file beside
  // the destination is made, and dies. Neither the destination nor the
  // temporary file is left.
  const std::string cut = home_ + "/cut.jsonl";
  auto temporaries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(home_)) n += e.path().filename().string().starts_with(".kivo-audit-");
    return n;
  };
  ASSERT_EQ(temporaries(), 0);
  ASSERT_NO_FATAL_FAILURE(Manage("export"));
  ASSERT_TRUE(ClickWhenShown("confirm", "panel"));
  ::kill(service_pid_, SIGSTOP);
  ASSERT_TRUE(AnswerSaveDialog(cut)) << "the save dialog did not show";
  EXPECT_TRUE(WaitUntil([&] { return temporaries() == 1; }, 30s)) << "the export never began";
  ::kill(service_pid_, SIGKILL);
  ::kill(service_pid_, SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return temporaries() == 0; }, 30s)) << "the temporary file stays";
  EXPECT_FALSE(fs::exists(cut));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(temporaries(), 0);
  // A service the helper starts again in its place joins the clean-up.
  (void)WaitUntil(
      [&] {
        std::string out;
        Run({"--command", "status", "--role", "helper"}, &out);
        const json status = json::parse(out, nullptr, false);
        const pid_t now = status.is_object() ? status.value("service_pid", 0) : 0;
        if (now > 0 && now != service_pid_) started_.push_back(now);
        return now > 0 && now != service_pid_;
      },
      10s);

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// Two paired services: a file the other one sends arrives here as a
// receive trace, and its inspector's transfer box shows the route and the
// bytes of each path as this service recorded them.
TEST_F(AuditProcess, AFileFromAPairedDeviceShowsAsAReceiveTraceWithItsTransfer) {
  using kivo::kivod::testing::Call;
  using kivo::kivod::testing::Kivod;
  using kivo::kivod::testing::Reply;
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  // The other machine: a prepared profile and its own standing service.
  kivo::fsutil::testing::TestDir home_b;
  {
    Kivod init(home_b, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  Kivod b(home_b, {}, {{"KIVO_RENDEZVOUS_URL", "http://127.0.0.1:9"}});
  started_.push_back(b.pid());
  const std::string sb = home_b / ".config/kivo/kivo.sock";
  ASSERT_TRUE(kivo::kivod::testing::WaitForFile(sb)) << b.Stderr();
  fs::create_directories(home_ + "/Downloads");
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  const std::string sa = fs::canonical(profile_).string() + "/kivo.sock";

  ASSERT_NO_FATAL_FAILURE(Pair(sa, sb));
  const std::string ida = Call(sa, "GET", "/v1/status").body.value("id", "");
  const std::string idb = Call(sb, "GET", "/v1/status").body.value("id", "");
  auto connected = [&](const std::string& sock, const std::string& other) {
    const json peers = Call(sock, "GET", "/v1/status").body.value("peers", json::array());
    return peers.size() == 1 && peers[0].value("id", "") == other && peers[0].value("connected", false);
  };
  ASSERT_TRUE(WaitUntil([&] { return connected(sa, idb) && connected(sb, ida); }, 30s));

  // B sends a file of 3 MiB with its command line.
  const std::string file = home_b / "report.bin";
  std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'r');
  // (Just after pairing the session may still be settling, and a send
  // then fails: it is given again.)
  std::string sent;
  EXPECT_TRUE(WaitUntil(
      [&] {
        Kivod send(home_b, {"send", "--to", "all", file}, {}, false, KIVO_CLI_PATH);
        const std::optional<int> code = send.Wait();
        sent = send.Stderr();
        if (code == 0) return true;
        std::this_thread::sleep_for(1s);
        return false;
      },
      60s))
      << sent;
  // A's trail: the receive trace, its file stored.
  std::string tid;
  json transfer;
  ASSERT_TRUE(WaitUntil([&] { return ReceivedTrace(tid, transfer); }, 60s))
      << json(Traces()).dump();
  const std::string route = transfer.value("route", "");
  ASSERT_FALSE(route.empty()) << transfer.dump();

  OpenAudit();
  std::vector<Element> d;
  ASSERT_TRUE(InspectTrace(
      tid, [](const std::vector<Element>& f) { return In(f, "recv-transfer", "stage-capture").has_value(); }, d))
      << transfer.dump();
  EXPECT_TRUE(In(d, "route", "recv-transfer")) << Describe();
  if (route != "lan_direct") {
    // A route cut into chunks shows a block per chunk; one that was not
    // shows the stream with its bytes. Each path it took has its card,
    // and a path that carried all the bytes has all of the share.
    const json p2p = transfer.value("p2p", json::object()), relay = transfer.value("relay", json::object());
    const bool chunked = p2p.contains("chunks") || relay.contains("chunks");
    EXPECT_EQ(In(d, "chunks", "recv-transfer").has_value(), chunked) << transfer.dump() << " " << Describe();
    EXPECT_EQ(In(d, "stream", "recv-transfer").has_value(), !chunked) << transfer.dump() << " " << Describe();
    EXPECT_TRUE(In(d, "p2p", "recv-transfer")) << Describe();
    EXPECT_TRUE(In(d, "relay", "recv-transfer")) << Describe();
    const int64_t total = p2p.value("bytes", int64_t{0}) + relay.value("bytes", int64_t{0});
    EXPECT_EQ(total, int64_t{3} << 20) << transfer.dump();
    const char* full = p2p.value("bytes", int64_t{0}) == total ? "p2p" : "relay";
    EXPECT_TRUE(ShowsIn(d, "100%", full)) << full << " " << transfer.dump() << " " << Describe();
  }

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// A file the other device left at the relay while this one was off: it
// arrives from the relay when this desktop starts, in chunks, and the
// inspector's transfer box shows one relay block per chunk the service
// recorded, the chunk count and bytes in its summary, and all of the
// share on the relay.
TEST_F(AuditProcess, AFileFetchedFromTheRelayShowsABlockPerChunk) {
  using kivo::kivod::testing::Call;
  using kivo::kivod::testing::Kivod;
  using kivo::kivod::testing::Reply;
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  kivo::relayclient::testrelay::Relay relay;
  kivo::fsutil::testing::TestDir home_b;
  const std::string sb = home_b / ".config/kivo/kivo.sock";
  std::string ida, idb;
  {
    std::unique_ptr<Kivod> b;
    ASSERT_NO_FATAL_FAILURE(b = PairOverTheRelay(relay, home_b, ida, idb));
    ASSERT_TRUE(b);
    // This device goes off; the other sends a file of 3 MiB, which waits
    // for it at the relay.
    StopDesktop();
    const std::string file = home_b / "report.bin";
    std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'r');
    Kivod send(home_b, {"send", "--to", "all", file}, {}, false, KIVO_CLI_PATH);
    ASSERT_EQ(send.Wait(), 0) << send.Stderr();
    auto stored = [&] {
      const Reply page = Call(sb, "GET", "/v1/history");
      if (page.status != 200 || page.body.value("items", json::array()).empty()) return false;
      for (const json& t : page.body["items"][0].value("sync_targets", json::array())) {
        if (t.value("peer_id", t.value("target_id", "")) == ida) return t.value("receipt_stage", "") == "relay_stored";
      }
      return false;
    };
    ASSERT_TRUE(WaitUntil(stored, 60s)) << Call(sb, "GET", "/v1/history").raw << b->Stderr();
    b->Signal(SIGTERM);
    ASSERT_EQ(b->Wait(), 0) << b->Stderr();
  }

  // This desktop starts, and its service fetches the file from the relay.
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  std::string tid;
  json relayed;
  ASSERT_TRUE(WaitUntil([&] { return ReceivedTrace(tid, relayed); }, 60s))
      << json(Traces()).dump();
  ASSERT_EQ(relayed.value("route", ""), "relay") << relayed.dump();
  const int64_t chunks = relayed.value("relay", json::object()).value("chunks", int64_t{0});
  const int64_t bytes = relayed.value("relay", json::object()).value("bytes", int64_t{0});
  ASSERT_GE(chunks, 2) << "a 3 MiB stream travels in chunks: " << relayed.dump();
  ASSERT_LE(chunks, 12) << relayed.dump();

  OpenAudit();
  std::vector<Element> d;
  ASSERT_TRUE(InspectTrace(
      tid, [](const std::vector<Element>& f) { return In(f, "chunks", "recv-transfer").has_value(); }, d))
      << relayed.dump();
  for (int64_t i = 0; i < chunks; ++i) {
    EXPECT_TRUE(In(d, "rly-" + std::to_string(i), "blocks")) << i << " " << Describe();
  }
  EXPECT_FALSE(In(d, "rly-" + std::to_string(chunks), "blocks")) << Describe();
  EXPECT_FALSE(In(d, "p2p-0", "blocks")) << Describe();
  EXPECT_FALSE(In(d, "stream", "recv-transfer")) << Describe();
  // The header's summary (other cards have summaries of their own).
  const std::optional<Element> summary = In(d, "summary", "recv-transfer");
  ASSERT_TRUE(summary) << Describe();
  EXPECT_EQ(summary->text, std::to_string(chunks) + " chunks total · " + kivo::desktopui::humanBytes(bytes)) << relayed.dump();
  const std::optional<Element> legend = In(d, "legend", "recv-transfer");
  ASSERT_TRUE(legend) << Describe();
  EXPECT_EQ(legend->text, "Relay 100%");
  // On screen: every block has the relay's colour, one unlike the box the
  // blocks sit in. The dump is written as the frame is laid out; its pixels
  // may land a moment later, so the screen is read until they agree.
  const std::optional<Element> chunksBox = In(d, "chunks", "recv-transfer");
  ASSERT_TRUE(chunksBox);
  std::vector<Element> blocks;
  for (int64_t i = 0; i < chunks; ++i) {
    const std::optional<Element> block = In(d, "rly-" + std::to_string(i), "blocks");
    ASSERT_TRUE(block) << i;
    blocks.push_back(*block);
  }
  std::optional<uint32_t> around;
  std::vector<std::optional<uint32_t>> colours;
  WaitUntil(
      [&] {
        around = MainColour(*chunksBox);
        colours.clear();
        for (const Element& b : blocks) colours.push_back(MainColour(b));
        if (!around || colours.empty() || !colours.front() || *colours.front() == *around) return false;
        return std::all_of(colours.begin(), colours.end(), [&](const auto& c) { return c == colours.front(); });
      },
      5s);
  ASSERT_TRUE(around);
  ASSERT_FALSE(colours.empty());
  const std::optional<uint32_t> relayColour = colours.front();
  ASSERT_TRUE(relayColour);
  for (size_t i = 0; i < colours.size(); ++i) {
    ASSERT_TRUE(colours[i]) << "block " << i;
    EXPECT_EQ(*colours[i], *relayColour) << "block " << i;
  }
  EXPECT_NE(*relayColour, *around) << std::hex << *around;

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// A file the other device began to leave at the relay while this one was
// off: the relay keeps its first chunks and holds every later upload (its
// grant request, then the upload itself) until this desktop's service is
// up and in session with the sender, then drops them, so this service
// fetches the first chunks from the relay and the sender's session hands
// it the rest. (Uploads the sender gives up on before this device is back
// fail the send, as nothing can take the rest: the held grant gives this
// start the sender's control time limit on top of its storage one, and
// the drop comes when the session is there, not at the sender's time-out.)
// The inspector shows the split route (purple pill, two dots, its
// label), a block per chunk in each path's colour, the two shares and both
// path cards, as the service recorded them.
TEST_F(AuditProcess, AFileThatCameByRelayAndSessionShowsBothPathsOfItsHybridRoute) {
  using kivo::kivod::testing::Call;
  using kivo::kivod::testing::Kivod;
  using kivo::kivod::testing::Reply;
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  kivo::relayclient::testrelay::Relay relay;
  kivo::fsutil::testing::TestDir home_b;
  std::string ida, idb;
  std::unique_ptr<Kivod> b;
  ASSERT_NO_FATAL_FAILURE(b = PairOverTheRelay(relay, home_b, ida, idb));
  ASSERT_TRUE(b);
  StopDesktop();

  // The chunk index of a storage upload, or -1.
  auto putIndex = [](const kivo::relayclient::testrelay::Seen& r) -> int64_t {
    if (!r.storage || r.method != "PUT") return -1;
    const std::string t = r.target.substr(0, r.target.find('?'));
    const std::string last = t.substr(t.rfind('/') + 1);
    if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(last);
  };
  // The chunk index of an upload grant request, or -1.
  auto grantIndex = [](const kivo::relayclient::testrelay::Seen& r) -> int64_t {
    const std::string t = r.target.substr(0, r.target.find('?'));
    if (r.storage || r.method != "POST" || !t.ends_with("/upload-url")) return -1;
    const std::string rest = t.substr(0, t.rfind('/'));
    const std::string index = rest.substr(rest.rfind('/') + 1);
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(index);
  };
  constexpr int64_t kStoredOnRelay = 3;
  // Later uploads wait here (the relay lists a request only once it is
  // answered) until the gate opens, then lose their connection unanswered;
  // their grant requests wait first, at most 20 s, and are then answered.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto openGate = [gate] {
    {
      std::lock_guard l(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
  };
  // Every way out of the test opens it, so the relay's threads end.
  const std::shared_ptr<void> opensAtEnd(nullptr, [openGate](void*) { openGate(); });
  relay.SetInject([gate, putIndex, grantIndex](const kivo::relayclient::testrelay::Seen& r)
                      -> std::optional<kivo::relayclient::testrelay::Reply> {
    const bool grant = grantIndex(r) >= kStoredOnRelay;
    if (!grant && putIndex(r) < kStoredOnRelay) return std::nullopt;
    std::unique_lock l(gate->mu);
    ++gate->held;
    gate->cv.notify_all();
    if (grant) {
      gate->cv.wait_for(l, 20s, [&] { return gate->open; });
      return std::nullopt;
    }
    gate->cv.wait_for(l, 300s, [&] { return gate->open; });
    return kivo::relayclient::testrelay::Reply{200, {}, "", false, true};
  });
  const std::string file = home_b / "split.bin";
  std::ofstream(file, std::ios::binary) << std::string(6 << 20, 's');
  // `kivo send` waits for the delivery while it moves.
  Kivod send(home_b, {"send", "--to", "all", file}, {}, false, KIVO_CLI_PATH);
  // Mid-upload: the first chunks stored, a later one held.
  auto held = [&] {
    std::lock_guard l(gate->mu);
    return gate->held > 0;
  };
  ASSERT_TRUE(WaitUntil(held, 60s)) << b->Stderr();

  // This desktop starts while the upload hangs; once the sender has a
  // session with it, the held uploads fail.
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  const std::string sb = home_b / ".config/kivo/kivo.sock";
  auto inSession = [&] {
    for (const json& p : Call(sb, "GET", "/v1/status").body.value("peers", json::array())) {
      if (p.value("id", "") == ida && p.value("connected", false)) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(inSession, 120s)) << Call(sb, "GET", "/v1/status").raw << b->Stderr();
  openGate();
  std::string tid;
  json transfer;
  ASSERT_TRUE(WaitUntil([&] { return ReceivedTrace(tid, transfer); }, 120s))
      << json(Traces()).dump() << b->Stderr();
  ASSERT_EQ(transfer.value("route", ""), "hybrid") << transfer.dump();
  const json p2p = transfer.value("p2p", json::object()), rly = transfer.value("relay", json::object());
  const int64_t p2pChunks = p2p.value("chunks", int64_t{0}), relayChunks = rly.value("chunks", int64_t{0});
  const int64_t p2pBytes = p2p.value("bytes", int64_t{0}), relayBytes = rly.value("bytes", int64_t{0});
  ASSERT_GE(p2pChunks, 1) << transfer.dump();
  ASSERT_GE(relayChunks, 1) << transfer.dump();
  // Nothing past the chunks the relay kept came from it.
  EXPECT_LE(relayChunks, kStoredOnRelay) << transfer.dump();
  // The paths' bytes count the stream as sent, its framing too.
  ASSERT_GE(p2pBytes + relayBytes, int64_t{6} << 20) << transfer.dump();
  // The sender's own record of the send agrees: the split route, and this
  // device's receipt.
  json target;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const Reply page = Call(sb, "GET", "/v1/history");
        if (page.status != 200 || page.body.value("items", json::array()).empty()) return false;
        for (const json& t : page.body["items"][0].value("sync_targets", json::array())) {
          if (t.value("peer_id", t.value("target_id", "")) == ida) target = t;
        }
        return target.value("receipt_stage", "") == "remote_received";
      },
      60s))
      << target.dump();
  EXPECT_EQ(target.value("transport_route", ""), "hybrid") << target.dump();
  // `kivo send` ends: delivered, or (when the held uploads kept it idle
  // past its wait) "send timeout" while the service goes on, which is 4.
  const std::optional<int> sent = send.Wait(90s);
  ASSERT_TRUE(sent.has_value()) << send.Stderr();
  EXPECT_TRUE(*sent == 0 || (*sent == 4 && send.Stderr().find("the running service keeps sending") != std::string::npos))
      << *sent << " " << send.Stderr();

  OpenAudit();
  std::vector<Element> d;
  ASSERT_TRUE(InspectTrace(
      tid, [](const std::vector<Element>& f) { return In(f, "chunks", "recv-transfer").has_value(); }, d))
      << transfer.dump();

  // The pill: two dots and the split route's label for the session's path.
  const std::optional<Element> pill = In(d, "route", "recv-transfer");
  ASSERT_TRUE(pill) << Describe();
  auto inside = [](const Element& e, const Element& box) {
    return e.w > 0 && e.x >= box.x - 0.5f && e.y >= box.y - 0.5f && e.x + e.w <= box.x + box.w + 0.5f &&
           e.y + e.h <= box.y + box.h + 0.5f;
  };
  const std::map<std::string, std::string> labels{{"direct", "P2P (UDP direct) + relay"},
                                                  {"peer_relay", "P2P (peer relay) + relay"},
                                                  {"derp", "P2P (DERP relay) + relay"}};
  const auto known = labels.find(p2p.value("transport_path", ""));
  const std::string label = known == labels.end() ? "P2P + relay" : known->second;
  std::vector<std::string> pillTexts;
  for (const Element& e : Keyed(d, "lbl")) {
    if (inside(e, *pill)) pillTexts.push_back(e.text);
  }
  EXPECT_EQ(pillTexts, std::vector<std::string>{label}) << transfer.dump();
  EXPECT_TRUE(In(d, "p2p", "dots")) << Describe();
  EXPECT_TRUE(In(d, "rly", "dots")) << Describe();
  EXPECT_FALSE(In(d, "dot", "route")) << Describe();

  // One block per chunk of each path (or one segment each past the
  // blocks' limit), then the shares and the summary.
  const bool grouped = Has(d, "p2p-grp");
  if (grouped) {
    EXPECT_TRUE(In(d, "rly-grp", "blocks")) << Describe();
    EXPECT_FALSE(In(d, "p2p-0", "blocks")) << Describe();
  } else {
    for (int64_t i = 0; i < p2pChunks; ++i) EXPECT_TRUE(In(d, "p2p-" + std::to_string(i), "blocks")) << i;
    for (int64_t i = 0; i < relayChunks; ++i) EXPECT_TRUE(In(d, "rly-" + std::to_string(i), "blocks")) << i;
    EXPECT_FALSE(In(d, "p2p-" + std::to_string(p2pChunks), "blocks")) << Describe();
    EXPECT_FALSE(In(d, "rly-" + std::to_string(relayChunks), "blocks")) << Describe();
  }
  const std::optional<Element> summary = In(d, "summary", "recv-transfer");
  ASSERT_TRUE(summary) << Describe();
  EXPECT_EQ(summary->text, std::to_string(p2pChunks + relayChunks) + " chunks total · " +
                               kivo::desktopui::humanBytes(p2pBytes + relayBytes));
  const std::optional<Element> legend = In(d, "legend", "recv-transfer");
  ASSERT_TRUE(legend) << Describe();
  EXPECT_EQ(legend->text, "P2P " + kivo::desktopui::auditReceiveByteShare(p2pBytes, p2pBytes + relayBytes) +
                              " · Relay " +
                              kivo::desktopui::auditReceiveByteShare(relayBytes, p2pBytes + relayBytes));
  // Each path's card gives its own chunk count.
  const std::optional<Element> p2pCard = In(d, "primary", "p2p"), relayCard = In(d, "primary", "relay");
  ASSERT_TRUE(p2pCard && relayCard) << Describe();
  EXPECT_EQ(p2pCard->text, "Chunks: " + std::to_string(p2pChunks));
  EXPECT_EQ(relayCard->text, "Chunks: " + std::to_string(relayChunks));

  // On screen the two paths' blocks differ in colour, and both differ
  // from the box they sit in.
  const std::optional<Element> chunksBox = In(d, "chunks", "recv-transfer");
  const std::optional<Element> firstP2P = In(d, grouped ? "p2p-grp" : "p2p-0", "blocks");
  const std::optional<Element> firstRelay = In(d, grouped ? "rly-grp" : "rly-0", "blocks");
  ASSERT_TRUE(chunksBox && firstP2P && firstRelay) << Describe();
  // The dump is written as the frame is laid out; its pixels may land a
  // moment later.
  std::optional<uint32_t> around, p2pColour, relayColour;
  WaitUntil(
      [&] {
        around = MainColour(*chunksBox), p2pColour = MainColour(*firstP2P), relayColour = MainColour(*firstRelay);
        return around && p2pColour && relayColour && *p2pColour != *relayColour;
      },
      5s);
  ASSERT_TRUE(around && p2pColour && relayColour);
  EXPECT_NE(*p2pColour, *relayColour) << std::hex << *p2pColour;
  EXPECT_NE(*p2pColour, *around) << std::hex << *around;
  EXPECT_NE(*relayColour, *around) << std::hex << *around;

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0) << b->Stderr();
}

}  // namespace
