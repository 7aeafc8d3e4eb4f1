#include "app/desktop/internal/cue/open_effect.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/encoding/encoding.h"
#include "internal/fsutil/detached_process.h"
#include "internal/quickopen/quickopen.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::cue {
namespace {

Status refuse(std::string_view text) { return Fail(Error::New(std::string(text))); }

Status start(const std::string& arg) {
  const std::string argv[] = {"xdg-open", arg};
  return fsutil::StartDetached(argv);
}

// The file the checked path resolves to, checked once more: what is opened
// is the file that passed, not a link the opener would follow elsewhere.
Result<std::string> resolvedFile(std::string_view path) {
  if (!quickopen::ValidateFilePath(path)) return Fail(Error::New(std::string(kFileNotOpenable)));
  std::error_code ec;
  const std::string real = std::filesystem::canonical(quickopen::CleanPath(path), ec).string();
  if (ec || real.empty() || !quickopen::ValidateFilePath(real)) {
    return Fail(Error::New(std::string(kFileNotOpenable)));
  }
  return real;
}

Status openFile(std::string_view path) {
  auto real = resolvedFile(path);
  if (!real) return Fail(real.error());
  return start(*real);
}

Status openReveal(std::string_view path) {
  if (!quickopen::ValidateRevealPath(path)) return refuse(kInvalidReveal);
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(quickopen::CleanPath(path), ec);
  if (ec || real.empty()) return refuse(kInvalidReveal);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return refuse(kInvalidReveal);
  const std::string dir = S_ISDIR(st.st_mode) ? real.string() : real.parent_path().string();
  if (dir.empty() || dir.front() != '/') return refuse(kInvalidReveal);
  return start(dir);
}

// The local path of a "file:" link: no host or "localhost", an absolute
// percent-decoded path, no query or fragment.
std::optional<std::string> fileURIPath(const urlparse::Url& u) {
  if (!u.opaque.empty() || !u.query.empty() || !u.fragment.empty() || !u.userinfo.empty() || !u.port.empty()) {
    return std::nullopt;
  }
  if (!u.host.empty() && u.Hostname() != "localhost") return std::nullopt;
  auto path = encoding::PercentDecode(u.path);
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

Status openURI(std::string_view uri) {
  auto u = urlparse::Parse(uri);
  if (u && u->scheme == "file") {
    auto path = fileURIPath(*u);
    if (!path) return refuse(kInvalidURI);
    return openFile(*path);
  }
  if (!quickopen::ValidateURI(uri)) return refuse(kInvalidURI);
  return start(std::string(uri));
}

}  // namespace

Status ExecuteOpenEffect(std::string_view target, std::string_view value) {
  if (target == "uri") return openURI(value);
  if (target == "file") return openFile(value);
  if (target == "reveal") return openReveal(value);
  return refuse(kUnknownTarget);
}

Status ExecuteActionOutput(const api::ActionOutput* output) {
  if (!output) return Ok();
  if (output->host_open) return ExecuteOpenEffect(output->host_open->target, output->host_open->value);
  if (output->effect && output->effect->is_object()) {
    const api::Json& e = *output->effect;
    auto kind = e.find("kind");
    if (kind != e.end() && kind->is_string() && kind->get<std::string>() == "open_url") {
      auto url = e.find("url");
      const std::string link = url != e.end() && url->is_string() ? url->get<std::string>() : std::string();
      return ExecuteOpenEffect("uri", link);
    }
  }
  return Ok();
}

}  // namespace kivo::cue
