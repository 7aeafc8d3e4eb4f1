#include "app/desktop/internal/desktopui/audit/audit_management.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

constexpr runtime::Duration kAuditWriteLimit = 15s;

constexpr runtime::Duration kProgressEvery = 250ms;

constexpr std::string_view kExportFailed = "无法导出审计日志。请重试。";
constexpr std::string_view kExportToast = "audit-export";
constexpr std::string_view kDestinationChanged = "audit export destination changed";

// The bytes written to the destination so far. The window's export puts
// one into the context it hands the hook (under kProgressKey), so the
// hook's file writer can report without the hook's signature knowing.
using exportProgress = std::function<void(int64_t bytes)>;
constexpr char kProgressKey = 0;

const exportProgress* progressOf(const runtime::Context& ctx) {
  return static_cast<const exportProgress*>(ctx.Value(&kProgressKey).get());
}
constexpr std::string_view kRetentionFailed = "无法保存审计日志保留期。请重试。";
constexpr std::string_view kClearFailed = "无法清空审计日志。请重试。";

// A file descriptor with one owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's own failure (a write-back error).
  Status close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return Fail(fsutil::ErrnoError("close audit export", errno));
    return {};
  }

 private:
  int fd_;
};

// Writes every byte the client hands over into the temporary file and
// tells `progress` the count at the first write and then at most every
// 250 ms.
class FdSink final : public api::ByteSink {
 public:
  FdSink(int fd, const exportProgress* progress) : fd_(fd), progress_(progress) {}
  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fsutil::ErrnoError("write audit export", errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      written_ += n;
    }
    if (progress_) {
      auto now = std::chrono::steady_clock::now();
      if (!reported_ || now - last_ >= kProgressEvery) {
        reported_ = true;
        last_ = now;
        (*progress_)(written_);
      }
    }
    return {};
  }
  int64_t written() const { return written_; }

 private:
  int fd_;
  const exportProgress* progress_;
  int64_t written_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// What the destination name was before the export and after it.
struct seenEntry {
  bool exists = false;
  struct stat st {};
};

Result<seenEntry> look(int dir, const std::string& name) {
  seenEntry e;
  if (::fstatat(dir, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return e;
    return Fail(fsutil::ErrnoError("inspect audit export destination", errno));
  }
  e.exists = true;
  return e;
}

bool sameEntry(const seenEntry& a, const seenEntry& b) {
  if (a.exists != b.exists) return false;
  if (!a.exists) return true;
  return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && a.st.st_size == b.st.st_size &&
         a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec && a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec;
}

Status contextError(const runtime::Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

void toast(const auditView& v, bool success, std::string_view title, std::string id, std::string description = "") {
  if (!v.frame.toasts) return;
  revorir::ToastOptions o{.ID = std::move(id), .Description = std::move(description)};
  if (success) {
    v.frame.toasts->Success(v.tr(title), std::move(o));
  } else {
    v.frame.toasts->Error(v.tr(title), std::move(o));
  }
}

// What the failure toast adds below its title: why the export failed, when
// that is something the user can act on; "" otherwise.
std::string_view exportFailureReason(const Error& err) {
  const std::string reason = api::ReasonOf(err);
  if (err.Is(runtime::kDeadlineExceeded) || reason == "timeout") return "导出超时，未写入文件。";
  if (reason == "conflict") return "导出期间审计日志已被清空。";
  if (err.Is(api::kServiceNotRunning)) return "Kivo 服务未运行。";
  if (err.Text() == kDestinationChanged) return "导出期间保存位置被其他程序改动，未覆盖它。";
  switch (fsutil::ErrnoOf(err)) {
    case ENOSPC:
    case EDQUOT:
      return "磁盘空间不足，未写入文件。";
    case EACCES:
    case EPERM:
    case EROFS:
      return "无法写入所选位置。";
    default:
      return "";
  }
}

// Whether the user ended the export from its toast; shared by the toast's
// button and the export's last continuation.
using exportCancelled = std::shared_ptr<std::atomic<bool>>;

// The export's progress toast: the bytes written so far and a button that
// ends the export (it stays until the export's end replaces it).
void showExportProgress(const auditView& v, int64_t bytes, const runtime::CancelFunc& cancel,
                        const exportCancelled& cancelled) {
  if (!v.frame.toasts || v.audit.management.exportSince == runtime::TimePoint{}) return;
  std::string written = v.tr("已写入 %s");
  if (size_t p = written.find("%s"); p != std::string::npos) written.replace(p, 2, humanBytes(bytes));
  revorir::ToastAction stop;
  stop.Label = v.tr("取消");
  stop.Variant = "secondary";
  stop.KeepOpen = true;
  stop.OnClick = [cancel, cancelled] {
    cancelled->store(true);
    cancel();
  };
  revorir::ToastOptions o{.ID = std::string(kExportToast), .Description = std::move(written), .Loading = true};
  o.Actions = std::vector<revorir::ToastAction>{std::move(stop)};
  o.Duration = revorir::Millis(-1);
  o.NonDismissible = true;
  v.frame.toasts->Info(v.tr("正在导出审计日志…"), std::move(o));
}

}  // namespace

std::string auditExportFileName(std::string_view format, int64_t nowMs) {
  time_t t = static_cast<time_t>(nowMs / 1000);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  return fmt::format("kivo-audit-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z.{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, format);
}

Result<std::string> exportAuditToPath(const runtime::Context& ctx, api::Client& client, const std::string& dest,
                                      const std::string& format, const api::AuditListQuery& query) {
  if (auto st = contextError(ctx); !st) return Fail(st.error());
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dest, ec);
  if (ec || dest.empty() || !abs.has_filename()) return Fail(Error::New("invalid audit export destination"));
  abs = abs.lexically_normal();
  const std::string name = abs.filename().string();
  const std::string dirPath = abs.parent_path().string();
  if (name.empty() || name == "." || name == "..") return Fail(Error::New("invalid audit export destination"));

  // Every later step is relative to this handle, so a directory swapped
  // for another one (or a link) halfway through cannot redirect the write.
  Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(fsutil::ErrnoError("open audit export directory", errno));
  auto before = look(dir.get(), name);
  if (!before) return Fail(before.error());
  if (before->exists && !S_ISREG(before->st.st_mode)) {
    return Fail(Error::New("audit export destination must be a regular file"));
  }

  std::array<uint8_t, 16> random{};
  cryptoutil::RandomBytes(random);
  const std::string tmp = ".kivo-audit-" + encoding::Base32LowerEncode(random).substr(0, 26);
  Fd file(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return Fail(fsutil::ErrnoError("create audit export file", errno));
  // From here on the temporary file goes, whatever happens, unless it was
  // renamed into place.
  bool renamed = false;
  struct Remove {
    int dir;
    const std::string& tmp;
    bool& renamed;
    ~Remove() {
      if (!renamed) ::unlinkat(dir, tmp.c_str(), 0);
    }
  } remove{dir.get(), tmp, renamed};

  // However large the trail, the client joins the service's parts into
  // this one file.
  const exportProgress* progress = progressOf(ctx);
  FdSink sink(file.get(), progress);
  if (auto st = client.ExportAudit(ctx, format, &sink, query); !st) return Fail(st.error());
  if (progress) (*progress)(sink.written());
  if (::fsync(file.get()) != 0) return Fail(fsutil::ErrnoError("flush audit export", errno));
  if (auto st = file.close(); !st) return Fail(st.error());
  if (auto st = contextError(ctx); !st) return Fail(st.error());

  auto after = look(dir.get(), name);
  if (!after) return Fail(after.error());
  if (!sameEntry(*before, *after)) return Fail(Error::New(std::string(kDestinationChanged)));
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    return Fail(fsutil::ErrnoError("rename audit export", errno));
  }
  renamed = true;
  // The rename is durable once the directory is: a crash now leaves the
  // old file or the whole new one.
  ::fsync(dir.get());
  return abs.string();
}

auditExportHook newAuditExportHook(api::Client* client, saveFileDialog dialog, std::string title,
                                   runtime::Clock& clock) {
  return [client, dialog = std::move(dialog), title = std::move(title), &clock](
             const runtime::Context& ctx, const std::string& format,
             const api::AuditListQuery& query) -> Result<std::string> {
    if (client == nullptr) return Fail(Error::Coded("unavailable", "audit export is unavailable"));
    const std::string mime = format == "csv" ? "text/csv" : "application/x-ndjson";
    auto picked = pickExportDestination(dialog, nullptr, title, auditExportFileName(format, clock.NowMs()), mime);
    if (!picked) return Fail(picked.error());
    if (picked->empty()) return std::string();
    // The export's own limit starts now that the user has answered.
    auto [ectx, release] = runtime::Context::WithTimeout(ctx, kAuditExportLimit, &clock);
    auto got = exportAuditToPath(ectx, *client, *picked, format, query);
    release();
    return got;
  };
}

void setAuditExporter(auditTrailState& s, auditExportHook hook) { s.management.exporter = std::move(hook); }

// --- the workspace's operations ---

auditManagementFlags auditManagementStatus(const auditView& v) {
  const auditTrailState& s = v.trail;
  const runtime::TimePoint now = v.now();
  auditManagementFlags f;
  f.unavailable = !s.loaded || s.availability.status == "unavailable";
  f.writeBusy = busyDelay{v.audit.management.writeSince}.shown(now);
  f.exportBusy = busyDelay{v.audit.management.exportSince}.shown(now);
  return f;
}

void openAuditExport(const auditView& v, const std::string& scope) {
  if (v.audit.management.exportSince != runtime::TimePoint{}) return;
  auto& m = v.trail.management;
  m.format = "jsonl";
  m.scope = scope;
  m.exportOpen = true;
}

void openAuditRetention(const auditView& v, int64_t days) {
  if (v.audit.management.writeSince != runtime::TimePoint{} || (v.window.mutationBusy && v.window.mutationBusy()))
    return;
  auto& m = v.trail.management;
  m.retention = std::to_string(days);
  m.writeError.clear();
  m.retentionOpen = true;
}

void openAuditClear(const auditView& v) {
  if (v.audit.management.writeSince != runtime::TimePoint{} || (v.window.mutationBusy && v.window.mutationBusy()))
    return;
  auto& m = v.trail.management;
  m.writeError.clear();
  m.clearOpen = true;
}

api::AuditListQuery auditExportQuery(const auditView& v, int64_t nowMs) {
  const auditTrailState& s = v.trail;
  if (s.management.scope == "selected" && !s.selectedID.empty()) {
    api::AuditListQuery only;
    only.trace_id = s.selectedID;
    return only;
  }
  api::AuditListQuery q = auditQuery(v, nowMs);
  q.limit = 0;
  return q;
}

void exportAudit(const auditView& v) {
  auto& m = v.trail.management;
  const auditWindow& w = v.window;
  if (!w.spawn || !w.post || !m.exporter || v.audit.management.exportSince != runtime::TimePoint{}) return;
  api::AuditListQuery q = auditExportQuery(v, v.nowMs());
  v.audit.management.exportSince = v.now();
  if (v.feed.scheduleWake) v.feed.scheduleWake();
  // Its own task, not the worker: the user may take long in the dialog and
  // the export itself may run for minutes.
  w.spawn([post = w.post, hook = m.exporter, format = m.format, q = std::move(q)](const runtime::Context& window) {
    // The window's context ends it, and so does the progress toast's button.
    auto [cctx, cancel] = runtime::Context::WithCancel(window);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto progress = std::make_shared<const exportProgress>([post, cancel, cancelled](int64_t bytes) {
      post([bytes, cancel, cancelled](auditView& v) { showExportProgress(v, bytes, cancel, cancelled); });
    });
    Result<std::string> got = hook(runtime::Context::WithValue(cctx, &kProgressKey, progress), format, q);
    cancel();
    if (window.Done()) return;
    post([got = std::move(got), cancelled](auditView& v) {
      v.audit.management.exportSince = {};
      if (!got && cancelled->load()) {
        // Ended by the user: the temporary file is gone and nothing else
        // is to be said.
        if (v.frame.toasts) v.frame.toasts->Dismiss(kExportToast);
      } else if (!got) {
        const std::string_view why = exportFailureReason(got.error());
        toast(v, false, kExportFailed, std::string(kExportToast), why.empty() ? "" : v.tr(why));
      } else if (!got->empty()) {
        toast(v, true, "已导出审计日志", std::string(kExportToast), *got);
      } else if (v.frame.toasts) {
        v.frame.toasts->Dismiss(kExportToast);
      }
    });
  });
}

void runAuditWrite(const auditView& v, auditWrite write, std::string failureText) {
  auto& m = v.trail.management;
  if (!v.feed || (v.window.mutationBusy && v.window.mutationBusy()) ||
      v.audit.management.writeSince != runtime::TimePoint{}) {
    return;
  }
  m.writeError.clear();
  v.audit.management.writeSince = v.now();
  bool queued = v.feed.enqueueWithin(
      [write = std::move(write), failureText](const runtime::Context& ctx) -> roomContinuation<auditView> {
        auto done = write(ctx);
        return [done = std::move(done), failureText](auditView& v) {
          if (!done) {
            v.trail.management.writeError = failureText;
          } else if (*done) {
            (*done)(v);
          }
          v.audit.management.writeSince = {};
        };
      },
      kAuditWriteLimit);
  if (queued) {
    v.feed.scheduleWake();
    return;
  }
  v.audit.management.writeSince = {};
  m.writeError = std::move(failureText);
}

void saveAuditRetention(const auditView& v) {
  const std::string& text = v.trail.management.retention;
  int days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size()) return;
  if (days != 7 && days != 30 && days != 90) return;
  if (!v.feed) return;
  api::Client* client = v.feed.client;
  runAuditWrite(
      v,
      [client, days](const runtime::Context& ctx) -> Result<std::function<void(auditView&)>> {
        if (auto st = client->SetAuditRetention(ctx, days); !st) return Fail(st.error());
        return std::function<void(auditView&)>([days](auditView& v) {
          v.trail.availability.retention_days = days;
          v.trail.management.retentionOpen = false;
          invalidateAuditReads(v);
        });
      },
      std::string(kRetentionFailed));
}

void clearAudit(const auditView& v) {
  if (!v.feed) return;
  api::Client* client = v.feed.client;
  runAuditWrite(
      v,
      [client](const runtime::Context& ctx) -> Result<std::function<void(auditView&)>> {
        auto j = client->ClearAudit(ctx);
        if (!j) return Fail(j.error());
        // The receipt is shown only when it decodes; the clear itself
        // succeeded either way, and the reload brings the service's list.
        std::shared_ptr<const AuditTraceDetail> receipt;
        if (auto d = decodeAuditDetail(*j); d && !d->trace.trace_id.empty()) {
          receipt = std::make_shared<const AuditTraceDetail>(std::move(*d));
        }
        return std::function<void(auditView&)>([receipt](auditView& v) {
          auditTrailState& s = v.trail;
          s.management.clearOpen = false;
          invalidateAuditReads(v);
          // The performance figures came from the trail just cleared: the
          // page reads them again when it shows.
          resetAuditPerfData(v.audit.perf);
          s.traces.clear();
          ++s.tracesRevision;
          s.availability.gaps.clear();
          s.availability.dropped_count = 0;
          s.returnTraceID.clear();
          selectAuditTrace(v, "");
          std::string nav = auditNavValue(v);
          bool unfiltered = (nav == "all" || nav == "system") && textutil::TrimSpace(s.search).empty() &&
                            textutil::TrimSpace(s.targetFilter).empty();
          if (receipt && unfiltered) {
            const std::string& id = receipt->trace.trace_id;
            s.traces.push_back(receipt->trace);
            selectAuditTrace(v, id);
            s.detail = receipt;
            s.detailLoadedID = id;
            s.detailHistoryAvailable = false;
            s.cacheDetail(id, receipt, false);
          }
          toast(v, true, "已清空审计日志", "audit-clear");
        });
      },
      std::string(kClearFailed));
}

}  // namespace kivo::desktopui
