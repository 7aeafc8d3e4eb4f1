/*
 * Finds out which application owns the X11 clipboard and describes it by class name and icon. A
 * query opens its own connection to the local display, reads the selection owner, turns that
 * window's WM_CLASS into a validated record and adds an icon through the cache. Wayland sessions
 * and displays that cannot be reached give window 0 and no record. An unusable class name drops
 * the whole record, while an unusable icon leaves the record without one.
 */
#include "internal/clipboardintegration/nativeboard/x11_source.h"

#include <strings.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/clipboardintegration/nativeboard/x11_board.h"
#include "internal/clipboardintegration/nativeboard/x11_connect.h"

namespace kivo::nativeboard {

std::optional<sourceapp::Application> SourceFromWMClass(std::span<const uint8_t> wm_class) {
  std::string v(wm_class.begin(), wm_class.end());
  while (!v.empty() && v.back() == '\0') v.pop_back();
  // The trailing zeros had to go first, or the last zero found would be the terminator and the
  // class empty. From "xclip", zero, "BoardReadApp", zero this takes "BoardReadApp"; a value with
  // no inner zero is used whole.
  const size_t zero = v.rfind('\0');
  const std::string cls = zero == std::string::npos ? v : v.substr(zero + 1);
  sourceapp::Application app;
  app.platform = std::string(sourceapp::kPlatformLinux);
  app.identifier = cls;
  app.name = cls;
  app.attribution = std::string(sourceapp::kAttributionClipboardOwner);
  if (!sourceapp::Validate(app)) return std::nullopt;
  return app;
}

bool IsWaylandSession() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as not set, and the session type then decides.
  if (w != nullptr && w[0] != '\0') return true;
  const char* t = std::getenv("XDG_SESSION_TYPE");
  return t != nullptr && ::strcasecmp(t, "wayland") == 0;
}

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

Connection SourceX11() {
  if (IsWaylandSession()) return nullptr;
  return Connection(LocalX11());
}

}  // namespace

// The caller owns the connection and must disconnect it. Null covers both a display that is not
// configured and one that gave no connection.
xcb_connection_t* LocalX11() {
  if (!DisplayConfigured()) return nullptr;
  return ConnectDisplay().c;
}

uint32_t SourceAtom(xcb_connection_t* c, std::string_view name) {
  // The 1 asks only for an atom that already exists. If no client has ever used the name, the
  // result is 0 and nothing is created on the server.
  auto r = XPtr<xcb_intern_atom_reply_t>(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : 0;
}

uint32_t SelectionOwner(xcb_connection_t* c) {
  const uint32_t clipboard = SourceAtom(c, "CLIPBOARD");
  if (clipboard == 0) return 0;
  auto r = XPtr<xcb_get_selection_owner_reply_t>(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
  return r ? r->owner : 0;
}

std::optional<IconBytes> WindowIcon(xcb_connection_t* c, uint32_t owner) {
  const uint32_t prop = SourceAtom(c, "_NET_WM_ICON");
  if (prop == 0) return std::nullopt;
  auto r = XPtr<xcb_get_property_reply_t>(xcb_get_property_reply(
      c, xcb_get_property(c, 0, owner, prop, XCB_ATOM_CARDINAL, 0, kMaxIconPropertyItems), nullptr));
  // A property larger than the bound is refused whole, not read in part.
  if (!r || r->format != 32 || r->bytes_after != 0) return std::nullopt;
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  const int len = xcb_get_property_value_length(r.get());
  if (len < 0) return std::nullopt;
  // The length is in bytes, hence the division by 4. The span points into the reply, which is
  // released on return, so the icon must be built before then.
  return IconFromNetWMIcon(std::span<const uint32_t>(v, static_cast<size_t>(len) / 4));
}

std::optional<sourceapp::Application> X11Source(xcb_connection_t* c, uint32_t owner, IconCache& icons) {
  if (owner == 0) return std::nullopt;
  auto r = XPtr<xcb_get_property_reply_t>(xcb_get_property_reply(
      c, xcb_get_property(c, 0, owner, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 128), nullptr));
  if (!r || r->format != 8) return std::nullopt;
  const auto* v = static_cast<const uint8_t*>(xcb_get_property_value(r.get()));
  auto app =
      SourceFromWMClass(std::span<const uint8_t>(v, static_cast<size_t>(xcb_get_property_value_length(r.get()))));
  if (!app) return std::nullopt;
  // The key is the class name, so windows of one class share an icon. The loader captures by
  // reference, which works because Get runs it before returning and does not keep it.
  if (auto icon = icons.Get("linux:" + app->identifier, [&] { return WindowIcon(c, owner); })) {
    app->icon_png = std::move(*icon);
  }
  return app;
}

uint32_t ClipboardOwnerRevision() {
  Connection c = SourceX11();
  return c ? SelectionOwner(c.get()) : 0;
}

std::pair<uint32_t, std::optional<sourceapp::Application>> ClipboardSource() {
  Connection c = SourceX11();
  if (!c) return {0, std::nullopt};
  const uint32_t owner = SelectionOwner(c.get());
  // The owner is returned even when no record could be made, so the caller can still tell one
  // owner from the next.
  return {owner, X11Source(c.get(), owner)};
}

}  // namespace kivo::nativeboard
