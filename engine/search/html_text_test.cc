/*
 * Checks the extracted text against small documents, one very deep document and the error of a
 * build without the parser. Each test first asks HtmlParserAvailable and skips itself if the build
 * does not suit it, so no single build runs all of them.
 */
#include "engine/search/html_text.h"

#include <gtest/gtest.h>

namespace kivo::engine::search {
namespace {

TEST(HtmlSearchText, VisibleTextOnly) {
  if (!HtmlParserAvailable()) GTEST_SKIP() << "built without libgumbo";
  struct Case {
    std::string html;
    std::string want;
  };
  // The cases pair a rule with its opposite: a skipped script joins "a" and "b" without a space,
  // while a break, a table cell or a paragraph separates words.
  const std::vector<Case> cases = {
      {"<p>Hello</p><p>World</p>", "Hello World"},
      {"<html><head><title>secret</title><style>x{}</style></head><body>a<script>evil()</script>b</body>",
       "ab"},
      {"<template>hidden</template>shown", "shown"},
      {"one<br>two", "one two"},
      {"fish &amp; chips&nbsp;&nbsp;now", "fish & chips now"},
      {"<b>bold</b><i>ital</i>", "boldital"},
      {"<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
      {"<!-- note -->text", "text"},
      {"<p>unclosed <div>nested", "unclosed nested"},
      {"  \u3000lead\u00a0trail  ", "lead trail"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = HtmlSearchText(c.html);
    ASSERT_TRUE(t) << c.html;
    EXPECT_EQ(*t, c.want) << c.html;
  }
}

TEST(HtmlSearchText, DeepNestingDoesNotExhaustTheStack) {
  if (!HtmlParserAvailable()) GTEST_SKIP() << "built without libgumbo";
  std::string html;
  // The spans are never closed, so the parser nests them 20000 deep and the text lies at the
  // bottom.
  for (int i = 0; i < 20000; ++i) html += "<span>";
  html += "deep";
  auto t = HtmlSearchText(html);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "deep");
}

TEST(HtmlSearchText, WithoutTheParserItFails) {
  if (HtmlParserAvailable()) GTEST_SKIP() << "built with libgumbo";
  auto t = HtmlSearchText("<p>x</p>");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "unavailable: this build has no HTML parser");
}

}  // namespace
}  // namespace kivo::engine::search
