// External channels: the remote groups a channel backend serves, stored per
// (backend instance, remote context). The remote context is the provider's
// secret name of the group and never leaves the engine.
#include "engine/device_info.h"
#include "engine/devices/devices.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/store.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::devices {
namespace {

// Adds, pairs, edits and removes external channels, and answers which of them are enabled. New
// channels pass through addChannel and simple edits through channelOp; both turn store errors into
// the engine's own, then audit and announce the change. Backends are found through a callback and
// looked up anew for each use, because one can disappear or change versions between calls. Reads
// give an empty or negative answer while no host is bound, whereas changes need one.
constexpr size_t kMaxRemoteContext = 256;

// Known store errors become final answers. Anything else counts as a database failure that the
// caller may retry. The original error stays attached as the cause.
Error ChannelStoreErr(const Error& err) {
  if (err.Is(store::kNoSuchChannel)) return NewErr(kNotFound, "no such channel").WithCause(err);
  if (err.Is(store::kChannelRevisionMismatch)) {
    return NewErr(kConflict, "the channel changed; reload it").WithCause(err);
  }
  return NewErr(kUnavailable, "the channel database failed").WithRetry(true).WithCause(err);
}

Error NoBackend() { return NewErr(kNotFound, "no such external-channel backend"); }

// A provider's refusal of a pairing, by the plug-in's error code.
Error PairingErr(const Error& err) {
  // An error without a code leaves code empty, matches none of the cases and ends as kUnavailable.
  const Error* coded = err.FindCoded();
  const std::string code = coded != nullptr ? coded->code() : std::string();
  if (code == "conflict") {
    return NewErr(kConflict, "the backend already has a pairing or pairing is in progress").WithCause(err);
  }
  if (code == "unsupported") return NewErr(kUnsupported, "this backend does not support channel pairing");
  if (code == "invalid_state") return NewErr(kInvalidState, "the backend has no pairing to resume");
  if (code == "invalid_argument") return NewErr(kInvalidArgument, "the provider rejected channel pairing");
  return NewErr(kUnavailable, "channel pairing could not complete").WithCause(err);
}

}  // namespace

// An empty function is allowed and means that no backend is found.
void Devices::SetChannelBackends(ChannelBackendFn fn) {
  base::MutexLock l(mu_);
  channel_backends_ = std::move(fn);
}

// Gives nullopt both when no callback is set and when the callback does not know the ID.
std::optional<Devices::ChannelBackendRef> Devices::channelBackend(std::string_view id) {
  ChannelBackendFn fn;
  {
    base::MutexLock l(mu_);
    // Copied under the lock and called after it is released, so a callback that comes back into
    // Devices does not wait on a lock its own caller holds.
    fn = channel_backends_;
  }
  if (!fn) return std::nullopt;
  return fn(id);
}

// The remote context must stay out of the result, as Channel is what callers outside the engine
// see.
Channel Devices::toChannel(const store::Channel& row) {
  Channel c;
  c.id = row.ID;
  c.backend_id = row.InstanceID;
  c.name = row.Name;
  c.reported_name = row.ReportedName;
  c.enabled = row.Enabled;
  c.auto_apply = row.AutoApply;
  auto b = channelBackend(row.InstanceID);
  // A channel whose backend is gone is still returned, with remote revocation shown as false.
  c.remote_revocation = b && b->remote_revocation;
  c.revision = row.Revision;
  c.updated_ms = row.UpdatedMs;
  c.last_active_ms = row.LastActiveMs;
  c.last_error = row.LastError;
  return c;
}

void Devices::channelChanged(std::string_view id) { host().DevicesChanged({ObjectRef{"channel", std::string(id)}}); }

// Only IDs go into the trace; the names and the remote context stay out of it.
void Devices::auditChannel(int64_t generation, std::string_view type, const store::Channel& row) {
  audit::StepMeta meta;
  meta.TargetID = row.ID;
  meta.TargetKind = "channel";
  meta.BackendID = row.InstanceID;
  host().AuditSystem(generation, type, std::move(meta));
}

// With ensure set, the store may answer with a row that exists already or with an empty one, so
// the code after the write tells three outcomes apart by the returned ID.
Result<Channel> Devices::addChannel(int64_t generation, bool ensure, std::string_view backend_id,
                                    const std::vector<uint8_t>& remote_context, std::string_view reported_name) {
  if (!channelBackend(backend_id)) return Fail(NoBackend());
  if (remote_context.empty() || remote_context.size() > kMaxRemoteContext || !ValidDeviceName(reported_name)) {
    return Fail(NewErr(kInvalidArgument, "invalid remote context or name"));
  }
  // Only a proposal: a row that already exists keeps its older ID.
  const std::string id = host().InstanceID() + "-" + cryptoutil::RandHex(8);
  auto& roster = db().devices();
  auto row = ensure ? roster.EnsureChannel(id, backend_id, remote_context, reported_name)
                    : roster.AddChannel(id, backend_id, remote_context, reported_name);
  if (!row) return Fail(ChannelStoreErr(row.error()));
  // Success with an empty channel, without a trace or an event, since nothing changed.
  if (row->ID.empty()) return Channel{};  // a removed pair stays removed
  // Getting the proposed ID back proves that the row is new. For an existing row "channel.added"
  // is not traced, but the change event is still sent.
  if (row->ID == id) auditChannel(generation, "channel.added", *row);
  channelChanged(row->ID);
  return toChannel(*row);
}

Result<Channel> Devices::AddChannel(std::string_view backend_id, const std::vector<uint8_t>& remote_context,
                                    std::string_view reported_name) {
  return addChannel(host().AuditGeneration(), false, backend_id, remote_context, reported_name);
}

// The channel itself is dropped, so a pair that was removed earlier also comes back as Ok.
Status Devices::EnsureDefaultChannel(std::string_view backend_id, const std::vector<uint8_t>& remote_context,
                                     std::string_view reported_name) {
  auto c = addChannel(host().AuditGeneration(), true, backend_id, remote_context, reported_name);
  if (!c) return Fail(c.error());
  return Ok();
}

// The provider is asked without the plug-in start lock, and only storing the result runs under it,
// so a slow pairing does not hold up plug-in starts.
Result<Channel> Devices::PairChannel(const runtime::Context& ctx, std::string_view backend_id,
                                     std::string_view code) {
  auto b = channelBackend(backend_id);
  if (!b) return Fail(NoBackend());
  if (b->Changing()) return Fail(NewErr(kUnavailable, "the backend is changing versions"));
  // Pairing is an optional interface, so a backend without it gives a null pointer here.
  auto* pairer = dynamic_cast<plugin::ChannelPairer*>(b->plugin.get());
  if (pairer == nullptr) return Fail(NewErr(kUnsupported, "this backend does not support channel pairing"));
  // Read before the provider is called, so the trace carries the generation in which the pairing
  // began.
  const int64_t generation = host().AuditGeneration();
  auto paired = pairer->PairChannel(ctx, std::string(code));
  // Checked before the provider's answer: a call that was cancelled or ran out of time reports
  // that, whatever the provider returned.
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  if (!paired) return Fail(PairingErr(paired.error()));
  // Result needs a value before the lambda runs; addChannel's answer replaces it.
  Result<Channel> out = Fail(NewErr(kInternal, "the channel was not stored"));
  auto s = host().UnderPluginStartLock([&]() -> Status {
    // Looked up again under the lock, because the backend may have gone or begun to change while
    // the provider was working.
    auto now = channelBackend(backend_id);
    if (!now || now->Changing()) return Fail(NewErr(kUnavailable, "the backend changed during pairing"));
    // A failure to store travels in out while the lambda itself returns Ok; s fails only when
    // storing was never reached.
    out = addChannel(generation, false, backend_id, paired->remote_context, paired->reported_name);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<Channel> Devices::GetChannel(std::string_view id) {
  if (host_ == nullptr) return Fail(NewErr(kNotFound, "no such channel"));
  auto row = db().devices().Channel(id);
  if (!row) return Fail(ChannelStoreErr(row.error()));
  return toChannel(*row);
}

Result<std::vector<Channel>> Devices::ListChannels() {
  if (host_ == nullptr) return std::vector<Channel>{};
  // From the roster's kept read: no query while nothing changed.
  auto listed = db().devices().ListedRoster();
  if (!listed) return Fail(ChannelStoreErr(listed.error()));
  // Refers into the kept read, so listed must stay in scope until the rows are copied.
  const auto& rows = (*listed)->channels;
  std::vector<Channel> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(toChannel(r));
  return out;
}

// The channel counterpart of bindingOp: change does the store write, and the trace and event
// follow only when it succeeds.
Result<Channel> Devices::channelOp(std::string_view id, int64_t expected_revision, std::string_view step_type,
                                   const ChannelChange& change) {
  if (id.empty() || expected_revision == 0) {
    return Fail(NewErr(kInvalidArgument, "ID and a non-zero ExpectedRevision are required"));
  }
  auto row = change();
  if (!row) return Fail(ChannelStoreErr(row.error()));
  auditChannel(host().AuditGeneration(), step_type, *row);
  channelChanged(row->ID);
  return toChannel(*row);
}

Result<Channel> Devices::RenameChannel(std::string_view id, int64_t expected_revision, std::string_view name) {
  if (!ValidDeviceName(name)) return Fail(NewErr(kInvalidArgument, "name: at most 64 characters, one line"));
  return channelOp(id, expected_revision, "channel.updated",
                   [&] { return db().devices().SetChannelName(id, expected_revision, name); });
}

Result<Channel> Devices::SetChannelEnabled(std::string_view id, int64_t expected_revision, bool enabled) {
  // The trace is named after the requested value, so switching on a channel that is already on is
  // still traced as enabled.
  return channelOp(id, expected_revision, enabled ? "channel.enabled" : "channel.disabled",
                   [&] { return db().devices().SetChannelEnabled(id, expected_revision, enabled); });
}

Result<Channel> Devices::SetChannelAutoApply(std::string_view id, int64_t expected_revision, bool auto_apply) {
  return channelOp(id, expected_revision, auto_apply ? "channel.auto_apply_enabled" : "channel.auto_apply_disabled",
                   [&] { return db().devices().SetChannelAutoApply(id, expected_revision, auto_apply); });
}

// Works in stages when the backend can revoke remotely: switch off, leave the remote group, then
// delete the row. Without such a backend, or when it is gone, only the local row is removed.
Status Devices::RemoveChannel(const runtime::Context& ctx, std::string_view id, int64_t expected_revision) {
  if (id.empty() || expected_revision == 0) {
    return Fail(NewErr(kInvalidArgument, "ID and a non-zero ExpectedRevision are required"));
  }
  auto& roster = db().devices();
  auto row = roster.Channel(id);
  if (!row) return Fail(ChannelStoreErr(row.error()));
  // Checked up front because switching off and leaving happen before the store's own check in
  // RemoveChannel. A stale caller must not trigger either.
  if (row->Revision != expected_revision) return Fail(ChannelStoreErr(Error::Of(store::kChannelRevisionMismatch)));
  auto b = channelBackend(row->InstanceID);
  if (b && b->remote_revocation) {
    // Switched off before leaving, so ChannelAllowed already says no while the backend works. If
    // leaving fails, the channel stays stored and off, and the next attempt goes straight to
    // leaving.
    if (row->Enabled) {
      auto off = roster.SetChannelEnabled(id, row->Revision, false);
      if (!off) return Fail(ChannelStoreErr(off.error()));
      auditChannel(host().AuditGeneration(), "channel.disabled", *off);
      channelChanged(id);
      // Takes over the row as it is after switching off. The removal below must quote its current
      // revision, not the one the caller sent.
      row = std::move(off);
    }
    // A backend that does not implement leaving is passed over, and the row is still removed.
    if (auto* leaver = dynamic_cast<plugin::ChannelLeaver*>(b->plugin.get())) {
      if (auto s = leaver->LeaveChannel(ctx, std::string(id)); !s) {
        (void)roster.ReportChannel(id, row->LastActiveMs, "remove_failed");
        // Lets listeners reload the channel and see the error just recorded on it.
        channelChanged(id);
        return Fail(NewErr(kUnavailable, "the backend could not leave the remote group").WithRetry(true));
      }
    }
  }
  if (auto s = roster.RemoveChannel(id, row->Revision); !s) return Fail(ChannelStoreErr(s.error()));
  // Uses the copy read earlier, as the row itself no longer exists.
  auditChannel(host().AuditGeneration(), "channel.removed", *row);
  channelChanged(id);
  return Ok();
}

Result<bool> Devices::ChannelAllowed(std::string_view instance_id, std::string_view channel_id) {
  if (host_ == nullptr) return false;
  auto row = db().devices().Channel(channel_id);
  // An unknown channel is a plain no. Other store errors are passed on, so the caller can tell a
  // refusal from a failed check.
  if (!row) return row.error().Is(store::kNoSuchChannel) ? Result<bool>(false) : Fail(row.error());
  // The backend must match too: an enabled channel of another instance is refused.
  return row->Enabled && row->InstanceID == instance_id;
}

// A failed read also gives an empty list, so an empty answer does not prove that no channel is
// enabled.
std::vector<std::string> Devices::EnabledChannels(std::string_view instance_id) {
  std::vector<std::string> out;
  if (host_ == nullptr) return out;
  auto rows = db().devices().Channels();
  if (!rows) return out;
  for (const auto& r : *rows)
    if (r.Enabled && r.InstanceID == instance_id) out.push_back(r.ID);
  return out;
}

// Devices come first, then channels. If either list cannot be read the whole call fails, so a
// caller never takes half a list for a full one.
Result<std::vector<Peer>> Devices::ListPeers() {
  auto devices = deviceList();
  if (!devices) return Fail(devices.error());
  auto channels = ListChannels();
  if (!channels) return Fail(channels.error());
  std::vector<Peer> out;
  out.reserve(devices->size() + channels->size());
  // Each peer fills just one of its two optional parts, and the kind string says which.
  for (auto& d : *devices) out.push_back(Peer{"device", std::move(d), std::nullopt});
  for (auto& c : *channels) out.push_back(Peer{"channel", std::nullopt, std::move(c)});
  return out;
}

}  // namespace kivo::engine::devices
