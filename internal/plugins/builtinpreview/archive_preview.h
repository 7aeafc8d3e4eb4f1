// The archive listing ("archive_preview.v1" from ZIP, TAR, TAR.GZ and
// TAR.ZST files): the format, the totals of files, top-level folders and
// unpacked bytes, and at most 30 top-level entries, each a file or a folder
// with its size and file count, plus one "archive_meta" search document.
// Nothing is extracted: a ZIP is listed from its central directory (from
// at most 16 MiB held in memory, at most 10,000 entries looked at), a tar
// from its headers within the file's first 4 MiB (at most 500 headers),
// behind a gzip or a zstd decoder whose window is held to 8 MiB.
//
// Thread-safety: pure functions; the provider holds no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/plugins/builtinpreview/enricher.h"

namespace kivo::builtinpreview {

struct ArchiveEntry {
  std::string name;
  bool is_dir = false;
  int64_t size = 0;
  int64_t child_count = 0;
  bool operator==(const ArchiveEntry&) const = default;
};

struct ArchivePreview {
  std::string filename, format;
  int64_t total_files = 0, total_dirs = 0;
  int64_t compressed_bytes = 0, uncompressed_bytes = 0;
  std::vector<ArchiveEntry> entries;
  bool truncated = false;
  int64_t file_count = 0, archive_count = 0;

  bool operator==(const ArchivePreview&) const = default;
  nlohmann::ordered_json ToJson() const;
  // "ZIP zip archive 压缩包" followed by the first 16 entry names.
  std::string SearchTerms() const;
};

// "ZIP", "TAR", "TAR.GZ", "TAR.ZST" or "" (the name decides first).
std::string ArchiveFormatForPart(const plugin::ActionPart& part);

// The listing of a ZIP held in memory; false when it is not a ZIP.
bool InspectZipTopLevel(std::span<const uint8_t> zip, ArchivePreview& out);
// The listing of a tar read from `r` ("TAR", "TAR.GZ" or "TAR.ZST") of
// declared size `size`; false when no header could be read.
bool InspectTarTopLevel(plugin::PartReader& r, std::string_view format, int64_t size, ArchivePreview& out);

std::unique_ptr<Provider> NewArchivePreviewProvider();

}  // namespace kivo::builtinpreview
