// Local content sources: a clipboard snapshot turned into the content
// store's input, with copied files lent by path instead of copied, and
// copied directories lent as whole trees pinned to their identity.
//
// PathSource lends one regular file; every Open re-checks that the path
// still names a regular file (a final link is not followed) and that the
// file opened is the one examined. LocalDirectory lends a directory tree:
// walks, verification and file opens go through a handle confined to the
// directory, so no name inside the tree (a "..", an absolute path or a
// symbolic link) can reach outside it, and each file of a walk refuses to
// open once it changed. A directory travels as the text reference
// "directory-source:" + base64url(JSON {"Path","Identity"}).
//
// Thread-safety: PathSource and the file sources of a walk hold no mutable
// state. A LocalDirectory is walked by ReadDirectory through a fresh copy
// each time, so its methods may be called from several threads.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/content/records.h"
#include "internal/base/error.h"
#include "internal/clip/snapshot.h"
#include "internal/runtime/context.h"
#include "internal/wire/stream.h"

namespace kivo::host {

inline constexpr std::string_view kDirectorySourcePrefix = "directory-source:";
inline constexpr std::string_view kDirectoryReferenceMime = "application/vnd.kivo.directory-reference";
inline constexpr std::string_view kNotSyncable = "clipboard content cannot be synced";
inline constexpr std::string_view kSourceUnavailable = "directory source is unavailable or unsupported";
inline constexpr size_t kMaxSelectedRoots = 128;
inline constexpr size_t kMaxWalkEntries = 4096;

class PathSource final : public engine::content::PersistentFileSource {
 public:
  explicit PathSource(std::string path) : path_(std::move(path)) {}
  Result<engine::content::OpenedFile> Open(const runtime::Context& ctx) override;
  std::string PersistentRef() const override { return path_; }

 private:
  std::string path_;
};

// The identity of a status record: "<dev>:<ino>:".
std::string IdentityOf(const struct stat& st);

class LocalDirectory final : public engine::content::DirectorySource, public engine::content::FolderLister {
 public:
  LocalDirectory(std::string path, std::string identity) : path_(std::move(path)), identity_(std::move(identity)) {}
  // Checks that the directory is still the one selected: size 0, the
  // identity as version, a reader that yields nothing.
  Result<engine::content::OpenedFile> Open(const runtime::Context& ctx) override;
  std::string PersistentRef() const override;
  std::string LocalPath() const override { return path_; }
  // The tree, at most kMaxWalkEntries entries, depth first, each directory
  // before its children; Verify then tells whether any entry changed.
  Result<engine::content::DirectoryListing> ReadDirectory(const runtime::Context& ctx) override;
  // The same without a limit on the number of entries.
  Result<engine::content::DirectoryListing> ReadUnlimited(const runtime::Context& ctx);
  // The top level: directories first, then by name; `limit` > 0 cuts it.
  Result<engine::content::FolderPage> ListFolder(const runtime::Context& ctx, int limit) override;

  const std::string& path() const { return path_; }
  const std::string& identity() const { return identity_; }

 private:
  Result<engine::content::DirectoryListing> read(const runtime::Context& ctx, size_t limit);
  std::string path_;
  std::string identity_;
};

// A directory selected now (its identity read now), or an error.
Result<std::shared_ptr<LocalDirectory>> SelectDirectory(const std::string& path);
// The directory a text reference names (with or without its prefix); null
// when the text is not a well-formed reference.
std::shared_ptr<LocalDirectory> ResolveDirectory(std::string_view text);

// Reopens a file reference kept with a stored item: a directory reference,
// or an absolute path lent as a PathSource (whose opens then check that it
// is still the file stored).
Result<std::shared_ptr<engine::content::PersistentFileSource>> ResolveFileReference(std::string_view ref);

// A snapshot as the content store's input. The readers read the
// snapshot's own bytes (or its parts' files): `snap` must outlive the
// import.
struct LocalInput {
  engine::content::ContentInput input;
  std::vector<std::unique_ptr<wire::Reader>> readers;
};
// Accepted parts become representations (other formats and empty parts
// are skipped; a part naming a file by path is refused, one in a file its
// submitter gave up is handed on with the file); each copied file is
// lent by path, each directory as a tree. More than 128 files, roots that
// overlap once links are resolved, a path that is not absolute or names
// neither a regular file nor a directory, and a snapshot with nothing left
// are refused.
Result<LocalInput> Input(const clip::Snapshot& snap);

}  // namespace kivo::host
