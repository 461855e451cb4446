/*
 * Turns the results of the session store into the replies the pages get: an error passes through
 * as text, a success becomes JSON. Storing goes through write_auth_session and both reads through
 * load_auth_session, which decrypts; the presence check and the clearing work on the file's path
 * and need no key.
 */
#include "auth/commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/log.hpp"

namespace murmurline::auth {

std::expected<nlohmann::json, std::string> store_auth_session(const AuthSession& session) {
  auto path = write_auth_session(session);
  if (!path) return std::unexpected(path.error());
  core::log::info(kStorageTarget, "Auth session stored successfully at {}", path->string());
  return nullptr;
}

std::expected<std::string, std::string> get_auth_session() {
  auto session = load_auth_session();
  if (!session) return std::unexpected(session.error());
  // This reply is ready JSON text, so a missing session is spelled out as the word null.
  if (!*session) return std::string("null");
  return auth_session_json(**session);
}

std::expected<nlohmann::json, std::string> has_auth_session() {
  auto path = auth_session_path();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0;
}

std::expected<nlohmann::json, std::string> get_access_token() {
  auto session = load_auth_session();
  if (!session) return std::unexpected(session.error());
  if (!*session) return nullptr;
  return (*session)->access_token;
}

std::expected<nlohmann::json, std::string> clear_auth_session() {
  auto path = auth_session_path();
  if (!path) return std::unexpected(path.error());
  (void)remove_stale_session_temps();
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link whose target is gone is still found and
  // removed.
  if (::lstat(path->c_str(), &st) != 0) return nullptr;
  if (std::remove(path->c_str()) != 0)
    return std::unexpected("Failed to delete session file: " + os_error_text(errno));
  core::log::info(kStorageTarget, "Auth session cleared");
  return nullptr;
}

}  // namespace murmurline::auth
