// Where installable plug-ins come from: public GitHub repositories, through
// an optional download mirror, and the safe unpacking of their tar.gz
// archives.
//
// A fetch tries the mirror first while the installation's mirror budget
// lasts, and falls back to GitHub when the mirror could not answer (no
// status, 404, 429, 5xx, a broken body, the budget spent); any other answer
// of the mirror is final. Every request follows at most four redirects,
// each checked before it is followed: GitHub's own hosts over https for
// direct requests, the mirror's own scheme and host for mirror requests.
// A mirror over plain http is accepted only on a loopback name. Bodies are
// cut at their limit + 1 byte, and one that declares a longer length is
// refused before it is read. Downloads (archives, release assets) stream
// into a file in the installation's staging directory and are never held
// in memory, so an endless or oversized answer costs disk up to its limit
// and no more, and many installations at once cost no more memory than one. Nothing fetched is signed: what protects an
// installation is the pinned commit (shown to the user before activation)
// and the SHA-256 of each release asset.
//
// Archives are unpacked into a fresh directory: regular files (created
// exclusively, 0600) and directories (0700) only; no link, device or hard
// link is ever created, and every name must stay inside the destination.
//
// Thread-safety: a repository value serves one installation on one thread;
// functions are safe to call from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::luascripts {

inline constexpr char kGitHubWebHost[] = "github.com";
inline constexpr char kGitHubAPIHost[] = "api.github.com";
inline constexpr char kGitHubArchiveHost[] = "codeload.github.com";
inline constexpr char kGitHubReleaseHost[] = "release-assets.githubusercontent.com";
inline constexpr char kGitHubObjectHost[] = "objects.githubusercontent.com";

inline constexpr size_t kRefLookupLimit = 1 << 20;
// The most a repository archive or a release asset may be: 128 MiB. Plug-in
// sources and single executables are a few MiB; the bound is there so that
// a hostile or broken source (an endless body, a huge release) is cut off,
// and it is what one installation may put on disk in its staging directory
// before it is refused.
inline constexpr size_t kArchiveLimit = 134217728;

// The one error of every HTTP 404 answer.
inline constexpr ErrorKind kGitHubNotFound{"GitHub asset not found"};

struct MirrorURL {
  std::string scheme;  // "https", or "http" on loopback
  std::string host;    // with its port
  std::string path;    // unescaped, without trailing "/"
};

struct GitHubRepo {
  std::string canonical;  // https://github.com/owner/name, lower case
  std::string path;       // /owner/name
  std::optional<MirrorURL> mirror;
  runtime::TimePoint mirror_deadline{};
};

Result<GitHubRepo> OpenGitHub(std::string_view url);
// KIVO_PLUGIN_MIRROR_URL, when set (also empty), replaces the setting.
Result<std::optional<MirrorURL>> ResolveMirrorURL(std::string_view setting);
Result<std::optional<MirrorURL>> ParseMirrorURL(std::string_view text);
runtime::TimePoint MirrorInstallDeadline(const runtime::Context& ctx, runtime::TimePoint now);

// Receives the whole body (at most limit + 1 bytes, so that it can tell a
// body that is too long).
using Consumer = std::function<Status(const runtime::Context& ctx, std::string_view body)>;

Status Fetch(const runtime::Context& ctx, const GitHubRepo& repo, const std::string& url, size_t limit,
             const Consumer& consumer);

// A body streamed into a file: at most limit + 1 bytes, so that the
// consumer can tell one that is too long, and its SHA-256 (lower-case hex).
struct Downloaded {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
};
using FileConsumer = std::function<Status(const runtime::Context& ctx, const Downloaded& body)>;

// Fetch with the body written to `file` (created 0600, started over on each
// attempt) instead of memory; the file is removed when the call returns.
Status FetchFile(const runtime::Context& ctx, const GitHubRepo& repo, const std::string& url, size_t limit,
                 const std::string& file, const FileConsumer& consumer);

// The ref as a 40-hex commit: a 40-hex ref as it is, anything else through
// the commits endpoint.
Result<std::string> ResolveCommit(const runtime::Context& ctx, const GitHubRepo& repo, std::string_view ref);
// The repository archive of `commit`, unpacked into `dest` (which must not
// exist) with the single-root rule.
Status DownloadSource(const runtime::Context& ctx, const GitHubRepo& repo, const std::string& commit,
                      const std::string& dest);
std::string ReleaseAssetURL(const GitHubRepo& repo, std::string_view release, std::string_view asset);

// Unpacks gzip-compressed tar bytes into `dest` (created 0700). With
// `single_root`, every entry must lie below one first element, which is
// stripped, and links that stay inside are skipped; without it every link
// is refused.
Status ExtractTarGzip(const runtime::Context& ctx, std::string_view gz, const std::string& dest, bool single_root);
// The same, reading the compressed bytes from the file `gz_path` piece by
// piece.
Status ExtractTarGzipFile(const runtime::Context& ctx, const std::string& gz_path, const std::string& dest,
                          bool single_root);

// Copies one regular file; `to`'s parents are created 0700 and `to` itself
// exclusively with `mode`.
Status CopyPluginFile(const std::string& from, const std::string& to, uint32_t mode);

// Tests send the direct GitHub requests to a loopback server instead: the
// function maps each GitHub URL to the address that is requested. Set it
// before any fetch runs; never set outside tests.
void SetDirectRewriteForTest(std::function<std::string(const std::string&)> rewrite);

// One path element escaped for a URL.
std::string EscapeSegment(std::string_view s);

}  // namespace kivo::luascripts
