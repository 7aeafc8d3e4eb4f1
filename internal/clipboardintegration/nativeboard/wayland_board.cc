#include "internal/clipboardintegration/nativeboard/wayland_board.h"

#include <unistd.h>

#include <algorithm>

#include "engine/errors.h"
#include "internal/base/gcc_warnings.h"
#include "internal/base/thread_name.h"
#include "internal/clipboardintegration/image_error.h"
#include "internal/clipboardintegration/imagecapture/imagecapture.h"
#include "internal/clipboardintegration/nativeboard/file_urls.h"
#include "internal/clipboardintegration/nativeboard/png_beside.h"
#include "internal/clipboardintegration/nativeboard/stop_on_done.h"
#include "internal/clipboardintegration/nativeboard/x11_board.h"

namespace kivo::nativeboard {

namespace {

using waylandwire::Clock;

constexpr auto kWriteLimit = std::chrono::seconds(2);
constexpr std::string_view kUriList = "text/uri-list";
// The names plain text goes by, in the order they are asked for; all of
// them are offered on a write, for programs that know only the older ones.
constexpr std::string_view kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING",
                                           "TEXT"};
constexpr std::string_view kAcceptedImages[] = {"image/png", "image/jpeg", "image/tiff", "image/webp",
                                                "image/gif", "image/heic", "image/heif"};

// A type offered beside every write, naming this board, so its watcher
// knows the board's own selection when the compositor announces it. It
// carries no bytes.
std::string OwnType() {
  static std::atomic<uint64_t> boards{0};
  return "application/x-kivo-board-" + std::to_string(::getpid()) + "-" + std::to_string(++boards);
}

Error Unreachable() {
  return engine::NewErr(engine::kUnavailable, "the Wayland clipboard cannot be reached").WithRetry(true);
}

bool Offered(const waylandwire::Session& s, std::string_view type) {
  return std::find(s.Types().begin(), s.Types().end(), type) != s.Types().end();
}

// The selection's bytes in `type`; nothing when it is not offered, empty
// or over `limit` (such a part is left out, not an error; `over` tells).
Result<std::optional<std::vector<uint8_t>>> ReadText(waylandwire::Session& s, std::string_view type,
                                                     bool* over = nullptr, int64_t limit = kMaxTextRead) {
  if (!Offered(s, type)) return std::optional<std::vector<uint8_t>>();
  auto d = s.Receive(std::string(type), limit);
  if (!d) {
    if (d.error().code() == imagecapture::kLimitExceeded) {
      if (over != nullptr) *over = true;
      return std::optional<std::vector<uint8_t>>();
    }
    return Fail(Unreachable());
  }
  if (d->empty()) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::move(*d));
}

// The password manager's hint is one short word.
constexpr int64_t kMaxHintRead = 4096;

}  // namespace

Result<std::unique_ptr<WaylandBoard>> WaylandBoard::Open() {
  if (!waylandwire::DataControlAvailable()) return Fail(kErrUnavailable);
  auto b = std::unique_ptr<WaylandBoard>(new WaylandBoard());
  b->gen_->own = OwnType();
  return b;
}

WaylandBoard::~WaylandBoard() {
  std::vector<std::unique_ptr<waylandwire::Source>> sources;
  std::vector<std::thread> watchers;
  {
    base::MutexLock l(mu_);
    sources.swap(sources_);
    watchers.swap(watchers_);
  }
  for (std::thread& t : watchers) {
    if (t.joinable()) t.join();
  }
}

std::string WaylandBoard::ClipboardGeneration() {
  if (gen_->watching.load() <= 0) return "";
  // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
  KIVO_GCC_IGNORE("-Wrestrict")
  return "w" + std::to_string(gen_->value.load());
  KIVO_GCC_RESTORE
}

Result<clip::Snapshot> WaylandBoard::Read() {
  auto r = read(false);
  if (!r) return Fail(r.error());
  return std::move(r->snapshot);
}

Result<clipboardintegration::CaptureRead> WaylandBoard::ReadForCapture() { return read(true); }

Result<clipboardintegration::CaptureRead> WaylandBoard::read(bool capture) {
  // Taken before reading, so a change during the read makes the next
  // generation differ and the content is read again.
  const std::string generation = ClipboardGeneration();
  auto session = waylandwire::Session::Open(runtime::Context::Background(), Clock::now() + waylandwire::kReadDeadline);
  if (!session) return Fail(Unreachable());
  waylandwire::Session& s = **session;
  clipboardintegration::CaptureRead out;
  clip::Snapshot& snap = out.snapshot;
  snap.copy_id = generation;
  if (!s.HasSelection()) return out;

  if (capture) {
    // Asked before anything else, so a secret's bytes are never read.
    auto hint = ReadText(s, clipboardintegration::kPasswordManagerHint, nullptr, kMaxHintRead);
    if (!hint) return Fail(hint.error());
    if (*hint && clipboardintegration::IsPasswordManagerSecret(**hint)) {
      out.marker = std::string(clipboardintegration::kPasswordManagerMarker);
      return out;
    }
  }

  auto uris = ReadText(s, kUriList);
  if (!uris) return Fail(uris.error());
  if (*uris) {
    auto files = ClipboardFiles(ParseFileURLs(std::string_view(reinterpret_cast<const char*>((*uris)->data()),
                                                               (*uris)->size())));
    if (!files.empty()) {
      snap.files = std::move(files);
      return out;
    }
  }
  bool text_over = false;
  for (std::string_view t : kTextTypes) {
    auto d = ReadText(s, t, &text_over);
    if (!d) return Fail(d.error());
    if (*d) {
      snap.parts.push_back(clip::Part{"text/plain", std::move(**d), "", 0, ""});
      break;
    }
  }
  bool html_over = false;
  auto html = ReadText(s, "text/html", &html_over);
  if (!html) return Fail(html.error());
  if (*html) snap.parts.push_back(clip::Part{"text/html", std::move(**html), "", 0, ""});
  const auto over = [&](bool was, std::string_view format, bool taken) {
    if (was && !taken) out.left_out.push_back({std::string(format), std::string(imagecapture::kLimitExceeded)});
  };
  over(text_over, "text/plain", !snap.parts.empty() && snap.parts.front().format == "text/plain");
  over(html_over, "text/html", false);

  std::vector<std::string> accepted(std::begin(kAcceptedImages), std::end(kAcceptedImages));
  // The board's own write (its type is offered) is read back as it was
  // written: a PNG it made beside an original is not content.
  bool made_png = false;
  if (Offered(s, gen_->own)) {
    base::MutexLock l(mu_);
    made_png = made_png_;
  }
  if (made_png) std::erase(accepted, "image/png");
  waylandwire::ImageRead img = waylandwire::ReadImageFrom(s, accepted, 0);
  if (img.err) return Fail(*img.err);
  if (!img.mime.empty()) snap.parts.push_back(clip::Part{img.mime, std::move(img.bytes), "", 0, ""});
  return out;
}

Status WaylandBoard::Write(const clip::Snapshot& s) { return write(s, false); }

Status WaylandBoard::WriteSecret(const clip::Snapshot& s) { return write(s, true); }

Status WaylandBoard::write(const clip::Snapshot& s, bool secret) {
  waylandwire::Source::Offers offers;
  bool made_png = false;
  if (!s.files.empty()) {
    std::string uris;
    for (const clip::File& f : s.files) uris += FileURL(f.path) + "\r\n";
    offers.emplace_back(std::string(kUriList), std::vector<uint8_t>(uris.begin(), uris.end()));
  } else {
    bool has_png = false;
    for (const clip::Part& p : s.parts) has_png = has_png || p.format == "image/png";
    for (const clip::Part& p : s.parts) {
      if (p.format == "text/plain") {
        for (std::string_view t : kTextTypes) offers.emplace_back(std::string(t), p.data);
      } else if (clip::IsOriginalImage(p.format)) {
        // The image's own bytes under its type, and a PNG made from it for
        // programs that paste only PNG.
        const bool had_png = has_png;
        if (auto st = AppendOriginalImage(p, has_png, offers); !st) return st;
        made_png = made_png || (has_png && !had_png);
      } else if (p.format == "text/html" || p.format == "image/png") {
        offers.emplace_back(p.format, p.data);
      } else {
        // Nothing is offered when one part cannot be: a half-written
        // clipboard would read back as another content.
        return Fail(clipboardintegration::ImageCaptureError(std::string(engine::kUnsupported)));
      }
    }
  }
  if (secret) {
    offers.emplace_back(std::string(clipboardintegration::kPasswordManagerHint),
                        std::vector<uint8_t>(clipboardintegration::kPasswordManagerSecret.begin(),
                                             clipboardintegration::kPasswordManagerSecret.end()));
  }
  offers.emplace_back(gen_->own, std::vector<uint8_t>{});
  auto src = waylandwire::Source::Take(std::move(offers), Clock::now() + kWriteLimit);
  if (!src) return Fail(engine::NewErr(engine::kUnavailable, "cannot take the Wayland clipboard: " + src.error().message()));
  // The write moves the generation at once (the watcher does not count it
  // again when it hears of it), so a generation taken right after a write
  // names that write.
  gen_->value.fetch_add(1);
  base::MutexLock l(mu_);
  // Sources whose selection was taken have ended; drop them now.
  std::erase_if(sources_, [](const std::unique_ptr<waylandwire::Source>& x) { return x->Done(); });
  sources_.push_back(std::move(*src));
  // Only the latest source can hold the selection while its type shows.
  made_png_ = made_png;
  return Ok();
}

void WaylandBoard::ClipboardChanges(const runtime::Context& ctx, std::function<void()> changed,
                                    std::function<void()> closed) {
  std::thread t([ctx, gen = gen_, changed = std::move(changed), closed = std::move(closed)] {
    base::NameThread("wl-watch");
    const StopOnDone stop_on_done(ctx);
    if (!stop_on_done.ok()) {
      closed();
      return;
    }
    const int stop = stop_on_done.fd();
    while (!ctx.Done()) {
      bool connected = false;
      (void)waylandwire::WatchSelection(
          stop,
          [&] {
            // Whatever happened while nobody watched counts as a change.
            gen->value.fetch_add(1);
            gen->watching.fetch_add(1);
            connected = true;
          },
          [&](const std::vector<std::string>& types) {
            if (std::find(types.begin(), types.end(), gen->own) == types.end()) gen->value.fetch_add(1);
            changed();
          });
      if (connected) gen->watching.fetch_sub(1);
      // Lost or never reached: try again shortly (a compositor restarting).
      stop_on_done.WaitFor(std::chrono::seconds(2));
    }
    closed();
  });
  base::MutexLock l(mu_);
  watchers_.push_back(std::move(t));
}

}  // namespace kivo::nativeboard
