/*
 * Checks an earlier profile as an import source and copies it into a target profile, keeping a
 * record of how far it got. ValidateSource runs first and returns the key slot hash, which the
 * caller puts into the ImportRequest. Import takes the target's lock, writes a pending record
 * before copying data, and replaces it with a complete one once the run is complete and the source
 * closed. An import broken off in between leaves the pending record, which decides through
 * SourceMatches which source may go on.
 */
#include "internal/climigration/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/climigration/state.h"
#include "engine/engine.h"
#include "internal/localpaths/localpaths.h"
#include "internal/servicelaunch/servicelaunch.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::climigration {
namespace {

std::string KeyslotPath(const std::string& source) { return source + "/vault/keyslot.json"; }

// Only a pending record ties the target to a source. Its source_id takes precedence over the hash,
// and an empty argument means the source is not open yet: ValidateSource passes "" and so accepts
// such a record, leaving the decision to Import.
bool SourceMatches(const State& s, std::string_view source_id, std::string_view hash) {
  if (s.status != "pending") return true;
  if (!s.source_id.empty()) return source_id.empty() || source_id == s.source_id;
  if (!s.keyslot_sha256.empty()) return hash == s.keyslot_sha256;
  return true;
}

}  // namespace

Result<std::string> KeyslotSHA256(const std::string& source_dir) {
  const Error fail = Error::New("cannot read the v1 key slot");
  // With O_NONBLOCK, opening a FIFO at this path returns at once instead of waiting for a writer.
  int fd = ::open(KeyslotPath(source_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(fail);
  std::string data;
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // ValidateSource has looked at the size, but the file can grow after that, so the limit is
    // applied again; data exceeds it by at most one 64 KiB buffer.
    if (data.size() > kMaxKeyslotBytes) {
      ok = false;
      break;
    }
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return Fail(fail);
  return cryptoutil::Sha256Hex(data);
}

ImportResult<std::string> ValidateSource(const std::string& source_dir, const std::string& target_dir, bool dry_run) {
  struct stat st {};
  if (::stat(KeyslotPath(source_dir).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxKeyslotBytes) {
    return std::unexpected(ImportError{"source_invalid", Error::Of(kErrUnsupportedSource)});
  }
  if (auto v = ValidateDirectories(source_dir, target_dir); !v) {
    return std::unexpected(ImportError{"source_target_overlap", v.error()});
  }
  if (dry_run) return std::string();
  auto hash = KeyslotSHA256(source_dir);
  if (!hash) return std::unexpected(ImportError{"source_invalid", hash.error()});
  if (auto rec = Read(target_dir); rec && !SourceMatches(*rec, "", *hash)) {
    return std::unexpected(ImportError{"source_mismatch", Error::Of(kErrPendingSource)});
  }
  return *hash;
}

ImportOutcome Import(const runtime::Context& ctx, v1migration::Source& source, const ImportRequest& req) {
  ImportOutcome out;
  // Returns a copy of out, so a refusal after the run still carries its report.
  auto refuse = [&](std::string reason, Error cause) {
    out.error = ImportError{std::move(reason), std::move(cause)};
    return out;
  };
  if (req.dry_run) {
    // Nothing but the run's reading: no lock, no record, no directory.
    auto r = v1migration::Run(source, ctx, req.target_dir, true, req.progress);
    out.report = std::move(r.report);
    if (!r.error) out.error = ImportError{"", r.error.error()};
    return out;
  }
  std::error_code ec;
  std::filesystem::create_directories(req.target_dir, ec);
  if (ec || ::chmod(req.target_dir.c_str(), 0700) != 0) {
    return refuse("target_unavailable", Error::New("cannot create migration target directory"));
  }
  // The lock, the engine and the record all use the resolved path, so two spellings of one
  // directory do not count as two targets.
  auto real = localpaths::EvalSymlinks(req.target_dir);
  if (!real) return refuse("target_unavailable", Error::New("cannot resolve migration target"));
  const std::string target = *real;

  auto lock = servicelaunch::LockContext(ctx, target);
  if (!lock) {
    if (auto e = ctx.Err()) return refuse("cancelled", *e);
    return refuse("lock_failed", Error::New("cannot acquire profile transition lock"));
  }
  if (auto e = ctx.Err()) return refuse("cancelled", *e);

  // An unreadable record is no reason to stop: the import goes on as if
  // there were none.
  State st = Profile(target).state;
  // The request's hash was taken before the lock, so it is computed again here; a key slot changed
  // since then is refused.
  if (st.status == "pending" && st.source_id.empty() && !st.keyslot_sha256.empty()) {
    auto now = KeyslotSHA256(req.source_dir);
    if (!now || *now != req.keyslot_sha256) return refuse("source_mismatch", Error::Of(kErrPendingSource));
  }
  if (!SourceMatches(st, source.ID(), req.keyslot_sha256)) return refuse("source_mismatch", Error::Of(kErrPendingSource));

  auto open_engine = [&]() -> Result<std::unique_ptr<engine::Engine>> {
    engine::Options o;
    o.data_dir = target;
    o.migration_mode = true;
    return engine::Engine::New(ctx, std::move(o));
  };
  struct stat db_st {};
  // An existing database must open and close before the record is touched; a missing one (ENOENT)
  // needs no probe.
  if (::stat((target + "/kivo.db").c_str(), &db_st) == 0) {
    auto probe = open_engine();
    if (!probe) return refuse("target_unavailable", probe.error());
    if (!(*probe)->Close(runtime::Context::Background())) {
      return refuse("target_unavailable", Error::New("cannot close migration target probe"));
    }
  } else if (errno != ENOENT) {
    return refuse("target_unavailable", Error::New("cannot inspect migration target"));
  }

  State pending;
  pending.status = "pending";
  pending.outcome = st.outcome;
  pending.resume_desktop = st.resume_desktop;
  // Keeps the readiness found before the import, which the pending status alone would not show.
  pending.initialized = st.Ready();
  pending.source = req.source_dir;
  pending.source_service = req.source_service;
  pending.source_id = source.ID();
  pending.keyslot_sha256 = req.keyslot_sha256;
  // From here until publishing succeeds, an early return leaves this record in place for a rerun.
  if (!Write(target, pending)) return refuse("state_unavailable", Error::New("cannot update migration state"));

  auto run = v1migration::Run(source, ctx, target, false, req.progress);
  out.report = std::move(run.report);
  // run.error is a result, so false means the run failed.
  if (!run.error) {
    out.error = ImportError{"", run.error.error()};
    return out;
  }
  if (out.report.status == "partial") return out;  // the record stays pending for a rerun
  if (auto e = ctx.Err()) return refuse("cancelled", *e);
  if (out.report.status != "complete") return refuse("migration_failed", Error::New("migration did not complete"));

  if (!source.Close()) {
    return refuse("source_close_failed", Error::New("cannot close source; migration remains incomplete"));
  }
  // The engine stays open while the record is published, so no service can
  // open the profile in between.
  auto eng = open_engine();
  if (!eng) return refuse("target_unavailable", eng.error());
  State done = Complete("imported");
  // Of the source, only its identifier is carried over from the pending record, not its path or
  // key slot hash.
  done.source_id = pending.source_id;
  Status published = req.publish ? req.publish(target, done) : Write(target, done);
  if (!published) {
    (void)(*eng)->Close(runtime::Context::Background());
    return refuse("state_unavailable", Error::New("cannot publish migration state"));
  }
  if (!(*eng)->Close(runtime::Context::Background())) {
    return refuse("target_unavailable", Error::New("cannot close migration target probe"));
  }
  return out;
}

}  // namespace kivo::climigration
