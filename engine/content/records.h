// Leased content as every caller sees it, and what callers hand in.
//
// A content object is reached only through ids: a `ContentID` names the
// object, a `LeaseID` one reference a caller holds on it, and a part id
// ("p1", "p2", ...) one part within it. `PartDescriptor`,
// `ContentDescriptor` and `ContentHandle` are plain values (JSON forms
// below); the input records are in memory only and borrow the caller's
// streams for the duration of one import.
//
// A file can be lent instead of copied: a `FileSource` whose bytes stay
// where the host keeps them, re-checked by size and version on every open.
//
// Thread-safety: the records are values. FileSource implementations must
// accept Open from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/fsutil/confined_root.h"
#include "internal/runtime/context.h"
#include "internal/wire/stream.h"
#include "sourceapp/application.h"

namespace kivo::engine::content {

inline constexpr std::string_view kKindRepresentation = "representation";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kDirectoryManifestMIME = "application/vnd.kivo.directory+json";
inline constexpr std::string_view kDirectoryReferenceMIME = "application/vnd.kivo.directory-reference";

struct PartDescriptor {
  std::string ID;          // "id"
  std::string Kind;        // "kind": "representation" or "file"
  std::string MIME;        // "mime"
  std::string Name;        // "name", left out when empty
  int64_t Size = 0;        // "size"
  bool Referenced = false;  // "referenced", left out when false
  bool operator==(const PartDescriptor&) const = default;
};

struct ContentDescriptor {
  std::optional<sourceapp::Application> SourceApplication;  // "source_application"
  std::string ID;                                             // "id"
  std::vector<PartDescriptor> Parts;                          // "parts"
  int64_t TotalSize = 0;                                      // "total_size"
};

struct ContentHandle {
  ContentDescriptor Content;  // "content"
  std::string LeaseID;        // "lease_id"
};

nlohmann::ordered_json ToJson(const PartDescriptor& p);
nlohmann::ordered_json ToJson(const ContentDescriptor& c);
nlohmann::ordered_json ToJson(const ContentHandle& h);

// A stream that can also be read at any offset (parts in memory and files
// the engine stored offer it; a host's stream may not).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to p.size() bytes at `offset`; kEOF at or past the end.
  virtual Result<size_t> ReadAt(std::span<uint8_t> p, int64_t offset) = 0;
};

struct FileMeta {
  int64_t Size = 0;
  std::string Version;  // opaque; differs once the file changed
  bool operator==(const FileMeta&) const = default;
};

struct OpenedFile {
  std::unique_ptr<wire::ReadCloser> Stream;
  FileMeta Meta;
};

// A file the host lends without the engine copying it.
class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual Result<OpenedFile> Open(const runtime::Context& ctx) = 0;
};

// A lent file that can be named across restarts (a local file: its path).
class PersistentFileSource : public FileSource {
 public:
  virtual std::string PersistentRef() const = 0;
};

// One entry of a selected directory's tree: `Path` below the directory
// ("/"-joined, empty for the directory itself), and for a file its size and
// the source that opens it.
struct DirectoryEntry {
  std::string Path;
  bool Directory = false;
  int64_t Size = 0;
  std::shared_ptr<FileSource> Source;  // files only
};

// The whole tree below a selected directory, the directory itself first,
// parents before children. `Verify`, asked after every file was read,
// confirms that the tree did not change meanwhile.
struct DirectoryListing {
  std::vector<DirectoryEntry> Entries;
  std::function<Status(const runtime::Context&)> Verify;
};

// A selected directory, lent as a whole tree. Its file part is a directory
// reference of size 0; Open gives its meta (size 0, a version). A snapshot
// reads the tree with ReadDirectory before the selection is sent.
class DirectorySource : public PersistentFileSource {
 public:
  virtual Result<DirectoryListing> ReadDirectory(const runtime::Context& ctx) = 0;
  // The directory on this machine, when the host lends one it can name
  // (a LAN direct send serves the tree from there); empty otherwise.
  virtual std::string LocalPath() const { return {}; }
};

// One level of a directory, as a folder listing shows it.
struct FolderEntry {
  std::string Name;
  bool Directory = false;
  int64_t Size = 0;
  bool operator==(const FolderEntry&) const = default;
};
struct FolderPage {
  std::vector<FolderEntry> Entries;
  bool More = false;  // more entries exist than were returned
};

// A source that can list one level of the directory it stands for (the
// host's directory references, rebuilt from history, offer it).
class FolderLister {
 public:
  virtual ~FolderLister() = default;
  virtual Result<FolderPage> ListFolder(const runtime::Context& ctx, int limit) = 0;
};

struct RepresentationInput {
  std::string MIME;
  int64_t Size = 0;
  wire::Reader* Reader = nullptr;  // borrowed for the import
  // Optional: the same bytes in a buffer their owner gave up, which the
  // content keeps instead of reading a copy of them from Reader.
  std::shared_ptr<const std::string> Held;
  // Optional: the same bytes in an unnamed private file their owner gave
  // up, with their SHA-256 (lower-case hex). A text then becomes a file of
  // the content's own directory, checked a buffer at a time and never held
  // in memory; any other format is read from Reader as without it.
  std::shared_ptr<const fsutil::UniqueFd> File;
  std::string SHA256;
};

struct FileInput {
  std::string Name;
  std::string MIME;  // may be empty
  int64_t Size = 0;
  // Exactly one of the two.
  wire::Reader* Reader = nullptr;  // borrowed: its bytes are copied
  std::shared_ptr<FileSource> Source;  // kept: its bytes stay with the host
};

struct ContentInput {
  std::optional<sourceapp::Application> SourceApplication;
  std::string ObservationKey;
  std::vector<RepresentationInput> Representations;
  std::vector<FileInput> Files;
  std::string FileImagePNG;  // may be empty
};

}  // namespace kivo::engine::content
