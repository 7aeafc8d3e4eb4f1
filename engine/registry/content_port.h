// What the pipeline, enrichment and actions need of the content store: a
// content object's description and its reference. The content store
// implements ContentObject for its own objects; tests use plain values.
//
// Thread-safety: implementations must allow concurrent reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "sourceapp/application.h"

namespace kivo::engine::registry {

inline constexpr std::string_view kPartRepresentation = "representation";
inline constexpr std::string_view kPartFile = "file";
// The parts of a folder: a reference to it, and the manifest of its snapshot.
inline constexpr std::string_view kDirectoryRef = "application/vnd.kivo.directory-reference";
inline constexpr std::string_view kDirectoryManifest = "application/vnd.kivo.directory+json";

struct ContentPart {
  std::string id;
  std::string kind;  // kPartRepresentation or kPartFile
  std::string mime;
  std::string name;
  int64_t size = 0;
  std::shared_ptr<const std::string> data;  // bytes held in memory, shared with their owner
  std::string path;                         // the stored file otherwise
};

class ContentObject {
 public:
  virtual ~ContentObject() = default;
  virtual const std::optional<sourceapp::Application>& SourceApplication() const = 0;
  virtual const std::vector<ContentPart>& Parts() const = 0;
  // Drops the caller's reference (`unref` of the content store).
  virtual void Unref() = 0;
};

// Exactly `size` bytes of a stored file: "resource_expired" with "the stored
// content is gone" when it cannot be opened, "the stored content is damaged"
// when it is shorter.
Result<std::vector<uint8_t>> ReadBlob(const std::string& path, int64_t size);
// The same, as text: read straight into the string, so a large stored text
// is never held twice while it is loaded.
Result<std::string> ReadBlobText(const std::string& path, int64_t size);

}  // namespace kivo::engine::registry
