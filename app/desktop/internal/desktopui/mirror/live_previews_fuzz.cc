// Annotation lists of arbitrary bytes against an entry's text, as the
// service hands them to the window: the payload readers of every preview
// type and of the link card, and the one-line texts of what they accept.
// No crash; a preview is kept only when it agrees with the entry's own
// content and kind; a link card has a title or a description.
//
// Input: one byte of options (the item's kind, a rich text, the link tag),
// the entry's text up to the first NUL, then the annotations as JSON (an
// array, or one annotation).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/history/history_previews.h"
#include "app/desktop/internal/desktopui/history/history_video_card.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/plugins/builtinpreview/qr_preview.h"
#include "internal/plugins/builtinpreview/text_previews.h"
#include "internal/textutil/utf8.h"

namespace {

namespace bp = kivo::builtinpreview;
using namespace kivo::desktopui;

void check(bool ok) {
  if (!ok) std::abort();
}

bool oneLineOrEmpty(const std::string& s) { return s.find('\n') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static viewState v = [] {
    viewState s;
    s.language = "en";
    return s;
  }();
  // No service behind it: every asset of a link card fails to open, as one
  // that has gone away does.
  static kivo::api::Client gone("/nonexistent/kivo-previews-fuzz.sock");
  const uint8_t options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  const std::string text(nul == std::string_view::npos ? std::string_view() : rest.substr(0, nul));
  const std::string_view payload = nul == std::string_view::npos ? rest : rest.substr(nul + 1);
  nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return 0;
  std::vector<nlohmann::json> annotations;
  if (parsed.is_array()) {
    annotations.assign(parsed.begin(), parsed.end());
  } else {
    annotations.push_back(std::move(parsed));
  }

  kivo::api::HistoryItem item;
  item.id = "h1";
  item.revision = 1;
  static constexpr const char* kKinds[] = {"text", "image", "files", "folder"};
  item.kind = kKinds[options & 3];
  if (options & 8) item.tags.push_back("builtin:link");
  entry e;
  e.id = item.id;
  e.kind = item.kind;
  e.text = text;
  if (options & 4) e.rich = "<p>x</p>";
  bp::VerificationCodeRange code;
  if (item.kind == "text" && bp::FindVerificationCode(e.text, code)) e.verificationCandidate = std::pair{code.start, code.end};

  applyAnnotations(item, annotations, e);

  if (!e.verificationCode.empty()) {
    check(e.verificationCandidate.has_value());
    const auto [start, end] = *e.verificationCandidate;
    check(e.verificationCode == e.text.substr(start, end - start));
  }
  if (e.colorPreview) {
    bp::RGBColor own;
    check(item.kind == "text" && e.rich.empty() && bp::ParseColor(e.text, own) && own == *e.colorPreview);
  }
  if (e.jsonPreview) {
    bp::JSONSummary own;
    check(item.kind == "text" && e.rich.empty() && bp::ReadJSONPreview(e.text, own) &&
          own.kind == e.jsonPreview->kind && own.count == e.jsonPreview->count);
    check(oneLineOrEmpty(jsonPreviewTitle(v.context(), e.jsonPreview->kind, e.jsonPreview->count)));
  }
  if (!e.qrPreview.empty()) {
    check(item.kind == "image" && bp::ValidQRText(e.qrPreview));
    (void)qrLink(e.qrPreview);
    (void)qrPreviewTitle(v.context(), e.qrPreview);
  }
  if (e.videoPreview) {
    check(item.kind == "files" && e.videoPreview->Valid());
    check(oneLineOrEmpty(videoPreviewSpecLine(v.context(), *e.videoPreview)));
    check(oneLineOrEmpty(videoPreviewExcerpt(v.context(), *e.videoPreview)));
    (void)videoPreviewCopySummary(v.context(), e, *e.videoPreview);
  }
  if (e.archivePreview) {
    check(item.kind == "files" && !kivo::textutil::TrimSpace(e.archivePreview->format).empty());
  }
  if (e.tablePreview) check(item.kind == "files" && !kivo::textutil::TrimSpace(e.tablePreview->format).empty());

  if (item.kind == "text" && (options & 8)) {
    auto card = loadLinkPreview(kivo::runtime::Context::Background(), gone, item.id, 64, annotations);
    if (card) {
      check(!kivo::textutil::TrimSpace(card->title).empty() || !kivo::textutil::TrimSpace(card->description).empty());
      check(!card->favicon && !card->faviconSVG && !card->thumbnail);
    }
  }
  return 0;
}
