// The X11 clipboard: the CLIPBOARD selection read and owned through our own
// selection code over libxcb.
//
// Every Read opens its own display connection, bounded by 2 s, and closes
// it; every Write opens a connection that owns the selection and is served
// by a task of its own (answering TARGETS, the offered targets, and large
// data incrementally) until another client takes the selection and the
// incremental transfers it began have ended, each with the content it
// began with. Every request it receives gets exactly one answer. So a
// restarting X server costs the reads in between and nothing more: the next
// read connects again.
//
// A read leaves out what it cannot take (a text over its limit, an image in
// a type that is not accepted, an incomplete image) and keeps the rest;
// each refusal is noted with its own reason (Refusals, and the left-out
// list of ReadForCapture, which the loop reports). Only when nothing at all
// could be taken does the read fail, with the image's reason.
//
// Thread-safety: Read and Write may be called from any thread; the serving
// tasks own their connections. Destroying the board ends its serving tasks
// (the selection is then given up).
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/clipboardintegration/board.h"

namespace kivo::nativeboard {

inline constexpr std::string_view kUnavailableText = "background clipboard is unavailable in this desktop session";
inline constexpr ErrorKind kErrUnavailable{kUnavailableText};
inline constexpr int64_t kMaxTextRead = 64 << 20;
inline constexpr int kMaxOutgoingTransfers = 16;

// One part the last read left out, and why (a reason code).
using Refusal = clipboardintegration::LeftOut;

class X11Board final : public clipboardintegration::Board,
                       public clipboardintegration::CaptureBoard,
                       public clipboardintegration::SecretWriteBoard,
                       public clipboardintegration::OriginalImageReadBoard,
                       public clipboardintegration::OriginalImagesBoard,
                       public clipboardintegration::GenerationBoard,
                       public clipboardintegration::ChangesBoard {
 public:
  // Connects once as a probe. No display configured: kErrUnavailable. A
  // display configured but not reachable: "unavailable", retryable.
  static Result<std::unique_ptr<X11Board>> Open();
  ~X11Board() override;

  Result<clip::Snapshot> Read() override;
  // A Read that first asks whether the owner marks its copy as a password
  // manager's secret (kPasswordManagerHint listed in TARGETS, reading
  // "secret"): then nothing more is read and the marker is
  // kPasswordManagerMarker. Otherwise what Read gives, with what it left
  // out.
  Result<clipboardintegration::CaptureRead> ReadForCapture() override;
  Status Write(const clip::Snapshot& s) override;
  // Write, with kPasswordManagerHint offered as "secret" beside.
  Status WriteSecret(const clip::Snapshot& s) override;
  bool SupportsOriginalImageRead() override { return true; }
  // Images in their original formats are written with their own bytes and,
  // for JPEG, TIFF, WebP and GIF (its first frame), a PNG made from them
  // beside.
  bool SupportsOriginalImages() override { return true; }
  // While a change watcher runs: "x" and a number that moves with every
  // change of the selection's owner, also stamped as the copy id of each
  // read, so the loop skips reading content it has already seen. Empty
  // (no skipping) while nothing watches.
  std::string ClipboardGeneration() override;
  // Signals each change of the selection's owner (XFixes), so a copy is
  // seen at once instead of at the next tick. A lost connection is tried
  // again every 2 s until `ctx` ends; `closed` runs when watching ends.
  void ClipboardChanges(const runtime::Context& ctx, std::function<void()> changed,
                        std::function<void()> closed) override;

  std::vector<Refusal> Refusals();
  // How many serving tasks still run: the owner's, and those that lost the
  // selection while a transfer of theirs was under way.
  int ServingTasks();
  // Runs right after each write has taken the selection, before the write
  // checks that it still owns it.
  void SetAfterTakeHookForTest(std::function<void()> hook);
  // Takes the selection offering exactly these targets (and TARGETS), in
  // this order; Write builds its offers from the target table.
  Status WriteTargets(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& offers);

 private:
  X11Board() = default;
  Result<clipboardintegration::CaptureRead> read(bool capture);
  Status write(const clip::Snapshot& s, bool secret);
  // `made`: the targets the board made itself beside the content.
  Status writeTargets(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& offers,
                      std::set<std::string> made);
  struct Server;
  base::Mutex mu_;
  std::vector<std::unique_ptr<Server>> servers_ GUARDED_BY(mu_);
  std::vector<std::thread> watchers_ GUARDED_BY(mu_);
  // Bumped by every owner change and every (re)connect of a watcher; 0
  // while no watcher is connected.
  struct Generation {
    std::atomic<uint64_t> value{0};
    std::atomic<int> watching{0};
    // The windows of the board's writes whose connections are still open:
    // their takes of the selection are counted by Write at once, not again
    // when the watcher hears of them, however late (a write's event may
    // come after later writes), so the generation read right after a
    // write stays. Only open windows: a closed connection's window id may
    // be given to another program. So an ended write's connection stays
    // open until the watcher has heard of its take (see writeTargets).
    struct Own {
      uint32_t window = 0;
      bool heard = false;
    };
    base::Mutex mu;
    std::vector<Own> own GUARDED_BY(mu);
    void AddOwn(uint32_t w) {
      base::MutexLock l(mu);
      own.push_back({w, false});
    }
    void DropOwn(uint32_t w) {
      base::MutexLock l(mu);
      std::erase_if(own, [w](const Own& o) { return o.window == w; });
    }
    // Whether `w` is one of the board's open windows; it counts as heard.
    bool HearOwn(uint32_t w) {
      base::MutexLock l(mu);
      for (Own& o : own) {
        if (o.window != w) continue;
        o.heard = true;
        return true;
      }
      return false;
    }
    bool Heard(uint32_t w) {
      base::MutexLock l(mu);
      return std::any_of(own.begin(), own.end(), [w](const Own& o) { return o.window == w && o.heard; });
    }
  };
  std::shared_ptr<Generation> gen_ = std::make_shared<Generation>();
  std::vector<Refusal> refusals_ GUARDED_BY(mu_);
  std::function<void()> after_take_ GUARDED_BY(mu_);
};

// Whether a display is configured for this session at all.
bool DisplayConfigured();

}  // namespace kivo::nativeboard
