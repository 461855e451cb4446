// One account command per process, through the real command table, so tests see what a
// fresh start of the application sees (a new key slot, a new keyring connection).
//
//   auth_probe <command> [json-args]     reply JSON on stdout, or "error: <text>"
//   auth_probe keyring-read              "missing", or the secret's length
//   auth_probe keyring-plant <n>         stores n bytes as the key entry's secret
//   auth_probe keyring-delete
// Every log record goes to stderr as "LEVEL target: message".
#include <libsecret/secret.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/registry.hpp"
#include "auth/keyring_schema.hpp"
#include "auth/storage.hpp"
#include "core/log.hpp"

namespace {
const SecretSchema* schema() { return murmurline::auth::keyring_key_schema(); }

int keyring(const std::string& what, const char* arg) {
  GError* err = nullptr;
  if (what == "keyring-delete") {
    secret_password_clear_sync(schema(), nullptr, &err, "service",
                               murmurline::auth::kKeyringService, "username",
                               murmurline::auth::kKeyringUser, nullptr);
  } else if (what == "keyring-plant") {
    std::string bytes(std::stoul(arg), 'k');
    SecretValue* v = secret_value_new(bytes.data(), bytes.size(), "application/octet-stream");
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "planted", v, nullptr,
                                      &err, "service", murmurline::auth::kKeyringService,
                                      "username", murmurline::auth::kKeyringUser, nullptr);
    secret_value_unref(v);
  } else {
    auto key = murmurline::auth::keyring_read_key();
    if (!key) {
      std::cout << "error: " << key.error() << "\n";
      return 1;
    }
    if (!*key)
      std::cout << "missing\n";
    else
      std::cout << (*key)->size() << "\n";
    return 0;
  }
  if (err) {
    std::cout << "error: " << err->message << "\n";
    g_error_free(err);
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  murmurline::core::log::set_observer(
      [](auto level, std::string_view target, std::string_view message) {
        std::cerr << murmurline::core::log::level_name(level) << " " << target << ": " << message
                  << "\n";
      });
  std::string command = argv[1];
  if (command.starts_with("keyring-")) return keyring(command, argc > 2 ? argv[2] : "0");
  nlohmann::json args = argc > 2 ? nlohmann::json::parse(argv[2]) : nlohmann::json::object();
  std::promise<murmurline::app::OrderedReply> done;
  murmurline::app::Call call{command, &args};
  if (!murmurline::app::dispatch(
          call, [&](murmurline::app::OrderedReply r) { done.set_value(std::move(r)); })) {
    std::cout << "error: unknown command\n";
    return 2;
  }
  auto reply = done.get_future().get();
  if (reply)
    std::cout << reply->dump() << "\n";
  else
    std::cout << "error: " << reply.error() << "\n";
  std::fflush(stdout);
  std::_Exit(0);  // like the application: no static destructors
}
