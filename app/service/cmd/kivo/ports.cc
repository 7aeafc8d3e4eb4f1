#include "app/service/cmd/kivo/ports.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/service/internal/exttoken/token_file.h"
#include "internal/logarchive/archive.h"

namespace kivo::cli {
namespace {

Error Unavailable(std::string_view what) {
  return Error::New(std::string(what) + " is not available in this build").WithCause(Error::Of(kComponentUnavailable));
}

// The profile's token file, shared with the service under its lock.
class FileTokens final : public TokenStore {
 public:
  Result<std::string> Update(const std::string& dir, bool rotate) override {
    return exttoken::Update(dir, rotate);
  }
};

// The diagnostics zip of the profile's logs, made by this program.
class ZipLogs final : public LogArchive {
 public:
  Status Export(const runtime::Context& ctx, const std::string& dir, const std::string& output,
                api::Client* client) override {
    auto path = logarchive::Export(ctx, dir, output, "kivo", client);
    if (!path) return Fail(path.error());
    return Ok();
  }
};

// Until the cloud account component is built no session can exist, so the
// honest status is "signed out"; sign-in is refused, and sign-out removes a
// session file left by another build.
class LeastCloud final : public CloudSessions {
 public:
  Result<CloudStatus> Status(const std::string&) override { return CloudStatus{}; }
  Result<CloudStatus> Login(const runtime::Context&, const std::string&, const std::string&, const std::string&, bool,
                            bool) override {
    return Fail(Unavailable("Kivo Cloud sign-in"));
  }
  Result<std::string> EnsureRelayCredential(const runtime::Context&, const std::string&, const std::string&) override {
    return Fail(Unavailable("Kivo Cloud relay credentials"));
  }
  Result<CloudLogoutResult> Logout(const runtime::Context&, const std::string& dir) override {
    std::string path = dir + "/cloud-session.json";
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::New(std::string("remove cloud session: ") + std::strerror(errno)));
    }
    return CloudLogoutResult{};
  }
};

std::unique_ptr<TokenStore> g_tokens;
std::unique_ptr<LogArchive> g_logs;
std::unique_ptr<CloudSessions> g_cloud;

}  // namespace

TokenStore& Tokens() {
  if (!g_tokens) g_tokens = std::make_unique<FileTokens>();
  return *g_tokens;
}
LogArchive& Logs() {
  if (!g_logs) g_logs = std::make_unique<ZipLogs>();
  return *g_logs;
}
CloudSessions& Cloud() {
  if (!g_cloud) g_cloud = std::make_unique<LeastCloud>();
  return *g_cloud;
}
void SetTokenStore(std::unique_ptr<TokenStore> s) { g_tokens = std::move(s); }
void SetLogArchive(std::unique_ptr<LogArchive> a) { g_logs = std::move(a); }
void SetCloudSessions(std::unique_ptr<CloudSessions> c) { g_cloud = std::move(c); }

}  // namespace kivo::cli
