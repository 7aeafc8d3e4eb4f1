// ToolkitBoard: the clipboard board of the desktop roles. Text, HTML and
// file lists go through the UI toolkit's clipboard (GTK 3), so a role reads
// and writes what its own windows and the file managers exchange; images
// and the identity of the copying application come from the native board.
//
// A read notes the native clipboard's owner before and after it takes the
// content and fails with "clipboard changed during read" when another copy
// came in between, so a snapshot never mixes two copies. The native board
// is opened only when an image is offered: a session without native
// clipboard access still has text and files.
//
// Thread-safety: every toolkit call runs on the toolkit's UI thread (the
// owner of the default main context). Called there, a board runs it at
// once; called from another thread it hands the call to the UI thread and
// waits for it, so that thread must be running its loop. Release and change
// callbacks run on the UI thread and must not block it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/clipboardintegration/board.h"
#include "sourceapp/application.h"

namespace kivo::desktop::board {

inline constexpr ErrorKind kErrChangedDuringRead{"clipboard changed during read"};
// The file-list format of GNOME's file managers, read and written beside
// "text/uri-list".
inline constexpr std::string_view kGnomeFilesFormat = "x-special/gnome-copied-files";

// A board that reports when what it wrote stops being the clipboard's
// content (another copy replaced it).
class ReleaseBoard {
 public:
  virtual ~ReleaseBoard() = default;
  // `released` (may be empty) runs once, on the UI thread.
  virtual Status WriteWithRelease(std::function<void()> released, const clip::Snapshot& s) = 0;
};

// A board that signals clipboard changes; the returned function stops it.
class WatchBoard {
 public:
  virtual ~WatchBoard() = default;
  virtual std::function<void()> WatchChanges(std::function<void()> changed) = 0;
};

// The two clipboards the board reads, as it uses them. The toolkit's part
// answers on its UI thread; the native part opens its own connections.
class Port {
 public:
  virtual ~Port() = default;
  // The formats on offer: MIME types, with "text/plain" standing for any
  // of the toolkit's text targets.
  virtual std::vector<std::string> Formats() = 0;
  // The local paths of the offered file list.
  virtual Result<std::vector<std::string>> FileList() = 0;
  // The bytes of each format, in order; an entry that failed is empty.
  virtual Result<std::vector<std::vector<uint8_t>>> Contents(const std::vector<std::string>& formats) = 0;
  // Writes a file list, or one item of `(format, bytes)` representations.
  virtual Status WriteFiles(const std::vector<std::string>& paths, std::function<void()> released) = 0;
  virtual Status WriteItem(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& reps,
                           std::function<void()> released) = 0;
  virtual std::function<void()> Watch(std::function<void()> changed) = 0;
  // The native clipboard's owner revision and the owner's application.
  virtual std::pair<uint32_t, std::optional<sourceapp::Application>> NativeSource() = 0;
  virtual uint32_t NativeVersion() = 0;
  virtual Result<std::unique_ptr<clipboardintegration::Board>> OpenNative() = 0;
};

// The process's toolkit clipboard (GTK 3 on the default display).
Port& ToolkitPort();

class ToolkitBoard final : public clipboardintegration::Board, public ReleaseBoard, public WatchBoard {
 public:
  ToolkitBoard() : port_(&ToolkitPort()) {}
  explicit ToolkitBoard(Port& port) : port_(&port) {}

  Result<clip::Snapshot> Read() override;
  Status Write(const clip::Snapshot& s) override { return WriteWithRelease(nullptr, s); }
  Status WriteWithRelease(std::function<void()> released, const clip::Snapshot& s) override;
  std::function<void()> WatchChanges(std::function<void()> changed) override;

 private:
  Result<clip::Snapshot> ReadContent();
  Port* port_;
};

// GNOME's file-list text: "copy" or "cut", then one URI a line. Parse
// takes what another program offered: the URIs, blank lines and the verb
// line left out.
std::vector<std::string> ParseGnomeFiles(std::string_view text);
std::string FormatGnomeFiles(const std::vector<std::string>& uris);

// The board every desktop role uses.
std::unique_ptr<clipboardintegration::Board> NewDesktopBoard();

// The cleaned form of a path (repeated separators and "." removed, ".."
// folded, no trailing separator) and its last element, after "/" or "\".
std::string CleanPath(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace kivo::desktop::board
