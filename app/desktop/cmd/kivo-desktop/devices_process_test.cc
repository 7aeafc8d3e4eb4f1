// The devices workspace as a user meets it when pairing a second machine:
// kivo-desktop on a set-up temporary profile under its own Xvfb with the
// kivod of this build, a second kivod on its own profile, both using a
// pairing-code service on loopback. The window shows a code and its QR
// code, the other machine joins with the built `kivo pair`, the request is
// accepted inline, and the paired device is given a per-type direction,
// paused, renamed and removed from the window. Every step is read back
// from the window's element dump, the screen and both services.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#define ZX_USE_UTF8 1
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/rendezvous/fake_service_test.h"
#include "internal/runtime/clock.h"

// Last: Xlib's macros would break the headers above.
#include "app/desktop/cmd/kivo-desktop/screen_qr_testutil_test.h"  // the decoder's headers before Xlib

#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;
using kivo::kivod::testing::Call;
using kivo::kivod::testing::Kivod;
using kivo::kivod::testing::Reply;

class DevicesProcess : public ProcessTest {
 protected:
  void QuitRoles() override { Run({"--command", "quit", "--role", "helper"}); }

  int Run(const std::vector<std::string>& args, std::string* out_text = nullptr) {
    const std::string out = dir_.path() + "/out";
    const int code = WaitExit(StartChild(
        program_, args,
        [&] {
          ProfileEnvironment();
          ::setenv("HOME", home_.c_str(), 1);
          ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
          ::setenv("XDG_DATA_HOME", (home_ + "/share").c_str(), 1);
          ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
          ::setenv("LANGUAGE", "en", 1);
          ::setenv("KIVO_UI_DUMP", dump_.c_str(), 1);
          ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
          // The service the helper starts inherits these: codes come from
          // the loopback service, nothing reaches the maker's servers.
          if (!rendezvous_.empty()) ::setenv("KIVO_RENDEZVOUS_URL", rendezvous_.c_str(), 1);
          ::setenv("KIVO_RELEASE_SERVER_URL", "http://127.0.0.1:9", 1);
          ::setenv("KIVO_PLUGIN_REGISTRY_URL", "http://127.0.0.1:9/registry.json", 1);
        },
        out, "/dev/null"));
    if (out_text) *out_text = Slurp(out);
    return code;
  }

  // Waits for the helper's runtime and its service; keeps their pids for
  // the clean-up.
  bool Ready() {
    nlohmann::json status;
    const bool ok = WaitUntil(
        [&] {
          std::string out;
          Run({"--command", "status", "--role", "helper"}, &out);
          status = nlohmann::json::parse(out, nullptr, false);
          return status.is_object() && status["ready"] == true && status.value("service_pid", 0) > 0;
        },
        60s);
    if (ok) started_.push_back(status["service_pid"].get<pid_t>());
    std::string out;
    Run({"--command", "probe", "--role", "helper"}, &out);
    auto probe = nlohmann::json::parse(out, nullptr, false);
    if (probe.is_object() && probe.contains("pid")) started_.push_back(probe["pid"].get<pid_t>());
    return ok;
  }

  std::vector<Element> Dump() { return ReadDump(dump_ + ".gui-1"); }
  static std::vector<Element> Keyed(const std::vector<Element>& all, const std::string& key) {
    std::vector<Element> out;
    for (const Element& e : all) {
      if (e.key == key) out.push_back(e);
    }
    return out;
  }
  // The first element keyed `key` that lies inside the first one keyed
  // `outer` (anywhere when `outer` is empty) and has an area.
  static std::optional<Element> In(const std::vector<Element>& all, const std::string& key, const std::string& outer) {
    if (outer.empty()) {
      for (const Element& e : Keyed(all, key)) {
        if (e.w > 0 && e.h > 0) return e;
      }
      return std::nullopt;
    }
    const std::vector<Element> o = Keyed(all, outer);
    if (o.empty()) return std::nullopt;
    const Element& b = o.front();
    for (const Element& e : Keyed(all, key)) {
      if (e.w > 0 && e.h > 0 && e.x >= b.x - 0.5f && e.y >= b.y - 0.5f && e.x + e.w <= b.x + b.w + 0.5f &&
          e.y + e.h <= b.y + b.h + 0.5f) {
        return e;
      }
    }
    return std::nullopt;
  }
  // Waits for `key` inside `outer` to hold still and clicks it. Sheets
  // slide in and grow to their next step: a click at where an element was
  // a frame ago may land on the backdrop, which dismisses the sheet.
  void ClickIn(const std::string& key, const std::string& outer) {
    std::optional<Element> e, before;
    ASSERT_TRUE(WaitUntil(
        [&] {
          before = e;
          const std::vector<Element> d = Dump();
          e = In(d, key, outer);
          // Below the window's bottom edge: the detail scrolls it up.
          const std::vector<Element> shell = Keyed(d, "workspace-shell");
          if (e && !shell.empty() && e->y + e->h / 2 > shell.front().y + shell.front().h - 8) {
            XTestFakeMotionEvent(x_, -1, static_cast<int>(shell.front().w * 0.6f),
                                 static_cast<int>(shell.front().h / 2), CurrentTime);
            XTestFakeButtonEvent(x_, 5, True, CurrentTime);
            XTestFakeButtonEvent(x_, 5, False, CurrentTime);
            XFlush(x_);
            e.reset();
          }
          if (!e || !before) {
            std::this_thread::sleep_for(150ms);
            return false;
          }
          const bool still = e->x == before->x && e->y == before->y && e->w == before->w && e->h == before->h;
          if (!still) std::this_thread::sleep_for(150ms);
          return still;
        },
        30s))
        << key << " in " << outer << ": " << Describe();
    Click(*e);
  }
  std::string Describe() {
    std::string out;
    for (const Element& e : Dump()) {
      if (e.key.empty()) continue;
      out += e.key + "@" + std::to_string(static_cast<int>(e.x)) + "," + std::to_string(static_cast<int>(e.y)) + "," +
             std::to_string(static_cast<int>(e.w)) + "x" + std::to_string(static_cast<int>(e.h)) + " ";
      if (out.size() > 12000) break;
    }
    return out;
  }
  // Reads the screen under `e` (with a margin) and decodes the QR code in
  // it; empty when none decodes.
  std::string DecodeQR(const Element& e) {
    const int margin = 8;
    const int x = std::max(0, static_cast<int>(e.x) - margin), y = std::max(0, static_cast<int>(e.y) - margin);
    const int w = static_cast<int>(e.w) + 2 * margin, h = static_cast<int>(e.h) + 2 * margin;
    return DecodeQr(ScreenLuminance(x_, x, y, w, h), w, h);
  }

  // The peer `id` as `sock`'s service lists it (null when it is not there).
  static nlohmann::json Peer(const std::string& sock, const std::string& id) {
    Reply st = Call(sock, "GET", "/v1/status");
    if (!st.body.is_object() || !st.body["peers"].is_array()) return {};
    for (const auto& p : st.body["peers"]) {
      if (p.value("id", "") == id) return p;
    }
    return {};
  }
  // The one binding of peer `id` on `sock` (null when there is not one).
  static nlohmann::json OnlyBinding(const std::string& sock, const std::string& id) {
    const nlohmann::json p = Peer(sock, id);
    if (!p.is_object() || !p["bindings"].is_array() || p["bindings"].size() != 1) return {};
    return p["bindings"][0];
  }

  std::string home_ = dir_.path() + "/home";
  std::string dump_ = dir_.path() + "/ui.jsonl";
  std::string program_ = KIVO_DESKTOP_PATH;
  std::string rendezvous_;
};

// A click on "Add device" shows a six-digit code whose QR code on the
// screen decodes to the same code; `kivo pair` with it on the other
// machine brings a request that the sheet shows for approval; accepted,
// the device is in the roster and both services hold each other. Then,
// from the device's detail: the images direction set to send only, the
// path paused, the device renamed, and the device removed through the
// confirmation, each found in the service afterwards.
TEST_F(DevicesProcess, TwoServicesPairThroughTheWindowAndTheDeviceIsManagedThere) {
  if (!StartDisplay("1280x900x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  kivo::rendezvous::testing::FakeRendezvous rv(kivo::runtime::SystemClock());
  rendezvous_ = rv.URL();

  // The other machine: a prepared profile and its own standing service.
  kivo::fsutil::testing::TestDir home_b;
  {
    Kivod init(home_b, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  fs::create_directories(home_b / "Downloads");
  Kivod b(home_b, {}, {{"KIVO_RENDEZVOUS_URL", rv.URL()}});
  started_.push_back(b.pid());
  const std::string sb = home_b / ".config/kivo/kivo.sock";
  ASSERT_TRUE(kivo::kivod::testing::WaitForFile(sb)) << b.Stderr();

  // This machine: the desktop program with its service.
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  const std::string sa = fs::canonical(profile_).string() + "/kivo.sock";
  // Both peer backends run once each can hand out a ticket.
  for (const std::string& sock : {sa, sb}) {
    Reply t;
    ASSERT_TRUE(WaitUntil(
        [&] {
          t = Call(sock, "POST", "/v1/pairing-ticket");
          return t.status == 200;
        },
        30s))
        << t.raw;
  }
  const std::string ida = Call(sa, "GET", "/v1/status").body.value("id", "");
  const std::string idb = Call(sb, "GET", "/v1/status").body.value("id", "");
  ASSERT_FALSE(ida.empty() || idb.empty());

  // The devices workspace, then the add-device sheet with its code.
  ClickIn("devices", "activity-rail");
  ClickIn("add-device", "");
  std::string digits;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Element& e : Keyed(Dump(), "code-boxes")) {
          if (e.label.size() == 6 && std::all_of(e.label.begin(), e.label.end(), ::isdigit)) digits = e.label;
        }
        return !digits.empty();
      },
      30s))
      << Describe();
  const std::string code = digits.substr(0, 3) + "-" + digits.substr(3);
  Reply shown = Call(sa, "GET", "/v1/code");
  EXPECT_EQ(shown.body.value("code", ""), code) << shown.raw;
  EXPECT_FALSE(rv.TicketOf(code).empty()) << "the code is registered with the code service";
  // What a phone's camera reads off the screen is the code shown.
  std::optional<Element> qr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        qr = In(Dump(), "qr", "code-card");
        return qr.has_value();
      },
      30s))
      << Describe();
  std::string decoded;
  EXPECT_TRUE(WaitUntil(
      [&] {
        decoded = DecodeQR(*qr);
        return !decoded.empty();
      },
      10s));
  EXPECT_EQ(decoded, code);

  // The other machine joins with the code; its request shows in the sheet.
  {
    Kivod join(home_b, {"pair", code}, {}, false, KIVO_CLI_PATH);
    ASSERT_EQ(join.Wait(), 0) << join.Stderr() << join.Stdout();
  }
  ClickIn("accept", "approval");
  // Accepted: the sheet closes, the device is selected and listed, and
  // this service trusts it.
  ASSERT_TRUE(WaitUntil([&] { return Peer(sa, idb).is_object(); }, 30s))
      << Call(sa, "GET", "/v1/status").raw << Describe();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto d = Dump();
        return In(d, idb, "my-devices").has_value() && !Keyed(d, "trusted-detail").empty() &&
               !In(d, "device-task-sheet", "").has_value();
      },
      30s))
      << Describe();
  // The other side accepts too (its user, by its API), and the two connect.
  Reply pending_b;
  ASSERT_TRUE(WaitUntil(
      [&] {
        pending_b = Call(sb, "GET", "/v1/pending");
        return pending_b.body.is_array() && pending_b.body.size() == 1;
      },
      30s))
      << pending_b.raw;
  const nlohmann::json p = pending_b.body[0];
  EXPECT_EQ(p.value("id", ""), ida);
  Reply approved = Call(sb, "POST", "/v1/pending/" + ida + "/approve",
                        nlohmann::json{{"fingerprint", p["fingerprint"]}, {"revision", p["revision"]},
                                       {"bindings", p["bindings"]}}
                            .dump());
  ASSERT_LT(approved.status, 300) << approved.raw;
  EXPECT_TRUE(WaitUntil([&] { return Peer(sa, idb).value("connected", false); }, 30s))
      << Call(sa, "GET", "/v1/status").raw;

  // Images go only from here to there.
  nlohmann::json binding = OnlyBinding(sa, idb);
  ASSERT_TRUE(binding.is_object()) << Peer(sa, idb).dump();
  const std::string path = "path-" + binding.value("id", "");
  ClickIn("opt-send_only", "row-images");
  EXPECT_TRUE(WaitUntil(
      [&] {
        binding = OnlyBinding(sa, idb);
        return binding.is_object() && binding["policy"].is_object() &&
               binding["policy"].value("images", "") == "send_only";
      },
      30s))
      << binding.dump();
  EXPECT_NE(binding["policy"].value("text", ""), "send_only") << "the other types keep theirs";
  EXPECT_NE(binding["policy"].value("files", ""), "send_only") << "the other types keep theirs";

  // The path paused by its switch.
  ClickIn("sw", path);
  EXPECT_TRUE(WaitUntil(
      [&] {
        binding = OnlyBinding(sa, idb);
        return binding.is_object() && !binding.value("sync_enabled", true);
      },
      30s))
      << binding.dump();

  // Renamed from the hero: the field opens on the shown name, which is
  // cleared and typed over; Enter saves it. The service keeps it as this
  // side's name for the device and the roster shows it. (The click goes to
  // the editor itself: the field's label and hint take no focus, and a
  // click on them would leave the keys with nothing. Typed through the
  // keys without Shift: lower case.)
  ClickIn("rename", "trusted-detail");
  std::optional<Element> field;
  ASSERT_TRUE(WaitUntil(
      [&] {
        field = In(Dump(), "editor", "rename-peer");
        return field.has_value();
      },
      30s))
      << Describe();
  Click(*field);
  std::this_thread::sleep_for(200ms);
  const KeyCode erase = XKeysymToKeycode(x_, XK_BackSpace), end = XKeysymToKeycode(x_, XK_End);
  XTestFakeKeyEvent(x_, end, True, CurrentTime);
  XTestFakeKeyEvent(x_, end, False, CurrentTime);
  for (int i = 0; i < 64; ++i) {
    XTestFakeKeyEvent(x_, erase, True, CurrentTime);
    XTestFakeKeyEvent(x_, erase, False, CurrentTime);
  }
  XFlush(x_);
  Type("kitchen laptop");
  std::this_thread::sleep_for(200ms);
  const KeyCode enter = XKeysymToKeycode(x_, XK_Return);
  XTestFakeKeyEvent(x_, enter, True, CurrentTime);
  XTestFakeKeyEvent(x_, enter, False, CurrentTime);
  XFlush(x_);
  EXPECT_TRUE(WaitUntil([&] { return Peer(sa, idb).value("user_name", "") == "kitchen laptop"; }, 30s))
      << Peer(sa, idb).dump() << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto d = Dump();
        if (In(d, "field", "rename-peer").has_value()) return false;
        const std::optional<Element> row = In(d, idb, "my-devices");
        if (!row) return false;
        for (const Element& e : d) {
          if (e.text == "kitchen laptop" && e.x >= row->x && e.y >= row->y && e.x + e.w <= row->x + row->w + 0.5f &&
              e.y + e.h <= row->y + row->h + 0.5f) {
            return true;
          }
        }
        return false;
      },
      30s))
      << Describe();

  // Removed through the confirmation: gone from the service and the roster.
  ClickIn("remove-device", "trusted-detail");
  std::optional<Element> confirm;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Element& e : Keyed(Dump(), "confirm")) {
          if (e.w > 0 && e.role == "button") confirm = e;
        }
        return confirm.has_value();
      },
      30s))
      << Describe();
  Click(*confirm);
  EXPECT_TRUE(WaitUntil([&] { return Peer(sa, idb).is_null(); }, 30s)) << Call(sa, "GET", "/v1/status").raw;
  EXPECT_TRUE(WaitUntil([&] { return !In(Dump(), idb, "my-devices").has_value(); }, 30s)) << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

}  // namespace
