// RealContentSlot's annotation reads: the rows of the history database
// and the "ann-" asset files beside the history blobs, which the blob
// tracker keeps while a reader is open.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "engine/components/real_slots.h"
#include "engine/history/history.h"
#include "engine/history/item.h"
#include "internal/store/store.h"
#include "plugin/rpc/records.h"

namespace kivo::engine::components {
namespace {

Error NoStore() { return NewErr(kUnavailable, "the content store is not installed"); }

bool ValidAssetKey(std::string_view key) {
  if (key.empty() || key.size() > 32 || key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// Reads one asset file; closing releases the blob's hold, which deletes a
// file that was replaced while it was read.
class HeldAssetFile final : public PartByteReader {
 public:
  HeldAssetFile(int fd, history::BlobStore& blobs, std::string blob)
      : fd_(fd), blobs_(blobs), blob_(std::move(blob)) {}
  ~HeldAssetFile() override {
    ::close(fd_);
    blobs_.Release({blob_});
  }
  HeldAssetFile(const HeldAssetFile&) = delete;
  HeldAssetFile& operator=(const HeldAssetFile&) = delete;
  Result<size_t> Read(std::span<uint8_t> out) override {
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(NewErr(kUnavailable, "annotation asset unavailable"));
    }
  }

 private:
  int fd_;
  history::BlobStore& blobs_;
  std::string blob_;
};

}  // namespace

Result<std::vector<HistoryAnnotation>> RealContentSlot::ListAnnotations(std::string_view history_id) {
  if (db_ == nullptr || history() == nullptr) return Fail(NoStore());
  auto rows = db_->enrichment().ListAnnotations(history_id, clock_.NowMs());
  if (!rows) return Fail(history::HistoryStoreErr(rows.error()));
  std::vector<HistoryAnnotation> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    HistoryAnnotation a;
    a.plugin_id = std::move(r.PluginID);
    a.type = std::move(r.Type);
    a.plugin_version = std::move(r.PluginVersion);
    // Checked when it was stored and passed on as stored; a row damaged
    // since reads as null rather than failing the whole listing.
    if (nlohmann::json::accept(r.PayloadJSON.begin(), r.PayloadJSON.end())) {
      a.payload.assign(r.PayloadJSON.begin(), r.PayloadJSON.end());
    }
    for (auto& s : r.Assets) a.assets.push_back(HistoryAnnotationAsset{std::move(s.Key), std::move(s.MIME), s.ByteSize});
    a.updated_at_ms = r.UpdatedMs;
    out.push_back(std::move(a));
  }
  return out;
}

Result<OpenedAnnotationAsset> RealContentSlot::OpenAnnotationAsset(std::string_view history_id,
                                                                   std::string_view plugin_id, std::string_view type,
                                                                   std::string_view key) {
  if (history_id.empty() || plugin_id.empty() || !rpc::ValidAnnotationType(type) || !ValidAssetKey(key)) {
    return Fail(NewErr(kInvalidArgument, "invalid annotation asset parameters"));
  }
  if (db_ == nullptr || history() == nullptr) return Fail(NoStore());
  auto row = db_->enrichment().GetAnnotationAsset(history_id, plugin_id, type, key, clock_.NowMs());
  if (!row) return Fail(history::HistoryStoreErr(row.error()));
  if (row->Blob.empty()) return Fail(NewErr(kNotFound, "annotation asset not found"));
  history::BlobStore& blobs = history()->blobs();
  blobs.Hold({row->Blob});
  // Asset names are ours ("ann-" and hex digits), never the plug-in's.
  int fd = ::open((blobs.dir() + "/" + row->Blob).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    blobs.Release({row->Blob});
    return Fail(NewErr(kResourceExpired, "annotation asset unavailable"));
  }
  OpenedAnnotationAsset out;
  out.asset = HistoryAnnotationAsset{row->Key, row->MIME, row->ByteSize};
  out.reader = std::make_unique<HeldAssetFile>(fd, blobs, row->Blob);
  return out;
}

}  // namespace kivo::engine::components
