// Desktop program updates: the release server's manifest, the choice of the
// one archive meant for this platform's in-program updater, the resumable
// download of that archive and its verification against the release key.
//
// `Source` reads the channel's release manifest, chooses the archive and
// hands back the updater manifest (six members, key order); `Source::Open`
// downloads exactly the chosen archive into a private staging file, checks
// size, SHA-256, the Ed25519 signature over the raw digest and the release
// identity inside the archive, and only then returns it. Nothing reaches
// the caller unverified, and every failure removes the staging directory.
//
// Digests from a manifest are compared without regard to letter case both
// when choosing and when verifying: a manifest that writes its digest in
// upper case names the same bytes.
//
// The release server's base URL, its origin and the update-signing key are
// settings of the callers; nothing here holds a built-in key.
//
// Thread-safety: a Source may be used from several threads; only its
// choice is shared, under a mutex that is never held across I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopupdate {

// Errors that callers recognise by identity.
inline constexpr ErrorKind kUnsafeRedirect{"unsafe update redirect"};
inline constexpr ErrorKind kVerificationFailed{"update archive verification failed"};
inline constexpr ErrorKind kTransferInterrupted{"update archive transfer interrupted"};
inline constexpr ErrorKind kNotNewer{"update is not newer than the running version"};

inline constexpr int64_t kMaxArchiveSize = 536'870'912;
inline constexpr size_t kMaxManifestBytes = 1'048'576;

struct Artifact {
  std::string platform;
  std::string format;
  std::string download_url;
  int64_t size = 0;
  std::string sha256;
  std::string signature;
  bool updater = false;
};

struct ReleaseManifest {
  std::string product;
  std::string version;
  std::string build_number;
  std::string notes;
  std::vector<Artifact> artifacts;
};

// Members are matched to the field names without regard to letter case;
// other members are ignored. A member of the wrong type, a key matched
// twice, or a document that is not one JSON object fails.
Result<ReleaseManifest> DecodeReleaseManifest(std::string_view body);

struct NumberedVersion {
  uint64_t major = 0, minor = 0, patch = 0, build = 0;
  auto operator<=>(const NumberedVersion&) const = default;
};
// "2.4.1-build.7": three canonical decimal numbers, "-build.", a build
// number from 1 to 999,999,999.
std::optional<NumberedVersion> ParseNumberedVersion(std::string_view text);

// May the updater contact this URL: https, or http to 127.0.0.1 / ::1; never
// with user information.
bool AllowedURL(std::string_view url);
// The redirect policy of every request: at most five redirects followed,
// each to an allowed URL; otherwise kUnsafeRedirect. `followed` counts the
// redirects followed before this one.
Status CheckUpdateRedirect(std::string_view new_url, int followed);
// The notes for a language tag: the part after "<!-- zh -->" for Chinese
// when it is not blank, else the part before; trimmed.
std::string LocalizedNotes(std::string_view notes, std::string_view language);
// Two SHA-256 texts name the same digest (hexadecimal, either letter case).
bool SameDigest(std::string_view a, std::string_view b);

// The verified archive: an open file in a private directory; destroying it
// (or Close) closes the file and removes the directory with its content.
class TemporaryFile {
 public:
  TemporaryFile(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  int fd() const { return fd_; }
  const std::string& dir() const { return dir_; }
  std::string path() const { return dir_ + "/update.tar.gz"; }
  // Up to out.size() bytes from the current position; 0 at the end.
  Result<size_t> Read(std::span<char> out);
  Status Rewind();
  Status Close();

 private:
  int fd_;
  std::string dir_;
};

// The sink archive bytes are written into while they are hashed.
class ArchiveStage {
 public:
  ArchiveStage(TemporaryFile& file, int64_t limit) : file_(file), limit_(limit) {}
  Result<size_t> Write(std::span<const char> data);
  Status Reset();
  int64_t size() const { return size_; }
  int64_t limit() const { return limit_; }
  cryptoutil::Digest Finish() { return digest_.Finish(); }

 private:
  TemporaryFile& file_;
  cryptoutil::Sha256Stream digest_;
  int64_t size_ = 0;
  int64_t limit_;
};

using Fill = std::function<Status(ArchiveStage&)>;
// Stages through `fill` and verifies size, digest and signature under the
// base64 `key`. `temp_root` is the directory the staging place is made in
// (the system's temporary directory when empty).
Result<std::unique_ptr<TemporaryFile>> StageVerified(std::string_view key, const Fill& fill, const Artifact& artifact,
                                                     const std::string& temp_root = {});
// Stages a stream read by `read` (0 at its end). Any failure of the copy is
// a verification failure.
using ReadFn = std::function<Result<size_t>(std::span<char>)>;
Result<std::unique_ptr<TemporaryFile>> CopyVerified(const ReadFn& read, std::string_view key,
                                                    const Artifact& artifact, const std::string& temp_root = {});
// The archive must carry exactly one "release-identity.json" naming this
// product, version, build and target (any target when `target` is empty).
// On success the file is rewound; on failure it is closed.
Status CheckReleaseIdentity(TemporaryFile& file, std::string_view version, uint64_t build, std::string_view target);

// The origin-copy URL of an archive on the release server, or "".
std::string OriginFallback(std::string_view url, std::string_view base, std::string_view release_origin,
                           std::string_view version, uint64_t build);

// The knobs of the transfer; the defaults are the product's.
struct TransferOptions {
  std::string program_version = "2.4.0";  // sent as User-Agent "Kivoria/<version>"
  std::chrono::milliseconds idle{30'000};
  std::chrono::milliseconds retry_wait{1'000};  // doubled per attempt
  std::chrono::milliseconds download_deadline{600'000};
  std::chrono::milliseconds manifest_timeout{120'000};
  runtime::Clock* clock = nullptr;  // SystemClock when null
  std::string temp_root;            // system temporary directory when empty
};

class Source {
 public:
  std::string base;            // release server; a trailing "/" is ignored
  std::string target;          // "linux-amd64"
  std::string key;             // base64 Ed25519 public key
  std::string current_version;
  std::string release_origin;  // scheme://host of the release server
  std::function<std::string()> channel;   // "stable" when absent
  std::function<std::string()> language;  // "en" when absent
  TransferOptions options;

  // The updater manifest (JSON, six members in key order); remembers the
  // choice only when every check passed.
  Result<std::string> Manifest(const runtime::Context& ctx);
  // The chosen archive, downloaded, verified and rewound.
  Result<std::unique_ptr<TemporaryFile>> Open(const runtime::Context& ctx, const std::string& url);

  // For a choice made elsewhere (the service's selection).
  void Choose(Artifact artifact, std::string version, uint64_t build);

 private:
  struct Choice {
    Artifact selected;
    std::string version;
    uint64_t build = 0;
  };
  Choice Current() const;
  mutable base::Mutex mu_;
  Choice choice_ GUARDED_BY(mu_);
};

}  // namespace kivo::desktopupdate

namespace kivo::desktopupdate {

inline constexpr ErrorKind kNoPendingUpdate{"no pending Desktop update"};

// The service's selection as the local API hands it over.
struct DaemonSelection {
  std::string token;
  std::string manifest;  // the updater manifest, exactly as received
};
// The archive stream of the service's archive route.
struct DaemonArchive {
  ReadFn read;
  std::function<void()> close;
};
// The local API operations the service-side source uses, bound to one
// client (see BindClient in daemon_source.h).
struct DaemonClient {
  std::function<Result<DaemonSelection>(const runtime::Context&, std::string_view version, std::string_view key)>
      check, candidate;
  std::function<Result<DaemonArchive>(const runtime::Context&, std::string_view token)> open;
};

// The update source of the desktop program's update window: the service's
// broker chooses, the desktop downloads (directly, or through the service's
// archive route) and verifies with its own key. Whatever the service says,
// an archive that is not newer than the running version is refused: on the
// service road its release identity is checked too, since a signed older
// archive would otherwise pass the signature check.
class DaemonSource {
 public:
  DaemonClient client;
  std::string current_version;
  std::string key;
  bool cached = false;
  std::string direct_target;
  TransferOptions options;

  Result<std::string> Manifest(const runtime::Context& ctx);
  Result<std::unique_ptr<TemporaryFile>> Open(const runtime::Context& ctx, const std::string& url);

 private:
  struct Selected {
    std::string token;
    Artifact artifact;
    std::string version;  // the manifest's version text
    std::shared_ptr<Source> direct;
  };
  Selected Current() const;
  mutable base::Mutex mu_;
  Selected sel_ GUARDED_BY(mu_);
};

}  // namespace kivo::desktopupdate
