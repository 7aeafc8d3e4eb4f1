// The independent implementation of the relay formats the cross checks
// compare with: written from the format description alone, in Python on
// the `cryptography` package (AES-GCM, HKDF, X25519, Ed25519), with the
// Edwards-to-Montgomery map done in plain integer arithmetic.
#include "internal/relaycrypto/relaycrypto_testutil_test.h"

#include <unistd.h>

namespace kivo::relaycrypto::testutil {
namespace {

// The script reads the JSON file named by its first argument, runs each entry of "cases" through
// the function its "op" names, and prints one result per case in the same order. An unknown op or
// an uncaught exception ends Python with a non-zero status, which RunReference reports as a test
// failure. Refusals that open_ and owner expect are ordinary answers with 'ok' false. L puts a
// two-byte big-endian length before a field, so L('ab') is 00 02 61 62 and neighbouring fields
// cannot run into each other. The last byte of a chunk's AAD is 1 for the final chunk alone.
constexpr char kScript[] = R"PY(
import sys, json, hashlib, base64
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.exceptions import InvalidSignature, InvalidTag

def lbl(s): return s.encode() + b'\0'
DEVICE = lbl('kivo-device-id-v1'); ENV_SIG = lbl('kivo-relay-envelope-sig-v1'); AUTH = lbl('kivo-relay-auth-v1')
BODY = lbl('kivo-relay-envelope-v1'); ENV_AAD = lbl('kivo-relay-envelope-aad-v1')
WRAP_SALT = lbl('kivo-relay-wrap-salt-v1'); WRAP_KEY = lbl('kivo-relay-wrap-key-v1'); WRAP_NONCE = lbl('kivo-relay-wrap-nonce-v1')
CH_SALT = lbl('kivo-relay-chunk-salt-v1'); CH_KEY = lbl('kivo-relay-chunk-key-v1'); CH_NONCE = lbl('kivo-relay-chunk-nonce-v1')
CH_AAD = lbl('kivo-relay-chunk-aad-v1'); MAILBOX = lbl('kivo-relay-mailbox-v1')
P = 2**255 - 19

def b64(b): return base64.urlsafe_b64encode(b).rstrip(b'=').decode()
def unb64(s): return base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))
def sha(b): return hashlib.sha256(b).digest()
def L(x):
    if isinstance(x, str): x = x.encode()
    return len(x).to_bytes(2, 'big') + x
def u32(v): return (v & 0xffffffff).to_bytes(4, 'big')
def u64(v): return (v & 0xffffffffffffffff).to_bytes(8, 'big')
def hkdf(ikm, salt, info, n): return HKDF(hashes.SHA256(), n, salt, info).derive(ikm)
def raw(pub): return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
def device_id(pub): return base64.b32encode(sha(DEVICE + pub)[:16]).decode().rstrip('=').lower()
def ed_to_x(pub):
    y = int.from_bytes(pub, 'little') & ((1 << 255) - 1)
    return ((1 + y) * pow((1 - y) % P, P - 2, P) % P).to_bytes(32, 'little')
def relay_x_priv(seed): return X25519PrivateKey.from_private_bytes(hashlib.sha512(seed).digest()[:32])

def chunk_cipher(cek, tid, sid, rid, n):
    salt = sha(CH_SALT + L(tid))
    key = hkdf(cek, salt, CH_KEY, 32); prefix = hkdf(cek, salt, CH_NONCE, 8)
    def na(i):
        return prefix + u32(i), CH_AAD + L(tid) + L(sid) + L(rid) + u32(i) + u32(n) + bytes([1 if i == n - 1 else 0])
    return AESGCM(key), na

def body(origin, e, eph, hashes_raw):
    return (BODY + L(origin) + bytes([1]) + L(e['transfer_id']) + L(e['sender_id']) + L(e['recipient_id']) +
            u64(e['created_ms']) + u64(e['expires_ms']) + u32(e['chunk_size']) + u32(e['total_chunks']) +
            u64(e['total_ciphertext_bytes']) + eph + sha(b''.join(hashes_raw)))

def wrap_params(origin, sid, rid, tid, shared, eph, rx):
    salt = sha(WRAP_SALT + L(origin) + L(sid) + L(rid) + L(tid))
    return hkdf(shared, salt, WRAP_KEY + eph + rx, 32), hkdf(shared, salt, WRAP_NONCE + eph + rx, 12)

def seal(c):
    sender = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(c['sender_seed']))
    rpub = raw(Ed25519PrivateKey.from_private_bytes(bytes.fromhex(c['recipient_seed'])).public_key())
    sid, rid = device_id(raw(sender.public_key())), device_id(rpub)
    cek = bytes.fromhex(c['cek']); plains = [bytes.fromhex(p) for p in c['chunks']]; n = len(plains)
    aead, na = chunk_cipher(cek, c['transfer_id'], sid, rid, n)
    cts = []
    for i, p in enumerate(plains):
        nonce, aad = na(i); cts.append(aead.encrypt(nonce, p, aad))
    eph_priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(c['eph_priv']))
    eph = raw(eph_priv.public_key()); rx = ed_to_x(rpub)
    shared = eph_priv.exchange(X25519PublicKey.from_public_bytes(rx))
    e = {'v': 1, 'transfer_id': c['transfer_id'], 'sender_id': sid, 'recipient_id': rid,
         'created_ms': c['created_ms'], 'expires_ms': c['expires_ms'], 'chunk_size': c['chunk_size'],
         'total_chunks': n, 'total_ciphertext_bytes': sum(len(x) for x in cts), 'eph_pub': b64(eph)}
    hs = [sha(x) for x in cts]
    bd = body(c['origin'], e, eph, hs)
    k, nonce = wrap_params(c['origin'], sid, rid, c['transfer_id'], shared, eph, rx)
    wrapped = AESGCM(k).encrypt(nonce, cek, sha(ENV_AAD + bd))
    e['wrapped_cek'] = b64(wrapped); e['chunk_hashes'] = [b64(h) for h in hs]
    e['sig'] = b64(sender.sign(ENV_SIG + bd + wrapped))
    return {'envelope': e, 'chunks': [x.hex() for x in cts]}

def open_(c):
    e = c['envelope']; seed = bytes.fromhex(c['recipient_seed'])
    spub = bytes.fromhex(c['sender_pub'])
    eph = unb64(e['eph_pub']); wrapped = unb64(e['wrapped_cek']); hs = [unb64(h) for h in e['chunk_hashes']]
    bd = body(c['origin'], e, eph, hs)
    try:
        Ed25519PublicKey.from_public_bytes(spub).verify(unb64(e['sig']), ENV_SIG + bd + wrapped)
    except InvalidSignature:
        return {'ok': False, 'why': 'signature'}
    xp = relay_x_priv(seed); rx = raw(xp.public_key())
    shared = xp.exchange(X25519PublicKey.from_public_bytes(eph))
    k, nonce = wrap_params(c['origin'], e['sender_id'], e['recipient_id'], e['transfer_id'], shared, eph, rx)
    try:
        cek = AESGCM(k).decrypt(nonce, wrapped, sha(ENV_AAD + bd))
    except InvalidTag:
        return {'ok': False, 'why': 'wrap'}
    aead, na = chunk_cipher(cek, e['transfer_id'], e['sender_id'], e['recipient_id'], e['total_chunks'])
    plains = []
    for i, ct in enumerate(bytes.fromhex(x) for x in c['chunks']):
        if sha(ct) != hs[i]: return {'ok': False, 'why': 'hash'}
        nonce, aad = na(i)
        try: plains.append(aead.decrypt(nonce, ct, aad).hex())
        except InvalidTag: return {'ok': False, 'why': 'chunk'}
    return {'ok': True, 'cek': cek.hex(), 'chunks': plains, 'recipient_x': rx.hex(),
            'recipient_x_from_ed': ed_to_x(raw(Ed25519PrivateKey.from_private_bytes(seed).public_key())).hex()}

def owner(c):
    pub = unb64(c['public_key'])
    payload = (L(c['origin']) + L(c['method'].strip().upper()) + L(c['path']) + L(c['timestamp']) + L(c['nonce']) +
               sha(bytes.fromhex(c['body'])))
    try:
        Ed25519PublicKey.from_public_bytes(pub).verify(unb64(c['signature']), AUTH + payload)
        ok = True
    except InvalidSignature:
        ok = False
    return {'ok': ok, 'payload': payload.hex()}

def mailbox(c):
    d = sha(MAILBOX + L(c['origin']) + bytes.fromhex(c['public_key']))[:20]
    return {'mailbox_id': base64.b32encode(d).decode().rstrip('=').lower()}

def to_x(c): return {'u': [ed_to_x(bytes.fromhex(k)).hex() for k in c['keys']]}

OPS = {'seal': seal, 'open': open_, 'owner': owner, 'mailbox': mailbox, 'to_x': to_x}
doc = json.load(open(sys.argv[1]))
json.dump({'results': [OPS[c['op']](c) for c in doc['cases']]}, sys.stdout)
)PY";

// Only builds a name; no file is created, and the caller adds the extension. The process id keeps
// test processes that run side by side apart, and the stem separates the files of one run. With
// /tmp as the temporary directory, process 4242 and a drawn number of 99, the stem "relay-in"
// gives "/tmp/relay-in-4242-99".
std::string TempPath(const char* stem) {
  return (std::filesystem::temp_directory_path() /
          (std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand())))
      .string();
}

}  // namespace

// Starting Python is slow compared with a lookup, so the probe runs on the first call and its
// outcome is kept for the life of the process. Installing the package while the tests run
// therefore changes nothing.
std::optional<std::string> PythonUnavailable() {
  // Initialisation of a local static is thread-safe, so tests that call this at the same time
  // still start a single probe.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    // Importing a module of the package covers both needs at once: a missing python3 and a missing
    // package each give a non-zero status. All output is discarded because a failed import is an
    // expected outcome here, not an error to show.
    int rc = std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1");
    if (rc != 0) return "python3 with the cryptography package is not installed (scripts/setup.sh installs it)";
    return std::nullopt;
  }();
  return reason;
}

// Hands the cases to a new Python process through files and blocks until it ends. The result is
// null when the script fails and a discarded value when its output is not JSON, so callers should
// check for the "results" member before they index into it.
nlohmann::json RunReference(const nlohmann::json& input) {
  std::string script = TempPath("relay-ref") + ".py", in = TempPath("relay-in") + ".json",
              out = TempPath("relay-out") + ".json";
  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file. A named stream would stay open until the function returns, and Python could
  // then read a truncated script. The input file on the next line relies on the same rule.
  std::ofstream(script) << kScript;
  std::ofstream(in) << input.dump();
  // Only standard output goes to the file. Standard error stays that of the test process, so a
  // Python traceback shows up in the test log next to the failure.
  int rc = std::system(("python3 " + script + " " + in + " > " + out).c_str());
  std::stringstream text;
  // The answer has to be copied into memory here, before the file is removed below.
  text << std::ifstream(out).rdbuf();
  // The files go before the status is looked at, so a failed run leaves none of them behind.
  std::filesystem::remove(script);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one. The failure is recorded and the next line leaves with null.
  EXPECT_EQ(rc, 0) << "reference script failed";
  if (rc != 0) return {};
  // The last argument turns exceptions off: malformed output gives a value for which
  // is_discarded() is true instead of throwing through the test.
  return nlohmann::json::parse(text.str(), nullptr, false);
}

}  // namespace kivo::relaycrypto::testutil
