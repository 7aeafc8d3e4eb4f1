/*
 * Tests the export action against in-memory parts and a fixed clock. ActionRun plays both the
 * action's context and its source: it hands out the parts, counts how many are opened, and keeps
 * the export request for the checks. The fixture sets the time zone to UTC, because time-based
 * file names use local time. The inner rules for types and names are also called directly, for
 * inputs that are easier to state without a run.
 */
#include "internal/plugins/builtinexport/export_action.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kivo::builtinexport {
namespace {

class Bytes final : public plugin::PartReader {
 public:
  // The count goes up on construction, so it tells how many parts were opened, not how many reads
  // were made.
  explicit Bytes(std::string b, int* opened) : b_(std::move(b)) { ++*opened; }
  Result<size_t> Read(std::span<uint8_t> p) override {
    // The end is reported as an error value rather than as a count of 0, and an empty part gives
    // it on the first read.
    if (at_ >= b_.size()) return Fail(plugin::kEndOfPart);
    size_t n = std::min(p.size(), b_.size() - at_);
    std::copy_n(b_.data() + at_, n, p.data());
    at_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::string b_;
  size_t at_ = 0;
};

struct Part {
  plugin::ActionPart meta;
  std::string bytes;
};

// One object serves as context and source, so a test can look at the outcome of both in one place.
// With `source` false it offers no source, which Run must refuse.
class ActionRun final : public plugin::ActionContext, public plugin::ActionSource {
 public:
  ActionRun(std::vector<Part> parts, bool source = true) : parts_(std::move(parts)), source_(source) {}
  std::string Action() const override { return action; }
  Status ExportFile(const plugin::ExportFileSpec& spec) override {
    exported = spec;
    return Ok();
  }
  plugin::Item GetItem() const override { return {}; }
  Status OpenURL(const std::string&) override { return Ok(); }
  Status SetNotice(const std::string&) override { return Ok(); }
  Status SetText(const std::string&) override { return Ok(); }
  plugin::ActionSource* Source() override { return source_ ? this : nullptr; }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const plugin::Context&, int64_t index) override {
    // Fails before a reader is made, so `opened` stays unchanged.
    if (unreadable) return Fail(Error::New("gone"));
    return std::unique_ptr<plugin::PartReader>(new Bytes(parts_.at(index).bytes, &opened));
  }
  std::vector<plugin::ActionPart> Parts() const override {
    std::vector<plugin::ActionPart> out;
    for (const auto& p : parts_) out.push_back(p.meta);
    return out;
  }
  std::string action = "export_image";
  std::optional<plugin::ExportFileSpec> exported;
  int opened = 0;
  bool unreadable = false;

 private:
  std::vector<Part> parts_;
  bool source_;
};

Part Image(std::string mime, std::string name, std::string bytes = "") {
  // Elements of a braced list are evaluated from left to right, so the size is read before `bytes`
  // is moved from.
  return Part{plugin::ActionPart{std::move(mime), false, std::move(name), static_cast<int64_t>(bytes.size())},
              std::move(bytes)};
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // An unset TZ differs from an empty one, so the old value is optional and TearDown either
    // restores it or removes the variable.
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ; localtime_r is not required to do so by itself.
    tzset();
  }
  void TearDown() override {
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // 2026-03-04 05:06:07 UTC.
  runtime::FakeClock clock_{runtime::FromUnixMs(1772600767000)};
  // Holds a reference to clock_, which is declared first and therefore outlives it.
  ExportAction action_{&clock_};
  std::optional<std::string> old_tz_;
};

TEST_F(ExportTest, NamesTypesAndParts) {
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(20, '\0');
  const std::string gif = "GIF89a" + std::string(10, '\0');
  struct Case {
    std::vector<Part> parts;
    int64_t index;
    std::string name, mime;
    int opened;  // parts read for sniffing
  };
  // The rows cover the ways to a name and a type. "photo" as JPEG gains ".jpg"; the part without
  // name or type is sniffed as a GIF and named after the clock. With text first and WebP second,
  // index 1 is taken and nothing is opened. The "scan.ppm" row needs a system MIME table that
  // lists ppm, since the fixed table does not. The last two rows stand on either side of the
  // 255-byte limit: 252 + 4 is too long, 251 + 4 fits.
  const Case cases[] = {
      {{Image("image/png", "photo.jpeg", png)}, 0, "photo.jpeg", "image/png", 0},
      {{Image("image/jpeg", "photo")}, 0, "photo.jpg", "image/jpeg", 0},
      {{Image("IMAGE/PNG; foo=bar", "shot")}, 0, "shot.png", "image/png", 0},
      {{Image("", "", gif)}, 0, "image-20260304-050607.gif", "image/gif", 1},
      {{Image("application/octet-stream", "blob", "not an image")}, 0, "blob.png", "image/png", 1},
      {{Image("text/plain", "a.txt", "hello"), Image("image/webp", "pic")}, 1, "pic.webp", "image/webp", 0},
      {{Image("image/x-portable-pixmap", "scan")}, 0, "scan.ppm", "image/x-portable-pixmap", 0},
      {{Image("image/x-unknown-kind", "scan")}, 0, "scan.png", "image/x-unknown-kind", 0},
      {{Image("image/png", "a/b.png")}, 0, "image-20260304-050607.png", "image/png", 0},
      {{Image("image/png", "a\\b.png")}, 0, "image-20260304-050607.png", "image/png", 0},
      {{Image("image/png", "a\tb")}, 0, "image-20260304-050607.png", "image/png", 0},
      {{Image("image/png", "..")}, 0, "image-20260304-050607.png", "image/png", 0},
      {{Image("image/png", "  ")}, 0, "image-20260304-050607.png", "image/png", 0},
      {{Image("image/png", std::string(252, 'n'))}, 0, "image-20260304-050607.png", "image/png", 0},
      {{Image("image/png", std::string(251, 'n'))}, 0, std::string(251, 'n') + ".png", "image/png", 0},
  };
  for (const auto& c : cases) {
    ActionRun run(c.parts);
    ASSERT_TRUE(action_.Run(runtime::Context::Background(), run));
    ASSERT_TRUE(run.exported);
    EXPECT_EQ(run.exported->part_index, c.index) << c.name;
    EXPECT_EQ(run.exported->suggested_name, c.name);
    EXPECT_EQ(run.exported->mime, c.mime) << c.name;
    // Shows that a declared image type is trusted without opening the part.
    EXPECT_EQ(run.opened, c.opened) << c.name;
  }
  // A part that cannot be read is exported as a PNG.
  ActionRun gone({Image("", "x", gif)});
  // The bytes are a GIF, so a result of image/png proves that the fallback was used and not the
  // sniffer.
  gone.unreadable = true;
  ASSERT_TRUE(action_.Run(runtime::Context::Background(), gone));
  EXPECT_EQ(gone.exported->mime, "image/png");
}

TEST_F(ExportTest, RefusalsAndDeclaration) {
  ActionRun wrong({Image("image/png", "a.png")});
  wrong.action = "other";
  EXPECT_TRUE(action_.Run(runtime::Context::Background(), wrong).error().Is(plugin::kInvalidArgument));
  ActionRun no_source({Image("image/png", "a.png")}, false);
  EXPECT_TRUE(action_.Run(runtime::Context::Background(), no_source).error().Is(plugin::kInvalidArgument));
  // Has a source but no parts, which is refused separately from having no source.
  ActionRun empty({});
  EXPECT_TRUE(action_.Run(runtime::Context::Background(), empty).error().Is(plugin::kInvalidArgument));

  plugin::Spec s = action_.GetSpec();
  EXPECT_EQ(s.id, "builtin.export");
  EXPECT_EQ(s.capabilities, std::vector<std::string>{"action"});
  ASSERT_EQ(s.actions.size(), 1u);
  const auto& a = s.actions[0];
  EXPECT_EQ(a.id, "export_image");
  EXPECT_EQ(a.title, "导出图片");
  EXPECT_EQ(a.icon, "download");
  EXPECT_EQ(a.accepts, std::vector<std::string>{"image"});
  EXPECT_EQ(a.effect, "export_file");
  EXPECT_EQ(a.placements, (std::vector<std::string>{"history.context_menu", "history.actionbar_more"}));
  EXPECT_EQ(a.post_actions, std::vector<std::string>{"notify"});
  EXPECT_TRUE(plugin::ValidateSpec(s));
  struct NoHost final : plugin::Host {
    void Notify(const plugin::Context&, const std::string&) override {}
  } host;
  // A config with content is refused; null and empty ones are accepted by Init.
  EXPECT_EQ(action_.Init(runtime::Context::Background(), host, plugin::Config{{"a", 1}}).error().Text(),
            "builtin.export takes no settings");
}

TEST(ExportRules, SniffingAndSafety) {
  using namespace std::string_view_literals;
  EXPECT_EQ(SniffImageMIME("\xFF\xD8\xFF\xE0"sv), "image/jpeg");
  // The four bytes after RIFF are the size field, which puts "WEBPVP" at offset 8. The sv suffix
  // keeps the NULs inside.
  EXPECT_EQ(SniffImageMIME("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp");
  EXPECT_EQ(SniffImageMIME("\0\0\1\0"sv), "image/x-icon");
  EXPECT_EQ(SniffImageMIME("BM"), "image/bmp");
  EXPECT_EQ(SniffImageMIME("<svg"), "");
  EXPECT_EQ(NormalizeImageMIME("text/plain"), "");
  // One malformed parameter makes the whole type unusable, though its start reads image/png.
  EXPECT_EQ(NormalizeImageMIME("image/png; =bad"), "");
  // C2 85 is the control character U+0085. The literal is split because "\x85b" would be read as a
  // single hex escape.
  EXPECT_FALSE(IsSafeFilename("a\xc2\x85" "b"));
  EXPECT_FALSE(IsSafeFilename("\xff.png"));
  // Letters outside ASCII are allowed; é is C3 A9 and so is not caught by the check on C2.
  EXPECT_TRUE(IsSafeFilename("été.png"));
}

}  // namespace
}  // namespace kivo::builtinexport
