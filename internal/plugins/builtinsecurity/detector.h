// The sensitive-content detector: decides whether one clip is sensitive and
// why, from its source application, the names of its files and the start of
// its text. Rules are tried in a fixed order and the first that fires
// decides (allowed apps end the search at once; then blocked apps,
// password managers, sensitive files, private keys, vendor tokens and
// JWTs, connection strings, credential assignments, custom patterns,
// custom keywords).
//
// Only the first MaxScanBytes of the text are read, every fixed expression
// runs only after a cheap literal check, and the context is checked
// between rule groups, so one evaluation stays well inside the pipeline's
// budget for a processor call.
//
// Ownership: a built Detector owns its compiled expressions and never
// changes. Thread-safety: Evaluate may be called from many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "plugin/records.h"

namespace re2 {
class RE2;
}

namespace kivo::builtinsecurity {

inline constexpr std::string_view kInvalidOption = "builtin.security: invalid option";

// Why a clip is sensitive.
inline constexpr std::string_view kCategoryBlockedApp = "blocked_app";
inline constexpr std::string_view kCategoryPasswordManager = "password_manager";
inline constexpr std::string_view kCategorySensitiveFile = "sensitive_file";
inline constexpr std::string_view kCategoryPrivateKey = "private_key";
inline constexpr std::string_view kCategoryToken = "token";
inline constexpr std::string_view kCategoryConnectionString = "connection_string";
inline constexpr std::string_view kCategoryCredential = "credential";
inline constexpr std::string_view kCategoryCustomPattern = "custom_pattern";
inline constexpr std::string_view kCategoryCustomKeyword = "custom_keyword";

struct DetectorOptions {
  bool detect_private_keys = true;
  bool detect_credentials = true;
  bool detect_connection_strings = true;
  bool detect_tokens_and_jwt = true;
  bool detect_password_managers = true;
  bool detect_sensitive_files = true;
  int64_t max_scan_bytes = 0;  // 0 means 65536
  std::vector<std::string> blocked_apps, allowed_apps, custom_patterns, custom_keywords;
};

struct Match {
  std::string category;  // one of the kCategory* values
  std::string rule;      // the finer rule that fired ("pem_private_key", "github_token", ...)
  bool operator==(const Match&) const = default;
};

class Detector {
 public:
  // Every bad option is refused with the one message kInvalidOption.
  static Result<std::unique_ptr<Detector>> New(const DetectorOptions& opts);
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The first rule that fires, or nullopt. Fails only with the context's
  // own error once it has ended; bad input never fails.
  Result<std::optional<Match>> Evaluate(const runtime::Context& ctx, const plugin::Item& item) const;
  // The bytes of a text Evaluate reads: an item whose text is cut to this
  // many bytes where a character starts gives the same answer.
  size_t ScanLimit() const { return scan_limit_; }

 private:
  Detector() = default;
  DetectorOptions opts_;
  size_t scan_limit_ = 65536;
  std::set<std::string> allowed_, blocked_;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
  std::vector<std::string> keywords_;
};

// Inner rules, exposed for the tests and the fuzz target.
std::string NormalizeAppToken(std::string_view s);
bool IsPasswordManager(const std::optional<sourceapp::Application>& app);
std::string MatchSensitiveFilename(std::string_view name);  // "" when harmless
std::string MatchPrivateKey(std::string_view text);
std::string MatchTokenOrJWT(std::string_view text);
bool IsValidJWTHeader(std::string_view candidate);
bool MatchConnectionString(std::string_view text);
bool MatchCredentialKV(std::string_view text);
bool IsPlaceholderValue(std::string_view value);
bool IsRepeatedChar(std::string_view value);
bool LooksLikeCodeExpr(std::string_view value);
// The text cut to at most `limit` bytes, moved back onto the first byte of
// a UTF-8 sequence.
std::string_view ScanPrefix(std::string_view text, size_t limit);
// Whether this process has compiled the fixed expressions yet (they are
// compiled once, by the first text read, never by building a detector).
bool FixedRulesCompiled();

}  // namespace kivo::builtinsecurity
