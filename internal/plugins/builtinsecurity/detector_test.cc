#include "internal/plugins/builtinsecurity/detector.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/encoding/encoding.h"

namespace kivo::builtinsecurity {
namespace {

std::unique_ptr<Detector> Build(DetectorOptions o = {}) {
  auto d = Detector::New(o);
  EXPECT_TRUE(d) << (d ? "" : d.error().Text());
  return d ? std::move(*d) : nullptr;
}

plugin::Item TextItem(std::string text) {
  plugin::Item it;
  it.text = std::move(text);
  return it;
}

plugin::Item AppItem(std::string id, std::string name, std::string text = "") {
  plugin::Item it;
  sourceapp::Application a;
  a.platform = "linux";
  a.identifier = std::move(id);
  a.name = std::move(name);
  it.source_application = a;
  it.text = std::move(text);
  return it;
}

std::optional<Match> Eval(const Detector& d, const plugin::Item& it) {
  auto m = d.Evaluate(runtime::Context::Background(), it);
  EXPECT_TRUE(m);
  return m ? *m : std::nullopt;
}

std::string Rule(const Detector& d, std::string text) {
  auto m = Eval(d, TextItem(std::move(text)));
  return m ? m->category + "/" + m->rule : "";
}

std::string Jwt(std::string_view header_json) {
  return encoding::Base64UrlEncode(header_json) + "." + encoding::Base64UrlEncode(R"({"sub":"1234567890"})") +
         ".SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
}

const std::string kAlnum40 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd";

TEST(DetectorText, RulesAndTheirOrder) {
  auto d = Build();
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"hello world, nothing here", ""},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE...", "private_key/pem_private_key"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "private_key/pem_private_key"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", "private_key/pem_private_key"},
      {"-----BEGIN PRIVATE KEY-----", "private_key/pem_private_key"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", "private_key/pgp_private_key"},
      {"PuTTY-User-Key-File-3: ssh-ed25519", "private_key/putty_private_key"},
      {"PuTTY-User-Key-File-4: ssh-ed25519", ""},
      {"-----BEGIN PUBLIC KEY-----", ""},
      // A private key wins over a token in the same text.
      {"ghp_" + std::string(36, 'a') + "\n-----BEGIN EC PRIVATE KEY-----", "private_key/pem_private_key"},
      {"key AKIAIOSFODNN7EXAMPLE here", "token/aws_access_key"},
      {"AKIAIOSFODNN7EXAMPL", ""},
      {"ghp_" + std::string(36, 'a'), "token/github_token"},
      {"ghp_" + std::string(35, 'a'), ""},
      {"github_pat_" + std::string(22, 'A'), "token/github_pat"},
      {"glpat-" + std::string(20, 'x'), "token/gitlab_token"},
      {"sk-ant-api03-" + std::string(20, 'q'), "token/anthropic_api_key"},
      {"sk-proj-" + std::string(20, 'q'), "token/openai_api_key"},
      {"sk-" + std::string(20, 'a') + "T3BlbkFJ" + std::string(20, 'b'), "token/openai_api_key"},
      {"sk_live_" + std::string(20, '4'), "token/stripe_secret_key"},
      {"sk_test_" + std::string(20, '4'), ""},
      {"whsec_" + std::string(24, 'z'), "token/stripe_webhook_secret"},
      {"xoxb-1234567890", "token/slack_token"},
      {"https://hooks.slack.com/services/TABCDEFGH/BABCDEFGH/" + std::string(16, 'c'), "token/slack_webhook"},
      {"AIza" + std::string(35, '_'), "token/google_api_key"},
      {"npm_" + std::string(36, 'n'), "token/npm_token"},
      {"pypi-AgEIcHlwaS5vcmc" + std::string(50, 'p'), "token/pypi_token"},
      {"dckr_pat_" + std::string(20, 'd'), "token/docker_pat"},
      {"hf_" + std::string(30, 'h'), "token/huggingface_token"},
      {"gsk_" + std::string(48, 'g'), "token/groq_api_key"},
      {"xai-" + kAlnum40, "token/xai_api_key"},
      {"SG." + std::string(22, 's') + "." + std::string(43, 't'), "token/sendgrid_api_key"},
      {"dop_v1_" + std::string(64, 'f'), "token/digitalocean_token"},
      {"dop_v1_" + std::string(64, 'F'), ""},
      {"tskey-auth-" + std::string(16, 'k'), "token/meshvpn_key"},
      {"hvs." + std::string(24, 'v'), "token/vault_token"},
      {"LTAI" + std::string(12, 'l'), "token/alibaba_access_key"},
      {"AKID" + std::string(32, 'k'), "token/tencent_secret_id"},
      {"Authorization: Bearer abcdefghijklmnop", "token/auth_header"},
      {"authorization:basic abcdefghijklmno", ""},
      {Jwt(R"({"alg":"HS256","typ":"JWT"})"), "token/jwt"},
      {Jwt(R"({"typ":"JWT"})"), "token/jwt"},
      {Jwt(R"({"kid":"x1","enc":"A128"})"), ""},
      {Jwt(R"(["alg"])"), ""},
      {"postgres://app:s3cretpw@db.example.com:5432/app", "connection_string/connection_string"},
      {"postgres://app:changeme@db.example.com/app", ""},
      {"MONGODB+SRV://u:pass@cluster0.example.net", "connection_string/connection_string"},
      {"mysql://u:ab@host", ""},
      {"password=hunter2", "credential/credential_assignment"},
      {"secret=abcdef", "credential/credential_assignment"},
      {"secret=abcde", ""},
      {"DB_PASSWORD: \"Tr0ub4dor&3\"", "credential/credential_assignment"},
      {"api_key = os.getenv(\"API_KEY\")", ""},
      {"auth_token = process.env.TOKEN_VALUE", ""},
      {"password: ******", ""},
      {"password=${DB_PASSWORD}", ""},
      {"password=<your-password>", ""},
      {"password=%PASSWORD%", ""},
      {"password=changeme", ""},
      {"password=your_password_here", ""},
      {"password: placeholder, password: realvalue99", "credential/credential_assignment"},
      // Placeholder connection string does not hide a real assignment.
      {"url=postgres://a:changeme@h\nsecret=s3cr3tvalue", "credential/credential_assignment"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rule(*d, c.text), c.want) << c.text;
}

TEST(DetectorText, SwitchesTurnRuleGroupsOff) {
  DetectorOptions o;
  o.detect_private_keys = false;
  o.detect_tokens_and_jwt = false;
  o.detect_connection_strings = false;
  auto d = Build(o);
  EXPECT_EQ(Rule(*d, "-----BEGIN PRIVATE KEY-----"), "");
  EXPECT_EQ(Rule(*d, "ghp_" + std::string(36, 'a')), "");
  // No key word in an address: with its rule off, nothing fires.
  EXPECT_EQ(Rule(*d, "postgres://app:s3cretpw@db"), "");
  EXPECT_EQ(Rule(*d, "password=hunter22"), "credential/credential_assignment");
  o.detect_credentials = false;
  o.custom_keywords = {"hunter"};
  EXPECT_EQ(Rule(*Build(o), "password=hunter22"), "custom_keyword/custom_keyword");
}

TEST(DetectorText, CustomPatternsAndKeywords) {
  DetectorOptions o;
  o.custom_patterns = {"INTERNAL-[0-9]{4}", "(?i)falcon"};
  o.custom_keywords = {"  Project Falcon ", "ÉTÉ"};
  auto d = Build(o);
  EXPECT_EQ(Rule(*d, "ticket internal-1234 and INTERNAL-1234"), "custom_pattern/custom_pattern");
  EXPECT_EQ(Rule(*d, "see FALCON"), "custom_pattern/custom_pattern");
  o.custom_patterns.clear();
  d = Build(o);
  EXPECT_EQ(Rule(*d, "about project falcon today"), "custom_keyword/custom_keyword");
  EXPECT_EQ(Rule(*d, "l'été est chaud"), "custom_keyword/custom_keyword");
  EXPECT_EQ(Rule(*d, "project  falcon"), "");
}

TEST(DetectorText, ScanStopsAtTheLimitOnACharacterBoundary) {
  DetectorOptions o;
  o.max_scan_bytes = 1024;
  o.custom_patterns = {"é$"};
  auto d = Build(o);
  std::string pad(1023, 'x');
  // The secret starts after the first 1024 bytes: not seen.
  EXPECT_EQ(Rule(*d, std::string(1024, ' ') + "-----BEGIN PRIVATE KEY-----"), "");
  EXPECT_EQ(Rule(*d, std::string(990, ' ') + "-----BEGIN PRIVATE KEY-----"), "private_key/pem_private_key");
  // "é" is two bytes at 1023..1024: the cut moves back before it, so the
  // scanned text ends in "x", and stays valid UTF-8.
  EXPECT_EQ(ScanPrefix(pad + "é", 1024), pad);
  EXPECT_EQ(Rule(*d, pad + "é"), "");
  EXPECT_EQ(Rule(*d, std::string(1022, 'x') + "é"), "custom_pattern/custom_pattern");
  EXPECT_EQ(ScanPrefix("abc", 1024), "abc");
}

TEST(DetectorApps, AllowedBlockedAndPasswordManagers) {
  DetectorOptions o;
  o.blocked_apps = {"KeePassXC.exe"};
  o.allowed_apps = {"org.example.Terminal"};
  auto d = Build(o);
  auto rule = [&](const plugin::Item& it) {
    auto m = Eval(*d, it);
    return m ? m->category : "";
  };
  EXPECT_EQ(rule(AppItem("", "keepassxc")), "blocked_app");
  EXPECT_EQ(rule(AppItem("Bitwarden.app", "")), "password_manager");
  EXPECT_EQ(rule(AppItem("com.bitwarden.anything", "")), "password_manager");
  EXPECT_EQ(rule(AppItem("", "Keychain Access")), "password_manager");
  // An identifier decides alone: a name in the table does not count then.
  EXPECT_EQ(rule(AppItem("org.example.editor", "1Password")), "");
  // Allowed ends the search, whatever the clip holds.
  EXPECT_EQ(rule(AppItem("org.example.terminal", "", "-----BEGIN PRIVATE KEY-----")), "");
  plugin::Item files = AppItem("org.example.Terminal", "");
  files.files = {{"id_rsa", 10}};
  EXPECT_EQ(rule(files), "");
  o.detect_password_managers = false;
  EXPECT_FALSE(Eval(*Build(o), AppItem("com.bitwarden.desktop", "")));
}

TEST(DetectorFiles, SensitiveNamesExtensionsAndHarmlessEndings) {
  struct Case {
    std::string name, rule;
  };
  const Case cases[] = {
      {".env.example", ""},
      {"id_ed25519.pub", ""},
      {"config.sample", ""},
      {".env", "env_file"},
      {".env.local", "env_file"},
      {".env.", "env_file"},
      {"C:\\Users\\me\\.ssh\\id_rsa", "ssh_private_key"},
      {"/home/me/.ssh/id_rsa/", "ssh_private_key"},
      {"backup.KDBX", "password_vault"},
      {"cert.p12", "pkcs12_bundle"},
      {"  server.pem ", "key_material"},
      {"notes.txt", ""},
      {"", ""},
      {"/", ""},
      {".", ""},
      {"Secrets.YML", "secrets_file"},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchSensitiveFilename(c.name), c.rule) << c.name;

  auto d = Build();
  plugin::Item it;
  it.files = {{"notes.txt", 1}, {"cert.p12", 2}, {".env", 3}};
  auto m = Eval(*d, it);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Match{"sensitive_file", "pkcs12_bundle"}));
}

TEST(DetectorValues, PlaceholdersAndRepeatedCharacters) {
  EXPECT_TRUE(IsRepeatedChar("******"));
  EXPECT_TRUE(IsRepeatedChar("ééé"));
  EXPECT_TRUE(IsRepeatedChar("x"));
  EXPECT_FALSE(IsRepeatedChar("éèé"));
  for (std::string_view v : {"", "  ", "$X", "{{ secret }}", "<pw>", "%PW%", "NULL", " Example ", "test_abc", "aaaaaa"})
    EXPECT_TRUE(IsPlaceholderValue(v)) << v;
  for (std::string_view v : {"hunter22", "s3cret", "<pw", "tests_abc"}) EXPECT_FALSE(IsPlaceholderValue(v)) << v;
  EXPECT_TRUE(LooksLikeCodeExpr("Config.dbPassword"));
  EXPECT_FALSE(LooksLikeCodeExpr("configured"));
}

TEST(DetectorNew, RefusesBadOptionsWithOneMessage) {
  auto bad = [](auto edit) {
    DetectorOptions o;
    edit(o);
    auto d = Detector::New(o);
    return d ? std::string() : d.error().Text();
  };
  const std::string msg(kInvalidOption);
  EXPECT_EQ(bad([](DetectorOptions& o) { o.custom_patterns = {"(unclosed"}; }), msg);
  EXPECT_EQ(bad([](DetectorOptions& o) { o.custom_patterns = {std::string(513, 'a')}; }), msg);
  EXPECT_EQ(bad([](DetectorOptions& o) { o.custom_patterns.assign(33, "a"); }), msg);
  EXPECT_EQ(bad([](DetectorOptions& o) { o.custom_patterns = {"   "}; }), msg);
  EXPECT_EQ(bad([](DetectorOptions& o) { o.custom_keywords = {"a\tb"}; }), msg);
  EXPECT_EQ(bad([](DetectorOptions& o) { o.blocked_apps = {std::string(257, 'a')}; }), msg);
  EXPECT_EQ(bad([](DetectorOptions& o) { o.allowed_apps = {"app\xc2\x85"}; }), msg);
  EXPECT_EQ(bad([](DetectorOptions& o) { o.blocked_apps = {"\xff"}; }), msg);
  EXPECT_EQ(bad([](DetectorOptions& o) { o.max_scan_bytes = 1023; }), msg);
  EXPECT_EQ(bad([](DetectorOptions& o) { o.custom_patterns = {std::string(512, 'a')}; }), "");
  EXPECT_EQ(bad([](DetectorOptions& o) { o.custom_patterns.assign(32, "a"); }), "");
}

TEST(DetectorContext, AnEndedContextEndsTheEvaluation) {
  auto d = Build();
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto m = d->Evaluate(ctx, TextItem("-----BEGIN PRIVATE KEY-----"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(runtime::kCanceled));
}

// The fixed expressions cost a sixth of the service's start when they were
// compiled with the detector. They compile on the first text read, once,
// also when several evaluations race to be first. The check runs in a
// fresh process (another test in this one has compiled them already).
TEST(DetectorFixedRules, CompiledByTheFirstTextNotByBuildingADetector) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    DetectorOptions custom;
    custom.custom_patterns = {"secret-[0-9]+"};
    auto plain = Detector::New({});
    auto own = Detector::New(custom);
    if (!plain || !own) std::_Exit(10);
    if (FixedRulesCompiled()) std::_Exit(11);  // building compiled them
    plugin::Item files;
    files.files.push_back({.name = "id_rsa"});
    auto app = AppItem("org.keepassxc.keepassxc", "KeePassXC");
    for (const auto* it : {&files, &app, &files}) {
      auto m = (*plain)->Evaluate(runtime::Context::Background(), *it);
      if (!m || !*m) std::_Exit(12);
    }
    if (FixedRulesCompiled()) std::_Exit(13);  // a clip without text compiled them
    std::vector<std::string> got(4);
    std::vector<std::thread> racers;
    for (size_t i = 0; i < got.size(); ++i) {
      racers.emplace_back([&, i] {
        const Detector& d = i % 2 ? **own : **plain;
        auto m = d.Evaluate(runtime::Context::Background(),
                            TextItem("export GH=ghp_0123456789abcdefghijklmnopqrstuvwxyzAB"));
        got[i] = m && *m ? (*m)->rule : "";
      });
    }
    for (auto& t : racers) t.join();
    for (const auto& g : got)
      if (g != "github_token") std::_Exit(14);
    if (!FixedRulesCompiled()) std::_Exit(15);
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivo::builtinsecurity
