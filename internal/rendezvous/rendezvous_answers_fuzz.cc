// Every answer of the rendezvous service, every resolved ticket and every
// ticket text or typed code comes from outside. The input is tried as each:
// a create answer must carry a normalised code and a positive expiry, a
// parsed ticket must have the stated sizes and survive its own encodings,
// and a normalised code must be "NNN-NNN" and normalise to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/rendezvous/client.h"
#include "internal/rendezvous/rendezvous.h"

using namespace kivo::rendezvous;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "rendezvous_answers_fuzz: %s\n", what);
  std::abort();
}

bool WellFormedCode(const std::string& c) {
  if (c.size() != 7 || c[3] != '-') return false;
  for (size_t i = 0; i < 7; ++i) {
    if (i != 3 && (c[i] < '0' || c[i] > '9')) return false;
  }
  return true;
}

void CheckTicket(const Ticket& t) {
  if (t.device.size() != 32 || t.token.size() != 16 || t.access.empty() || t.access.size() > 1024 ||
      t.backend.empty() || t.backend.size() > 128 || (t.transport != "peer_sessions" && t.transport != "object_store"))
    Die("ticket out of bounds");
  if (ParseTicket(t.Encode()) != t) Die("ticket JSON round trip");
  if (ParseText(t.Text()) != t) Die("ticket text round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto body = DecodeBody(text)) {
    if (auto a = DecodeCreateAnswer(*body)) {
      if (!WellFormedCode(a->code) || a->expires_at_ms <= 0) Die("create answer kept a bad code or expiry");
    }
    if (auto t = DecodeResolveAnswer(*body)) {
      if (auto ticket = ParseTicket(*t)) CheckTicket(*ticket);
    }
  }
  if (auto t = ParseTicket(text)) CheckTicket(*t);
  if (auto t = ParseText(text)) CheckTicket(*t);
  if (auto c = NormalizeCode(text)) {
    if (!WellFormedCode(*c) || NormalizeCode(*c) != c) Die("normalised code not canonical");
  }
  return 0;
}
