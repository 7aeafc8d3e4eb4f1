// The About page's resource tiles and sponsors: the feed client (limits,
// redirect rule, parsing), the URL rules every sponsor link and avatar
// passes, the one list load and the avatar loads of a window, and their
// drawing.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include <cairo.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/settings/settings_about.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/painter.h"
#include "internal/httpcurl/exchange.h"
#include "internal/imagepreview/stream_raster.h"
#include "internal/releaseinfo/releaseinfo.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
namespace ip = imagepreview;

constexpr std::string_view kRepository = "https://github.com/kivoria/kivo";
constexpr std::string_view kWebsite = "https://kivo.app";
constexpr std::string_view kSponsorPage = "https://github.com/sponsors/kivoria";
constexpr std::string_view kSponsorsEndpoint = "https://kivo.app/api/v1/sponsors";
// Both byte limits hold for the body: sponsorGet asks for one byte more, and the two fetch
// functions refuse a result whose body exceeds its limit or was cut. A body of exactly 1,048,576
// bytes therefore still passes as a feed.
constexpr size_t kFeedLimit = 1 << 20;    // 1 MiB
constexpr size_t kAvatarLimit = 2 << 20;  // 2 MiB
constexpr size_t kMaxSponsors = 64;
// The first request counts too: when the sixth answer is again a redirect, sponsorGet fails
// instead of asking a seventh time.
constexpr int kMaxRequests = 6;  // the first and five redirects
constexpr auto kFetchLimit = 8s;
// Avatar downloads at once: 64 sponsors must not open 64 connections and
// decode 64 images side by side.
constexpr int kAvatarSlots = 4;
constexpr int kAvatarEdge = 48;
// An avatar's source picture, checked on its header before any pixel is
// allocated: 2 MiB of compressed bytes can describe gigabytes of pixels.
constexpr int64_t kMaxAvatarPixels = 4096 * 4096;

// Strips ASCII white space from both ends and keeps what lies between, so "  Ada B \n" gives "Ada
// B". Text with nothing else in it gives an empty string, which callers treat like an absent
// value.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which the
// bytes of UTF-8 text become where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<httpcurl::UrlParts> parts(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  auto p = httpcurl::SplitUrl(t);
  if (!p || p->has_credentials) return std::nullopt;
  p->scheme = lower(p->scheme);
  return p;
}

// Brings a host into the form allowedSponsorURL compares: "[::1]" becomes "::1" and "LocalHost"
// becomes "localhost". The size test comes first because front() and back() must not be called on
// an empty string.
std::string bareHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return lower(host);
}

std::string userAgent() { return "Kivoria/" + releaseinfo::Current().version; }

// One GET through the redirect rule: each redirect is followed by hand so
// its target passes allowedSponsorURL, and at most kMaxRequests requests
// are made.
Result<httpcurl::Outcome> sponsorGet(const runtime::Context& parent, std::string url, bool json, size_t limit) {
  // One deadline covers the whole chain: this context is made before the loop and handed to each
  // request. The timeout set in the options starts anew with each request, so by itself it would
  // allow six times 8 s.
  auto [ctx, cancel] = runtime::Context::WithTimeout(parent, kFetchLimit);
  for (int request = 1;; ++request) {
    httpcurl::Request req;
    req.url = url;
    req.header_lines.push_back("User-Agent: " + userAgent());
    if (json) req.header_lines.push_back("Accept: application/json");
    httpcurl::Options o;
    // The extra byte lets the caller tell a body that exactly fills the limit from one that goes
    // beyond it.
    o.body_limit = limit + 1;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchLimit);
    httpcurl::Outcome out = httpcurl::Perform(ctx, req, o);
    if (out.failure != httpcurl::Failure::kNone || out.aborted) {
      cancel();
      if (ctx.Err()) return Fail(*ctx.Err());
      return Fail(Error::New(out.error.empty() ? "request failed" : out.error));
    }
    // An answer without a redirect target ends the loop whatever its status; the callers check for
    // 200 themselves.
    if (out.redirect_url.empty()) {
      cancel();
      return out;
    }
    // Both tests come before url is replaced, so a refused target is never requested. An https
    // address that redirects to plain http on another host ends here.
    if (request >= kMaxRequests || !allowedSponsorURL(out.redirect_url)) {
      cancel();
      return Fail(Error::New("unsafe redirect"));
    }
    url = out.redirect_url;
  }
}

void startAvatarTasks(const settingsView& s);

// Ends one avatar load and hands its slot to the next in the queue. The count must drop before
// startAvatarTasks runs, or the loop there would still see all slots taken. A null bitmap stores
// nothing, so chipAvatar goes on drawing the initials.
void avatarDone(const settingsView& s, const std::string& id, std::shared_ptr<ui::Bitmap> bitmap) {
  aboutState& a = *s.host.about;
  --a.avatarsRunning;
  if (bitmap) a.sponsorAvatars[id] = std::move(bitmap);
  startAvatarTasks(s);
}

// Fills the free slots from the front of the queue. It is called when new entries were queued and
// after each finished load, so with 64 queued avatars four start at once and each one that ends
// starts another. Without a mirror the queue stays as it is.
void startAvatarTasks(const settingsView& s) {
  aboutState& a = *s.host.about;
  if (!s.mirror) return;
  while (a.avatarsRunning < kAvatarSlots && !a.avatarQueue.empty()) {
    // The pair is copied out before the erase, which would leave a reference to the front element
    // pointing at another entry or at none.
    auto [id, url] = a.avatarQueue.front();
    a.avatarQueue.erase(a.avatarQueue.begin());
    // Each increment is matched by the one decrement in avatarDone. The task returns a
    // continuation that calls it after a failed fetch or decode too; a path that skipped it would
    // lose the slot for the rest of the window's life.
    ++a.avatarsRunning;
    auto fetch = a.fetchAvatar ? a.fetchAvatar : fetchSponsorAvatarHTTP;
    // The task holds copies of the fetch function, id and URL and no reference to the view or to
    // aboutState. Window state is touched only in the returned continuation, which is given the
    // settings view as its argument.
    s.mirror.spawn([fetch, id, url](const runtime::Context& ctx, runtime::Clock&) -> settingsContinuation {
      std::shared_ptr<ui::Bitmap> bitmap;
      auto bytes = fetch(ctx, url);
      if (bytes && !bytes->empty()) {
        auto decoded = decodeSponsorAvatar(ctx, *bytes);
        if (decoded) bitmap = std::move(*decoded);
      }
      return [id, bitmap = std::move(bitmap)](settingsView& s) mutable { avatarDone(s, id, std::move(bitmap)); };
    });
  }
}

// The views point at string literals in aboutResourceTilesCard. The url is an owning string
// because one of the addresses is put together there at run time, and a view of that temporary
// would dangle.
struct tileSpec {
  std::string_view key, icon, title, subtitle;
  bool highlighted;
  std::string url;
};

void aboutResourceTile(settingsFrame& f, const tileSpec& t) {
  const bool dark = f.kit.Dark;
  ui::Style s;
  s.grow = 1;
  s.basis = 0;
  s.min_width = 0;
  s.min_height = 74;
  s.padding = ui::Edges::XY(12, 10);
  s.radius = ui::Corners::All(10);
  s.clip = true;
  s.border_width = 1;
  f.ui.Key(std::string(t.key));
  auto b = ui::ButtonBase(f.ui, s, "button", false);
  ui::Element& e = f.ui.Current();
  // "GitHub" is a proper name and is shown as it stands; the other titles go through the
  // translation. The visible title below follows the same choice, so the label and the text agree.
  e.label = t.key == "github" ? std::string(t.title) : f.tr(t.title);
  // The colours are set after ButtonBase because they depend on the hover state it returns.
  if (t.highlighted) {
    e.style.background = [&] {
      ui::Color c = f.kit.Color("status-yellow-background");
      // The factor scales the alpha the theme colour already has instead of replacing it. With an
      // opaque colour, a light tile at rest gets 255 * 0.20 = 51 and a hovered dark one 255 * 0.22
      // = 56.1, stored as 56.
      const double factor = b.hovered ? (dark ? 0.22 : 0.32) : (dark ? 0.14 : 0.20);
      const double al = c.a / 255.0 * factor;
      c.a = al <= 0 ? 0 : al >= 1 ? 255 : static_cast<uint8_t>(al * 255 + 0.5);
      return c;
    }();
    ui::Color border = f.kit.Color("status-yellow-text");
    const double al = border.a / 255.0 * 0.30;
    border.a = static_cast<uint8_t>(std::clamp(al * 255 + 0.5, 0.0, 255.0));
    e.style.border_color = border;
  } else {
    e.style.background = b.hovered ? f.kit.Color("background-tertiary-default") : f.kit.DrawerInnerSurface();
    e.style.border_color = f.kit.Color("border-button-default");
  }
  ui::Style body;
  body.justify = ui::Align::SpaceBetween;
  body.gap = 8;
  body.min_width = 0;
  body.grow = 1;
  f.ui.Key("body");
  f.ui.Open(ui::Kind::Box, body);
  f.ui.Key("ic");
  f.kit.Icon(f.ui, t.icon, 15, f.kit.Color(t.highlighted ? "status-yellow-text" : "text-secondary"));
  ui::Style txt;
  txt.gap = 2;
  txt.min_width = 0;
  f.ui.Key("txt");
  f.ui.Open(ui::Kind::Box, txt);
  const std::string title = t.key == "github" ? std::string(t.title) : f.tr(t.title);
  f.ui.Key("t");
  f.kit.Text(f.ui, title, {.Strong = true, .SingleLine = true});
  f.ui.Current().text_style.color = f.kit.Color(t.highlighted ? "status-yellow-text" : "text-primary");
  f.ui.Current().tooltip = title;
  f.ui.Key("s");
  f.kit.Text(f.ui, f.tr(t.subtitle),
             {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .SingleLine = true});
  f.ui.Current().tooltip = f.tr(t.subtitle);
  // The three closes end the text column, the body and the button that ButtonBase opened; an
  // element added to this tile must be closed before them.
  f.ui.Close();
  f.ui.Close();
  f.ui.Close();
  if (b.activated) openAboutLink(*f.room, t.url);  // a failure to open is not shown
}

// Draws the 24 x 24 circle at the start of a chip: the decoded picture if there is one for this
// sponsor's ID, else the initials. The lookup is made on each draw, so a picture that arrives
// later replaces the initials without any further step.
void chipAvatar(settingsFrame& f, bool gold, const Sponsor& s) {
  ui::Color ring = f.kit.Color("border-button-default");
  if (gold) {
    ring = f.kit.Color("status-yellow-text");
    // A gold sponsor's ring takes 55 % of the theme colour's alpha: an opaque colour ends at 140.
    ring.a = static_cast<uint8_t>(std::clamp(ring.a / 255.0 * 0.55 * 255 + 0.5, 0.0, 255.0));
  }
  ui::Style box;
  box.width = box.height = 24;
  box.radius = ui::Corners::All(12);
  box.border_width = 1;
  box.border_color = ring;
  box.shrink = 0;
  box.clip = true;
  const aboutState& a = *f.room->host.about;
  auto it = a.sponsorAvatars.find(s.ID);
  if (it != a.sponsorAvatars.end() && it->second) {
    f.ui.Key("img-wrap");
    f.ui.Open(ui::Kind::Box, box);
    ui::Style img;
    img.width = img.height = 24;
    f.ui.Key("img");
    ui::AddImage(f.ui, it->second, img);
    f.ui.Close();
    return;
  }
  box.axis = ui::Axis::Row;
  box.align_items = ui::Align::Center;
  box.justify = ui::Align::Center;
  box.background = f.kit.Color(f.kit.Dark ? "background-secondary-default" : "background-tertiary-default");
  f.ui.Key("fallback");
  f.ui.Open(ui::Kind::Box, box);
  f.ui.Current().role = "presentation";
  f.ui.Key("initials");
  f.kit.Text(f.ui, sponsorInitials(s.Name),
             {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .Strong = true});
  f.ui.Close();
}

void sponsorChip(settingsFrame& f, bool allGold, const Sponsor& s) {
  const bool gold = s.Tier == "gold";
  // A sponsor whose URL fails the rule still gets a chip, but as a plain box: no button, no hover
  // colour and nothing to activate.
  const bool linkable = allowedExternalURL(s.URL);
  const bool dark = f.kit.Dark;
  ui::Style st;
  st.axis = ui::Axis::Row;
  st.height = 34;
  st.padding = ui::Edges{0, 11, 0, 5};
  st.radius = ui::Corners::All(17);
  st.clip = true;
  st.border_width = 1;
  f.ui.Key("sp-" + s.ID);
  ui::ButtonState b{};
  // Both branches leave exactly one element open, which Current() returns below and the last
  // Close() ends. The default ButtonState stands in for the branch without a button.
  if (linkable) {
    b = ui::ButtonBase(f.ui, st, "button", false);
    f.ui.Current().label = s.Name;
  } else {
    f.ui.Open(ui::Kind::Box, st);
  }
  ui::Element& e = f.ui.Current();
  const bool hovered = linkable && b.hovered;
  if (gold) {
    ui::Color bg = f.kit.Color("status-yellow-background");
    const double factor = hovered ? (dark ? 0.22 : 0.30) : (dark ? 0.14 : 0.18);
    bg.a = static_cast<uint8_t>(std::clamp(bg.a / 255.0 * factor * 255 + 0.5, 0.0, 255.0));
    e.style.background = bg;
    ui::Color border = f.kit.Color("status-yellow-text");
    border.a = static_cast<uint8_t>(std::clamp(border.a / 255.0 * 0.30 * 255 + 0.5, 0.0, 255.0));
    e.style.border_color = border;
  } else {
    e.style.background = hovered ? f.kit.Color("background-tertiary-default") : f.kit.DrawerInnerSurface();
    e.style.border_color = f.kit.Color("border-button-default");
  }
  ui::Style body;
  body.axis = ui::Axis::Row;
  body.gap = 7;
  body.align_items = ui::Align::Center;
  body.min_width = 0;
  body.grow = 1;
  f.ui.Key("body");
  f.ui.Open(ui::Kind::Box, body);
  f.ui.Key("av");
  chipAvatar(f, gold, s);
  f.ui.Key("name");
  f.kit.Text(f.ui, s.Name, {.Strong = true, .SingleLine = true});
  f.ui.Current().tooltip = s.Name;
  // The word is shown only in a mixed list; when all sponsors are gold, the section's heading
  // already says so.
  if (gold && !allGold) {
    f.ui.Key("gold");
    f.kit.Text(f.ui, f.tr("金牌"), {.Role = desktopkit::TextCaption, .Strong = true});
    f.ui.Current().text_style.color = f.kit.Color("status-yellow-text");
  }
  if (!s.Note.empty()) {
    ui::Style note;
    note.max_width = 130;
    f.ui.Key("note");
    f.kit.Text(f.ui, "· " + s.Note,
               {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .SingleLine = true}, note);
    f.ui.Current().tooltip = s.Note;
  }
  f.ui.Close();
  f.ui.Close();
  // The rule was tested on a trimmed copy of the URL, so the trimmed text is what must be opened.
  if (linkable && b.activated) openAboutLink(*f.room, trimmed(s.URL));  // a failure is not shown
}

// Puts the count into a translated text by plain replacement, so the translation is never used as
// a format string. "%d 位支持者" with 12 gives "12 位支持者"; a text without "%d" comes back unchanged,
// and only the first "%d" is replaced.
std::string filledCount(std::string text, size_t n) {
  const size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(n));
  return text;
}

}  // namespace

bool allowedSponsorURL(std::string_view text) {
  auto p = parts(text);
  if (!p || p->host.empty()) return false;
  if (p->scheme == "https") return true;
  if (p->scheme != "http") return false;
  const std::string host = bareHost(p->host);
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// The wider rule for links a user may open: plain http is allowed to any host. It must not stand
// in for allowedSponsorURL on a download. Schemes such as "file" or "javascript" fail both.
bool allowedExternalURL(std::string_view text) {
  auto p = parts(text);
  return p && !p->host.empty() && (p->scheme == "https" || p->scheme == "http");
}

// Pure ASCII names give upper-case letters: "ada lovelace king" gives "AL" from its first two
// words, "kivo" gives "KI", "x" gives "X". As soon as one byte is not ASCII, the result is the
// first character alone, so "赞助者" gives "赞". An empty name gives "?".
std::string sponsorInitials(std::string_view name) {
  const std::string t = trimmed(name);
  if (t.empty()) return "?";
  const bool ascii = std::all_of(t.begin(), t.end(), [](unsigned char c) { return c < 0x80; });
  if (ascii) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < t.size()) {
      while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      size_t j = i;
      while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
      if (j > i) words.push_back(t.substr(i, j - i));
      i = j;
    }
    std::string out;
    if (words.size() >= 2) {
      out = {words[0][0], words[1][0]};
    } else {
      out = t.substr(0, t.size() == 1 ? 1 : 2);
    }
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  // The first character, whole: its UTF-8 sequence.
  const unsigned char c0 = static_cast<unsigned char>(t[0]);
  // The lead byte's top bits tell the length: 0xE8, the first byte of "赞", shifted right by 4 is
  // 0xE, so three bytes. A continuation byte in first place gives 0. That case, a name cut short
  // and a wrong following byte all end in "?", so no partial sequence reaches the text drawing.
  size_t len = c0 < 0x80 ? 1 : (c0 >> 5) == 0x6 ? 2 : (c0 >> 4) == 0xE ? 3 : (c0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > t.size()) return "?";
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(t[k]) & 0xC0) != 0x80) return "?";
  }
  std::string out = t.substr(0, len);
  if (len == 1) out[0] = static_cast<char>(std::toupper(c0));
  return out;
}

Result<std::vector<Sponsor>> parseSponsorsJSON(std::string_view bytes) {
  // With the last argument false the parser throws nothing; bad input comes back as a discarded
  // value, tested next.
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error::New("invalid sponsors response"));
  std::vector<Sponsor> out;
  auto items = doc.find("items");
  // A missing or null "items" is a valid feed without sponsors, while any other value that is not
  // an array is an error.
  if (items == doc.end() || items->is_null()) return out;
  if (!items->is_array()) return Fail(Error::New("invalid sponsors response"));
  // An absent or null field reads as an empty string; nullopt means a value of another type. A
  // numeric "since" in one entry, for example, makes the whole feed fail rather than dropping that
  // entry.
  auto field = [](const nlohmann::json& e, const char* key) -> std::optional<std::string> {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  size_t position = 0;
  for (const auto& e : *items) {
    // The cap counts accepted sponsors, not entries read: nameless ones use up no place. Entries
    // behind the 64th accepted one are not looked at, so a malformed one there causes no error.
    if (out.size() >= kMaxSponsors) break;
    const size_t at = position++;
    if (!e.is_object()) return Fail(Error::New("invalid sponsors response"));
    Sponsor s;
    std::pair<const char*, std::string*> fields[] = {{"id", &s.ID},       {"name", &s.Name}, {"url", &s.URL},
                                                     {"since", &s.Since}, {"note", &s.Note}, {"avatar", &s.Avatar},
                                                     {"tier", &s.Tier}};
    for (auto [key, dst] : fields) {
      auto got = field(e, key);
      if (!got) return Fail(Error::New("invalid sponsors response"));
      *dst = std::move(*got);
    }
    s.Name = trimmed(s.Name);
    if (s.Name.empty()) continue;
    // The number is the entry's place in the feed, counting skipped ones: if entry 0 has no name
    // and entry 1 no ID, entry 1 becomes "sponsor-1". An ID is needed because avatars and chip
    // keys go by it.
    if (s.ID.empty()) s.ID = fmt::format("sponsor-{}", at);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<Sponsor>> fetchSponsorsHTTP(const runtime::Context& ctx) {
  const char* env = std::getenv("KIVO_SPONSORS_API_URL");
  std::string endpoint = env ? trimmed(env) : std::string();
  // An unset variable and one holding only white space both lead to the built-in address. An
  // address from the environment has to pass the same URL rule.
  if (endpoint.empty()) endpoint = std::string(kSponsorsEndpoint);
  if (!allowedSponsorURL(endpoint)) return Fail(Error::New("invalid sponsors endpoint"));
  auto out = sponsorGet(ctx, endpoint, true, kFeedLimit);
  if (!out) return Fail(out.error());
  if (out->status != 200) return Fail(Error::New(fmt::format("sponsors fetch failed: {}", out->status)));
  if (out->cut || out->body.size() > kFeedLimit) return Fail(Error::New("sponsors response exceeds limit"));
  return parseSponsorsJSON(out->body);
}

Result<std::string> fetchSponsorAvatarHTTP(const runtime::Context& ctx, const std::string& url) {
  if (!allowedSponsorURL(url)) return Fail(Error::New("invalid avatar URL"));
  auto out = sponsorGet(ctx, trimmed(url), false, kAvatarLimit);
  if (!out) return Fail(out.error());
  if (out->status != 200) return Fail(Error::New(fmt::format("avatar fetch failed: {}", out->status)));
  // An empty body is refused here too, so a successful result always holds at least one byte.
  if (out->body.empty() || out->cut || out->body.size() > kAvatarLimit) {
    return Fail(Error::New("avatar exceeds size limit"));
  }
  // The body is a member of a local object, so without the move the return would copy up to 2 MiB.
  return std::move(out->body);
}

namespace {

// An SVG avatar drawn once at 48 x 48, covering the square. It is parsed
// from memory without a base address, so librsvg loads no external
// reference (no file, no network; only data: URLs), and only the small
// picture is kept, never the document. A picture that draws nothing (no
// size of its own, or only references it may not load) leaves the
// initials.
Result<std::shared_ptr<ui::Bitmap>> svgAvatar(std::string_view bytes) {
  auto svg = ui::Icon::Parse(bytes);
  // A failed parse leaves both sizes at 0. The tests on them must precede the scale below, which
  // divides by them.
  const double w = svg ? svg->width() : 0, h = svg ? svg->height() : 0;
  if (!svg || !std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) {
    return Fail(Error::New("avatar image refused"));
  }
  // The larger factor makes the drawing cover the square, and the translation centres it. A 100 x
  // 50 drawing gets max(0.48, 0.96) = 0.96, becomes 96 x 48 and starts at x = -24, so 24 pixels
  // are cut off on each side.
  const double k = std::max(kAvatarEdge / w, kAvatarEdge / h);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kAvatarEdge, kAvatarEdge);
  cairo_t* cr = cairo_create(s);
  cairo_translate(cr, (kAvatarEdge - w * k) / 2, (kAvatarEdge - h * k) / 2);
  const bool drawn = svg->Render(cr, w * k, h * k);
  cairo_destroy(cr);
  // Cairo requires the flush before the pixel memory is read directly.
  cairo_surface_flush(s);
  // Cairo's ARGB32 is premultiplied native-endian words; the bitmap takes
  // premultiplied RGBA bytes.
  std::vector<uint8_t> rgba(static_cast<size_t>(kAvatarEdge) * kAvatarEdge * 4);
  bool visible = false;
  if (drawn && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < kAvatarEdge; ++y) {
      for (int x = 0; x < kAvatarEdge; ++x) {
        uint32_t p;
        // Reading the pixel as one native word makes the shifts below right on machines of either
        // byte order. Rows are found by the stride, which Cairo may make longer than the width
        // needs.
        std::memcpy(&p, data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4);
        uint8_t* o = rgba.data() + (static_cast<size_t>(y) * kAvatarEdge + x) * 4;
        o[0] = static_cast<uint8_t>(p >> 16);
        o[1] = static_cast<uint8_t>(p >> 8);
        o[2] = static_cast<uint8_t>(p);
        o[3] = static_cast<uint8_t>(p >> 24);
        visible = visible || o[3] != 0;
      }
    }
  }
  cairo_surface_destroy(s);
  if (!visible) return Fail(Error::New("avatar image refused"));
  auto bitmap = ui::Bitmap::FromRGBA(kAvatarEdge, kAvatarEdge, std::move(rgba));
  if (!bitmap) return Fail(Error::New("avatar image refused"));
  return bitmap;
}

}  // namespace

Result<std::shared_ptr<ui::Bitmap>> decodeSponsorAvatar(const runtime::Context& ctx, std::string_view bytes) {
  // The header is read from a source of its own, and the full decode below gets a fresh one that
  // starts at the first byte.
  ip::MemorySource head(bytes);
  auto config = ip::DecodeConfig(head);
  // Not a raster format the decoders know: perhaps an SVG document.
  if (!config) return ctx.Done() ? Fail(*ctx.Err()) : svgAvatar(bytes);
  // The product is formed in 64 bits, since 100000 x 100000 would overflow an int. The cap is on
  // the area: 5000 x 3000 is within it and 5000 x 4000 is not. At four bytes a pixel the largest
  // picture takes 64 MiB.
  if (config->format == "heic" || config->width <= 0 || config->height <= 0 ||
      static_cast<int64_t>(config->width) * config->height > kMaxAvatarPixels ||
      !ip::WithinLimits(config->width, config->height)) {
    return Fail(Error::New("avatar image refused"));
  }
  // The decode call takes no context, so this is the last point where a cancelled task can stop
  // before the costly part.
  if (ctx.Done()) return Fail(*ctx.Err());
  ip::MemorySource all(bytes);
  auto raster = ip::DecodeStreamingRaster(all, *config);
  if (!raster) return Fail(raster.error());
  // Cover the square: the centred square of the picture, then scaled.
  const int side = std::min(raster->width, raster->height);
  ip::Image square;
  if (raster->width == raster->height) {
    square = std::move(*raster);
  } else {
    square.width = square.height = side;
    square.rgba.resize(static_cast<size_t>(side) * side * 4);
    // The crop is centred: a 300 x 200 picture gives side 200, x0 = 50 and y0 = 0. An odd
    // remainder rounds down, so 101 x 100 starts at column 0. The sizes are those of the decoded
    // raster, not of the header.
    const int x0 = (raster->width - side) / 2, y0 = (raster->height - side) / 2;
    for (int y = 0; y < side; ++y) {
      const uint8_t* src = raster->rgba.data() + (static_cast<size_t>(y + y0) * raster->width + x0) * 4;
      std::copy(src, src + static_cast<size_t>(side) * 4, square.rgba.data() + static_cast<size_t>(y) * side * 4);
    }
  }
  ip::Image scaled = side == kAvatarEdge ? std::move(square) : ip::ScaleLanczos3(square, kAvatarEdge, kAvatarEdge);
  auto bitmap = ui::Bitmap::FromRGBA(scaled.width, scaled.height, std::move(scaled.rgba));
  if (!bitmap) return Fail(Error::New("avatar image refused"));
  return bitmap;
}

// May be called repeatedly; only the first call with a mirror starts the load. Without a mirror
// the flag stays unset, so a later call can still do it.
void ensureSponsorsLoaded(const settingsView& s) {
  aboutState& a = *s.host.about;
  if (a.sponsorsStarted || !s.mirror) return;
  a.sponsorsStarted = true;
  auto fetch = a.fetchSponsors ? a.fetchSponsors : fetchSponsorsHTTP;
  s.mirror.spawn([fetch](const runtime::Context& ctx, runtime::Clock&) -> settingsContinuation {
    auto got = fetch(ctx);
    // A failed fetch is treated as an empty list. sponsorsLoaded still becomes true, so the
    // placeholders go and aboutSponsorsSection draws nothing; sponsorsStarted stays set, so
    // ensureSponsorsLoaded does not try again.
    std::vector<Sponsor> list = got ? std::move(*got) : std::vector<Sponsor>{};
    return [list = std::move(list)](settingsView& s) mutable {
      s.host.about->sponsorsLoaded = true;
      s.host.about->sponsors = std::move(list);
      // This must follow the assignment of the list, because the avatar queue is built from it.
      startSponsorAvatarLoads(s);
    };
  });
}

void startSponsorAvatarLoads(const settingsView& v) {
  aboutState& a = *v.host.about;
  if (a.sponsors.empty()) return;
  for (const Sponsor& s : a.sponsors) {
    const std::string url = trimmed(s.Avatar);
    // An ID enters sponsorAvatarStarted when it is queued, not when its picture arrives, so a
    // repeated call queues nothing twice and a failed avatar is not fetched again. If two sponsors
    // share an ID, the first usable URL is loaded and both chips show that picture.
    if (url.empty() || !allowedSponsorURL(url) || a.sponsorAvatarStarted.contains(s.ID)) continue;
    a.sponsorAvatarStarted.insert(s.ID);
    a.avatarQueue.emplace_back(s.ID, url);
  }
  startAvatarTasks(v);
}

void aboutResourceTilesCard(settingsFrame& f) {
  // The tiles' titles and subtitles are single lines: the card starts at
  // their whole width (240 px at least), so the middle row wraps it onto a
  // line of its own before it would cut them.
  ui::Style c;
  c.grow = 5;
  c.basis = ui::kAuto;
  c.min_width = 240;
  c.padding = ui::Edges::All(12);
  c.radius = ui::Corners::All(14);
  c.background = f.kit.CardSurface();
  c.border_width = 1;
  c.border_color = f.kit.Color("separator-border");
  c.gap = 8;
  f.ui.Key("resources");
  f.ui.Open(ui::Kind::Box, c);
  f.ui.Current().role = "group";
  f.ui.Current().label = f.tr("项目与资源");
  const std::string repo(kRepository);
  const tileSpec rows[2][2] = {
      {{"github", "code", "GitHub", "源码与 Star", false, repo},
       {"website", "globe", "官方网站", "文档与下载", false, std::string(kWebsite)}},
      {{"maintainers", "info", "关于与维护者", "项目背景", false, repo + "/blob/main/ABOUT.md"},
       {"support", "send", "赞助支持", "GitHub Sponsors", true, std::string(kSponsorPage)}},
  };
  for (int r = 0; r < 2; ++r) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.grow = 1;
    row.gap = 8;
    row.align_items = ui::Align::Stretch;
    row.min_width = 0;
    f.ui.Key(r == 0 ? "row-1" : "row-2");
    f.ui.Open(ui::Kind::Box, row);
    for (const tileSpec& t : rows[r]) aboutResourceTile(f, t);
    f.ui.Close();
  }
  f.ui.Close();
}

void aboutSponsorsSection(settingsFrame& f) {
  const aboutState& a = *f.room->host.about;
  // The section has three states: placeholders until the load has ended, the chips afterwards, and
  // nothing at all when the list came back empty.
  if (a.sponsorsLoaded && a.sponsors.empty()) return;
  // The test for an empty list matters because all_of is true for no elements. While the load runs
  // this stays false, so the neutral heading shows without a count.
  const bool allGold = a.sponsorsLoaded && !a.sponsors.empty() &&
                       std::all_of(a.sponsors.begin(), a.sponsors.end(),
                                   [](const Sponsor& s) { return s.Tier == "gold"; });
  ui::Style c;
  c.padding = ui::Edges::All(16);
  c.radius = ui::Corners::All(14);
  c.background = f.kit.CardSurface();
  c.border_width = 1;
  c.border_color = f.kit.Color("separator-border");
  c.gap = 12;
  c.min_width = 0;
  f.ui.Key("sponsors");
  f.ui.Open(ui::Kind::Box, c);
  f.ui.Current().role = "region";
  f.ui.Current().label = f.tr("赞助者");
  const ui::Style head = settingsWrapRow(8);
  f.ui.Key("head");
  f.ui.Open(ui::Kind::Box, head);
  if (allGold) {
    f.ui.Key("gold-title");
    settingsPill(f.ui, f.kit, filledCount(f.tr("金牌赞助者 · %d"), a.sponsors.size()), desktopkit::StatusWarning, false,
                 false);
  } else {
    f.ui.Key("title");
    f.kit.Text(f.ui, f.tr("赞助者"),
               {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .Strong = true});
    if (a.sponsorsLoaded) {
      f.ui.Key("count");
      settingsPill(f.ui, f.kit, filledCount(f.tr("%d 位支持者"), a.sponsors.size()), desktopkit::StatusNeutral, false,
                   false);
    }
  }
  f.ui.Key("thanks");
  f.kit.Text(f.ui, f.tr("感谢以下朋友的赞助支持，让 Kivo 持续向前。"),
             {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
  f.ui.Close();
  const ui::Style grid = settingsWrapRow(8);
  if (!a.sponsorsLoaded) {
    f.ui.Key("skeletons");
    f.ui.Open(ui::Kind::Box, grid);
    // The placeholders use the real chips' height of 34, corner radius of 17 and avatar size of
    // 24, so a row keeps its height when the sponsors replace them. Change these sizes together
    // with sponsorChip and chipAvatar.
    for (int i = 0; i < 4; ++i) {
      ui::Style chip;
      chip.axis = ui::Axis::Row;
      chip.height = 34;
      chip.padding = ui::Edges{0, 12, 0, 5};
      chip.gap = 7;
      chip.align_items = ui::Align::Center;
      chip.radius = ui::Corners::All(17);
      chip.background = f.kit.DrawerInnerSurface();
      chip.border_width = 1;
      chip.border_color = f.kit.Color("border-button-default");
      f.ui.Key(fmt::format("sk-{}", i));
      f.ui.Open(ui::Kind::Box, chip);
      ui::Style av;
      av.width = av.height = 24;
      av.radius = ui::Corners::All(12);
      av.background = f.kit.Color("background-tertiary-default");
      f.ui.Key("av");
      f.ui.Open(ui::Kind::Box, av);
      f.ui.Close();
      ui::Style n = av;
      n.width = 72;
      n.height = 11;
      n.radius = ui::Corners::All(4);
      f.ui.Key("n");
      f.ui.Open(ui::Kind::Box, n);
      f.ui.Close();
      f.ui.Close();
    }
    f.ui.Close();
  } else {
    f.ui.Key("grid");
    f.ui.Open(ui::Kind::Box, grid);
    for (const Sponsor& s : a.sponsors) sponsorChip(f, allGold, s);
    f.ui.Key("become-sponsor");
    if (desktopkit::Button(f.kit, f.ui, f.tr("成为赞助者"),
                           {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "add"})
            .clicked) {
      openAboutLink(*f.room, kSponsorPage);  // a failure to open is not shown
    }
    f.ui.Close();
  }
  f.ui.Close();
}

}  // namespace kivo::desktopui
