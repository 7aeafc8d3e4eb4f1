// The host side of the external clipboard API: what the API's front asks of
// the service (whether the system clipboard can be used, a snapshot of it,
// an external write, the received entries and their content), answered by
// the node.
//
// An external write imports the uploaded content into the engine under a
// lease, in mode "system" has the desktop clipboard adapter put it on the
// system clipboard, then commits it as a new clip; the lease goes when the
// write returns, whatever happened. A "system" write whose commit fails is
// an error (the commit's own, so its status tells the client why): the
// clipboard holds the content, but the clip was neither stored nor synced,
// and answering success would make the client believe both happened.
//
// The system clipboard is available while the node's clipboard bridge has
// a running clipboard loop (the desktop helper enabled it); a "system"
// write is then that loop's external copy, whose answer is the number of
// the change it published for the client's write. Without one, and with a
// bridge that cannot copy for external clients, the copy answers
// "unavailable" "desktop adapter request failed".
//
// Thread-safety: every method may be called from many request threads at
// once; the node's operations are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/service/internal/extapi/backend.h"
#include "engine/content/records.h"
#include "engine/road_records.h"

namespace kivo::host {
class Node;
}

namespace kivo::kivod {

// What one external write goes through, in order.
class ExternalWritePorts {
 public:
  virtual ~ExternalWritePorts() = default;
  virtual Result<engine::content::ContentHandle> Import(const runtime::Context& ctx,
                                                        const engine::content::ContentInput& in) = 0;
  // The adapter's "external-copy": puts the content on the system clipboard
  // and returns the sequence of the change published for it.
  virtual Result<uint64_t> SystemCopy(const runtime::Context& ctx, const std::string& request_id,
                                      const std::string& content_id) = 0;
  virtual Result<engine::SubmissionResult> Commit(const runtime::Context& ctx, const engine::CommitRequest& req) = 0;
  virtual void Release(const std::string& lease_id) = 0;
};

// A clipboard bridge that can carry out external clients' writes: puts
// the content on the system clipboard as the client's write `request_id`
// and returns the number of the change published for it (0 while the
// external API publishes nothing).
class ExternalCopier {
 public:
  virtual ~ExternalCopier() = default;
  virtual Result<uint64_t> CopyExternal(const runtime::Context& ctx, const std::string& content_id,
                                        const std::string& request_id) = 0;
};

// One external write through `ports` (mode "system" or "sync"; the front
// resolved "auto"). Staged files are read from their paths during the
// import only.
Result<extapi::WriteResult> RunExternalWrite(ExternalWritePorts& ports, const runtime::Context& ctx,
                                             const extapi::ContentInput& content, const std::string& mode, bool sync,
                                             const std::string& request_id);

// The backend over the node; the node must outlive it.
std::unique_ptr<extapi::Backend> NewNodeExternalBackend(host::Node& node);

}  // namespace kivo::kivod
