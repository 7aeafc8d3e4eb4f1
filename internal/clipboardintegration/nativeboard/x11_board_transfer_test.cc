// The serving side of the X11 board as other clients meet it: incremental
// transfers read chunk by chunk by a requestor of the test's own, while the
// board replaces or loses the selection, while requestors vanish, and
// several at once. Every request must be answered, and a transfer that has
// begun must go on with the content it began with.
#include "internal/clipboardintegration/nativeboard/x11_board.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

namespace kivo::nativeboard {
namespace {

using Clock = std::chrono::steady_clock;
using displaytest::XclipOwner;
using displaytest::Xvfb;

// Long enough for a loaded machine; a transfer the board dropped never
// answers at all, so the bound only decides how long a failure takes.
constexpr auto kAnswerWithin = std::chrono::seconds(20);

// Bytes that differ from chunk to chunk, so a chunk out of place shows.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t s = 2463534242u ^ seed;
  for (auto& b : v) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    b = static_cast<uint8_t>(s);
  }
  return v;
}

// A client that converts the clipboard the way ICCCM asks a requestor to,
// one step at a time, so the test can act between the steps.
class Requestor {
 public:
  Requestor() {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c_) != 0) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    window_ = xcb_generate_id(c_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = Atom("CLIPBOARD");
    incr_ = Atom("INCR");
    property_ = Atom("KIVO_TEST_OUT");
  }
  ~Requestor() {
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  Requestor(const Requestor&) = delete;
  Requestor& operator=(const Requestor&) = delete;

  bool ok() const { return c_ != nullptr && xcb_connection_has_error(c_) == 0; }
  xcb_connection_t* conn() const { return c_; }
  xcb_window_t window() const { return window_; }

  xcb_atom_t Atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.data()),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }

  // Returns once the server has handled everything this client sent.
  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  void TakeSelection() {
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    Sync();
  }

  void SendConvert(const std::string& target) {
    xcb_convert_selection(c_, window_, clipboard_, Atom(target), property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  // The answer to the conversion: the property named (None: refused), or
  // nothing when none came in time.
  std::optional<xcb_atom_t> Answer() {
    for (;;) {
      auto ev = Next();
      if (!ev) return std::nullopt;
      if ((ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
        return reinterpret_cast<xcb_selection_notify_event_t*>(ev.get())->property;
      }
    }
  }

  struct Value {
    xcb_atom_t type = XCB_NONE;
    std::vector<uint8_t> bytes;
  };
  // Reads the property and deletes it (which asks an owner for its next
  // chunk).
  Value Take() {
    Value v;
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 64 << 20), nullptr);
    if (r == nullptr) return v;
    v.type = r->type;
    const auto* p = static_cast<const uint8_t*>(xcb_get_property_value(r));
    v.bytes.assign(p, p + xcb_get_property_value_length(r));
    std::free(r);
    return v;
  }
  // Waits for the owner's next chunk; false when none came in time.
  bool WaitChunk() {
    for (;;) {
      auto ev = Next();
      if (!ev) return false;
      if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
      if (pn->window == window_ && pn->atom == property_ && pn->state == XCB_PROPERTY_NEW_VALUE) return true;
    }
  }

  // Converts `target` and reads it to its end, each chunk handed to
  // `between` first (with its number) so the test can act there. Nothing
  // when a step got no answer in time; a refusal reads as an empty value
  // of type None.
  std::optional<Value> Read(const std::string& target, const std::function<void(int)>& between = {}) {
    SendConvert(target);
    auto prop = Answer();
    if (!prop) return std::nullopt;
    if (*prop == XCB_NONE) return Value{};
    Value first = Take();
    if (first.type != incr_) return first;
    Value whole;
    for (int chunk = 0;; ++chunk) {
      if (between) between(chunk);
      if (!WaitChunk()) return std::nullopt;
      Value v = Take();
      whole.type = v.type;
      if (v.bytes.empty()) return whole;
      whole.bytes.insert(whole.bytes.end(), v.bytes.begin(), v.bytes.end());
    }
  }

  // The first step of an incremental read: the announcement, read and
  // deleted, so the owner has a transfer open for this window.
  bool Announced(const std::string& target) {
    SendConvert(target);
    auto prop = Answer();
    return prop && *prop != XCB_NONE && Take().type == incr_;
  }

 private:
  struct FreeEvent {
    void operator()(xcb_generic_event_t* e) const { std::free(e); }
  };
  std::unique_ptr<xcb_generic_event_t, FreeEvent> Next() {
    const auto deadline = Clock::now() + kAnswerWithin;
    for (;;) {
      if (auto* ev = xcb_poll_for_event(c_)) return std::unique_ptr<xcb_generic_event_t, FreeEvent>(ev);
      if (xcb_connection_has_error(c_) != 0) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE, incr_ = XCB_NONE, property_ = XCB_NONE;
};

// Whether `w` still exists, asked over a connection of its own: once the
// server says it is gone, everything its destruction sent is on its way.
bool WindowGone(xcb_window_t w) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_generic_error_t* err = nullptr;
  auto* r = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), &err);
  const bool gone = r == nullptr && err != nullptr && err->error_code == XCB_WINDOW;
  std::free(r);
  std::free(err);
  xcb_disconnect(c);
  return gone;
}

class X11BoardTransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->ok()) GTEST_SKIP() << server_->reason();
    auto b = X11Board::Open();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    board_ = std::move(*b);
  }
  // Several chunks of the server's largest property, and a part over.
  static size_t Large() { return 5 << 20; }
  Status Own(const std::vector<uint8_t>& image) { return board_->WriteTargets({{"image/png", image}}); }

  static Xvfb* server_;
  std::unique_ptr<X11Board> board_;
};
Xvfb* X11BoardTransferTest::server_ = nullptr;

// Whatever the owner does between two chunks, the transfer ends with the
// bytes it began with, and a read begun afterwards gets what is there then.
TEST_F(X11BoardTransferTest, ATransferUnderWayKeepsItsContentWhateverTheOwnerDoes) {
  const auto first = Pattern(Large(), 1), second = Pattern(Large() + 77, 2);
  struct Case {
    std::string name;
    int at_chunk;  // 0: right after the announcement
    // What happens to the selection there; what a later read of
    // `later_target` gets.
    std::function<void()> act;
    std::string later_target;
    std::function<bool(const Requestor::Value&)> later;
  };
  std::unique_ptr<XclipOwner> other;
  const std::vector<Case> cases = {
      {"replaced by the board before the first chunk", 0, [&] { ASSERT_TRUE(Own(second).has_value()); }, "image/png",
       [&](const Requestor::Value& v) { return v.bytes == second; }},
      {"replaced by the board between chunks", 3, [&] { ASSERT_TRUE(Own(second).has_value()); }, "image/png",
       [&](const Requestor::Value& v) { return v.bytes == second; }},
      {"replaced by the board twice", 2,
       [&] {
         ASSERT_TRUE(Own(second).has_value());
         ASSERT_TRUE(Own(first).has_value());
       },
       "image/png", [&](const Requestor::Value& v) { return v.bytes == first; }},
      {"taken by another client", 1,
       [&] {
         if (!displaytest::HaveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
         other = std::make_unique<XclipOwner>("someone else's copy");
         ASSERT_TRUE(base::testing::WaitUntil(
             [&] {
               auto v = Requestor().Read("UTF8_STRING");
               return v && std::string(v->bytes.begin(), v->bytes.end()) == "someone else's copy";
             },
             kAnswerWithin));
       },
       "UTF8_STRING",
       [&](const Requestor::Value& v) { return std::string(v.bytes.begin(), v.bytes.end()) == "someone else's copy"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    other.reset();
    ASSERT_TRUE(Own(first).has_value());
    Requestor r;
    ASSERT_TRUE(r.ok());
    auto got = r.Read("image/png", [&](int chunk) {
      if (chunk == c.at_chunk) c.act();
    });
    if (IsSkipped()) return;
    ASSERT_TRUE(got.has_value()) << "the transfer stalled";
    EXPECT_EQ(got->type, r.Atom("image/png"));
    EXPECT_TRUE(got->bytes == first) << "got " << got->bytes.size() << " bytes of " << first.size();
    auto after = Requestor().Read(c.later_target);
    ASSERT_TRUE(after.has_value()) << "the read after got no answer";
    EXPECT_TRUE(c.later(*after)) << "a read after the change got " << after->bytes.size() << " bytes";
  }
}

// Transfers of several requestors at once each go on, in any interleaving,
// across a replacement; requestors that vanish mid-transfer free their
// places at once and stall nobody.
TEST_F(X11BoardTransferTest, RequestorsAtOnceAndRequestorsThatVanish) {
  const auto image = Pattern(Large(), 3), next = Pattern(Large() / 2, 4);
  ASSERT_TRUE(Own(image).has_value());
  // As many open transfers as the board serves at once, every requestor
  // gone after the announcement (its window destroyed with its connection).
  std::vector<xcb_window_t> vanished;
  for (int i = 0; i < kMaxOutgoingTransfers; ++i) {
    Requestor r;
    ASSERT_TRUE(r.Announced("image/png")) << i;
    vanished.push_back(r.window());
  }
  for (xcb_window_t w : vanished) ASSERT_TRUE(base::testing::WaitUntil([&] { return WindowGone(w); }, kAnswerWithin));

  // Three readers in step, one chunk each in turn, the selection replaced
  // halfway: all get the image they asked for, whole.
  std::vector<std::unique_ptr<Requestor>> readers;
  std::vector<std::vector<uint8_t>> got(3);
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Requestor>());
    ASSERT_TRUE(readers.back()->Announced("image/png")) << "reader " << i << " was refused";
  }
  std::vector<bool> open(3, true);
  for (int chunk = 0; open[0] || open[1] || open[2]; ++chunk) {
    if (chunk == 4) {
      ASSERT_TRUE(Own(next).has_value());
    }
    for (int i = 0; i < 3; ++i) {
      if (!open[i]) continue;
      ASSERT_TRUE(readers[i]->WaitChunk()) << "reader " << i << " stalled at chunk " << chunk;
      auto v = readers[i]->Take();
      open[i] = !v.bytes.empty();
      got[i].insert(got[i].end(), v.bytes.begin(), v.bytes.end());
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(got[i] == image) << "reader " << i << " got " << got[i].size() << " bytes";
  auto after = Requestor().Read("image/png");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->bytes == next);
}

// A requestor that stops reading is given up after 5 s without progress,
// also by a task that lost the selection meanwhile: that task then ends
// instead of waiting for it forever.
TEST_F(X11BoardTransferTest, ARequestorThatStopsReadingIsGivenUp) {
  ASSERT_TRUE(Own(Pattern(Large(), 6)).has_value());
  Requestor stalled;
  ASSERT_TRUE(stalled.Announced("image/png"));  // and reads no further
  ASSERT_TRUE(Own(Pattern(Large(), 7)).has_value());
  EXPECT_EQ(board_->ServingTasks(), 2);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return board_->ServingTasks() == 1; }, kAnswerWithin))
      << "the task that lost the selection still waits for its stalled requestor";
  auto v = Requestor().Read("image/png");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->bytes == Pattern(Large(), 7));
}

// A requestor gone before its answer could be sent (the server grabbed
// while it asks and destroys its window, so the board sees the request
// only once the window is gone) costs the board nothing: the next
// requests are answered.
TEST_F(X11BoardTransferTest, ARequestorGoneBeforeItsAnswerLeavesTheOthersServed) {
  const std::vector<uint8_t> text = {'h', 'i'};
  ASSERT_TRUE(board_->WriteTargets({{"UTF8_STRING", text}, {"image/png", Pattern(Large(), 5)}}).has_value());
  for (const std::string target : {"UTF8_STRING", "image/png", "TARGETS", "not/offered"}) {
    SCOPED_TRACE(target);
    Requestor gone;
    ASSERT_TRUE(gone.ok());
    xcb_grab_server(gone.conn());
    gone.SendConvert(target);
    xcb_destroy_window(gone.conn(), gone.window());
    xcb_ungrab_server(gone.conn());
    xcb_flush(gone.conn());
    ASSERT_TRUE(base::testing::WaitUntil([&] { return WindowGone(gone.window()); }, kAnswerWithin));
    auto v = Requestor().Read("UTF8_STRING");
    ASSERT_TRUE(v.has_value()) << "the board stopped answering";
    EXPECT_EQ(v->bytes, text);
  }
}

// A request that reaches the board's window in the moment between its
// take of the selection and another client's is answered all the same,
// though the write reports the selection lost.
TEST_F(X11BoardTransferTest, ARequestJustBeforeAnotherClientTakesTheSelectionIsAnswered) {
  const std::vector<uint8_t> text = {'o', 'u', 'r', 's'};
  Requestor asking, taker;
  ASSERT_TRUE(asking.ok() && taker.ok());
  board_->SetAfterTakeHookForTest([&] {
    asking.SendConvert("UTF8_STRING");
    asking.Sync();  // the request is at the board's window before the take below
    taker.TakeSelection();
  });
  auto st = board_->WriteTargets({{"UTF8_STRING", text}});
  board_->SetAfterTakeHookForTest({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "X11 clipboard ownership was lost");
  auto prop = asking.Answer();
  ASSERT_TRUE(prop.has_value()) << "the request was never answered";
  ASSERT_NE(*prop, XCB_NONE);
  EXPECT_EQ(asking.Take().bytes, text);
}

}  // namespace
}  // namespace kivo::nativeboard
