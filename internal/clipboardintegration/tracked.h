// TrackedBoard: the service's desktop board wrapped so that every write
// through it is counted and marked, and a mark can later be checked against
// the clipboard ("does it still hold what I applied?").
//
// A mark is the write's serial, ":", and the clipboard mark (ClipboardMark)
// of the snapshot written; only the last write's mark matches, so any later
// write through the wrapper (even of the same content) ends the match.
// Writes by other programs do not pass through it: Matches notices them by
// the board's generation or, without one, by reading the clipboard back.
//
// Every optional board ability is passed through to the wrapped board, with
// the loop's default when the board lacks it.
//
// Thread-safety: any method from any thread. mu_ guards the write record;
// it is not held during a board write nor during an apply's write, and is
// held across Matches' read-back so a write finishing meanwhile waits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/clipboardintegration/board.h"
#include "internal/localapi/clipboard_failure.h"

namespace kivo::clipboardintegration {

// The apply failures the service answers and the desktop reads back
// (api::ClipboardFailure); the same kinds under this package's names.
inline constexpr const ErrorKind& kErrClipboardChanged = api::kErrClipboardChanged;
inline constexpr const ErrorKind& kErrNoPlainText = api::kErrNoPlainText;

// SHA-256 (64 lower-case hex digits) over the content hash and the files'
// paths in byte order; "" for an empty snapshot. The source application,
// copy id and file image count only as far as the content hash uses them.
std::string ClipboardMark(const clip::Snapshot& s);
// "quick-" and 32 lower-case hex digits from the system's random source.
std::string NewCopyID();

class TrackedBoard final : public Board,
                           public CopyIDBoard,
                           public CaptureBoard,
                           public GenerationBoard,
                           public ChangesBoard,
                           public FileImageBoard,
                           public OriginalImagesBoard,
                           public OriginalImageReadBoard {
 public:
  // `board` must outlive the wrapper.
  explicit TrackedBoard(Board& board) : board_(board) {}

  Result<clip::Snapshot> Read() override { return board_.Read(); }
  Status Write(const clip::Snapshot& s) override;
  WriteOutcome WriteWithCopyID(const clip::Snapshot& s, const std::string& copy_id) override;
  bool HasCopyID() override;
  Result<CaptureRead> ReadForCapture() override;
  std::string ClipboardGeneration() override;
  void ClipboardChanges(const runtime::Context& ctx, std::function<void()> changed,
                        std::function<void()> closed) override;
  std::vector<uint8_t> ReadFileImage(const std::string& copy_id) override;
  bool SupportsOriginalImages() override;
  bool SupportsOriginalImageRead() override;

  // Writes a history item to the clipboard: (ctx, copy id, history id).
  using ApplyOp = std::function<Status(const runtime::Context&, const std::string&, const std::string&)>;
  // Uses a history item on this device only: (ctx, history id).
  using LocalUseOp = std::function<Status(const runtime::Context&, const std::string&)>;

  // Applies `history_id` under a fresh copy id (through `plain_apply` when
  // `plain`, else `restore`) and returns the mark of exactly that write, or
  // kErrClipboardChanged when it did not happen as one write through this
  // wrapper. Both operations return only once the write went through here.
  // A plain-text failure with reason "plain" is kErrNoPlainText.
  Result<std::string> Apply(const runtime::Context& ctx, const std::string& history_id, bool plain,
                            const ApplyOp& restore, const ApplyOp& plain_apply);
  // The same through `local_use`; combined with `plain` it is refused
  // (400, "invalid_argument") before anything is drawn or sent.
  Result<std::string> ApplyLocalOnly(const runtime::Context& ctx, const std::string& history_id, bool plain,
                                     const ApplyOp& plain_apply, const LocalUseOp& local_use);
  // Whether the clipboard still holds the write `mark` names.
  bool Matches(const std::string& mark);

 private:
  Result<std::string> applyWithOptions(const runtime::Context& ctx, const std::string& history_id, bool plain,
                                       bool local_only, const ApplyOp& restore, const ApplyOp& plain_apply,
                                       const LocalUseOp& local_use);

  Board& board_;
  base::Mutex mu_;
  uint64_t serial_ GUARDED_BY(mu_) = 0;
  std::string mark_ GUARDED_BY(mu_);
  std::string generation_ GUARDED_BY(mu_);
  std::string fingerprint_ GUARDED_BY(mu_);
};

}  // namespace kivo::clipboardintegration
