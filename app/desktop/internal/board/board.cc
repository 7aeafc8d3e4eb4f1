/*
 * Turns clipboard content into snapshots and writes snapshots back, through a Port that does the
 * actual clipboard calls. A read prefers a file list; without one it gathers text and HTML from
 * the toolkit, then images from the native board. A write checks the whole snapshot before it
 * touches the port. The board keeps no state of its own besides the port pointer.
 */
#include "app/desktop/internal/board/board.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/clipboardintegration/image_error.h"
#include "internal/clipboardintegration/imagecapture/imagecapture.h"

namespace kivo::desktop::board {
namespace {

bool Offered(const std::vector<std::string>& formats, std::string_view f) {
  return std::find(formats.begin(), formats.end(), f) != formats.end();
}

// The second test catches image formats whose names lack the "image/" prefix.
bool IsImageFormat(const std::string& f) {
  return f.starts_with("image/") || !imagecapture::CanonicalMIME(f).empty();
}

// stat follows links, so a link to a folder counts as a directory. A path that cannot be examined
// is still listed, with directory and size left at their defaults.
clip::File FileOf(const std::string& raw) {
  clip::File f;
  f.path = CleanPath(raw);
  f.name = BaseName(f.path);
  struct stat st{};
  if (::stat(f.path.c_str(), &st) == 0) {
    f.directory = S_ISDIR(st.st_mode);
    f.size = static_cast<int64_t>(st.st_size);
  }
  return f;
}

}  // namespace

std::vector<std::string> ParseGnomeFiles(std::string_view text) {
  std::vector<std::string> uris;
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the very first line can be the verb; a later "copy" is kept as an entry. Text without a
    // verb line is accepted as well.
    bool verb = first && (line == "copy" || line == "cut");
    first = false;
    if (!verb && !line.empty()) uris.emplace_back(line);
  }
  return uris;
}

// The verb is always "copy". There is no newline after the last URI.
std::string FormatGnomeFiles(const std::vector<std::string>& uris) {
  std::string text = "copy";
  for (const std::string& u : uris) text += "\n" + u;
  return text;
}

// Works on the text alone, without resolving links: "/a//b/../c/" becomes "/a/c/" and then "/a/c".
// The root "/" keeps its slash.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return path;
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return path;
  return path.substr(cut + 1);
}

Result<clip::Snapshot> ToolkitBoard::Read() {
  // Must come before the content is read: the revision taken here is what ties the application to
  // that content.
  auto [before, app] = port_->NativeSource();
  auto s = ReadContent();
  if (!s) return Fail(s.error());
  // Nothing is retried here; the content already read is dropped and the caller decides whether to
  // read again.
  if (port_->NativeVersion() != before) return Fail(Error::Of(kErrChangedDuringRead));
  // A copy of the record, icon bytes included, so nothing is shared with
  // the source cache.
  if (!s->Empty() && app) s->source_application = *app;
  return s;
}

Result<clip::Snapshot> ToolkitBoard::ReadContent() {
  std::vector<std::string> formats = port_->Formats();
  clip::Snapshot s;
  if (Offered(formats, kGnomeFilesFormat) || Offered(formats, "text/uri-list")) {
    auto paths = port_->FileList();
    // A failed or empty file list is not an error; the read goes on to text and images. A usable
    // list ends it, so a snapshot holds files or parts, not both.
    if (paths && !paths->empty()) {
      for (const std::string& p : *paths) s.files.push_back(FileOf(p));
      return s;
    }
  }
  std::vector<std::string> take;
  for (const char* f : {"text/plain", "text/html"}) {
    if (Offered(formats, f)) take.emplace_back(f);
  }
  if (!take.empty()) {
    auto contents = port_->Contents(take);
    if (!contents) return Fail(contents.error());
    // Results pair with formats by position; the second bound guards against a shorter answer.
    for (size_t i = 0; i < take.size() && i < contents->size(); ++i) {
      if ((*contents)[i].empty()) continue;
      s.parts.push_back(clip::Part{.format = take[i], .data = std::move((*contents)[i])});
    }
  }
  if (std::any_of(formats.begin(), formats.end(), IsImageFormat)) {
    auto native = port_->OpenNative();
    // An image on offer that cannot be read fails the whole read, even when text was already
    // collected.
    if (!native) return Fail(clipboardintegration::ImageCaptureError("unavailable"));
    auto images = (*native)->Read();
    if (!images) return Fail(images.error());
    for (clip::Part& p : images->parts) {
      // Other native parts are dropped: text was taken from the toolkit above, and a second part
      // of the same format would make the snapshot unwritable.
      if (p.format.starts_with("image/")) s.parts.push_back(std::move(p));
    }
  }
  return s;
}

// Files win: when there are any, parts are ignored. Each check precedes the port call, so a
// rejected snapshot leaves the clipboard as it was and released is not called.
Status ToolkitBoard::WriteWithRelease(std::function<void()> released, const clip::Snapshot& s) {
  if (!s.files.empty()) {
    std::vector<std::string> paths;
    for (const clip::File& f : s.files) {
      // The empty test must come first, since front() on an empty string is undefined.
      if (f.path.empty() || f.path.front() != '/') return Fail(Error::New("clipboard file path is not absolute"));
      paths.push_back(f.path);
    }
    return port_->WriteFiles(paths, std::move(released));
  }
  // One clipboard item carries one representation per format.
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> reps;
  for (const clip::Part& p : s.parts) {
    if (p.format.empty()) return Fail(Error::New("clipboard part has no format"));
    if (!seen.insert(p.format).second) return Fail(Error::New("clipboard snapshot has two parts of one format"));
    reps.emplace_back(p.format, p.data);
  }
  if (reps.empty()) return Fail(Error::New("nothing to write to the clipboard"));
  return port_->WriteItem(reps, std::move(released));
}

std::function<void()> ToolkitBoard::WatchChanges(std::function<void()> changed) {
  return port_->Watch(std::move(changed));
}

std::unique_ptr<clipboardintegration::Board> NewDesktopBoard() { return std::make_unique<ToolkitBoard>(); }

}  // namespace kivo::desktop::board
