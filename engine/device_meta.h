// The device's facts kept in the history database's meta table: the
// registered identity key, the default device name and the peer runtime
// generation.
//
// Thread-safety: the functions take no lock of their own; the engine calls
// them under its data-directory lock (construction) or from one run start
// at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/identity/identity.h"
#include "internal/runtime/context.h"

namespace kivo::store {
class Store;
}

namespace kivo::engine {

// The identity's registered public key differs from the key file.
inline constexpr ErrorKind kIdentityKeyMismatch{"device identity does not match the registered key"};

// Opens `data_dir`/identity. With a key registered under "identity.public",
// opens the existing key without creating one and compares its public key in
// constant time (kIdentityKeyMismatch on any difference or a registered value
// that is not 32 bytes). Without one, creates the key when missing and
// registers its public key.
Result<identity::Identity> OpenDeviceIdentity(const std::string& data_dir, store::Store& db);

// The stored default name ("device.default_name"); otherwise the host name
// when it is 1 to 64 bytes, else "device-" and the first six characters of
// the device id; a new name is stored before it is returned.
Result<std::string> DefaultName(store::Store& db, const std::string& device_id,
                                const std::function<std::optional<std::string>()>& host_name);

// The machine's host name, or nullopt when it cannot be read.
std::optional<std::string> SystemHostName();

// The next peer runtime generation, written durably (8 bytes big-endian)
// before it is returned: 1 when none is stored; "invalid stored runtime
// generation" for a stored value that is not 8 bytes or is 0; "runtime
// generation exhausted" when all bits are set.
Result<uint64_t> AdvancePeerRuntimeGeneration(const runtime::Context& ctx, store::Store& db);

}  // namespace kivo::engine
