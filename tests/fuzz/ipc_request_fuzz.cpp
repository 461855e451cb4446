// libFuzzer target: raw bytes as an HTTP request to the IPC API, parsed the way the server
// parses them (head first, then the body under the 2 MiB cap) and answered by the same
// checks. Nothing here may crash, hang or read out of bounds, whatever the bytes.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>
#include <string_view>

#include "ipc/api.hpp"

namespace http = boost::beast::http;
namespace api = murmurline::ipc::server;

namespace {
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void check_reply(const api::Reply& r) {
  if (r.status < 200 || r.status > 599) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The single checks on the whole input as a header value or a body.
  (void)api::is_json_content_type(input);
  (void)api::bearer_token_matches(input, kToken);
  (void)api::read_transcribe_request(input);
  (void)api::lossy_utf8(input);

  http::request_parser<http::empty_body> head;
  head.eager(false);
  head.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  std::size_t used = head.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !head.is_header_done()) return 0;

  auto& req = head.get();
  api::Head h;
  h.method = req.method();
  h.target = std::string_view(req.target().data(), req.target().size());
  if (auto it = req.find(http::field::content_type); it != req.end())
    h.content_type = std::string_view(it->value().data(), it->value().size());
  if (auto len = head.content_length()) h.content_length = *len;
  h.has_body = !head.is_done();
  if (auto reply = api::answer_head(h, "0.9.2")) {
    check_reply(*reply);
    return 0;
  }

  http::request_parser<http::string_body> body(std::move(head));
  body.body_limit(api::kMaxBodyBytes);
  std::string_view rest = input.substr(used);
  while (!rest.empty() && !body.is_done()) {
    std::size_t n = body.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == http::error::need_more) break;
    if (ec) {
      check_reply(api::body_read_failure(ec == http::error::body_limit, ec.message()));
      return 0;
    }
    if (n == 0) break;
    rest.remove_prefix(n);
  }
  if (!body.is_done()) {
    body.put_eof(ec);
    if (ec) return 0;
  }
  auto& full = body.get();
  std::optional<std::string_view> auth;
  if (auto it = full.find(http::field::authorization); it != full.end())
    auth = std::string_view(it->value().data(), it->value().size());
  api::TranscribeCheck check = api::check_transcribe_request(full.body(), auth, kToken);
  if (check.reply) check_reply(*check.reply);
  return 0;
}
