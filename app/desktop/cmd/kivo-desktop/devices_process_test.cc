// The devices workspace as a user meets it when pairing a second machine:
// kivo-desktop on a set-up temporary profile under its own Xvfb with the
// kivod of this build, a second kivod on its own profile, both using a
// pairing-code service on loopback. The window shows a code and its QR
// code, the other machine joins with the built `kivo pair`, the request is
// accepted inline, and the paired device is probed, given a per-type
// direction, paused, reset to the default policy, renamed and removed
// from the window, and this device renamed into config.toml. Another
// pairing goes by the full ticket the sheet shows, accepted from the
// requests page. Every step is read back from the window's element dump,
// the screen and both services.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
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

class DevicesProcess : public LauncherProcessTest {
 protected:
  // The service the helper starts inherits these: codes come from the
  // loopback service, nothing reaches the maker's servers.
  void MoreEnvironment(ChildSetup& env) const override {
    if (!rendezvous_.empty()) env.Set("KIVO_RENDEZVOUS_URL", rendezvous_);
    env.Set("KIVO_RELEASE_SERVER_URL", "http://127.0.0.1:9");
    env.Set("KIVO_PLUGIN_REGISTRY_URL", "http://127.0.0.1:9/registry.json");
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

  // The colour most of an element's box shows on the screen (0xRRGGBB),
  // once it holds still with the pointer away; nothing when the display's
  // pixels cannot be read.
  std::optional<uint32_t> MainColour(const Element& e) {
    XTestFakeMotionEvent(x_, -1, 1270, 890, CurrentTime);
    XFlush(x_);
    auto grab = [&]() -> std::optional<uint32_t> {
      const int w = std::max(1, static_cast<int>(e.w)), h = std::max(1, static_cast<int>(e.h));
      XImage* img = XGetImage(x_, DefaultRootWindow(x_), static_cast<int>(e.x), static_cast<int>(e.y), w, h,
                              AllPlanes, ZPixmap);
      if (img == nullptr) return std::nullopt;
      std::map<uint32_t, int> seen;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) ++seen[static_cast<uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF)];
      }
      XDestroyImage(img);
      return std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    };
    std::optional<uint32_t> last;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(150ms);
      const std::optional<uint32_t> now = grab();
      if (!now) return std::nullopt;
      if (last && *now == *last) return now;
      last = now;
    }
    return last;
  }
  // A drawn element of the window showing exactly `text`.
  bool Shows(const std::string& text) {
    const std::vector<Element> d = Dump();
    return std::any_of(d.begin(), d.end(), [&](const Element& e) { return e.w > 0 && e.text == text; });
  }
  // Waits for the rename field keyed `field` in the detail's editor,
  // clicks into it and retypes it as `name`; false when it never showed.
  // (The click goes to the editor itself: the field's label and hint take
  // no focus, and a click on them would leave the keys with nothing.)
  bool Rename(const std::string& field, const std::string& name) {
    std::optional<Element> editor;
    if (!WaitUntil(
            [&] {
              editor = In(Dump(), "editor", field);
              return editor.has_value();
            },
            30s)) {
      return false;
    }
    Click(*editor);
    std::this_thread::sleep_for(200ms);
    Retype(name);
    return true;
  }
  // Clears the focused text field and types `text` into it, then Enter.
  void Retype(const std::string& text) {
    const KeyCode erase = XKeysymToKeycode(x_, XK_BackSpace), end = XKeysymToKeycode(x_, XK_End);
    XTestFakeKeyEvent(x_, end, True, CurrentTime);
    XTestFakeKeyEvent(x_, end, False, CurrentTime);
    for (int i = 0; i < 64; ++i) {
      XTestFakeKeyEvent(x_, erase, True, CurrentTime);
      XTestFakeKeyEvent(x_, erase, False, CurrentTime);
    }
    XFlush(x_);
    Type(text);
    std::this_thread::sleep_for(200ms);
    const KeyCode enter = XKeysymToKeycode(x_, XK_Return);
    XTestFakeKeyEvent(x_, enter, True, CurrentTime);
    XTestFakeKeyEvent(x_, enter, False, CurrentTime);
    XFlush(x_);
  }

  // The other machine's standing service on a prepared profile of its
  // own, then this desktop with its service; both get their pairing codes
  // from the loopback code service. Fills in the sockets and device ids
  // once both peer backends can hand out a ticket.
  void StartBoth() {
    rv_ = std::make_unique<kivo::rendezvous::testing::FakeRendezvous>(kivo::runtime::SystemClock());
    rendezvous_ = rv_->URL();
    {
      Kivod init(home_b_, {}, {}, false, KIVOD_INIT_PATH);
      ASSERT_EQ(init.Wait(), 0) << init.Stderr();
    }
    fs::create_directories(home_b_ / "Downloads");
    b_ = std::make_unique<Kivod>(home_b_, std::vector<std::string>{},
                                 std::map<std::string, std::string>{{"KIVO_RENDEZVOUS_URL", rv_->URL()}});
    started_.push_back(b_->pid());
    sb_ = home_b_ / ".config/kivo/kivo.sock";
    ASSERT_TRUE(kivo::kivod::testing::WaitForFile(sb_)) << b_->Stderr();
    ASSERT_EQ(Run({}), 0) << Slurp(dir_.path() + "/err");
    ASSERT_TRUE(Ready());
    sa_ = fs::canonical(profile_).string() + "/kivo.sock";
    for (const std::string& sock : {sa_, sb_}) {
      Reply t;
      ASSERT_TRUE(WaitUntil(
          [&] {
            t = Call(sock, "POST", "/v1/pairing-ticket");
            return t.status == 200;
          },
          30s))
          << t.raw;
    }
    ida_ = Call(sa_, "GET", "/v1/status").body.value("id", "");
    idb_ = Call(sb_, "GET", "/v1/status").body.value("id", "");
    ASSERT_FALSE(ida_.empty() || idb_.empty());
  }
  void StopBoth() {
    EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
    b_->Signal(SIGTERM);
    EXPECT_EQ(b_->Wait(), 0) << b_->Stderr();
  }

  std::string rendezvous_;
  std::unique_ptr<kivo::rendezvous::testing::FakeRendezvous> rv_;
  kivo::fsutil::testing::TestDir home_b_;
  std::unique_ptr<Kivod> b_;
  std::string sa_, sb_, ida_, idb_;
};

// A click on "Add device" shows a six-digit code whose QR code on the
// screen decodes to the same code; `kivo pair` with it on the other
// machine brings a request that the sheet shows for approval; accepted,
// the device is in the roster and both services hold each other. Then,
// from the device's detail: its connection checked, the images direction
// set to send only, the path paused, its policy reset (which turns it on
// again), the device renamed, and the device removed through the
// confirmation, each found in the service afterwards; last, this device
// renamed from its own detail, found in config.toml.
TEST_F(DevicesProcess, TwoServicesPairThroughTheWindowAndTheDeviceIsManagedThere) {
  if (!StartDisplay("1280x900x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  StartBoth();
  if (HasFatalFailure()) return;
  const std::string &sa = sa_, &sb = sb_, &ida = ida_, &idb = idb_;
  const kivo::rendezvous::testing::FakeRendezvous& rv = *rv_;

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
      30s));
  EXPECT_EQ(decoded, code);

  // The other machine joins with the code; its request shows in the sheet.
  {
    Kivod join(home_b_, {"pair", code}, {}, false, KIVO_CLI_PATH);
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

  // "Check Connection" asks this service to check the device again: the
  // service takes the request (a refused one would warn), and the button
  // reads as before once the check is over.
  ClickIn("probe-device", "sync-paths");
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::optional<Element> probe = In(Dump(), "probe-device", "sync-paths");
        return probe && probe->label == "Check Connection" && !probe->disabled;
      },
      30s))
      << Describe();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(Shows("Could not refresh connection status. Please try again.")) << Describe();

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

  // The paused path's custom policy reset from its menu: every type both
  // ways again, and the path on.
  ClickIn("more", path);
  ClickIn("reset-policy", "");
  EXPECT_TRUE(WaitUntil(
      [&] {
        binding = OnlyBinding(sa, idb);
        if (!binding.is_object() || !binding["policy"].is_object() || !binding.value("sync_enabled", false)) {
          return false;
        }
        for (const char* type : {"text", "images", "files"}) {
          const std::string d = binding["policy"].value(type, "");
          if (!d.empty() && d != "bidirectional") return false;
        }
        return true;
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
  ASSERT_TRUE(Rename("rename-peer", "kitchen laptop")) << Describe();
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

  // This device renamed from its own detail: the name goes into the
  // profile's config.toml, and the service goes by it.
  ClickIn("local", "my-devices");
  ClickIn("rename", "local-detail");
  ASSERT_TRUE(Rename("rename-local", "studio desk")) << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] { return Slurp(profile_ + "/config.toml").find("device_name = \"studio desk\"") != std::string::npos; },
      30s))
      << Slurp(profile_ + "/config.toml");
  EXPECT_TRUE(WaitUntil([&] { return Call(sa, "GET", "/v1/status").body.value("name", "") == "studio desk"; }, 30s))
      << Call(sa, "GET", "/v1/status").raw;

  StopBoth();
}

// In ticket mode the sheet shows a full ticket of this service whose QR
// code on the screen reads as the ticket; the other machine pairs with it.
// The request, left for later by closing the sheet, is accepted from the
// requests page, whose accept button shows its fixed green on the screen.
TEST_F(DevicesProcess, ATicketFromTheSheetPairsAndTheRequestIsAcceptedFromItsPage) {
  if (!StartDisplay("1280x900x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  StartBoth();
  if (HasFatalFailure()) return;

  ClickIn("devices", "activity-rail");
  ClickIn("add-device", "");
  ClickIn("invite-mode", "");
  std::string ticket;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Element& e : Keyed(Dump(), "ticket")) {
          if (e.w > 0 && e.text.rfind("kivo-pair:", 0) == 0) ticket = e.text;
        }
        return !ticket.empty();
      },
      30s))
      << Describe();
  std::optional<Element> qr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        qr = In(Dump(), "qr", "ticket-box");
        return qr.has_value();
      },
      30s))
      << Describe();
  EXPECT_EQ(qr->w, 152);
  std::string decoded;
  EXPECT_TRUE(WaitUntil(
      [&] {
        decoded = DecodeQR(*qr);
        return !decoded.empty();
      },
      30s));
  EXPECT_EQ(decoded, ticket);

  // The other machine pairs with the ticket; the sheet shows the request,
  // and is closed without an answer.
  Reply joined = Call(sb_, "POST", "/v1/peers", nlohmann::json{{"addr", ticket}}.dump());
  ASSERT_LT(joined.status, 300) << joined.raw;
  ASSERT_TRUE(WaitUntil([&] { return In(Dump(), "accept", "approval").has_value(); }, 30s)) << Describe();
  ClickIn("close-sheet", "");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto d = Dump();
        return !In(d, "approval", "").has_value() && !In(d, "close-sheet", "").has_value();
      },
      30s))
      << Describe();
  EXPECT_TRUE(Peer(sa_, idb_).is_null()) << "closing answers nothing";

  // The requests page: the accept button is the fixed green of the light
  // or the dark scheme, and accepting trusts the other machine.
  // (A click while the closed sheet's backdrop still fades out goes to
  // the backdrop, so the row is clicked again if nothing opened.)
  const std::string page = "pending-detail-" + idb_;
  std::optional<Element> accept;
  for (int attempt = 0; attempt < 3 && !accept; ++attempt) {
    ClickIn("pending:queue", "");
    WaitUntil(
        [&] {
          accept = In(Dump(), "accept", page);
          return accept.has_value();
        },
        3s);
  }
  ASSERT_TRUE(accept.has_value()) << Describe();
  const std::optional<uint32_t> green = MainColour(*accept);
  ASSERT_TRUE(green) << "the display's pixels cannot be read";
  EXPECT_TRUE(*green == 0x3E8E22 || *green == 0x2F7D18) << std::hex << *green;
  ClickIn("accept", page);
  EXPECT_TRUE(WaitUntil([&] { return Peer(sa_, idb_).is_object(); }, 30s)) << Call(sa_, "GET", "/v1/status").raw;
  EXPECT_TRUE(WaitUntil([&] { return In(Dump(), idb_, "my-devices").has_value(); }, 30s)) << Describe();

  StopBoth();
}

// A request to join that arrives while the window shows history brings the
// pending-devices toast, naming the asking machine with what to check;
// its "Review" opens that request's page in the devices workspace, where
// the toast does not show, and back in history it stays closed for the
// same request.
TEST_F(DevicesProcess, ARequestToJoinShowsItsToastWhoseReviewOpensTheRequest) {
  if (!StartDisplay("1280x900x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  StartBoth();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return In(Dump(), "activity-rail", "").has_value(); }, 60s)) << Describe();
  // The toast under its store key and the texts drawn inside it.
  auto toast = [&](std::vector<std::string>* texts) -> std::optional<Element> {
    const std::vector<Element> d = Dump();
    for (const Element& t : d) {
      if (!t.key.starts_with("toast-pending-devices-") || t.w <= 0) continue;
      if (texts) {
        texts->clear();
        for (const Element& e : d) {
          if (!e.text.empty() && e.x >= t.x && e.y >= t.y && e.x < t.x + t.w && e.y < t.y + t.h) texts->push_back(e.text);
        }
      }
      return t;
    }
    return std::nullopt;
  };
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(toast(nullptr)) << "no request yet";

  Reply ticket = Call(sa_, "POST", "/v1/pairing-ticket");
  ASSERT_EQ(ticket.status, 200) << ticket.raw;
  Reply joined = Call(sb_, "POST", "/v1/peers", nlohmann::json{{"addr", ticket.body.value("ticket", "")}}.dump());
  ASSERT_LT(joined.status, 300) << joined.raw;
  std::vector<std::string> texts;
  std::optional<Element> shown;
  ASSERT_TRUE(WaitUntil([&] { return (shown = toast(&texts)).has_value(); }, 30s)) << Describe();
  auto has = [&](const std::string& part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  std::string all;
  for (const std::string& t : texts) all += "[" + t + "] ";
  EXPECT_TRUE(has("asks to join the sync network")) << all;
  EXPECT_TRUE(has("Open device management, compare the fingerprints on both devices, then approve.")) << all;
  EXPECT_TRUE(has("Review")) << all;

  ClickIn("0", shown->key);
  ASSERT_TRUE(WaitUntil([&] { return In(Dump(), "accept", "pending-detail-" + idb_).has_value(); }, 30s))
      << Describe();
  EXPECT_FALSE(toast(nullptr)) << "the devices workspace shows the request itself";
  ClickIn("history", "activity-rail");
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(toast(nullptr)) << "the same request does not bring it back";
  EXPECT_TRUE(Peer(sa_, idb_).is_null()) << "the toast answers nothing";

  StopBoth();
}

// The window resized on a real display: narrower than the roster and a
// detail need, the workspace shows the roster alone, a row opens its
// detail in the roster's place and "back" returns; wide again, the two
// stand side by side.
TEST_F(DevicesProcess, AResizedWindowShowsTheRosterOrTheDetailAloneWhenNarrow) {
  if (!StartDisplay("1280x900x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0) << Slurp(dir_.path() + "/err");
  ASSERT_TRUE(Ready());
  ClickIn("devices", "activity-rail");
  // The main window: the viewable top-level window that spans the shell.
  Window main = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<Element> shell = Keyed(Dump(), "workspace-shell");
        if (shell.empty()) return false;
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &kids, &n)) return false;
        for (unsigned int i = 0; i < n; ++i) {
          XWindowAttributes a{};
          if (XGetWindowAttributes(x_, kids[i], &a) && a.map_state == IsViewable && a.x == 0 && a.y == 0 &&
              a.width >= shell.front().w && a.height >= shell.front().h) {
            main = kids[i];
          }
        }
        if (kids != nullptr) XFree(kids);
        return main != 0;
      },
      30s))
      << Describe();
  auto shown = [](const std::vector<Element>& d, const std::string& key) {
    return std::any_of(d.begin(), d.end(), [&](const Element& e) { return e.key == key && e.w > 0 && e.h > 0; });
  };
  // Both shown side by side at the window's first width, and again once
  // widened; only one of them while narrow.
  auto sideBySide = [&] {
    return WaitUntil(
        [&] {
          const auto d = Dump();
          const std::optional<Element> roster = In(d, "my-devices", ""), detail = In(d, "local-detail", "");
          return roster && detail && detail->x >= roster->x + roster->w;
        },
        30s);
  };
  ASSERT_TRUE(sideBySide()) << Describe();

  XResizeWindow(x_, main, 700, 720);
  XFlush(x_);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto d = Dump();
        const std::vector<Element> shell = Keyed(d, "workspace-shell");
        return !shell.empty() && shell.front().w <= 700 && shown(d, "my-devices") && !shown(d, "local-detail");
      },
      30s))
      << "narrow: the roster alone, " << Describe();
  ClickIn("local", "my-devices");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto d = Dump();
        return shown(d, "local-detail") && !shown(d, "my-devices") && shown(d, "split-back");
      },
      30s))
      << "narrow: the detail alone, " << Describe();
  ClickIn("split-back", "");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto d = Dump();
        return shown(d, "my-devices") && !shown(d, "local-detail");
      },
      30s))
      << "back to the roster, " << Describe();

  XResizeWindow(x_, main, 1100, 720);
  XFlush(x_);
  EXPECT_TRUE(sideBySide()) << Describe();
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

}  // namespace
