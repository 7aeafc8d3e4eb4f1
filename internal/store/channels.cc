// Channels: shared spaces of a backend instance that this device takes
// part in, and the block that stops one from registering itself again.
#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/devices.h"
#include "internal/store/sql.h"

namespace kivo::store {

namespace {

// scanChannel reads these by position, 0 to 11, so a column added or moved here must move there
// and in the field order of store::Channel too.
constexpr char kChannelCols[] =
    "id, instance_id, remote_context, name, reported_name, enabled, auto_apply, revision, created_ms, updated_ms, "
    "last_active_ms, last_error";

store::Channel scanChannel(const Row& st) {
  return store::Channel{st.Text(0), st.Text(1), st.Bytes(2), st.Text(3), st.Text(4),  st.Int(5) != 0,
                        st.Int(6) != 0, st.Int(7), st.Int(8), st.Int(9), st.Int(10), st.Text(11)};
}

}  // namespace

// RemoveChannel writes this meta key and EnsureChannel looks for it, so both must build it here.
// It names the instance and context, not the channel id, so a new id does not get past the block.
// Hashing turns a context of any length into 64 hex digits.
std::string channelAutoregistrationBlock(std::string_view instance_id, const Bytes& remote_context) {
  return fmt::format("channel.autoregistration.blocked.{}.{}", instance_id, cryptoutil::Sha256Hex(remote_context));
}

// Takes no lock itself: the caller must hold db_.mu. A failed query keeps its own error; an absent
// row gives kNoSuchChannel.
Result<store::Channel> DeviceRoster::channelLocked(std::string_view id) {
  auto ch = queryOne<store::Channel>(*db_.main, fmt::format("SELECT {} FROM channels WHERE id = ?", kChannelCols),
                                     {std::string(id)}, scanChannel);
  if (!ch) return Fail(ch.error());
  if (!ch->has_value()) return Fail(kNoSuchChannel);
  return std::move(**ch);
}

Result<store::Channel> DeviceRoster::channelByContextLocked(std::string_view instance_id, const Bytes& ctx) {
  auto ch = queryOne<store::Channel>(
      *db_.main, fmt::format("SELECT {} FROM channels WHERE instance_id = ? AND remote_context = ?", kChannelCols),
      {std::string(instance_id), Blob{ctx}}, scanChannel);
  if (!ch) return Fail(ch.error());
  if (!ch->has_value()) return Fail(kNoSuchChannel);
  return std::move(**ch);
}

// When the insert meets a conflict, nothing changes and the row stored for this instance and
// context is returned, so its id can differ from the one passed in. The autoregistration block is
// not consulted: an explicit add works after a removal.
Result<store::Channel> DeviceRoster::AddChannel(std::string_view id, std::string_view instance_id, const Bytes& remote_context,
                                         std::string_view reported_name) {
  base::MutexLock l(db_.mu);
  changedLocked();
  const int64_t now = db_.Now();
  if (auto r = db_.main->Exec("INSERT INTO channels (id, instance_id, remote_context, reported_name, revision, created_ms, "
                         "updated_ms) VALUES (?, ?, ?, ?, 1, ?, ?) ON CONFLICT DO NOTHING",
                         {std::string(id), std::string(instance_id), Blob{remote_context},
                          std::string(reported_name), now, now});
      !r) {
    return Fail(r.error());
  }
  return channelByContextLocked(instance_id, remote_context);
}

Result<store::Channel> DeviceRoster::EnsureChannel(std::string_view id, std::string_view instance_id,
                                            const Bytes& remote_context, std::string_view reported_name) {
  base::MutexLock l(db_.mu);
  changedLocked();
  const int64_t now = db_.Now();
  // The block is tested inside the INSERT, so test and insert are one statement. Its key is bound
  // last, after the column values.
  if (auto r = db_.main->Exec("INSERT INTO channels (id, instance_id, remote_context, reported_name, revision, created_ms, "
                         "updated_ms) SELECT ?, ?, ?, ?, 1, ?, ? WHERE NOT EXISTS (SELECT 1 FROM meta WHERE k = ?) "
                         "ON CONFLICT DO NOTHING",
                         {std::string(id), std::string(instance_id), Blob{remote_context},
                          std::string(reported_name), now, now,
                          channelAutoregistrationBlock(instance_id, remote_context)});
      !r) {
    return Fail(r.error());
  }
  auto ch = channelByContextLocked(instance_id, remote_context);
  // Being blocked is not an error: the caller gets a default Channel and must tell it from a real
  // one. If a row exists despite a block, say after AddChannel, that row is returned.
  if (!ch && ch.error().Is(kNoSuchChannel)) return store::Channel{};
  return ch;
}

Result<store::Channel> DeviceRoster::ChannelByContext(std::string_view instance_id, const Bytes& remote_context) {
  base::MutexLock l(db_.mu);
  return channelByContextLocked(instance_id, remote_context);
}

Result<store::Channel> DeviceRoster::Channel(std::string_view id) {
  base::MutexLock l(db_.mu);
  return channelLocked(id);
}

Result<std::vector<store::Channel>> DeviceRoster::Channels() {
  base::MutexLock l(db_.mu);
  return channelsLocked();
}

Result<std::vector<store::Channel>> DeviceRoster::channelsLocked() {
  // The id breaks ties between channels created in the same millisecond, which keeps the order
  // stable.
  return queryAll<store::Channel>(*db_.main, fmt::format("SELECT {} FROM channels ORDER BY created_ms, id", kChannelCols),
                                  {}, scanChannel);
}

// Edits only if the caller knows the current revision. With the row at 4, an edit expecting 4
// stores 5 and returns the new row; a second one expecting 4 matches nothing and gets
// kChannelRevisionMismatch. The fragment enters the SQL as it is, so it must be fixed text, its
// values passed in vals.
Result<store::Channel> DeviceRoster::bumpChannel(std::string_view id, int64_t expected_revision, std::string_view fragment,
                                          const Vals& vals) {
  Args args = toArgs(vals);
  args.emplace_back(db_.Now());
  args.emplace_back(std::string(id));
  args.emplace_back(expected_revision);
  auto n = db_.main->Exec(fmt::format("UPDATE channels SET {}, revision = revision + 1, updated_ms = ? "
                                 "WHERE id = ? AND revision = ?",
                                 fragment),
                     args);
  if (!n) return Fail(n.error());
  // Read in both cases: after an update it is the result, after none it tells a missing channel
  // from a stale revision.
  auto ch = channelLocked(id);
  if (*n > 0) return ch;
  if (!ch) return Fail(ch.error());
  return Fail(kChannelRevisionMismatch);
}

Result<store::Channel> DeviceRoster::SetChannelName(std::string_view id, int64_t expected_revision, std::string_view name) {
  base::MutexLock l(db_.mu);
  changedLocked();
  return bumpChannel(id, expected_revision, "name = ?", {std::string(name)});
}

Result<store::Channel> DeviceRoster::SetChannelEnabled(std::string_view id, int64_t expected_revision, bool enabled) {
  base::MutexLock l(db_.mu);
  changedLocked();
  return bumpChannel(id, expected_revision, "enabled = ?", {int64_t{enabled ? 1 : 0}});
}

Result<store::Channel> DeviceRoster::SetChannelAutoApply(std::string_view id, int64_t expected_revision, bool auto_apply) {
  base::MutexLock l(db_.mu);
  changedLocked();
  return bumpChannel(id, expected_revision, "auto_apply = ?", {int64_t{auto_apply ? 1 : 0}});
}

// Leaves revision and updated_ms alone, so a status report does not make a pending edit fail with
// a mismatch. Both columns are overwritten, so an empty last_error wipes the previous one.
Status DeviceRoster::ReportChannel(std::string_view id, int64_t last_active_ms, std::string_view last_error) {
  base::MutexLock l(db_.mu);
  changedLocked();
  auto n = db_.main->Exec("UPDATE channels SET last_active_ms = ?, last_error = ? WHERE id = ?",
                     {last_active_ms, std::string(last_error), std::string(id)});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(kNoSuchChannel);
  return Ok();
}

Status DeviceRoster::RemoveChannel(std::string_view id, int64_t expected_revision) {
  base::MutexLock l(db_.mu);
  changedLocked();
  Conn& c = *db_.main;
  // Delete and block commit together; a removal without its block would let the next EnsureChannel
  // bring the channel back.
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  std::optional<std::pair<std::string, Bytes>> gone;
  {
    // RETURNING supplies the parts of the block's key, as the row is gone afterwards. The scope
    // destroys the statement before Commit, since SQLite refuses to commit while a write statement
    // is in progress.
    auto st = c.Prepare("DELETE FROM channels WHERE id = ? AND revision = ? RETURNING instance_id, remote_context");
    if (!st) return Fail(st.error());
    st->Bind(1, id).Bind(2, expected_revision);
    auto row = st->Optional([](const Row& r) { return std::pair(r.Text(0), r.Bytes(1)); });
    if (!row) return Fail(row.error());
    gone = std::move(*row);
    if (auto r = st->Run(); !r) return Fail(r.error());
  }
  if (!gone) {
    auto ch = channelLocked(id);
    if (!ch) return Fail(ch.error());
    return Fail(kChannelRevisionMismatch);
  }
  // The key may be there from an earlier removal, as AddChannel does not clear it; EnsureChannel
  // tests only its presence.
  if (auto r = c.Exec("INSERT OR IGNORE INTO meta (k, v) VALUES (?, x'01')",
                      {channelAutoregistrationBlock(gone->first, gone->second)});
      !r) {
    return Fail(r.error());
  }
  return txn->Commit();
}

}  // namespace kivo::store
