// The session record, its judgements and its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/cloudauth/session.h"
#include "internal/cloudauth/session_file.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::cloudauth {
namespace {

// The fixed present, in milliseconds, handed to every time-dependent judgement below. With no real
// clock involved, boundaries can be checked to the exact millisecond, such as kNow + 10 or kNow -
// 1.
constexpr int64_t kNow = 1'700'000'000'000;

// A file that cannot be opened reads as "", the same as an empty one. Tests that compare contents
// before and after a step therefore first assert that the save which creates the file succeeded.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// text is complete before the next LoadSession reads it. The directory must already exist.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Leaves `state` unset, so the tests see the state being derived from the access token. Both
// tokens contain the word "secret", which EffectiveStateAndStatus searches for in the status
// output.
Session Active() {
  Session s;
  s.cloud_url = "https://cloud.example";
  s.access_token = "at-secret";
  s.refresh_token = "rt-secret";
  s.device_name = "laptop";
  s.user.clerk_user_id = "user_1";
  s.user.email = "ana@example.com";
  s.signed_in_at_ms = kNow - 1000;
  return s;
}

// Derives id and prefix from the key: "kr_abc" gives "id-kr_abc" and "kr_", while a key shorter
// than three characters is its own prefix. A zero `expires` or `rotate` means that no such time is
// set, not that it has passed.
DeviceCredential Cred(std::string key, std::string relay, int64_t expires = 0, int64_t rotate = 0) {
  DeviceCredential c;
  c.id = "id-" + key;
  c.key_prefix = key.substr(0, 3);
  c.credential = key;
  c.relay_url = std::move(relay);
  c.expires_at_ms = expires;
  c.rotate_after_ms = rotate;
  return c;
}

// The access token decides first, then the stored state; Status() is built on that result.
TEST(CloudSession, EffectiveStateAndStatus) {
  Session no_token = Active();
  // A token of blanks counts as no token, and that outweighs the stored "active".
  no_token.access_token = "  ";
  no_token.state = "active";
  EXPECT_EQ(no_token.EffectiveState(), "");
  EXPECT_EQ(no_token.Status(true), StatusSnapshot{.state = "signed_out"});

  Session reauth = Active();
  // The stored state is trimmed before it is compared, so stray blanks or a newline do not turn it
  // into an unknown state.
  reauth.state = "  reauth_required \n";
  EXPECT_EQ(reauth.EffectiveState(), "reauth_required");
  auto st = reauth.Status(true);
  EXPECT_TRUE(st.reauth_required);
  EXPECT_FALSE(st.signed_in);
  // The account stays visible while signed_in is false, so a user can be told which account has to
  // sign in again.
  EXPECT_EQ(st.account, "ana@example.com");

  Session active = Active();
  // The blanks around the relay URL are there to show that Status() trims it; 5 and 6 are
  // arbitrary times that must come through unchanged.
  active.device_credential = Cred("kr_abc", " https://relay.example ", 5, 6);
  st = active.Status(true);
  EXPECT_TRUE(st.signed_in);
  EXPECT_EQ(st.state, "active");
  EXPECT_EQ(st.relay_url, "https://relay.example");
  EXPECT_EQ(st.credential_prefix, "kr_");
  EXPECT_EQ(st.credential_expires_at_ms, 5);
  EXPECT_EQ(st.credential_rotate_after_ms, 6);
  // With false, even a complete active session is reported as signed out, and none of its fields
  // leak into the snapshot.
  EXPECT_EQ(active.Status(false), StatusSnapshot{.state = "signed_out"});
  // The status never carries a secret.
  std::string shown = StatusToJson(st).dump();
  // "secret" would match either token. The full key "kr_abc" must be absent as well, although its
  // prefix "kr_" is allowed to appear.
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  EXPECT_EQ(shown.find("kr_abc"), std::string::npos);
}

// The order of choice is the trimmed email, then the names that are present, then a fixed label. A
// last name on its own gets no leading space.
TEST(CloudSession, DisplayLabel) {
  struct Case {
    User u;
    std::string want;
  } cases[] = {
      {{.email = " a@b.c ", .first_name = "A"}, "a@b.c"},
      {{.last_name = " Lovelace "}, "Lovelace"},
      {{.first_name = "Ada", .last_name = "Lovelace"}, "Ada Lovelace"},
      {{}, "Kivo Cloud"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.u.DisplayLabel(), c.want);
}

TEST(CloudSession, ResolveCloudURL) {
  // An empty argument falls back to this variable before the built-in default, so a value
  // inherited from the environment would break the last row of the table.
  unsetenv("KIVO_CLOUD_URL");
  // A row with an empty `err` must resolve to `want`; any other row must fail with exactly that
  // text. The scheme is lowercased and trailing slashes go, but the host keeps its case and a path
  // is allowed. Plain http passes only for the loopback hosts, and user info, a query or a
  // fragment is refused even there or with https.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"http://localhost:8080/", "http://localhost:8080", ""},
      {"HTTPS://Cloud.Example/base//", "https://Cloud.Example/base", ""},
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x", ""},
      {"http://[::1]:9", "http://[::1]:9", ""},
      {"http://cloud.example", "", "cloud URL must use https (or loopback http for local testing)"},
      {"ftp://cloud.example", "", "cloud URL must use https (or loopback http for local testing)"},
      {"https://u:p@cloud.example", "", "cloud URL must be a valid http(s) origin"},
      {"http://u@localhost", "", "cloud URL must be a valid http(s) origin"},
      {"https://cloud.example/?q=1", "", "cloud URL must be a valid http(s) origin"},
      {"https://cloud.example/#f", "", "cloud URL must be a valid http(s) origin"},
      {"cloud.example", "", "cloud URL must be a valid http(s) origin"},
      {"", std::string(kDefaultCloudURL), ""},
  };
  for (const auto& c : cases) {
    auto r = ResolveCloudURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
  // The variable's value goes through the same trimming and checks as an argument. It is used only
  // when the argument is blank, so the explicit URL below still wins.
  setenv("KIVO_CLOUD_URL", " http://127.0.0.1:4321/ ", 1);
  EXPECT_EQ(*ResolveCloudURL("  "), "http://127.0.0.1:4321");
  EXPECT_EQ(*ResolveCloudURL("https://other.example"), "https://other.example");
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run in it.
  unsetenv("KIVO_CLOUD_URL");
}

TEST(CloudSession, NormalizeAdvertisedRelayURL) {
  // No advertised relay is a valid answer and gives "", where ResolveCloudURL would fall back to a
  // default.
  EXPECT_EQ(*NormalizeAdvertisedRelayURL("  "), "");
  // Stricter than the cloud URL: the host is lowercased and the default port dropped, so that one
  // relay has one spelling and can be compared or used as a map key.
  EXPECT_EQ(*NormalizeAdvertisedRelayURL("HTTPS://Relay.Example:443/"), "https://relay.example");
  EXPECT_EQ(NormalizeAdvertisedRelayURL("http://relay.example").error().Text(),
            "cloud advertised relay URL must use https");
  EXPECT_EQ(NormalizeAdvertisedRelayURL("https://relay.example/?x").error().Text(), "cloud returned invalid relay URL");
}

TEST(CloudSession, DiscoveryValidatedAndCurrent) {
  RelayDiscovery d;
  // Of these six only two survive: the second is not https, the third has a path, the fourth a
  // trailing slash, and the fifth repeats the first. Entries that are not exact origins are
  // dropped rather than repaired.
  d.trusted_origins = std::vector<std::string>{"https://a.example", "http://b.example", "https://c.example/path",
                                               "https://d.example/", "https://a.example", "https://e.example"};
  d.recommended_origin = "https://d.example/";
  d.origins_expire_at_ms = kNow + 600'000;
  EXPECT_FALSE(d.Current(kNow)) << "ten minutes ahead is not current";
  RelayDiscovery v = d.Validated(kNow);
  EXPECT_EQ(*v.trusted_origins, (std::vector<std::string>{"https://a.example", "https://e.example"}));
  EXPECT_EQ(v.recommended_origin, "") << "a dropped recommendation is cleared";
  // The expiry is capped at five minutes ahead: kNow + 600'000 becomes kNow + 300'000, which is
  // why the validated copy is current while the raw one was not.
  EXPECT_EQ(v.origins_expire_at_ms, kNow + 300'000);
  EXPECT_TRUE(v.Current(kNow));
  // The expiry is exclusive; at that very millisecond the discovery is no longer current.
  EXPECT_FALSE(v.Current(kNow + 300'000));

  // This origin survives validation, so the recommendation is kept.
  d.recommended_origin = "https://e.example";
  EXPECT_EQ(d.Validated(kNow).recommended_origin, "https://e.example");

  // Without a list the recommendation and the expiry mean nothing, and validation resets the whole
  // record.
  RelayDiscovery absent;
  absent.recommended_origin = "https://a.example";
  absent.origins_expire_at_ms = kNow + 1000;
  EXPECT_EQ(absent.Validated(kNow), RelayDiscovery{});
  EXPECT_FALSE(absent.Current(kNow));
  // An empty list is a different answer from an absent one: it stays present after validation,
  // though with no expiry it is not current either.
  RelayDiscovery empty{.trusted_origins = std::vector<std::string>{}};
  EXPECT_TRUE(empty.Validated(kNow).trusted_origins.has_value());
  EXPECT_LE(empty.Validated(kNow).origins_expire_at_ms, 0);
  EXPECT_FALSE(empty.Validated(kNow).Current(kNow));
}

// The lookup asks the map entry for the origin first and the primary credential after it; the
// session's state can veto both.
TEST(CloudSession, RelayCredentialPerOrigin) {
  Session s = Active();
  s.device_credential = Cred("primary", "");
  EXPECT_TRUE(s.RelayCredential(kDefaultOfficialOrigin, kNow)) << "an empty relay URL serves the default origin";
  EXPECT_FALSE(s.RelayCredential("https://other.example", kNow));

  // An expired map entry answers no even where the primary would serve.
  s.relay_credentials[std::string(kDefaultOfficialOrigin)] = Cred("old", "", kNow - 1);
  EXPECT_FALSE(s.RelayCredential(kDefaultOfficialOrigin, kNow));
  s.relay_credentials.clear();
  // The expiry of 0 must not be read as a time long past, or this credential would be refused.
  s.relay_credentials["https://fleet.example"] = Cred("fleet", "https://fleet.example", 0);
  EXPECT_EQ(s.RelayCredential("https://fleet.example", kNow)->credential, "fleet");

  Session reauth = s;
  reauth.state = "reauth_required";
  // The copy still holds a primary that serves the default origin, so the state alone causes the
  // refusal.
  EXPECT_FALSE(reauth.RelayCredential(kDefaultOfficialOrigin, kNow));
}

// The flag says whether the new credential becomes the primary. Whichever way it is set, an origin
// must not end up both as the primary and in the map, since the two could then disagree.
TEST(CloudSession, SetRelayCredentialKeepsTheOldPrimaryForItsOrigin) {
  Session s = Active();
  s.device_credential = Cred("one", "https://a.example");
  // The new primary is for another origin, so the old one moves into the map under its own relay
  // URL instead of being lost.
  s.SetRelayCredential(true, Cred("two", "https://b.example"));
  EXPECT_EQ(s.device_credential->credential, "two");
  EXPECT_EQ(s.relay_credentials.at("https://a.example").credential, "one");

  // A fleet credential for the primary's own origin replaces the primary.
  s.SetRelayCredential(false, Cred("three", "https://b.example"));
  EXPECT_EQ(s.device_credential->credential, "three");
  EXPECT_FALSE(s.relay_credentials.contains("https://b.example"));
  // Neither the primary nor the map has this origin yet, so it becomes a map entry and the primary
  // stays.
  s.SetRelayCredential(false, Cred("four", "https://c.example"));
  EXPECT_EQ(s.relay_credentials.at("https://c.example").credential, "four");
  EXPECT_EQ(s.device_credential->credential, "three");
}

// Each trigger is set up alone, with the others held quiet, so that a failure points to one cause.
TEST(CloudSession, NeedsRotation) {
  Session s = Active();
  EXPECT_TRUE(s.NeedsRotation(kNow)) << "no credential";
  s.device_credential = Cred("k", "https://a.example", 0, kNow + 10);
  EXPECT_FALSE(s.NeedsRotation(kNow));
  // The limit is inclusive: at kNow + 10 rotation is due.
  EXPECT_TRUE(s.NeedsRotation(kNow + 10)) << "rotate-after reached";
  // At kNow the rotate-after time is still ten milliseconds away, so only the expiry can give the
  // answer below.
  s.device_credential->expires_at_ms = kNow - 1;
  EXPECT_TRUE(s.NeedsRotation(kNow)) << "expired";
  // Clears the expiry trigger again, leaving the differing recommended origin as the only reason
  // to rotate.
  s.device_credential->expires_at_ms = 0;
  s.discovery = RelayDiscovery{.recommended_origin = "https://b.example",
                               .trusted_origins = std::vector<std::string>{"https://b.example"},
                               .origins_expire_at_ms = kNow + 1000};
  EXPECT_TRUE(s.NeedsRotation(kNow)) << "the recommendation moved";
  s.device_credential->relay_url = "https://b.example";
  EXPECT_FALSE(s.NeedsRotation(kNow));
}

TEST(CloudSessionFile, ShapeKeyOrderAndMode) {
  fsutil::testing::TestDir dir;
  Session s = Active();
  // Saving writes the effective state and loading returns it, so it is set here for the comparison
  // with `s` at the end to hold.
  s.state = "active";
  // A present but empty list, which must be written as [] rather than left out.
  s.discovery.trusted_origins = std::vector<std::string>{};
  s.device_credential = Cred("kr_1", "https://relay.example");
  // Inserted in reverse order to show that the file lists the origins sorted.
  s.relay_credentials["https://z.example"] = Cred("z", "https://z.example");
  s.relay_credentials["https://a.example"] = Cred("a", "https://a.example");
  // The subdirectory does not exist yet; SaveSession has to create it, which is what the 0700
  // check below depends on.
  ASSERT_TRUE(SaveSession(dir.path() + "/p", s));
  std::string text = ReadFile(dir.path() + "/p/cloud-session.json");
  EXPECT_TRUE(text.starts_with("{\n  \"trusted_relay_origins\": [],\n  \"state\": \"active\",\n  \"cloud_url\""))
      << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_LT(text.find("\"https://a.example\""), text.find("\"https://z.example\""));
  std::vector<std::string> order = {"\"trusted_relay_origins\"", "\"state\"",         "\"cloud_url\"",
                                    "\"access_token\"",          "\"refresh_token\"", "\"device_name\"",
                                    "\"user\"",                  "\"signed_in_at_ms\"", "\"device_credential\"",
                                    "\"relay_credentials\""};
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(text.find(order[i - 1]), text.find(order[i])) << order[i];
  // The keyword `struct` is needed because the function stat() hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/p/cloud-session.json").c_str(), &st), 0);
  // The mask cuts off the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = LoadSession(dir.path() + "/p");
  ASSERT_TRUE(back && back->exists);
  EXPECT_EQ(back->session, s);
}

// Each form is loaded, saved and loaded again, because the distinction must survive writing as
// well as reading. Null and a missing key both come back as no list.
TEST(CloudSessionFile, TrustedOriginsNullStaysApartFromEmpty) {
  fsutil::testing::TestDir dir;
  for (const char* list : {"null", "[]", "missing"}) {
    std::string doc = std::string("{\"cloud_url\":\"https://cloud.example\",\"access_token\":\"t\",") +
                      (std::string(list) == "missing" ? "" : std::string("\"trusted_relay_origins\":") + list + ",") +
                      "\"user\":{},\"signed_in_at_ms\":1,\"extra_key\":{\"x\":1}}";
    WriteFile(dir.path() + "/cloud-session.json", doc);
    auto a = LoadSession(dir.path());
    ASSERT_TRUE(a && a->exists) << list;
    ASSERT_TRUE(SaveSession(dir.path(), a->session));
    auto b = LoadSession(dir.path());
    ASSERT_TRUE(b && b->exists);
    EXPECT_EQ(b->session.discovery.trusted_origins.has_value(), std::string(list) == "[]") << list;
    // The document has no expiry, so even the present list is not current.
    EXPECT_FALSE(b->session.discovery.Current(kNow));
    EXPECT_EQ(ReadFile(dir.path() + "/cloud-session.json").find("extra_key"), std::string::npos)
        << "unknown keys are lost on save";
  }
}

// The first three rows are readable files without a usable session: no token, plain http to a
// remote host, a blank URL. They must report exists = false without an error. The last row shows
// that a session awaiting a new sign-in loses its tokens, credential and trusted origins on load,
// whatever the file holds.
TEST(CloudSessionFile, LoadReducesByState) {
  fsutil::testing::TestDir dir;
  struct Case {
    std::string doc;
    bool exists;
    std::string state;
  } cases[] = {
      {R"({"state":"active","cloud_url":"https://c.example"})", false, ""},
      {R"({"access_token":"t","cloud_url":"http://c.example"})", false, ""},
      {R"({"access_token":"t","cloud_url":" "})", false, ""},
      {R"({"access_token":"t","cloud_url":"https://c.example/"})", true, "active"},
      {R"({"state":" reauth_required ","access_token":"t","refresh_token":"r","cloud_url":"https://c.example",
          "device_credential":{"id":"i","key_prefix":"k","credential":"c","relay_url":"","max_transfer_bytes":0,
          "expires_at_ms":0,"rotate_after_ms":0},"trusted_relay_origins":["https://r.example"]})",
       true, "reauth_required"},
  };
  for (const auto& c : cases) {
    WriteFile(dir.path() + "/cloud-session.json", c.doc);
    auto l = LoadSession(dir.path());
    ASSERT_TRUE(l) << c.doc;
    EXPECT_EQ(l->exists, c.exists) << c.doc;
    // Without a session the remaining fields carry no meaning.
    if (!c.exists) continue;
    EXPECT_EQ(l->session.state, c.state);
    EXPECT_EQ(l->session.cloud_url, "https://c.example");
    if (c.state == "reauth_required") {
      EXPECT_EQ(l->session.access_token, "");
      EXPECT_EQ(l->session.refresh_token, "");
      EXPECT_FALSE(l->session.device_credential);
      EXPECT_FALSE(l->session.discovery.trusted_origins);
    }
  }
  // Broken JSON, and below it a value of the wrong type, are errors. Reporting them as "no
  // session" would hide a damaged file.
  WriteFile(dir.path() + "/cloud-session.json", "{not json");
  EXPECT_FALSE(LoadSession(dir.path()));
  WriteFile(dir.path() + "/cloud-session.json", R"({"access_token":7})");
  EXPECT_FALSE(LoadSession(dir.path()));
  // Deleting does not parse the file, so a damaged one can be removed too.
  ASSERT_TRUE(DeleteSession(dir.path()));
  ASSERT_TRUE(DeleteSession(dir.path())) << "a missing file is no error";
  auto none = LoadSession(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->exists);
  EXPECT_FALSE(LoadSession("  ")->exists);
}

TEST(CloudSessionFile, SaveDropsAnInvalidPrimaryAndRefusesABadCloudURL) {
  fsutil::testing::TestDir dir;
  Session s = Active();
  // A plain http relay makes the primary invalid. The save still succeeds without it, and the
  // valid map entry is kept.
  s.device_credential = Cred("k", "http://relay.example");
  s.relay_credentials["https://a.example"] = Cred("a", "https://a.example");
  ASSERT_TRUE(SaveSession(dir.path(), s));
  auto l = LoadSession(dir.path());
  EXPECT_FALSE(l->session.device_credential);
  EXPECT_EQ(l->session.relay_credentials.size(), 1u);

  std::string before = ReadFile(dir.path() + "/cloud-session.json");
  // The URL is resolved before anything is written, so the refusal leaves the previous file byte
  // for byte.
  s.cloud_url = "http://cloud.example";
  EXPECT_FALSE(SaveSession(dir.path(), s));
  EXPECT_EQ(ReadFile(dir.path() + "/cloud-session.json"), before) << "a refused save writes nothing";
  // `s` still has the bad cloud URL; the message shows that the directory is checked first.
  EXPECT_EQ(SaveSession(" ", s).error().Text(), "profile directory is required");
}

// Records the order of the writes, flushes and renames of a save.
struct RecordingFs final : fsutil::Fs {
  // One entry per call, added before the call is passed on, so a failing operation is recorded
  // too.
  std::vector<std::string> ops;
  // When not zero, Rename returns this error number and does not touch the files.
  int fail_rename = 0;
  int Write(int fd, const void* d, size_t n) override {
    ops.push_back("write");
    return fsutil::Fs::Write(fd, d, n);
  }
  int Fsync(int fd) override {
    ops.push_back("fsync");
    return fsutil::Fs::Fsync(fd);
  }
  int Rename(const std::string& a, const std::string& b) override {
    ops.push_back("rename");
    // The temporary file is still on disk at this point, so removing it falls to the code that
    // asked for the rename.
    if (fail_rename) return fail_rename;
    return fsutil::Fs::Rename(a, b);
  }
};

// A save that is not followed by a flush of the directory can come back
// after a power loss as the previous file: a session signed out or with
// refresh tokens the cloud has already replaced.
TEST(CloudSessionFile, SaveFlushesTheDirectoryAfterTheRename) {
  fsutil::testing::TestDir dir;
  RecordingFs fs;
  ASSERT_TRUE(SaveSession(dir.path(), Active(), fs));
  // The first fsync covers the temporary file's data, so the new name cannot point to unwritten
  // content; the second, after the rename, covers the directory. The record holds no descriptors,
  // so position is what tells them apart.
  EXPECT_EQ(fs.ops, (std::vector<std::string>{"write", "fsync", "rename", "fsync"}));
}

TEST(CloudSessionFile, AFailedRenameLeavesTheOldFileAndNoTemporary) {
  fsutil::testing::TestDir dir;
  ASSERT_TRUE(SaveSession(dir.path(), Active()));
  std::string before = ReadFile(dir.path() + "/cloud-session.json");
  RecordingFs fs;
  fs.fail_rename = EIO;
  Session other = Active();
  other.access_token = "new";
  // The new token would show in the file if any part of this save had reached it.
  EXPECT_FALSE(SaveSession(dir.path(), other, fs));
  EXPECT_EQ(ReadFile(dir.path() + "/cloud-session.json"), before);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // The one entry is the session file itself; a leftover temporary file would make it two.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace kivo::cloudauth
