#include "app/service/internal/server/submit_body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/jsonutil/nesting.h"
#include "internal/jsonutil/scan.h"
#include "sourceapp/application.h"

namespace kivo::server {

using jsonutil::ScannedMember;

namespace {

using Json = nlohmann::json;

Error Bad(std::string_view what) { return Error::New("json: " + std::string(what)); }

bool Known(std::string_view key, std::initializer_list<std::string_view> known) {
  return std::find(known.begin(), known.end(), key) != known.end();
}

// The members of an object value, each a defined one.
Result<std::vector<ScannedMember>> Members(std::string_view raw, std::initializer_list<std::string_view> known) {
  auto members = jsonutil::ScanObject(raw);
  if (!members) return Fail(members.error());
  for (const auto& m : *members) {
    if (!Known(m.key, known)) return Fail(Bad("unknown field " + m.key));
  }
  return members;
}

// The elements of an array value that ScanObject has already checked (as
// part of the object holding it): split at the commas outside strings and
// nested values, with no second pass over the bytes.
std::vector<std::string_view> Elements(std::string_view raw) {
  std::vector<std::string_view> out;
  auto push = [&](size_t from, size_t to) {
    std::string_view e = raw.substr(from, to - from);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t' || e.front() == '\n' || e.front() == '\r'))
      e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t' || e.back() == '\n' || e.back() == '\r'))
      e.remove_suffix(1);
    if (!e.empty()) out.push_back(e);
  };
  size_t start = 1;
  jsonutil::Nesting nesting;
  // Inside a string, past any backslash's next byte, the bytes up to the
  // next quote or backslash change nothing: they are skipped at once (a
  // part's base64 text is tens of megabytes of them).
  bool escaping = false;
  // The next backslash at or after the scan, found again only once passed
  // (a search for one that is not there reads to the end of the value).
  size_t backslash = 0;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    const char c = raw[i];
    if (c == ',' && nesting.AtTop()) {
      push(start, i);
      start = i + 1;
      continue;
    }
    const bool was_in_string = nesting.InString();
    (void)nesting.Feed(c);
    escaping = was_in_string && !escaping && c == '\\';
    if (nesting.InString() && !escaping) {
      if (backslash != std::string_view::npos && backslash <= i) backslash = raw.find('\\', i + 1);
      const size_t next = std::min(raw.find('"', i + 1), backslash);
      if (next == std::string_view::npos) break;
      i = next - 1;
    }
  }
  push(start, raw.size() - 1);
  return out;
}

// An array member, absent when null.
Result<std::optional<std::vector<std::string_view>>> Array(std::string_view raw, std::string_view key) {
  if (raw == "null") return std::optional<std::vector<std::string_view>>();
  if (!raw.starts_with('[')) return Fail(Bad("field " + std::string(key) + " must be an array"));
  return std::optional(Elements(raw));
}

// A small scalar member (never part data), parsed on its own.
Result<Json> Small(std::string_view raw) { return jsonutil::ParseStrict(raw); }

Status String(std::string_view raw, std::string_view key, std::string& out) {
  auto v = Small(raw);
  if (!v) return Fail(v.error());
  if (v->is_null()) return Ok();
  if (!v->is_string()) return Fail(Bad("field " + std::string(key) + " must be a string"));
  out = v->get<std::string>();
  return Ok();
}

// A base64 member decoded straight from the body. Base64 needs no escapes;
// a writer that escaped some anyway costs one unescaped copy.
Status Base64(std::string_view raw, std::string_view key, std::vector<uint8_t>& out) {
  if (raw == "null") return Ok();
  if (!raw.starts_with('"')) return Fail(Bad("field " + std::string(key) + " must be a string"));
  std::string_view text = raw.substr(1, raw.size() - 2);
  std::string unescaped;
  if (text.find('\\') != std::string_view::npos) {
    if (auto st = String(raw, key, unescaped); !st) return st;
    text = unescaped;
  }
  if (text.empty()) return Ok();
  auto bytes = encoding::Base64StdDecode(text);
  if (!bytes) return Fail(bytes.error().Wrap("json: field " + std::string(key)));
  out = std::move(*bytes);
  return Ok();
}

// The one part's data a body that is mostly that data decodes in its own
// bytes, once every other member is read: the body then becomes the part's
// buffer, so its text is never held beside a decoded copy.
struct InPlace {
  std::string_view body;    // empty: nothing is decoded in place
  size_t part = SIZE_MAX;   // the part's index in the snapshot
  size_t at = 0, size = 0;  // its base64 text within the body
  // Data decoded into files as the body arrived, by place in the body.
  std::span<const StagedData> staged;

  // The staged data whose place `raw`, a part's data value, stands at.
  const StagedData* StagedAt(std::string_view raw) const {
    if (staged.empty() || raw != "\"\"") return nullptr;
    const auto at = static_cast<size_t>(raw.data() - body.data());
    for (const auto& s : staged) {
      if (s.at == at) return &s;
    }
    return nullptr;
  }

  // Whether `text`, a part's data text inside the body, is taken to be
  // decoded in place (the first one that is most of the body and needs
  // no unescaping).
  bool Take(std::string_view text, size_t index) {
    if (body.empty() || part != SIZE_MAX || text.size() < kInPlaceMin || text.size() < body.size() / 2 ||
        text.find('\\') != std::string_view::npos) {
      return false;
    }
    part = index;
    at = static_cast<size_t>(text.data() - body.data());
    size = text.size();
    return true;
  }
  static constexpr size_t kInPlaceMin = 64u << 10;
};

Result<clip::Part> DecodePart(std::string_view raw, InPlace& in_place, size_t index) {
  if (!raw.starts_with('{')) return Fail(Bad("a part must be an object"));
  auto members = Members(raw, {"Format", "Data"});
  if (!members) return Fail(members.error());
  clip::Part p;
  for (const auto& m : *members) {
    if (const StagedData* staged = m.key == "Data" ? in_place.StagedAt(m.raw) : nullptr) {
      p.file = staged->file;
      p.size = staged->size;
      p.sha256 = staged->sha256;
      continue;
    }
    if (m.key == "Data" && m.raw.size() >= 2 && m.raw.front() == '"' &&
        in_place.Take(m.raw.substr(1, m.raw.size() - 2), index)) {
      continue;
    }
    auto st = m.key == "Format" ? String(m.raw, m.key, p.format) : Base64(m.raw, m.key, p.data);
    if (!st) return Fail(st.error());
  }
  return p;
}

Result<clip::File> DecodeFile(std::string_view raw) {
  if (!raw.starts_with('{')) return Fail(Bad("a file must be an object"));
  auto j = Small(raw);
  if (!j) return Fail(j.error());
  if (auto st = jsonutil::CheckKnownMembers(*j, {"Name", "Path", "Size", "Directory"}); !st) return Fail(st.error());
  clip::File f;
  if (auto st = jsonutil::OptionalString(*j, "Name", f.name); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalString(*j, "Path", f.path); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalInt(*j, "Size", f.size); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalBool(*j, "Directory", f.directory); !st) return Fail(st.error());
  return f;
}

Status DecodeApplication(std::string_view raw, std::optional<sourceapp::Application>& out) {
  auto j = Small(raw);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Ok();
  if (!j->is_object()) return Fail(Bad("source_application must be an object"));
  if (auto st = jsonutil::CheckKnownMembers(*j, {"platform", "identifier", "name", "attribution", "icon_png"}); !st) {
    return Fail(st.error());
  }
  auto app = sourceapp::FromJson(*j);
  if (!app) return Fail(app.error());
  out = std::move(*app);
  return Ok();
}

Status DeviceIDs(std::string_view raw, std::optional<std::vector<std::string>>& out) {
  auto j = Small(raw);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Ok();
  if (!j->is_array()) return Fail(Bad("field device_ids must be an array"));
  std::vector<std::string> ids;
  for (const auto& id : *j) {
    if (!id.is_string()) return Fail(Bad("field device_ids must hold strings"));
    ids.push_back(id.get<std::string>());
  }
  out = std::move(ids);  // an empty list stays a list
  return Ok();
}

Status Flag(std::string_view raw, std::string_view key, bool& out) {
  auto j = Small(raw);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Ok();
  if (!j->is_boolean()) return Fail(Bad("field " + std::string(key) + " must be a boolean"));
  out = j->get<bool>();
  return Ok();
}

}  // namespace

namespace {

Result<clip::Snapshot> DecodeSnapshot(std::string_view raw, InPlace& in_place) {
  clip::Snapshot s;
  if (raw == "null") return s;
  if (!raw.starts_with('{')) return Fail(Bad("snapshot must be an object"));
  auto members = Members(raw, {"source_application", "CopyID", "Parts", "Files"});
  if (!members) return Fail(members.error());
  for (const auto& m : *members) {
    if (m.key == "source_application") {
      if (auto st = DecodeApplication(m.raw, s.source_application); !st) return Fail(st.error());
    } else if (m.key == "CopyID") {
      if (auto st = String(m.raw, m.key, s.copy_id); !st) return Fail(st.error());
    } else {
      auto list = Array(m.raw, m.key);
      if (!list) return Fail(list.error());
      if (!*list) continue;
      for (std::string_view e : **list) {
        if (m.key == "Parts") {
          auto p = DecodePart(e, in_place, s.parts.size());
          if (!p) return Fail(p.error());
          s.parts.push_back(std::move(*p));
        } else {
          auto f = DecodeFile(e);
          if (!f) return Fail(f.error());
          s.files.push_back(std::move(*f));
        }
      }
    }
  }
  return s;
}

Result<SubmitBody> DecodeSubmit(std::string_view body, InPlace& in_place) {
  auto members = jsonutil::ScanObject(body);
  if (!members) return Fail(members.error());
  SubmitBody out;
  api::SubmitInput& in = out.input;
  for (const auto& m : *members) {
    Status st = Ok();
    if (m.key == "history_id") {
      st = String(m.raw, m.key, in.history_id);
    } else if (m.key == "request_id") {
      st = String(m.raw, m.key, in.request_id);
    } else if (m.key == "async") {
      st = Flag(m.raw, m.key, in.async);
    } else if (m.key == "local_only") {
      st = Flag(m.raw, m.key, in.local_only);
    } else if (m.key == "suppress_cue") {
      st = Flag(m.raw, m.key, in.suppress_cue);
    } else if (m.key == "device_ids") {
      st = DeviceIDs(m.raw, in.device_ids);
    } else if (m.key == "snapshot") {
      auto snap = DecodeSnapshot(m.raw, in_place);
      if (!snap) return Fail(snap.error());
      out.snapshot = std::move(*snap);
    } else {
      return Fail(Bad("unknown field " + m.key));
    }
    if (!st) return Fail(st.error());
  }
  return out;
}

// Returns the whole pages of `s`'s buffer past its bytes and their
// terminating zero to the system, keeping the buffer.
void GiveBackTail(std::string& s) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<uintptr_t>(s.data()) + s.size() + 1 + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<uintptr_t>(s.data()) + s.capacity()) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

Result<clip::Snapshot> DecodeSnapshot(std::string_view raw) {
  InPlace none;
  return DecodeSnapshot(raw, none);
}

Result<SubmitBody> DecodeSubmitBody(std::string_view body) {
  InPlace none;
  return DecodeSubmit(body, none);
}

Result<SubmitBody> DecodeSubmitBodyInPlace(std::string body) { return DecodeSubmitBodyInPlace(std::move(body), {}); }

Result<SubmitBody> DecodeSubmitBodyInPlace(std::string body, std::vector<StagedData> staged) {
  InPlace in_place{body};
  in_place.staged = staged;
  auto out = DecodeSubmit(body, in_place);
  if (!out || in_place.part == SIZE_MAX) return out;
  auto n = encoding::Base64StdDecodeInPlace(std::span<char>(body.data() + in_place.at, in_place.size));
  if (!n) return Fail(n.error().Wrap("json: field Data"));
  // The decoded bytes to the front; the body's buffer keeps its length
  // (shrinking it would copy them once more), but its whole pages past
  // them, a quarter of the body and more, go back to the system: nothing
  // reads there, and a page given back reads as zeros if anything did.
  std::memmove(body.data(), body.data() + in_place.at, *n);
  body.resize(*n);
  GiveBackTail(body);
  out->snapshot.parts[in_place.part].held = std::make_shared<const std::string>(std::move(body));
  return out;
}

Result<nlohmann::json> DecodeTransferBody(std::string_view body) {
  auto members = Members(body, {"snapshot"});
  if (!members) return Fail(members.error());
  if (members->empty()) return Json();
  std::string_view raw = members->front().raw;
  if (auto snap = DecodeSnapshot(raw); !snap) return Fail(snap.error());
  // The transfer service takes the snapshot's JSON form; the body's own
  // cap bounds it, not the parser's default.
  return jsonutil::ParseStrict(raw, {.max_bytes = raw.size()});
}

}  // namespace kivo::server
