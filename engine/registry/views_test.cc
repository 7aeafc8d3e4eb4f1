// What plug-ins are shown: original images hidden, copies only.
#include "engine/registry/views.h"

#include <gtest/gtest.h>

namespace kivo::engine::registry {
namespace {

// Fills formats, files and an icon besides the plain fields, so a test can change each of them in
// a view and look for the change in the source item.
PipelineItem ItemWith(std::vector<std::string> formats) {
  PipelineItem it;
  it.id = "eng-1";
  it.type = "image";
  it.formats = std::move(formats);
  it.files = {{"a.txt", 3}};
  sourceapp::Application app;
  app.platform = "linux";
  app.identifier = "org.example.App";
  app.attribution = "clipboard_owner";
  app.icon_png = {1, 2, 3};
  it.source_application = app;
  return it;
}

TEST(Views, OriginalImagesAreShownOnlyWhenAllowed) {
  auto it = ItemWith({"image/png", "image/tiff"});
  EXPECT_EQ(PluginItem(false, it).formats, (std::vector<std::string>{"image/png"}));
  EXPECT_EQ(PluginItem(true, it).formats, (std::vector<std::string>{"image/png", "image/tiff"}));
  // When each format is hidden the list comes out empty; duplicates are all dropped, not just the
  // first.
  EXPECT_TRUE(PluginItem(false, ItemWith({"image/tiff", "image/tiff"})).formats.empty());

  // p1 and p2 have the same type and differ in kind: only a representation is dropped, so the JPEG
  // file stays. p3 stays because PNG is not counted as an original image.
  std::vector<ContentPart> parts = {{"p1", "representation", "image/jpeg", "", 1, nullptr, ""},
                                    {"p2", "file", "image/jpeg", "x.jpg", 1, nullptr, ""},
                                    {"p3", "representation", "image/png", "", 1, nullptr, ""}};
  auto kept = FilterOriginalImageParts(parts);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "p2");
  EXPECT_EQ(kept[1].id, "p3");
}

TEST(Views, ItemsAreCopies) {
  auto it = ItemWith({"text/plain"});
  auto shown = PluginItem(false, it);
  // Changes a list, a nested record and a byte vector inside an optional. The last check takes a
  // second view, which would show the 9 if views shared storage with each other.
  shown.formats.push_back("x/y");
  shown.files[0].name = "changed";
  shown.source_application->icon_png[0] = 9;
  EXPECT_EQ(it.formats.size(), 1u);
  EXPECT_EQ(it.files[0].name, "a.txt");
  EXPECT_EQ(it.source_application->icon_png[0], 1);
  EXPECT_EQ(PluginItem(false, it).source_application->icon_png[0], 1);
}

// A processor may ask for the item with its text cut: the cut falls where a
// character starts, at most the bytes asked, and leaves the rest of the item
// as the whole view shows it.
TEST(Views, AProcessorCanTakeTheItemWithItsTextCutWhereACharacterStarts) {
  PipelineItem it = ItemWith({"text/plain"});
  it.type = "text";
  // Eleven bytes: a at 0, é at 1-2, ✓ at 3-5, 😀 at 6-9, z at 10. A limit of 5 would end inside ✓,
  // so the cut falls back to 3 bytes; 9 would end inside 😀 and falls back to 6.
  it.text = std::string("a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80z");  // a é ✓ 😀 z
  struct Case {
    size_t max;
    std::string text;
  };
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\xC3\xA9"},
      {5, "a\xC3\xA9"},
      {6, "a\xC3\xA9\xE2\x9C\x93"},
      {9, "a\xC3\xA9\xE2\x9C\x93"},
      {10, "a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80"},
      {11, it.text.str()},
      {1000, it.text.str()},
  };
  ProcessingContext pc("clipboard.captured", it, PipelinePolicy{});
  ProcessView view(pc);
  plugin::ProcessContext& shown = view;
  // The prefix call is not reached through ProcessContext itself, so the test casts to the second
  // interface from the base reference, which is all a processor is handed.
  const auto* prefix = dynamic_cast<const plugin::ItemPrefixSource*>(&shown);
  ASSERT_NE(prefix, nullptr);
  const plugin::Item whole = shown.GetItem();
  EXPECT_EQ(whole.text, it.text.str());
  for (const auto& c : cases) {
    // Names the limit in a failure message, since the checks below are the same for each case.
    SCOPED_TRACE(c.max);
    const plugin::Item cut = prefix->GetItemPrefix(c.max);
    EXPECT_EQ(cut.text, c.text);
    EXPECT_EQ(cut.id, whole.id);
    EXPECT_EQ(cut.type, whole.type);
    EXPECT_EQ(cut.formats, whole.formats);
    ASSERT_EQ(cut.files.size(), 1u);
    EXPECT_EQ(cut.files[0].name, "a.txt");
    ASSERT_TRUE(cut.source_application.has_value());
    EXPECT_EQ(cut.source_application->identifier, "org.example.App");
  }
}

}  // namespace
}  // namespace kivo::engine::registry
