// The service's own clipboard: the clipboard loop over the X11 board,
// reporting to the engine in process, started by the desktop helper's
// enable request.
//
// ServiceBoard is the DesktopBoard that the enable route runs: it declares
// the host's clipboard abilities to the engine, takes the first baseline,
// signals ready, and runs the loop until the service ends. The node reaches
// the running loop through ServiceClipboardBridge (history use, read,
// copy, external clients' copies), which answers as the least bridge does
// until a loop is attached.
//
// Once the loop is ready, every change it reports to the engine is
// published to the external clipboard API's event stream as a "system"
// change: "local" for a new baseline or a verified write of ours,
// "clipboard" for a copy seen on the clipboard, "external" (with the
// client's write id) for an external client's write.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>

#include "app/service/cmd/kivod/desktop_clipboard.h"
#include "app/service/cmd/kivod/external_backend.h"
#include "app/service/internal/host/clipboard_bridge.h"
#include "app/service/internal/host/node.h"
#include "internal/clipboardintegration/adapter_host.h"
#include "internal/clipboardintegration/clipboard.h"

namespace kivo::kivod {

class ServiceClipboardBridge final : public host::ClipboardBridge, public ExternalCopier {
 public:
  void Attach(std::shared_ptr<clipboardintegration::Clipboard> c);
  // The adapter host whose ready session carries the operations while no
  // loop of the service's own is attached.
  void AttachRemote(std::shared_ptr<clipboardintegration::AdapterHost> host);
  bool Attached() const override;
  Result<clip::Snapshot> Read(const runtime::Context& ctx) override;
  Status Send(const runtime::Context& ctx, const clip::Snapshot& s) override;
  Status UseHistory(const runtime::Context& ctx, const std::string& history_id) override;
  Result<uint64_t> CopyExternal(const runtime::Context& ctx, const std::string& content_id,
                                const std::string& request_id) override;
  Result<nlohmann::json> QuickOpen(const runtime::Context& ctx, const std::string& history_id,
                                   const std::string& key, const api::ActionInput& in) override;

 private:
  std::shared_ptr<clipboardintegration::Clipboard> get() const;
  // The adapter host when no loop is attached and its session is ready.
  std::shared_ptr<clipboardintegration::AdapterHost> remote() const;
  mutable base::Mutex mu_;
  std::shared_ptr<clipboardintegration::Clipboard> c_ GUARDED_BY(mu_);
  std::shared_ptr<clipboardintegration::AdapterHost> remote_ GUARDED_BY(mu_);
};

// Opens the X11 board; its errors are the enable route's (the sentinel
// kBackgroundClipboardUnavailable for a session without a display).
BoardFactory ServiceBoardFactory(host::Node* node, std::shared_ptr<ServiceClipboardBridge> bridge);

// The adapter host of the service's adapter routes, over the node's
// engine and content store: observations of a ready session are published
// to the external clipboard API, resets and "sent" activity reach the
// node's event hub.
std::shared_ptr<clipboardintegration::AdapterHost> NewAdapterHost(host::Node* node);

}  // namespace kivo::kivod
