#pragma once
// The signed-in account's session, kept encrypted on disk.
//
// auth_session.json (in the application data directory) holds an EncryptedSession: base64 of
// AES-256-GCM ciphertext+tag of the AuthSession's compact JSON form, and base64 of the 12-byte
// nonce. The 32-byte key lives in the desktop keyring (Secret Service, service
// "com.brightfold.murmurline", user "auth-storage-key"); when the keyring cannot be used the
// machine-derived key stands in, with a warning. A session written under the machine-derived
// key moves to a fresh keyring key the first time the keyring works and holds none.
//
// Log records (target murmurline_lib::auth::storage) carry paths, the key source and error
// texts, never the session or the key.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmur_base/base64.hpp"
#include "murmur_base/text.hpp"

namespace murmurline::auth {

inline constexpr const char* kStorageTarget = "murmurline_lib::auth::storage";
inline constexpr const char* kKeyringService = "com.brightfold.murmurline";
inline constexpr const char* kKeyringUser = "auth-storage-key";

using Key = std::array<std::uint8_t, 32>;

struct AuthSession {
  std::string access_token;
  std::string expires_at;
  std::string user_id;
  std::string session_id;
  std::optional<std::string> nickname;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> provider;
  std::optional<std::vector<std::string>> providers;
  bool operator==(const AuthSession&) const = default;
};

struct EncryptedSession {
  std::string ciphertext;
  std::string nonce;
};

enum class KeySource { Keyring, LegacyFallback };
std::string_view key_source_name(KeySource source);

// ---- forms --------------------------------------------------------------------------------

// Compact JSON, keys in declaration order, optional keys without a value left out.
std::string auth_session_json(const AuthSession& session);
// Strict: required keys present, no repeated key, unknown keys ignored, null = no value.
std::expected<AuthSession, std::string> parse_auth_session(std::string_view text);
// The four-line file form (two-space indent, no final line feed).
std::string encrypted_session_file_text(const EncryptedSession& e);
std::expected<EncryptedSession, std::string> parse_encrypted_session(std::string_view text);

// The stored forms use base64 with padding, read back strictly (exact padding, zero trailing
// bits, no white space).
using murmur::base::base64_decode;
using murmur::base::base64_encode;

// ---- crypto -------------------------------------------------------------------------------

std::expected<EncryptedSession, std::string> encrypt_session(const AuthSession& session,
                                                             const Key& key);
std::expected<AuthSession, std::string> decrypt_session(const EncryptedSession& e, const Key& key);

// SHA-256 of the machine identity followed by the fixed context label.
std::expected<Key, std::string> legacy_machine_key();
// The identity: trimmed text of the first readable machine-id file, else
// "{hostname}-{USER|USERNAME|unknown}". Paths are parameters so tests can point elsewhere.
std::expected<std::string, std::string> machine_identity(
    const std::vector<std::filesystem::path>& id_files);
Key machine_key_for(std::string_view identity);

// ---- keyring ------------------------------------------------------------------------------

// Missing entry is nullopt; other failures are errors.
std::expected<std::optional<std::string>, std::string> keyring_read_key();
std::expected<void, std::string> store_key_in_keyring(const Key& key);

// ---- the store ----------------------------------------------------------------------------

std::expected<std::filesystem::path, std::string> auth_session_path();
// The process's key: resolved once (serialised), then served from the slot.
std::expected<Key, std::string> resolve_auth_storage_key();
// Which source the resolved key came from (nullopt before the first success).
std::optional<KeySource> resolved_key_source();

std::expected<std::optional<AuthSession>, std::string> load_auth_session();
std::expected<void, std::string> save_auth_session(const AuthSession& session);
// save_auth_session's steps, returning the written path (store_auth_session logs its own line).
std::expected<std::filesystem::path, std::string> write_auth_session(const AuthSession& session);

// Start-up and sign-out: removes the temporary files of saves killed before their rename,
// never one that a save still in flight holds. Returns how many went.
std::size_t remove_stale_session_temps();
// "<description> (os error N)"
using murmur::base::os_error_text;

}  // namespace murmurline::auth
