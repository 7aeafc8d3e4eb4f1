#include "app/desktop/internal/desktopui/history/export_action.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/fsutil/confined_root.h"

namespace kivo::desktopui {
namespace {

std::string lowerTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct fixedFilter {
  std::string_view mime, name, ext1, ext2;
};
constexpr fixedFilter kFixedFilters[] = {
    {"image/jpeg", "JPEG", "jpg", "jpeg"}, {"image/jpg", "JPEG", "jpg", "jpeg"},
    {"image/png", "PNG", "png", ""},       {"image/gif", "GIF", "gif", ""},
    {"image/bmp", "BMP", "bmp", ""},       {"image/x-ms-bmp", "BMP", "bmp", ""},
    {"image/tiff", "TIFF", "tiff", "tif"}, {"image/webp", "WebP", "webp", ""},
    {"image/avif", "AVIF", "avif", ""},    {"image/heic", "HEIC", "heic", ""},
    {"image/heif", "HEIF", "heif", ""},    {"image/svg+xml", "SVG", "svg", ""},
};

std::string randomSuffix() {
  uint8_t b[8] = {};
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    // O_EXCL keeps a guessable name safe; it only costs a retry.
    uint64_t x = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&b)) ^
                 static_cast<uint64_t>(::clock());
    std::memcpy(b, &x, sizeof b);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

Error ioError(std::string_view what, int err) { return fsutil::ErrnoError(fmt::format("export: {}", what), err); }

// Writes what the stream hands over into the temporary file, stopping at
// the first failed write or once the job's context has ended.
class fileSink : public api::ByteSink {
 public:
  fileSink(const runtime::Context& ctx, fsutil::Fs& fs, int fd) : ctx_(ctx), fs_(fs), fd_(fd) {}
  Status Write(std::string_view bytes) override {
    if (auto err = ctx_.Err()) return Fail(*err);
    if (int e = fs_.Write(fd_, bytes.data(), bytes.size())) return Fail(ioError("write", e));
    written_ += static_cast<int64_t>(bytes.size());
    // Start the disk on what is written so far instead of leaving it all
    // to the final flush: the disk works while the stream still runs, and
    // a large export does not pile up gigabytes of dirty pages. Only a
    // hint; the flush before the rename is what makes the file durable.
    if (written_ - kicked_ >= kWriteBehind) {
      (void)::sync_file_range(fd_, kicked_, written_ - kicked_, SYNC_FILE_RANGE_WRITE);
      kicked_ = written_;
    }
    return Ok();
  }
  int64_t written() const { return written_; }

 private:
  const runtime::Context& ctx_;
  fsutil::Fs& fs_;
  static constexpr int64_t kWriteBehind = 8 << 20;
  int fd_;
  int64_t written_ = 0, kicked_ = 0;
};

}  // namespace

std::vector<exportFilter> exportDialogFilters(std::string_view mime, std::string_view suggestedName) {
  const std::string m = lowerTrimmed(mime);
  for (const fixedFilter& f : kFixedFilters) {
    if (f.mime != m) continue;
    exportFilter out{std::string(f.name), {std::string(f.ext1)}};
    if (!f.ext2.empty()) out.extensions.emplace_back(f.ext2);
    return {out};
  }
  size_t slash = suggestedName.rfind('/');
  std::string_view last = slash == std::string_view::npos ? suggestedName : suggestedName.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = lowerTrimmed(last.substr(dot + 1));
  if (ext.empty()) return {};
  std::string name = ext;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return {exportFilter{name, {ext}}};
}

Result<std::string> pickExportDestination(const saveFileDialog& override, const saveFileDialog& platform,
                                          const std::string& title, const std::string& suggestedName,
                                          const std::string& mime) {
  if (override) return override(title, suggestedName, mime);
  if (platform) return platform(title, suggestedName, mime);
  return Fail(Error::Coded("unavailable", "no save dialog"));
}

void bindExportServices(actionServices& host, api::Client* client, saveFileDialog dialog) {
  host.pickExportDestination = [dialog = std::move(dialog)](const std::string& title, const std::string& name,
                                                            const std::string& mime) {
    return pickExportDestination(nullptr, dialog, title, name, mime);
  };
  host.writeExportedHistoryPart = [client](const runtime::Context& ctx, const std::string& historyID, int part,
                                           const std::string& dest) -> Status {
    if (!client) return Fail(Error::Coded("unavailable", "no service client"));
    historyContentReader reader = [client](const runtime::Context& c, const std::string& id, int p) {
      return client->HistoryContent(c, id, p);
    };
    return writeExportedHistoryPart(ctx, reader, historyID, part, dest);
  };
}

unsigned savedFileMode() {
  // /proc/self/status carries the umask since Linux 4.7; calling umask()
  // to read it would change it for every thread for a moment.
  unsigned mask = 077;  // unknown: the narrowest, never wider than asked
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned m = 0;
      if (std::sscanf(line, "Umask: %o", &m) == 1) {
        mask = m;
        break;
      }
    }
    std::fclose(f);
  }
  return 0666u & ~mask;
}

Status writeExportedHistoryPart(const runtime::Context& ctx, const historyContentReader& reader,
                                const std::string& historyID, int part, const std::string& dest, fsutil::Fs& fs) {
  if (dest.empty()) return Fail(Error::New("empty destination path"));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dest, ec);
  if (ec) return Fail(ioError("absolute path", ec.value()));
  abs = abs.lexically_normal();
  if (!abs.has_filename()) return Fail(Error::Coded("invalid_argument", "export: not a file path"));
  const std::string target = abs.string();
  const std::string dir = abs.parent_path().string();

  if (!reader) return Fail(Error::Coded("unavailable", "no content reader"));
  auto content = reader(ctx, historyID, part);
  if (!content) return Fail(content.error());
  struct closeBody {
    api::ContentStream& c;
    ~closeBody() {
      if (c.body) c.body->Close();
    }
  } closer{*content};
  if (!content->body) return Fail(Error::New("export: content without a body"));

  std::string tmp;
  fsutil::UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = dir + "/.kivo-export-" + randomSuffix();
    fd = fsutil::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) return Fail(ioError("create temporary file", errno));
  }
  if (!fd) return Fail(ioError("create temporary file", EEXIST));
  bool renamed = false;
  struct removeTemp {
    const std::string& tmp;
    const bool& renamed;
    ~removeTemp() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, renamed};

  fileSink sink(ctx, fs, fd.get());
  auto copied = content->body->CopyTo(sink);
  if (!copied) return Fail(copied.error());
  // A stream that ends before its declared size is a cut connection, not
  // a smaller file.
  if (content->size >= 0 && sink.written() != content->size) {
    return Fail(Error::New(fmt::format("export: content ended after {} of {} bytes", sink.written(), content->size)));
  }
  if (auto err = ctx.Err()) return Fail(*err);
  if (::fchmod(fd.get(), savedFileMode()) != 0) return Fail(ioError("set mode", errno));
  if (int e = fs.Fsync(fd.get())) return Fail(ioError("sync", e));
  // close can report a deferred write error (NFS, quota); such a file must
  // not be renamed into place.
  if (::close(fd.release()) != 0) return Fail(ioError("close", errno));
  if (int e = fs.Rename(tmp, target)) return Fail(ioError("rename", e));
  renamed = true;
  // Without this the rename itself may be lost in a crash, leaving the old
  // file (or none) although the export was reported as done. Flushed
  // through `fs` like the file, so a failing disk is seen on this step too.
  fsutil::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return Fail(ioError("open directory", errno));
  if (int e = fs.Fsync(dirFd.get())) return Fail(ioError("sync directory", e));
  return Ok();
}

}  // namespace kivo::desktopui
