#pragma once
// Native HTTP for the pages: requests run through libcurl on threads of their own and may
// only reach URLs inside the calling window's grant scope.
//
// The pages' fetch() (frontend/src/shell/index.ts) speaks these service commands:
// clang-format off
//   plugin:http|fetch              {clientConfig:{method,url,headers:[[k,v]],data:base64|null}} -> rid
//   plugin:http|fetch_send         {rid} -> {status,statusText,url,headers:[[k,v]],rid:bodyRid}
//   plugin:http|fetch_read_body    {rid:bodyRid} -> base64 chunk, or null at the end
//   plugin:http|fetch_cancel       {rid} -> null
//   plugin:http|fetch_cancel_body  {rid:bodyRid} -> null
// clang-format on
//
// Scope: a URL is refused before any connection unless some scope's allow list matches it and
// no scope's deny list does ("url not allowed on the configured scope: <url>"); the URL as
// libcurl will read it is checked as well, so the two parsers cannot disagree about the host.
// Every redirect target goes through the same check. Only http and https are spoken.
// Nothing of a request's headers or body is ever logged; URLs are logged without their query.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murmur_shell/grants.hpp"

namespace murmur::shell::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // raw bytes
};

struct ResponseHead {
  int status = 0;
  std::string status_text;
  std::string url;  // after redirects
  Headers headers;  // as received; bytes above 0x7f read as Latin-1
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves no byte for this long fails; so does a body the page stops reading.
  std::chrono::milliseconds idle_timeout{60'000};
  int max_redirects = 20;
  std::string user_agent = "murmur-shell";
  // Tests only: trust this PEM bundle in place of the system's certificate store.
  std::optional<std::filesystem::path> test_ca_file;
};

// True when some scope allows `url` and none denies it.
bool in_scope(const std::vector<Scope>& scopes, std::string_view url);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();  // cancels every request
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  using HeadCallback =
      std::function<void(std::expected<std::pair<ResponseHead, std::uint32_t>, std::string>)>;
  // A chunk of the body, or nullopt once it is complete.
  using ChunkCallback = std::function<void(std::expected<std::optional<std::string>, std::string>)>;

  // Checks the request (scope, method, headers) and keeps it under the returned id. `owner`
  // names the caller (the window); later calls with another owner do not find the request.
  std::expected<std::uint32_t, std::string> create(Request request, std::vector<Scope> scopes,
                                                   std::string owner = {});
  // Starts the request; `done` gets the response head and the body's id (from a worker thread).
  void send(std::uint32_t rid, const std::string& owner, HeadCallback done);
  // The next chunk of a body.
  void read_body(std::uint32_t body_rid, const std::string& owner, ChunkCallback done);
  // Ends a request or its body: pending callbacks fail with "Request cancelled".
  void cancel(std::uint32_t rid, const std::string& owner);

  // Requests and bodies still held (finished ones are let go once read to the end).
  std::size_t open_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace murmur::shell::http
