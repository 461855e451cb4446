#pragma once
// The pages' account commands over the encrypted session store.
//
//   store_auth_session  accessToken, expiresAt, userId, sessionId (text); nickname, email,
//                       picture, provider (text or null); providers (list of text or null) -> null
//   get_auth_session    -> the session's snake_case JSON form, or null
//   has_auth_session    -> bool (a file is there; it is not read)
//   get_access_token    -> text or null (expiry not checked)
//   clear_auth_session  -> null
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/storage.hpp"

namespace murmurline::auth {

std::expected<nlohmann::json, std::string> store_auth_session(const AuthSession& session);
// Ready JSON text: the session's own key order.
std::expected<std::string, std::string> get_auth_session();
std::expected<nlohmann::json, std::string> has_auth_session();
std::expected<nlohmann::json, std::string> get_access_token();
std::expected<nlohmann::json, std::string> clear_auth_session();

}  // namespace murmurline::auth
