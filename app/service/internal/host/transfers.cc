#include "app/service/internal/host/transfers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "internal/clip/snapshot.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

constexpr int64_t kTransferLifetimeMs = 5 * 60 * 1000;
constexpr int64_t kForgetAfterMs = 5 * 60 * 1000;

Error Refuse(std::string message, std::string reason, int64_t status) {
  return api::MakeRefusal(std::move(message), std::move(reason), status);
}

std::string MimeOfName(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {"txt", "text/plain"},       {"md", "text/markdown"},    {"csv", "text/csv"},
      {"html", "text/html"},       {"json", "application/json"}, {"pdf", "application/pdf"},
      {"zip", "application/zip"},  {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},       {"webp", "image/webp"},
  };
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool SixDigits(const std::string& s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

class LeastTransferNetwork final : public TransferNetwork {
 public:
  Result<Offer> Serve(const runtime::Context&, const std::string&, const std::vector<TransferItem>&) override {
    return Fail(Refuse("cannot reach the relay network", "unavailable", 503));
  }
  void Stop(const std::string&) override {}
  Result<std::string> ResolveCode(const runtime::Context&, const std::string&) override {
    return Fail(Refuse("the code service is unavailable", "unavailable", 503));
  }
  Result<nlohmann::json> Pull(const runtime::Context&, const std::string&) override {
    return Fail(Refuse("cannot reach the relay network", "unavailable", 503));
  }
};

}  // namespace

std::shared_ptr<TransferNetwork> NewLeastTransferNetwork() { return std::make_shared<LeastTransferNetwork>(); }

Result<std::vector<TransferItem>> Transfers::Items(const nlohmann::json& snapshot) {
  auto snap = clip::FromJson(snapshot.is_null() ? nlohmann::json::object() : snapshot);
  if (!snap) return Fail(Refuse("invalid transfer", "invalid_argument", 400));
  std::vector<TransferItem> items;
  for (const auto& p : snap->parts) {
    if (p.data.empty()) continue;
    if (p.format == "text/plain") {
      items.push_back({"text", "", "text/plain", static_cast<int64_t>(p.data.size()),
                       std::string(p.data.begin(), p.data.end()), ""});
    } else if (p.format == "image/png") {
      items.push_back({"image", "image.png", "image/png", static_cast<int64_t>(p.data.size()),
                       std::string(p.data.begin(), p.data.end()), ""});
    }
  }
  for (const auto& f : snap->files) {
    if (f.path.empty() || f.path[0] != '/') return Fail(Refuse("files must be absolute paths", "invalid_argument", 400));
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(Refuse("a file is missing or not a regular file", "invalid_argument", 400));
    }
    if (st.st_size > kTransferMaxBytes) {
      return Fail(Refuse("the content is over the 20 MiB transfer limit", "limit_exceeded", 413));
    }
    std::string name = f.name.empty() ? f.path.substr(f.path.rfind('/') + 1) : f.name;
    items.push_back({"file", name, MimeOfName(name), static_cast<int64_t>(st.st_size), "", f.path});
  }
  if (items.empty()) return Fail(Refuse("nothing to send", "invalid_argument", 400));
  int64_t total = 0;
  for (const auto& it : items) total += it.size;
  if (items.size() > kTransferMaxItems || total > kTransferMaxBytes) {
    return Fail(Refuse("the content is over the transfer limit (20 MiB, 50 items)", "limit_exceeded", 413));
  }
  return items;
}

void Transfers::pruneLocked(int64_t now_ms) {
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.ended_ms > 0 && now_ms - it->second.ended_ms > kForgetAfterMs) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<nlohmann::json> Transfers::Start(const runtime::Context& ctx, const nlohmann::json& snapshot) {
  auto items = Items(snapshot);
  if (!items) return Fail(items.error());
  const std::string id = cryptoutil::RandHex(16);
  auto offer = net_->Serve(ctx, id, *items);
  if (!offer) return Fail(offer.error());
  const int64_t now = clock_.NowMs();
  int64_t expires = now + kTransferLifetimeMs;
  if (offer->code_expires_ms > 0) expires = std::min(expires, offer->code_expires_ms);
  int64_t bytes = 0;
  for (const auto& it : *items) bytes += it.size;
  nlohmann::json rec{{"id", id},       {"state", "waiting"}, {"link", offer->link}, {"code", offer->code},
                     {"expires_at_ms", expires}, {"items", items->size()}, {"bytes", bytes}};
  base::MutexLock l(mu_);
  pruneLocked(now);
  records_[id] = Record{rec, 0};
  return rec;
}

Result<nlohmann::json> Transfers::Get(const std::string& id) {
  base::MutexLock l(mu_);
  pruneLocked(clock_.NowMs());
  auto it = records_.find(id);
  if (it == records_.end()) return Fail(Refuse("no such transfer", "not_found", 404));
  nlohmann::json out = it->second.json;
  out["link"] = "";
  out["code"] = "";
  return out;
}

Status Transfers::Cancel(const std::string& id) {
  {
    base::MutexLock l(mu_);
    pruneLocked(clock_.NowMs());
    if (records_.find(id) == records_.end()) return Fail(Refuse("no such transfer", "not_found", 404));
  }
  net_->Stop(id);
  base::MutexLock l(mu_);
  auto it = records_.find(id);
  if (it != records_.end() && it->second.ended_ms == 0) {
    it->second.json["state"] = "cancelled";
    it->second.ended_ms = clock_.NowMs();
  }
  return Ok();
}

Result<nlohmann::json> Transfers::Receive(const runtime::Context& ctx, const std::string& source) {
  const std::string s = Trim(source);
  if (s.empty()) return Fail(Refuse("that link is not a valid transfer link", "invalid", 400));
  std::string link = s;
  if (SixDigits(s)) {
    auto resolved = net_->ResolveCode(ctx, s);
    if (!resolved) return Fail(resolved.error());
    link = *resolved;
  }
  return net_->Pull(ctx, link);
}

}  // namespace kivo::host
