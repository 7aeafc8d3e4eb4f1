/*
 * Drives the delivery card in a headless window and checks the elements, colours and results of
 * the built frames, plus the pure helpers behind its meter and preview. CardFixture starts from
 * three targets: one confirmed, one running at 40 percent and one failed with a retry. Tests
 * change its props between frames and read r, which holds the result of the last frame built. Rows
 * exist while the card is expanded, so the row tests first press the header button.
 */
#include "app/desktop/internal/desktopkit/delivery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// The third target has an empty Label: the preview skips it, and its row's label shrinks to ",
// Failed".
struct CardFixture {
  Harness h{false, 600, 500};
  DeliveryCardProps p;
  DeliveryCardResult r;
  CardFixture() {
    p.EntryID = "e1";
    p.Summary = "2 of 3 delivered";
    p.Title = "Delivery status";
    p.Tone = StatusAccent;
    p.Targets = {
        {.ID = "a", .Label = "Mac", .Status = "Delivered", .Tone = StatusSuccess, .Confirmed = true},
        {.ID = "b", .Label = "Phone", .Status = "Sending", .Tone = StatusAccent, .Active = true, .Value = 40.0,
         .Bytes = "4 / 10 MB"},
        {.ID = "c", .Label = "", .Status = "Failed", .Tone = StatusError, .Reason = "offline", .Retryable = true,
         .RetryTarget = "ref-c"},
    };
  }
  // The fixed key gives the card the same element in successive frames. Its expanded flag lives in
  // that element's state, so a changing key would collapse it.
  void Frame() {
    h.FrameIn(520, [&](const Kit& kit, ui::Ui& ui) {
      ui.Key("card");
      r = DeliveryCard(kit, ui, p);
    });
  }
  // Presses the centre of the element as laid out in the last frame, so a Frame must come first.
  // The frame built afterwards is the one that sees the press, and r is its result.
  void Click(const char* key) {
    const ui::Element& e = h.Get(key);
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    Frame();
  }
};

TEST(DeliveryCard, SegmentAndBarFills) {
  // 0 and -5 percent both stop at the meter's 0.06 floor while the row bar goes to 0, and 150 is
  // capped at 1 in both. Without a value the two differ most: 0.88 in the meter, 0 in the row.
  struct Case {
    std::optional<double> value;
    double segment, bar;
  } cases[] = {{0.0, 0.06, 0}, {150.0, 1, 1}, {-5.0, 0.06, 0}, {std::nullopt, 0.88, 0}, {50.0, 0.5, 0.5}};
  for (const Case& c : cases) {
    DeliveryTargetItem t{.Active = true, .Value = c.value};
    EXPECT_DOUBLE_EQ(deliverySegmentFill(t), c.segment);
    EXPECT_DOUBLE_EQ(deliveryRowBarFill(t), c.bar);
  }
  Kit k = For(false);
  EXPECT_EQ(deliverySegmentColor(k, {.Tone = StatusSuccess, .Confirmed = true}),
            k.Color("notification-success-foreground"));
  // Success without Confirmed has a colour of its own, so a delivery still awaiting confirmation
  // can be told from a confirmed one.
  ui::Color unconfirmed = deliverySegmentColor(k, {.Tone = StatusSuccess});
  EXPECT_NE(unconfirmed, k.Color("notification-success-foreground"));
  EXPECT_NE(unconfirmed, k.Color("separator-border-strong"));
  // A tone cast from an arbitrary number still gets a defined colour: 9 shares accent's segment
  // colour, and -1 gives the dot the tertiary text colour.
  EXPECT_EQ(deliverySegmentColor(k, {.Tone = static_cast<StatusTone>(9)}), k.Color("border-button-hover"));
  EXPECT_EQ(deliverySegmentColor(k, {.Tone = StatusAccent}), k.Color("border-button-hover"));
  EXPECT_EQ(deliveryDotColor(k, static_cast<StatusTone>(-1)), k.Color("text-tertiary"));
  EXPECT_EQ(deliveryPreview({{.Label = "Mac"}, {.Label = ""}, {.Label = "Phone"}}), "Mac · Phone");
  EXPECT_EQ(deliveryPreview({{.Label = ""}}), "");
}

TEST(DeliveryCard, FallbackLineWithoutTargets) {
  CardFixture f;
  f.p.Targets.clear();
  f.p.FallbackPrefix = "Sync status: ";
  f.p.FallbackValue = "Synced";
  f.p.FallbackTone = StatusSuccess;
  f.Frame();
  EXPECT_EQ(f.h.Get("fallback").rect.h, 40);
  EXPECT_EQ(f.h.Get("prefix").text, "Sync status: ");
  EXPECT_EQ(f.h.Get("dot").style.background, f.h.kit().Color("notification-success-foreground"));
  // There is nothing to expand here, so pressing the line must leave Open false and report no
  // retry.
  f.Click("fallback");
  EXPECT_FALSE(f.r.Open);
  EXPECT_TRUE(f.r.RetryTarget.empty() && f.r.RetryID.empty());
}

TEST(DeliveryCard, ToggleInTheSameFrameAndCollapseOnANewEntry) {
  CardFixture f;
  f.Frame();
  EXPECT_FALSE(f.r.Open);
  EXPECT_EQ(f.h.Get("lbl").text, "明细");
  EXPECT_EQ(f.h.Get("preview").text, "Mac · Phone");
  EXPECT_EQ(f.h.ui().Find("targets"), nullptr);
  f.Click("trigger");
  // Click builds a single frame after the press, so the toggle, its label and the rows change in
  // the very frame that sees it.
  EXPECT_TRUE(f.r.Open);
  EXPECT_EQ(f.h.Get("lbl").text, "收起");
  EXPECT_NE(f.h.ui().Find("targets"), nullptr);
  EXPECT_EQ(f.h.ui().Find("preview"), nullptr);
  EXPECT_NE(f.h.ui().Find("spacer"), nullptr);
  // Changed targets of the same entry leave it open.
  f.p.Targets.pop_back();
  f.Frame();
  EXPECT_TRUE(f.r.Open);
  // Another entry in the same place starts collapsed.
  f.p.EntryID = "e2";
  f.Frame();
  EXPECT_FALSE(f.r.Open);
  EXPECT_EQ(f.h.ui().Find("targets"), nullptr);
}

TEST(DeliveryCard, MeterSharesTheWidth) {
  for (int n : {1, 5}) {
    CardFixture f;
    f.p.Targets.resize(static_cast<size_t>(n), {.ID = "x", .Tone = StatusSuccess});
    // Targets added by resize are copies with the ID "x"; each gets its own ID, because rows are
    // keyed by it.
    for (int i = 0; i < n; ++i) f.p.Targets[static_cast<size_t>(i)].ID = fmt::format("t{}", i);
    f.Frame();
    const ui::Element& meter = f.h.Get("meter");
    ASSERT_EQ(meter.children.size(), static_cast<size_t>(n));
    // Segments are 3 px apart, so n of them leave n - 1 gaps. With five, a 512 px meter would give
    // (512 - 12) / 5 = 100 px each; a single one takes the full width.
    float seg = (meter.rect.w - 3 * (n - 1)) / n;
    for (int c : meter.children) EXPECT_NEAR(f.h.ui().elements()[static_cast<size_t>(c)].rect.w, seg, 0.5);
  }
}

TEST(DeliveryCard, RowsBytesChipsAndRetry) {
  CardFixture f;
  f.p.Targets[0].External = true;
  f.p.Targets[0].ChannelLabel = "WebDAV";
  f.p.Targets[1].ChannelLabel = "no chip without External";
  f.Frame();
  f.Click("trigger");
  EXPECT_NE(f.h.Child(f.h.Get("a"), "ch"), nullptr);
  EXPECT_EQ(f.h.Child(f.h.Get("b"), "ch"), nullptr);
  EXPECT_EQ(f.h.At({"b", "bytes"}).text, "4 / 10 MB");
  EXPECT_EQ(f.h.Get("c").label, ", Failed");
  EXPECT_EQ(f.h.At({"c", "st-wrap"}).description, "offline");
  EXPECT_EQ(f.h.Get("retry").label, "重试 ");
  f.Click("retry");
  // RetryTarget is the caller's reference from the item, RetryID the item's own ID.
  EXPECT_EQ(f.r.RetryTarget, "ref-c");
  EXPECT_EQ(f.r.RetryID, "c");
  f.Frame();
  EXPECT_TRUE(f.r.RetryTarget.empty()) << "the retry lives one frame";
  // Busy: a spinner, disabled, nothing reported.
  f.p.Targets[2].RetryBusy = true;
  f.Frame();
  EXPECT_TRUE(f.h.Get("retry").disabled);
  EXPECT_TRUE(f.h.Get("retry").busy);
  // Busy blocks the button but keeps the normal ink; the disabled ink appears once RetryDisabled
  // is set too.
  EXPECT_EQ(f.h.At({"rl"}).text_style.color, f.h.kit().Color("text-primary"));
  f.Click("retry");
  EXPECT_TRUE(f.r.RetryID.empty());
  f.p.Targets[2].RetryDisabled = true;
  f.Frame();
  EXPECT_EQ(f.h.At({"rl"}).text_style.color, f.h.kit().Color("foreground-disabled"));
  // Compact hides the byte counts.
  f.p.Compact = true;
  f.Frame();
  EXPECT_EQ(f.h.Child(f.h.Get("b"), "bytes"), nullptr);
}

// Only an expanded, running row without a value asks for frames, and not
// under reduced motion; the spinner of the accent badge is the caller's
// choice of tone and is left out here.
TEST(DeliveryCard, OnlyTheMovingBandAsksForFrames) {
  struct Case {
    bool open;
    bool reduced;
    std::optional<double> value;
    bool frames;
  } cases[] = {{true, false, std::nullopt, true}, {true, true, std::nullopt, false}, {false, false, std::nullopt, false},
               {true, false, 30.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.open << c.reduced << c.value.has_value());
    CardFixture f;
    f.p.Tone = StatusSuccess;
    f.p.Targets[1].Value = c.value;
    f.h.win().SetReducedMotion(c.reduced);
    f.Frame();
    if (c.open) f.Click("trigger");
    // Two more frames without input follow the press, so the pending request read below is one the
    // card keeps making.
    f.Frame();
    f.Frame();
    EXPECT_EQ(f.h.ui().NextFrameAt().has_value(), c.frames);
  }
}

}  // namespace
}  // namespace kivo::desktopkit
