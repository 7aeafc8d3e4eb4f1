#include "internal/cloudauth/session_file.h"

#include <unistd.h>

#include <cerrno>

namespace kivo::cloudauth {
namespace {

// Far above any real session; a file this large is not one.
constexpr size_t kMaxSessionFile = 4 << 20;

std::string PathIn(const std::string& dir) { return dir + "/" + std::string(kSessionFileName); }

}  // namespace

Result<Loaded> LoadSession(const std::string& profile_dir) {
  const std::string dir = Trim(profile_dir);
  if (dir.empty()) return Loaded{};
  auto text = fsutil::ReadFileNoFollow(PathIn(dir), kMaxSessionFile);
  if (!text) {
    if (fsutil::ErrnoOf(text.error()) == ENOENT) return Loaded{};
    return Fail(text.error().Wrap("read cloud session"));
  }
  auto s = DecodeSessionFile(*text);
  if (!s) return Fail(s.error().Wrap("decode cloud session"));
  if (Trim(s->cloud_url).empty()) return Loaded{};
  auto url = ResolveCloudURL(s->cloud_url);
  if (!url) return Loaded{};
  s->cloud_url = *url;
  if (s->EffectiveState().empty()) return Loaded{};
  NormalizeForState(*s);
  return Loaded{std::move(*s), true};
}

Status SaveSession(const std::string& profile_dir, const Session& session, fsutil::Fs& fs) {
  const std::string dir = Trim(profile_dir);
  if (dir.empty()) return Fail(Error::New("profile directory is required"));
  if (auto st = fsutil::EnsurePrivateDir(dir); !st) return st;
  Session s = session.Clone();
  if (!Trim(s.cloud_url).empty()) {
    auto url = ResolveCloudURL(s.cloud_url);
    if (!url) return Fail(url.error());
    s.cloud_url = *url;
  }
  NormalizeForState(s);
  // The directory is flushed after the rename too (WriteFileAtomic does it):
  // otherwise a power loss can bring back the previous file, a signed-out
  // or stale session with tokens the cloud has since rotated.
  return fsutil::WriteFileAtomic(PathIn(dir), EncodeSessionFile(s), {.mode = 0600, .sync = true}, fs);
}

Status DeleteSession(const std::string& profile_dir) {
  const std::string dir = Trim(profile_dir);
  if (dir.empty()) return Ok();
  if (::unlink(PathIn(dir).c_str()) != 0 && errno != ENOENT) {
    return Fail(fsutil::ErrnoError("remove cloud session", errno));
  }
  return Ok();
}

}  // namespace kivo::cloudauth
