/*
 * Holds one token store, log archive and cloud session manager for the process, each built by its
 * accessor on first use and kept until a setter replaces it. The two adapters keep no state and
 * pass each call on with the caller's directory. Nothing here locks, so replacing an instance must
 * not overlap with its use.
 */
#include "app/service/cmd/kivo/ports.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/service/internal/exttoken/token_file.h"
#include "internal/logarchive/archive.h"

namespace kivo::cli {
namespace {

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
  if (!g_cloud) g_cloud = NewCloudSessions();
  return *g_cloud;
}
// Destroys the previous instance, so no reference from Tokens() may be kept across this call.
// After null the next Tokens() builds a FileTokens again.
void SetTokenStore(std::unique_ptr<TokenStore> s) { g_tokens = std::move(s); }
void SetLogArchive(std::unique_ptr<LogArchive> a) { g_logs = std::move(a); }
void SetCloudSessions(std::unique_ptr<CloudSessions> c) { g_cloud = std::move(c); }

}  // namespace kivo::cli
