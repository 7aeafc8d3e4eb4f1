// The service's own clipboard: its clipboard adapter, started by the
// desktop helper's enable request. It calls the service's adapter host in
// process under the same session rules as an adapter over the socket.
//
// ServiceBoardFactory opens the desktop board (Wayland data control, else
// X11) and makes the DesktopBoard that the enable route runs: the adapter's
// session cycle (RunRemote) over the tracked board, registering with the
// adapter host and registering again after every lost session, with the
// adapter host's in-process import and read-result shortcuts. The
// engine's host capabilities are the live session's: announced by each
// session, withdrawn by its reset.
//
// The node reaches the clipboard through ServiceClipboardBridge (history
// use and restore, read, copy, external clients' copies): desktop commands
// of the adapter host's ready session, "unavailable" while there is none.
// An apply of the board goes round once: the board asks the node (which
// checks the item and the apply ability), the node this bridge, the bridge
// the adapter host, whose command the loop carries out and writes through
// the tracked board. Every call back up into kivod goes through a port
// the package below declares (host::ClipboardBridge, the adapter host's
// clipboardintegration::Engine and options, Board), so neither the node
// nor the clipboard integration depends on kivod.
//
// Observations of a ready session are published to the external clipboard
// API's event stream as "system" changes: "local" for a new baseline or a
// verified write of ours, "clipboard" for a copy seen on the clipboard,
// "external" (with the client's write id) for an external client's write.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "app/service/cmd/kivod/desktop_clipboard.h"
#include "app/service/cmd/kivod/external_backend.h"
#include "app/service/internal/host/clipboard_bridge.h"
#include "app/service/internal/host/node.h"
#include "internal/clipboardintegration/adapter_host.h"

namespace kivo::kivod {

class ServiceClipboardBridge final : public host::ClipboardBridge, public ExternalCopier {
 public:
  // The adapter host whose ready session carries the operations.
  void AttachRemote(std::shared_ptr<clipboardintegration::AdapterHost> host);
  bool Attached() const override;
  Result<clip::Snapshot> Read(const runtime::Context& ctx) override;
  Status Send(const runtime::Context& ctx, const clip::Snapshot& s) override;
  Status UseHistory(const runtime::Context& ctx, const std::string& history_id) override;
  Result<nlohmann::json> RestoreHistory(const runtime::Context& ctx, const std::string& history_id,
                                        const std::string& request_id) override;
  Result<uint64_t> CopyExternal(const runtime::Context& ctx, const std::string& content_id,
                                const std::string& request_id) override;
  Result<nlohmann::json> QuickOpen(const runtime::Context& ctx, const std::string& history_id,
                                   const std::string& key, const api::ActionInput& in) override;

 private:
  // The adapter host when its session is ready.
  std::shared_ptr<clipboardintegration::AdapterHost> remote() const;
  mutable base::Mutex mu_;
  std::shared_ptr<clipboardintegration::AdapterHost> remote_ GUARDED_BY(mu_);
};

// Opens the desktop board; its errors are the enable route's
// (kErrBackgroundClipboardUnavailable for a session without a display).
// The board's applies reach the clipboard loop in process, through the
// node; only the adapter's rare capture-block report calls the service on
// `socket_path`, to pass the audit route's checks. `host` must be the one
// behind that socket's adapter routes.
BoardFactory ServiceBoardFactory(host::Node* node, std::shared_ptr<clipboardintegration::AdapterHost> host,
                                 std::string socket_path);

// The adapter host of the service's adapter routes, over the node's
// engine and content store: observations of a ready session are published
// to the external clipboard API, resets and "sent" activity reach the
// node's event hub.
std::shared_ptr<clipboardintegration::AdapterHost> NewAdapterHost(host::Node* node);

}  // namespace kivo::kivod
