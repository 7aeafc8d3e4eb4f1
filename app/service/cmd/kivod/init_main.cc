// kivod-init: prepares a profile the way "kivo init" does when it was never
// initialised (a fresh profile: the history database is created by opening
// the engine offline, and the initialisation record is written), and says
// which profile that is and where the service's socket will be. An
// initialised profile is left alone.
//
// The profile is chosen as kivod chooses it: --profile NAME, else
// KIVO_HOME, KIVO_PROFILE, or the default profile. Any other argument is
// refused with the usage (exit 2) before anything is created; -h and --help
// print the usage.
#include <iostream>

#include "app/service/cmd/kivod/args.h"
#include "engine/engine.h"
#include "internal/climigration/state.h"
#include "internal/localpaths/localpaths.h"

namespace {

constexpr const char* kInitUsage =
    "usage: kivod-init [--profile NAME]\n"
    "\n"
    "Prepare a kivo profile for kivod the way `kivo init` does when it was never\n"
    "initialised, then print the profile's name, directory and socket. The profile\n"
    "is --profile NAME, else $KIVO_HOME, else $KIVO_PROFILE, else the default one.\n";

// The name the other programs show for the active profile; the directory
// KIVO_HOME names is the profile "custom".
std::string ProfileLabel() {
  auto p = kivo::localpaths::ActiveProfile();
  return p.custom ? p.name + " (KIVO_HOME)" : p.name;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kivo;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << kInitUsage;
    return 0;
  }
  // The service's own parser, without its modes: kivod-init only prepares.
  kivod::Args parsed = kivod::ParseArgs(args);
  if (!parsed.ok || parsed.mode != "standalone") {
    std::cerr << kInitUsage;
    return 2;
  }
  if (!parsed.profile.empty()) {
    if (auto st = localpaths::SetProfile(parsed.profile); !st) {
      std::cerr << "kivod-init: " << st.error().Text() << "\n";
      return 2;
    }
  }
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
  std::cout << "profile " << ProfileLabel() << " in " << *dir << "\nsocket " << (sock ? *sock : std::string("?"))
            << "\n";
  return 0;
}
