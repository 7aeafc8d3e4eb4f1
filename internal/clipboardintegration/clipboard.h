// Clipboard: the loop that keeps the engine told about the desktop
// clipboard, and writes engine content back to it.
//
// A timer tick reads the board, decides whether anything changed, imports
// changed content under a lease and reports an observation numbered by
// epoch and sequence; the engine decides baselines, echoes and submissions.
// A new epoch always begins with a baseline at sequence 1: content on the
// clipboard when observing (re)starts is never sent. The writing half
// (automatic apply of received content, history use and restore, the
// desktop's "copy") verifies every write by reading it back and reports it,
// so that the next observation of it is not sent again. Received content
// is applied on the timer, or at once when the engine signals its
// admission (ReceivedChangesEngine).
//
// Failures never stop the loop. Each kind of failure (its line and reason
// code) is logged once until an observation succeeds again, never with
// clipboard content, and the last one is kept for the daemon status.
//
// Ownership: the Clipboard borrows its Engine and Board, which must outlive
// it. Thread-safety: every public method may be called from any thread;
// mu_ serialises them, so a board read-decide-report sequence never
// interleaves with a command. Engine calls are made with mu_ held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/clipboardintegration/board.h"
#include "internal/clipboardintegration/engine_port.h"
#include "internal/localapi/records_service.h"
#include "internal/runtime/clock.h"

namespace kivo::clipboardintegration {

inline constexpr runtime::Duration kDefaultPoll = std::chrono::milliseconds(400);
// The loop's period while the board reports every change and the engine
// every admission, with nothing left to retry: only a safety net for a
// missed signal, so an idle service sleeps.
inline constexpr runtime::Duration kQuietPoll = std::chrono::seconds(10);
inline constexpr runtime::Duration kRestoreRecordLife = std::chrono::minutes(30);
inline constexpr size_t kMaxRestoreRecords = 1024;
inline constexpr int64_t kMaxStagedImage = 134'217'728;  // 128 MiB
inline constexpr std::string_view kDirectoryPayloadMime = "application/vnd.kivo.directory+json";

// A snapshot turned into the content store's input. `keep` owns whatever
// the input borrows (readers over the snapshot's bytes, opened files);
// dropping it is the clean-up.
struct StagedInput {
  const engine::content::ContentInput* input = nullptr;
  std::shared_ptr<void> keep;
};
using InputStager = std::function<Result<StagedInput>(const clip::Snapshot&)>;

// Resolves a "directory-source:" reference to the root path of the
// directory it names; an error when it is not a well-formed reference.
using DirectoryResolver = std::function<Result<std::string>(std::string_view reference)>;

struct Options {
  Engine* engine = nullptr;
  Board* board = nullptr;
  runtime::Duration poll{};  // zero: kDefaultPoll
  runtime::Duration quiet_poll{};  // zero: kQuietPoll
  std::function<void(const api::Event&)> emit;
  // Receives one line per failure kind; never content.
  std::function<void(const std::string&)> logf;
  std::function<std::string(const Ctx&, const std::string& device_id)> name;
  std::function<std::string(const Ctx&, const std::string& channel_id)> channel_name;
  InputStager stage;                 // required for imports
  DirectoryResolver resolve_directory;  // none: directory references are refused
  runtime::Clock* clock = nullptr;   // none: the system clock
  // Where original images are staged for a write: a private directory
  // (0700) is made inside it on first use. Empty: $TMPDIR or /tmp.
  std::string temp_dir;
};

// The last failure of the loop, as the daemon status shows it.
struct CaptureError {
  std::string message;  // the logged line: fixed text and a reason code
  int64_t at_ms = 0;
};

class Clipboard {
 public:
  explicit Clipboard(Options o);
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // The loop task; returns when `ctx` ends.
  void Run(const Ctx& ctx);
  // One-time start: lists received content and takes the first baseline.
  void Initialize(const Ctx& ctx);
  bool Ready();
  // These receipts are never applied automatically.
  void IgnoreReceipts(const std::vector<std::string>& receipt_ids);
  // The board's Read (the desktop's "read" command).
  Result<clip::Snapshot> Read(const Ctx& ctx);
  // One timer tick: automatic apply, then an observation.
  void Tick(const Ctx& ctx);

  // The desktop's "copy": writes, verifies, starts a new epoch whose
  // baseline is the written content, and sends it.
  Status Send(const Ctx& ctx, const clip::Snapshot& s);
  Status UseHistory(const Ctx& ctx, const std::string& history_id);
  Result<engine::RestoreSyncResult> RestoreHistory(const Ctx& ctx, const std::string& history_id,
                                                   const std::string& request_id);

  // An external clipboard client's write: puts the engine content on the
  // clipboard, makes it the baseline of a new epoch and reports it as the
  // client's write (`request_id`); returns the sequence the service gave
  // it, or an error (the engine must be an ExternalObserveEngine).
  Result<uint64_t> CopyExternal(const Ctx& ctx, const std::string& content_id, const std::string& request_id);

  // The last failure since the last successful observation, if any.
  std::optional<CaptureError> LastCaptureError();

 private:
  struct RestoreRecord {
    std::string history;
    runtime::TimePoint at;
    Result<engine::RestoreSyncResult> result;
  };
  struct SnapshotOf {
    clip::Snapshot snapshot;
    bool held = false;
  };
  struct WriteBack {
    std::string lease;
    clip::Snapshot read_back;
  };

  void tickLocked(const Ctx& ctx) REQUIRES(mu_);
  void observeSnapshotLocked(const Ctx& ctx, clip::Snapshot s) REQUIRES(mu_);
  void observeCaptureBlock(const Ctx& ctx, const std::string& copy_id, const std::string& marker) REQUIRES(mu_);
  Status rebase(const Ctx& ctx, std::string lease, bool skip_import, const clip::Snapshot& s) REQUIRES(mu_);
  Status rebaseWith(const Ctx& ctx, const std::string& lease,
                    const std::function<Result<engine::ObservationResult>(const engine::Observation&)>& observe,
                    const clip::Snapshot& s) REQUIRES(mu_);
  Result<std::string> importSnap(const Ctx& ctx, const clip::Snapshot& s) REQUIRES(mu_);
  void reconcileFiles(const Ctx& ctx, const clip::Snapshot& s) REQUIRES(mu_);
  void release(const std::string& lease);
  void releaseHeld() REQUIRES(mu_);
  std::string copyIDOf(const clip::Snapshot& s);
  // `shown`: also kept as the last capture error for the daemon status.
  void fail(std::string line, bool shown = true) REQUIRES(mu_);
  void succeeded() REQUIRES(mu_);
  void emit(std::string kind, std::string peer, std::string info);

  // The writing half.
  void tryApply(const Ctx& ctx) REQUIRES(mu_);
  struct Written {
    std::string description;
    bool applied = false;
  };
  Written writeTicket(const Ctx& ctx, const engine::ApplyTicket& t) REQUIRES(mu_);
  void report(const Ctx& ctx, const std::string& token, std::string_view outcome, std::string code) REQUIRES(mu_);
  void endUnverifiedApply(const Ctx& ctx, const engine::ApplyTicket& t, const clip::Snapshot& w,
                          const clip::Snapshot& r, bool read_failed) REQUIRES(mu_);
  void observeAfterUnverifiedWrite(const Ctx& ctx, bool read_failed, const std::string& mark, bool write_failed,
                                   const clip::Snapshot& r) REQUIRES(mu_);
  Result<engine::RestoreSyncResult> applyHistory(const Ctx& ctx, const std::string& history_id, bool restore)
      REQUIRES(mu_);
  Result<WriteBack> writeSnapshot(const Ctx& ctx, const std::function<void()>& written, const clip::Snapshot& s)
      REQUIRES(mu_);

  // Snapshots from engine content.
  Result<SnapshotOf> snapshotOf(const Ctx& ctx, const std::string& content_id, const std::string& lease)
      REQUIRES(mu_);
  Result<clip::Part> readOriginalImage(const Ctx& ctx, const std::string& lease,
                                       const engine::content::PartDescriptor& d) REQUIRES(mu_);
  Result<std::string> stagingDir() REQUIRES(mu_);

  Engine* const e_;
  Board* const board_;
  // Whether only the safety net's ticks are needed: nothing to retry, and
  // both the board and the engine signal (`signalled`).
  bool quietLocked(bool signalled) const REQUIRES(mu_);

  const runtime::Duration poll_;
  const runtime::Duration quiet_poll_;
  const Options o_;
  runtime::Clock& clock_;

  base::Mutex mu_;
  std::string epoch_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::string seen_ GUARDED_BY(mu_);
  std::string seen_copy_id_ GUARDED_BY(mu_);
  std::string failed_copy_id_ GUARDED_BY(mu_);
  std::string blocked_copy_id_ GUARDED_BY(mu_);
  // Set while a write of this loop could not be verified; holds the mark
  // the board gave for it when the board called the write successful.
  std::optional<std::string> uncertain_write_ GUARDED_BY(mu_);
  std::vector<std::string> held_paths_ GUARDED_BY(mu_);
  std::string held_ GUARDED_BY(mu_);
  std::set<std::string> tried_ GUARDED_BY(mu_);
  // The received list could not be read, or its newest entry is not yet
  // available to apply: the next ticks look again.
  bool apply_waiting_ GUARDED_BY(mu_) = false;
  bool initialized_ GUARDED_BY(mu_) = false;
  std::map<std::string, RestoreRecord> restores_ GUARDED_BY(mu_);
  std::set<std::string> logged_ GUARDED_BY(mu_);
  std::optional<CaptureError> last_error_ GUARDED_BY(mu_);
  std::string staging_dir_ GUARDED_BY(mu_);
};

// Pure helpers of the loop.
// "1 file", "N files", "image" or "text".
std::string Describe(const clip::Snapshot& s);
bool IsImagePart(std::string_view format);
bool HasImagePart(const clip::Snapshot& s);
// The reason code of an error: the image-capture or engine code, else
// "unavailable".
std::string AsCode(const Error& e);
// Whether the snapshot shows any of the held paths (compared lexically
// cleaned).
bool SameHeldPaths(const std::vector<std::string>& held, const clip::Snapshot& s);
bool SameRepresentation(const clip::Part& a, const clip::Part& b);
bool SameWrittenSnapshot(const clip::Snapshot& written, const clip::Snapshot& read_back);
// The local path behind a host file reference: "directory-source:..."
// (through `resolve`), "desktop-received:" + unpadded base64url of the
// path, or an absolute path itself. Plain errors "invalid directory
// reference" and "invalid desktop file reference".
Result<std::string> DesktopFilePath(std::string_view reference, const DirectoryResolver& resolve);
// "e-" and 16 random characters of A-Z, 2-7.
std::string RandomBase32(size_t n);

}  // namespace kivo::clipboardintegration
