// The device slot's least forms of the roster's public calls: until the
// device component is installed there is nothing to pair with, no
// candidate, no channel and no sync backend of its own; a named device,
// binding or channel is unknown. Nothing here ever reports a made-up
// success: a call that would change something fails.
#include "engine/slots.h"

namespace kivo::engine {
namespace {

// Not marked for retry: repeating the call gives the same answer as long as these forms are in
// place.
Error NotInstalled() { return NewErr(kUnavailable, "device pairing is not installed"); }

}  // namespace

// Fails before looking at its arguments, so a malformed ticket and a good one get the same answer.
Result<std::string> DeviceSlot::JoinByTicket(const runtime::Context&, std::string_view, std::string_view,
                                             std::string_view) {
  return Fail(NotInstalled());
}
Result<std::string> DeviceSlot::JoinByCode(const runtime::Context&, std::string_view, std::string_view,
                                           std::string_view) {
  return Fail(NotInstalled());
}
// The caller names a candidate, so the answer is about that name and not about the missing
// component. It agrees with ListCandidates, which has none to offer.
Result<std::string> DeviceSlot::PairCandidate(const runtime::Context&, std::string_view, std::string_view,
                                              std::string_view) {
  return Fail(NewErr(kNotFound, "no such candidate (it may have expired)"));
}
// Asking for the code is a read and succeeds with a default value, while creating one would change
// something and fails.
Result<PairingCodeInfo> DeviceSlot::GetPairingCode(int64_t) { return PairingCodeInfo{}; }
Result<PairingCodeInfo> DeviceSlot::CreatePairingCode(const runtime::Context&, std::string_view) {
  return Fail(NotInstalled());
}
// No code can be shown without the roster, so there is none to withdraw.
Status DeviceSlot::CancelPairingCode() { return Ok(); }
Result<PairingTicket> DeviceSlot::ExportPairingTicket(const runtime::Context&, std::string_view) {
  return Fail(NotInstalled());
}
// An empty optional says that no pairing is known for these arguments, whatever they are.
std::optional<std::string> DeviceSlot::PairingFor(std::string_view, std::string_view) { return std::nullopt; }
std::vector<Operation> DeviceSlot::PairingOperations(int64_t, runtime::Duration) { return {}; }
// The same value that RecordPeer in the roster takes as "no ticket proved", so no peer gains a
// pairing mark from here.
PairMethod DeviceSlot::PairUsedBy(std::string_view, std::span<const uint8_t>, std::span<const uint8_t>) {
  return PairMethod::none;
}
// With no device known, an approval can't match any request, so the request is not examined.
Result<Device> DeviceSlot::ApproveDevice(const ApproveDeviceRequest&) {
  return Fail(NewErr(kNotFound, "no such device"));
}
Result<Device> DeviceSlot::RenameDevice(std::string_view, int64_t, std::string_view) {
  return Fail(NewErr(kNotFound, "no such device"));
}
// The revision is ignored: a device that does not exist can't have a newer one, so this is never a
// conflict.
Status DeviceSlot::UnpairDevice(std::string_view, int64_t) { return Fail(NewErr(kNotFound, "no such device")); }
// The lists succeed with nothing in them, so a client can show an empty roster without treating it
// as a failure.
Result<std::vector<Candidate>> DeviceSlot::ListCandidates() { return std::vector<Candidate>{}; }
Status DeviceSlot::IgnoreCandidate(std::string_view, bool) {
  return Fail(NewErr(kNotFound, "no such candidate (it may have expired)"));
}
// The missing thing is the backend, not the channel: pairing and adding start from a backend, and
// none is known here. The calls that take an existing channel answer "no such channel".
Result<Channel> DeviceSlot::PairChannel(const runtime::Context&, std::string_view, std::string_view) {
  return Fail(NewErr(kNotFound, "no such external-channel backend"));
}
Result<Channel> DeviceSlot::AddChannel(std::string_view, const std::vector<uint8_t>&, std::string_view) {
  return Fail(NewErr(kNotFound, "no such external-channel backend"));
}
Result<Channel> DeviceSlot::GetChannel(std::string_view) { return Fail(NewErr(kNotFound, "no such channel")); }
Result<std::vector<Channel>> DeviceSlot::ListChannels() { return std::vector<Channel>{}; }
// Empty as the channel list is, and equally a success.
Result<std::vector<Peer>> DeviceSlot::ListPeers() { return std::vector<Peer>{}; }
Result<Channel> DeviceSlot::RenameChannel(std::string_view, int64_t, std::string_view) {
  return Fail(NewErr(kNotFound, "no such channel"));
}
Result<Channel> DeviceSlot::SetChannelEnabled(std::string_view, int64_t, bool) {
  return Fail(NewErr(kNotFound, "no such channel"));
}
// Fails even when the requested value would change nothing, because there is no channel to return.
Result<Channel> DeviceSlot::SetChannelAutoApply(std::string_view, int64_t, bool) {
  return Fail(NewErr(kNotFound, "no such channel"));
}
// Removing an unknown channel is an error, unlike CancelPairingCode, since the caller named
// something that should exist.
Status DeviceSlot::RemoveChannel(const runtime::Context&, std::string_view, int64_t) {
  return Fail(NewErr(kNotFound, "no such channel"));
}
// Uses the same code and text as DeviceStoreErr gives for a missing row, so clients handle both
// alike.
Result<DeviceBinding> DeviceSlot::UpdateBinding(const UpdateBindingRequest&) {
  return Fail(NewErr(kNotFound, "no such device or binding"));
}
Status DeviceSlot::RemoveBinding(std::string_view, int64_t) {
  return Fail(NewErr(kNotFound, "no such device or binding"));
}
// The host is not kept, because none of these forms needs it. Devices overrides this to store it.
void DeviceSlot::BindHost(DeviceHost&) {}
Result<Device> DeviceSlot::TrustDevice(std::string_view, int64_t, std::string_view) {
  return Fail(NewErr(kNotFound, "no such device or binding"));
}
Result<DeviceBinding> DeviceSlot::AuthorizeBinding(std::string_view, int64_t) {
  return Fail(NewErr(kNotFound, "no such device or binding"));
}
Result<DeviceBinding> DeviceSlot::SetBindingSync(std::string_view, int64_t, bool) {
  return Fail(NewErr(kNotFound, "no such device or binding"));
}
Result<DeviceBinding> DeviceSlot::SetBindingPolicy(std::string_view, int64_t, const BindingSyncPolicy&) {
  return Fail(NewErr(kNotFound, "no such device or binding"));
}
// Without the roster no peer can be admitted, so none is recorded.
Result<DeviceSlot::RecordedPeer> DeviceSlot::RecordPeer(std::string_view, std::span<const uint8_t>,
                                                        std::string_view, std::string_view,
                                                        std::span<const uint8_t>, PairMethod) {
  return Fail(NotInstalled());
}
// A refusal and not an error, as Devices answers while it has no host, so a caller can turn the
// peer away without handling a failure.
Result<bool> DeviceSlot::AllowedPeerOn(std::string_view, std::string_view) { return false; }
// No channel is allowed, whichever backend and channel are named.
Result<bool> DeviceSlot::ChannelAllowed(std::string_view, std::string_view) { return false; }
// The outer result succeeds and the optional is empty: the question was answered, and there is no
// binding.
Result<std::optional<DeviceBinding>> DeviceSlot::InstanceBinding(std::string_view, std::string_view) {
  return std::optional<DeviceBinding>();
}

}  // namespace kivo::engine
