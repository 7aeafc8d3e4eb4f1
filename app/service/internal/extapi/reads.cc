// GET /ext/v1/clipboard and GET /ext/v1/clipboard/parts/{index}.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "app/service/internal/extapi/handler.h"
#include "app/service/internal/extapi/naming.h"
#include "internal/localapi/media_type.h"

namespace kivo::extapi {
namespace {

using Json = nlohmann::ordered_json;

struct SystemFile {
  std::string path;
  struct stat st {};
};

struct View {
  std::string source, ref;
  uint64_t seq = 0;
  std::vector<PartView> parts;
  std::map<int, SystemFile> files;
  std::map<int, std::string> data;
};

void HashString(cryptoutil::Sha256Stream& h, std::string_view s) {
  h.Update(std::to_string(s.size()) + ":");
  h.Update(s);
}

bool SafeRef(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

struct AcceptOption {
  std::string format;
  double q = 1;
};

std::vector<AcceptOption> AcceptOptions(std::string_view value) {
  std::vector<AcceptOption> out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view el = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!el.empty() && (el.front() == ' ' || el.front() == '\t')) el.remove_prefix(1);
    while (!el.empty() && (el.back() == ' ' || el.back() == '\t')) el.remove_suffix(1);
    if (el.empty()) continue;
    auto mt = api::ParseMediaType(el);
    if (!mt) continue;
    AcceptOption o;
    o.format = mt->type;
    if (auto it = mt->params.find("q"); it != mt->params.end()) {
      char* end = nullptr;
      errno = 0;
      double q = std::strtod(it->second.c_str(), &end);
      if (it->second.empty() || *end != '\0' || errno != 0 || q < 0 || q > 1) continue;
      o.q = q;
    }
    out.push_back(std::move(o));
  }
  return out;
}

double AcceptQuality(std::string_view offer, const std::vector<AcceptOption>& opts) {
  int best_rank = -1;
  double q = 0;
  std::string type_any = std::string(offer.substr(0, offer.find('/'))) + "/*";
  for (const auto& o : opts) {
    int rank = o.format == offer ? 2 : o.format == type_any ? 1 : o.format == "*/*" ? 0 : -1;
    if (rank < 0) continue;
    if (rank > best_rank || (rank == best_rank && o.q > q)) {
      best_rank = rank;
      q = o.q;
    }
  }
  return best_rank < 0 ? 0 : q;
}

std::string Negotiate(std::string_view accept, const std::vector<PartView>& parts) {
  std::string trimmed(accept);
  if (trimmed.find_first_not_of(" \t,") == std::string::npos) return "application/json";
  std::vector<std::string> offers = {"application/json"};
  for (const auto& p : parts) {
    if (p.kind == "representation" && (p.mime == "text/plain" || p.mime == "image/png")) {
      offers.push_back(p.mime);
    }
  }
  auto opts = AcceptOptions(accept);
  std::string best;
  double best_q = 0;
  for (const auto& o : offers) {
    double q = AcceptQuality(o, opts);
    if (q > best_q) {
      best = o;
      best_q = q;
    }
  }
  return best;
}

Json ViewJson(const View& v) {
  Json j;
  j["source"] = v.source;
  if (!v.ref.empty()) j["ref"] = v.ref;
  j["seq"] = v.seq;
  Json parts = Json::array();
  for (const auto& p : v.parts) {
    Json pj;
    pj["index"] = p.index;
    pj["kind"] = p.kind;
    if (!p.name.empty()) pj["name"] = p.name;
    pj["mime"] = p.mime;
    pj["size"] = p.size;
    parts.push_back(std::move(pj));
  }
  j["parts"] = parts;
  return j;
}

std::string SequenceTag(uint64_t seq) { return "\"" + std::to_string(seq) + "\""; }

bool MatchesTag(std::string_view value, const std::string& tag, bool has_parts) {
  while (true) {
    size_t comma = value.find(',');
    std::string_view el = value.substr(0, comma);
    while (!el.empty() && (el.front() == ' ' || el.front() == '\t')) el.remove_prefix(1);
    while (!el.empty() && (el.back() == ' ' || el.back() == '\t')) el.remove_suffix(1);
    if (el == tag || (el == "*" && has_parts)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::string Joined(const server::Request& req, const char* name) {
  std::string out;
  for (const auto& v : req.HeaderValues(name)) out += (out.empty() ? "" : ",") + v;
  return out;
}

class FdStream final : public server::ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { ::close(fd_); }
  Result<size_t> Read(std::span<char> out) override {
    ssize_t n;
    do {
      n = ::read(fd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Error::New(std::string("read: ") + std::strerror(errno)));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

class MemStream final : public server::ByteStream {
 public:
  explicit MemStream(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), data_.size());
    std::memcpy(out.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// Views are built here; a Failure travels beside them.
struct ViewResult {
  View view;
  Failure failure;
};

Failure ContextFailure(const runtime::Context& ctx) {
  return BackendFailure(ctx.Err().value_or(Error::Of(runtime::kCanceled)));
}

template <class Slot>
ViewResult SystemView(Backend& backend, EventState& events, Slot& slot, const runtime::Context& ctx) {
  ViewResult r;
  if (!slot.Acquire(ctx)) return {{}, ContextFailure(ctx)};
  struct Release {
    Slot& s;
    ~Release() { s.Release(); }
  } release{slot};
  if (!backend.ExternalSystemAvailable()) return {{}, {503, "clipboard_unavailable"}};
  auto snap = backend.ExternalSystemSnapshot(ctx);
  if (!snap) {
    Failure f = BackendFailure(snap.error());
    if (f.status == 503 || !backend.ExternalSystemAvailable()) f = {503, "clipboard_unavailable"};
    return {{}, f};
  }
  View& v = r.view;
  v.source = "system";
  cryptoutil::Sha256Stream digest;
  HashString(digest, snap->copy_id);
  int index = 0;
  for (const auto& p : snap->parts) {
    if (p.format != "text/plain" && p.format != "image/png" && p.format != "text/html") continue;
    v.parts.push_back({index, "representation", "", p.format, static_cast<int64_t>(p.data.size())});
    v.data[index] = std::string(p.data.begin(), p.data.end());
    HashString(digest, "representation");
    HashString(digest, p.format);
    digest.Update(std::to_string(p.data.size()) + ":");
    digest.Update(std::span<const uint8_t>(p.data));
    ++index;
  }
  std::vector<FileId> ids;
  for (const auto& f : snap->files) {
    if (ctx.Done()) break;
    if (f.directory || !f.path.starts_with("/")) continue;
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    v.parts.push_back(ViewPart(index, "file", "", f.name, st.st_size));
    v.files[index] = {f.path, st};
    ids.push_back({st.st_dev, st.st_ino});
    HashString(digest, "file");
    HashString(digest, f.path);
    HashString(digest, f.name);
    digest.Update(std::to_string(st.st_size) + ":");
    digest.Update(std::to_string(MtimeNs(st)) + ":");
    ++index;
  }
  if (ctx.Done()) return {{}, ContextFailure(ctx)};
  v.seq = events.SystemVersion(ids, digest.Finish());
  return r;
}

ViewResult ReceivedView(Backend& backend, EventState& events, const runtime::Context& ctx,
                        const std::string& ref) {
  ViewResult r;
  r.view.source = "received";
  auto list = backend.Received(ctx);
  if (!list) return {{}, BackendFailure(list.error())};
  for (const auto& e : *list) {
    if (!SafeRef(e.receipt_id) || (!ref.empty() && e.receipt_id != ref)) continue;
    r.view.ref = e.receipt_id;
    r.view.seq = events.ReceiptSeq(e.receipt_id);
    int j = 0;
    for (const auto& p : e.content.parts) {
      if (p.mime != "application/vnd.kivo.directory+json" &&
          p.mime != "application/vnd.kivo.directory-reference") {
        r.view.parts.push_back(ViewPart(j, p.kind, p.mime, p.name, p.size));
      }
      ++j;
    }
    break;
  }
  return r;
}

}  // namespace

// The view the request asks for (query "source" and "ref").
template <class Slot>
static ViewResult RequestClipboard(Backend& backend, EventState& events, Slot& slot,
                                   const server::Request& req) {
  std::string source = req.QueryValue("source");
  std::string ref = req.QueryValue("ref");
  if (source == "auto") source = backend.ExternalSystemAvailable() ? "system" : "received";
  if (source.empty()) source = "system";
  if (source != "system" && source != "received") return {{}, {400, "invalid_argument"}};
  if (!ref.empty() && (source != "received" || !SafeRef(ref))) return {{}, {400, "invalid_argument"}};
  if (source == "system") return SystemView(backend, events, slot, req.ctx);
  return ReceivedView(backend, events, req.ctx, ref);
}

// Sends one part; `attachment` adds Content-Disposition.
static void SendPart(Backend& backend, server::Request& req, server::ResponseWriter& w,
                     bool attachment, const View& v, const PartView& part) {
  std::unique_ptr<server::ByteStream> body;
  if (v.source == "received") {
    auto c = backend.ReceivedContent(req.ctx, v.ref, part.index);
    if (!c) return FailWith(w, BackendFailure(c.error()));
    body = std::move(c->stream);
  } else if (part.kind == "representation") {
    body = std::make_unique<MemStream>(v.data.at(part.index));
  } else {
    // Only a file listed in this view, still the very file that was
    // described: same device, inode, size and modification time.
    const SystemFile& f = v.files.at(part.index);
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != f.st.st_dev || st.st_ino != f.st.st_ino ||
        st.st_size != f.st.st_size || MtimeNs(st) != MtimeNs(f.st)) {
      if (fd >= 0) ::close(fd);
      return FailWith(w, 409, "clipboard_changed");
    }
    body = std::make_unique<FdStream>(fd);
  }
  w.headers().set("Content-Type", part.mime);
  if (attachment) w.headers().set("Content-Disposition", AttachmentDisposition(part.name));
  if (!w.StartStream(200, static_cast<uint64_t>(part.size))) return;
  std::vector<char> buf(64 << 10);
  int64_t left = part.size;
  while (left > 0) {
    auto n = body->Read(std::span<char>(buf.data(), std::min<int64_t>(left, buf.size())));
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n))) break;
    left -= static_cast<int64_t>(*n);
  }
  if (left != 0) w.CloseAfter();
  w.Finish({});
}

bool Handler::SystemReadSlot::Acquire(const runtime::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    base::MutexLock l(mu);
    cv.SignalAll();
  });
  base::MutexLock l(mu);
  while (busy && !ctx.Done()) cv.Wait(mu);
  if (busy) return false;
  busy = true;
  return true;
}

void Handler::SystemReadSlot::Release() {
  base::MutexLock l(mu);
  busy = false;
  cv.SignalAll();
}

void Handler::ReadClipboard(server::Request& req, server::ResponseWriter& w) {
  ViewResult r = RequestClipboard(backend_, events_, system_reads_, req);
  if (r.failure) return FailWith(w, r.failure);
  const View& v = r.view;
  if (v.source == "system") w.headers().set("ETag", SequenceTag(v.seq));
  if (v.parts.empty()) return void(w.Send(204, ""));
  std::string pick = Negotiate(Joined(req, "Accept"), v.parts);
  if (pick.empty()) return FailWith(w, 406, "not_acceptable");
  if (pick == "application/json") {
    w.headers().set("Content-Type", "application/json");
    return void(w.Send(200, ViewJson(v).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"));
  }
  for (const auto& p : v.parts) {
    if (p.kind == "representation" && p.mime == pick) return SendPart(backend_, req, w, false, v, p);
  }
  FailWith(w, 406, "not_acceptable");
}

void Handler::ReadPart(server::Request& req, server::ResponseWriter& w, const std::string& index) {
  int n = -1;
  auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
  if (ec != std::errc() || end != index.data() + index.size() || n < 0 ||
      std::to_string(n) != index) {
    return FailWith(w, 404, "not_found");
  }
  ViewResult r = RequestClipboard(backend_, events_, system_reads_, req);
  if (r.failure) return FailWith(w, r.failure);
  const View& v = r.view;
  if (v.source == "system") {
    std::string tag = SequenceTag(v.seq);
    std::string match = Joined(req, "If-Match");
    if (!match.empty() && !MatchesTag(match, tag, !v.parts.empty())) {
      return FailWith(w, 409, "clipboard_changed");
    }
    w.headers().set("ETag", tag);
  }
  if (v.parts.empty()) return void(w.Send(204, ""));
  for (const auto& p : v.parts) {
    if (p.index == n) return SendPart(backend_, req, w, true, v, p);
  }
  FailWith(w, 404, "not_found");
}

}  // namespace kivo::extapi
