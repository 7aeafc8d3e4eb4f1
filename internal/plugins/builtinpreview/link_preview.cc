/*
 * Turns a text item that is just one web address into a preview record, small images and search
 * documents. Enrich checks the item type, the address and the exclusions before any request is
 * made; FetchLinkPreview then loads the page, ParseHTMLMeta picks raw values from its head, and
 * CleanText and SanitizeURL bring them to their final form. Images are requested last, through the
 * same client and context as the page, so one time budget and one exclusion list hold for the
 * whole preview. Addresses from clips and pages go through Parse, where an empty string means
 * refused.
 */
#include "internal/plugins/builtinpreview/link_preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "internal/httpcurl/exchange.h"
#include "internal/plugins/builtinpreview/raster_asset.h"
#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

// Counted in bytes after trimming. ResolveRef does not apply it, but a longer canonical address is
// emptied by SanitizeURL and the record falls back to the page's final address.
constexpr size_t kMaxURL = 2048;
// Code points, not bytes: CleanText cuts by these.
constexpr size_t kSiteNameChars = 128, kTitleChars = 256, kDescriptionChars = 512;
constexpr size_t kIconBytes = 256 << 10, kIconEncoded = 64 << 10;
constexpr size_t kImageBytes = 4 << 20, kThumbnailEncoded = 256 << 10;
constexpr std::string_view kPageAccept = "text/html,application/xhtml+xml;q=0.9,*/*;q=0.1";

using textutil::TrimSpace;

// Taking each byte as unsigned char keeps std::tolower defined for bytes above 0x7F, which would
// be negative where char is signed.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The normal written form of an address that is http(s) with a host and
// without user information; empty otherwise.
std::string Parse(std::string_view text) {
  const auto u = httpcurl::SplitUrl(std::string(text));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_credentials) return {};
  return u->url;
}

std::string HostOf(const std::string& url) {
  const auto u = httpcurl::SplitUrl(url);
  if (!u) return {};
  std::string h = u->host;
  // An IPv6 host loses its brackets, "[::1]" becoming "::1", so that it can be compared with
  // exclusion entries and shown as a site name.
  if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  return h;
}

// Applied to both sides of a comparison in IsExcludedDomain, so "EXAMPLE.com." and "example.com"
// are equal. Just one trailing dot is removed.
std::string CleanDomain(std::string_view d) {
  std::string s(TrimSpace(d));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return textutil::ToLower(s);
}

// ---- the head tokenizer -------------------------------------------------

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Character references in text and attribute values: numeric ones and the
// named ones page heads use.
std::string DecodeEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  static const std::map<std::string_view, char32_t> kNamed = {
      {"amp", '&'},     {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
      {"nbsp", 0xA0},   {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
      {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
      {"rdquo", 0x201D}, {"laquo", 0xAB},   {"raquo", 0xBB},   {"middot", 0xB7},  {"bull", 0x2022}};
  std::string out;
  // A single pass: decoded output is not scanned again, so "&amp;lt;" gives the text "&lt;" and
  // not "<".
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // The semicolon must come within 12 characters of the ampersand, so a stray "&" is not paired
    // with a distant one. "&#x10FFFF;" has it at distance 9.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t v = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) {
          ok = false;
          break;
        }
        // Clamping at every digit keeps the sum small: at most 0x110000 * 16 + 15, which fits in
        // 32 bits. The clamp value itself lies just above the last code point, so an oversized
        // number is still recognised below.
        v = std::min<uint32_t>(v * (hex ? 16 : 10) + d, 0x110000);
      }
      if (ok) {
        textutil::AppendCodePoint(out, v == 0 || v > 0x10FFFF ? textutil::kReplacementChar : v);
        i = semi + 1;
        continue;
      }
    } else if (auto it = kNamed.find(name); it != kNamed.end()) {
      textutil::AppendCodePoint(out, it->second);
      i = semi + 1;
      continue;
    }
    // An unknown or malformed reference loses nothing: only the "&" is copied here and the scan
    // goes on behind it, so "&foo;" comes out unchanged. Names are matched by case.
    out += s[i++];
  }
  return out;
}

// ReadTag stores the name and the keys in lower case, so lookups must use lower case too. Attr
// gives an empty string for an absent attribute, which callers treat like a blank one.
struct Tag {
  std::string name;
  std::map<std::string, std::string> attrs;  // a repeated attribute keeps its last value
  bool self_closing = false;
  std::string Attr(const std::string& k) const {
    auto it = attrs.find(k);
    return it == attrs.end() ? std::string() : it->second;
  }
};

// Reads a start tag at html[i] == '<' followed by a letter; i ends after '>'.
Tag ReadTag(std::string_view html, size_t& i) {
  Tag t;
  ++i;
  while (i < html.size() && !IsHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>') t.name += html[i++];
  t.name = AsciiLower(t.name);
  while (i < html.size()) {
    while (i < html.size() && (IsHtmlSpace(html[i]) || html[i] == '/')) {
      // Only a slash directly before the closing ">" leaves this true: "<title/>" is self-closing,
      // "<title / >" is not, because the space resets it.
      t.self_closing = html[i] == '/';
      ++i;
    }
    if (i >= html.size()) break;
    if (html[i] == '>') {
      ++i;
      break;
    }
    t.self_closing = false;
    std::string key;
    // A leading "=" is taken into the key. Every pass therefore consumes at least one character,
    // without which the outer loop would not end on input such as "<a =>".
    while (i < html.size() && !IsHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>' &&
           (html[i] != '=' || key.empty()))
      key += html[i++];
    while (i < html.size() && IsHtmlSpace(html[i])) ++i;
    std::string value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && IsHtmlSpace(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char q = html[i++];
        size_t end = html.find(q, i);
        // An unclosed quote takes the rest of the input as its value. Inside quotes a ">" does not
        // end the tag.
        if (end == std::string_view::npos) end = html.size();
        value = std::string(html.substr(i, end - i));
        i = std::min(end + 1, html.size());
      } else {
        while (i < html.size() && !IsHtmlSpace(html[i]) && html[i] != '>') value += html[i++];
      }
    }
    // Decoding comes after the value has been delimited, so an encoded quote or ">" inside it
    // cannot end it early.
    t.attrs[AsciiLower(key)] = DecodeEntities(value);
  }
  return t;
}

// The index of the case-insensitive end tag "</name" from `from`, or npos.
size_t FindEndTag(std::string_view html, size_t from, std::string_view name) {
  for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    if (at + 2 + name.size() <= html.size() && textutil::EqualFoldAscii(html.substr(at + 2, name.size()), name)) {
      size_t after = at + 2 + name.size();
      // The character after the name must end it, so "</titles>" does not close "title". Input
      // that stops right after the name also counts as an end tag.
      if (after == html.size() || IsHtmlSpace(html[after]) || html[after] == '>' || html[after] == '/') return at;
    }
  }
  return std::string_view::npos;
}

// Content of these elements is skipped up to the matching end tag, so markup inside a script
// string or a noscript block is not read as part of the head.
bool IsRawText(const std::string& n) {
  return n == "script" || n == "style" || n == "textarea" || n == "xmp" || n == "iframe" || n == "noembed" ||
         n == "noframes" || n == "noscript";
}

// The argument order is the order of preference. The value is returned as it stands, not trimmed.
std::string FirstNonBlank(std::initializer_list<const std::string*> xs) {
  for (const auto* x : xs)
    if (!TrimSpace(*x).empty()) return *x;
  return {};
}

// Enrich has three outcomes: an empty optional when there is nothing to preview, an error when the
// page fetch fails, and otherwise an output with annotation, assets and search documents.
class LinkPreviewProvider final : public Provider {
 public:
  explicit LinkPreviewProvider(LinkFetchOptions o) : o_(std::move(o)) {}
  std::string_view AnnotationType() const override { return "link_preview.v1"; }
  bool Enabled(const Resolved& s) const override { return s.link; }
  std::vector<std::string> RequiredTags() const override { return {"builtin:link"}; }
  bool ReachesNetwork() const override { return true; }
  bool ReadsLongTexts() const override { return true; }
  Result<std::optional<ProviderOutput>> Enrich(const plugin::Context& ctx, plugin::ActionSource*,
                                               const plugin::Item& item, const Resolved& s) const override {
    if (item.type != "text") return std::optional<ProviderOutput>();
    auto url = ExtractStandaloneURL(item.text);
    // Refusing an excluded host here saves even the first request; the client's own check in
    // FetchLinkPreview covers redirect targets and images.
    if (!url || IsExcludedDomain(HostOf(*url), s.excluded_domains)) return std::optional<ProviderOutput>();
    auto got = FetchLinkPreview(ctx, *url, s, o_);
    if (!got) return Fail(got.error());
    // Points into `got`, which outlives it. Only the assets are moved out below, so the record can
    // still be read for the search documents.
    const LinkPreviewV1* rec = &got->record;
    if (TrimSpace(rec->title).empty() && TrimSpace(rec->description).empty()) return std::optional<ProviderOutput>();
    ProviderOutput out = PreviewAnnotation(AnnotationType(), rec->ToJson());
    out.annotation.assets = std::move(got->assets);
    if (!rec->title.empty()) out.search_docs.push_back({"link_title", rec->title});
    if (!rec->description.empty()) out.search_docs.push_back({"link_desc", rec->description});
    return std::optional<ProviderOutput>(std::move(out));
  }

 private:
  LinkFetchOptions o_;
};

}  // namespace

std::optional<std::string> ExtractStandaloneURL(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || t.size() > kMaxURL || t.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  std::string u = Parse(t);
  if (u.empty()) return std::nullopt;
  return u;
}

bool IsExcludedDomain(std::string_view host, const std::vector<std::string>& excluded) {
  const std::string h = CleanDomain(host);
  for (const auto& e : excluded) {
    std::string d = CleanDomain(e);
    // Without this a blank entry would match an empty host.
    if (d.empty()) continue;
    if (StartsWith(d, "*.")) {
      std::string_view base = std::string_view(d).substr(2);
      if (base.empty()) continue;
      // The character before the base must be a dot. For "a.example.com" and base "example.com"
      // that is index 13 - 11 - 1 = 1, a dot; for "badexample.com" it is "d", so there is no
      // match.
      if (h == base || (h.size() > base.size() && h.ends_with(base) && h[h.size() - base.size() - 1] == '.'))
        return true;
    } else if (h == d) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ResolveRef(const std::string& base, std::string_view ref) {
  std::string_view r = TrimSpace(ref);
  if (r.empty() || r.find_first_of("\r\n\t") != std::string_view::npos) return std::nullopt;
  // Spaces inside a reference are escaped, as browsers do.
  const auto resolved = httpcurl::ResolveUrl(base, std::string(r), /*escape=*/true);
  if (!resolved) return std::nullopt;
  // The resolved address is checked again, because a reference may be absolute and bring its own
  // scheme or user information: "javascript:" and "data:" end here.
  std::string out = Parse(*resolved);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string SanitizeURL(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.empty() || t.size() > kMaxURL || !textutil::ValidUtf8(t)) return {};
  return Parse(t);
}

std::string CleanText(std::string_view s, size_t limit) {
  std::string out;
  // Remembers a white-space run without writing it. The space is written only before the next kept
  // character, so none appears at either end.
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    if (n == 0) {  // not UTF-8: dropped
      ++i;
      continue;
    }
    i += n;
    // Must come before the control check: tab, newline and U+0085 are both, and would otherwise
    // vanish and join two words.
    if (textutil::IsWhiteSpace(cp)) {
      space = true;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    if (space && !out.empty()) out += ' ';
    space = false;
    textutil::AppendCodePoint(out, cp);
  }
  if (textutil::CountCodePoints(out) <= limit) return out;
  size_t at = 0;
  // `out` holds more than `limit` code points here, so `at` stays within it and lands on a
  // character boundary.
  for (size_t k = 0; k < limit; ++k) {
    char32_t cp;
    at += textutil::DecodeCodePoint(out, at, cp);
  }
  // The cut can leave a space at the end: "ab éé" cut at 3 is "ab ", which is trimmed to "ab".
  return std::string(TrimSpace(std::string_view(out).substr(0, at)));
}

HeadInfo ParseHTMLMeta(std::string_view html, const std::string& base) {
  std::string canonical, icon, touch_icon, title_el;
  std::string og_title, tw_title, og_desc, tw_desc, name_desc, site, og_image, tw_image;
  auto text = [&](std::string_view raw) {
    if (title_el.empty() && !TrimSpace(raw).empty()) title_el = DecodeEntities(TrimSpace(raw));
  };
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      i = std::min(html.find('<', i), html.size());
      continue;
    }
    // Tested before the general "<!" case, since a comment may contain ">" and ends only at "-->".
    if (StartsWith(html.substr(i), "<!--")) {
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?' || html[i + 1] == '/')) {
      size_t end = html.find('>', i + 1);
      i = end == std::string_view::npos ? html.size() : end + 1;
      continue;
    }
    if (i + 1 >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i + 1]))) {
      ++i;
      continue;
    }
    Tag t = ReadTag(html, i);
    if (t.name == "body") break;
    if (t.name == "plaintext") break;
    // A self-closing title has no content to read, while the raw-text elements are skipped to
    // their end tag even when written self-closing.
    if ((t.name == "title" && !t.self_closing) || IsRawText(t.name)) {
      size_t end = FindEndTag(html, i, t.name);
      if (end == std::string_view::npos) end = html.size();
      if (t.name == "title") text(html.substr(i, end - i));
      size_t close = end == html.size() ? end : html.find('>', end);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (t.name == "link") {
      std::string href(TrimSpace(t.Attr("href")));
      if (href.empty()) continue;
      std::string rel = AsciiLower(TrimSpace(t.Attr("rel")));
      std::string* slot = rel == "canonical"                             ? &canonical
                          : rel == "icon" || rel == "shortcut icon"       ? &icon
                          : rel.find("apple-touch-icon") != std::string::npos ? &touch_icon
                                                                            : nullptr;
      // The slot is filled only when the address resolves, so an unusable link leaves room for a
      // later one; after that the first one stays.
      if (slot != nullptr && slot->empty()) {
        if (auto r = ResolveRef(base, href)) *slot = *r;
      }
      continue;
    }
    if (t.name == "meta") {
      std::string content(TrimSpace(t.Attr("content")));
      if (content.empty()) continue;
      std::string prop = AsciiLower(TrimSpace(t.Attr("property")));
      std::string name = AsciiLower(TrimSpace(t.Attr("name")));
      auto is = [&](std::string_view v) { return prop == v || name == v; };
      struct Slot {
        bool match;
        std::string* dst;
      };
      const Slot slots[] = {
          {prop == "og:title", &og_title},
          {is("twitter:title"), &tw_title},
          {prop == "og:description", &og_desc},
          {is("twitter:description"), &tw_desc},
          {name == "description", &name_desc},
          {prop == "og:site_name", &site},
          {prop == "og:image" || prop == "og:image:secure_url", &og_image},
          {is("twitter:image") || name == "twitter:image:src", &tw_image},
      };
      // The first matching field that is still empty takes the content, so a repeated tag does not
      // overwrite an earlier value.
      for (const auto& sl : slots) {
        if (sl.match && sl.dst->empty()) {
          *sl.dst = content;
          break;
        }
      }
    }
  }
  HeadInfo h;
  h.canonical = canonical;
  h.site_name = site;
  h.title = FirstNonBlank({&og_title, &tw_title, &title_el});
  h.description = FirstNonBlank({&og_desc, &tw_desc, &name_desc});
  std::string image = FirstNonBlank({&og_image, &tw_image});
  if (!image.empty()) {
    // The image is chosen before it is resolved, whereas canonical and icon addresses were
    // resolved when collected. An unusable choice leaves the field empty.
    if (auto r = ResolveRef(base, image)) h.image = *r;
  }
  h.icon = FirstNonBlank({&icon, &touch_icon});
  return h;
}

Result<LinkFetch> FetchLinkPreview(const runtime::Context& parent, const std::string& url, const Resolved& s,
                                       const LinkFetchOptions& o) {
  const auto budget = std::chrono::seconds(s.request_timeout_sec > 0 ? s.request_timeout_sec : 8);
  auto [ctx, cancel] = runtime::Context::WithTimeout(parent, budget);
  // Cancels the context on every return path, early errors included.
  struct Cancel {
    runtime::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  SafeClientOptions co;
  co.allow_loopback = o.allow_loopback;
  co.request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(budget);
  // Connecting gets at most 5 seconds and never more than the whole budget: 8 gives 5, 3 gives 3.
  co.connect_timeout = std::min<std::chrono::milliseconds>(co.request_timeout, std::chrono::seconds(5));
  co.resolver = o.resolver;
  const std::vector<std::string> excluded = s.excluded_domains;
  co.excluded = [excluded](const std::string& host) { return IsExcludedDomain(host, excluded); };
  SafeClient client(std::move(co));

  auto html_type = [](const std::string& ct) {
    std::string t = AsciiLower(TrimSpace(ct));
    return t.empty() || StartsWith(t, "text/html") || StartsWith(t, "application/xhtml+xml");
  };
  HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", std::string(kPageAccept)}};
  req.max_body = kPageBytes;
  // Spares the body of a response that will be refused. Status and type are checked again after
  // Get, since it returns such responses too.
  req.want_body = [&](long status, const std::string& ct) { return status >= 200 && status <= 299 && html_type(ct); };
  auto resp = client.Get(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(Error::New(fmt::format("http status {}", resp->status)));
  if (!html_type(resp->content_type)) return Fail(Error::New("response is not HTML"));

  // The base is the address after redirects, so relative links follow the page that was really
  // served.
  HeadInfo head = ParseHTMLMeta(resp->body, resp->final_url);
  LinkPreviewV1 rec;
  rec.canonical_url = SanitizeURL(head.canonical);
  rec.site_name = CleanText(head.site_name, kSiteNameChars);
  rec.title = CleanText(head.title, kTitleChars);
  rec.description = CleanText(head.description, kDescriptionChars);
  if (rec.canonical_url.empty()) rec.canonical_url = SanitizeURL(resp->final_url);
  if (rec.site_name.empty()) rec.site_name = CleanText(HostOf(resp->final_url), kSiteNameChars);
  LinkFetch out;
  // Returns before any image request; Enrich drops such a record anyway.
  if (TrimSpace(rec.title).empty() && TrimSpace(rec.description).empty()) {
    out.record = std::move(rec);
    return out;
  }
  auto attach = [&](const std::string& key, RasterAsset a) {
    out.assets.push_back({key, std::move(a.mime), std::vector<uint8_t>(a.bytes.begin(), a.bytes.end())});
  };
  if (s.fetch_favicon) {
    std::optional<std::string> icon = head.icon.empty() ? ResolveRef(resp->final_url, "/favicon.ico") : head.icon;
    if (icon) {
      if (auto a = FetchRasterAsset(ctx, client, *icon, kIconBytes, 64, kIconEncoded, false)) {
        attach("favicon", std::move(*a));
        // Set only once the asset is attached, so the record does not name a missing one.
        rec.favicon_asset = "favicon";
      }
    }
  }
  if (s.fetch_thumbnail && !head.image.empty()) {
    if (auto a = FetchRasterAsset(ctx, client, head.image, kImageBytes, 640, kThumbnailEncoded, true)) {
      attach("thumbnail", std::move(*a));
      rec.image_asset = "thumbnail";
    }
  }
  out.record = std::move(rec);
  return out;
}

std::unique_ptr<Provider> NewLinkPreviewProvider(LinkFetchOptions o) {
  return std::make_unique<LinkPreviewProvider>(std::move(o));
}

}  // namespace kivo::builtinpreview
