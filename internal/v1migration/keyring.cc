/*
 * Reads one stored secret from the desktop keyring through the Secret Service on the D-Bus session
 * bus. ReadSecretContext drives a fixed sequence: connect, agree on a session key by
 * Diffie-Hellman, search for the item, unlock it if needed, fetch it and decrypt it. Later steps
 * depend on earlier ones, since the fetch names the session and the decryption uses its key. A
 * single Deadline covers the main calls and the wait for the user, while Bus closes the session
 * and connection on return. Most failures become a CredentialError whose reason tells the user
 * what to do next.
 */
#include "internal/v1migration/keyring.h"

#include <dbus/dbus.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration {
namespace {

constexpr const char* kBus = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
// This budget covers the whole lookup, including the time the user takes to answer a prompt.
// Dismissing a prompt and closing the session have small limits of their own, because they may run
// after it is spent.
constexpr int kTotalMs = 45'000;

// These reasons are put into the middle of CredentialError's sentence, so they carry neither its
// prefix nor its closing advice.
constexpr std::string_view kUnavailable =
    "Linux Secret Service is unavailable; start a session keyring or use the old passphrase";
constexpr std::string_view kLookupFailed = "Linux credential lookup failed; unlock the session keyring";
constexpr std::string_view kNotFound =
    "Linux credential was not found; select the original v1 profile and credential service";
constexpr std::string_view kAmbiguous = "Linux credential lookup is ambiguous; use the old passphrase";
constexpr std::string_view kUnlockFailed = "Linux keyring unlock failed; unlock the session keyring";
constexpr std::string_view kStillLocked = "Linux keyring remains locked; unlock the session keyring";
constexpr std::string_view kDenied = "Linux credential access was denied; allow access in the session keyring";
constexpr std::string_view kPromptUnavailable = "Linux keyring prompt is unavailable; unlock the session keyring";
constexpr std::string_view kPromptFailed = "Linux keyring prompt failed; unlock the session keyring";
constexpr std::string_view kConnectionClosed = "Linux keyring connection closed before access was granted";
constexpr std::string_view kInvalidPrompt = "Linux keyring returned an invalid prompt result";
constexpr std::string_view kDismissed = "Linux keyring prompt was cancelled; retry and allow access";
constexpr std::string_view kInvalidUnlock = "Linux keyring returned an invalid unlock result";
constexpr std::string_view kTimedOut = "Linux keyring prompt was cancelled or timed out; retry and allow access";

// RFC 2409's second Oakley group (1024-bit MODP), generator 2: the group the
// Secret Service's "dh-ietf1024" session names.
constexpr const char* kModp1024 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

struct MessageFree {
  // A unique_ptr does not call its deleter for null, so no check is needed here.
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageFree>;

// The connection and the session, closed on every way out.
struct Bus {
  DBusConnection* conn = nullptr;
  // Empty until OpenSession has answered; the destructor uses that to decide whether there is a
  // session to close.
  std::string session;
  ~Bus() {
    if (conn == nullptr) return;
    if (!session.empty()) {
      DBusMessage* m = dbus_message_new_method_call(kBus, session.c_str(), "org.freedesktop.Secret.Session", "Close");
      if (m != nullptr) {
        // Closing is best effort: the result is dropped, and the wait is capped at 5 seconds so a
        // silent service cannot hold up the caller for longer.
        DBusMessage* r = dbus_connection_send_with_reply_and_block(conn, m, 5000, nullptr);
        if (r != nullptr) dbus_message_unref(r);
        dbus_message_unref(m);
      }
    }
    // libdbus requires a private connection to be closed before its last reference is dropped.
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
  }
};

class Deadline {
 public:
  // The steady clock is used so that a change of the system time neither stretches nor cuts the
  // limit.
  explicit Deadline(int ms) : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  // Never returns less than 1. A passed deadline would otherwise give a negative number, and
  // libdbus reads -1 as its own default timeout, so a late call could wait far longer than
  // intended.
  int Left() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    return left < 1 ? 1 : int(left);
  }
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// The session bus as a desktop session publishes it: the address in the
// environment, else the user bus at $XDG_RUNTIME_DIR/bus. With neither,
// libdbus would "autolaunch" a bus by forking dbus-launch from this threaded
// process; the forked child can hang on a lock another thread held before it
// runs anything, and the caller with it, and a bus started that way holds no
// keyring anyway.
std::optional<std::string> SessionBusAddress() {
  // An empty variable counts as unset and falls through to the runtime directory.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') return std::nullopt;
  const std::string path = std::string(run) + "/bus";
  struct stat st {};
  // The path must be an existing socket; a missing or ordinary file means there is no bus to try.
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // D-Bus addresses reserve characters such as commas and semicolons, so the path is escaped.
  // libdbus allocates the result, which must go back through dbus_free.
  char* escaped = dbus_address_escape_value(path.c_str());
  if (escaped == nullptr) return std::nullopt;
  std::string address = std::string("unix:path=") + escaped;
  dbus_free(escaped);
  return address;
}

// Returns a registered connection that the caller must close and unref, or null. The connection is
// private, so closing it cannot disturb a shared one that other code in the process uses.
DBusConnection* OpenSessionBus() {
  const std::optional<std::string> address = SessionBusAddress();
  if (!address) return nullptr;
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_connection_open_private(address->c_str(), &err);
  // Freeing also resets the error to its initial state, so the same variable can serve the
  // register call.
  dbus_error_free(&err);
  if (conn == nullptr) return nullptr;
  // A message bus expects this registration before it carries other calls. On failure no Bus owns
  // the connection yet, so it is released by hand.
  if (!dbus_bus_register(conn, &err)) {
    dbus_error_free(&err);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return nullptr;
  }
  return conn;
}

// Takes ownership of the request and returns the reply, which is null on a timeout, a lost
// connection or an error reply. Callers therefore treat null as a failed call, and must not unref
// the request themselves.
Message Call(Bus& bus, const Deadline& d, DBusMessage* m) {
  if (m == nullptr) return nullptr;
  Message owned(m);
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus.conn, m, d.Left(), &err);
  dbus_error_free(&err);
  return Message(reply);
}

void AppendBytes(DBusMessageIter* it, std::span<const uint8_t> b) {
  DBusMessageIter arr;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &arr);
  const uint8_t* p = b.data();
  // libdbus wants the address of a pointer to the data, hence the local variable.
  dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p, int(b.size()));
  dbus_message_iter_close_container(it, &arr);
}

// The type is checked before the iterator descends, because libdbus treats reading a value as the
// wrong type as a programming error. On false, `out` is unchanged; an empty array succeeds and
// leaves it empty.
bool ReadBytes(DBusMessageIter* it, std::vector<uint8_t>& out) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(it) != DBUS_TYPE_BYTE) {
    return false;
  }
  DBusMessageIter arr;
  dbus_message_iter_recurse(it, &arr);
  const uint8_t* p = nullptr;
  int n = 0;
  dbus_message_iter_get_fixed_array(&arr, &p, &n);
  out.assign(p, p + n);
  return true;
}

// Appends to `out` without clearing it, unlike ReadBytes, so callers that reuse a list must know
// it is still empty or want both sets.
bool ReadPaths(DBusMessageIter* it, std::vector<std::string>& out) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(it) != DBUS_TYPE_OBJECT_PATH) {
    return false;
  }
  DBusMessageIter arr;
  dbus_message_iter_recurse(it, &arr);
  // At the end of the array the iterator reports an invalid type, which ends the loop; an empty
  // array skips it.
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_OBJECT_PATH) {
    const char* s = nullptr;
    dbus_message_iter_get_basic(&arr, &s);
    out.emplace_back(s);
    dbus_message_iter_next(&arr);
  }
  return true;
}

// The client half of the session's Diffie-Hellman exchange.
struct DhKey {
  BIGNUM* p = nullptr;
  BIGNUM* priv = nullptr;
  BIGNUM* pub = nullptr;
  BN_CTX* bn = BN_CTX_new();
  DhKey() {
    // BN_hex2bn allocates the number because the pointer is still null.
    BN_hex2bn(&p, kModp1024);
    priv = BN_secure_new();
    pub = BN_new();
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    // The private exponent is drawn below p and the public value is 2 to that power modulo p. In
    // small numbers, p = 23 and an exponent of 5 give 32 mod 23 = 9.
    BN_priv_rand_range(priv, p);
    BN_mod_exp(pub, g, priv, p, bn);
    BN_free(g);
  }
  ~DhKey() {
    BN_free(p);
    // The private exponent is zeroed as it is freed; the prime and the public value are no secret.
    BN_clear_free(priv);
    BN_free(pub);
    BN_CTX_free(bn);
  }
  std::vector<uint8_t> Public() const {
    // 1024 bits are 128 bytes. A smaller number is padded with leading zeros, so the length sent
    // is constant.
    std::vector<uint8_t> out(128);
    BN_bn2binpad(pub, out.data(), int(out.size()));
    return out;
  }
  // The 16-byte session key: HKDF-SHA256 of the shared secret, no salt, no
  // info, as the freedesktop.org Secret Service API defines the session.
  std::optional<SecretBytes> SessionKey(std::span<const uint8_t> server_pub) const {
    BIGNUM* peer = BN_bin2bn(server_pub.data(), int(server_pub.size()), nullptr);
    BIGNUM* shared = BN_secure_new();
    BIGNUM* p_minus_1 = BN_dup(p);
    BN_sub_word(p_minus_1, 1);
    // The peer value must lie strictly between 1 and p - 1. Raising 0 or 1 to a power gives a
    // fixed result, and p - 1 gives just 1 or p - 1, so the shared value would not depend usefully
    // on the private exponent. An empty reply converts to 0 and is refused here too.
    bool ok = peer != nullptr && BN_cmp(peer, BN_value_one()) > 0 && BN_cmp(peer, p_minus_1) < 0 &&
              BN_mod_exp(shared, peer, priv, p, bn) == 1;
    std::optional<SecretBytes> key;
    if (ok) {
      SecretBytes s(128);
      // Leading zeros are kept, so Derive always receives 128 bytes, whatever the size of the
      // shared number.
      BN_bn2binpad(shared, s.data(), int(s.size()));
      SecretBytes okm = Derive(s.span(), {}, {});
      // The first 16 bytes are what AES-128 in DecryptSecret needs.
      key.emplace(okm.span().first(16));
    }
    BN_free(peer);
    BN_clear_free(shared);
    BN_free(p_minus_1);
    return key;
  }
};

// Undoes AES-128-CBC with the session key, which must hold 16 bytes. The IV has to be one block
// and the ciphertext a positive number of whole blocks; anything else, or bad padding, gives
// nullopt.
std::optional<SecretBytes> DecryptSecret(const SecretBytes& key, std::span<const uint8_t> iv,
                                         std::span<const uint8_t> ct) {
  if (iv.size() != 16 || ct.empty() || ct.size() % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The spare block is the room OpenSSL asks for when decrypting with padding.
  SecretBytes out(ct.size() + 16);
  int n1 = 0, n2 = 0;
  bool ok = c != nullptr && EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_DecryptUpdate(c, out.data(), &n1, ct.data(), int(ct.size())) == 1 &&
            EVP_DecryptFinal_ex(c, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  // Padding is cut off by the lengths OpenSSL reports. A 5-byte secret arrives as 16 bytes: the
  // update holds the last block back and writes 0, the final step writes 5, and the result shrinks
  // to 5.
  out.Shrink(size_t(n1 + n2));
  return out;
}

// Shows the keyring's prompt and waits for its Completed signal, returning the object paths that
// the signal lists. The caller must still check that its item is among them.
Result<std::vector<std::string>> CompletePrompt(const runtime::Context& ctx, Bus& bus, const Deadline& d,
                                                const std::string& prompt) {
  const std::string rule = "type='signal',sender='org.freedesktop.secrets',path='" + prompt +
                           "',interface='org.freedesktop.Secret.Prompt',member='Completed'";
  DBusError err;
  dbus_error_init(&err);
  // The match is added before Prompt is called; otherwise a quick answer could be signalled before
  // anyone listens. Passing an error makes libdbus wait until the bus has accepted the rule.
  dbus_bus_add_match(bus.conn, rule.c_str(), &err);
  if (dbus_error_is_set(&err)) {
    dbus_error_free(&err);
    return Fail(CredentialError(kPromptUnavailable));
  }
  struct RemoveMatch {
    DBusConnection* c;
    std::string rule;
    // Runs on each return below. The null error means the removal is sent without waiting for an
    // answer.
    ~RemoveMatch() { dbus_bus_remove_match(c, rule.c_str(), nullptr); }
  } remove{bus.conn, rule};
  DBusMessage* call = dbus_message_new_method_call(kBus, prompt.c_str(), kPromptIface, "Prompt");
  const char* window = "";
  dbus_message_append_args(call, DBUS_TYPE_STRING, &window, DBUS_TYPE_INVALID);
  // This reply says just that the prompt was started. The user's answer comes later as a signal,
  // and one that arrives during the call stays queued for the loop.
  if (!Call(bus, d, call)) return Fail(CredentialError(kPromptFailed));
  for (;;) {
    // Cancellation and the deadline are looked at on each turn, and a turn waits at most 100 ms
    // for traffic, so a cancelled caller is answered soon.
    if (ctx.Done() || d.Passed()) {
      DBusMessage* dismiss = dbus_message_new_method_call(kBus, prompt.c_str(), kPromptIface, "Dismiss");
      // The main deadline may already have passed, so dismissing the prompt gets 2 seconds of its
      // own.
      Deadline two(2000);
      (void)Call(bus, two, dismiss);
      return Fail(CredentialError(kTimedOut));
    }
    if (!dbus_connection_read_write(bus.conn, 100)) return Fail(CredentialError(kConnectionClosed));
    while (DBusMessage* raw = dbus_connection_pop_message(bus.conn)) {
      Message m(raw);
      // The queue can also hold unrelated messages, such as the bus's own signals, so interface,
      // member and path must all match. Message releases the skipped ones too.
      if (!dbus_message_is_signal(raw, kPromptIface, "Completed") || dbus_message_get_path(raw) == nullptr ||
          prompt != dbus_message_get_path(raw)) {
        continue;
      }
      DBusMessageIter it;
      dbus_bool_t dismissed = false;
      if (!dbus_message_iter_init(raw, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_BOOLEAN) {
        return Fail(CredentialError(kInvalidPrompt));
      }
      dbus_message_iter_get_basic(&it, &dismissed);
      // Completed carries a boolean and then a variant. Both are checked for type before the
      // dismissal is acted on, so a malformed signal is reported as invalid rather than as a
      // cancelled prompt.
      if (!dbus_message_iter_next(&it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
        return Fail(CredentialError(kInvalidPrompt));
      }
      if (dismissed) return Fail(CredentialError(kDismissed));
      DBusMessageIter v;
      dbus_message_iter_recurse(&it, &v);
      std::vector<std::string> paths;
      if (!ReadPaths(&v, paths)) return Fail(CredentialError(kInvalidUnlock));
      return paths;
    }
  }
}

// Writes the attributes as a D-Bus dictionary of strings. Containers must be closed from the
// inside out: each entry before the next one opens, and the dictionary last.
void AppendAttributes(DBusMessageIter* it, const std::vector<std::pair<std::string, std::string>>& attrs) {
  DBusMessageIter dict;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &dict);
  for (const auto& [k, v] : attrs) {
    DBusMessageIter e;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
    const char* ks = k.c_str();
    const char* vs = v.c_str();
    dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &ks);
    dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &vs);
    dbus_message_iter_close_container(&dict, &e);
  }
  dbus_message_iter_close_container(it, &dict);
}

}  // namespace

// Succeeds when exactly one item matches the service and account. The context is checked on entry
// and while a prompt is open; the other calls are bounded by the deadline alone.
Result<SecretBytes> ReadSecretContext(const runtime::Context& ctx, std::string_view service_name,
                                      std::string_view account_name) {
  if (auto e = ctx.Err()) return Fail(*e);
  const Deadline d(kTotalMs);
  Bus bus;
  bus.conn = OpenSessionBus();
  if (bus.conn == nullptr) return Fail(CredentialError(kUnavailable));
  // A lost bus connection has to come back as an error here; with this setting on, libdbus would
  // end the whole process.
  dbus_connection_set_exit_on_disconnect(bus.conn, false);

  DhKey dh;
  Message opened;
  {
    DBusMessage* m = dbus_message_new_method_call(kBus, kServicePath, kServiceIface, "OpenSession");
    DBusMessageIter it, v;
    dbus_message_iter_init_append(m, &it);
    // libdbus takes the address of the string pointer, so the name needs a variable of its own.
    const char* alg = kSecretSessionAlgorithm.data();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &alg);
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "ay", &v);
    // For this algorithm the variant holds the client's public value as a byte array; the service
    // answers with its own value in the same form.
    AppendBytes(&v, dh.Public());
    dbus_message_iter_close_container(&it, &v);
    opened = Call(bus, d, m);
  }
  if (!opened || dbus_message_get_type(opened.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    return Fail(CredentialError(kUnavailable));
  }
  std::optional<SecretBytes> key;
  {
    DBusMessageIter it, v;
    std::vector<uint8_t> server_pub;
    if (!dbus_message_iter_init(opened.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
      return Fail(CredentialError(kUnavailable));
    }
    dbus_message_iter_recurse(&it, &v);
    if (!ReadBytes(&v, server_pub) || !dbus_message_iter_next(&it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_OBJECT_PATH) {
      return Fail(CredentialError(kUnavailable));
    }
    const char* path = nullptr;
    dbus_message_iter_get_basic(&it, &path);
    // The session path is stored before the key is derived, so the session is closed even if the
    // service's public value is refused.
    bus.session = path;
    key = dh.SessionKey(server_pub);
    if (!key) return Fail(CredentialError(kUnavailable));
  }

  const std::string service(service_name), account(account_name);
  std::vector<std::string> unlocked, locked;
  // The narrower search, with the "target" attribute, goes first. The second runs when the first
  // finds nothing, so items lacking that attribute are still found and both lists are empty when
  // it starts.
  for (const auto& attrs : {std::vector<std::pair<std::string, std::string>>{{"target", "default"},
                                                                            {"service", service},
                                                                            {"username", account}},
                            std::vector<std::pair<std::string, std::string>>{{"service", service},
                                                                            {"username", account}}}) {
    DBusMessage* m = dbus_message_new_method_call(kBus, kServicePath, kServiceIface, "SearchItems");
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    AppendAttributes(&it, attrs);
    Message r = Call(bus, d, m);
    DBusMessageIter rit;
    if (!r || dbus_message_get_type(r.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN || !dbus_message_iter_init(r.get(), &rit) ||
        !ReadPaths(&rit, unlocked) || !dbus_message_iter_next(&rit) || !ReadPaths(&rit, locked)) {
      return Fail(CredentialError(kLookupFailed));
    }
    if (!unlocked.empty() || !locked.empty()) break;
  }
  // Locked and unlocked matches count together: one of each makes 2 and is ambiguous, since
  // choosing the unlocked one could return the wrong secret.
  const size_t found = unlocked.size() + locked.size();
  if (found == 0) return Fail(CredentialError(kNotFound));
  if (found > 1) return Fail(CredentialError(kAmbiguous));
  std::string item = unlocked.empty() ? locked[0] : unlocked[0];

  if (unlocked.empty()) {
    DBusMessage* m = dbus_message_new_method_call(kBus, kServicePath, kServiceIface, "Unlock");
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "o", &arr);
    const char* ip = item.c_str();
    dbus_message_iter_append_basic(&arr, DBUS_TYPE_OBJECT_PATH, &ip);
    dbus_message_iter_close_container(&it, &arr);
    Message r = Call(bus, d, m);
    std::vector<std::string> now;
    DBusMessageIter rit;
    if (!r || dbus_message_get_type(r.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN || !dbus_message_iter_init(r.get(), &rit) ||
        !ReadPaths(&rit, now) || !dbus_message_iter_next(&rit) ||
        dbus_message_iter_get_arg_type(&rit) != DBUS_TYPE_OBJECT_PATH) {
      return Fail(CredentialError(kUnlockFailed));
    }
    const char* prompt = nullptr;
    dbus_message_iter_get_basic(&rit, &prompt);
    // The path "/" means that no prompt is needed, and the first list already names what was
    // unlocked. Any other path is a prompt object that must be run to finish the unlock.
    if (std::string_view(prompt) != "/") {
      auto more = CompletePrompt(ctx, bus, d, prompt);
      if (!more) return Fail(more.error());
      now.insert(now.end(), more->begin(), more->end());
    }
    // The item itself must be listed; a reply that succeeds without naming it leaves the secret
    // unreadable.
    if (std::find(now.begin(), now.end(), item) == now.end()) return Fail(CredentialError(kStillLocked));
  }

  // The session path tells the service which key to encrypt the secret with, so it must be the
  // session that `key` was derived for.
  DBusMessage* m = dbus_message_new_method_call(kBus, item.c_str(), "org.freedesktop.Secret.Item", "GetSecret");
  const char* sp = bus.session.c_str();
  dbus_message_append_args(m, DBUS_TYPE_OBJECT_PATH, &sp, DBUS_TYPE_INVALID);
  Message r = Call(bus, d, m);
  DBusMessageIter it, st;
  if (!r || dbus_message_get_type(r.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN || !dbus_message_iter_init(r.get(), &it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) {
    return Fail(CredentialError(kDenied));
  }
  dbus_message_iter_recurse(&it, &st);
  std::vector<uint8_t> iv, ct;
  // The struct starts with the session path, the IV and the ciphertext, read in that order; what
  // follows them is not used.
  if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_OBJECT_PATH || !dbus_message_iter_next(&st) ||
      !ReadBytes(&st, iv) || !dbus_message_iter_next(&st) || !ReadBytes(&st, ct)) {
    return Fail(CredentialError(kDenied));
  }
  auto plain = DecryptSecret(*key, iv, ct);
  // Wiped before the result is checked, so a failed decryption takes the same path.
  Wipe(ct);
  if (!plain) return Fail(CredentialError(kDenied));
  // An oversized value is reported as an unsupported source, not as a credential problem, because
  // the keyring did grant access.
  if (plain->size() > kMaxKeyringSecret) return Fail(kErrUnsupportedSource);
  return std::move(*plain);
}

}  // namespace kivo::v1migration
