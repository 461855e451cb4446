#pragma once
// The command table: every name the pages may call, whether it runs on the main thread
// (sync) or on the worker pool, and its handler: a lambda in registry.cpp that decodes the
// arguments with arg<T>() / opt_arg<T>() and calls the module's function.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/command_error.hpp"

namespace murmur::shell {
class App;
}

namespace murmurline::app {

// A failure is its text; the few a caller treats apart also carry a kind (core::CommandError),
// which the pages receive as {"message": text, "kind": kind}.
using OrderedReply = std::expected<nlohmann::ordered_json, core::CommandError>;

struct Call {
  std::string_view command;
  const nlohmann::json* args = nullptr;  // the argument object (null: none sent)
  bool bytes_payload = false;            // the request carried raw bytes, not JSON
  const murmur::shell::App* app = nullptr;
  std::string window;
};

struct CommandEntry {
  std::string_view name;
  bool sync;
  OrderedReply (*run)(const Call& call);
};

// All commands, in the order of their owners.
std::span<const CommandEntry> command_table();
// Exact, case-sensitive lookup.
const CommandEntry* find_command(std::string_view name);

// Runs a matched command: sync ones at once on this thread, async ones on the worker pool.
// Returns false (reply not called) for an unknown name. `reply` is called exactly once.
bool dispatch(const Call& call, std::function<void(OrderedReply)> reply);

}  // namespace murmurline::app
