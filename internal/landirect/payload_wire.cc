/*
 * Holds the rules a manifest must keep and turns manifest pages, batch requests and batch record
 * heads into bytes and back. IndexedEntries sorts by path and passes each entry to
 * ManifestIndex::Add, which relies on that order because a parent must be indexed before what it
 * contains. Decoders check shape, types and number ranges and refuse unknown members; names,
 * parents and duplicates are checked only when an entry is added to an index.
 */
#include "internal/landirect/payload_wire.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/directory/manifest.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/landirect/errors.h"
#include "internal/wire/control_records.h"

namespace kivo::landirect {
namespace {

using jsonutil::Json;

std::unexpected<Error> Invalid() { return Fail(kErrInvalidPayload); }

// Empty parts are kept, so "a//b" gives "a", "" and "b" and the name check sees the gap. There is
// always at least one part, even for an empty path. The views point into `path`.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
    // Stops one part past the limit, which is enough for the caller to see that there are too
    // many.
    if (parts.size() > kMaxPathComponents) break;
  }
  return parts;
}

// An unsigned integer that fits `max`, or nothing.
std::optional<uint64_t> Unsigned(const Json& v, uint64_t max) {
  // The library's is_number_integer is true for unsigned values too, so they are taken first; the
  // second branch is for non-negative values stored as signed. A number such as 1.0 is neither and
  // is refused.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= max) return u;
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    uint64_t u = static_cast<uint64_t>(v.get<int64_t>());
    if (u <= max) return u;
  }
  return std::nullopt;
}

std::optional<int64_t> Signed(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  // Larger values would turn negative in the cast.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return std::nullopt;
}

Result<Entry> DecodeEntry(const Json& j) {
  if (!j.is_object()) return Invalid();
  Entry e;
  for (const auto& [k, v] : j.items()) {
    if (k == "file_id") {
      auto u = Unsigned(v, std::numeric_limits<uint32_t>::max());
      if (!u) return Invalid();
      e.id = static_cast<uint32_t>(*u);
    } else if (k == "rel_path") {
      if (!v.is_string()) return Invalid();
      e.path = v.get<std::string>();
    } else if (k == "size" || k == "mtime_ns") {
      // Negative numbers pass here for both members; a negative size is refused later by
      // ManifestIndex::Add.
      auto s = Signed(v);
      if (!s) return Invalid();
      (k == "size" ? e.size : e.mtime_ns) = *s;
    } else if (k == "mode") {
      auto u = Unsigned(v, std::numeric_limits<uint32_t>::max());
      if (!u) return Invalid();
      e.mode = static_cast<uint32_t>(*u);
    } else if (k == "is_dir") {
      if (!v.is_boolean()) return Invalid();
      e.directory = v.get<bool>();
    } else {
      return Invalid();
    }
  }
  return e;
}

}  // namespace

// Adds one entry after all its checks, so a refused entry leaves the index as it was. Parents must
// be added before their children.
Status ManifestIndex::Add(const Entry& e) {
  if (e.id == 0 || e.size < 0 || e.path.size() > kMaxPathBytes || (e.directory && e.size != 0)) return Invalid();
  auto parts = Split(e.path);
  if (parts.size() > kMaxPathComponents) return Invalid();
  for (auto p : parts) {
    if (!wire::ValidName(p)) return Invalid();
  }
  // The receiver's staging directories live beside the published items:
  // no payload may carry a root that could be taken for one.
  if (directory::Key(parts[0]).starts_with(kStagePrefix)) return Invalid();
  std::string key = directory::Key(e.path);
  // Paths count as equal when their keys are, even if they are spelled differently.
  if (by_key_.contains(key) || by_id_.contains(e.id)) return Invalid();
  size_t slash = e.path.rfind('/');
  if (slash != std::string::npos) {
    std::string parent = e.path.substr(0, slash);
    auto it = by_key_.find(directory::Key(parent));
    // The parent is found by key, so its path is compared as well: a child must spell its parent
    // exactly as the parent's own entry does.
    if (it == by_key_.end() || !it->second.directory || it->second.path != parent) return Invalid();
  }
  // Compares by subtraction, because adding first could overflow.
  if (!e.directory && e.size > std::numeric_limits<int64_t>::max() - bytes_) return Invalid();
  by_key_.emplace(std::move(key), e);
  by_id_.emplace(e.id, e);
  if (!e.directory) {
    bytes_ += e.size;
    files_++;
  }
  return Ok();
}

// Null for an unknown id. The pointer goes into the index and must not outlive it.
const Entry* ManifestIndex::ById(uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

Result<std::vector<Entry>> IndexedEntries(std::vector<Entry> entries, ManifestIndex& index) {
  if (entries.empty()) return Invalid();
  // A path sorts before any longer path that starts with it, so "d" comes before "d/big" and each
  // parent is indexed first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  for (const auto& e : entries) {
    // On an error the entries before this one stay in `index`, so the caller should drop it.
    if (auto st = index.Add(e); !st) return Fail(st.error());
  }
  return entries;
}

std::string EncodeManifestPage(std::span<const Entry> entries, int64_t next_cursor) {
  jsonutil::OrderedJson page = jsonutil::OrderedJson::object();
  jsonutil::OrderedJson list = jsonutil::OrderedJson::array();
  for (const auto& e : entries) {
    jsonutil::OrderedJson o;
    o["file_id"] = e.id;
    o["rel_path"] = e.path;
    o["size"] = e.size;
    o["mtime_ns"] = e.mtime_ns;
    o["mode"] = e.mode;
    o["is_dir"] = e.directory;
    list.push_back(std::move(o));
  }
  page["entries"] = std::move(list);
  // 0 means there is no further page and is left out.
  if (next_cursor != 0) page["next_cursor"] = next_cursor;
  // With `replace`, a path that isn't valid UTF-8 is written with replacement characters; the
  // default handler would throw.
  return page.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<ManifestPage> DecodeManifestPage(std::string_view body) {
  auto j = jsonutil::ParseStrict(body, {.max_bytes = kPageBodyMax, .max_depth = 8});
  if (!j || !j->is_object()) return Invalid();
  ManifestPage page;
  for (const auto& [k, v] : j->items()) {
    if (k == "entries") {
      // A null list is read as an empty one.
      if (v.is_null()) continue;
      if (!v.is_array()) return Invalid();
      for (const auto& item : v) {
        auto e = DecodeEntry(item);
        if (!e) return Fail(e.error());
        page.entries.push_back(std::move(*e));
      }
    } else if (k == "next_cursor") {
      auto s = Signed(v);
      if (!s) return Invalid();
      page.next_cursor = *s;
    } else {
      return Invalid();
    }
  }
  return page;
}

std::string EncodeBatchRequest(std::span<const uint32_t> ids) {
  Json j = Json::object();
  j["file_ids"] = Json::array();
  for (uint32_t id : ids) j["file_ids"].push_back(id);
  return jsonutil::Dump(j);
}

Result<std::vector<uint32_t>> DecodeBatchRequest(std::string_view body) {
  if (body.size() > kBatchBodyMax) return Invalid();
  auto j = jsonutil::ParseStrict(body, {.max_bytes = kBatchBodyMax, .max_depth = 4});
  if (!j || !j->is_object() || !jsonutil::CheckKnownMembers(*j, {"file_ids"})) return Invalid();
  auto it = j->find("file_ids");
  // An empty list is refused. Duplicates are not looked for here; ServeBatch does that.
  if (it == j->end() || !it->is_array() || it->empty() || it->size() > kBatchMaxFiles) return Invalid();
  std::vector<uint32_t> ids;
  for (const auto& v : *it) {
    auto u = Unsigned(v, std::numeric_limits<uint32_t>::max());
    if (!u) return Invalid();
    ids.push_back(static_cast<uint32_t>(*u));
  }
  return ids;
}

// Thirteen bytes, high byte first: four of id, one of status, eight of size. The shifts are 24,
// 16, 8 and 0, so id 258 becomes 0, 0, 1, 2.
std::array<uint8_t, kBatchHeadLen> EncodeBatchHead(const BatchHead& h) {
  std::array<uint8_t, kBatchHeadLen> b{};
  for (int i = 0; i < 4; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(h.id >> (24 - 8 * i));
  b[4] = h.status;
  for (int i = 0; i < 8; i++) b[static_cast<size_t>(5 + i)] = static_cast<uint8_t>(h.size >> (56 - 8 * i));
  return b;
}

// Reverses EncodeBatchHead: each step moves the earlier bytes up by eight bits, so 1 followed by 2
// gives 258. The status is passed on unchecked.
BatchHead DecodeBatchHead(std::span<const uint8_t, kBatchHeadLen> b) {
  BatchHead h;
  for (int i = 0; i < 4; i++) h.id = h.id << 8 | b[static_cast<size_t>(i)];
  h.status = b[4];
  for (int i = 0; i < 8; i++) h.size = h.size << 8 | b[static_cast<size_t>(5 + i)];
  return h;
}

// Rounds up without adding to size, which could overflow: 4194304 gives 1 and 4194305 gives 2. An
// empty file counts as one chunk.
int64_t ChunkCount(int64_t size) { return size <= 0 ? 1 : (size - 1) / kChunkSize + 1; }

int64_t ChunkLength(int64_t size, int64_t index) {
  int64_t start = index * kChunkSize;
  // A start equal to size passes and gives length 0. For size 4194305, index 1 gives 1 byte, and
  // index 2 starts at 8388608 and gives 0.
  if (index < 0 || start > size) return 0;
  return std::min(size - start, kChunkSize);
}

}  // namespace kivo::landirect
