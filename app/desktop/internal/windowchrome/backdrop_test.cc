#include "app/desktop/internal/windowchrome/backdrop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace kivo::windowchrome {
namespace {

// Fake GTK side: windows are numbered handles; every call is recorded.
struct Fake {
  std::vector<Handle> monitors;
  intptr_t next = 100;
  std::vector<std::string> calls;
  std::map<Handle, bool> visible;
  int disconnects = 0;
  std::vector<uint64_t> disconnected;
  bool fail_create_on_second = false;

  BackdropOps Ops() {
    BackdropOps o;
    o.monitors = [this] { return monitors; };
    o.create = [this](Handle m) -> Handle {
      calls.push_back("create");
      if (fail_create_on_second && m == monitors.at(1)) return nullptr;
      return reinterpret_cast<Handle>(next++);
    };
    o.show = [this](Handle w) { visible[w] = true; };
    o.hide = [this](Handle w) { visible[w] = false; };
    o.destroy = [this](Handle w) {
      calls.push_back("destroy");
      visible.erase(w);
    };
    o.disconnect = [this](Handle, const std::vector<uint64_t>& ids) {
      ++disconnects;
      disconnected = ids;
    };
    return o;
  }
  int Count(const std::string& c) const { return static_cast<int>(std::count(calls.begin(), calls.end(), c)); }
  int Visible() const {
    int n = 0;
    for (auto& [w, v] : visible) n += v;
    return n;
  }
};

Handle H(intptr_t v) { return reinterpret_cast<Handle>(v); }

TEST(Backdrop, TwoMonitorsOnePressDismissesOnce) {
  Fake f;
  f.monitors = {H(1), H(2)};
  int dismissed = 0;
  auto c = std::make_shared<BackdropController>(H(7), std::vector<uint64_t>{11, 12, 13, 14}, f.Ops(),
                                                [&] { ++dismissed; });
  uint64_t id = RegisterBackdrop(c);
  c->Show();
  EXPECT_EQ(f.Count("create"), 2);
  EXPECT_EQ(f.Visible(), 2);
  LookupBackdrop(id)->HandleOutsideClick();
  EXPECT_EQ(f.Visible(), 0);
  EXPECT_EQ(dismissed, 1);
  c->HandleOutsideClick();  // a late press while hidden
  EXPECT_EQ(dismissed, 1);

  // Mapped again: the same windows come back, none are made.
  c->Hide();
  c->Show();
  EXPECT_EQ(f.Count("create"), 2);
  EXPECT_EQ(f.Visible(), 2);

  // Detach twice: the handlers come off once, the windows are destroyed.
  c->Cleanup(true);
  c->Cleanup(true);
  EXPECT_EQ(f.disconnects, 1);
  EXPECT_EQ(f.disconnected, (std::vector<uint64_t>{11, 12, 13, 14}));
  EXPECT_EQ(f.Count("destroy"), 2);
  EXPECT_EQ(LookupBackdrop(id), nullptr);
  c->Show();
  EXPECT_EQ(f.Count("create"), 2);
  EXPECT_EQ(f.Visible(), 0);
}

TEST(Backdrop, PanelDestroyedFirstAndOddMonitors) {
  Fake f;  // no monitors reported: one backdrop on no particular monitor
  auto c = std::make_shared<BackdropController>(H(7), std::vector<uint64_t>{1, 2, 3, 4}, f.Ops(), [] {});
  uint64_t id = RegisterBackdrop(c);
  c->Show();
  EXPECT_EQ(f.Count("create"), 1);
  c->Cleanup(false);  // the panel's destroy signal
  EXPECT_EQ(f.disconnects, 0);
  EXPECT_EQ(f.Count("destroy"), 1);
  c->Cleanup(true);  // a later detach does nothing
  EXPECT_EQ(f.disconnects, 0);
  EXPECT_EQ(LookupBackdrop(id), nullptr);

  // A monitor whose backdrop cannot be made is skipped.
  Fake g;
  g.monitors = {H(1), H(2), H(3)};
  g.fail_create_on_second = true;
  auto d = std::make_shared<BackdropController>(H(8), std::vector<uint64_t>{}, g.Ops(), [] {});
  uint64_t id2 = RegisterBackdrop(d);
  EXPECT_GT(id2, id);  // ids only grow
  d->Show();
  EXPECT_EQ(g.Visible(), 2);
  d->Cleanup(true);
  EXPECT_EQ(g.disconnects, 0);  // no handler ids: nothing to take off
  EXPECT_EQ(LookupBackdrop(0), nullptr);
}

}  // namespace
}  // namespace kivo::windowchrome
