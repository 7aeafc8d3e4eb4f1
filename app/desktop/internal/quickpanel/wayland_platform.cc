/*
 * Pastes on Wayland by typing Ctrl+V into whichever window has the focus once the panel has let
 * go. WaylandPlatform decides when: Activate starts the settle time, Ready checks the focus and
 * the clock, and Paste checks Ready again before it calls the backend. NewWaylandPlatform picks
 * the backend by probing the session. The virtual-keyboard backend opens a new connection for each
 * paste, uploads a keymap through a temporary file, and sends the key events with round trips
 * between them.
 */
#include "app/desktop/internal/quickpanel/wayland_platform.h"
#include "app/desktop/internal/quickpanel/wayland_portal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/clipboardintegration/waylandwire/conn.h"

namespace kivo::quickpanel {

namespace ww = waylandwire;

WaylandPlatform::WaylandPlatform(std::unique_ptr<WaylandInputBackend> backend, runtime::Clock& clock)
    : backend_(std::move(backend)), clock_(clock) {}

// The backend is checked first, so a session that cannot type reports that even for a wrong
// target. The target must carry the fixed id and PID 0, as Capture returns it.
Status WaylandPlatform::Validate(const Target& t) const {
  if (!backend_) return Fail(kErrUnsupported);
  // The name and start time are the panel's to show, not an identity.
  if (t.ID != kWaylandTargetID || t.PID != 0) return Fail(kErrTarget);
  return Ok();
}

Result<Target> WaylandPlatform::Capture() {
  if (!backend_) return Fail(kErrUnsupported);
  return Target{kWaylandTargetID, 0, 0, "原应用"};
}

// Succeeds whenever a backend exists and the target is the fixed one. It cannot tell whether the
// window that had the focus is still open.
Status WaylandPlatform::Check(const Target& t) { return Validate(t); }

Status WaylandPlatform::Activate(const Target& t) {
  if (auto s = Validate(t); !s) return s;
  // The compositor gives the focus back by itself once the panel lets go;
  // the settle time runs from here.
  base::MutexLock l(mu_);
  // Each activation restarts the settle time, even if an earlier one was still running.
  activated_at_ = clock_.Now();
  return Ok();
}

bool WaylandPlatform::OwnsForeground() {
  std::function<bool()> f;
  {
    // The checker is copied under the lock and called after its release, so it may take its time
    // or call back into this object without a deadlock.
    base::MutexLock l(mu_);
    f = focus_checker_;
  }
  return f ? f() : true;
}

// False means "not yet" and the caller may ask again; an error means that waiting will not help.
// With activation at 1000 ms and a settle time of 120 ms, a call at 1100 ms gives false and one at
// 1120 ms gives true, provided the panel no longer has the focus.
Result<bool> WaylandPlatform::Ready(const Target& t) {
  if (auto s = Validate(t); !s) return Fail(s.error());
  std::function<bool()> f;
  std::optional<runtime::TimePoint> at;
  {
    base::MutexLock l(mu_);
    f = focus_checker_;
    at = activated_at_;
  }
  // A missing checker does not block here, although OwnsForeground answers true without one.
  // Otherwise a platform with no checker would never become ready.
  if (f && f()) return false;
  // If Activate was never called there is no start time, and so no settle time to wait for.
  if (at && clock_.Now() - *at < kWaylandSettle) return false;
  return true;
}

Status WaylandPlatform::Paste(const Target& t) {
  auto ready = Ready(t);
  if (!ready) return Fail(ready.error());
  // The controller polls Ready first: typing now would reach the panel.
  if (!*ready) return Fail(kErrFocus);
  return backend_->PasteCtrlV();
}

Status WaylandPlatform::PreparePaste(const runtime::Context& ctx) {
  if (!backend_) return Fail(kErrUnsupported);
  return backend_->Prepare(ctx);
}

std::pair<PlacementAnchor, bool> WaylandPlatform::CapturePlacement(const std::string& mode, const Target&) {
  const std::string m = NormalizePlacementMode(mode);
  // "cursor" and "caret" both get the pointer's position, since no caret position is looked up
  // here. Any other mode returns before Hyprland is asked.
  if (m != "cursor" && m != "caret") return {{}, false};
  // Only Hyprland tells a client where the pointer is.
  auto p = HyprlandCursorPosition();
  if (!p) return {{}, false};
  PlacementAnchor a;
  a.HasCursor = true;
  a.Cursor = *p;
  a.Logical = true;
  return {a, true};
}

void WaylandPlatform::Close() {
  if (backend_) backend_->Close();
}

void WaylandPlatform::SetFocusChecker(std::function<bool()> f) {
  base::MutexLock l(mu_);
  focus_checker_ = std::move(f);
}

void WaylandPlatform::SetProfileDir(const std::string& dir) {
  if (backend_) backend_->SetProfileDir(dir);
}

// Always returns a platform. If neither probe succeeds its backend is null, and Capture, Paste and
// the other target operations report an unsupported session.
std::unique_ptr<Platform> NewWaylandPlatform() {
  const std::string socket = ww::SocketPath();
  std::unique_ptr<WaylandInputBackend> backend;
  // The portal is asked only where the compositor has no virtual keyboard.
  if (ProbeWaylandVirtualKeyboard(socket)) {
    backend = std::make_unique<VirtualKeyboardBackend>(socket);
  } else if (ProbeWaylandRemoteDesktopPortal()) {
    backend = std::make_unique<PortalBackend>();
  }
  return std::make_unique<WaylandPlatform>(std::move(backend));
}

// ---- The virtual-keyboard backend ----

namespace {

constexpr const char* kSeat = "wl_seat";
constexpr const char* kManager = "zwp_virtual_keyboard_manager_v1";
constexpr uint32_t kKeymapFormatXkbV1 = 1;

// Wayland identifies a request by its position in the interface, so these values must keep the
// protocol's order.
enum KeyboardOp : uint16_t { kOpKeymap = 0, kOpKey = 1, kOpModifiers = 2, kOpDestroy = 3 };

}  // namespace

bool ProbeWaylandVirtualKeyboard(const std::string& socket) {
  if (socket.empty()) return false;
  auto conn = ww::Conn::Dial(socket);
  if (!conn) return false;
  auto reg = (*conn)->DiscoverGlobals();
  // Both are needed: the manager creates a keyboard for a given seat, so neither is of use without
  // the other.
  return reg && reg->globals.contains(kSeat) && reg->globals.contains(kManager);
}

Result<VirtualKeyboard> VirtualKeyboard::Create(ww::Conn& conn, const std::vector<uint8_t>& keymap) {
  auto reg = conn.DiscoverGlobals();
  if (!reg) return Fail(kErrInput);
  auto seat = reg->globals.find(kSeat);
  auto manager = reg->globals.find(kManager);
  // Listed at the probe, gone now: the compositor was replaced.
  if (seat == reg->globals.end() || manager == reg->globals.end()) return Fail(kErrUnsupported);
  // The client chooses the ids of new objects, so the requests below can refer to the seat, the
  // manager and the keyboard without waiting for replies.
  const uint32_t seat_id = conn.AllocateID();
  const uint32_t manager_id = conn.AllocateID();
  const uint32_t keyboard_id = conn.AllocateID();
  // Version 7 is the newest whose requests and events this client knows.
  const uint32_t seat_version = seat->second.version == 0 ? 1 : std::min<uint32_t>(seat->second.version, 7);
  if (!conn.BindGlobal(reg->id, seat->second.name, kSeat, seat_version, seat_id)) return Fail(kErrInput);
  if (!conn.BindGlobal(reg->id, manager->second.name, kManager, 1, manager_id)) return Fail(kErrInput);
  if (!conn.Send(manager_id, 0, ww::Args().Uint(seat_id).Uint(keyboard_id).bytes())) return Fail(kErrInput);
  auto fd = CreateKeymapFd(keymap);
  if (!fd) return Fail(kErrInput);
  const int fds[] = {*fd};
  // The keymap must be uploaded before the first key, because the protocol treats a key without a
  // keymap as an error. The size sent includes the terminating NUL.
  auto sent = conn.Send(keyboard_id, kOpKeymap,
                        ww::Args().Uint(kKeymapFormatXkbV1).Uint(static_cast<uint32_t>(keymap.size())).bytes(), fds);
  ::close(*fd);
  if (!sent) return Fail(kErrInput);
  // These requests have no replies of their own, so the round trip lets a rejected bind or keymap
  // show up before any key is typed.
  if (!conn.Roundtrip(nullptr)) return Fail(kErrInput);
  // The keyboard holds a plain pointer to the connection, so the connection must outlive it.
  return VirtualKeyboard(&conn, keyboard_id);
}

Status VirtualKeyboard::Key(uint32_t time, uint32_t key, bool pressed) {
  return conn_->Send(id_, kOpKey, ww::Args().Uint(time).Uint(key).Uint(pressed ? 1 : 0).bytes());
}

Status VirtualKeyboard::Modifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
  return conn_->Send(id_, kOpModifiers, ww::Args().Uint(depressed).Uint(latched).Uint(locked).Uint(group).bytes());
}

Status VirtualKeyboard::Roundtrip() { return conn_->Roundtrip(nullptr); }

Status VirtualKeyboard::Destroy() { return conn_->Send(id_, kOpDestroy, {}); }

Status ReleaseCtrlV(VirtualKeyboard& kb, uint32_t time) {
  // V goes up while Ctrl is still down, so the window never sees V held without Ctrl. Called with
  // t + 20, this stamps V at t + 20 and Ctrl at t + 25.
  if (auto s = kb.Key(time, kKeyV, false); !s) return s;
  if (auto s = kb.Key(time + 5, kKeyLeftCtrl, false); !s) return s;
  if (auto s = kb.Modifiers(0, 0, 0, 0); !s) return s;
  return kb.Roundtrip();
}

Status VirtualKeyboardBackend::PasteCtrlV() {
  // Dial gives the connection 1 s to connect and 2 s for the whole
  // exchange, the V key's hold included.
  auto conn = ww::Conn::Dial(socket_);
  if (!conn) return Fail(kErrInput);
  auto kb = VirtualKeyboard::Create(**conn, DefaultWaylandKeymap());
  if (!kb) return Fail(kb.error());
  // Keeping 31 bits leaves room for the offsets added below: even from 0x7FFFFFFF, t + 25 does not
  // wrap around.
  const uint32_t t = static_cast<uint32_t>(runtime::SystemClock().NowMs() & 0x7FFFFFFF);
  // The modifier state is sent as well as the Ctrl key, and the round trip makes sure the
  // compositor has handled both before V arrives. Otherwise V could be taken for a plain letter.
  if (!kb->Key(t, kKeyLeftCtrl, true) || !kb->Modifiers(kControlMask, 0, 0, 0) || !kb->Roundtrip()) {
    return Fail(kErrInput);
  }
  if (!kb->Key(t + 5, kKeyV, true)) return Fail(kErrInput);
  if (!kb->Roundtrip()) {
    // The press may have reached the window: never leave Ctrl held.
    (void)ReleaseCtrlV(*kb, t + 10);
    return Fail(kErrInput);
  }
  // The hold agrees with the timestamps: V is pressed at t + 5 and released at t + 20, 15 ms
  // apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  // V has already been pressed by now, so an error from here does not mean that nothing was
  // pasted. Once the release succeeds, the results of the clean-up are ignored.
  if (!ReleaseCtrlV(*kb, t + 20)) return Fail(kErrInput);
  (void)kb->Destroy();
  (void)kb->Roundtrip();
  return Ok();
}

// XKB key codes are the Linux input codes plus 8, so <LCTL> = 37 is kKeyLeftCtrl (29) and <AB04> =
// 55 is kKeyV (47). If one side changes, the other must follow.
std::vector<uint8_t> BuiltinWaylandKeymap() {
  static constexpr std::string_view kText =
      "xkb_keymap {\n"
      "  xkb_keycodes \"kivo_paste\" {\n"
      "    minimum = 8;\n"
      "    maximum = 255;\n"
      "    <LCTL> = 37;\n"
      "    <LFSH> = 50;\n"
      "    <AB04> = 55;\n"
      "  };\n"
      "  xkb_types \"kivo_paste\" {\n"
      "    type \"ONE_LEVEL\" {\n"
      "      modifiers = none;\n"
      "      level_name[Level1] = \"Base\";\n"
      "    };\n"
      "    type \"TWO_LEVEL\" {\n"
      "      modifiers = Shift;\n"
      "      map[Shift] = Level2;\n"
      "      level_name[Level1] = \"Base\";\n"
      "      level_name[Level2] = \"Shift\";\n"
      "    };\n"
      "  };\n"
      "  xkb_compatibility \"kivo_paste\" {\n"
      "    interpret Any+AnyOf(all) {\n"
      "      action = SetMods(modifiers=modMapMods);\n"
      "    };\n"
      "  };\n"
      "  xkb_symbols \"kivo_paste\" {\n"
      "    key <LCTL> { type = \"ONE_LEVEL\", [ Control_L ] };\n"
      "    key <LFSH> { type = \"ONE_LEVEL\", [ Shift_L ] };\n"
      "    key <AB04> { type = \"TWO_LEVEL\", [ v, V ] };\n"
      "    modifier_map Shift { <LFSH> };\n"
      "    modifier_map Control { <LCTL> };\n"
      "  };\n"
      "};\n";
  std::vector<uint8_t> out(kText.begin(), kText.end());
  // The string_view leaves out the literal's final NUL, but the uploaded keymap has to end with
  // one.
  out.push_back(0);
  return out;
}

std::optional<std::vector<uint8_t>> LoadSystemXkbKeymap(const char* library) {
  // Opened at run time: a desktop without libxkbcommon still pastes with
  // the built-in keymap.
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) return std::nullopt;
  using ContextNew = void* (*)(int);
  using ContextUnref = void (*)(void*);
  using KeymapNewFromNames = void* (*)(void*, const void*, int);
  using KeymapGetAsString = char* (*)(void*, int);
  using KeymapUnref = void (*)(void*);
  // dlsym returns untyped addresses, so the compiler cannot check the signatures declared above;
  // they must agree with the library's C interface.
  auto context_new = reinterpret_cast<ContextNew>(::dlsym(lib, "xkb_context_new"));
  auto context_unref = reinterpret_cast<ContextUnref>(::dlsym(lib, "xkb_context_unref"));
  auto keymap_new = reinterpret_cast<KeymapNewFromNames>(::dlsym(lib, "xkb_keymap_new_from_names"));
  auto as_string = reinterpret_cast<KeymapGetAsString>(::dlsym(lib, "xkb_keymap_get_as_string"));
  auto keymap_unref = reinterpret_cast<KeymapUnref>(::dlsym(lib, "xkb_keymap_unref"));
  // The library is kept loaded: its contexts may have registered handlers
  // (and unloading a library others may use is never safe).
  if (!context_new || !context_unref || !keymap_new || !as_string || !keymap_unref) return std::nullopt;
  void* ctx = context_new(0);
  if (ctx == nullptr) return std::nullopt;
  std::optional<std::vector<uint8_t>> out;
  // Null names: the system's default rules, model, layout and options.
  if (void* keymap = keymap_new(ctx, nullptr, 0)) {
    if (char* text = as_string(keymap, 1)) {
      constexpr size_t kMaxKeymap = 1 << 20;
      // The search stops after 1 MiB. A text with no NUL in that range is dropped, and the caller
      // uses the built-in keymap instead.
      const void* nul = std::memchr(text, 0, kMaxKeymap);
      if (nul != nullptr) {
        const size_t n = static_cast<const char*>(nul) - text;
        // One byte more than the text is copied, to keep the NUL: three characters give a vector
        // of four bytes.
        out.emplace(text, text + n + 1);
      }
      // Allocated by the library with malloc.
      ::free(text);
    }
    keymap_unref(keymap);
  }
  context_unref(ctx);
  // A size of 1 is the NUL alone, so an empty keymap is treated like a library that did not load.
  if (out && out->size() <= 1) return std::nullopt;
  return out;
}

const std::vector<uint8_t>& DefaultWaylandKeymap() {
  // Compiled once per process, never per paste; later callers wait for the first.
  static const std::vector<uint8_t> keymap = [] {
    if (auto k = LoadSystemXkbKeymap()) return std::move(*k);
    return BuiltinWaylandKeymap();
  }();
  return keymap;
}

// The caller owns the returned descriptor and must close it, as Create does once it has been sent.
Result<int> CreateKeymapFd(const std::vector<uint8_t>& keymap) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-vk-keymap-XXXXXX";
  // mkostemp replaces the X's inside `path` itself, so the same string then names the real file
  // for the unlink. O_CLOEXEC keeps the descriptor out of programs this process starts.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(std::string("keymap file: ") + std::strerror(errno)));
  // Only the descriptor keeps the file: nothing is left behind, whatever
  // happens to this process.
  ::unlink(path.c_str());
  size_t done = 0;
  // A write may take only part of the data: of 5000 bytes, 4096 may go first, and the next pass
  // starts at 4096 with 904 left. A result of 0 is treated as an error, so the loop cannot spin
  // without progress.
  while (done < keymap.size()) {
    const ssize_t n = ::write(fd, keymap.data() + done, keymap.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno before the message is built.
      const int e = errno;
      ::close(fd);
      return Fail(Error::New(std::string("keymap file: ") + std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  // The writes left the offset at the end, and a descriptor passed to another process shares its
  // offset, so a receiver using read would otherwise get nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::New(std::string("keymap file: ") + std::strerror(e)));
  }
  return fd;
}

}  // namespace kivo::quickpanel
