/*
 * Opens an encrypted clipboard history database read-only and hands out its live entries one by
 * one as decrypted records. Open unlocks the keys, begins a transaction and loads the tag names;
 * Walk then pages through the entries and has ReadRecord fill each one, using the keys, the tag
 * map and the schema flags set by LoadTags. A record that can't be read still reaches the callback
 * with its error, so one damaged entry doesn't end the walk. Close gives up keys and transaction,
 * so reading has to be finished by then.
 */
#include "internal/v1migration/source.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <nlohmann/json.hpp>

#include "internal/textutil/utf8.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration {
namespace {

// Must equal the LIMIT 128 spelled out in Walk's queries: offset paging advances by this number,
// and a different value would skip or repeat entries.
constexpr int kBatch = 128;
constexpr size_t kMaxRepresentations = 128;
// The tag query asks for 1001 rows, one more than this, so that an entry over the limit can be
// told from one exactly at it.
constexpr int kMaxBuiltinTags = 1000;

// Builds the associated data for decryption as the label followed directly by the id. It ties a
// ciphertext to its purpose and row, so one copied to another row fails to open.
std::vector<uint8_t> Binding(std::string_view label, std::string_view id) {
  std::vector<uint8_t> b(label.begin(), label.end());
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type without parameters, lower case, or "" when unparsable.
std::string MediaType(std::string_view mime) {
  auto semi = mime.find(';');
  std::string_view t = mime.substr(0, semi);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  auto slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return "";
  for (char c : t) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first comparison.
    // That comparison also stops a zero byte, which strchr would otherwise match as the
    // terminator.
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"[]?=", c) != nullptr) {
      if (c != '/') return "";
    }
  }
  if (t.find('/', slash + 1) != std::string_view::npos) return "";
  return Lower(t);
}

// The size of a PNG from its signature and header chunk.
bool PngHeaderWithinBudget(std::span<const uint8_t> d) {
  static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 24 bytes cover the 8-byte signature, the chunk length, the IHDR name at 12, the width at 16
  // and the height at 20.
  if (d.size() < 24 || std::memcmp(d.data(), kSig, 8) != 0 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) {
    return false;
  }
  // Widening before the shift keeps a size with its top bit set positive, so it is rejected as too
  // large and not as a negative number.
  auto be32 = [&](size_t at) { return int64_t(d[at]) << 24 | int64_t(d[at + 1]) << 16 | int64_t(d[at + 2]) << 8 | d[at + 3]; };
  return ImageWithinBudget(be32(16), be32(20));
}

// One representation row, copied out so that the query can be closed before anything is decrypted.
// ct is unset when the row has no usable inline data.
struct Rep {
  std::string id, event, mime, format, blob;
  std::optional<SecretBytes> ct;
  int64_t size = 0;
  std::string canonical;
};

}  // namespace

// Allows up to 33,554,432 pixels. Dividing avoids overflow in width times height: at height 4096
// the quotient is 8192, so 8192 passes and 8193 fails.
bool ImageWithinBudget(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= (int64_t(1) << 25) / height;
}

// The media type is tried first and the format id is the fallback, matched with exact case.
// "Text/HTML; charset=utf-8" gives "text/html"; an empty result tells ReadRecord to ignore the
// representation.
std::string CanonicalMIME(std::string_view mime, std::string_view format_id) {
  static const std::set<std::string, std::less<>> kKept = {"image/png",  "text/html",  "image/tiff",   "image/webp",
                                                           "image/jpeg", "text/plain", "text/uri-list"};
  std::string t = MediaType(mime);
  if (kKept.contains(t)) return t;
  if (t == "file/uri-list") return "text/uri-list";
  static const std::map<std::string, std::string, std::less<>> kFormats = {
      {"public.html", "text/html"},  {"HTML Format", "text/html"},
      {"public.tiff", "image/tiff"}, {"UTF8_STRING", "text/plain"},
      {"public.utf8-plain-text", "text/plain"}, {"public.png", "image/png"}};
  if (auto it = kFormats.find(format_id); it != kFormats.end()) return it->second;
  return "";
}

Result<std::unique_ptr<Source>> Source::Open(const runtime::Context& ctx, const std::string& root,
                                             std::string_view service, std::span<const uint8_t> passphrase,
                                             const SecretReader& read) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto st = Unlock(root, service, passphrase, read);
  if (!st) return Fail(st.error());
  if (auto e = ctx.Err()) return Fail(*e);  // the state's destructor wipes the keys
  std::unique_ptr<Source> s(new Source);
  s->root_ = root;
  s->crypto_ = std::move(*st);
  sqlite::OpenOptions o;
  o.read_only = true;
  o.create = false;
  o.busy_timeout_ms = 5000;
  o.pragmas = {"query_only=1"};
  o.max_cached = 32;
  auto db = sqlite::Conn::Open(s->crypto_.database, o);
  if (!db) return Fail(kErrUnsupportedSource);
  s->db_ = std::move(*db);
  // The transaction gives the tag loading, Count and the pages of Walk one consistent view, even
  // if another process writes meanwhile. Offset paging relies on that.
  if (!s->db_->ExecScript("BEGIN")) return Fail(kErrUnsupportedSource);
  if (auto t = s->LoadTags(); !t) {
    (void)s->Close();
    return Fail(t.error());
  }
  return s;
}

// The status is lost here; a caller who wants to see a failing close must call Close itself.
Source::~Source() { (void)Close(); }

Status Source::Close() {
  if (closed_) return Ok();
  // Set before the work, so a second call returns Ok even if the first one failed.
  closed_ = true;
  crypto_.Close();
  // There is no connection yet when Open failed before or while opening the database.
  if (!db_) return Ok();
  (void)db_->ExecScript("ROLLBACK");
  return db_->Close();
}

Result<int64_t> Source::Count() {
  auto n = db_->QueryInt("SELECT count(*) FROM clipboard_entry WHERE deleted_at_ms IS NULL");
  if (!n) return Fail(kErrUnsupportedSource);
  return *n;
}

Result<bool> Source::HasTable(std::string_view name) {
  auto n = db_->QueryInt("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", {std::string(name)});
  if (!n) return Fail(kErrUnsupportedSource);
  return *n != 0;
}

// Records which optional tables and columns this database has, then decrypts the tag names into
// tags_. A single bad tag makes Open fail.
Status Source::LoadTags() {
  auto a = HasTable("history_tag_assignment");
  if (!a) return Fail(a.error());
  assignments_ = *a;
  auto b = HasTable("search_entry_tag");
  if (!b) return Fail(b.error());
  builtin_tags_ = *b;
  auto fav = db_->QueryInt("SELECT count(*) FROM pragma_table_info('clipboard_entry') WHERE name='is_favorited'");
  if (!fav) return Fail(kErrUnsupportedSource);
  favorite_column_ = *fav != 0;
  auto has = HasTable("history_tag");
  if (!has) return Fail(has.error());
  // Without this table the map stays empty, and an entry that has assigned tag ids is later
  // reported as having damaged tags.
  if (!*has) return Ok();
  auto q = db_->Query("SELECT tag_id,payload_ct FROM history_tag");
  if (!q) return Fail(kErrUnsupportedSource);
  for (;;) {
    auto more = q->Step();
    if (!more) return Fail(kErrUnsupportedSource);
    if (!*more) break;
    if (q->IsNull(0)) return Fail(kErrUnsupportedSource);
    std::string id = q->Text(0);
    auto plain = crypto_.Open(q->BlobView(1), Binding(label::kTagPayload, id));
    if (!plain) return Fail(plain.error());
    auto j = ParseJSON(plain->span());
    plain->Clear();
    if (!j || !j->is_object() || !j->contains("name") || !(*j)["name"].is_string()) return Fail(kErrUnsupportedSource);
    std::string name = (*j)["name"].get<std::string>();
    // The prefix is reserved for the tags ReadRecord adds itself; a stored name using it could not
    // be told apart from those.
    if (name.empty() || name.starts_with("builtin:")) return Fail(kErrUnsupportedSource);
    tags_[id] = name;
  }
  return Ok();
}

// Whether the walk's order key (created time, entry id) is one integer and
// one text per live entry and unique: then each page can start after the
// last key handed out, in the same order as counting rows off from the
// start, without re-reading every earlier row on each page (which made a
// walk quadratic in the history's size). Anything else, or a failed check,
// keeps paging by offset.
bool Source::KeyedWalk() {
  auto odd = db_->QueryInt(
      "SELECT count(*) FROM clipboard_entry WHERE deleted_at_ms IS NULL AND "
      "(typeof(created_at_ms)<>'integer' OR typeof(entry_id)<>'text')");
  if (!odd || *odd != 0) return false;
  auto ties = db_->QueryInt(
      "SELECT count(*) FROM (SELECT 1 FROM clipboard_entry WHERE deleted_at_ms IS NULL "
      "GROUP BY created_at_ms,entry_id HAVING count(*)>1)");
  return ties && *ties == 0;
}

// Calls fn once per live entry, oldest first, with the record and the status of reading it. The
// record is closed right after the call, so fn must take what it needs before returning. A failing
// status from fn ends the walk and is returned.
Status Source::Walk(const runtime::Context& ctx, const WalkFn& fn) {
  const std::string columns = favorite_column_
      ? "SELECT entry_id,created_at_ms,active_time_ms,content_category,is_favorited FROM clipboard_entry\n"
      : "SELECT entry_id,created_at_ms,active_time_ms,content_category,0 FROM clipboard_entry\n";
  const std::string by_offset =
      columns + "WHERE deleted_at_ms IS NULL ORDER BY created_at_ms,entry_id LIMIT 128 OFFSET ?";
  // The row comparison steps past the last key even within one timestamp: after (5,"a") comes
  // (5,"b"), then (6,"a").
  const std::string after_key = columns +
      "WHERE deleted_at_ms IS NULL AND (created_at_ms,entry_id)>(?,?) ORDER BY created_at_ms,entry_id LIMIT 128";
  const bool keyed = keyed_walk_ = KeyedWalk();
  struct Entry {
    std::string id, category;
    int64_t created = 0, updated = 0;
    bool favorite = false;
  };
  std::optional<std::pair<int64_t, std::string>> last;  // the key of the last entry handed out
  for (int64_t offset = 0;; offset += kBatch) {
    std::vector<Entry> batch;
    {
      // The first page has no key yet and uses offset 0 in both modes.
      auto q = keyed && last ? db_->Query(after_key, {last->first, last->second}) : db_->Query(by_offset, {offset});
      if (!q) {
        if (auto e = ctx.Err()) return Fail(*e);
        return Fail(kErrUnsupportedSource);
      }
      for (;;) {
        auto more = q->Step();
        if (!more) return Fail(kErrUnsupportedSource);
        if (!*more) break;
        // The fields follow Entry's order, not the column order, so category comes from column 3
        // and the times from 1 and 2.
        batch.push_back(Entry{q->Text(0), q->Text(3), q->Int(1), q->Int(2), q->Bool(4)});
      }
    }  // the cursor closes before any record is read
    if (batch.empty()) return Ok();
    last.emplace(batch.back().created, batch.back().id);
    for (const auto& e : batch) {
      if (auto err = ctx.Err()) return Fail(*err);
      Record rec;
      rec.id = e.id;
      rec.created_at_ms = e.created;
      // Keeps the update time from falling before the creation time, for instance when
      // active_time_ms is null and read as 0.
      rec.updated_at_ms = std::max(e.created, e.updated);
      if (e.favorite) rec.tags.push_back("favorite");
      Status read = ReadRecord(rec, e.category);
      Status r = fn(rec, read);
      rec.Close();
      if (!r) return r;
    }
  }
}

// Collects the tags first, then the content. On failure rec keeps what was gathered so far, and
// Walk passes it on in that state.
Status Source::ReadRecord(Record& rec, const std::string& category) {
  if (assignments_) {
    std::optional<SecretBytes> ct;
    {
      auto q = db_->Query("SELECT tags_ct FROM history_tag_assignment WHERE entry_id=?", {rec.id});
      if (!q) return Fail(kErrDamagedTags);
      auto more = q->Step();
      if (!more) return Fail(kErrDamagedTags);
      // No row simply means no assigned tags. The ciphertext is copied because the query ends with
      // this block.
      if (*more) ct.emplace(q->BlobView(0));
    }
    if (ct) {
      auto plain = crypto_.Open(ct->span(), Binding(label::kTagAssignment, rec.id));
      if (!plain) return Fail(Error::Of(kErrDamagedTags).WithCause(plain.error()));
      auto j = ParseJSON(plain->span());
      plain->Clear();
      if (!j || !j->is_array()) return Fail(kErrDamagedTags);
      for (const auto& id : *j) {
        if (!id.is_string()) return Fail(kErrDamagedTags);
        auto it = tags_.find(id.get<std::string>());
        if (it == tags_.end()) return Fail(kErrDamagedTags);
        rec.tags.push_back(it->second);
      }
    }
  }
  if (builtin_tags_) {
    auto q = db_->Query("SELECT tag_id FROM search_entry_tag WHERE profile_id=? AND entry_id=? LIMIT 1001",
                        {crypto_.profile_id, rec.id});
    if (!q) return Fail(kErrDamagedTags);
    int rows = 0;
    for (;;) {
      auto more = q->Step();
      if (!more) return Fail(kErrDamagedTags);
      if (!*more) break;
      if (++rows > kMaxBuiltinTags) return Fail(kErrDamagedTags);
      std::string t = q->Text(0);
      if (t == "code") rec.tags.push_back("builtin:code");
      else if (t == "link") rec.tags.push_back("builtin:link");
      else if (t == "image") rec.tags.push_back("builtin:image");
      else if (t == "directory") rec.tags.push_back("builtin:folder");
      else if (t == "favorited" && !favorite_column_) ++rec.unsupported_tags;
    }
  }
  // unique removes adjacent duplicates only, hence the sort before it.
  std::sort(rec.tags.begin(), rec.tags.end());
  rec.tags.erase(std::unique(rec.tags.begin(), rec.tags.end()), rec.tags.end());

  if (category == "file") {
    if (auto f = ReadFiles(rec); !f) return f;
    // A file entry that yields no parts falls through to its stored representations.
    if (!rec.parts.empty()) return Ok();
  }

  std::vector<Rep> kept;
  {
    // Inline data above 68,157,440 bytes arrives as NULL and is not loaded; such a row needs a
    // blob id or counts as missing. The order by id decides which of several equal types comes
    // first.
    auto q = db_->Query(
        "SELECT r.id,r.event_id,r.mime_type,r.format_id,\n"
        "CASE WHEN length(r.inline_data)<=68157440 THEN r.inline_data ELSE NULL END,r.blob_id,r.size_bytes\n"
        "FROM clipboard_snapshot_representation r JOIN clipboard_entry e ON e.event_id=r.event_id\n"
        "WHERE e.entry_id=? ORDER BY r.id",
        {rec.id});
    if (!q) return Fail(kErrUnsupportedSource);
    int64_t declared = 0;
    for (;;) {
      auto more = q->Step();
      if (!more) return Fail(kErrUnsupportedSource);
      if (!*more) break;
      Rep r;
      r.id = q->Text(0);
      r.event = q->Text(1);
      r.mime = q->IsNull(2) ? "" : q->Text(2);
      r.format = q->IsNull(3) ? "" : q->Text(3);
      r.blob = q->IsNull(5) ? "" : q->Text(5);
      r.size = q->Int(6);
      r.canonical = CanonicalMIME(r.mime, r.format);
      // Types that aren't carried over are dropped before the limits, so they neither use up the
      // budget nor count as missing.
      if (r.canonical.empty()) continue;
      if (!q->IsNull(4)) r.ct.emplace(q->BlobView(4));
      // The declared sizes are summed before any decryption, so an oversized record is refused
      // early. A negative size counts as 0 and can't offset the others.
      declared += std::max<int64_t>(r.size, 0);
      if (declared > kMaxRecordBytes || kept.size() >= kMaxRepresentations) return Fail(kErrContentMissing);
      kept.push_back(std::move(r));
    }
  }

  std::set<std::string> taken;
  int64_t total = 0;
  for (auto& r : kept) {
    if (taken.contains(r.canonical)) continue;
    std::optional<SecretBytes> content;
    if (r.ct) {
      // Inline data is bound to the label, the event id, a '|' and the representation id; both ids
      // are needed to open it.
      std::vector<uint8_t> aad = Binding(label::kInline, r.event);
      aad.push_back('|');
      aad.insert(aad.end(), r.id.begin(), r.id.end());
      auto plain = crypto_.Open(r.ct->span(), aad);
      // Content whose length differs from the declared size is treated as missing.
      if (plain && int64_t(plain->size()) == r.size) content = std::move(*plain);
    } else if (!r.blob.empty()) {
      auto b = Blob(r.blob);
      if (b) content = std::move(*b);
    }
    if (!content) {
      ++rec.missing_parts;
      continue;
    }
    std::string mime = r.canonical;
    if (mime == "text/uri-list") {
      UriFiles(rec, content->span());
      continue;
    }
    if (mime.starts_with("image/") && mime != "image/png") {
      auto png = AsPNG(mime, content->span());
      content->Clear();
      if (!png) {
        ++rec.missing_parts;
        continue;
      }
      content = std::move(*png);
      mime = "image/png";
    } else if (mime == "image/png" && !PngHeaderWithinBudget(content->span())) {
      ++rec.missing_parts;
      continue;
    }
    // With a PNG followed by a TIFF, the TIFF passes the check at the top of the loop and is
    // recognised as a duplicate only after conversion.
    if (taken.contains(mime)) continue;  // a converted image after a PNG
    if (mime.starts_with("text/") ? (content->empty() || !textutil::ValidUtf8(content->view())) : content->empty()) {
      ++rec.missing_parts;
      continue;
    }
    // Counts the bytes kept. Conversion to PNG can make an image larger than declared, so the
    // earlier limit isn't enough.
    total += int64_t(content->size());
    if (total > kMaxRecordBytes) return Fail(kErrContentMissing);
    // A type is marked only once its content is usable. If the first text/plain fails, a later one
    // can still supply the part, though the failure stays in missing_parts.
    taken.insert(mime);
    Part p;
    p.mime = mime;
    p.size = int64_t(content->size());
    p.data = std::move(*content);
    rec.parts.push_back(std::move(p));
  }
  // Missing parts are tolerated as long as one part remains.
  if (rec.parts.empty()) return Fail(kErrContentMissing);
  return Ok();
}

}  // namespace kivo::v1migration
