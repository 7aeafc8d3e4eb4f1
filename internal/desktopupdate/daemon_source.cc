/*
 * Chooses an update through the service and then fetches its archive. Manifest asks the service,
 * checks the reply and stores the selection; Open works only for the URL of that selection, so
 * Manifest has to succeed first. The archive comes either from a direct source prepared during
 * Manifest or from the service's stream, which is verified here.
 */
#include <nlohmann/json.hpp>

#include "internal/desktopupdate/daemon_source.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::desktopupdate {
namespace {

constexpr ErrorKind kInvalidSelection{"invalid daemon update selection"};
constexpr ErrorKind kInvalidDirect{"invalid direct update selection"};
constexpr ErrorKind kNotSelected{"update archive was not selected"};

struct ManifestFields {
  std::string version, url, sha256, signature;
  int64_t size = 0;
};

// Gives nothing for text that is not a strict JSON object or has a field of the wrong type.
// Whether the values make sense is left to the caller.
std::optional<ManifestFields> ReadManifest(std::string_view text) {
  auto doc = jsonutil::ParseStrict(text, {.max_bytes = kMaxManifestBytes, .max_depth = 16});
  if (!doc || !doc->is_object()) return std::nullopt;
  ManifestFields f;
  if (!jsonutil::OptionalString(*doc, "version", f.version) || !jsonutil::OptionalString(*doc, "url", f.url) ||
      !jsonutil::OptionalString(*doc, "sha256", f.sha256) ||
      !jsonutil::OptionalString(*doc, "signature", f.signature) || !jsonutil::OptionalInt(*doc, "size", f.size)) {
    return std::nullopt;
  }
  return f;
}

// Refuses a version that is not newer than the running one; a running
// version that does not parse leaves nothing to compare with.
Status NewerThanRunning(std::string_view offered, std::string_view running) {
  auto now = ParseNumberedVersion(running);
  if (!now) return Ok();
  auto v = ParseNumberedVersion(offered);
  if (!v || *v <= *now) return Fail(kNotNewer);
  return Ok();
}

}  // namespace

DaemonSource::Selected DaemonSource::Current() const {
  base::MutexLock l(mu_);
  return sel_;
}

Result<std::string> DaemonSource::Manifest(const runtime::Context& ctx) {
  auto& call = cached ? client.candidate : client.check;
  if (!call) return Fail(Error::Coded("unavailable", "the service's update broker is not reachable"));
  auto reply = call(ctx, current_version, key);
  if (!reply) return Fail(reply.error());
  // This has to come before the general check below, which would report the same empty token as an
  // invalid selection.
  if (cached && reply->token.empty()) return Fail(kNoPendingUpdate);
  auto m = ReadManifest(reply->manifest);
  if (reply->token.empty() || !m || m->url.empty()) return Fail(kInvalidSelection);
  if (auto st = NewerThanRunning(m->version, current_version); !st) return Fail(st.error());
  Artifact a;
  a.download_url = m->url;
  a.size = m->size;
  a.sha256 = m->sha256;
  a.signature = m->signature;
  std::shared_ptr<Source> direct;
  if (!direct_target.empty()) {
    auto v = ParseNumberedVersion(m->version);
    if (!v || m->size < 1 || m->size > kMaxArchiveSize || !AllowedURL(m->url)) return Fail(kInvalidDirect);
    direct = std::make_shared<Source>();
    direct->target = direct_target;
    direct->key = key;
    direct->options = options;
    // "2.4.1-build.7" is passed on as "2.4.1" and its build, 7.
    direct->Choose(a, m->version.substr(0, m->version.find("-build.")), v->build);
  }
  {
    // Stored only after every check has passed, so a failed call leaves the previous selection in
    // place.
    base::MutexLock l(mu_);
    sel_ = Selected{reply->token, a, m->version, direct};
  }
  return std::move(reply->manifest);
}

Result<std::unique_ptr<TemporaryFile>> DaemonSource::Open(const runtime::Context& ctx, const std::string& url) {
  // Works on a copy: a Manifest call on another thread may replace the selection during the
  // download, and the copied pointer keeps the direct source alive.
  Selected s = Current();
  if (s.token.empty() || url != s.artifact.download_url) return Fail(kNotSelected);
  if (s.direct) return s.direct->Open(ctx, url);
  if (!client.open) return Fail(Error::Coded("unavailable", "the service's update broker is not reachable"));
  auto stream = client.open(ctx, s.token);
  if (!stream) return Fail(stream.error());
  auto file = CopyVerified(stream->read, key, s.artifact, options.temp_root);
  // Closed before the result is looked at, so a failed copy closes the stream too.
  if (stream->close) stream->close();
  if (!file) return Fail(file.error());
  // The service's word on the version is not proof: the archive itself must
  // name a release newer than the running one.
  if (ParseNumberedVersion(current_version)) {
    auto v = ParseNumberedVersion(s.version);
    if (!v) return Fail(kNotNewer);
    // Without a "-build." suffix the search finds nothing and the whole text is the base.
    std::string base = s.version.substr(0, s.version.find("-build."));
    if (auto st = CheckReleaseIdentity(**file, base, v->build, direct_target); !st) return Fail(st.error());
  }
  return std::move(*file);
}

}  // namespace kivo::desktopupdate
