// The visible text of an HTML document, for the search index.
//
// The document is parsed by the HTML5 parsing algorithm (libgumbo), so
// implied elements, unclosed tags and character references come out as a
// browser would show them. The head, scripts, styles and templates are
// left out; block elements separate their text from their neighbours';
// every run of white space (non-ASCII spaces included) becomes one space.
//
// Without libgumbo in the build the function fails, and items whose only
// text is HTML stay unready for search until a build with the parser
// repairs them.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "engine/errors.h"

namespace kivo::engine::search {

// True when this build has the HTML parser.
bool HtmlParserAvailable();

Result<std::string> HtmlSearchText(std::string_view html);

}  // namespace kivo::engine::search
