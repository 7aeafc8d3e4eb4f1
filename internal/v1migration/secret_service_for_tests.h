// A Secret Service for tests: items held in memory and served on a thread
// of its own over a private session bus (a dbus-daemon of the test
// program's own), speaking the encrypted session the keyring client asks
// for. Used by the keyring client's tests and by process tests that import
// an earlier profile unlocked from the keyring.
//
// Thread-safety: a FakeSecretService serves on its own thread; its
// accessors may be called from the test's thread.
#pragma once

#include <dbus/dbus.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/v1migration/keyring.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration::testing {

// Answers a keyring client's D-Bus calls from a list of items. PrivateBus forks a daemon and reads
// its address from a pipe; FakeSecretService connects to an address, claims the service name and
// passes method calls from Serve to Handle. OpenSession has to come before GetSecret, because it
// chooses plain or encrypted transfer and leaves the key GetSecret encrypts with. Unlock or a
// completed Prompt clears an item's locked flag in place, and a later SearchItems reports the
// change. Once the thread runs, the items and session state are its own; the stop flag, the prompt
// count and the mutex-guarded algorithm list are what it shares with the test.
struct FakeItem {
  std::map<std::string, std::string> attrs;
  std::vector<uint8_t> secret;
  bool locked = false;
  bool prompt = false;     // unlocking needs a prompt
  bool dismiss = false;    // the prompt is dismissed
};

// A Secret Service with items in memory, serving on its own thread.
class FakeSecretService {
 public:
  // Any failed step returns early with ok() false and no thread started, so a test should check
  // ok() before it relies on the service.
  FakeSecretService(const std::string& address, std::vector<FakeItem> items) : items_(std::move(items)) {
    conn_ = dbus_connection_open_private(address.c_str(), nullptr);
    if (conn_ == nullptr || !dbus_bus_register(conn_, nullptr)) return;
    // Without queueing, a name already owned on this bus makes the request fail at once instead of
    // leaving this service waiting behind the owner.
    if (dbus_bus_request_name(conn_, "org.freedesktop.secrets", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      return;
    }
    ok_ = true;
    // Started last, so the thread sees the connection and the items fully set up.
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread uses the connection until it is joined, so closing comes after the join. A private
  // connection must be closed explicitly before its last reference is dropped.
  ~FakeSecretService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (conn_ != nullptr) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
  }
  bool ok() const { return ok_; }
  // Returns a copy made under the lock, since the serving thread may append while the test looks
  // at the list.
  std::vector<std::string> algorithms() {
    base::MutexLock l(mu_);
    return algorithms_;
  }
  int prompts() const { return prompts_; }

 private:
  // Paths count from one: item 0 is ".../login/1". GetSecret subtracts the one again.
  static std::string ItemPath(size_t i) { return "/org/freedesktop/secrets/collection/login/" + std::to_string(i + 1); }

  void Serve() {
    // The 50 ms timeout bounds how long an idle loop takes to notice stop_. The call returns false
    // once the bus disconnects, which also ends the thread.
    while (!stop_ && dbus_connection_read_write(conn_, 50)) {
      while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
        if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) Handle(m);
        dbus_message_unref(m);
      }
    }
  }

  // Consumes the caller's reference, so the message must not be used afterwards. Signals go out
  // through here too.
  void Reply(DBusMessage* r) {
    dbus_connection_send(conn_, r, nullptr);
    dbus_connection_flush(conn_);
    dbus_message_unref(r);
  }
  // The element type is given when the array is opened, so an empty list still yields a well-typed
  // empty array.
  static void AppendPaths(DBusMessageIter* it, const std::vector<std::string>& paths) {
    DBusMessageIter arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "o", &arr);
    for (const auto& p : paths) {
      const char* s = p.c_str();
      dbus_message_iter_append_basic(&arr, DBUS_TYPE_OBJECT_PATH, &s);
    }
    dbus_message_iter_close_container(it, &arr);
  }
  static void AppendBytes(DBusMessageIter* it, const std::vector<uint8_t>& b) {
    DBusMessageIter arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &arr);
    const uint8_t* p = b.data();
    dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p, int(b.size()));
    dbus_message_iter_close_container(it, &arr);
  }

  // Dispatches on the member name alone; the object path matters just to Prompt and GetSecret,
  // which take an index from it. Runs on the serving thread, so items_, plain_ and key_ need no
  // lock.
  void Handle(DBusMessage* m) {
    const std::string member = dbus_message_get_member(m);
    const std::string path = dbus_message_get_path(m);
    DBusMessage* r = dbus_message_new_method_return(m);
    DBusMessageIter out;
    dbus_message_iter_init_append(r, &out);
    DBusMessageIter in;
    bool has_args = dbus_message_iter_init(m, &in);
    if (member == "OpenSession") {
      const char* alg = nullptr;
      dbus_message_iter_get_basic(&in, &alg);
      {
        base::MutexLock l(mu_);
        algorithms_.push_back(alg);
      }
      dbus_message_iter_next(&in);
      DBusMessageIter v, arr;
      dbus_message_iter_recurse(&in, &v);
      std::vector<uint8_t> server_pub;
      if (std::string_view(alg) == kSecretSessionAlgorithm) {
        dbus_message_iter_recurse(&v, &arr);
        const uint8_t* p = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&arr, &p, &n);
        // Stores the session key in key_ as a side effect and returns the public value the client
        // needs to derive the same key.
        server_pub = Dh(std::vector<uint8_t>(p, p + n));
      }
      // Set anew by each OpenSession, so the latest session decides how GetSecret answers.
      plain_ = std::string_view(alg) == "plain";
      DBusMessageIter ov;
      dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, plain_ ? "s" : "ay", &ov);
      if (plain_) {
        const char* empty = "";
        dbus_message_iter_append_basic(&ov, DBUS_TYPE_STRING, &empty);
      } else {
        AppendBytes(&ov, server_pub);
      }
      dbus_message_iter_close_container(&out, &ov);
      const char* sp = "/org/freedesktop/secrets/session/1";
      dbus_message_iter_append_basic(&out, DBUS_TYPE_OBJECT_PATH, &sp);
    } else if (member == "SearchItems") {
      std::map<std::string, std::string> want;
      DBusMessageIter dict;
      dbus_message_iter_recurse(&in, &dict);
      while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter e;
        dbus_message_iter_recurse(&dict, &e);
        const char *k = nullptr, *v = nullptr;
        dbus_message_iter_get_basic(&e, &k);
        dbus_message_iter_next(&e);
        dbus_message_iter_get_basic(&e, &v);
        want[k] = v;
        dbus_message_iter_next(&dict);
      }
      std::vector<std::string> unlocked, locked;
      for (size_t i = 0; i < items_.size(); ++i) {
        // Starts true and falls on the first attribute that is absent or different. A request with
        // no attributes therefore matches every item.
        bool match = true;
        for (const auto& [k, v] : want) match = match && items_[i].attrs.count(k) && items_[i].attrs.at(k) == v;
        // An item matches when it holds every attribute asked for.
        if (match && items_[i].attrs.size() >= want.size()) (items_[i].locked ? locked : unlocked).push_back(ItemPath(i));
      }
      // Two arrays in fixed order, unlocked then locked; the client tells them apart by position
      // alone.
      AppendPaths(&out, unlocked);
      AppendPaths(&out, locked);
    } else if (member == "Unlock") {
      std::vector<std::string> asked, done;
      DBusMessageIter arr;
      dbus_message_iter_recurse(&in, &arr);
      while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_OBJECT_PATH) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&arr, &s);
        asked.emplace_back(s);
        dbus_message_iter_next(&arr);
      }
      // The path "/" tells the client that no prompt is needed.
      std::string prompt = "/";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (std::find(asked.begin(), asked.end(), ItemPath(i)) == asked.end()) continue;
        if (items_[i].prompt) {
          // Carries the zero-based item index, unlike ItemPath: item 0 gets ".../prompt/0". The
          // item stays locked and out of the done list until Prompt completes.
          prompt = "/org/freedesktop/secrets/prompt/" + std::to_string(i);
        } else {
          items_[i].locked = false;
          done.push_back(ItemPath(i));
        }
      }
      AppendPaths(&out, done);
      const char* pp = prompt.c_str();
      dbus_message_iter_append_basic(&out, DBUS_TYPE_OBJECT_PATH, &pp);
    } else if (member == "Prompt") {
      ++prompts_;
      size_t i = std::stoul(path.substr(path.rfind('/') + 1));
      Reply(r);
      // Another prompt's signal first: the client must wait on.
      for (const std::string& p : {std::string("/org/freedesktop/secrets/prompt/99"), path}) {
        DBusMessage* sig = dbus_message_new_signal(p.c_str(), "org.freedesktop.Secret.Prompt", "Completed");
        DBusMessageIter s, v;
        dbus_message_iter_init_append(sig, &s);
        // D-Bus booleans are read as 32-bit values through the pointer, so a C++ bool would be too
        // small here.
        dbus_bool_t dismissed = items_[i].dismiss;
        dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &dismissed);
        dbus_message_iter_open_container(&s, DBUS_TYPE_VARIANT, "ao", &v);
        // Unlocked before its signal is sent, so a client that reacts to the signal finds the item
        // already open.
        if (!items_[i].dismiss && p == path) items_[i].locked = false;
        AppendPaths(&v, items_[i].dismiss || p != path ? std::vector<std::string>{} : std::vector<std::string>{ItemPath(i)});
        dbus_message_iter_close_container(&s, &v);
        Reply(sig);
      }
      // r was sent and released above, so falling through to the final Reply would use a freed
      // reference.
      return;
    } else if (member == "GetSecret") {
      size_t i = std::stoul(path.substr(path.rfind('/') + 1)) - 1;
      // Sixteen bytes is the AES block size, which CBC requires of its initialization vector.
      std::vector<uint8_t> iv(16, 0), value = items_[i].secret;
      if (!plain_) {
        for (auto& c : iv) c = uint8_t(rand());
        value = Encrypt(iv, items_[i].secret);
      }
      DBusMessageIter st;
      dbus_message_iter_open_container(&out, DBUS_TYPE_STRUCT, nullptr, &st);
      const char* sp = "/org/freedesktop/secrets/session/1";
      dbus_message_iter_append_basic(&st, DBUS_TYPE_OBJECT_PATH, &sp);
      // The client needs the vector to decrypt, so it travels beside the value; a plain session
      // sends an empty array.
      AppendBytes(&st, plain_ ? std::vector<uint8_t>{} : iv);
      AppendBytes(&st, value);
      const char* ctype = "text/plain";
      dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &ctype);
      dbus_message_iter_close_container(&out, &st);
    }
    (void)has_args;
    Reply(r);
  }

  // Raises the client's public value to a fresh private exponent, giving the shared secret, and
  // keeps the first 16 derived bytes as the AES-128 key. A later call replaces the key.
  std::vector<uint8_t> Dh(const std::vector<uint8_t>& client_pub) {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
                  "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
                  "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
    BN_CTX* bn = BN_CTX_new();
    BIGNUM *priv = BN_new(), *pub = BN_new(), *g = BN_new(), *peer = BN_bin2bn(client_pub.data(), int(client_pub.size()), nullptr),
           *shared = BN_new();
    BN_set_word(g, 2);
    BN_rand_range(priv, p);
    BN_mod_exp(pub, g, priv, p, bn);
    BN_mod_exp(shared, peer, priv, p, bn);
    std::vector<uint8_t> s(128), out(128);
    // Padded to the prime's full length, 256 hex digits or 128 bytes. A secret with a leading zero
    // byte would otherwise shrink to 127 bytes and derive another key than a client that pads.
    BN_bn2binpad(shared, s.data(), 128);
    BN_bn2binpad(pub, out.data(), 128);
    SecretBytes okm = Derive(s, {}, {});
    key_.assign(okm.span().begin(), okm.span().begin() + 16);
    for (BIGNUM* b : {p, priv, pub, g, peer, shared}) BN_free(b);
    BN_CTX_free(bn);
    return out;
  }
  std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& iv, const std::vector<uint8_t>& plain) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // CBC padding adds 1 to 16 bytes: 20 bytes become 32, and 16 also become 32. The spare block
    // covers the worst case and the final resize trims the rest.
    std::vector<uint8_t> out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key_.data(), iv.data());
    EVP_EncryptUpdate(c, out.data(), &n1, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(c, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    out.resize(size_t(n1 + n2));
    return out;
  }

  DBusConnection* conn_ = nullptr;
  std::vector<FakeItem> items_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> prompts_{0};
  bool ok_ = false;
  bool plain_ = false;
  std::vector<uint8_t> key_;
  base::Mutex mu_;
  std::vector<std::string> algorithms_ GUARDED_BY(mu_);
};

// A dbus-daemon of the test's own. The default one lives as long as the test
// program and its address becomes the session bus; one given an address to
// listen on ends with the object and leaves the environment alone.
class PrivateBus {
 public:
  PrivateBus() : PrivateBus(std::string()) {}
  explicit PrivateBus(std::string listen) : scoped_(!listen.empty()) {
    // Without a dbus-daemon the object stays empty: pid() is -1 and address() is blank.
    if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) return;
    const std::string address = "--address=" + listen;  // built before the fork: the child only execs
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test program however it ends (a sanitizer's abort
      // skips the exit hook below), so it never outlives it holding the
      // program's output open.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      if (scoped_) {
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                 address.c_str(), nullptr);
      } else {
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr);
      }
      ::_exit(127);
    }
    ::close(fds[1]);
    // Blocks until the daemon prints its address line, so it is known to be listening afterwards.
    // If the exec fails, the child's exit closes the pipe and the read ends with an empty address;
    // that needs the parent's own write end closed first.
    char buf[512] = {};
    size_t n = 0;
    while (n < sizeof buf - 1) {
      ssize_t r = ::read(fds[0], buf + n, 1);
      if (r <= 0 || buf[n] == '\n') break;
      ++n;
    }
    ::close(fds[0]);
    address_.assign(buf, n);
    if (scoped_) return;
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // atexit takes a plain function pointer, so the lambda cannot capture; a static carries the
    // pid to it.
    static pid_t daemon_pid = pid_;
    std::atexit([] {
      ::kill(daemon_pid, SIGTERM);
      ::waitpid(daemon_pid, nullptr, 0);
    });
  }
  // The default one is kept for the life of the test program; its daemon is
  // told to end by the exit hook above.
  ~PrivateBus() {
    // The pid check matters because kill with 0 or -1 signals a whole group of processes.
    if (!scoped_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would make two destructors signal and reap the same pid.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }

 private:
  bool scoped_ = false;
  pid_t pid_ = -1;
  std::string address_;
};

// One bus for the whole test program, the session bus of all its tests.
inline PrivateBus& TheBus() {
  // Created on first use and deliberately never deleted, so no static destruction order can end it
  // before its users.
  static PrivateBus* bus = new PrivateBus;
  return *bus;
}

}  // namespace kivo::v1migration::testing
