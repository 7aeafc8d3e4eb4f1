// The Wayland paste platform: readiness and targets with a fake clock and
// backend; the virtual-keyboard backend against a recording compositor of
// our own (exact requests, ids, versions, times and the keymap's
// descriptor) and against a real headless sway typing into wev.
#include "app/desktop/internal/quickpanel/wayland_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/quickpanel/fake_compositor_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/clipboardintegration/waylandwire/conn.h"
#include "internal/displaytest/sway_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

namespace kivo::quickpanel {
namespace {

using namespace std::chrono_literals;
namespace ww = waylandwire;
using testing::CompositorConfig;
using testing::RecordingCompositor;
using testing::Request;

// Sets an environment variable for a scope, then puts the old value back.
class ScopedEnv {
 public:
  // Keeps the pointer, not a copy of the name, so the name must outlive the object; the tests pass
  // string literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv runs, because the pointer getenv returned may not survive the change.
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again rather than left as an empty string.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable did not exist; a variable that existed with no text is held as an
  // empty string and restored as such.
  std::optional<std::string> old_;
};

// ---- The platform ----

class FakeBackend final : public WaylandInputBackend {
 public:
  // Counted, so a test can tell that the platform passed the call on exactly once.
  void Close() override { ++closes; }
  Status PasteCtrlV() override {
    ++pastes;
    return paste_result;
  }
  Status Prepare(const runtime::Context& ctx) override {
    // The answer is stored rather than the context, which belongs to the caller and may be gone
    // when the test looks.
    prepared_done = ctx.Done();
    ++prepares;
    return prepare_result;
  }
  void SetProfileDir(const std::string& d) override { dir = d; }

  int closes = 0, pastes = 0, prepares = 0;
  bool prepared_done = false;
  // Tests overwrite these through a raw pointer to make the next call fail; until then both calls
  // succeed.
  Status paste_result = Ok(), prepare_result = Ok();
  std::string dir;
};

// Built by hand in the order ID, PID, Born, Name, so the checks do not depend on Capture having
// worked.
const Target kPseudo{kWaylandTargetID, 0, 0, "原应用"};

// A target is accepted when its ID is the Wayland one and its PID is 0. Born and Name may differ:
// the second case has Born 77 and another name and still passes, while PID 5 or an ID one higher
// is refused.
TEST(WaylandPlatform, TheCapturedStandInIsTheOnlyTargetAndItsNameIsNotCompared) {
  WaylandPlatform p(std::make_unique<FakeBackend>());
  auto t = p.Capture();
  ASSERT_TRUE(t) << t.error().Text();
  // Written as a number, so that a changed constant shows here and does not just compare equal to
  // itself.
  EXPECT_EQ(t->ID, 0x5741594Cu);
  EXPECT_EQ(t->PID, 0);
  EXPECT_EQ(t->Born, 0u);
  EXPECT_EQ(t->Name, "原应用");
  struct Case {
    Target target;
    bool ok;
  } cases[] = {
      {kPseudo, true},
      {{kWaylandTargetID, 0, 77, "another name"}, true},
      {{kWaylandTargetID, 5, 0, "原应用"}, false},
      {{kWaylandTargetID + 1, 0, 0, "原应用"}, false},
      {{}, false},
  };
  // The three calls must agree on each target. Paste is tried on the refused ones alone, where it
  // has to fail with the same target error and not go on to the backend.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.ID);
    SCOPED_TRACE(c.target.PID);
    auto check = p.Check(c.target);
    auto activate = p.Activate(c.target);
    auto ready = p.Ready(c.target);
    EXPECT_EQ(bool(check), c.ok);
    EXPECT_EQ(bool(activate), c.ok);
    EXPECT_EQ(bool(ready), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(check.error().Is(kErrTarget)) << check.error().Text();
      EXPECT_TRUE(activate.error().Is(kErrTarget));
      EXPECT_TRUE(ready.error().Is(kErrTarget));
      EXPECT_TRUE(p.Paste(c.target).error().Is(kErrTarget));
    }
  }
}

// A null backend is a legal state of the platform: each step that can report does so with
// kErrUnsupported, and the two void calls at the end must simply not dereference it.
TEST(WaylandPlatform, WithoutABackendEveryStepSaysTheSessionCannotPaste) {
  WaylandPlatform p(nullptr);
  auto cap = p.Capture();
  ASSERT_FALSE(cap);
  EXPECT_TRUE(cap.error().Is(kErrUnsupported));
  EXPECT_TRUE(p.Check(kPseudo).error().Is(kErrUnsupported));
  EXPECT_TRUE(p.Activate(kPseudo).error().Is(kErrUnsupported));
  EXPECT_TRUE(p.Ready(kPseudo).error().Is(kErrUnsupported));
  EXPECT_TRUE(p.Paste(kPseudo).error().Is(kErrUnsupported));
  EXPECT_TRUE(p.PreparePaste(runtime::Context::Background()).error().Is(kErrUnsupported));
  // Needs no backend: with no focus checker set, the panel is assumed to own the foreground.
  EXPECT_TRUE(p.OwnsForeground());
  p.SetProfileDir("/nowhere");
  p.Close();
}

TEST(WaylandPlatform, ReadyWaitsForThePanelToLetGoAndForTheSettleTimeAfterActivation) {
  runtime::FakeClock clock;
  auto backend = std::make_unique<FakeBackend>();
  // Taken before the move. The platform owns the fake from then on, so the pointer is good for as
  // long as the platform lives.
  FakeBackend* b = backend.get();
  WaylandPlatform p(std::move(backend), clock);
  // Before any activation and without a checker: ready at once.
  EXPECT_EQ(p.Ready(kPseudo).value(), true);
  // Ownership is only assumed here, and Ready was true just above: without a checker the
  // assumption does not hold a paste back.
  EXPECT_TRUE(p.OwnsForeground());
  bool focused = true;
  p.SetFocusChecker([&] { return focused; });
  EXPECT_TRUE(p.OwnsForeground());
  // The panel holds the keyboard: never ready, whatever the time.
  EXPECT_EQ(p.Ready(kPseudo).value(), false);
  // Rules out that waiting alone could make it ready: focus is a condition of its own, beside the
  // settle time.
  clock.Advance(1h);
  EXPECT_EQ(p.Ready(kPseudo).value(), false);
  // Paste repeats the readiness check itself, so a caller that skips Ready still cannot type into
  // the panel.
  auto busy = p.Paste(kPseudo);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kErrFocus));
  EXPECT_EQ(b->pastes, 0) << "nothing typed into the panel";
  focused = false;
  EXPECT_FALSE(p.OwnsForeground());
  EXPECT_EQ(p.Ready(kPseudo).value(), true) << "no activation yet: the checker alone decides";

  ASSERT_TRUE(p.Activate(kPseudo));
  // The advances add up from the activation: 0 and 119 ms are too early, 120 ms is the first ready
  // moment, and 620 ms still is. This pins the limit as inclusive.
  struct Step {
    std::chrono::milliseconds advance;
    bool ready;
  } steps[] = {{0ms, false}, {119ms, false}, {1ms, true}, {500ms, true}};
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(p.Ready(kPseudo).value(), s.ready) << "after " << s.advance.count() << " ms more";
  }
  // A new activation starts the settle time again.
  ASSERT_TRUE(p.Activate(kPseudo));
  // No time has passed on the fake clock since the second activation, so the earlier 620 ms must
  // not count.
  EXPECT_TRUE(p.Paste(kPseudo).error().Is(kErrFocus));
  clock.Advance(120ms);
  EXPECT_TRUE(p.Paste(kPseudo));
  // One, not three: the two refused pastes never got as far as the backend.
  EXPECT_EQ(b->pastes, 1);
  // The backend's failure comes back as it is.
  b->paste_result = Fail(kErrPermission);
  // Still past the settle time, so the error can come only from the backend and not from the
  // readiness check.
  EXPECT_TRUE(p.Paste(kPseudo).error().Is(kErrPermission));
  // Clearing the checker: the panel is taken to own the foreground again.
  p.SetFocusChecker(nullptr);
  EXPECT_TRUE(p.OwnsForeground());
  // The 120 ms since the last activation have passed, so clearing the checker leaves nothing to
  // wait for.
  EXPECT_EQ(p.Ready(kPseudo).value(), true);
}

TEST(WaylandPlatform, PreparationProfileAndCloseGoToTheBackend) {
  auto backend = std::make_unique<FakeBackend>();
  FakeBackend* b = backend.get();
  WaylandPlatform p(std::move(backend));
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // Cancelled before the call, which gives the fake something to tell this context apart from a
  // fresh background one.
  cancel();
  b->prepare_result = Fail(kErrPermission);
  EXPECT_TRUE(p.PreparePaste(ctx).error().Is(kErrPermission));
  EXPECT_TRUE(b->prepared_done) << "the caller's context reaches the backend";
  p.SetProfileDir("/profile");
  EXPECT_EQ(b->dir, "/profile");
  p.Close();
  EXPECT_EQ(b->closes, 1);
  // The compositor places the panel: no anchor outside Hyprland.
  ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
  // The second member of the result says whether there is an anchor; both placement modes must
  // answer no.
  EXPECT_FALSE(p.CapturePlacement("cursor", kPseudo).second);
  EXPECT_FALSE(p.CapturePlacement("center", kPseudo).second);
}

// The keyboard's requests after its creation: key (time, code, state) as
// "k", modifiers as "m", destroy as "d".
std::vector<std::vector<uint32_t>> KeyboardTrail(const std::vector<Request>& reqs, std::string* kinds) {
  // Entry i belongs to letter i of kinds. The letters are appended, so the caller passes an empty
  // string.
  std::vector<std::vector<uint32_t>> out;
  for (const Request& r : reqs) {
    // Opcode 0 is the keymap upload, which the tests check on its own.
    if (r.iface != "zwp_virtual_keyboard_v1" || r.opcode == 0) continue;
    *kinds += r.opcode == 1 ? 'k' : r.opcode == 2 ? 'm' : r.opcode == 3 ? 'd' : '?';
    // A key has three words (time, code, state), modifiers have four (depressed, latched, locked,
    // group), and destroy has none.
    out.push_back(r.words);
  }
  return out;
}

TEST(VirtualKeyboardBackend, OnePasteBindsCreatesUploadsTheKeymapAndTypesCtrlV) {
  // The seat is bound at the advertised version, but at no more than 7 and no less than 1: 9
  // becomes 7, 3 stays 3, and 0 becomes 1.
  struct Case {
    uint32_t advertised, bound;
  } cases[] = {{9, 7}, {7, 7}, {3, 3}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advertised);
    CompositorConfig cfg;
    // The output comes first so that the seat is global 2 and the manager global 3; code that
    // assumed the seat is listed first would bind the wrong one.
    cfg.globals = {{"wl_output", 4}, {"wl_seat", c.advertised}, {"zwp_virtual_keyboard_manager_v1", 1}};
    RecordingCompositor comp(cfg);
    EXPECT_TRUE(ProbeWaylandVirtualKeyboard(comp.path()));
    // Taken before the paste and cut to 31 bits, as a lower bound for the time stamp of the first
    // key.
    const uint32_t before = static_cast<uint32_t>(runtime::SystemClock().NowMs() & 0x7FFFFFFF);
    VirtualKeyboardBackend b(comp.path());
    ASSERT_TRUE(b.Prepare(runtime::Context::Background()));
    auto st = b.PasteCtrlV();
    ASSERT_TRUE(st) << st.error().Text();
    // One connection is the probe's and one the paste's. Prepare was called in between and must
    // not have opened a third.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return comp.Connections() == 2 && !comp.Requests().empty(); }, 5s));
    const auto reqs = comp.Requests();
    // Registry 2 and its callback 3, then seat 4, manager 5, keyboard 6.
    std::vector<std::string> binds;
    // Each bind is written as interface@version#new id=global name, so "wl_seat@7#4=2" binds
    // global 2 at version 7 as object 4. The output must not appear in the list.
    for (const Request& r : reqs) {
      if (r.iface == "wl_registry")
        binds.push_back(r.text + "@" + std::to_string(r.words.at(1)) + "#" + std::to_string(r.words.at(2)) + "=" +
                        std::to_string(r.words.at(0)));
    }
    EXPECT_EQ(binds, (std::vector<std::string>{"wl_seat@" + std::to_string(c.bound) + "#4=2",
                                               "zwp_virtual_keyboard_manager_v1@1#5=3"}));
    const Request* create = nullptr;
    const Request* keymap = nullptr;
    for (const Request& r : reqs) {
      if (r.iface == "zwp_virtual_keyboard_manager_v1") create = &r;
      if (r.iface == "zwp_virtual_keyboard_v1" && r.opcode == 0) keymap = &r;
    }
    ASSERT_NE(create, nullptr);
    // The new keyboard is object 6 on seat 4, the ids that were given out by the two binds.
    EXPECT_EQ(create->words, (std::vector<uint32_t>{4, 6}));
    ASSERT_NE(keymap, nullptr);
    const auto& expected = DefaultWaylandKeymap();
    // Format 1 is the XKB text format, followed by the size in bytes. The descriptor travels
    // beside the message and is not one of its words.
    EXPECT_EQ(keymap->words, (std::vector<uint32_t>{1, static_cast<uint32_t>(expected.size())}));
    EXPECT_EQ(keymap->links, 0) << "the keymap file has no name by the time it travels";
    EXPECT_EQ(keymap->offset, 0);
    EXPECT_EQ(keymap->fd_data, expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.back(), 0) << "the size counts the terminating NUL";

    std::string kinds;
    auto trail = KeyboardTrail(reqs, &kinds);
    // Ctrl down, modifiers set, V down, V up, Ctrl up, modifiers cleared, keyboard destroyed. The
    // checks below index the trail by these positions, so a different sequence has to stop the
    // test here.
    ASSERT_EQ(kinds, "kmkkkmd");
    const uint32_t t = trail[0][0];
    EXPECT_GE(t, before);
    // Two seconds of slack for a slow machine; the later stamps are compared exactly, as offsets
    // from this one.
    EXPECT_LE(t, before + 2000);
    // 29 and 47 are the Linux event codes of left Ctrl and V; the last word is 1 for down and 0
    // for up.
    EXPECT_EQ(trail[0], (std::vector<uint32_t>{t, 29, 1}));
    // A virtual keyboard has to announce its modifiers itself: mask 4 is Control, and without it
    // the focused program could see a plain v.
    EXPECT_EQ(trail[1], (std::vector<uint32_t>{4, 0, 0, 0}));
    EXPECT_EQ(trail[2], (std::vector<uint32_t>{t + 5, 47, 1}));
    // V goes down at t + 5 and up at t + 20, a hold of 15 ms, and Ctrl follows 5 ms later so that
    // it covers the whole press.
    EXPECT_EQ(trail[3], (std::vector<uint32_t>{t + 20, 47, 0}));
    EXPECT_EQ(trail[4], (std::vector<uint32_t>{t + 25, 29, 0}));
    EXPECT_EQ(trail[5], (std::vector<uint32_t>{0, 0, 0, 0}));
  }
}

TEST(VirtualKeyboardBackend, ACompositorWithoutTheKeyboardOrThatFailsIsReportedAndCtrlIsNeverLeftHeld) {
  {
    // The probe passed once; the compositor that answers now has no manager.
    CompositorConfig cfg;
    cfg.globals = {{"wl_seat", 7}};
    RecordingCompositor comp(cfg);
    EXPECT_FALSE(ProbeWaylandVirtualKeyboard(comp.path()));
    // The paste must look at the globals again on its own connection and not count on an earlier
    // probe.
    auto st = VirtualKeyboardBackend(comp.path()).PasteCtrlV();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrUnsupported)) << st.error().Text();
  }
  {
    CompositorConfig cfg;
    cfg.globals = {{"zwp_virtual_keyboard_manager_v1", 1}};
    RecordingCompositor comp(cfg);
    EXPECT_FALSE(ProbeWaylandVirtualKeyboard(comp.path())) << "no seat";
  }
  EXPECT_FALSE(ProbeWaylandVirtualKeyboard(""));
  EXPECT_FALSE(ProbeWaylandVirtualKeyboard("/nonexistent/wayland-0"));
  auto gone = VirtualKeyboardBackend("/nonexistent/wayland-0").PasteCtrlV();
  ASSERT_FALSE(gone);
  // An unreachable socket is an input failure, unlike a compositor that answers but lacks the
  // protocol, which is unsupported.
  EXPECT_TRUE(gone.error().Is(kErrInput));

  // Syncs: the registry's, the keymap's, after Ctrl, after V, the release's.
  struct Case {
    // Counted from 1, so 2 is the keymap's round trip and 5 the last one. No expected sequence
    // ends in "d": after a failure the keyboard goes with its connection.
    int error_at_sync;
    std::string kinds;  // what reached the keyboard
  } cases[] = {
      {2, ""},        // the keymap's round trip fails: nothing typed
      {3, "km"},      // after Ctrl: no release, the connection's end lets go
      {4, "kmkkkm"},  // after V: released before the failure is told
      {5, "kmkkkm"},  // the release's own round trip
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_at_sync);
    CompositorConfig cfg;
    cfg.error_at_sync = c.error_at_sync;
    RecordingCompositor comp(cfg);
    auto st = VirtualKeyboardBackend(comp.path()).PasteCtrlV();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrInput)) << st.error().Text();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return !comp.Requests().empty(); }, 5s));
    std::string kinds;
    auto trail = KeyboardTrail(comp.Requests(), &kinds);
    EXPECT_EQ(kinds, c.kinds);
    // Here the hold is cut short: V is released at t + 10 and Ctrl at t + 15, where a good paste
    // has t + 20 and t + 25. The modifiers are cleared all the same.
    if (c.error_at_sync == 4) {
      const uint32_t t = trail[0][0];
      EXPECT_EQ(trail[3], (std::vector<uint32_t>{t + 10, 47, 0}));
      EXPECT_EQ(trail[4], (std::vector<uint32_t>{t + 15, 29, 0}));
      EXPECT_EQ(trail[5], (std::vector<uint32_t>{0, 0, 0, 0}));
    }
  }
}

// ---- The keymap ----

// The key code's keysyms at level 1 of group 1, and its modifier map.
std::string KeySyms(xkb_keymap* km, xkb_keycode_t code) {
  const xkb_keysym_t* syms = nullptr;
  std::string out;
  // The library counts groups and levels from 0, and the array it hands out belongs to the keymap.
  // A code with no symbols gives 0 and so an empty string.
  const int n = xkb_keymap_key_get_syms_by_level(km, code, 0, 0, &syms);
  for (int i = 0; i < n; ++i) {
    char name[64];
    xkb_keysym_get_name(syms[i], name, sizeof(name));
    out += name;
  }
  return out;
}

TEST(WaylandKeymap, TheBuiltInKeymapCompilesToCtrlShiftAndV) {
  const auto km = BuiltinWaylandKeymap();
  ASSERT_FALSE(km.empty());
  EXPECT_EQ(km.back(), 0);
  // The first NUL must be the last byte; an earlier one would cut the text short for whoever reads
  // it as a C string.
  EXPECT_EQ(std::memchr(km.data(), 0, km.size()), km.data() + km.size() - 1) << "one NUL, at the end";
  // Without the default include paths the compile cannot lean on the machine's XKB files, so the
  // built-in text has to be complete in itself.
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  ASSERT_NE(ctx, nullptr);
  xkb_keymap* map = xkb_keymap_new_from_string(ctx, reinterpret_cast<const char*>(km.data()), XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(map, nullptr) << "the compositor compiles what is uploaded";
  // XKB key codes are the Linux event codes plus 8: 29 gives 37 for Ctrl and 47 gives 55 for V.
  EXPECT_EQ(KeySyms(map, kKeyLeftCtrl + 8), "Control_L");
  EXPECT_EQ(KeySyms(map, kKeyV + 8), "v");
  EXPECT_EQ(KeySyms(map, 50), "Shift_L");
  // Pressing the Ctrl key sets the modifier the paste announces.
  xkb_state* st = xkb_state_new(map);
  xkb_state_update_key(st, kKeyLeftCtrl + 8, XKB_KEY_DOWN);
  EXPECT_EQ(xkb_state_serialize_mods(st, XKB_STATE_MODS_DEPRESSED), kControlMask);
  const xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(map, XKB_MOD_NAME_CTRL);
  // Masks are built from the modifier's index, so index 2 gives 1 << 2 = 4. The paste sends the
  // mask as a constant, which is right only while the keymap keeps this index.
  EXPECT_EQ(1u << ctrl, kControlMask);
  xkb_state_unref(st);
  xkb_keymap_unref(map);
  xkb_context_unref(ctx);
}

TEST(WaylandKeymap, TheSystemKeymapIsUsedWhenTheLibraryLoadsElseTheBuiltInOne) {
  // A library that cannot be loaded is an empty result and not a failure, which is what lets the
  // built-in keymap step in.
  EXPECT_FALSE(LoadSystemXkbKeymap("libkivo-no-such-xkbcommon.so.0").has_value());
  auto sys = LoadSystemXkbKeymap();
  const auto& chosen = DefaultWaylandKeymap();
  // Compares addresses, not contents: both calls must return the same object.
  EXPECT_EQ(&chosen, &DefaultWaylandKeymap()) << "chosen once";
  if (!sys) {
    EXPECT_EQ(chosen, BuiltinWaylandKeymap());
    GTEST_SKIP() << "libxkbcommon gives no default keymap here";
  }
  EXPECT_EQ(chosen, *sys);
  // The terminating NUL alone would be one byte, so there has to be text in front of it.
  ASSERT_GT(sys->size(), 1u);
  EXPECT_EQ(sys->back(), 0);
  const std::string text(reinterpret_cast<const char*>(sys->data()));
  EXPECT_TRUE(text.starts_with("xkb_keymap {")) << text.substr(0, 40);
  // The name of the left Ctrl key; its presence shows that the text defines keys and is not just a
  // header.
  EXPECT_NE(text.find("<LCTL>"), std::string::npos);
}

TEST(WaylandKeymap, TheKeymapFileHasNoNameAndStartsAtItsBeginning) {
  const std::vector<uint8_t> km = {'a', 'b', 0};
  const std::string dir = std::filesystem::temp_directory_path() / "kivo-keymap-fd-test";
  std::filesystem::create_directories(dir);
  ScopedEnv tmp("TMPDIR", dir);
  auto fd = CreateKeymapFd(km);
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing left in the temporary directory";
  struct stat st {};
  ASSERT_EQ(::fstat(*fd, &st), 0);
  // A link count of 0 means the data lives only as long as descriptors to it do.
  EXPECT_EQ(st.st_nlink, 0u);
  // Three bytes, so the NUL is written and counted too.
  EXPECT_EQ(st.st_size, 3);
  // The writer has to rewind: the position is shared with the descriptor's receiver, and one that
  // reads instead of mapping would otherwise start at the end.
  EXPECT_EQ(::lseek(*fd, 0, SEEK_CUR), 0);
  // Keeps the descriptor from leaking into programs the process starts.
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
  std::filesystem::remove_all(dir);
  // Nested on purpose: the two guards end in reverse order, this one putting the first directory
  // back and the other then restoring the original value.
  ScopedEnv none("TMPDIR", "/nonexistent-kivo-tmp");
  // There is no fallback to another directory: if TMPDIR cannot be used, the call fails.
  EXPECT_FALSE(CreateKeymapFd(km));
}

// ---- A real compositor ----

// A private headless sway with wev focused: the test holds a virtual
// keyboard of its own (sway has no devices here, so without one the seat
// offers no keyboard and wev would never bind one); the backend's paste,
// on a keyboard of its own, reaches wev as Ctrl+V.
TEST(VirtualKeyboardBackend, OnHeadlessSwayCtrlVReachesTheFocusedWindow) {
  displaytest::Sway sway;
  if (!sway.reason().empty()) GTEST_SKIP() << sway.reason();
  if (!displaytest::HaveProgram("wev")) GTEST_SKIP() << "wev is not installed";
  const std::string socket = ww::SocketPath();
  ASSERT_TRUE(ProbeWaylandVirtualKeyboard(socket)) << "sway lists the virtual-keyboard manager";
  // This connection and the keyboard on it stay in scope until the test ends; dropping them early
  // would take the keyboard away from the seat.
  auto held = ww::Conn::Dial(socket);
  ASSERT_TRUE(held);
  auto own = VirtualKeyboard::Create(**held, BuiltinWaylandKeymap());
  ASSERT_TRUE(own) << own.error().Text();
  (*held)->SetDeadline(std::nullopt);

  // A writable array, since mkstemp replaces the six X characters in place.
  char out[] = "/tmp/kivo-wev-XXXXXX";
  const int fd = ::mkstemp(out);
  ASSERT_GE(fd, 0);
  // Output to a file is normally buffered in blocks; stdbuf -oL makes it flush by line, so the
  // waits below see each event soon after it is printed.
  const pid_t wev = displaytest::Spawn({"stdbuf", "-oL", "wev"}, -1, fd);
  ::close(fd);
  // wev outlives its compositor: ended here on every way out.
  struct Reap {
    // Set to 0 once the process has been waited for, so that the destructor does not signal a
    // number the system may have reused.
    pid_t pid;
    const char* file;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
      ::unlink(file);
    }
  } reap{wev, out};
  // Checked after the guard exists, so a failed start still removes the output file.
  ASSERT_GT(wev, 0);
  // Reads the whole file afresh each time, as wev keeps appending to it.
  auto said = [&] {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  int status = 0;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        // Also stops when wev has exited, rather than sitting out the 20 seconds. The assignment
        // marks it as waited for and is always true in the comparison.
        return said().find("wl_keyboard] enter") != std::string::npos ||
               (::waitpid(wev, &status, WNOHANG) == wev && (reap.pid = 0) == 0);
      },
      20s))
      << said();
  // The wait ends in two ways, and this tells them apart: no enter line means that wev ended
  // first.
  ASSERT_EQ(said().find("wl_keyboard] enter") == std::string::npos, false) << "wev ended, status " << status << "\n"
                                                                           << said();

  auto platform = NewWaylandPlatform();
  auto* wp = dynamic_cast<WaylandPlatform*>(platform.get());
  ASSERT_NE(wp, nullptr);
  ASSERT_NE(dynamic_cast<VirtualKeyboardBackend*>(wp->backend()), nullptr) << "the portal is not asked";
  auto t = platform->Capture();
  ASSERT_TRUE(t);
  ASSERT_TRUE(platform->Activate(*t));
  // Runs on the real clock, so the first answers are expected to be no until the settle time has
  // passed.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return platform->Ready(*t).value_or(false); }, 2s));
  const auto started = std::chrono::steady_clock::now();
  auto st = platform->Paste(*t);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // wev prints XKB key codes (the event code plus 8) with their keysyms.
  std::string text;
  // The Ctrl release is the last key event of the paste, so finding it means that the earlier ones
  // are in the text.
  const bool typed = base::testing::WaitUntil(
      [&] {
        text = said();
        return text.find("key: 37; state: 0") != std::string::npos;
      },
      10s);
  ASSERT_TRUE(typed) << text;
  const std::string order[] = {
      "key: 37; state: 1", "sym: Control_L",    "depressed: 00000004", "key: 55; state: 1", "sym: v",
      "key: 55; state: 0", "key: 37; state: 0", "depressed: 00000000"};
  // Starts at the focus event, so nothing printed before it can match.
  size_t at = text.find("wl_keyboard] enter");
  // Each search begins where the last match was found. That tests the order and still allows other
  // output in between.
  for (const std::string& s : order) {
    const size_t next = text.find(s, at);
    ASSERT_NE(next, std::string::npos) << s << " after offset " << at << " in\n" << text;
    at = next;
  }
}

}  // namespace
}  // namespace kivo::quickpanel
