/*
 * Reads and writes the device's lasting facts in the store's meta table. Each function looks for a
 * stored value first and writes a new one before returning it, so a value the caller sees has
 * already been accepted by the store.
 */
#include "engine/device_meta.h"

#include <unistd.h>

#include <climits>

#include "engine/engine.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/identity/key_file.h"
#include "internal/store/store.h"

namespace kivo::engine {

Result<identity::Identity> OpenDeviceIdentity(const std::string& data_dir, store::Store& db) {
  const std::string dir = data_dir + "/identity";
  auto registered = db.Meta(kMetaIdentityPublic);
  if (!registered) return Fail(registered.error());
  if (registered->has_value()) {
    // A registered key whose file is gone must fail here: a newly created one could not match and
    // would replace the device's identity on disk.
    auto opened = identity::Open(dir, /*create=*/false);
    if (!opened) return Fail(opened.error());
    const auto pub = opened->identity.Public();
    const auto& want = **registered;
    if (want.size() != identity::kPublicKeySize || !cryptoutil::ConstantTimeEqual(want, pub)) {
      return Fail(kIdentityKeyMismatch);
    }
    return std::move(opened->identity);
  }
  auto opened = identity::Open(dir, /*create=*/true);
  if (!opened) return Fail(opened.error());
  // The key file exists before its registration. If this write fails, the next call finds nothing
  // registered, opens the same file and registers it then.
  if (auto s = db.SetMeta(kMetaIdentityPublic, opened->identity.Public()); !s) return Fail(s.error());
  return std::move(opened->identity);
}

std::optional<std::string> SystemHostName() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the text ends in NUL
  // even if it was cut.
  char buf[HOST_NAME_MAX + 2] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
  return std::string(buf);
}

Result<std::string> DefaultName(store::Store& db, const std::string& device_id,
                                const std::function<std::optional<std::string>()>& host_name) {
  auto stored = db.Meta(kMetaDefaultName);
  if (!stored) return Fail(stored.error());
  if (stored->has_value()) return std::string((*stored)->begin(), (*stored)->end());
  std::optional<std::string> host = host_name ? host_name() : SystemHostName();
  std::string name;
  if (host && !host->empty() && host->size() <= 64) {
    name = *host;
  } else {
    name = "device-" + device_id.substr(0, 6);
  }
  if (auto s = db.SetMeta(kMetaDefaultName, store::Bytes(name.begin(), name.end())); !s) return Fail(s.error());
  return name;
}

Result<uint64_t> AdvancePeerRuntimeGeneration(const runtime::Context& ctx, store::Store& db) {
  auto stored = db.Meta(kMetaRuntimeGeneration);
  if (!stored) return Fail(stored.error());
  uint64_t next = 1;
  if (stored->has_value()) {
    const auto& b = **stored;
    uint64_t v = 0;
    if (b.size() == 8) {
      for (uint8_t c : b) v = (v << 8) | c;
    }
    if (b.size() != 8 || v == 0) return Fail(Error::New("invalid stored runtime generation"));
    // Adding one to the largest value would wrap to 0, which the check above treats as invalid.
    if (v == UINT64_MAX) return Fail(Error::New("runtime generation exhausted"));
    next = v + 1;
  }
  store::Bytes out(8);
  // Highest byte first: 258 is stored as six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(next >> (56 - 8 * i));
  if (auto s = db.SetMetaDurable(ctx, kMetaRuntimeGeneration, out); !s) return Fail(s.error());
  return next;
}

}  // namespace kivo::engine
