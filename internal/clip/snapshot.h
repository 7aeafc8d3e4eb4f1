// Snapshot: what is on a clipboard, as one record.
//
// The clipboard adapter builds snapshots from what a reader took off the
// system clipboard, the local API carries them as JSON, peers rebuild them
// from what arrives, and the engine hashes them. Hash() decides which content
// counts as the same copy everywhere in the system; ObservationHash() tells
// two observations of the clipboard apart.
//
// Ownership: a plain value; a copy shares nothing with the original. Files
// named by Part::path belong to whoever staged them (see
// ReleaseOriginalImages). Thread-safety: const methods are pure and may run
// on several threads at once; Hash() copies the lists it sorts, never the
// caller's.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/fsutil/confined_root.h"
#include "sourceapp/application.h"

namespace kivo::clip {

// One clipboard representation.
struct Part {
  std::string format;          // "Format": MIME type, e.g. "text/plain"
  std::vector<uint8_t> data;   // "Data" (base64): bytes held in memory
  std::string path;            // never written: a local file holding the bytes instead
  int64_t size = 0;            // never written: byte size of the file at `path`
  std::string sha256;          // never written: lower-case hex SHA-256 of the bytes, or empty
  // Never written: the bytes when they sit in a buffer its maker gave up
  // for them (a large submitted text decoded where its request arrived),
  // `data` then being empty; whoever keeps the bytes shares it, uncopied.
  std::shared_ptr<const std::string> held;
  // Never written: an unnamed private file holding the bytes instead of
  // memory (a large submitted part decoded a piece at a time where its
  // request arrived), `size` and `sha256` naming them and `data`, `held`
  // and `path` then empty; whoever keeps the bytes takes the file in. The
  // content hash, the comparison and the JSON form read only bytes held in
  // memory: such a part goes straight to the content store.
  std::shared_ptr<const fsutil::UniqueFd> file;

  // The bytes held in memory, in `data` or in `held`.
  std::span<const uint8_t> Bytes() const {
    if (held) return {reinterpret_cast<const uint8_t*>(held->data()), held->size()};
    return data;
  }
  // By the bytes, whichever buffer holds them.
  bool operator==(const Part& o) const {
    const auto a = Bytes(), b = o.Bytes();
    return format == o.format && std::equal(a.begin(), a.end(), b.begin(), b.end()) && path == o.path &&
           size == o.size && sha256 == o.sha256;
  }
};

// One copied file or directory.
struct File {
  std::string name;        // "Name": base name
  std::string path;        // "Path": absolute local path
  int64_t size = 0;        // "Size"
  bool directory = false;  // "Directory"

  bool operator==(const File&) const = default;
};

struct Snapshot {
  std::optional<sourceapp::Application> source_application;  // "source_application"
  std::string copy_id;                                        // "CopyID", omitted when empty
  std::vector<Part> parts;                                    // "Parts"
  std::vector<File> files;                                    // "Files"
  std::vector<uint8_t> file_image_png;                        // never written

  bool operator==(const Snapshot&) const = default;

  // No parts and no files (the application, copy id and file image do not count).
  bool Empty() const;

  // Content hash: 64 lower-case hex digits, or "" for an empty snapshot.
  // Independent of the order of parts and files, of the source application,
  // the copy id and the file image; a staged original image with a known
  // SHA-256 hashes like the same bytes held in memory.
  std::string Hash() const;

  // The content hash, extended by "/image/<sha256 of the file image>" when a
  // file image is present, else by "/copy/<copy id>" when a directory was
  // copied.
  std::string ObservationHash() const;

  // A description for logs: kind, sizes and counts only, never clipboard
  // text or file names ("text (12 bytes)", "image (2048 bytes)", "3 files").
  std::string Summary() const;

  // Deletes the staged files of original-image parts (see IsOriginalImage).
  // Failures are ignored; the record is not changed.
  void ReleaseOriginalImages() const;
};

// The formats in which cameras and image tools hand over originals, which
// are staged as files and hashed by digest: "image/tiff", "image/jpeg",
// "image/gif", "image/heic", "image/heif", "image/webp". Not "image/png".
bool IsOriginalImage(std::string_view format);

// The 32-byte digest of an image representation: the decoded `sha256_hex`
// when it is a well-formed 64-digit hexadecimal text (the bytes are not
// read), otherwise SHA-256 of `data`.
std::array<uint8_t, 32> ImageDigest(std::span<const uint8_t> data, std::string_view sha256_hex);

// JSON form (keys in field order; Path, Size, SHA256 and the file image are
// never written).
nlohmann::ordered_json ToJson(const Snapshot& s);
std::string EncodeJson(const Snapshot& s);
// Reads the JSON form. Fails on wrong member types, bad base64 or a
// malformed source application object. The source application is not
// validated here: callers that accept outside input run sourceapp::Validate.
Result<Snapshot> FromJson(const nlohmann::json& v);
Result<Snapshot> DecodeJson(std::string_view text);

}  // namespace kivo::clip
