/*
 * Saves and restores the progress of a receive as one JSON file per transfer. Writing goes from a
 * ResumeState through the encoder into a temporary file that is renamed into place; reading lists
 * the directory, decodes each candidate and keeps those that pass Valid and match their file name.
 * Encoder and decoder share the JSON member names, so a change to one needs the same change in the
 * other. ResumeKey is independent of both: it digests the sender and the file list, so an equal
 * offer gives an equal key.
 */
#include "internal/landirect/resume_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/landirect/errors.h"
#include "internal/landirect/staging.h"
#include "internal/runtime/rfc3339.h"

namespace kivo::landirect {
namespace {

using jsonutil::Json;
using jsonutil::OrderedJson;

// Accepts both letter cases and exactly 32 digits; ReadResumeStates applies it to the file name
// without its extension.
bool Hex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// Does not look at transfer_id, which ReadResumeStates compares with the file name, nor at
// expires, so an expired state still passes. Total and verified may both be 0.
bool ResumeState::Valid() const {
  return !key.empty() && !peer_id.empty() && ValidStageName(stage) && directory.starts_with('/') && total >= 0 &&
         verified >= 0 && verified <= total;
}

std::string ResumeKey(std::string_view peer_id, std::span<const Entry> entries) {
  cryptoutil::Sha256Stream h;
  // The replace handler substitutes bytes that are not UTF-8; the default handler would throw on
  // such a peer id or path.
  h.Update(Json(std::string(peer_id)).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  for (const auto& e : entries) {
    // The ordered object keeps insertion order, and that order is part of the hashed text.
    // Reordering or renaming a member changes every key, and saved states would no longer match.
    OrderedJson o;
    o["file_id"] = 0;
    o["rel_path"] = e.path;
    o["size"] = e.size;
    o["mtime_ns"] = e.mtime_ns;
    o["mode"] = e.mode;
    o["is_dir"] = e.directory;
    h.Update(o.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n");
  }
  auto d = h.Finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High four bits first: the byte 0xa7 becomes "a7", and 32 bytes give 64 digits.
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string FormatRFC3339(runtime::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns,
  // secs 0 and frac -1 become secs -1 and frac 999999999, printed as 23:59:59.999999999 on
  // 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A fraction of 120 ns prints as ".000000120" and is cut to ".00000012". Since frac is not 0
  // here, the trimming stops at a digit before it reaches the point.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

std::optional<runtime::TimePoint> ParseRFC3339(std::string_view s) { return runtime::ParseRfc3339TimePoint(s); }

std::string EncodeResumeState(const ResumeState& s) {
  OrderedJson o;
  o["key"] = s.key;
  o["transfer_id"] = s.transfer_id;
  o["directory"] = s.directory;
  o["peer_id"] = s.peer_id;
  o["temporary_directory"] = s.stage;
  o["expires_at"] = FormatRFC3339(s.expires);
  // The maps' keys are unique already, so entries are appended to the
  // objects' lists unlooked-up: the ordered object's operator[] searches
  // its list, which made a state of ten thousand files cost a hundred
  // million key comparisons on every save.
  using Members = OrderedJson::object_t::Container;
  OrderedJson files = OrderedJson::object();
  auto& members = files.get_ref<OrderedJson::object_t&>();
  members.reserve(s.files.size());
  for (const auto& [path, cp] : s.files) {
    OrderedJson c = OrderedJson::object();
    auto& chunks = c.get_ref<OrderedJson::object_t&>();
    chunks.reserve(cp.chunks.size());
    // JSON member names are strings, so index 3 is stored as "3"; DecodeResumeState turns it back
    // into a number.
    for (const auto& [i, d] : cp.chunks) chunks.Members::emplace_back(std::to_string(i), d);
    OrderedJson f;
    f["size"] = cp.size;
    f["mtime_ns"] = cp.mtime_ns;
    f["chunks"] = std::move(c);
    f["verified_transfer_id"] = cp.transfer_id;
    members.Members::emplace_back(path, std::move(f));
  }
  o["completed_chunks"] = std::move(files);
  o["total_bytes"] = s.total;
  o["verified_bytes"] = s.verified;
  return o.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

std::optional<ResumeState> DecodeResumeState(std::string_view text) {
  // A state nests four objects (state, files, file, chunks), well within the depth limit.
  auto j = jsonutil::ParseStrict(text, {.max_bytes = 64 << 20, .max_depth = 8});
  if (!j || !j->is_object()) return std::nullopt;
  ResumeState s;
  // A missing or null member leaves the field empty and counts as success; only another type
  // fails. Required fields left empty are caught later by Valid.
  auto str = [&](const char* k, std::string& out) {
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [](const Json& v, int64_t& out) {
    if (!v.is_number_integer()) return false;
    // Converting a larger unsigned value would change it, so 9223372036854775808 is refused.
    // Fractions and null already fail the integer check.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v.get<int64_t>();
    return true;
  };
  std::string expires;
  if (!str("key", s.key) || !str("transfer_id", s.transfer_id) || !str("directory", s.directory) ||
      !str("peer_id", s.peer_id) || !str("temporary_directory", s.stage) || !str("expires_at", expires)) {
    return std::nullopt;
  }
  // Unlike the other strings, the expiry must be present, because an empty text is no time.
  auto t = ParseRFC3339(expires);
  if (!t) return std::nullopt;
  s.expires = *t;
  for (const char* k : {"total_bytes", "verified_bytes"}) {
    auto it = j->find(k);
    if (it != j->end() && !num(*it, std::string_view(k) == "total_bytes" ? s.total : s.verified)) return std::nullopt;
  }
  auto files = j->find("completed_chunks");
  if (files == j->end() || !files->is_object()) return std::nullopt;  // null is not a map
  for (const auto& [path, f] : files->items()) {
    if (!f.is_object()) return std::nullopt;
    FileCheckpoint cp;
    if (auto it = f.find("size"); it != f.end() && !num(*it, cp.size)) return std::nullopt;
    if (auto it = f.find("mtime_ns"); it != f.end() && !num(*it, cp.mtime_ns)) return std::nullopt;
    if (auto it = f.find("verified_transfer_id"); it != f.end()) {
      if (!it->is_string()) return std::nullopt;
      cp.transfer_id = it->get<std::string>();
    }
    // Missing or null chunks mean that nothing of this file is verified yet, while a null
    // completed_chunks refuses the whole state.
    if (auto it = f.find("chunks"); it != f.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      for (const auto& [idx, d] : it->items()) {
        char* end = nullptr;
        long long i = std::strtoll(idx.c_str(), &end, 10);
        // The number must use up the whole name: "3x" stops at the x and refuses the state. An
        // empty name needs its own test, since there the end pointer already stands on the
        // terminator.
        if (idx.empty() || *end != '\0' || !d.is_string()) return std::nullopt;
        cp.chunks[i] = d.get<std::string>();
      }
    }
    s.files[path] = std::move(cp);
  }
  return s;
}

Status WriteResumeState(int dir_fd, const ResumeState& s) {
  // This name never ends in ".json", so a temporary file left by a crash is not read as a state.
  // O_EXCL below makes a name clash an error instead of an overwrite.
  std::string tmp = ".checkpoint-" + std::to_string(cryptoutil::RandomUint64());
  int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(DiskWriteError(fsutil::ErrnoError("resume state: create", errno)));
  std::string text = EncodeResumeState(s);
  size_t off = 0;
  int err = 0;
  while (off < text.size()) {
    // A write may take only part of the text, so the loop goes on from off; an interrupted call is
    // repeated.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The content is flushed before the rename, so the final name does not point at data still
  // unwritten. The first error is the one kept and reported.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // ReadResumeStates finds only names of 32 hex digits, so a state with any other transfer id
  // would be written but not found again.
  std::string final_name = s.transfer_id + ".json";
  if (err == 0 && ::renameat(dir_fd, tmp.c_str(), dir_fd, final_name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Fail(DiskWriteError(fsutil::ErrnoError("resume state: write", err)));
  }
  return Ok();
}

std::vector<ResumeState> ReadResumeStates(const std::string& state_dir) {
  std::vector<ResumeState> out;
  int dfd = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return out;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and dfd stays open
  // for the openat calls below.
  DIR* d = ::fdopendir(::dup(dfd));
  std::vector<std::string> names;
  if (d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // 37 is 32 digits plus the five characters of ".json".
      if (n.size() == 37 && n.ends_with(".json") && Hex32(std::string_view(n).substr(0, 32))) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st{};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (64 << 20)) {
      text.resize(static_cast<size_t>(st.st_size));
      ssize_t got = ::pread(fd, text.data(), text.size(), 0);
      // After a short read the text is dropped, so a partial state is not decoded.
      if (got != st.st_size) text.clear();
    }
    ::close(fd);
    auto s = DecodeResumeState(text);
    // The comparison is exact, letter case included, so a state copied under another name is
    // skipped.
    if (s && s->Valid() && s->transfer_id == n.substr(0, 32)) out.push_back(std::move(*s));
  }
  ::close(dfd);
  return out;
}

}  // namespace kivo::landirect
