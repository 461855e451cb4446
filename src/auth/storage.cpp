/*
 * Keeps one sign-in session on disk, encrypted with AES-256-GCM. A save turns the session into
 * JSON, encrypts it, wraps ciphertext and nonce as base64 in a small JSON object and replaces the
 * file in one step; a load goes the same way back. The key comes from the Secret Service keyring,
 * or from a hash of the machine's identity when the keyring cannot serve, and is cached once
 * resolved. Locks nest in one order: g_write_mu, g_resolve_mu, g_store_mu. A load resolves the key
 * before it reads, since the first resolution may rewrite the file.
 */
#include "auth/storage.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/build_config.hpp"
#include "auth/keyring_schema.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "murmur_base/text.hpp"

namespace murmurline::auth {
namespace log = core::log;
namespace jr = core::json_read;

std::string_view key_source_name(KeySource source) {
  return source == KeySource::Keyring ? "Keyring" : "LegacyFallback";
}

// ---- forms --------------------------------------------------------------------------------

std::string auth_session_json(const AuthSession& s) {
  // ordered_json keeps the order of insertion, where plain nlohmann::json would sort the keys. The
  // same text is encrypted into the file and returned by get_auth_session, so a change here alters
  // both.
  nlohmann::ordered_json j;
  j["access_token"] = s.access_token;
  j["expires_at"] = s.expires_at;
  j["user_id"] = s.user_id;
  j["session_id"] = s.session_id;
  // A field without a value is left out instead of written as null; the parser asks for the first
  // four alone.
  if (s.nickname) j["nickname"] = *s.nickname;
  if (s.email) j["email"] = *s.email;
  if (s.picture) j["picture"] = *s.picture;
  if (s.provider) j["provider"] = *s.provider;
  if (s.providers) j["providers"] = *s.providers;
  // The strings have to be valid UTF-8, or dump throws.
  return j.dump();
}

std::expected<AuthSession, std::string> parse_auth_session(std::string_view text) {
  // The case numbers in the callback and the required list {0, 1, 2, 3} are positions in this list
  // of names. Reordering the names means changing both.
  static const jr::RecordShape kShape{"struct AuthSession",
                                      {"access_token", "expires_at", "user_id", "session_id",
                                       "nickname", "email", "picture", "provider", "providers"},
                                      jr::UnknownFields::Skip,
                                      false};
  auto value = jr::parse(text);
  if (!value) return std::unexpected(value.error().text());
  AuthSession s;
  auto seen = jr::read_record(
      kShape, *value, [&](std::size_t f, const jr::Value& v) -> std::expected<void, jr::Error> {
        switch (f) {
          case 0:
            return jr::read(v, s.access_token);
          case 1:
            return jr::read(v, s.expires_at);
          case 2:
            return jr::read(v, s.user_id);
          case 3:
            return jr::read(v, s.session_id);
          case 4:
            return jr::read(v, s.nickname);
          case 5:
            return jr::read(v, s.email);
          case 6:
            return jr::read(v, s.picture);
          case 7:
            return jr::read(v, s.provider);
          default:
            return jr::read(v, s.providers);
        }
      });
  if (!seen) return std::unexpected(seen.error().text());
  if (auto r = jr::require(kShape, *value, *seen, {0, 1, 2, 3}); !r)
    return std::unexpected(r.error().text());
  return s;
}

std::string encrypted_session_file_text(const EncryptedSession& e) {
  // The layout is put together by hand, and dumping the two strings as JSON supplies their quotes
  // and escapes.
  return "{\n  \"ciphertext\": " + nlohmann::json(e.ciphertext).dump() +
         ",\n  \"nonce\": " + nlohmann::json(e.nonce).dump() + "\n}";
}

std::expected<EncryptedSession, std::string> parse_encrypted_session(std::string_view text) {
  static const jr::RecordShape kShape{
      "struct EncryptedSession", {"ciphertext", "nonce"}, jr::UnknownFields::Skip, false};
  auto value = jr::parse(text);
  if (!value) return std::unexpected(value.error().text());
  EncryptedSession e;
  auto seen = jr::read_record(kShape, *value, [&](std::size_t f, const jr::Value& v) {
    return f == 0 ? jr::read(v, e.ciphertext) : jr::read(v, e.nonce);
  });
  if (!seen) return std::unexpected(seen.error().text());
  if (auto r = jr::require(kShape, *value, *seen, {0, 1}); !r)
    return std::unexpected(r.error().text());
  return e;
}

// ---- crypto -------------------------------------------------------------------------------

namespace {
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
// The nonce has a field of its own in the file, while the tag is appended to the ciphertext.
// Another value for either makes existing session files unreadable.
constexpr std::size_t kNonceLen = 12, kTagLen = 16;

bool random_bytes(std::uint8_t* out, std::size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}
}  // namespace

std::expected<EncryptedSession, std::string> encrypt_session(const AuthSession& session,
                                                             const Key& key) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(std::string("Encryption failed: cipher context unavailable"));
  // A fresh random nonce per encryption: using one twice under the same key would break GCM's
  // secrecy and its protection against forgery.
  std::array<std::uint8_t, kNonceLen> nonce{};
  if (!random_bytes(nonce.data(), nonce.size()))
    return std::unexpected(std::string("Encryption failed: secure random source unavailable"));
  const std::string plain = auth_session_json(session);
  // One buffer takes ciphertext and tag. GCM output is as long as its input, so 300 bytes of JSON
  // need 316 bytes here and the tag begins at offset 300.
  std::string out(plain.size() + kTagLen, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order is OpenSSL's: choose the cipher, set the nonce length, and then pass key and nonce,
  // which are read at that length. The tag exists after the final step and is fetched last.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + plain.size()) != 1)
    return std::unexpected(std::string("Encryption failed: aead::Error"));
  return EncryptedSession{
      base64_encode(out),
      base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()))};
}

std::expected<AuthSession, std::string> decrypt_session(const EncryptedSession& e, const Key& key) {
  auto data = base64_decode(e.ciphertext);
  if (!data) return std::unexpected("Failed to decode ciphertext: " + data.error());
  auto nonce = base64_decode(e.nonce);
  if (!nonce) return std::unexpected("Failed to decode nonce: " + nonce.error());
  // OpenSSL reads kNonceLen bytes through the bare pointer, so a shorter nonce would be read past
  // its end.
  if (nonce->size() != kNonceLen)
    return std::unexpected(
        fmt::format("Decryption failed: nonce is {} bytes, expected {}", nonce->size(), kNonceLen));
  // The subtraction below is unsigned, and fewer than 16 bytes would wrap to a huge length.
  // Exactly 16 bytes pass and mean an empty plaintext.
  if (data->size() < kTagLen) return std::unexpected(std::string("Decryption failed: aead::Error"));
  const std::size_t body = data->size() - kTagLen;
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string plain(body, '\0');
  int len = 0, fin = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data->data());
  std::array<unsigned char, kTagLen> tag{};
  // The tag is the last 16 bytes. It is copied because the control call takes a pointer to
  // non-const data.
  std::memcpy(tag.data(), in + body, kTagLen);
  // The update step writes plaintext before anything is authenticated; the final step compares the
  // tag. `plain` must therefore not be used until the whole chain has passed. A wrong key and a
  // changed byte both end in the same error text.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in,
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) !=
          1)
    return std::unexpected(std::string("Decryption failed: aead::Error"));
  auto session = parse_auth_session(plain);
  if (!session) return std::unexpected("Failed to deserialize session: " + session.error());
  return session;
}

// ---- machine-derived key ------------------------------------------------------------------

namespace {
// A file that cannot be opened or read, or is not UTF-8, gives nullopt, which sends
// machine_identity on to its next candidate.
std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!core::valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::expected<std::string, std::string> machine_identity(
    const std::vector<std::filesystem::path>& id_files) {
  // The first usable file decides. It is trimmed so that its line end does not enter the key. A
  // different identity text gives a different key, and a session stored under the old one can then
  // no longer be decrypted, so the order of the sources has to stay as it is.
  for (const auto& f : id_files)
    if (auto text = read_text_file(f)) return std::string(murmur::base::trim_ascii(*text));
  // The buffer starts zeroed and its last byte is not offered to gethostname, so a truncated name
  // is still terminated.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0)
    return std::unexpected("Failed to get hostname: " + os_error_text(errno));
  // USER comes before USERNAME, and a variable that is not UTF-8 counts as unset. Host "box" and
  // user "ann" give "box-ann".
  std::string user = utf8_env("USER").value_or(utf8_env("USERNAME").value_or("unknown"));
  return fmt::format("{}-{}", core::lossy_utf8(host), user);
}

Key machine_key_for(std::string_view identity) {
  std::string material(identity);
  // The label is part of the derivation: another value changes the key just as another machine
  // would.
  material += MURMURLINE_LEGACY_KEY_LABEL;
  Key key{};
  // SHA-256 writes 32 bytes, the key length of AES-256.
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key.data());
  return key;
}

std::expected<Key, std::string> legacy_machine_key() {
  auto id = machine_identity({"/etc/machine-id", "/var/lib/dbus/machine-id"});
  if (!id) return std::unexpected(id.error());
  return machine_key_for(*id);
}

// ---- keyring ------------------------------------------------------------------------------

const SecretSchema* keyring_key_schema() {
  static const SecretSchema schema = {"com.brightfold.murmurline.AuthStorageKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

namespace {
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
// Takes ownership of `e`, which may be null, and frees it after the message has been copied into
// the result.
std::string take_error(GError* e, const char* fallback) {
  std::unique_ptr<GError, ErrorFree> owned(e);
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

// The process's connection to the Secret Service: set up by the first keyring request,
// never again (a failed set-up stays failed for the process).
std::atomic<bool> g_store_flag{false};
std::mutex g_store_mu;
SecretService* g_service = nullptr;
// Returned as long as g_service is null. A failed connection replaces it with the library's own
// message, which later callers then get too.
std::string g_store_error = "no credential store is set up";

std::expected<SecretService*, std::string> keyring_entry() {
  std::lock_guard lock(g_store_mu);
  bool expected = false;
  // The flag is set before the attempt, so a failure uses up the one try. The mutex is held during
  // the connection, so a second thread waits for the outcome and does not see an unfinished
  // set-up.
  if (g_store_flag.compare_exchange_strong(expected, true)) {
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) {
      g_store_error = take_error(err, "Secret Service unavailable");
      return std::unexpected(g_store_error);
    }
    g_service = service;  // kept for the life of the process
  }
  if (!g_service) return std::unexpected(g_store_error);
  return g_service;
}

GHashTable* key_attributes() {
  // Lookup and store have to pass the same attributes, or a stored key would not be found again.
  // The caller owns the returned table and has to unref it.
  return secret_attributes_build(keyring_key_schema(), "service", kKeyringService, "username",
                                 kKeyringUser, nullptr);
}
}  // namespace

// Has three outcomes: an error when the service could not be asked, an empty optional when it
// answered that there is no entry, and the raw bytes otherwise. resolve_locked creates a new key
// on the second alone, so a failure must not be reported as an empty answer. The length is left
// for the caller to check.
std::expected<std::optional<std::string>, std::string> keyring_read_key() {
  auto service = keyring_entry();
  if (!service) return std::unexpected("failed to open OS keyring entry: " + service.error());
  GHashTable* attrs = key_attributes();
  GError* err = nullptr;
  SecretValue* value =
      secret_service_lookup_sync(*service, keyring_key_schema(), attrs, nullptr, &err);
  g_hash_table_unref(attrs);
  // The lookup returns null both for a failure and for a missing entry, so `err` has to be looked
  // at first.
  if (err)
    return std::unexpected("failed to read key from OS keyring: " +
                           take_error(err, "lookup failed"));
  if (!value) return std::optional<std::string>{};
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  // Built with its length, because a random key may contain zero bytes.
  std::string bytes(data, len);
  // Wipes the library's buffer before the reference is dropped. The copy in `bytes` goes to
  // resolve_locked, which wipes it once the key is copied out.
  OPENSSL_cleanse(const_cast<gchar*>(data), len);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(bytes));
}

std::expected<void, std::string> store_key_in_keyring(const Key& key) {
  auto service = keyring_entry();
  if (!service) return std::unexpected("failed to open OS keyring entry: " + service.error());
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()), key.size(),
                                        "application/octet-stream");
  GHashTable* attrs = key_attributes();
  GError* err = nullptr;
  // An item with the same attributes in the default collection is replaced, not added beside the
  // old one.
  gboolean ok =
      secret_service_store_sync(*service, keyring_key_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                "Murmurline sign-in storage key", value, nullptr, &err);
  // Both are released before the result is tested, so the failing path does not leak them.
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  if (!ok)
    return std::unexpected("failed to write key to OS keyring: " + take_error(err, "store failed"));
  return {};
}

// ---- files --------------------------------------------------------------------------------

std::expected<std::filesystem::path, std::string> auth_session_path() {
  auto dir = core::paths::app_local_data_dir();
  if (!dir) return std::unexpected(std::string("Failed to get app data directory: unknown path"));
  std::error_code ec;
  // Asking for the path creates the directory as well, even from a presence check. A directory
  // that exists already is no error here.
  std::filesystem::create_directories(*dir, ec);
  if (ec)
    return std::unexpected("Failed to create app data directory: " + os_error_text(ec.value()));
  return *dir / "auth_session.json";
}

namespace {
// Uses lstat, so a symbolic link counts as present even when its target is missing. A failing
// lstat reads as absent.
bool exists_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The session file holds a bearer token: owner-only, and replaced whole (temp + fsync +
// rename) so a crash never leaves a truncated file behind.
// Each write has a temporary file of its own (created exclusively), so writers that overlap
// can never rename a mix of two sessions into place. The writer holds an exclusive lock on
// its temporary file until it is renamed, which tells the clean-up which ones are in flight.
constexpr std::size_t kTempSuffixBytes = 8;

std::string temp_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view data) {
  std::string tmp;
  int fd = -1;
  // A taken name (EEXIST) leads to another attempt with new random bytes; other errors end the
  // save at once.
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    std::uint8_t suffix[kTempSuffixBytes];
    if (!random_bytes(suffix, sizeof suffix))
      return std::unexpected(std::string("secure random source failed"));
    // The temporary file lies in the target's own directory, because a rename replaces its target
    // in one step only within a file system.
    tmp = (path.parent_path() / temp_prefix(path)).string();
    for (std::uint8_t b : suffix) tmp += fmt::format("{:02x}", b);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  if (fd < 0) return std::unexpected(os_error_text(EEXIST));
  (void)::flock(fd, LOCK_EX);  // a fresh file: nobody else holds it
  // The error number arrives as an argument, read before close and unlink can overwrite errno.
  auto fail = [&](int e) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(e));
  };
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may store less than it was given: if 400 of 700 bytes went out, the next round
    // starts at offset 400. A call interrupted before it wrote anything is repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data has to reach the disk before the rename, or a power loss could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // Renamed while still open and locked; closing after fsync has nothing left to report.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  ::close(fd);
  // Syncing the directory makes the rename itself durable. The new file is already in place by
  // now, so a failure here is not reported.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Removes the temporary files that saves killed before their rename left beside `path`
// (exactly ".<name>.tmp-" and 16 lower-case hex digits, regular files), except those a save
// still holds locked. The caller holds g_write_mu, so no save of this process is in flight.
std::size_t remove_stale_session_temps_at(const std::filesystem::path& path) {
  const std::string prefix = temp_prefix(path);
  std::size_t removed = 0;
  std::error_code ec;
  // The error-code forms keep the iterator from throwing: a directory that cannot be read, or a
  // step that fails, ends the loop with the count so far.
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view hex = std::string_view(name).substr(prefix.size());
    // write_private_file prints two hex digits for each random byte, hence twice kTempSuffixBytes.
    // Other files that merely share the prefix are passed over.
    if (hex.size() != 2 * kTempSuffixBytes ||
        hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      continue;
    // An entry with a fitting name could be something other than a file: O_NONBLOCK avoids waiting
    // on a FIFO, O_NOFOLLOW refuses a link and O_NOCTTY keeps a terminal from becoming the
    // controlling one. The type is then checked on the open descriptor.
    const int fd =
        ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    // The chain stops at the first refusal, so unlink is reached for a regular file whose lock was
    // free. LOCK_NB returns at once when a save in another process holds the lock. Closing the
    // descriptor releases ours.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(it->path().c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

std::expected<std::string, std::string> read_session_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The stream gives no reason of its own, so errno is used, with EIO in place of 0, whose text
  // would speak of success.
  if (!in) return std::unexpected(os_error_text(errno ? errno : EIO));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(os_error_text(EIO));
  std::string text = ss.str();
  if (!core::valid_utf8(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

struct Resolved {
  KeySource source;
  Key key;
};
std::mutex g_resolve_mu;
// Guarded by g_resolve_mu and filled by the first resolution that succeeds. The machine-derived
// key is cached like a keyring key, so a keyring that comes back later is not asked again in this
// process. A failed resolution is not stored, and the next call tries anew.
std::optional<Resolved> g_slot;

Key random_key(bool& ok) {
  Key k{};
  // When `ok` is false the returned key must not be used; callers test it before they store the
  // key.
  ok = random_bytes(k.data(), k.size());
  return k;
}

// A session under the machine-derived key, when the keyring holds no key yet.
std::optional<AuthSession> legacy_session(const std::filesystem::path& path) {
  // Each failure below means the same to the caller, that there is nothing to migrate, and the
  // file is left untouched.
  if (!exists_at(path)) return std::nullopt;
  auto text = read_session_text(path);
  if (!text) return std::nullopt;
  auto enc = parse_encrypted_session(*text);
  if (!enc) return std::nullopt;
  auto key = legacy_machine_key();
  if (!key) return std::nullopt;
  auto session = decrypt_session(*enc, *key);
  if (!session) return std::nullopt;
  return *session;
}

// The caller holds g_resolve_mu. A keyring that fails or returns a key of the wrong size leads to
// the machine-derived key, and a 32-byte entry is used as it is. When the keyring answers that it
// has no entry, a new key is stored there, and a session that the machine-derived key opens is
// rewritten under it.
std::expected<Resolved, std::string> resolve_locked() {
  auto path = auth_session_path();
  if (!path) return std::unexpected(path.error());

  auto fallback = [](const std::string& why) -> std::expected<Resolved, std::string> {
    log::warn(kStorageTarget,
              "OS keyring unavailable ({}); falling back to the legacy machine-derived key. "
              "At-rest protection for "
              "the auth token is reduced until an OS credential store (Secret Service, Keychain, "
              "or Credential "
              "Manager) becomes available.",
              why);
    auto key = legacy_machine_key();
    if (!key) return std::unexpected(key.error());
    return Resolved{KeySource::LegacyFallback, *key};
  };

  auto stored = keyring_read_key();
  if (!stored) return fallback(stored.error());
  if (*stored) {
    // An entry of another size is not overwritten here, so the next run will meet it again.
    if ((*stored)->size() != 32)
      return fallback(
          fmt::format("OS keyring returned a key of unexpected length ({} bytes, expected 32)",
                      (*stored)->size()));
    Key key{};
    std::memcpy(key.data(), (*stored)->data(), 32);
    OPENSSL_cleanse((*stored)->data(), (*stored)->size());
    return Resolved{KeySource::Keyring, key};
  }

  bool ok = false;
  if (auto legacy = legacy_session(*path)) {
    Key fresh = random_key(ok);
    if (!ok) return std::unexpected(std::string("secure random source unavailable"));
    // The key goes into the keyring before the file is rewritten. In the other order, a failed
    // store or a crash in between would leave a file whose key exists nowhere.
    if (auto w = store_key_in_keyring(fresh); !w) {
      log::warn(kStorageTarget,
                "Legacy session decrypted successfully but failed to persist a new keyring key, "
                "staying on the legacy "
                "scheme for now: {}",
                w.error());
      // The existing file was encrypted with this key, so staying on it keeps the session
      // readable.
      auto key = legacy_machine_key();
      if (!key) return std::unexpected(key.error());
      return Resolved{KeySource::LegacyFallback, *key};
    }
    auto enc = encrypt_session(*legacy, fresh);
    if (!enc) {
      log::warn(kStorageTarget,
                "Migrated key to the OS keyring but failed to re-encrypt the session with it: {}",
                enc.error());
    } else if (auto w = write_private_file(*path, encrypted_session_file_text(*enc)); !w) {
      log::warn(
          kStorageTarget,
          "Migrated key to the OS keyring but failed to write the re-encrypted session file: {}",
          w.error());
    } else {
      log::info(
          kStorageTarget,
          "Migrated auth session encryption from the legacy machine-derived key to the OS keyring");
    }
    return Resolved{KeySource::Keyring, fresh};
  }

  // Reached when there is no session file or the machine-derived key does not open it. Such a file
  // is not changed here.
  Key fresh = random_key(ok);
  if (!ok) return std::unexpected(std::string("secure random source unavailable"));
  if (auto w = store_key_in_keyring(fresh); !w) {
    log::warn(kStorageTarget,
              "OS keyring is available but failed to store a new key ({}); falling back to the "
              "legacy machine-derived "
              "key. At-rest protection for the auth token is reduced.",
              w.error());
    auto key = legacy_machine_key();
    if (!key) return std::unexpected(key.error());
    return Resolved{KeySource::LegacyFallback, *key};
  }
  return Resolved{KeySource::Keyring, fresh};
}
}  // namespace

std::expected<Key, std::string> resolve_auth_storage_key() {
  // Serialised: two first resolutions must not each write a different key to the keyring.
  std::lock_guard lock(g_resolve_mu);
  // Later calls end here and do not contact the keyring.
  if (g_slot) return g_slot->key;
  auto r = resolve_locked();
  if (!r) return std::unexpected(r.error());
  log::debug(kStorageTarget, "Resolved auth-storage encryption key from {}",
             key_source_name(r->source));
  g_slot = *r;
  return r->key;
}

std::optional<KeySource> resolved_key_source() {
  // Takes the same lock as the resolution, so it must not be called from inside it. It starts no
  // resolution: nullopt means that none has succeeded yet.
  std::lock_guard lock(g_resolve_mu);
  if (!g_slot) return std::nullopt;
  return g_slot->source;
}

// An empty optional covers a missing file, a key that could not be resolved and a session that
// does not decrypt. Errors are kept for the path, for reading the file and for parsing its outer
// JSON.
std::expected<std::optional<AuthSession>, std::string> load_auth_session() {
  auto path = auth_session_path();
  if (!path) return std::unexpected(path.error());
  // Tested before the key, so that without a session file the keyring is not contacted and no key
  // is created.
  if (!exists_at(*path)) {
    log::debug(kStorageTarget, "No auth session file found");
    return std::optional<AuthSession>{};
  }
  // The key first: its first resolution may move a legacy file to a new key, and the text
  // read must be the one that resolution left behind.
  auto key = resolve_auth_storage_key();
  auto text = read_session_text(*path);
  if (!text) return std::unexpected("Failed to read session file: " + text.error());
  auto enc = parse_encrypted_session(*text);
  if (!enc) return std::unexpected("Failed to parse encrypted session: " + enc.error());
  // A failed key resolution is turned into a failed decryption, so both take the path below. The
  // test of `key` there keeps the file in the first case.
  auto session = key ? decrypt_session(*enc, *key)
                     : std::expected<AuthSession, std::string>(std::unexpected(key.error()));
  if (!session) {
    log::warn(kStorageTarget, "Failed to decrypt session (may be corrupted or wrong device): {}",
              session.error());
    // Only a keyring key proves the file unreadable for good. Under the machine-derived
    // stand-in (a keyring that is down for now) the file is kept for a later run.
    if (key && resolved_key_source() == KeySource::Keyring) {
      std::error_code ec;
      // The error is ignored: a file that could not be removed is tried again by the next load.
      std::filesystem::remove(*path, ec);
    }
    return std::optional<AuthSession>{};
  }
  log::debug(kStorageTarget, "Auth session retrieved successfully");
  return std::optional<AuthSession>(std::move(*session));
}

// Stores are serialised: a token refresh racing a sign-in writes one whole session after
// the other.
std::mutex g_write_mu;

std::expected<std::filesystem::path, std::string> write_auth_session(const AuthSession& session) {
  // Held from the key to the rename, so files land in the order in which the writers got the lock.
  // Key resolution takes g_resolve_mu inside it, so code holding that mutex must not call this.
  std::lock_guard lock(g_write_mu);
  auto key = resolve_auth_storage_key();
  if (!key) return std::unexpected(key.error());
  // Encryption comes before the file is touched, so a failure here leaves the previous session in
  // place.
  auto enc = encrypt_session(session, *key);
  if (!enc) return std::unexpected(enc.error());
  auto path = auth_session_path();
  if (!path) return std::unexpected(path.error());
  if (auto w = write_private_file(*path, encrypted_session_file_text(*enc)); !w)
    return std::unexpected("Failed to write session file: " + w.error());
  return *path;
}

std::size_t remove_stale_session_temps() {
  auto path = auth_session_path();
  if (!path) return 0;
  // Meets the condition that remove_stale_session_temps_at sets. The mutex is not recursive, so
  // this must not be called from within write_auth_session.
  std::lock_guard lock(g_write_mu);
  const std::size_t removed = remove_stale_session_temps_at(*path);
  if (removed > 0)
    log::info(kStorageTarget, "Removed {} temporary session file(s) left by an interrupted save",
              removed);
  return removed;
}

std::expected<void, std::string> save_auth_session(const AuthSession& session) {
  // Does the same write as the page command, for callers that have no use for the path.
  auto path = write_auth_session(session);
  if (!path) return std::unexpected(path.error());
  log::debug(kStorageTarget, "Auth session updated at {}", path->string());
  return {};
}

}  // namespace murmurline::auth
