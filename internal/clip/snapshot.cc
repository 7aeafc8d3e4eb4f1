#include "internal/clip/snapshot.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::clip {

namespace {

constexpr std::string_view kOriginalImageFormats[] = {"image/tiff", "image/jpeg", "image/gif",
                                                      "image/heic", "image/heif", "image/webp"};

std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The size a part declares: the staged file's size when the bytes sit in a
// file, else the in-memory length.
int64_t DeclaredSize(const Part& p) {
  return p.path.empty() && !p.file ? static_cast<int64_t>(p.Bytes().size()) : p.size;
}

// What the content hash writes for one part: the size in its prefix and
// the bytes after it (the data itself, or an original image's digest).
struct HashedPart {
  const Part* part;
  int64_t size;
  std::array<uint8_t, 32> digest;
  bool by_digest;

  std::string_view Payload() const {
    return by_digest ? std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())
                     : AsText(part->Bytes());
  }
};

// A total order on parts. Parts that write the same bytes into the hash
// compare by what they write first (format, size, payload), so the hash
// does not depend on the order the reader listed them in, nor on whether an
// original image was staged or held in memory. The remaining fields only
// break ties between parts whose hashed bytes are identical; they make the
// order total, so no two distinct parts are ever "equal" to the sort.
bool PartLess(const HashedPart& a, const HashedPart& b) {
  if (int c = a.part->format.compare(b.part->format); c != 0) return c < 0;
  if (a.size != b.size) return a.size < b.size;
  if (int c = a.Payload().compare(b.Payload()); c != 0) return c < 0;
  const std::string_view da = AsText(a.part->Bytes()), db = AsText(b.part->Bytes());
  return std::tie(a.part->path, a.part->size, a.part->sha256, da) <
         std::tie(b.part->path, b.part->size, b.part->sha256, db);
}

bool FileLess(const File* a, const File* b) {
  return std::tie(a->name, a->size, a->path, a->directory) <
         std::tie(b->name, b->size, b->path, b->directory);
}

Status ReadBase64(const nlohmann::json& obj, std::string_view key, std::vector<uint8_t>& out) {
  std::string text;
  if (auto st = jsonutil::OptionalString(obj, key, text); !st) return st;
  if (text.empty()) return Ok();
  auto bytes = encoding::Base64StdDecode(text);
  if (!bytes) return Fail(bytes.error().Wrap(fmt::format("json: field \"{}\"", key)));
  out = std::move(*bytes);
  return Ok();
}

// An array member that may also be absent or null.
Result<const nlohmann::json*> OptionalArray(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return Fail(Error::New(fmt::format("json: field \"{}\" must be an array", key)));
  return &*it;
}

Result<Part> PartFromJson(const nlohmann::json& v) {
  if (!v.is_object()) return Fail(Error::New("json: part must be an object"));
  Part p;
  if (auto st = jsonutil::OptionalString(v, "Format", p.format); !st) return Fail(st.error());
  if (auto st = ReadBase64(v, "Data", p.data); !st) return Fail(st.error());
  return p;
}

Result<File> FileFromJson(const nlohmann::json& v) {
  if (!v.is_object()) return Fail(Error::New("json: file must be an object"));
  File f;
  if (auto st = jsonutil::OptionalString(v, "Name", f.name); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalString(v, "Path", f.path); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalInt(v, "Size", f.size); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalBool(v, "Directory", f.directory); !st) return Fail(st.error());
  return f;
}

}  // namespace

bool IsOriginalImage(std::string_view format) {
  return std::find(std::begin(kOriginalImageFormats), std::end(kOriginalImageFormats), format) !=
         std::end(kOriginalImageFormats);
}

std::array<uint8_t, 32> ImageDigest(std::span<const uint8_t> data, std::string_view sha256_hex) {
  if (sha256_hex.size() == 64) {
    if (auto raw = encoding::HexDecode(sha256_hex); raw && raw->size() == 32) {
      std::array<uint8_t, 32> d;
      std::copy(raw->begin(), raw->end(), d.begin());
      return d;
    }
  }
  // An absent or malformed digest text: hash what is held. A malformed text
  // must not turn into a digest of zeros that many parts would share.
  return cryptoutil::Sha256(data);
}

bool Snapshot::Empty() const { return parts.empty() && files.empty(); }

std::string Snapshot::Hash() const {
  if (Empty()) return "";

  std::vector<HashedPart> hp;
  hp.reserve(parts.size());
  for (const Part& p : parts) {
    HashedPart h{&p, static_cast<int64_t>(p.Bytes().size()), {}, false};
    if (IsOriginalImage(p.format)) {
      h.size = DeclaredSize(p);
      h.digest = ImageDigest(p.Bytes(), p.sha256);
      h.by_digest = true;
    }
    hp.push_back(h);
  }
  std::sort(hp.begin(), hp.end(), PartLess);

  std::vector<const File*> fs;
  fs.reserve(files.size());
  for (const File& f : files) fs.push_back(&f);
  std::sort(fs.begin(), fs.end(), FileLess);

  cryptoutil::Sha256Stream h;
  for (const HashedPart& p : hp) {
    h.Update(fmt::format("P{}:{}:{}:", p.part->format.size(), p.part->format, p.size));
    h.Update(p.Payload());
  }
  for (const File* f : fs) h.Update(fmt::format("F{}:{}:{}:", f->name.size(), f->name, f->size));
  auto digest = h.Finish();
  return encoding::HexEncode(digest);
}

std::string Snapshot::ObservationHash() const {
  std::string hash = Hash();
  if (!file_image_png.empty()) return hash + "/image/" + cryptoutil::Sha256Hex(file_image_png);
  bool has_dir = std::any_of(files.begin(), files.end(), [](const File& f) { return f.directory; });
  if (has_dir) return hash + "/copy/" + copy_id;
  return hash;
}

std::string Snapshot::Summary() const {
  if (files.size() == 1) {
    const File& f = files.front();
    return f.directory ? std::string("1 directory") : fmt::format("1 file ({} bytes)", f.size);
  }
  if (files.size() > 1) return fmt::format("{} files", files.size());
  for (const Part& p : parts) {
    if (p.format == "image/png" || IsOriginalImage(p.format)) {
      return fmt::format("image ({} bytes)", DeclaredSize(p));
    }
  }
  for (const Part& p : parts) {
    if (p.format == "text/plain") return fmt::format("text ({} bytes)", DeclaredSize(p));
  }
  if (!parts.empty()) {
    // The format is chosen by the application that offered it, not by the
    // user; still, keep it one bounded line.
    std::string format = parts.front().format.substr(0, 64);
    std::replace_if(format.begin(), format.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return fmt::format("{} ({} bytes)", format, DeclaredSize(parts.front()));
  }
  return "empty";
}

void Snapshot::ReleaseOriginalImages() const {
  for (const Part& p : parts) {
    if (!p.path.empty() && IsOriginalImage(p.format)) {
      // unlink removes a symbolic link itself, never what it points to.
      (void)::unlink(p.path.c_str());
    }
  }
}

nlohmann::ordered_json ToJson(const Snapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (s.source_application) j["source_application"] = sourceapp::ToJson(*s.source_application);
  if (!s.copy_id.empty()) j["CopyID"] = s.copy_id;
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const Part& p : s.parts) {
    nlohmann::ordered_json pj = nlohmann::ordered_json::object();
    pj["Format"] = p.format;
    pj["Data"] = encoding::Base64StdEncode(p.Bytes());
    parts.push_back(std::move(pj));
  }
  j["Parts"] = std::move(parts);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const File& f : s.files) {
    nlohmann::ordered_json fj = nlohmann::ordered_json::object();
    fj["Name"] = f.name;
    fj["Path"] = f.path;
    fj["Size"] = f.size;
    fj["Directory"] = f.directory;
    files.push_back(std::move(fj));
  }
  j["Files"] = std::move(files);
  return j;
}

std::string EncodeJson(const Snapshot& s) {
  return ToJson(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Snapshot> FromJson(const nlohmann::json& v) {
  if (!v.is_object()) return Fail(Error::New("json: snapshot must be an object"));
  Snapshot s;
  if (auto it = v.find("source_application"); it != v.end() && !it->is_null()) {
    auto app = sourceapp::FromJson(*it);
    if (!app) return Fail(app.error());
    s.source_application = std::move(*app);
  }
  if (auto st = jsonutil::OptionalString(v, "CopyID", s.copy_id); !st) return Fail(st.error());

  auto parts = OptionalArray(v, "Parts");
  if (!parts) return Fail(parts.error());
  if (*parts != nullptr) {
    for (const auto& pj : **parts) {
      auto p = PartFromJson(pj);
      if (!p) return Fail(p.error());
      s.parts.push_back(std::move(*p));
    }
  }
  auto files = OptionalArray(v, "Files");
  if (!files) return Fail(files.error());
  if (*files != nullptr) {
    for (const auto& fj : **files) {
      auto f = FileFromJson(fj);
      if (!f) return Fail(f.error());
      s.files.push_back(std::move(*f));
    }
  }
  return s;
}

Result<Snapshot> DecodeJson(std::string_view text) {
  auto parsed = jsonutil::ParseStrict(text);
  if (!parsed) return Fail(parsed.error());
  return FromJson(*parsed);
}

}  // namespace kivo::clip
