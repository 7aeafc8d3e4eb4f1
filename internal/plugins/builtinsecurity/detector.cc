#include "internal/plugins/builtinsecurity/detector.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <re2/re2.h>
#include <re2/set.h>

#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/utf8.h"

#include <nlohmann/json.hpp>

namespace kivo::builtinsecurity {
namespace {

using textutil::TrimSpace;

// ---- fixed tables ---------------------------------------------------------------

constexpr std::string_view kPasswordManagerIDs[] = {
    "com.1password.1password", "com.1password.safari", "com.agilebits.onepassword7",
    "com.agilebits.onepassword-osx", "com.agilebits.onepassword4", "com.agilebits.onepassword-ios",
    "com.onepassword.android", "1password", "com.bitwarden.desktop", "com.x8bit.bitwarden", "bitwarden",
    "vaultwarden", "org.keepassxc.keepassxc", "keepassxc", "keepass", "keepass2", "com.hicknhacksoftware.macpass",
    "macpass", "com.strongboxsafe.strongbox", "com.strongboxsafe.strongbox.mac", "strongbox", "net.antelle.keeweb",
    "keeweb", "com.kunzisoft.keepass.free", "com.kunzisoft.keepass.pro", "keepassdx", "com.apple.passwords",
    "com.apple.keychainaccess", "com.lastpass.lastpass", "com.lastpass.lpandroid", "lastpass",
    "com.dashlane.dashlane", "com.dashlane.dashlanephonefinal", "dashlane", "in.sinew.enpass-desktop",
    "in.sinew.enpass", "enpass", "me.proton.pass", "ch.protonmail.pass", "proton.android.pass", "protonpass",
    "proton-pass", "com.nordpass.macos", "com.nordpass.android.app.password.manager", "nordpass",
    "com.callpod.keeper", "com.callpod.android_apps.keeper", "keeperpasswordmanager", "com.siber.roboform",
    "roboform", "com.outercorner.secrets", "com.outercorner.secrets.ios"};

constexpr std::string_view kPasswordManagerPrefixes[] = {"com.1password.", "com.agilebits.onepassword",
                                                         "com.bitwarden.", "org.keepassxc."};

constexpr std::string_view kPasswordManagerNames[] = {
    "1password", "bitwarden", "keepassxc", "keepass", "keepassdx", "macpass", "strongbox", "keeweb",
    "keychain access", "lastpass", "dashlane", "enpass", "proton pass", "nordpass", "roboform", "vaultwarden",
    "keeper password manager"};

struct NameRule {
  std::string_view name, rule;
};
constexpr NameRule kSensitiveNames[] = {
    {"id_rsa", "ssh_private_key"},
    {"id_ed25519", "ssh_private_key"},
    {"id_ecdsa", "ssh_private_key"},
    {"id_dsa", "ssh_private_key"},
    {"id_ed25519_sk", "ssh_private_key"},
    {"id_ecdsa_sk", "ssh_private_key"},
    {".env", "env_file"},
    {".npmrc", "package_credentials"},
    {".pypirc", "package_credentials"},
    {".netrc", "netrc_credentials"},
    {"_netrc", "netrc_credentials"},
    {".htpasswd", "password_file"},
    {".pgpass", "database_credentials"},
    {".my.cnf", "database_credentials"},
    {"kubeconfig", "kubeconfig"},
    {"credentials.json", "credentials_file"},
    {"service-account.json", "credentials_file"},
    {"service_account.json", "credentials_file"},
    {"secrets.yaml", "secrets_file"},
    {"secrets.yml", "secrets_file"},
    {"secrets.json", "secrets_file"},
    {"secrets.toml", "secrets_file"},
    {"master.key", "master_key"},
    {"wallet.dat", "wallet_file"},
};

constexpr NameRule kSensitiveExtensions[] = {
    {".pem", "key_material"},      {".key", "key_material"},       {".p12", "pkcs12_bundle"},
    {".pfx", "pkcs12_bundle"},     {".pkcs12", "pkcs12_bundle"},   {".jks", "keystore"},
    {".keystore", "keystore"},     {".kdbx", "password_vault"},    {".kdb", "password_vault"},
    {".1pux", "password_vault"},   {".opvault", "password_vault"}, {".ppk", "putty_key"},
    {".ovpn", "vpn_config"},
};

constexpr std::string_view kHarmlessEndings[] = {".example", ".sample", ".template", ".dist",
                                                 ".defaults", ".schema", ".pub"};

constexpr std::string_view kPlaceholderWords[] = {
    "true",     "false",    "null",      "none",       "nil",        "undefined",   "string",
    "boolean",  "number",   "integer",   "object",     "array",      "required",    "optional",
    "password", "passwd",   "secret",    "token",      "apikey",     "api_key",     "changeme",
    "change_me", "change-me", "replace_me", "replace-me", "placeholder", "example",  "sample",
    "dummy",    "redacted", "masked",    "hidden",     "todo",       "fixme",       "empty"};

constexpr std::string_view kPlaceholderPrefixes[] = {"your_", "your-",    "my_",     "my-",   "example_",
                                                     "example-", "sample_", "test_", "dummy_", "enter_"};

constexpr std::string_view kCodePrefixes[] = {"os.getenv(", "os.environ", "process.env.", "env.", "config.",
                                              "cfg.",       "req.",       "ctx.",         "this.", "self."};

struct TokenRow {
  std::string_view name, literal, expr;
};
// Vendor prefixes are those of each vendor's published token format.
constexpr TokenRow kTokenRows[] = {
    {"aws_access_key", "A", R"(\b(?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}\b)"},
    {"github_token", "_", R"(\b(?:gho|ghu|ghs|ghr|ghp)_[A-Za-z0-9]{36,255}\b)"},
    {"github_pat", "github_pat_", R"(\bgithub_pat_[A-Za-z0-9_]{22,255}\b)"},
    {"gitlab_token", "gl", R"(\b(?:glpat|gldt)-[A-Za-z0-9_\-]{20,}\b)"},
    {"anthropic_api_key", "sk-ant-", R"(\bsk-ant-(?:api|admin)[0-9]{2}-[A-Za-z0-9_\-]{20,}\b)"},
    {"openai_api_key", "sk-",
     R"(\bsk-(?:(?:proj|svcacct|admin)-[A-Za-z0-9_\-]{20,}|[A-Za-z0-9]{20,}T3BlbkFJ[A-Za-z0-9]{20,}|[A-Za-z0-9_\-]{32,})\b)"},
    {"stripe_secret_key", "_live_", R"(\b(?:sk|rk)_live_[A-Za-z0-9]{20,}\b)"},
    {"stripe_webhook_secret", "whsec_", R"(\bwhsec_[A-Za-z0-9]{24,}\b)"},
    {"slack_token", "xox", R"(\bxox[abposr]-[A-Za-z0-9\-]{10,}\b)"},
    {"slack_webhook", "hooks.slack.com/services/",
     R"(https://hooks\.slack\.com/services/T[A-Z0-9]{8,}/B[A-Z0-9]{8,}/[A-Za-z0-9]{16,})"},
    {"google_api_key", "AIza", R"(\bAIza[A-Za-z0-9_\-]{35}\b)"},
    {"npm_token", "npm_", R"(\bnpm_[A-Za-z0-9]{36}\b)"},
    {"pypi_token", "pypi-AgEI", R"(\bpypi-AgEIcHlwaS5vcmc[A-Za-z0-9_\-]{50,}\b)"},
    {"docker_pat", "dckr_pat_", R"(\bdckr_pat_[A-Za-z0-9_\-]{20,}\b)"},
    {"huggingface_token", "hf_", R"(\bhf_[A-Za-z0-9]{30,}\b)"},
    {"groq_api_key", "gsk_", R"(\bgsk_[A-Za-z0-9]{48,}\b)"},
    {"xai_api_key", "xai-", R"(\bxai-[A-Za-z0-9]{40,}\b)"},
    {"sendgrid_api_key", "SG.", R"(\bSG\.[A-Za-z0-9_\-]{22}\.[A-Za-z0-9_\-]{43}\b)"},
    {"digitalocean_token", "dop_v1_", R"(\bdop_v1_[a-f0-9]{64}\b)"},
    {"meshvpn_key", "tskey-", R"(\btskey-(?:auth|api|client)-[A-Za-z0-9\-]{16,}\b)"},
    {"vault_token", "hvs.", R"(\bhvs\.[A-Za-z0-9_\-]{24,}\b)"},
    {"alibaba_access_key", "LTAI", R"(\bLTAI[A-Za-z0-9]{12,24}\b)"},
    {"tencent_secret_id", "AKID", R"(\bAKID[A-Za-z0-9]{32}\b)"},
    {"auth_header", ":", R"((?i)\bAuthorization\s*:\s*(?:Bearer|Basic|Token)\s+[A-Za-z0-9\-._~+/]{16,}=*)"},
};
constexpr size_t kTokenRowCount = std::size(kTokenRows);

constexpr std::string_view kJWTExpr = R"((\beyJ[A-Za-z0-9_\-]{8,}\.eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{16,}\b))";
constexpr std::string_view kPEMExpr = R"(-----BEGIN (?:[A-Z0-9 ]*[A-Z0-9] )?PRIVATE KEY-----)";
constexpr std::string_view kPGPExpr = R"(-----BEGIN PGP PRIVATE KEY BLOCK-----)";
constexpr std::string_view kPuTTYStart = "PuTTY-User-Key-File-";
constexpr std::string_view kPuTTYExpr = R"(PuTTY-User-Key-File-[23]:)";
constexpr std::string_view kConnExpr =
    R"((?i)\b(?:postgres(?:ql)?|mysql|mariadb|mongodb(?:\+srv)?|rediss?|amqps?|mssql|sqlserver|clickhouse|nats|ldaps?|s?ftps?)://[^/\s:@]*:([^/\s@]{3,})@[^\s/]+)";
constexpr std::string_view kCredExpr =
    R"((?i)(?:password|passwd|secret|api[_-]?key|apikey|access[_-]?token|auth[_-]?token|private[_-]?key|client[_-]?secret|signing[_-]?key|encryption[_-]?key|webhook[_-]?secret|db[_-]?pass(?:word)?|master[_-]?key|bearer[_-]?token|aws_secret_access_key)[A-Z0-9_.-]*["']?\s*[:=]\s*["']?([^\s"'`,;}\]]{6,})["']?)";

// The fixed expressions are constants: compiled once, never failing, on
// the first text a detector reads. Not when a detector is built: that is
// on the service's start path, where compiling them was a sixth of the
// start, and a service that never sees a text clip never needs them.
struct Fixed {
  std::array<std::unique_ptr<RE2>, kTokenRowCount> tokens;
  // All token rows in one pass over the text; the lowest row that matches
  // is the one the rows tried in order would find.
  std::unique_ptr<RE2::Set> token_set;
  std::unique_ptr<RE2> jwt, pem, pgp, putty, conn, cred;
};

std::unique_ptr<RE2> Compile(std::string_view expr) {
  RE2::Options o;
  o.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(expr.data(), expr.size()), o);
}

std::atomic<bool> fixed_compiled{false};

const Fixed& FixedRules() {
  // A function-local static: the first caller compiles, callers that come
  // meanwhile wait for it, and every later call only reads the pointer.
  static const Fixed* f = [] {
    auto* x = new Fixed;
    for (size_t i = 0; i < kTokenRowCount; ++i) x->tokens[i] = Compile(kTokenRows[i].expr);
    RE2::Options o;
    o.set_log_errors(false);
    auto set = std::make_unique<RE2::Set>(o, RE2::UNANCHORED);
    bool ok = true;
    for (const auto& row : kTokenRows)
      ok = ok && set->Add(re2::StringPiece(row.expr.data(), row.expr.size()), nullptr) >= 0;
    if (ok && set->Compile()) x->token_set = std::move(set);
    x->jwt = Compile(kJWTExpr);
    x->pem = Compile(kPEMExpr);
    x->pgp = Compile(kPGPExpr);
    x->putty = Compile(kPuTTYExpr);
    x->conn = Compile(kConnExpr);
    x->cred = Compile(kCredExpr);
    fixed_compiled.store(true, std::memory_order_release);
    return x;
  }();
  return *f;
}

bool Contains(std::string_view text, std::string_view lit) { return text.find(lit) != std::string_view::npos; }

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Calls `each` with group 1 of up to `limit` successive non-overlapping
// matches (the whole text stays the context of word boundaries); stops
// when `each` returns true.
template <typename F>
bool EachGroup(const RE2& re, std::string_view text, int limit, F each) {
  re2::StringPiece whole = Piece(text), groups[2];
  size_t pos = 0;
  for (int n = 0; n < limit && pos <= text.size(); ++n) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 2)) return false;
    if (each(std::string_view(groups[1].data(), groups[1].size()))) return true;
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return false;
}

bool StartsWithAny(std::string_view s, std::span<const std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

bool Matches(const std::optional<sourceapp::Application>& app, const std::set<std::string>& set) {
  if (!app || set.empty()) return false;
  if (!app->identifier.empty() && set.contains(NormalizeAppToken(app->identifier))) return true;
  return !app->name.empty() && set.contains(NormalizeAppToken(app->name));
}

// The last element of a slash-separated path the way a path's base name
// is taken: trailing slashes ignored, "." for an empty path, "/" for one
// made only of slashes.
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return p;
}

bool AppListOk(const std::vector<std::string>& list, std::set<std::string>& out) {
  for (const auto& e : list) {
    if (e.size() > 256 || TrimSpace(e).empty() || !textutil::ValidUtf8(e) || HasControl(e)) return false;
    out.insert(NormalizeAppToken(e));
  }
  return true;
}

}  // namespace

std::string NormalizeAppToken(std::string_view s) {
  std::string t = textutil::ToLower(TrimSpace(s));
  if (t.ends_with(".exe")) t.resize(t.size() - 4);
  if (t.ends_with(".app")) t.resize(t.size() - 4);
  return t;
}

bool IsPasswordManager(const std::optional<sourceapp::Application>& app) {
  if (!app) return false;
  std::string id = NormalizeAppToken(app->identifier);
  if (!id.empty()) {
    for (auto t : kPasswordManagerIDs)
      if (id == t) return true;
    return StartsWithAny(id, kPasswordManagerPrefixes);
  }
  std::string name = NormalizeAppToken(app->name);
  for (auto t : kPasswordManagerNames)
    if (name == t) return true;
  return false;
}

std::string MatchSensitiveFilename(std::string_view name) {
  std::string p(TrimSpace(name));
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string base = textutil::ToLower(BaseName(p));
  if (base.empty() || base == "." || base == "/") return {};
  for (auto e : kHarmlessEndings)
    if (base.ends_with(e)) return {};
  for (const auto& r : kSensitiveNames)
    if (base == r.name) return std::string(r.rule);
  if (base.size() > 4 && base.starts_with(".env.")) return "env_file";
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  std::string_view ext = std::string_view(base).substr(dot);
  for (const auto& r : kSensitiveExtensions)
    if (ext == r.name) return std::string(r.rule);
  return {};
}

std::string MatchPrivateKey(std::string_view text) {
  const Fixed& f = FixedRules();
  if (Contains(text, "PRIVATE KEY")) {
    if (RE2::PartialMatch(Piece(text), *f.pem)) return "pem_private_key";
    if (RE2::PartialMatch(Piece(text), *f.pgp)) return "pgp_private_key";
  }
  if (Contains(text, kPuTTYStart) && RE2::PartialMatch(Piece(text), *f.putty)) return "putty_private_key";
  return {};
}

bool IsValidJWTHeader(std::string_view candidate) {
  std::string_view head = candidate.substr(0, candidate.find('.'));
  if (head.empty()) return false;
  auto bytes = encoding::Base64UrlDecode(head);
  if (!bytes || bytes->empty() || bytes->size() > 4096) return false;
  auto doc = jsonutil::ParseStrict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc || !doc->is_object()) return false;
  return doc->contains("alg") || doc->contains("typ");
}

std::string MatchTokenOrJWT(std::string_view text) {
  const Fixed& f = FixedRules();
  std::vector<int> rows;
  RE2::Set::ErrorInfo info{};
  if (f.token_set && f.token_set->Match(Piece(text), &rows, &info)) {
    return std::string(kTokenRows[*std::min_element(rows.begin(), rows.end())].name);
  }
  // Without the set, or when it gave up (out of memory), the rows one by
  // one; when it ran and found nothing, no row matches.
  const bool by_rows = f.token_set == nullptr || info.kind != RE2::Set::kNoError;
  for (size_t i = 0; by_rows && i < kTokenRowCount; ++i) {
    const TokenRow& row = kTokenRows[i];
    if (!row.literal.empty() && !Contains(text, row.literal)) continue;
    if (RE2::PartialMatch(Piece(text), *f.tokens[i])) return std::string(row.name);
  }
  if (!Contains(text, "eyJ")) return {};
  if (EachGroup(*f.jwt, text, 4, [](std::string_view m) { return IsValidJWTHeader(m); })) return "jwt";
  return {};
}

bool IsRepeatedChar(std::string_view v) {
  if (v.empty()) return false;
  char32_t first = 0, cp = 0;
  size_t n = textutil::DecodeCodePoint(v, 0, first);
  if (n == 0) {
    // Not UTF-8: compare bytes.
    return v.find_first_not_of(v[0]) == std::string_view::npos;
  }
  for (size_t i = n; i < v.size(); i += n) {
    n = textutil::DecodeCodePoint(v, i, cp);
    if (n == 0 || cp != first) return false;
  }
  return true;
}

bool IsPlaceholderValue(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return true;
  if (v.starts_with("$") || v.starts_with("{{")) return true;
  if ((v.starts_with("<") && v.ends_with(">")) || (v.starts_with("%") && v.ends_with("%"))) return true;
  if (IsRepeatedChar(v)) return true;
  std::string lower = textutil::ToLower(v);
  for (auto w : kPlaceholderWords)
    if (lower == w) return true;
  return StartsWithAny(lower, kPlaceholderPrefixes);
}

bool LooksLikeCodeExpr(std::string_view value) {
  return StartsWithAny(textutil::ToLower(value), kCodePrefixes);
}

bool MatchConnectionString(std::string_view text) {
  if (!Contains(text, "://") || !Contains(text, "@")) return false;
  return EachGroup(*FixedRules().conn, text, 8, [](std::string_view pw) { return !IsPlaceholderValue(pw); });
}

bool MatchCredentialKV(std::string_view text) {
  if (!Contains(text, ":") && !Contains(text, "=")) return false;
  return EachGroup(*FixedRules().cred, text, 16,
                   [](std::string_view v) { return !IsPlaceholderValue(v) && !LooksLikeCodeExpr(v); });
}

std::string_view ScanPrefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool FixedRulesCompiled() { return fixed_compiled.load(std::memory_order_acquire); }

Detector::~Detector() = default;

Result<std::unique_ptr<Detector>> Detector::New(const DetectorOptions& opts) {
  auto invalid = [] { return Fail(Error::New(std::string(kInvalidOption))); };
  int64_t scan = opts.max_scan_bytes == 0 ? 65536 : opts.max_scan_bytes;
  if (scan < 1024 || scan > 1048576) return invalid();
  if (opts.blocked_apps.size() > 64 || opts.allowed_apps.size() > 64 || opts.custom_patterns.size() > 32 ||
      opts.custom_keywords.size() > 64)
    return invalid();
  std::unique_ptr<Detector> d(new Detector);
  d->opts_ = opts;
  d->scan_limit_ = static_cast<size_t>(scan);
  if (!AppListOk(opts.allowed_apps, d->allowed_) || !AppListOk(opts.blocked_apps, d->blocked_)) return invalid();
  for (const auto& p : opts.custom_patterns) {
    if (p.empty() || p.size() > 512 || !textutil::ValidUtf8(p) || TrimSpace(p).empty()) return invalid();
    auto re = Compile(p);
    if (!re->ok()) return invalid();
    d->patterns_.push_back(std::move(re));
  }
  for (const auto& k : opts.custom_keywords) {
    if (k.size() > 128 || TrimSpace(k).empty() || !textutil::ValidUtf8(k) || HasControl(k)) return invalid();
    d->keywords_.push_back(textutil::ToLower(TrimSpace(k)));
  }
  return d;
}

Result<std::optional<Match>> Detector::Evaluate(const runtime::Context& ctx, const plugin::Item& item) const {
  auto ended = [&]() -> std::optional<Error> { return ctx.Err(); };
  auto hit = [](std::string_view category, std::string rule) -> std::optional<Match> {
    return Match{std::string(category), std::move(rule)};
  };
  if (auto e = ended()) return Fail(*e);
  const auto& app = item.source_application;
  if (Matches(app, allowed_)) return std::optional<Match>();
  if (Matches(app, blocked_)) return hit(kCategoryBlockedApp, "blocked_app");
  if (opts_.detect_password_managers && IsPasswordManager(app)) return hit(kCategoryPasswordManager, "password_manager");
  if (opts_.detect_sensitive_files) {
    for (const auto& f : item.files)
      if (auto rule = MatchSensitiveFilename(f.name); !rule.empty()) return hit(kCategorySensitiveFile, rule);
  }
  if (item.text.empty()) return std::optional<Match>();
  if (auto e = ended()) return Fail(*e);
  std::string_view text = ScanPrefix(item.text, scan_limit_);
  if (opts_.detect_private_keys)
    if (auto rule = MatchPrivateKey(text); !rule.empty()) return hit(kCategoryPrivateKey, rule);
  if (opts_.detect_tokens_and_jwt)
    if (auto rule = MatchTokenOrJWT(text); !rule.empty()) return hit(kCategoryToken, rule);
  if (auto e = ended()) return Fail(*e);
  if (opts_.detect_connection_strings && MatchConnectionString(text))
    return hit(kCategoryConnectionString, "connection_string");
  if (opts_.detect_credentials && MatchCredentialKV(text)) return hit(kCategoryCredential, "credential_assignment");
  if (auto e = ended()) return Fail(*e);
  for (const auto& re : patterns_) {
    if (auto e = ended()) return Fail(*e);
    if (RE2::PartialMatch(Piece(text), *re)) return hit(kCategoryCustomPattern, "custom_pattern");
  }
  if (!keywords_.empty()) {
    std::string lower = textutil::ToLower(text);
    for (const auto& k : keywords_)
      if (Contains(lower, k)) return hit(kCategoryCustomKeyword, "custom_keyword");
  }
  return std::optional<Match>();
}

}  // namespace kivo::builtinsecurity
