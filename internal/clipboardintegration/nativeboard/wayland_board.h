// The Wayland clipboard: the selection read and owned through the
// compositor's data-control protocol over our own wire client.
//
// Every Read opens its own connection, bounded by 10 s in all, and closes
// it; every Write takes the selection on a connection of its own, bounded
// by 2 s, which serves the content until another client takes the
// selection (or the board goes). A file list is read alone; otherwise plain
// text, HTML (each 1 byte to 64 MiB; larger is dropped) and the image in
// the encoding its source offers, checked whole.
//
// Thread-safety: Read and Write may be called from any thread; the serving
// sources and change watchers run on threads of their own. Destroying the
// board ends its sources (the selection is then given up); watchers end
// with their contexts, which end before the board goes.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/clipboardintegration/board.h"
#include "internal/clipboardintegration/waylandwire/data_control.h"

namespace kivo::nativeboard {

class WaylandBoard final : public clipboardintegration::Board,
                           public clipboardintegration::CaptureBoard,
                           public clipboardintegration::SecretWriteBoard,
                           public clipboardintegration::OriginalImageReadBoard,
                           public clipboardintegration::OriginalImagesBoard,
                           public clipboardintegration::GenerationBoard,
                           public clipboardintegration::ChangesBoard {
 public:
  // Probes the compositor once: without data-control, kErrUnavailable.
  static Result<std::unique_ptr<WaylandBoard>> Open();
  ~WaylandBoard() override;

  Result<clip::Snapshot> Read() override;
  // A Read that first asks whether the selection is a password manager's
  // secret (kPasswordManagerHint offered, reading "secret"): then nothing
  // more is read and the marker is kPasswordManagerMarker. Otherwise what
  // Read gives, with the texts it left out for their size.
  Result<clipboardintegration::CaptureRead> ReadForCapture() override;
  // Only "text/plain", "text/html", "image/png" and original-format image
  // parts (or a file list); any other part fails the write with
  // "unsupported" before anything is offered. An original image is offered
  // with its own bytes under its type and, when the snapshot has no PNG, a
  // PNG made from it (JPEG, TIFF, WebP, GIF's first frame; HEIC/HEIF go
  // alone).
  Status Write(const clip::Snapshot& s) override;
  // Write, with kPasswordManagerHint offered as "secret" beside.
  Status WriteSecret(const clip::Snapshot& s) override;
  bool SupportsOriginalImageRead() override { return true; }
  // Write offers original images (staged files too) as above, so history
  // items and received content in those formats can be used here.
  bool SupportsOriginalImages() override { return true; }
  // While a change watcher runs: "w" and a number that moves with every
  // selection event, also stamped as the copy id of each read, so the loop
  // skips reading content it has already seen. Empty while nothing watches.
  // The board's own write moves it at once and its selection event does
  // not move it again (every write also offers a private type naming the
  // board, which is how the watcher tells), so the tracked board's mark
  // holds until another client copies.
  std::string ClipboardGeneration() override;
  // Signals each new selection; a lost compositor connection is tried
  // again every 2 s until `ctx` ends; `closed` runs when watching ends.
  void ClipboardChanges(const runtime::Context& ctx, std::function<void()> changed,
                        std::function<void()> closed) override;

 private:
  WaylandBoard() = default;
  Result<clipboardintegration::CaptureRead> read(bool capture);
  Status write(const clip::Snapshot& s, bool secret);
  base::Mutex mu_;
  std::vector<std::unique_ptr<waylandwire::Source>> sources_ GUARDED_BY(mu_);
  // The latest write offered a PNG it made itself beside an original.
  bool made_png_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> watchers_ GUARDED_BY(mu_);
  struct Generation {
    std::atomic<uint64_t> value{0};
    std::atomic<int> watching{0};
    // The type only this board's writes offer; set once at Open.
    std::string own;
  };
  std::shared_ptr<Generation> gen_ = std::make_shared<Generation>();
};

}  // namespace kivo::nativeboard
