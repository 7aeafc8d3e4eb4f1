// PUT /ext/v1/clipboard: uploads, staging and idempotent writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "app/service/internal/extapi/handler.h"
#include "app/service/internal/extapi/multipart.h"
#include "app/service/internal/extapi/naming.h"
#include "internal/base/mutex.h"
#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/localapi/media_type.h"
#include "internal/textutil/utf8.h"

namespace kivo::extapi {

using Json = nlohmann::ordered_json;

namespace {

// Limits are inclusive byte counts: 4 << 20 is 4194304, and a text of just that length passes.
// JSON bodies share this limit, so a PNG sent as base64 in JSON can hold only about 3 MiB, while a
// raw image/png body may reach 16 MiB.
constexpr size_t kTextLimit = 4 << 20;
constexpr size_t kPngLimit = 16 << 20;
constexpr size_t kMultipartLimit = 64 << 20;
constexpr size_t kMaxFiles = 20;
constexpr size_t kMaxRecords = 1024;
constexpr auto kRecordLife = std::chrono::minutes(30);


// The length prefix keeps field borders in the hash: "ab","c" becomes "2:ab1:c" and "a","bc"
// becomes "1:a2:bc". Without it both would feed the same bytes and two different requests could
// share a digest.
void HashString(cryptoutil::Sha256Stream& h, std::string_view s) {
  h.Update(std::to_string(s.size()) + ":");
  h.Update(s);
}

std::string RandomDigits() { return std::to_string(cryptoutil::RandomUint64()); }

}  // namespace

struct Outcome {
  Json result;  // the reply of a completed write
  Failure failure;
};

// Owns one request's parsed content and its staging directory. rep_digests and file_digests run
// parallel to content.representations and content.files, so whoever appends to one must append to
// the other; Digest indexes them together.
struct Upload {
  ContentInput content;
  std::vector<cryptoutil::Digest> file_digests, rep_digests;
  std::string dir;
  std::string mode, sync;
  bool mode_seen = false, sync_seen = false;

  ~Upload() {
    if (!dir.empty()) {
      // The error_code form reports a failed removal in ec instead of throwing out of the
      // destructor.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  void AddRepresentation(std::string mime, std::string data) {
    // Hash and size are taken before data is moved into the vector.
    rep_digests.push_back(cryptoutil::Sha256(data));
    int64_t size = static_cast<int64_t>(data.size());
    content.representations.push_back({std::move(mime), size, std::move(data)});
  }

  // Fingerprint that decides whether a reused key carries the same request. It takes the mode as
  // asked for, so "auto" matches on retry even if the clipboard's availability has changed since.
  // File paths are left out because their random names would make identical uploads differ.
  cryptoutil::Digest Digest(std::string_view req_mode, bool sync_on) const {
    cryptoutil::Sha256Stream h;
    HashString(h, req_mode);
    HashString(h, sync_on ? "true" : "false");
    for (size_t i = 0; i < content.representations.size(); ++i) {
      const auto& r = content.representations[i];
      HashString(h, "representation");
      HashString(h, r.mime);
      h.Update(std::to_string(r.size) + ":");
      h.Update(std::span<const uint8_t>(rep_digests[i]));
    }
    for (size_t i = 0; i < content.files.size(); ++i) {
      const auto& f = content.files[i];
      HashString(h, "file");
      HashString(h, f.name);
      HashString(h, f.mime);
      h.Update(std::to_string(f.size) + ":");
      h.Update(std::span<const uint8_t>(file_digests[i]));
    }
    return h.Finish();
  }
};

namespace {

// Outcomes that a retry with the same key would get again: a completed
// write and refusals of the request itself. A time-out, an unavailable
// clipboard or a backend failure may pass on retry, so they are not kept.
bool Replayable(const Outcome& o) {
  if (!o.failure) return true;
  switch (o.failure.status) {
    case 400: case 403: case 404: case 413: case 415:
      return true;
    default:
      return false;
  }
}

Failure ParseFailure(const Error& e, const server::Request& req) {
  // Size errors are tested first, so an oversized body is 413 even when the deadline has passed
  // too. What is neither a size error nor a time-out counts as malformed input.
  if (e.Is(server::kBodyTooLarge) || e.Is(kHeaderTooLarge)) return {413, "limit_exceeded"};
  if (auto err = req.ctx.Err(); err && err->Is(runtime::kDeadlineExceeded)) return {408, "timeout"};
  return {400, "invalid_argument"};
}

// Empty members count as absent, and at least one must be non-empty. Representations are added as
// text, html, png whatever the member order, so reordered JSON gives the same digest.
Failure ReadJsonBody(Upload& u, std::string_view body) {
  Failure bad{400, "invalid_argument"};
  auto j = jsonutil::ParseStrict(body);
  if (!j || !j->is_object() || !jsonutil::CheckKnownMembers(*j, {"text", "html", "png"})) return bad;
  std::string text, html, png64;
  if (!jsonutil::OptionalString(*j, "text", text) || !jsonutil::OptionalString(*j, "html", html) ||
      !jsonutil::OptionalString(*j, "png", png64)) {
    return bad;
  }
  auto png = encoding::Base64StdDecode(png64);
  if (!png) return bad;
  if (!text.empty()) u.AddRepresentation("text/plain", std::move(text));
  if (!html.empty()) u.AddRepresentation("text/html", std::move(html));
  if (!png->empty()) u.AddRepresentation("image/png", std::string(png->begin(), png->end()));
  if (u.content.representations.empty()) return bad;
  return {};
}

// Returns the last value when a header repeats, and the number of matches in count, which lets the
// caller tell a missing or repeated header from an empty one. Names are compared exactly, hence
// the lower-case arguments.
std::string HeaderOf(const MultipartReader::Headers& h, std::string_view name, int* count) {
  std::string v;
  *count = 0;
  for (const auto& [k, val] : h) {
    if (k == name) {
      ++*count;
      v = val;
    }
  }
  return v;
}

// Streams one part to disk while hashing and counting it, so the file is never held whole in
// memory. On failure the partial file stays behind for Upload's destructor; nothing is added to
// content until the part is complete.
Failure StageFile(Upload& u, MultipartReader& mr, const std::string& name,
                  const MultipartReader::Headers& h, const server::Request& req) {
  if (u.content.files.size() >= kMaxFiles) return {413, "limit_exceeded"};
  // A name may have up to 255 bytes; 256 is refused.
  if (!ValidFilename(name) || name.size() >= 256) return {400, "invalid_argument"};
  // The client's name is only recorded, never used as a path. O_EXCL turns a clash of random names
  // into an error rather than overwriting an earlier part.
  std::string path = u.dir + "/part-" + RandomDigits();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {500, "internal"};
  cryptoutil::Sha256Stream sha;
  int64_t size = 0;
  // A disk error and a broken body both come back through st. This flag separates them, so the
  // disk error is tested first and gives 500 instead of a 400 blaming the client.
  bool write_failed = false;
  Status st = mr.ReadPart([&](std::string_view data) -> Status {
    sha.Update(data);
    size += static_cast<int64_t>(data.size());
    // write may take fewer bytes than offered, so the rest is offered again until the chunk is
    // used up.
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed = true;
        return Fail(Error::New("staging write failed"));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  });
  ::close(fd);
  if (write_failed) return {500, "internal"};
  if (!st) return ParseFailure(st.error(), req);
  int count = 0;
  std::string mime = SafeFileMime(HeaderOf(h, "content-type", &count));
  u.content.files.push_back({name, mime, size, path});
  u.file_digests.push_back(sha.Finish());
  return {};
}

// Reads parts in any order: "file" parts go to disk, "mode" and "sync" into the Upload. Each
// option may appear once and at least one file is required.
Failure ReadMultipart(Upload& u, server::Request& req, const std::string& boundary,
                      const std::string& staging) {
  if (boundary.empty() || boundary.size() > 70) return {400, "invalid_argument"};
  std::string dir = staging + "/upload-" + RandomDigits();
  if (::mkdir(dir.c_str(), 0700) != 0) return {500, "internal"};
  // Set only after mkdir succeeded, so that the destructor cannot remove a directory this request
  // did not create.
  u.dir = dir;
  MultipartReader mr([&req](std::span<char> out) { return req.ReadSome(out, kMultipartLimit); },
                     boundary);
  for (;;) {
    auto part = mr.NextPart();
    if (!part) return ParseFailure(part.error(), req);
    if (!*part) break;
    const auto& h = **part;
    int cd_count = 0, te_count = 0;
    std::string cd = HeaderOf(h, "content-disposition", &cd_count);
    HeaderOf(h, "content-transfer-encoding", &te_count);
    auto mt = api::ParseMediaType(cd);
    // Each part needs exactly one Content-Disposition of type form-data, and a part that declares
    // a transfer encoding is refused.
    if (cd_count != 1 || te_count != 0 || !mt || mt->type != "form-data") {
      return {400, "invalid_argument"};
    }
    std::string field = mt->params.count("name") ? mt->params["name"] : "";
    std::string filename = mt->params.count("filename") ? mt->params["filename"] : "";
    if (field == "file") {
      if (Failure f = StageFile(u, mr, filename, h, req)) return f;
      continue;
    }
    bool is_mode = field == "mode", is_sync = field == "sync";
    if ((!is_mode && !is_sync) || !filename.empty() || (is_mode && u.mode_seen) ||
        (is_sync && u.sync_seen)) {
      return {400, "invalid_argument"};
    }
    std::string value;
    Status st = mr.ReadPart([&value](std::string_view d) -> Status {
      // Keeps at most 16 bytes but consumes the whole part. With 10 bytes held and 100 arriving, 6
      // are appended. A full buffer therefore means "too long", and the check below refuses it;
      // the longest value let through has 15 bytes.
      value.append(d.substr(0, std::min<size_t>(d.size(), 16 - std::min<size_t>(value.size(), 16))));
      return Ok();
    });
    if (!st) return ParseFailure(st.error(), req);
    if (value.empty() || value.size() >= 16) return {400, "invalid_argument"};
    (is_mode ? u.mode : u.sync) = value;
    (is_mode ? u.mode_seen : u.sync_seen) = true;
  }
  // Bytes after the closing boundary are read too, so an error there still fails the upload.
  if (auto st = mr.DrainEpilogue(); !st) return ParseFailure(st.error(), req);
  if (u.content.files.empty()) return {400, "invalid_argument"};
  return {};
}

// Picks the size limit by media type, then fills the Upload. Multipart is streamed to files; the
// other types are read whole into memory.
Failure ReadUpload(Upload& u, server::Request& req, const std::string& staging) {
  auto types = req.HeaderValues("Content-Type");
  if (types.size() != 1) return {415, "unsupported"};
  auto mt = api::ParseMediaType(types[0]);
  if (!mt) return {415, "unsupported"};
  size_t limit;
  if (mt->type == "text/plain" || mt->type == "application/json") {
    limit = kTextLimit;
  } else if (mt->type == "image/png") {
    limit = kPngLimit;
  } else if (mt->type == "multipart/form-data") {
    limit = kMultipartLimit;
  } else {
    return {415, "unsupported"};
  }
  // Early refusal from the declared length alone. A number too big for strtoull saturates at the
  // maximum and is refused as well. A missing or unparsable length falls through to the limits
  // applied while reading.
  if (auto cl = req.Header("Content-Length"); !cl.empty()) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(cl.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && n > limit) return {413, "limit_exceeded"};
  }
  if (mt->type == "multipart/form-data") {
    return ReadMultipart(u, req, mt->params.count("boundary") ? mt->params["boundary"] : "", staging);
  }
  auto body = req.ReadBody(limit);
  if (!body) return ParseFailure(body.error(), req);
  if (mt->type == "application/json") {
    if (!textutil::ValidUtf8(*body)) return {400, "invalid_argument"};
    return ReadJsonBody(u, *body);
  }
  if (body->empty()) return {400, "invalid_argument"};
  // PNG data is binary, so only text has to be valid UTF-8.
  if (mt->type == "text/plain" && !textutil::ValidUtf8(*body)) return {400, "invalid_argument"};
  u.AddRepresentation(mt->type, std::move(*body));
  return {};
}

bool ValidKey(std::string_view k) {
  if (k.empty() || k.size() > 128 || !textutil::ValidUtf8(k)) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(k[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 control characters, U+0080 to U+009F, are encoded as c2 80 to c2 9f. So c2 85 is refused,
    // while c2 a0, the no-break space, passes.
    if (c == 0xc2 && i + 1 < k.size()) {
      unsigned char d = static_cast<unsigned char>(k[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

// Each of the 26 random bytes gives 5 bits, 130 in all, for an id of 30 characters. A byte of 200
// gives 200 & 31 = 8, the letter I.
std::string RequestId() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<uint8_t, 26> b{};
  cryptoutil::RandomBytes(b);
  std::string id = "ext-";
  for (uint8_t v : b) id += kAlphabet[v & 31];  // 256 is a multiple of 32: uniform
  return id;
}

}  // namespace

// State of one idempotency key. The digest is set before the record enters the map; outcome,
// complete and expires are written under WriteRecords::mu when the write ends, and done fires
// after that. Until complete is set, expires has no meaning.
struct WriteRecord {
  cryptoutil::Digest digest{};
  std::shared_ptr<Revocation> done = Revocation::Make();  // a one-shot signal
  bool complete = false;
  runtime::TimePoint expires{};
  Outcome outcome;
};

struct WriteRecords {
  base::Mutex mu;
  // Shared pointers let waiting requests keep a record, and read its outcome, after it has been
  // erased from the map.
  std::map<std::string, std::shared_ptr<WriteRecord>> records GUARDED_BY(mu);
};

std::shared_ptr<WriteRecords> NewWriteRecords() { return std::make_shared<WriteRecords>(); }

namespace {

// Resolves "auto" by whether the system clipboard is available now, so the reply names the mode
// really used. An explicit "system" fails instead of falling back to sync.
Outcome PerformWrite(Backend& backend, EventState& events, const runtime::Context& ctx,
                     std::string mode, bool sync, const ContentInput& content) {
  if (mode == "auto") mode = backend.ExternalSystemAvailable() ? "system" : "sync";
  if (mode == "system" && !backend.ExternalSystemAvailable()) {
    return {{}, {503, "clipboard_unavailable"}};
  }
  std::string id = RequestId();
  auto r = backend.ExternalWrite(ctx, content, mode, sync, id);
  if (!r) {
    Failure f = BackendFailure(r.error());
    // In system mode any 503 from the backend is reported with the clipboard reason; in sync mode
    // its own reason stands.
    if (mode == "system" && f.status == 503) f = {503, "clipboard_unavailable"};
    return {{}, f};
  }
  // The clipboard may hold the content, but the clip was not stored: that
  // is not a successful write.
  if (r->sync_disposition == "failed") return {{}, {500, "internal"}};
  Json j;
  j["ok"] = true;
  j["mode"] = mode;
  // A sequence of 0 in the result is replaced by the current event sequence.
  j["seq"] = r->seq != 0 ? r->seq : events.Current();
  j["client_write_id"] = id;
  j["sync_disposition"] = r->sync_disposition;
  return {j, {}};
}

}  // namespace

void Handler::WriteClipboard(server::Request& req, server::ResponseWriter& w) {
  auto keys = req.HeaderValues("Idempotency-Key");
  if (keys.size() > 1 || (keys.size() == 1 && !ValidKey(keys[0]))) {
    return FailWith(w, 400, "invalid_argument");
  }
  Outcome o;
  {
    // The upload's staged files are gone before the client hears back.
    Upload u;
    o = WriteUpload(u, req, keys.empty() ? nullptr : &keys[0]);
  }
  if (o.failure) return FailWith(w, o.failure);
  w.headers().set("Content-Type", "application/json");
  // Compact output; invalid UTF-8 in a string is replaced instead of making dump throw.
  w.Send(200, o.result.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

// The body is read in full before the key is looked up, because the digest covers the content.
// Without a key the write runs directly; with one, the first request writes and later equal ones
// receive its outcome.
Outcome Handler::WriteUpload(Upload& u, server::Request& req, const std::string* key) {
  if (Failure f = ReadUpload(u, req, staging_dir_)) return {{}, f};
  Failure bad{400, "invalid_argument"};
  std::string qmode = req.QueryValue("mode"), qsync = req.QueryValue("sync");
  // An option given in both the query and the form is refused, even if the values agree.
  if (!qmode.empty() && u.mode_seen) return {{}, bad};
  std::string mode = !qmode.empty() ? qmode : u.mode_seen ? u.mode : "auto";
  if (mode != "auto" && mode != "sync" && mode != "system") return {{}, bad};
  if (!qsync.empty() && u.sync_seen) return {{}, bad};
  std::string sync_text = !qsync.empty() ? qsync : u.sync_seen ? u.sync : "true";
  if (sync_text != "true" && sync_text != "false") return {{}, bad};
  bool sync = sync_text == "true";
  if (key == nullptr) return PerformWrite(backend_, events_, req.ctx, mode, sync, u.content);

  cryptoutil::Digest digest = u.Digest(mode, sync);
  std::shared_ptr<WriteRecord> rec;
  bool fresh = false;
  {
    // Lookup and insertion share one lock, so of two simultaneous requests with a new key just one
    // becomes fresh.
    base::MutexLock l(writes_->mu);
    auto now = clock_.Now();
    for (auto it = writes_->records.begin(); it != writes_->records.end();) {
      // Records of running writes are never swept, however old: dropping one would let a retry
      // write a second time.
      if (it->second->complete && it->second->expires <= now) {
        it = writes_->records.erase(it);
      } else {
        ++it;
      }
    }
    auto it = writes_->records.find(*key);
    if (it != writes_->records.end()) {
      if (it->second->digest != digest) return {{}, {409, "conflict"}};
      rec = it->second;
    } else {
      // Checked only for new keys, so known keys still get their replies when the table is full.
      // Running writes count towards the limit.
      if (writes_->records.size() >= kMaxRecords) return {{}, {429, "resource_exhausted"}};
      rec = std::make_shared<WriteRecord>();
      rec->digest = digest;
      writes_->records[*key] = rec;
      fresh = true;
    }
  }
  if (!fresh) {
    // Wait for the first request with this key, within our own budget.
    auto [wait, stop] = runtime::Context::WithCancel(req.ctx);
    {
      // The wait ends when the record's signal fires or when this request's own context ends;
      // Fired() below tells which.
      auto reg = rec->done->ctx.OnDone(stop);
      wait.Wait();
    }
    stop();
    if (!rec->done->Fired()) {
      return {{}, BackendFailure(req.ctx.Err().value_or(Error::Of(runtime::kCanceled)))};
    }
    base::MutexLock l(writes_->mu);
    // Waiters get even an outcome that is not kept for later retries, since they hold the record
    // itself.
    return rec->outcome;
  }
  // Runs without the lock, so a slow backend does not hold up requests with other keys.
  Outcome o = PerformWrite(backend_, events_, req.ctx, mode, sync, u.content);
  {
    base::MutexLock l(writes_->mu);
    rec->outcome = o;
    rec->complete = true;
    // The 30 minutes count from completion, not from arrival.
    rec->expires = clock_.Now() + kRecordLife;
    if (!Replayable(o)) {
      auto it = writes_->records.find(*key);
      if (it != writes_->records.end() && it->second == rec) writes_->records.erase(it);
    }
  }
  // Fired after the outcome is stored; a waiter woken earlier could read an empty one.
  rec->done->fire();
  return o;
}

}  // namespace kivo::extapi
