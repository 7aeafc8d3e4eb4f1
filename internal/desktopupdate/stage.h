// Staging and verification of an update archive: the bytes go into a
// private temporary file while they are hashed, and the file is handed over
// only when size, SHA-256 and the Ed25519 signature over the raw digest
// match the chosen artifact under the update-signing key. The release
// identity check reads the gzip-compressed tar as a stream.
//
// Thread-safety: a stage and its file belong to one call; nothing is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/desktopupdate/manifest.h"

namespace kivo::desktopupdate {

inline constexpr ErrorKind kVerificationFailed{"update archive verification failed"};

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

}  // namespace kivo::desktopupdate
