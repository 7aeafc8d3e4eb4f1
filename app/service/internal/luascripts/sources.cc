/*
 * Fetches commits and archives for plug-ins from GitHub, trying a configured mirror first and
 * going direct when the mirror cannot serve. ResolveCommit and DownloadSource go through Fetch or
 * FetchFile into FetchVia, which picks the address and calls Get. Get follows redirects itself, so
 * that a policy can judge each target before it is contacted. A body is cut at one byte over its
 * limit, so a consumer has to check the size. A consumer can run twice, once for the mirror and
 * once direct, and must be able to start over.
 */
#include "app/service/internal/luascripts/sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/service/internal/luascripts/http_get.h"
#include "app/service/internal/luascripts/manifest.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/httpcurl/exchange.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::luascripts {
namespace {

using namespace std::chrono_literals;

// The most time the mirror gets; MirrorInstallDeadline shortens it when the caller's own deadline
// is near.
constexpr auto kMirrorBudget = 45s;
constexpr int kMaxRequests = 5;  // one request and four redirects

// A failure while a body was being read (anything but its normal end).
inline constexpr ErrorKind kBodyRead{"response body interrupted"};
// No HTTP status at all.
inline constexpr ErrorKind kTransport{"GitHub request failed"};

// The characters a URL may carry unescaped. The ranges are written out, so the result does not
// depend on the locale.
bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // A percent sign without two hex digits after it is copied as it stands: %2F becomes a slash,
    // while %2 and %zz stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The port is kept only when the URL names one. The mirror's own host and its redirect targets
// both take this form before they are compared.
std::string HostOf(const urlparse::Url& u) { return u.has_port ? u.host + ":" + u.port : u.host; }

bool Loopback(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace

Response Get(const runtime::Context& ctx, std::string url, size_t limit, const std::vector<std::string>& headers,
             const RedirectPolicy& policy, const RequestShape& shape, const BodySink& sink) {
  // Either error is set or the body is complete as far as the limit allows. With a sink, body
  // stays empty and pieces may already have been handed over when an error comes back.
  Response out;
  // Fixed once before the loop, so redirects use up the same time instead of each getting a new
  // allowance.
  const auto deadline = std::chrono::steady_clock::now() + shape.timeout;
  for (int request = 1;; ++request) {
    httpcurl::Request req;
    req.url = url;
    req.header_lines = headers;
    req.header_lines.push_back("User-Agent: " + shape.user_agent);
    httpcurl::Options opts;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Earlier requests may have used up the time; the remainder is then raised to 1 ms so that the
    // timeout stays positive.
    opts.timeout = std::max(std::chrono::milliseconds(1), left);
    // Declared inside the loop, so the count and the body start afresh after a redirect.
    size_t taken = 0;
    bool refused_length = false;
    std::string body;
    std::optional<Error> sink_error;
    opts.body_sink = [&](const httpcurl::BodyPiece& p) -> bool {
      if (p.status != 200) return false;  // a redirect's or refusal's body is never read
      // A declared length over the limit is refused before a byte is taken. It ends below as a
      // rejected response, even though the status is 200.
      if (taken == 0 && p.declared_length >= 0 && static_cast<uint64_t>(p.declared_length) > limit) {
        refused_length = true;
        return false;
      }
      // The callback asks for more only while taken is at most limit, so the subtraction cannot
      // wrap. With a limit of 10, 8 bytes taken and a piece of 5, 3 bytes pass and taken ends at
      // 11.
      const std::string_view piece = p.data.substr(0, std::min(limit + 1 - taken, p.data.size()));
      if (sink) {
        if (auto st = sink(piece); !st) {
          // The callback can only answer yes or no, so the sink's error is kept here and returned
          // after the transfer.
          sink_error = st.error();
          return false;
        }
      } else {
        body.append(piece);
      }
      taken += piece.size();
      // The consumer sees limit + 1 bytes and knows the body was too long.
      return taken <= limit;
    };
    const httpcurl::Outcome r = httpcurl::Perform(ctx, req, opts);
    if (r.failure == httpcurl::Failure::kStart) {
      out.error = Error::New("invalid GitHub request");
      return out;
    }
    out.status = r.status;
    if (r.status == 0) {
      // The end of the caller's context takes precedence, so a cancelled call is not reported as a
      // network failure.
      out.error = ctx.Err() ? *ctx.Err() : Error::Of(kTransport);
      return out;
    }
    // A 3xx answer without a target falls through and is rejected by its status below.
    if (r.status >= 300 && r.status < 400 && !r.redirect_url.empty()) {
      auto to = urlparse::Parse(r.redirect_url);
      if (request >= kMaxRequests || !to) {
        // Reached when the fifth request is redirected again or the target does not parse. The
        // policy gets an empty URL just for its refusal text, which differs between the mirror and
        // GitHub.
        out.error = policy(urlparse::Url{}).value_or(Error::New("unexpected GitHub redirect"));
        return out;
      }
      // Runs before url is replaced, so a refused target is not contacted.
      if (auto refused = policy(*to)) {
        out.error = *refused;
        return out;
      }
      url = r.redirect_url;
      continue;
    }
    // Status, declared length and sink error are tested before the transfer's own failure. In
    // those cases the callback stopped the transfer itself, and the cause says more than an
    // interrupted body.
    if (r.status != 200 || refused_length) {
      out.error = r.status == 404 ? Error::Of(kGitHubNotFound)
                                  : Error::New(fmt::format("GitHub response rejected (HTTP {})", r.status));
      return out;
    }
    if (sink_error) {
      out.error = *sink_error;
      return out;
    }
    if (r.failure != httpcurl::Failure::kNone) {
      out.error = ctx.Err() ? *ctx.Err() : Error::Of(kBodyRead);
      return out;
    }
    out.body = std::move(body);
    out.size = taken;
    return out;
  }
}

namespace {

// Hosts are compared whole, so a subdomain of a listed host does not pass unless it is listed too.
bool GitHubHost(std::string_view host) {
  return host == kGitHubWebHost || host == kGitHubAPIHost || host == kGitHubArchiveHost ||
         host == kGitHubReleaseHost || host == kGitHubObjectHost;
}

std::optional<Error> DirectPolicy(const urlparse::Url& to) {
  const Error refused = Error::New("unexpected GitHub redirect");
  if (to.scheme != "https" || to.has_userinfo || to.has_port || !GitHubHost(to.host)) return refused;
  return std::nullopt;
}

// The policy holds its own copy of the mirror. Redirects must keep the scheme, host and port, so a
// mirror that redirects to GitHub itself is refused.
RedirectPolicy MirrorPolicy(const MirrorURL& m) {
  return [m](const urlparse::Url& to) -> std::optional<Error> {
    const Error refused = Error::New("unexpected mirror redirect");
    if (to.scheme != m.scheme || to.has_userinfo || !textutil::EqualFoldAscii(HostOf(to), m.host)) return refused;
    return std::nullopt;
  };
}

// The mirror's address for a GitHub URL, when the mirror serves it.
std::optional<std::string> MirrorTarget(const GitHubRepo& repo, const std::string& url) {
  if (!repo.mirror) return std::nullopt;
  auto u = urlparse::Parse(url);
  if (!u || u->scheme != "https") return std::nullopt;
  const std::string host = textutil::ToLower(u->host);
  // Only these three hosts are requested through the mirror; without a target FetchVia goes
  // direct.
  if (host != kGitHubAPIHost && host != kGitHubArchiveHost && host != kGitHubWebHost) return std::nullopt;
  std::string path;
  // The path is stored unescaped, so it is escaped again here, with slashes left as separators.
  for (char c : repo.mirror->path) {
    path += (Unreserved(c) || c == '/') ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  // With a mirror path of /gh the result is the mirror's host, /gh, the GitHub host and then the
  // original path. Only that path is carried over, not a query.
  return repo.mirror->scheme + "://" + repo.mirror->host + path + "/" + host + u->path;
}

// One value for the whole process and without a lock, so it has to be set before fetches run on
// other threads.
std::function<std::string(const std::string&)>& DirectRewrite() {
  static std::function<std::string(const std::string&)> rewrite;
  return rewrite;
}

// Decides whether a failed mirror attempt falls back to GitHub. No answer, 404, 429, a server
// error or a broken body do. A 403, a refused redirect or a consumer that rejects a complete body
// end the fetch.
bool Retryable(const Response& r, const runtime::Context& mctx, const Error& e) {
  if (r.status == 0 || r.status == 404 || r.status == 429 || r.status >= 500) return true;
  if (e.Is(kBodyRead)) return true;
  // Covers a consumer that ran out of the mirror's time. The error must be that context's own, so
  // an unrelated one is not retried.
  return mctx.Done() && mctx.Err() && e.Is(*mctx.Err());
}

}  // namespace

void SetDirectRewriteForTest(std::function<std::string(const std::string&)> rewrite) {
  // An empty function switches the rewrite off, since FetchVia tests it before calling.
  DirectRewrite() = std::move(rewrite);
}

std::string EscapeSegment(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A slash is escaped as well, so the ref feature/x becomes feature%2Fx and stays one path
    // segment. The cast keeps bytes above 0x7F from being formatted as negative numbers.
    out += Unreserved(c) ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// Reduces the accepted spellings of a repository to one lower-case path: /Acme/Clip.git and
// /acme/clip both give /acme/clip.
Result<GitHubRepo> OpenGitHub(std::string_view url) {
  const Error expected = Error::New("expected a public GitHub repository URL");
  auto u = urlparse::Parse(url);
  // A percent sign is refused outright, so an escaped character cannot slip past the pattern
  // below.
  if (!u || u->scheme != "https" || !textutil::EqualFoldAscii(u->host, kGitHubWebHost) || u->has_port ||
      u->has_userinfo || u->has_query || u->has_fragment || u->path.find('%') != std::string::npos) {
    return Fail(expected);
  }
  // ^/[A-Za-z0-9-]+/[A-Za-z0-9_.-]+$
  const std::string& p = u->path;
  // The slash between owner and name, at 5 in /acme/clip. A value of 1 means an empty owner, and
  // one at the end an empty name. A third slash is caught by name_ok.
  const auto second = p.size() > 1 ? p.find('/', 1) : std::string::npos;
  if (p.empty() || p[0] != '/' || second == std::string::npos || second == 1 || second + 1 >= p.size()) {
    return Fail(expected);
  }
  auto owner_ok = std::all_of(p.begin() + 1, p.begin() + second, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
  auto name_ok = std::all_of(p.begin() + second + 1, p.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
  if (!owner_ok || !name_ok) return Fail(expected);
  std::string path = p;
  if (path.ends_with(".git")) path.resize(path.size() - 4);
  path = textutil::ToLower(path);
  const std::string name = path.substr(path.rfind('/') + 1);
  // Checked after the suffix is cut, because that can create these names: .git leaves nothing, and
  // ...git leaves two dots.
  if (name.empty() || name == "." || name == "..") return Fail(Error::New("invalid GitHub repository name"));
  GitHubRepo repo;
  repo.path = path;
  repo.canonical = std::string("https://") + kGitHubWebHost + path;
  return repo;
}

Result<std::optional<MirrorURL>> ParseMirrorURL(std::string_view text) {
  const std::string_view t = textutil::TrimSpace(text);
  const std::string lower = textutil::ToLower(t);
  // Success without a value means that no mirror is wanted, which callers must tell apart from an
  // error.
  if (t.empty() || lower == "off" || lower == "none") return std::optional<MirrorURL>();
  const Error invalid = Error::New("invalid plugin mirror URL");
  // The explicit length of 5 brings the NUL into the set; built from the plain literal, the view
  // would end before it.
  if (t.size() > 256 || t.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) {
    return Fail(invalid);
  }
  auto u = urlparse::Parse(t);
  if (!u || u->host.empty() || u->has_userinfo || u->has_query || u->has_fragment) return Fail(invalid);
  // Plain http is accepted only for a mirror on this machine.
  if (!(u->scheme == "https" || (u->scheme == "http" && Loopback(u->Hostname())))) {
    return Fail(Error::New("plugin mirror URL must use https"));
  }
  MirrorURL m;
  m.scheme = u->scheme;
  m.host = HostOf(*u);
  // Trailing slashes are cut because MirrorTarget adds its own: /gh/ is stored as /gh, and a lone
  // slash as an empty path.
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  m.path = Unescape(path);
  return std::optional<MirrorURL>(std::move(m));
}

Result<std::optional<MirrorURL>> ResolveMirrorURL(std::string_view setting) {
  // A variable that is set but empty still overrides the setting and turns the mirror off.
  if (const char* env = std::getenv("KIVO_PLUGIN_MIRROR_URL")) return ParseMirrorURL(env);
  return ParseMirrorURL(setting);
}

runtime::TimePoint MirrorInstallDeadline(const runtime::Context& ctx, runtime::TimePoint now) {
  auto d = ctx.Deadline();
  if (!d) return now + kMirrorBudget;
  // Leaves at least half of the remaining time for the direct attempt: 60 s left gives the mirror
  // 30 s, 200 s gives it the full 45 s. If the deadline has passed, the result lies before now and
  // FetchVia skips the mirror.
  const auto half = (*d - now) / 2;
  return now + std::min<runtime::Duration>(kMirrorBudget, half);
}

namespace {

// One fetch with the mirror and fall-back rules. Each attempt first calls
// `reset` (a download starts its file over), hands the body to `sink` (or
// keeps it in the response without one), then `consume`s the response.
Status FetchVia(const runtime::Context& ctx, const GitHubRepo& repo, const std::string& url, size_t limit,
                const std::function<Status()>& reset, const BodySink& sink,
                const std::function<Status(const runtime::Context&, Response&)>& consume) {
  // The deadline belongs to the repository, not to one fetch, so once a slow mirror has used it
  // up, later fetches go direct at once.
  if (auto target = MirrorTarget(repo, url); target && ctx.clock().Now() < repo.mirror_deadline) {
    auto [mctx, cancel] = runtime::Context::WithDeadline(ctx, repo.mirror_deadline);
    std::optional<Error> err;
    Response r;
    if (auto st = reset(); !st) err = st.error();
    if (!err) {
      r = Get(mctx, *target, limit, {}, MirrorPolicy(*repo.mirror), {}, sink);
      err = r.error;
    }
    if (!err) {
      if (auto st = consume(mctx, r); !st) err = st.error();
    }
    // Decided before cancel, because cancelling ends mctx and Retryable looks at its state.
    const bool retry = err && Retryable(r, mctx, *err);
    cancel();
    // Once the caller's context has ended, that is the result, even if the mirror attempt
    // succeeded.
    if (auto e = ctx.Err()) return Fail(*e);
    if (!err) return Ok();
    if (!retry) return Fail(*err);
  }
  if (auto e = ctx.Err()) return Fail(*e);
  // Throws away what the mirror attempt wrote, so its bytes do not end up in front of the direct
  // body.
  if (auto st = reset(); !st) return st;
  const std::string direct = DirectRewrite() ? DirectRewrite()(url) : url;
  Response r = Get(ctx, direct, limit, {"Accept: application/vnd.github+json"}, DirectPolicy, {}, sink);
  if (auto e = ctx.Err()) return Fail(*e);
  if (r.error) {
    if (r.error->Is(kBodyRead)) return Fail(Error::New("GitHub response body interrupted"));
    return Fail(*r.error);
  }
  return consume(ctx, r);
}

// The file a download is written to, one attempt at a time.
class DownloadFile {
 public:
  explicit DownloadFile(std::string path) : path_(std::move(path)) {}
  ~DownloadFile() { (void)Close(); }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Starts the file over, empty (0600, never through a link).
  Status Reset() {
    if (auto st = Close(); !st) return st;
    fd_ = fsutil::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return Fail(fsutil::ErrnoError("create " + path_, errno));
    size_ = 0;
    // A new hash for each attempt, so the digest covers only the bytes now in the file. Write
    // relies on it, so Reset has to come first.
    hash_ = std::make_unique<cryptoutil::Sha256Stream>();
    return Ok();
  }
  Status Write(std::string_view piece) {
    for (size_t off = 0; off < piece.size();) {
      const ssize_t w = ::write(fd_.get(), piece.data() + off, piece.size() - off);
      // An interrupted write is repeated, and a short one goes on from where it stopped.
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(fsutil::ErrnoError("write " + path_, errno));
      off += static_cast<size_t>(w);
    }
    // Runs once the whole piece is written, so digest and size leave out a piece that failed.
    hash_->Update(piece);
    size_ += piece.size();
    return Ok();
  }
  // Ends the writing; the file is whole once this succeeds.
  Status Close() {
    if (!fd_) return Ok();
    // release gives up the descriptor before the result is known, so it is not closed a second
    // time after a failure.
    if (::close(fd_.release()) != 0) return Fail(fsutil::ErrnoError("close " + path_, errno));
    return Ok();
  }
  Downloaded Finished() {
    const auto d = hash_->Finish();
    return Downloaded{path_, size_, encoding::HexEncode(std::span<const uint8_t>(d.data(), d.size()))};
  }

 private:
  std::string path_;
  fsutil::UniqueFd fd_;
  uint64_t size_ = 0;
  std::unique_ptr<cryptoutil::Sha256Stream> hash_;
};

}  // namespace

// Keeps the body in memory. There is nothing to reset, since each attempt fills a Response of its
// own.
Status Fetch(const runtime::Context& ctx, const GitHubRepo& repo, const std::string& url, size_t limit,
             const Consumer& consumer) {
  return FetchVia(
      ctx, repo, url, limit, [] { return Status(Ok()); }, nullptr,
      [&](const runtime::Context& c, Response& r) { return consumer(c, r.body); });
}

Status FetchFile(const runtime::Context& ctx, const GitHubRepo& repo, const std::string& url, size_t limit,
                 const std::string& file, const FileConsumer& consumer) {
  DownloadFile out(file);
  // Unlinks the file on every return, so the consumer must be done with it, or have moved it,
  // before it returns.
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{file};
  return FetchVia(
      ctx, repo, url, limit, [&] { return out.Reset(); }, [&](std::string_view piece) { return out.Write(piece); },
      [&](const runtime::Context& c, Response&) -> Status {
        // Closing first lets a late write error surface before the file is handed on.
        if (auto st = out.Close(); !st) return st;
        return consumer(c, out.Finished());
      });
}

Result<std::string> ResolveCommit(const runtime::Context& ctx, const GitHubRepo& repo, std::string_view ref) {
  if (ref.empty()) ref = "HEAD";
  // The dot names are refused because EscapeSegment leaves dots alone, and as path segments they
  // would change the URL's meaning.
  if (ref.size() > 256 || ref.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos ||
      ref == "." || ref == "..") {
    return Fail(Error::New("invalid GitHub ref"));
  }
  // A full commit hash is returned without a request, so whether it exists is not checked here.
  if (Hex40(ref)) return std::string(ref);
  const std::string url =
      std::string("https://") + kGitHubAPIHost + "/repos" + repo.path + "/commits/" + EscapeSegment(ref);
  std::string commit;
  auto st = Fetch(ctx, repo, url, kRefLookupLimit, [&](const runtime::Context&, std::string_view body) -> Status {
    const Error invalid = Error::New("invalid GitHub commit response");
    // The body may arrive with one byte more than the limit, which marks it as too long.
    if (body.size() > kRefLookupLimit) return Fail(invalid);
    auto doc = jsonutil::ParseStrict(body, {kRefLookupLimit, 64});
    if (!doc || !doc->is_object()) return Fail(invalid);
    for (const auto& [k, v] : doc->items()) {
      // A sha member whose value is not a 40-digit hash is passed over, and the search goes on.
      if (textutil::EqualFoldAscii(k, "sha") && v.is_string() && Hex40(v.get<std::string>())) {
        commit = v.get<std::string>();
        return Ok();
      }
    }
    return Fail(invalid);
  });
  if (!st) {
    // The cause stays attached, so the underlying error is not reduced to text.
    return Fail(Error::New("could not resolve GitHub ref: " + st.error().Text()).WithCause(st.error()));
  }
  return commit;
}

Status DownloadSource(const runtime::Context& ctx, const GitHubRepo& repo, const std::string& commit,
                      const std::string& dest) {
  const std::string url = std::string("https://") + kGitHubArchiveHost + repo.path + "/tar.gz/" + commit;
  // The archive and the unpacked tree go beside dest, since rename does not work across file
  // systems. This directory must already exist.
  const std::string parent = std::filesystem::path(dest).parent_path().string();
  const std::string download = parent + "/source-" + cryptoutil::RandHex(8) + ".tar.gz";
  return FetchFile(ctx, repo, url, kArchiveLimit, download,
                   [&](const runtime::Context& c, const Downloaded& body) -> Status {
                     if (body.size > kArchiveLimit) return Fail(Error::New("invalid or oversized plugin archive"));
                     // A new random name on each run, so a second attempt does not meet the
                     // remains of the first.
                     const std::string tmp = parent + "/source-" + cryptoutil::RandHex(8);
                     struct Remove {
                       std::string p;
                       ~Remove() {
                         std::error_code ec;
                         // After a successful rename nothing is left at this path, and remove_all
                         // does nothing.
                         std::filesystem::remove_all(p, ec);
                       }
                     } remove{tmp};
                     if (auto st = ExtractTarGzipFile(c, body.path, tmp, true); !st) return st;
                     if (auto e = c.Err()) return Fail(*e);
                     // dest appears only once the tree is completely unpacked; a failure before
                     // this point leaves it untouched.
                     if (::rename(tmp.c_str(), dest.c_str()) != 0)
                       return Fail(fsutil::ErrnoError("rename " + dest, errno));
                     return Ok();
                   });
}

std::string ReleaseAssetURL(const GitHubRepo& repo, std::string_view release, std::string_view asset) {
  // Both parts are escaped as single segments, so a release named v1/x stays one part of the path.
  return repo.canonical + "/releases/download/" + EscapeSegment(release) + "/" + EscapeSegment(asset);
}

}  // namespace kivo::luascripts
