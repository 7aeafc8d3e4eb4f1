// Board: the desktop clipboard as whole snapshots, as the clipboard loop
// sees it.
//
// Every board offers Read and Write. The other abilities are separate small
// interfaces that a board may also implement; the loop asks for each one
// (dynamic_cast) at every use and behaves as if it were absent otherwise, so
// a board adds abilities without the loop changing.
//
// Thread-safety: the loop calls a board from one thread at a time (under its
// own mutex); a board that signals changes calls its callbacks from a thread
// of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/clip/snapshot.h"
#include "internal/runtime/context.h"

namespace kivo::clipboardintegration {

class Board {
 public:
  virtual ~Board() = default;
  virtual Result<clip::Snapshot> Read() = 0;
  // Replaces the whole clipboard with `s`.
  virtual Status Write(const clip::Snapshot& s) = 0;
};

// What a copy-id board's write returned: the copy id of what it wrote (the
// mark) and the write's error. Both may be set: a board that reports a
// failure but still hands out a mark may have written.
struct WriteOutcome {
  std::string mark;
  std::optional<Error> err;
};

// A board whose snapshots carry copy ids.
class CopyIDBoard {
 public:
  virtual ~CopyIDBoard() = default;
  virtual bool HasCopyID() = 0;
  // `previous` is the copy id the clipboard held before (empty when unknown).
  virtual WriteOutcome WriteWithCopyID(const clip::Snapshot& s, const std::string& previous) = 0;
};

// One representation a read left out beside the content it kept (a text
// over its limit, an image in a type that is not accepted or cut short),
// with the reason code.
struct LeftOut {
  std::string format;
  std::string code;
};

// The marker of a copy that a password manager asked not to keep: its
// offer carries kPasswordManagerHint with the value kPasswordManagerSecret
// (the convention of Linux desktops' clipboard managers).
inline constexpr std::string_view kPasswordManagerMarker = "password_manager";
inline constexpr std::string_view kPasswordManagerHint = "x-kde-passwordManagerHint";
inline constexpr std::string_view kPasswordManagerSecret = "secret";
// Whether a hint's value says "secret" (a trailing NUL or line end, as
// some owners send, allowed).
bool IsPasswordManagerSecret(const std::vector<uint8_t>& value);

// A read plus a marker that is non-empty when the content must not be
// captured (a password manager's copy, say); such a read carries no parts
// nor files. `left_out` lists what the read could not take beside what it
// kept; a read that could take nothing fails instead.
struct CaptureRead {
  clip::Snapshot snapshot;
  std::string marker;
  std::vector<LeftOut> left_out;
};
class CaptureBoard {
 public:
  virtual ~CaptureBoard() = default;
  virtual Result<CaptureRead> ReadForCapture() = 0;
};

// A board that can write content other programs should not keep (an API
// token, a pairing code): the write offers kPasswordManagerHint beside it,
// so clipboard managers (and this system's own boards) leave it out of
// their histories.
class SecretWriteBoard {
 public:
  virtual ~SecretWriteBoard() = default;
  virtual Status WriteSecret(const clip::Snapshot& s) = 0;
};

// A cheap token that changes whenever the clipboard does; empty when unknown.
class GenerationBoard {
 public:
  virtual ~GenerationBoard() = default;
  virtual std::string ClipboardGeneration() = 0;
};

// Calls `changed` once per clipboard change and `closed` once when the board
// stops watching, until `ctx` ends.
class ChangesBoard {
 public:
  virtual ~ChangesBoard() = default;
  virtual void ClipboardChanges(const runtime::Context& ctx, std::function<void()> changed,
                                std::function<void()> closed) = 0;
};

// A PNG picture of the single file the clipboard holds under `copy_id`.
class FileImageBoard {
 public:
  virtual ~FileImageBoard() = default;
  virtual std::vector<uint8_t> ReadFileImage(const std::string& copy_id) = 0;
};

// The board writes images in their original formats from local files.
class OriginalImagesBoard {
 public:
  virtual ~OriginalImagesBoard() = default;
  virtual bool SupportsOriginalImages() = 0;
};

// The board reads images in their original formats.
class OriginalImageReadBoard {
 public:
  virtual ~OriginalImageReadBoard() = default;
  virtual bool SupportsOriginalImageRead() = 0;
};

// The helpers the loop reads and writes through.
Result<CaptureRead> ReadForCapture(Board& b);
WriteOutcome WriteBoard(Board& b, const std::string& copy_id, const clip::Snapshot& s);
bool SupportsOriginalImageRead(Board& b);
bool SupportsOriginalImages(Board& b);
// True when `b` is a copy-id board whose snapshots carry copy ids.
bool CarriesCopyID(Board& b);

}  // namespace kivo::clipboardintegration
