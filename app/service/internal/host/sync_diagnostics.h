// The peer session layer's diagnostics as the service's observability
// controller takes them: its records converted both ways, the observer the
// built-in peer plug-in reports to (metric records and the
// "sync.connection"/"sync.transfer" debug lines), and the collector the
// metrics export polls.
//
// Thread-safety: the observer and the collector may be called from any
// thread; the controller does its own locking.
#pragma once

#include <memory>

#include "internal/observability/controller.h"
#include "internal/observability/sync_record.h"
#include "internal/plugins/nettrell/plugin.h"
#include "internal/syncdiag/record.h"

namespace kivo::host {

syncdiag::Record FromSyncRecord(const observability::SyncRecord& r);
observability::SyncRecord ToSyncRecord(const syncdiag::Record& r);

// An observer that forwards to `c`; it keeps the controller alive.
std::shared_ptr<syncdiag::Observer> NewSyncObserver(std::shared_ptr<observability::Controller> c);

// Makes `c` the plug-in's observer and its Collect the controller's sync
// collector. The collector holds the plug-in weakly: once the plug-in is
// gone it answers nothing more.
void ConnectSyncDiagnostics(const std::shared_ptr<observability::Controller>& c,
                            const std::shared_ptr<plugins::nettrell::Plugin>& p);

}  // namespace kivo::host
