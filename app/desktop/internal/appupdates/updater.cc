#include "app/desktop/internal/appupdates/updater.h"

#include <stdlib.h>

#include <filesystem>

#include "app/desktop/internal/appupdates/appupdates.h"
#include "app/desktop/internal/appupdates/unpack.h"
#include "internal/desktopupdate/manifest.h"
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::appupdates {
namespace {

namespace fs = std::filesystem;

constexpr ErrorKind kInvalidManifest{"invalid update manifest"};

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// The installation's directory for an executable: its own folder, or the
// folder above a "bin" folder.
fs::path InstallRoot(const fs::path& exe) {
  fs::path dir = exe.parent_path();
  if (dir.filename() == "bin") return dir.parent_path();
  return dir;
}

fs::path Canonical(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? fs::path(p) : c;
}

// Removes a directory tree when it goes out of scope.
struct RemoveOnExit {
  fs::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

}  // namespace

Result<std::optional<Update>> ParseUpdateManifest(const std::string& text) {
  auto doc = jsonutil::ParseStrict(text, {.max_bytes = desktopupdate::kMaxManifestBytes, .max_depth = 16});
  if (!doc || !doc->is_object()) return Fail(kInvalidManifest);
  Update u;
  if (!jsonutil::OptionalString(*doc, "version", u.version) || !jsonutil::OptionalString(*doc, "notes", u.notes) ||
      !jsonutil::OptionalString(*doc, "url", u.url)) {
    return Fail(kInvalidManifest);
  }
  if (u.version.empty() || u.url.empty()) return std::optional<Update>();
  return std::optional<Update>(std::move(u));
}

Result<std::pair<std::string, std::string>> ReleaseLayout(const std::string& executable, const std::string& unpacked) {
  const fs::path exe = Canonical(executable);
  const fs::path root = InstallRoot(exe);
  const fs::path inside = exe.lexically_relative(root);  // "kivo-desktop" or "bin/kivo-desktop"
  fs::path release = unpacked;
  if (!IsFile(release / inside)) {
    // One top-level folder that holds the whole release is looked through.
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(release, ec)) entries.push_back(e.path());
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec))) release = entries[0];
  }
  if (!IsFile(release / inside)) {
    return Fail(Error::New("update: the release does not carry " + inside.string()));
  }
  return std::make_pair(root.string(), release.string());
}

Updater::Updater(std::string key, std::string executable) : key_(std::move(key)), executable_(std::move(executable)) {}

void Updater::SetSource(UpdateSource source) {
  base::MutexLock l(mu_);
  source_ = std::move(source);
}

UpdateSource Updater::Source() const {
  base::MutexLock l(mu_);
  return source_;
}

Result<std::optional<Update>> Updater::Check(const runtime::Context& ctx) {
  if (!Enabled()) return Fail(kUpdatesNotEnabled);
  UpdateSource s = Source();
  if (!s.manifest) return Fail(Error::New("update: no update source"));
  auto text = s.manifest(ctx);
  if (!text) {
    // A release that is not newer is nothing to offer.
    if (text.error().Is(desktopupdate::kNotNewer)) return std::optional<Update>();
    return Fail(text.error());
  }
  return ParseUpdateManifest(*text);
}

Status Updater::Install(const runtime::Context& ctx, const Update& update) {
  if (!Enabled()) return Fail(kUpdatesNotEnabled);
  UpdateSource s = Source();
  if (!s.open) return Fail(Error::New("update: no update source"));
  // Only what the source verified is opened, and nothing else is run.
  auto archive = s.open(ctx, update.url);
  if (!archive) return Fail(archive.error());
  if (ctx.Done()) return Fail(*ctx.Err());
  const fs::path root = InstallRoot(Canonical(executable_));
  // The release is unpacked inside the installation, on its file system,
  // so every entry can be swapped in with one atomic exchange.
  std::string holder = (root / ".kivo-update-XXXXXX").string();
  if (::mkdtemp(holder.data()) == nullptr) {
    return Fail(Error::New("update: cannot make a staging folder in " + root.string()));
  }
  RemoveOnExit cleanup{holder};
  const std::string unpacked = holder + "/release";
  if (Status st = UnpackRelease((*archive)->path(), unpacked); !st) return st;
  (void)(*archive)->Close();
  auto layout = ReleaseLayout(executable_, unpacked);
  if (!layout) return Fail(layout.error());
  if (ctx.Done()) return Fail(*ctx.Err());
  return ReplaceInstallation(layout->first, layout->second);
}

}  // namespace kivo::appupdates
