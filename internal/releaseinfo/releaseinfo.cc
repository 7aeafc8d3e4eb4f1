/*
 * Answers a program's version arguments with one line of text or JSON on the given stream. The
 * shorter Print supplies the build's stamped values from Current and leaves every decision to the
 * longer one, which tests can call with a Release of their own.
 */
#include "internal/releaseinfo/releaseinfo.h"

#include <nlohmann/json.hpp>

namespace kivo::releaseinfo {

const Release& Current() {
  static const Release r{KIVO_VERSION, KIVO_BUILD_NUMBER, KIVO_SOURCE_SHA};
  return r;
}

bool Print(std::ostream& out, std::string_view program, std::string_view product,
           const std::vector<std::string>& args) {
  return Print(out, program, product, args, Current());
}

bool Print(std::ostream& out, std::string_view program, std::string_view product,
           const std::vector<std::string>& args, const Release& r) {
  if (args.empty() || (args[0] != "version" && args[0] != "--version")) return false;
  // JSON needs exactly these two arguments; anything else after the version word falls through to
  // the plain line.
  if (args.size() == 2 && args[1] == "--json") {
    nlohmann::ordered_json j;
    j["build_number"] = r.build_number;
    j["product"] = std::string(product);
    j["program"] = std::string(program);
    j["source_sha"] = r.source_sha;
    j["version"] = r.version;
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return true;
  }
  out << program << " " << r.version << " (" << r.build_number << ")\n";
  return true;
}

}  // namespace kivo::releaseinfo
