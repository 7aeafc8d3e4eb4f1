// kivod-init: prepares the user's default profile the way "kivo init" does
// when it was never initialised (a fresh profile: the history database is
// created by opening the engine offline, and the initialisation record is
// written), and prints where the service's socket will be. An initialised
// profile is left alone.
#include <iostream>

#include "engine/engine.h"
#include "internal/climigration/state.h"
#include "internal/localpaths/localpaths.h"

int main() {
  using namespace kivo;
  auto dir = localpaths::Dir();
  if (!dir) {
    std::cerr << "kivod-init: " << dir.error().Text() << "\n";
    return 1;
  }
  if (!climigration::Required(*dir)) {
    engine::Options o;
    o.data_dir = *dir;
    auto e = engine::Engine::New(runtime::Context::Background(), std::move(o));
    if (!e) {
      std::cerr << "kivod-init: " << e.error().Text() << "\n";
      return e.error().code() == engine::kInUse ? 75 : 1;
    }
    if (auto st = (*e)->Close(runtime::Context::Background()); !st) {
      std::cerr << "kivod-init: " << st.error().Text() << "\n";
      return 1;
    }
    if (auto st = climigration::Write(*dir, climigration::Complete("fresh")); !st) {
      std::cerr << "kivod-init: " << st.error().Text() << "\n";
      return 1;
    }
    std::cout << "initialised the profile in " << *dir << "\n";
  }
  auto sock = localpaths::Socket();
  std::cout << "profile " << *dir << "\nsocket " << (sock ? *sock : std::string("?")) << "\n";
  return 0;
}
