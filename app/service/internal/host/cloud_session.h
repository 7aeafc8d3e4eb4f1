// The service's cloud account session: the profile's cloud session manager
// seen through the relay controller's CloudSessionManager port. The
// session is read from the manager's published snapshot (no lock, no file)
// on every relay access-key lookup; the controller's deadlines for the
// credential calls (10 s to ensure, 3 s to clear) are its own.
//
// Thread-safety: as the manager: any thread.
#pragma once

#include <memory>

#include "app/service/internal/host/cloud_relay.h"
#include "internal/cloudauth/manager.h"
#include "internal/runtime/clock.h"

namespace kivo::host {

// The controller's view of one session: the discovery counts as present
// (discovery mode) whenever the cloud sent a list, and its recommendation
// only while the list is current.
CloudSession ToCloudSession(const cloudauth::Session& s, int64_t now_ms);

std::shared_ptr<CloudSessionManager> NewCloudSession(std::shared_ptr<cloudauth::Manager> m, runtime::Clock& clock);

}  // namespace kivo::host
