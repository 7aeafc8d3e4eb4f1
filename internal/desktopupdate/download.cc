/*
 * Downloads the chosen archive into a stage and hands it on only after verification. Source::Open
 * checks the request against the current choice and the running version, then gives StageVerified
 * a callback that runs DownloadArchive. That makes up to three FetchArchive attempts under one
 * deadline, and the shared ArchiveStage carries the bytes received from one attempt to the next,
 * so a retry can resume. Each attempt reports whether its failure is worth retrying and whether a
 * mirror was involved, which decides between waiting, switching to the fallback URL and giving up.
 */
#include <charconv>

#include "internal/desktopupdate/source.h"
#include "internal/desktopupdate/http.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopupdate {
namespace {

constexpr ErrorKind kNotSelected{"update archive was not selected"};

// Outcome of one exchange; an empty err means the stage is full. mirror is independent of
// retryable: a mirror's permanent failure can still lead to the fallback URL.
struct Attempt {
  std::optional<Error> err;
  bool retryable = false;
  bool mirror = false;
};

// A missing, negative, overflowing or partly numeric value ("12x") gives nullopt, and callers then
// skip their length check; the stage's own limit still holds.
std::optional<int64_t> ContentLength(const HttpHeaders& h) {
  const std::string* v = h.Find("Content-Length");
  if (v == nullptr || v->empty()) return std::nullopt;
  int64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

Error HttpStatus(int code) { return Error::New("update HTTP status " + std::to_string(code)); }

Attempt FetchArchive(const runtime::Context& ctx, ArchiveStage& stage, const std::string& url,
                     const TransferOptions& o) {
  runtime::Clock& clock = o.clock != nullptr ? *o.clock : runtime::SystemClock();
  auto [actx, cancel] = runtime::Context::WithCancel(ctx);
  // Cancels this attempt alone when nothing arrives for o.idle. It runs from before the connection
  // is made and is restarted by the response and by each piece of body.
  auto idle = clock.AfterFunc(o.idle, cancel);
  struct Stop {
    std::shared_ptr<runtime::Timer> t;
    runtime::CancelFunc c;
    ~Stop() {
      t->Stop();
      c();
    }
  } stop{idle, cancel};

  Attempt out;
  bool refused = false;
  std::optional<Attempt> decided;  // set by the response checks
  HttpExchange ex;
  ex.url = url;
  // Identity encoding keeps the bytes on the wire equal to the archive's bytes, on which the size
  // limit and the resume offset depend.
  ex.headers = {"User-Agent: Kivoria/" + o.program_version, "Accept-Encoding: identity"};
  if (stage.size() > 0) ex.headers.push_back("Range: bytes=" + std::to_string(stage.size()) + "-");
  ex.on_redirect = [&](int followed, const HttpHeaders& h, const std::string& next) -> Status {
    // Only the first redirect, the answer to the URL itself, may mark the transfer as going
    // through a mirror.
    if (followed == 0) {
      const std::string* marker = h.Find("X-Kivo-Release-Source");
      if (marker != nullptr && *marker == "mirror") out.mirror = true;
    }
    auto st = CheckUpdateRedirect(next, followed);
    if (!st) refused = true;
    return st;
  };
  // Records the verdict before failing the callback, so that the reason found here wins over
  // whatever error Perform returns.
  auto decide = [&](Error e, bool retryable) -> Status {
    decided = Attempt{e, retryable, out.mirror};
    return Fail(e);
  };
  ex.on_response = [&](int status, const HttpHeaders& h) -> Status {
    idle->Reset(o.idle);
    if (status == 200 || status == 206) {
      const std::string* enc = h.Find("Content-Encoding");
      if (enc != nullptr && !textutil::EqualFoldAscii(*enc, "identity")) {
        return decide(Error::New("invalid update archive encoding"), false);
      }
    }
    if (status == 200) {
      // A 200 carries the archive from its first byte even if a range was asked for, so bytes kept
      // from an earlier attempt must go or the two would be joined.
      if (auto st = stage.Reset(); !st) return decide(st.error(), false);
    } else if (status == 206) {
      // With 400 of 1000 bytes staged, only "bytes 400-999/1000" is accepted, and a
      // Content-Length, if present, must be 600. A 206 with an empty stage is refused, as no range
      // was requested.
      std::string want = "bytes " + std::to_string(stage.size()) + "-" + std::to_string(stage.limit() - 1) + "/" +
                         std::to_string(stage.limit());
      const std::string* got = h.Find("Content-Range");
      auto len = ContentLength(h);
      if (stage.size() == 0 || got == nullptr || !textutil::EqualFoldAscii(*got, want) ||
          (len && *len != stage.limit() - stage.size())) {
        return decide(Error::New("invalid update archive range"), false);
      }
    } else {
      bool transient = status == 408 || status == 429 || status >= 500;
      return decide(HttpStatus(status), transient);
    }
    // Refuses an oversized body before reading it. After a 200 the stage is empty, so the whole
    // limit is available.
    if (auto len = ContentLength(h); len && *len > stage.limit() - stage.size()) {
      return decide(Error::Of(kVerificationFailed), false);
    }
    return Ok();
  };
  ex.on_body = [&](std::string_view b) -> Status {
    idle->Reset(o.idle);
    // The stage refuses bytes beyond the archive's size.
    auto n = stage.Write(std::span<const char>(b.data(), b.size()));
    if (!n) return decide(n.error(), false);
    return Ok();
  };
  ex.cancelled = [&] { return actx.Done(); };
  auto st = Perform(ex);
  if (decided) return *decided;
  if (!st) {
    // mirror is false here, so a refused redirect ends the download with neither a retry nor the
    // fallback.
    if (refused) return Attempt{Error::Of(kUnsafeRedirect), false, false};
    // Connection lost, the idle timer fired, or the body ended early.
    return Attempt{Error::Of(kTransferInterrupted), true, out.mirror};
  }
  // A body sent without a length can end early and still look complete to Perform; the stage's
  // size shows it.
  if (stage.size() < stage.limit()) return Attempt{Error::Of(kTransferInterrupted), true, out.mirror};
  return out;
}

Status DownloadArchive(const runtime::Context& ctx, ArchiveStage& stage, const std::string& url,
                       const std::string& fallback, const TransferOptions& o) {
  if (!AllowedURL(url)) return Fail(Error::New("update URL must use HTTPS"));
  runtime::Clock* clock = o.clock != nullptr ? o.clock : &runtime::SystemClock();
  // One deadline spans all attempts and the waits between them.
  auto [dctx, cancel] = runtime::Context::WithTimeout(ctx, o.download_deadline, clock);
  struct Done {
    runtime::CancelFunc c;
    ~Done() { c(); }
  } done{cancel};
  std::string current = url;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Attempt a = FetchArchive(dctx, stage, current, o);
    // Tested before the attempt's own result, so a cancelled or expired download reports that
    // rather than "interrupted".
    if (dctx.Done()) return Fail(*dctx.Err());
    if (!a.err) return Ok();
    if (attempt == 2) return Fail(*a.err);
    // Moves to the fallback at once, without a wait, and starts from zero so that bytes from two
    // sources are never mixed. Once current is the fallback this can't apply again.
    if (a.mirror && !fallback.empty() && fallback != current) {
      if (auto st = stage.Reset(); !st) return st;
      current = fallback;
      continue;
    }
    if (!a.retryable) return Fail(*a.err);
    // A connection can fail after the last byte arrived. Resuming would then ask for a range
    // starting past the end, so the next attempt starts over.
    if (stage.size() >= stage.limit()) {
      if (auto st = stage.Reset(); !st) return st;
    }
    // Waits retry_wait after the first failure and twice that after the second. Deriving from dctx
    // lets cancellation or the deadline cut the wait short.
    auto [wctx, wcancel] = runtime::Context::WithTimeout(dctx, o.retry_wait * (1 << attempt), clock);
    wctx.Wait();
    wcancel();
    if (dctx.Done()) return Fail(*dctx.Err());
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<TemporaryFile>> Source::Open(const runtime::Context& ctx, const std::string& url) {
  // Works on one local Choice throughout, so the size, digest, version and build checked all
  // belong to the same release.
  Choice c = Current();
  if (url != c.selected.download_url || c.selected.size <= 0) return Fail(kNotSelected);
  // Whatever the road that offered this archive, an update never goes back
  // to the running version or an older one.
  if (auto running = ParseNumberedVersion(current_version)) {
    auto offered = ParseNumberedVersion(c.version + "-build." + std::to_string(c.build));
    if (!offered || *offered <= *running) return Fail(kNotNewer);
  }
  std::string fallback = OriginFallback(url, base, release_origin, c.version, c.build);
  auto file = StageVerified(
      key, [&](ArchiveStage& stage) { return DownloadArchive(ctx, stage, url, fallback, options); }, c.selected,
      options.temp_root);
  if (!file) return Fail(file.error());
  // The signature covers the bytes but not which release they are; this ties them to the chosen
  // version, build and target. On failure the unique_ptr drops the staged file.
  if (auto st = CheckReleaseIdentity(**file, c.version, c.build, target); !st) return Fail(st.error());
  return std::move(*file);
}

}  // namespace kivo::desktopupdate
