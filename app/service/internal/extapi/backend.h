// What the external clipboard API needs of the host, and what the host
// hands it.
//
// Backend is implemented by the host node: whether the system clipboard
// can be used now, a snapshot of it, an external write, and the received
// entries with their content. Change is what the host publishes into the
// API's event stream when the clipboard changes.
//
// Thread-safety: Backend implementations are called from many request
// threads at once; ExternalSystemAvailable must be cheap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/service/internal/server/port_types.h"
#include "engine/state_records.h"
#include "internal/base/error.h"
#include "internal/clip/snapshot.h"
#include "internal/runtime/context.h"

namespace kivo::extapi {

using Ctx = runtime::Context;

// One clipboard representation uploaded by a client, held in memory.
struct RepresentationInput {
  std::string mime;
  int64_t size = 0;
  std::string data;
};

// One uploaded file, staged on disk for the duration of the request.
struct FileInput {
  std::string name;
  std::string mime;
  int64_t size = 0;
  std::string path;  // the staged file; removed when the request ends
};

// The content of an external write (the engine's ContentInput as the
// external API fills it: representations and files only).
struct ContentInput {
  std::vector<RepresentationInput> representations;
  std::vector<FileInput> files;
};

struct WriteResult {
  std::string sync_disposition;
  uint64_t seq = 0;  // the published "system" change, 0 when none
};

// A clipboard change published into the event stream.
struct Change {
  std::string source;  // "system" or "received"; others are ignored
  std::string ref;     // receipt id of a received entry
  std::string origin;  // "local", "remote", "external", "clipboard"
  std::string client_write_id;
  std::vector<engine::PartDescriptor> parts;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool ExternalSystemAvailable() = 0;
  virtual Result<clip::Snapshot> ExternalSystemSnapshot(const Ctx& ctx) = 0;
  virtual Result<WriteResult> ExternalWrite(const Ctx& ctx, const ContentInput& content,
                                            const std::string& mode, bool sync,
                                            const std::string& request_id) = 0;
  virtual Result<std::vector<engine::ReceivedContent>> Received(const Ctx& ctx) = 0;
  virtual Result<server::HistoryContent> ReceivedContent(const Ctx& ctx, const std::string& receipt_id,
                                                         int part) = 0;
};

}  // namespace kivo::extapi
