// The settings page "external-api": the service's token-protected external
// clipboard API. Its switch and permissions, the listen scope and port (the
// rules for the address and the port, the machine's LAN address shown in
// examples), the endpoint, the access token (read, generated, rotated,
// masked until revealed, copied) and the documentation link.
//
// The page works on the dispatcher's configuration copy of the frame and
// only sets the changed flag; the dispatcher saves. The three token
// requests run as 15 s jobs of the window's mirror and come back as
// continuations; the token itself is held only in the view state
// (externalAPISettingsState, account_state.h), never logged, and drawn as a
// secret element so the element dump never carries it.
//
// Thread-safety: the window's UI thread, except detectLANIPv4 (any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct settingsFrame;
struct settingsView;
struct frameContext;

inline constexpr std::string_view kExternalAPITokenPrefix = "kivo_ext_";
inline constexpr std::string_view kExternalAPIDefaultHost = "127.0.0.1";
inline constexpr std::string_view kExternalAPIDefaultPort = "17420";

// The masked form: empty for an empty token; one bullet per byte up to 13
// bytes; else a head (the prefix's 9 bytes when the token has it, else 5),
// sixteen bullets and the last 4 bytes.
std::string maskExternalAPIToken(std::string_view token);

// "host:port" (the host bracketed when it has colons) split into its parts;
// an unsplittable text gives the defaults, an empty part its default.
std::pair<std::string, std::string> splitExternalListen(std::string_view listen);
std::string joinExternalListen(std::string_view host, std::string_view port);

struct externalPortCheck {
  uint16_t port = 0;  // 0: invalid
  std::string error, warning;  // source texts; at most one is set
};
// A canonical decimal port 1-65535 after trimming; below 1024 warns.
externalPortCheck validateExternalPort(std::string_view text);

// One address of an interface as the system lists it.
struct lanInterfaceAddress {
  std::string interface;
  bool up = false, loopback = false;
  std::vector<uint8_t> ip;  // 4 or 16 bytes; anything else is skipped
};
// The first IPv4 (or IPv4-mapped) address of an up, non-loopback interface
// that is neither loopback nor link-local, in dotted decimal; empty: none.
std::string pickLANIPv4(const std::vector<lanInterfaceAddress>& addrs);
// pickLANIPv4 of the machine's interfaces, computed once per process
// (concurrent first calls wait for the one computation).
std::string detectLANIPv4();

// The English documentation page for an "en…" language, else the Chinese.
std::string externalAPIDocsURL(const frameContext& f);
// Opens it; a failure shows "无法打开文档链接".
void openExternalAPIDocs(settingsView& s);

// Token jobs: nothing without a mirror and client, or while the same kind
// of request runs; a refused job clears its flag again.
void loadExternalAPIToken(settingsView& s);
void ensureExternalAPIToken(settingsView& s);
void rotateExternalAPIToken(settingsView& s);

// Drawing pieces (texts arrive as source texts and are translated here).
void externalAPITokenRow(settingsView& s, ui::Ui& ui, const desktopkit::Kit& kit);
void externalAPIRotateDialog(settingsView& s, ui::Ui& ui, const desktopkit::Kit& kit);
// A monospace chip with an icon-only copy button labelled `copyLabel`.
void externalAPIEndpointChip(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view text, std::string_view copyLabel,
                             const std::function<void()>& onCopy);
// kind 4: the error look; any other kind the warning look.
void externalAPICallout(ui::Ui& ui, const desktopkit::Kit& kit, int kind, std::string_view message);

// The page, on the dispatcher's frame.
void liveExternalAPISettings(settingsFrame& f);

}  // namespace kivo::desktopui
