#include "app/desktop/internal/desktopprocess/wire.h"

#include "internal/jsonutil/jsonutil.h"

namespace kivo::desktopprocess {
namespace {

const jsonutil::ParseLimits kLimits{.max_bytes = kMaxMessageBytes, .max_depth = 64};

Result<nlohmann::json> ParseObject(std::string_view line) {
  auto v = jsonutil::ParseStrict(line, kLimits);
  if (!v) return v;
  if (!v->is_object()) return Fail(Error::New("desktop IPC message must be a JSON object"));
  return v;
}

Result<Info> IdentityOf(const nlohmann::json& obj) {
  auto it = obj.find("identity");
  if (it == obj.end() || it->is_null()) return Fail(Error::New("desktop IPC message has no identity"));
  return InfoFromJson(*it);
}

}  // namespace

// jsonutil::Dump takes the sorted form; these records keep their order.
std::string DumpOrdered(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json InfoToJson(const Info& info) {
  nlohmann::ordered_json j;
  j["role"] = info.role;
  j["pid"] = info.pid;
  j["started_at"] = info.started_at;
  j["profile"] = info.profile;
  j["binary_path"] = info.binary_path;
  j["binary_sha256"] = info.binary_sha256;
  return j;
}

Result<Info> InfoFromJson(const nlohmann::json& v) {
  if (!v.is_object()) return Fail(Error::New("json: expected an object"));
  Info info;
  int64_t pid = 0;
  if (auto s = jsonutil::OptionalString(v, "role", info.role); !s) return Fail(s.error());
  if (auto s = jsonutil::OptionalInt(v, "pid", pid); !s) return Fail(s.error());
  if (pid < 0 || pid > INT32_MAX) return Fail(Error::New("json: field \"pid\" is out of range"));
  info.pid = static_cast<pid_t>(pid);
  if (auto s = jsonutil::OptionalString(v, "started_at", info.started_at); !s) return Fail(s.error());
  if (auto s = jsonutil::OptionalString(v, "profile", info.profile); !s) return Fail(s.error());
  if (auto s = jsonutil::OptionalString(v, "binary_path", info.binary_path); !s) return Fail(s.error());
  if (auto s = jsonutil::OptionalString(v, "binary_sha256", info.binary_sha256); !s) return Fail(s.error());
  return info;
}

std::string EncodeRequest(const Request& r) {
  nlohmann::ordered_json j;
  j["identity"] = InfoToJson(r.identity);
  j["command"] = r.command;
  j["payload"] = r.payload;
  return DumpOrdered(j) + "\n";
}

std::string EncodeResponse(const Response& r) {
  nlohmann::ordered_json j;
  j["identity"] = InfoToJson(r.identity);
  if (r.result) j["result"] = *r.result;
  jsonutil::PutIfNotEmpty(j, "error", r.error);
  jsonutil::PutIfNotEmpty(j, "error_code", r.error_code);
  return DumpOrdered(j) + "\n";
}

Result<Request> DecodeRequest(std::string_view line) {
  auto obj = ParseObject(line);
  if (!obj) return Fail(obj.error());
  auto id = IdentityOf(*obj);
  if (!id) return Fail(id.error());
  Request r;
  r.identity = std::move(*id);
  if (auto s = jsonutil::OptionalString(*obj, "command", r.command); !s) return Fail(s.error());
  if (auto it = obj->find("payload"); it != obj->end()) r.payload = *it;
  return r;
}

Result<Response> DecodeResponse(std::string_view line) {
  auto obj = ParseObject(line);
  if (!obj) return Fail(obj.error());
  auto id = IdentityOf(*obj);
  if (!id) return Fail(id.error());
  Response r;
  r.identity = std::move(*id);
  // A JSON null result is as good as none: there is nothing to decode.
  if (auto it = obj->find("result"); it != obj->end() && !it->is_null()) {
    // The strict parse above has checked the text; this one keeps the
    // order of the result's keys, which the sorted form would lose.
    auto ordered = nlohmann::ordered_json::parse(line, nullptr, false);
    if (ordered.is_discarded() || !ordered.contains("result")) return Fail(Error::New("json: syntax error"));
    r.result = std::move(ordered["result"]);
  }
  if (auto s = jsonutil::OptionalString(*obj, "error", r.error); !s) return Fail(s.error());
  if (auto s = jsonutil::OptionalString(*obj, "error_code", r.error_code); !s) return Fail(s.error());
  return r;
}

bool SameIdentity(const Info& a, const Info& b) {
  return a.role == b.role && a.profile == b.profile && a.binary_path == b.binary_path &&
         a.binary_sha256 == b.binary_sha256;
}

}  // namespace kivo::desktopprocess
