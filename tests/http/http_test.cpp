// The HTTP client layer: an option libcurl refuses fails the call as Setup before anything is
// sent, and a request that is well formed reaches the transport (and fails there, not earlier).
#include "murmur_http/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http = murmur::http;

TEST(HttpLayer, ARefusedOptionIsASetupErrorAndNothingIsSent) {
  struct Case {
    std::string protocols;
    http::ErrorKind kind;
    std::string text_has;
  } cases[] = {
      // No protocol of this name: libcurl refuses the allow-list, so the call must not go on
      // without one.
      {"http,gopherish", http::ErrorKind::Setup, "libcurl refused CURLOPT_PROTOCOLS_STR"},
      // Port 1 on loopback: the request is made and the connection is refused.
      {"http,https", http::ErrorKind::Transport, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocols);
    http::Request req;
    req.url = "http://127.0.0.1:1/";
    req.protocols = c.protocols;
    bool header_seen = false;
    http::Handlers handlers;
    handlers.on_header = [&](std::string_view) { return header_seen = true; };
    auto got = http::perform(req, handlers);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
    EXPECT_NE(got.error().text.find(c.text_has), std::string::npos) << got.error().text;
    EXPECT_FALSE(header_seen);
  }
}
