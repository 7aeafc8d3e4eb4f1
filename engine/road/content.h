// Leased content as the clipboard road sees it, and the port through which
// the road reaches the content store.
//
// The content store (history and content store component) owns content
// objects, their reference counts, the lease map and the record of released
// ids. The road only looks leases up, issues further leases, gives
// references back and compares content by key (content_key.h). ContentObj is
// immutable once imported: the store hands it out as a shared const pointer,
// and the reference counts that decide when its staged files go stay the
// store's (every Lookup with retain, and every lease, holds one).
//
// Thread-safety: ContentPort implementations accept calls from any thread
// and never call back into the engine or the road.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/state_records.h"
#include "internal/runtime/context.h"

namespace kivo::engine::road {

inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindRepresentation = "representation";
inline constexpr std::string_view kMimeDirectoryReference = "application/vnd.kivo.directory-reference";
inline constexpr std::string_view kMimeDirectoryManifest = "application/vnd.kivo.directory+json";

// One part of a content object.
struct PartRec {
  PartDescriptor desc;
  // The bytes, when held in memory: shared with the content store, which
  // holds them already (a text may be megabytes).
  std::shared_ptr<const std::string> data;
  std::string path;                 // the file holding the bytes otherwise
  std::string sha256;               // lower-case hex, when hashed while staged
  // A file the host lends (not copied): its version as the host reported it
  // when the content was made, and the host's reference to it (also in
  // `path` when the reference is a path).
  bool lent = false;
  std::string version;
  std::string ref;
};

struct ContentObj {
  std::string id;
  std::string source;   // encoded source application
  std::string copy_id;  // may be empty
  std::vector<PartRec> parts;
  int64_t total = 0;
  std::string file_image_png;  // PNG rendering of a single copied image file
  // Received content: the staging directory its staged parts lie in. The
  // registered content owns it and removes it when its last reference
  // goes (the start-up sweep clears what a crash left).
  std::string staging_dir;
};

using ContentPtr = std::shared_ptr<const ContentObj>;

// What the road calls of the content store.
class ContentPort {
 public:
  virtual ~ContentPort() = default;
  // The content a live lease holds, or null; with `retain` the content gains
  // a reference (given back with Unref). Takes the store's lock briefly.
  virtual ContentPtr FindLease(std::string_view lease_id, bool retain) = 0;
  // Whether `id` (a lease or content id) is among the remembered released ids.
  virtual bool Gone(std::string_view id) = 0;
  // Enters a new lease on `c` that holds one reference.
  virtual void AddLease(const std::string& lease_id, const ContentPtr& c) = 0;
  // Takes one more reference on content the caller already holds.
  virtual void Ref(const ContentPtr& c) = 0;
  // Gives one reference back.
  virtual void Unref(const ContentPtr& c) = 0;
  // Imports `text` as new "text/plain" content under a new lease.
  virtual Result<std::string> ImportText(std::string_view instance_id, std::string text) = 0;
  // Ends a lease (releasing one already released is no error).
  virtual void ReleaseContent(std::string_view lease_id) = 0;
  // At most `max_bytes` of one part's bytes: the in-memory bytes, else the
  // file at its path, read while `ctx` lasts. A file that cannot be opened
  // or read is "source_changed" (gone, or no longer permitted) or
  // "unavailable"; an ended context gives its error. The default reads the
  // path directly; a store whose parts stand for other file sources
  // overrides it.
  virtual Result<std::string> ReadPart(const runtime::Context& ctx, const PartRec& part, int64_t max_bytes);
  // The same bytes handed to `sink` piece by piece, for parts too large to
  // hold in memory; same errors. ReadPart's default is built on it.
  virtual Status ScanPart(const runtime::Context& ctx, const PartRec& part, int64_t max_bytes,
                          const std::function<void(std::string_view)>& sink);
};

}  // namespace kivo::engine::road
