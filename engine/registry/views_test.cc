// What plug-ins are shown: original images hidden, copies only.
#include "engine/registry/views.h"

#include <gtest/gtest.h>

namespace kivo::engine::registry {
namespace {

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
  EXPECT_TRUE(PluginItem(false, ItemWith({"image/tiff", "image/tiff"})).formats.empty());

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
  shown.formats.push_back("x/y");
  shown.files[0].name = "changed";
  shown.source_application->icon_png[0] = 9;
  EXPECT_EQ(it.formats.size(), 1u);
  EXPECT_EQ(it.files[0].name, "a.txt");
  EXPECT_EQ(it.source_application->icon_png[0], 1);
  EXPECT_EQ(PluginItem(false, it).source_application->icon_png[0], 1);
}

}  // namespace
}  // namespace kivo::engine::registry
