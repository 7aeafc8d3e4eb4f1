// The desktop's notification server ("org.freedesktop.Notifications" on
// the session bus) as a Deliverer, spoken with GIO alone so the helper
// loads no toolkit. A click on a shown notification (its "default" action)
// reports the message's id.
//
// Servers that read markup in the body ("body-markup" among their
// capabilities) get the body with "&", "<" and ">" escaped: a device name
// from another machine must not become a link or an image.
//
// Thread-safety: Deliver and Supported may be called from any thread;
// clicks are reported on the thread whose thread-default main context was
// current at Create (the helper's UI loop).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/desktop/internal/notifications/notifications.h"

namespace kivo::notifications {

// Escapes the characters the notification body markup reads.
std::string EscapeBodyMarkup(std::string_view text);

class BusDeliverer : public Deliverer {
 public:
  // Always returns a deliverer; without a session bus it is unsupported.
  static std::shared_ptr<BusDeliverer> Create(std::function<void(const std::string& id)> on_click);
  ~BusDeliverer() override;
  BusDeliverer(const BusDeliverer&) = delete;
  BusDeliverer& operator=(const BusDeliverer&) = delete;

  base::Status Deliver(const runtime::Context& ctx, const Message& m) override;
  bool Supported() override;

  struct Impl;

 private:
  explicit BusDeliverer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::notifications
