#include "app/service/internal/host/received_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/service/internal/host/local_content.h"
#include "internal/base/mutex.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/confined_root.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::host {
namespace {

namespace fs = std::filesystem;
using engine::content::PersistentFileSource;
using engine::content::ReceivedFile;

constexpr std::string_view kNoDownloads = "system download directory is unavailable";
constexpr std::string_view kCustomUnavailable = "custom receive directory is unavailable";

Error Err(std::string_view m) { return Error::New(std::string(m)); }

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// A file this service placed: it opens as a path source and keeps its own
// reference.
class ReceivedPathSource final : public PersistentFileSource {
 public:
  explicit ReceivedPathSource(std::string path) : path_(std::move(path)), inner_(path_) {}
  Result<engine::content::OpenedFile> Open(const runtime::Context& ctx) override { return inner_.Open(ctx); }
  std::string PersistentRef() const override {
    return std::string(kDesktopReceivedPrefix) + encoding::Base64UrlEncode(path_);
  }

 private:
  std::string path_;
  PathSource inner_;
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The resolved destination and its identity, as the writer last found it.
struct Found {
  std::string path;
  struct stat st {};
};

Result<Found> Resolve(const std::string& dir, const std::string& data_dir) {
  auto real = RealPath(dir);
  if (!real) return Fail(Err(kCustomUnavailable));
  if (real->empty() || (*real)[0] != '/') return Fail(Err("invalid custom receive directory"));
  if (auto st = CheckReceiveDirectory(*real, data_dir); !st) return Fail(st.error());
  Found f{*real, {}};
  if (::lstat(real->c_str(), &f.st) != 0 || !S_ISDIR(f.st.st_mode)) return Fail(Err(kCustomUnavailable));
  return f;
}

class FileWriter {
 public:
  FileWriter(std::string dir, std::string data_dir, Found found)
      : dir_(std::move(dir)), data_dir_(std::move(data_dir)), found_(std::move(found)) {}

  Result<std::shared_ptr<PersistentFileSource>> Write(const runtime::Context& ctx, ReceivedFile& f) {
    const std::string& name = f.Name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      return Fail(Err("invalid received filename"));
    }
    auto where = current();
    if (!where) return Fail(where.error());
    auto root = fsutil::ConfinedRoot::Open(where->path);
    if (!root) return Fail(root.error());
    struct stat now {};
    if (::fstat(root->fd(), &now) != 0 || !SameFile(now, where->st)) return Fail(Err("custom receive directory changed"));
    const std::string file = cryptoutil::RandHex(12) + "-" + name;
    auto fd = root->Create(file, 0600, true);
    if (!fd) return Fail(fd.error());
    bool ok = f.Reader != nullptr;
    int64_t left = f.Size;
    std::vector<uint8_t> buf(64 * 1024);
    while (ok && left > 0) {
      if (ctx.Done()) {
        ok = false;
        break;
      }
      auto n = f.Reader->Read(std::span(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size()))));
      if (!n || *n == 0) {
        ok = false;
        break;
      }
      for (size_t off = 0; ok && off < *n;) {
        const ssize_t w = ::write(fd->get(), buf.data() + off, *n - off);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        off += ok ? static_cast<size_t>(w) : 0;
      }
      left -= static_cast<int64_t>(*n);
    }
    ok = ok && ::fsync(fd->get()) == 0;
    const int raw = fd->release();
    ok = ::close(raw) == 0 && ok;
    if (!ok) {
      // Nothing half-written stays in the user's folder looking received.
      (void)root->Remove(file);
      return Fail(Err("custom received file could not be saved"));
    }
    return std::shared_ptr<PersistentFileSource>(std::make_shared<ReceivedPathSource>(where->path + "/" + file));
  }

 private:
  // The destination as found before, or found again when the folder was
  // replaced since (deleted and made again, or moved away).
  Result<Found> current() {
    base::MutexLock l(mu_);
    struct stat st {};
    if (::lstat(found_.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && SameFile(st, found_.st)) return found_;
    auto again = Resolve(dir_, data_dir_);
    if (!again) return Fail(again.error());
    found_ = *again;
    return found_;
  }

  const std::string dir_, data_dir_;
  base::Mutex mu_;
  Found found_ GUARDED_BY(mu_);
};

std::string Clean(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// The default folder: "Kivo" in the resolved download directory, made
// 0700 when missing.
Result<StoreReceivedFileFn> OpenDefault(const std::string& downloads, const std::string& data_dir) {
  auto real = RealPath(downloads);
  if (!real) return Fail(Err(kNoDownloads));
  const std::string target = *real + "/Kivo";
  if (auto st = CheckReceiveDirectory(target, data_dir); !st) return Fail(st.error());
  auto root = fsutil::ConfinedRoot::Open(*real);
  if (!root) return Fail(Err(kNoDownloads));
  if (::mkdirat(root->fd(), "Kivo", 0700) != 0 && errno != EEXIST) return Fail(Err(kNoDownloads));
  struct stat st {};
  if (::fstatat(root->fd(), "Kivo", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Err(kNoDownloads));
  }
  return ReceivedFileWriter(target, data_dir);
}

}  // namespace

Result<std::string> SystemDownloadsDir(const std::string& home, const std::string& config_home) {
  if (home.empty() || home[0] != '/') return Fail(Err(kNoDownloads));
  const std::string fallback = Clean(home + "/Downloads");
  std::string config = config_home;
  if (config.empty()) config = home + "/.config";
  if (config[0] != '/') return Fail(Err(kNoDownloads));
  const std::string file = config + "/user-dirs.dirs";
  std::ifstream in(file);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec) return fallback;
    return Fail(Err(kNoDownloads));
  }
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return Fail(Err(kNoDownloads));
    const size_t b = line.find_first_not_of(" \t\r\v\f");
    if (b == std::string::npos) continue;
    line = line.substr(b, line.find_last_not_of(" \t\r\v\f") - b + 1);
    if (!line.starts_with(kKey)) continue;
    std::string v = line.substr(kKey.size());
    if (v.empty() || v.back() != '"') return Fail(Err(kNoDownloads));
    v.pop_back();
    if (v.starts_with("$HOME/")) v = home + "/" + v.substr(6);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) {
        out.push_back(v[++i]);
      } else {
        out.push_back(v[i]);
      }
    }
    out = Clean(out);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    std::string clean_home = Clean(home);
    while (clean_home.size() > 1 && clean_home.back() == '/') clean_home.pop_back();
    if (out.empty() || out[0] != '/' || out == clean_home) return Fail(Err(kNoDownloads));
    return out;
  }
  if (in.bad()) return Fail(Err(kNoDownloads));
  return fallback;
}

Result<std::string> SystemDownloadsDir() {
  auto home = localpaths::HomeDir();
  if (!home) return Fail(Err(kNoDownloads));
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  return SystemDownloadsDir(*home, xdg ? xdg : "");
}

Status CheckReceiveDirectory(const std::string& dir, const std::string& data_dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(data_dir, ec);
  if (ec || data_dir.empty()) return Fail(Err("application storage directory is unavailable"));
  std::string data = RealPath(abs.string()).value_or(Clean(abs.string()));
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  std::string cand = dir;
  while (cand.size() > 1 && cand.back() == '/') cand.pop_back();
  if (cand == data || data.starts_with(cand + "/") || cand.starts_with(data + "/")) {
    return Fail(Err("receive directory must be outside application storage"));
  }
  return Ok();
}

Result<StoreReceivedFileFn> ReceivedFileWriter(const std::string& dir, const std::string& data_dir) {
  auto found = Resolve(dir, data_dir);
  if (!found) return Fail(found.error());
  auto w = std::make_shared<FileWriter>(dir, data_dir, std::move(*found));
  return StoreReceivedFileFn([w](const runtime::Context& ctx, ReceivedFile& f) { return w->Write(ctx, f); });
}

Result<ReceiveDestination> ConfigureReceiveDestination(const std::string& custom, const std::string& data_dir) {
  if (!custom.empty()) {
    auto w = ReceivedFileWriter(custom, data_dir);
    if (!w) return Fail(w.error());
    return ReceiveDestination{custom, std::move(*w)};
  }
  auto downloads = SystemDownloadsDir();
  const std::string path = downloads ? *downloads + "/Kivo" : std::string();
  struct Lazy {
    base::Mutex mu;
    StoreReceivedFileFn opened GUARDED_BY(mu);
  };
  auto lazy = std::make_shared<Lazy>();
  std::string dl = downloads ? *downloads : std::string();
  auto file = [lazy, dl, data_dir](const runtime::Context& ctx,
                                   ReceivedFile& f) -> Result<std::shared_ptr<PersistentFileSource>> {
    StoreReceivedFileFn fn;
    {
      base::MutexLock l(lazy->mu);
      if (!lazy->opened) {
        if (dl.empty()) return Fail(Err(kNoDownloads));
        auto opened = OpenDefault(dl, data_dir);
        if (!opened) return Fail(opened.error());  // tried again at the next use
        lazy->opened = std::move(*opened);
      }
      fn = lazy->opened;
    }
    return fn(ctx, f);
  };
  return ReceiveDestination{path, std::move(file)};
}

Result<std::string> DesktopFilePath(std::string_view ref) {
  std::string path;
  if (ref.starts_with(kDesktopReceivedPrefix)) {
    auto raw = encoding::Base64UrlDecode(ref.substr(kDesktopReceivedPrefix.size()));
    if (!raw) return Fail(Err("invalid desktop file reference"));
    path.assign(raw->begin(), raw->end());
  } else {
    path = std::string(ref);
  }
  if (path.empty() || path[0] != '/') return Fail(Err("invalid desktop file reference"));
  return path;
}

std::shared_ptr<PersistentFileSource> ResolveDesktopReceived(std::string_view ref) {
  if (!ref.starts_with(kDesktopReceivedPrefix)) return nullptr;
  auto path = DesktopFilePath(ref);
  if (!path) return nullptr;
  return std::make_shared<ReceivedPathSource>(*path);
}

}  // namespace kivo::host
