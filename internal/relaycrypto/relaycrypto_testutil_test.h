// Shared fixtures of the relaycrypto tests: two device identities from
// fixed seeds, and a runner for the independent implementation of the
// relay formats in Python (Debian's python3-cryptography), which the
// cross-implementation tests feed and compare against.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/identity/identity.h"
#include "internal/relaycrypto/signer.h"

namespace kivo::relaycrypto::testutil {

inline std::vector<uint8_t> Seed(uint8_t start) {
  std::vector<uint8_t> s(32);
  std::iota(s.begin(), s.end(), start);
  return s;
}

inline identity::Identity MakeIdentity(uint8_t start) { return *identity::Identity::FromSeed(Seed(start)); }

// Whether python3 with the `cryptography` package can run here; the reason
// when not.
std::optional<std::string> PythonUnavailable();

// Runs the reference script on `input` (a JSON document with "cases") and
// returns its JSON answer; a failed run fails the calling test.
nlohmann::json RunReference(const nlohmann::json& input);

}  // namespace kivo::relaycrypto::testutil
