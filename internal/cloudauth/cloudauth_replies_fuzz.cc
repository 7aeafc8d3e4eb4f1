// Every reply body of the cloud account API and the session file come from
// outside. The input is tried as each of them; a decoded session must
// survive its own file form unchanged, and a decoded reply must never keep
// a negative byte count.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/cloudauth/api.h"
#include "internal/cloudauth/session.h"

using namespace kivo;
using namespace kivo::cloudauth;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "cloudauth_replies_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ParseCloudErrorCode(in);
  (void)DecodeTokenReply(in);
  (void)DecodeCredentialReply(in);
  if (auto d = DecodeDiscoveryReply(in)) {
    RelayDiscovery v = d->Validated(1'700'000'000'000);
    if (!v.trusted_origins) Die("a present list vanished");
    if (!v.recommended_origin.empty() &&
        std::find(v.trusted_origins->begin(), v.trusted_origins->end(), v.recommended_origin) == v.trusted_origins->end())
      Die("recommended origin not trusted");
  }
  if (auto u = DecodeUsageReply(in)) {
    if (u->quota_bytes < 0 || u->used_bytes < 0 || u->remaining_bytes < 0) Die("negative byte count");
  }
  if (auto s = DecodeSessionFile(in)) {
    auto again = DecodeSessionFile(EncodeSessionFile(*s));
    if (!again) Die("encoded session does not decode");
    // Invalid UTF-8 is written as U+FFFD, so only valid text must round-trip.
    if (EncodeSessionFile(*again) != EncodeSessionFile(*s)) Die("session file form is not stable");
  }
  (void)ResolveCloudURL(in);
  (void)NormalizeAdvertisedRelayURL(in);
  return 0;
}
