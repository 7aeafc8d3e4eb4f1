// A second program on a profile for the cross-process tests: asks for the
// relay usage once (which refreshes the access token when it is due) and
// exits 0 on success, 1 with the error on standard error.
#include <cstdio>

#include "internal/cloudauth/manager.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto m = kivo::cloudauth::NewManager(argv[1]);
  auto u = m->GetRelayUsage(kivo::runtime::Context::Background());
  if (u.error) {
    std::fprintf(stderr, "%s\n", u.error->Text().c_str());
    return 1;
  }
  return 0;
}
