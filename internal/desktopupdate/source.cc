/*
 * Fetches a channel's release manifest, settles on the single archive that fits this platform, and
 * returns a small JSON description of it for the updater. Manifest builds the URL, downloads
 * through Get, checks the decoded result and records the artifact with its version and build
 * through Choose. Choose and Current share that record under mu_, held just long enough to replace
 * or copy it. OriginFallback stands apart and computes a URL purely from its arguments.
 */
#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal/desktopupdate/source.h"
#include "internal/desktopupdate/http.h"
#include "internal/encoding/encoding.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::desktopupdate {
namespace {


std::string TrimSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string UserAgent(const TransferOptions& o) { return "User-Agent: Kivoria/" + o.program_version; }

Error HttpStatusError(int code) { return Error::New("update HTTP status " + std::to_string(code)); }

// The manifest document: 200 and at most kMaxManifestBytes.
Result<std::string> Get(const runtime::Context& ctx, const std::string& url, const TransferOptions& o) {
  if (!AllowedURL(url)) return Fail(Error::New("update URL must use HTTPS"));
  std::string body;
  bool answered = false;
  HttpExchange ex;
  ex.url = url;
  ex.headers = {UserAgent(o)};
  ex.total_timeout = o.manifest_timeout;
  // The first URL was checked above, but a redirect names a new one that has to pass its own
  // check.
  ex.on_redirect = [](int followed, const HttpHeaders&, const std::string& next) {
    return CheckUpdateRedirect(next, followed);
  };
  ex.on_response = [&](int status, const HttpHeaders&) -> Status {
    if (status != 200) return Fail(HttpStatusError(status));
    answered = true;
    return Ok();
  };
  ex.on_body = [&](std::string_view b) -> Status {
    // Tested before appending, so body never grows past the limit; a chunk that would cross it is
    // refused whole.
    if (body.size() + b.size() > kMaxManifestBytes) return Fail(Error::New("update response exceeds limit"));
    body.append(b);
    return Ok();
  };
  ex.cancelled = [&] { return ctx.Done(); };
  auto st = Perform(ex);
  if (!st) {
    // A cancelled transfer reports the context's own error when there is one, so callers see why
    // it ended.
    if (st.error().Is(runtime::kCanceled) && ctx.Err()) return Fail(*ctx.Err());
    // A body that could not be read to its end counts as one over the limit.
    if (answered && st.error().Is(kTransport)) return Fail(Error::New("update response exceeds limit"));
    return Fail(st.error());
  }
  return body;
}

}  // namespace

void Source::Choose(Artifact artifact, std::string version, uint64_t build) {
  base::MutexLock l(mu_);
  choice_ = Choice{std::move(artifact), std::move(version), build};
}

Source::Choice Source::Current() const {
  base::MutexLock l(mu_);
  return choice_;
}

Result<std::string> Source::Manifest(const runtime::Context& ctx) {
  std::string ch = channel ? channel() : "stable";
  if (ch != "stable" && ch != "alpha") return Fail(Error::New("invalid update channel"));
  std::string url = TrimSlash(base) + "/v1/desktop/" + ch + ".json";
  if (!current_version.empty()) url += "?from=" + encoding::FormEscape(current_version);
  auto body = Get(ctx, url, options);
  if (!body) return Fail(body.error());
  auto m = DecodeReleaseManifest(*body);
  if (!m) return Fail(m.error());
  // Version 2.4.0 with build number 17 gives 2.4.0-build.17; parsing the joined text checks both
  // parts at once and yields the numeric build that Choose stores.
  std::string full = m->version + "-build." + m->build_number;
  auto parsed = ParseNumberedVersion(full);
  if (!parsed || m->product != "desktop") return Fail(Error::New("invalid update identity"));
  std::string format = target.size() >= 7 && target.starts_with("darwin-") ? "app.tar.gz" : "update.tar.gz";
  const Artifact* pick = nullptr;
  int candidates = 0;
  for (const auto& a : m->artifacts) {
    if (a.platform != target || !a.updater) continue;
    ++candidates;
    pick = &a;
  }
  auto unavailable = [] { return Fail(Error::New("update target or format is unavailable")); };
  // Exactly one updater artifact may match the target: none leaves nothing to install, and two
  // would make the pick depend on list order.
  if (candidates != 1) return unavailable();
  auto digest = encoding::HexDecode(pick->sha256);
  if (pick->format != format || pick->size < 1 || pick->size > kMaxArchiveSize || !digest || digest->size() != 32 ||
      !AllowedURL(pick->download_url)) {
    return unavailable();
  }
  // Stored after the checks above, so a rejected manifest leaves the earlier choice in place.
  Choose(*pick, m->version, parsed->build);
  std::string lang = language ? language() : "en";
  nlohmann::ordered_json out;
  out["notes"] = LocalizedNotes(m->notes, lang);
  out["sha256"] = pick->sha256;
  out["signature"] = pick->signature;
  out["size"] = pick->size;
  out["url"] = pick->download_url;
  out["version"] = full;
  // dump throws when a string is not valid UTF-8; that becomes an ordinary error here.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(std::string("encode update manifest: ") + e.what()));
  }
}

std::string OriginFallback(std::string_view url, std::string_view base, std::string_view release_origin,
                           std::string_view version, uint64_t build) {
  auto u = urlparse::Parse(url);
  if (!u || u->has_query || u->has_fragment || u->host.empty()) return "";
  std::string origin = u->scheme + "://" + u->host + (u->has_port ? ":" + u->port : "");
  std::string host = u->Hostname();
  bool loop = (host == "127.0.0.1" || host == "::1") && origin == TrimSlash(base);
  if (!(origin == release_origin && !release_origin.empty()) && !loop) return "";
  // For version 2.4.0 and build 17 the path must begin with /artifacts/desktop/2.4.0/build.17/ and
  // the remainder must be one file name ending in .tar.gz.
  std::string prefix = "/artifacts/desktop/" + std::string(version) + "/build." + std::to_string(build) + "/";
  if (!u->path.starts_with(prefix)) return "";
  std::string_view rest = std::string_view(u->path).substr(prefix.size());
  if (rest.find('/') != std::string_view::npos || rest.find('\\') != std::string_view::npos ||
      !rest.ends_with(".tar.gz")) {
    return "";
  }
  // URLs that already had a query were turned away at the top, so this question mark starts the
  // only one.
  return std::string(url) + "?source=origin";
}

}  // namespace kivo::desktopupdate
