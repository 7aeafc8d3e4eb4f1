// HTML to visible text through libgumbo.
#include "engine/search/html_text.h"

#include <vector>

#include "internal/textutil/utf8.h"

#if KIVO_HAVE_GUMBO
#include <gumbo.h>
#endif

namespace kivo::engine::search {

namespace {

// Joins the words of `raw` with single spaces.
std::string collapseSpace(std::string_view raw) {
  std::string out;
  // Set when white space has been read but not yet written. The space goes out only before a later
  // word, so trailing space disappears.
  bool pending = false;
  size_t i = 0;
  while (i < raw.size()) {
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(raw, i, cp);
    // An undecodable byte becomes one replacement character. Moving on by one byte keeps the loop
    // from standing still on it.
    if (n == 0) {
      cp = textutil::kReplacementChar;
      n = 1;
    }
    if (textutil::IsWhiteSpace(cp)) {
      // Before the first word nothing is pending, which drops leading space: "  a \t b " becomes
      // "a b".
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      textutil::AppendCodePoint(out, cp);
    }
    i += n;
  }
  return out;
}

#if KIVO_HAVE_GUMBO

// The whole subtree below these elements is passed over, not just their own text.
bool skipped(GumboTag t) {
  return t == GUMBO_TAG_HEAD || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_TEMPLATE;
}

// Elements not listed count as inline, so their text joins up: "<b>bold</b><i>ital</i>" gives
// "boldital". An element missing here would glue its words to its neighbours'.
bool block(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_BR: case GUMBO_TAG_DD: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_HR: case GUMBO_TAG_LI: case GUMBO_TAG_OL: case GUMBO_TAG_TD:
    case GUMBO_TAG_TH: case GUMBO_TAG_TR: case GUMBO_TAG_UL: case GUMBO_TAG_DIV: case GUMBO_TAG_NAV:
    case GUMBO_TAG_PRE: case GUMBO_TAG_FORM: case GUMBO_TAG_MAIN: case GUMBO_TAG_ASIDE: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE: case GUMBO_TAG_SECTION: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_FIGCAPTION:
      return true;
    default:
      return false;
  }
}

// Walks the tree in document order without recursion (a hostile document
// can nest deeper than any stack).
void walk(const GumboNode* root, std::string& out) {
  struct Frame {
    const GumboNode* node;
    // Index of the child to visit next; 0 also means that the node has not been entered yet.
    unsigned next;
  };
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboNode* n = f.node;
    const bool element = n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_DOCUMENT ||
                         n->type == GUMBO_NODE_TEMPLATE;
    // Leaves end here. Comments match none of the text types and so add nothing.
    if (!element) {
      if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
        out += n->v.text.text;
      }
      stack.pop_back();
      continue;
    }
    const bool is_block = n->type == GUMBO_NODE_ELEMENT && block(n->v.element.tag);
    // Gumbo keeps a document's children in another union member than an element's, so the node
    // type must be checked before either is read.
    const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    // True only on the first visit, because a node with children comes back here with `next` at 1
    // or more. The opening space is thus written once.
    if (f.next == 0) {
      if (n->type == GUMBO_NODE_TEMPLATE || (n->type == GUMBO_NODE_ELEMENT && skipped(n->v.element.tag))) {
        stack.pop_back();
        continue;
      }
      if (is_block) out += ' ';
    }
    if (f.next < kids.length) {
      // `next` must advance before the push: push_back may move the frames, after which `f` no
      // longer refers to a valid one.
      const auto* child = static_cast<const GumboNode*>(kids.data[f.next++]);
      stack.push_back(Frame{child, 0});
      continue;
    }
    // The spaces may pile up, as collapseSpace reduces them later: "<p>Hello</p><p>World</p>"
    // gives " Hello  World " here and "Hello World" in the end.
    if (is_block) out += ' ';
    stack.pop_back();
  }
}

#endif

}  // namespace

#if KIVO_HAVE_GUMBO

bool HtmlParserAvailable() { return true; }

Result<std::string> HtmlSearchText(std::string_view html) {
  // Parse errors are of no use here, and recording them (each with a copy
  // of the open-element stack) makes unclosed nesting quadratic.
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;
  GumboOutput* doc = gumbo_parse_with_options(&opts, html.data(), html.size());
  if (doc == nullptr || doc->document == nullptr) {
    // An output without a document still has to be released before the error is returned.
    if (doc != nullptr) gumbo_destroy_output(&opts, doc);
    return Fail(NewErr(kInvalidArgument, "the HTML document cannot be parsed"));
  }
  std::string raw;
  walk(doc->document, raw);
  // The text has been copied into `raw`, so the tree can go before the spaces are collapsed.
  gumbo_destroy_output(&opts, doc);
  return collapseSpace(raw);
}

#else

bool HtmlParserAvailable() { return false; }

Result<std::string> HtmlSearchText(std::string_view) {
  (void)collapseSpace;
  // The code differs from the one for a document that fails to parse, so a caller can tell a build
  // without a parser from bad input.
  return Fail(NewErr(kUnavailable, "this build has no HTML parser"));
}

#endif

}  // namespace kivo::engine::search
