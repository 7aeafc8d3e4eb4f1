// The list of files a LAN direct send offers: every file and directory the
// receiver will see, numbered from 1, the openers that serve each file, and
// the totals the offer announces. Built once per submission and shared by
// all its targets.
//
// Top-level names are unique without regard to case or Unicode form
// ("a.txt", "1-a.txt", "2-a.txt"); the root name is the only top-level name,
// or "Files" once there are two. Files are served from disk and re-checked
// (size and modification time) at every open, so a file that changed since
// the offer is refused as changed rather than sent as the offered one.
//
// Thread-safety: built by one task; once built, Open and Verify may be
// called from many tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/road/content.h"
#include "internal/landirect/payload_handler.h"
#include "internal/landirect/payload_wire.h"
#include "internal/runtime/context.h"

namespace kivo::engine::peer {

inline constexpr std::string_view kLANFilesRoot = "Files";

using LANFileOpener =
    std::function<Result<std::unique_ptr<landirect::ReadAtCloser>>(const runtime::Context&)>;

class LANCatalog {
 public:
  const std::vector<landirect::Entry>& entries() const { return entries_; }
  int64_t total() const { return total_; }
  int64_t files() const { return files_; }
  const std::string& root() const { return root_; }
  bool is_dir() const { return is_dir_; }

  // The unique top-level name for `name` (made safe first).
  std::string RootName(std::string_view name);
  // "limit_exceeded" "LAN Direct manifest is too large" past the id or byte
  // bounds.
  Status Add(std::string path, int64_t size, bool directory, int64_t mtime_ns, uint32_t mode, LANFileOpener opener);
  // A file or a directory tree on disk under the top-level name `name`
  // (symbolic links are not followed and not offered).
  Status AddPath(const runtime::Context& ctx, std::string_view name, const std::string& abs_path);

  // The transport's errors: kErrPayloadUnavailable for an unknown id or an
  // unreadable file, kErrSourceChanged for a file that changed.
  Result<std::unique_ptr<landirect::ReadAtCloser>> Open(const runtime::Context& ctx, uint32_t id) const;
  Status Verify(const runtime::Context& ctx, uint32_t id) const;

 private:
  Status addTree(const runtime::Context& ctx, const std::string& rel, const std::string& abs, int depth);

  std::vector<landirect::Entry> entries_;
  std::map<uint32_t, LANFileOpener> openers_;
  std::set<std::string> used_;
  int64_t total_ = 0;
  int64_t files_ = 0;
  std::string root_;
  bool is_dir_ = false;
};

// An opener of the regular file at `abs_path` that refuses it once its size
// or modification time differ from the given ones.
LANFileOpener DiskFileOpener(std::string abs_path, int64_t size, int64_t mtime_ns);

// The catalogue of a content object's file parts: a directory reference
// offers the tree it names, any other file part its file. Parts held only
// in memory, and directory snapshots, are "unsupported" here.
Result<std::shared_ptr<const LANCatalog>> PlanLANFiles(const runtime::Context& ctx, const road::ContentObj& c);

}  // namespace kivo::engine::peer
