// The service-side source's operations bound to one local API client.
#pragma once

#include "internal/desktopupdate/daemon_source.h"
#include "internal/localapi/client.h"

namespace kivo::desktopupdate {

// The client must outlive the returned operations.
DaemonClient BindClient(api::Client& client);

}  // namespace kivo::desktopupdate
