// The native fetch against real servers on 127.0.0.1: scope checks before any connection,
// redirects re-checked, streamed bodies, cancellation and time-outs.
#include "murmur_shell/http.hpp"

#include <gtest/gtest.h>

#include <future>

#include "murmur_shell/shell.hpp"
#include "net_server.hpp"
#include "support/testing.hpp"

namespace {
using namespace murmur::shell;
using namespace std::chrono_literals;
using nettest::Req;
using nettest::Resp;
using nettest::Server;

Scope scope_of(std::initializer_list<const char*> allow,
               std::initializer_list<const char*> deny = {}) {
  Scope s;
  for (const char* p : allow) s.allow.push_back(*UrlPattern::parse(p));
  for (const char* p : deny) s.deny.push_back(*UrlPattern::parse(p));
  return s;
}

// The grants' HTTP scope, as the application configures it (localhost over http only).
std::vector<Scope> app_scope() {
  return {scope_of(
      {"https://*.brightfold.com/**", "https://brightfold.com/**", "http://localhost:*/**"})};
}

struct Response {
  http::ResponseHead head;
  std::string body;
};

// Sends a created request and reads the whole body, as the page's fetch() does.
std::expected<Response, std::string> run(http::Client& c, std::uint32_t rid,
                                         const std::string& owner = "main") {
  std::promise<std::expected<std::pair<http::ResponseHead, std::uint32_t>, std::string>> head;
  c.send(rid, owner, [&](auto r) { head.set_value(std::move(r)); });
  auto h = head.get_future().get();
  if (!h) return std::unexpected(h.error());
  Response out{h->first, {}};
  for (;;) {
    std::promise<std::expected<std::optional<std::string>, std::string>> chunk;
    c.read_body(h->second, owner, [&](auto r) { chunk.set_value(std::move(r)); });
    auto got = chunk.get_future().get();
    if (!got) return std::unexpected(got.error());
    if (!*got) break;
    out.body += **got;
  }
  return out;
}

std::expected<Response, std::string> fetch(http::Client& c, http::Request r,
                                           std::vector<Scope> scopes = app_scope()) {
  auto rid = c.create(std::move(r), std::move(scopes), "main");
  if (!rid) return std::unexpected(rid.error());
  return run(c, *rid);
}

std::optional<std::string> header(const http::Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (k == name) return v;
  return std::nullopt;
}

// Answers /echo with what it received; /big with `big`; /to?u=<url> with a 302 to <url>.
Resp route(const Req& r, const std::string& big) {
  auto path = r.target.substr(0, r.target.find('?'));
  if (path == "/echo") {
    Resp out{201, "Created", {{"X-Method", r.method}, {"X-Latin1", "caf\xe9"}}, r.body};
    for (const auto& [k, v] : r.headers) out.headers.emplace_back("X-Got-" + k, v);
    return out;
  }
  if (path == "/big") return Resp{200, "OK", {{"Content-Type", "application/octet-stream"}}, big};
  if (path == "/login")
    return Resp{200, "OK", {{"Set-Cookie", "session=s1; Path=/; HttpOnly"}}, "in"};
  if (path == "/empty") return Resp{204, "No Content", {}, ""};
  if (path == "/slow") return Resp{200, "OK", {}, "late", 10s};
  if (path.starts_with("/to")) {
    auto q = r.target.find("?u=");
    int code = r.target.find("&code=303") != std::string::npos ? 303 : 302;
    return Resp{
        code, "Found", {{"Location", r.target.substr(q + 3, r.target.find('&') - q - 3)}}, "moved"};
  }
  return Resp{404, "Not Found", {}, "no"};
}

class NativeFetch : public ::testing::Test {
 protected:
  NativeFetch() {
    for (std::size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  }
  std::string big = std::string(3 << 20, '\0');  // more than the client buffers for a slow reader
  Server server{[this](const Req& r) { return route(r, big); }};
  Server other{[this](const Req& r) { return route(r, big); }};
  http::Client client{http::ClientOptions{.connect_timeout = 5s, .idle_timeout = 5s}};
};

TEST_F(NativeFetch, InScopeRequestsGetStatusHeadersAndBody) {
  std::vector<std::string> logs;
  std::mutex mu;
  set_log_sink([&](LogLevel, std::string_view, std::string_view m) {
    std::lock_guard lock(mu);
    logs.emplace_back(m);
  });
  auto r = fetch(
      client, {"post",
               server.origin() + "/echo?token=SECRET1",
               {{"Authorization", "Bearer SECRET2"}, {"Cookie", "sid=SECRET3"}, {"X-Custom", "1"}},
               std::string("body\0bytes", 10)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->head.status_text, "Created");
  EXPECT_EQ(r->head.url, server.origin() + "/echo?token=SECRET1");
  EXPECT_EQ(r->body, std::string("body\0bytes", 10));
  EXPECT_EQ(header(r->head.headers, "X-Method"), "POST") << "standard method names are upper-cased";
  EXPECT_EQ(header(r->head.headers, "X-Latin1"), "caf\xc3\xa9")
      << "header bytes reach the page as Latin-1";
  EXPECT_EQ(header(r->head.headers, "X-Got-Authorization"), "Bearer SECRET2");
  EXPECT_EQ(header(r->head.headers, "X-Got-X-Custom"), "1");
  EXPECT_FALSE(header(r->head.headers, "X-Got-Expect")) << "no 100-continue round trip";

  // A body far bigger than what is buffered for a slow reader arrives whole and in order.
  auto b = fetch(client, {"GET", server.origin() + "/big", {}, std::nullopt});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->body.size(), big.size());
  EXPECT_TRUE(b->body == big);

  // No body for a 204; HEAD gets the head only.
  auto e = fetch(client, {"GET", server.origin() + "/empty", {}, std::nullopt});
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->head.status, 204);
  EXPECT_EQ(e->body, "");
  auto h = fetch(client, {"HEAD", server.origin() + "/big", {}, std::nullopt});
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(header(h->head.headers, "Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(client.open_count(), 0u) << "requests read to the end are let go";

  set_log_sink(nullptr);
  for (const auto& line : logs)
    for (const char* secret : {"SECRET1", "SECRET2", "SECRET3"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(NativeFetch, OutOfScopeUrlsAreRefusedBeforeAnyConnection) {
  const std::string p = std::to_string(server.port());
  const std::vector<std::string> refused = {
      "http://127.0.0.1:" + p + "/echo",   // the scope names the host localhost
      "https://localhost:" + p + "/echo",  // localhost over http only
      "http://localhost.:" + p + "/echo",  // another spelling is another host
      "http://localhost:" + p + "@127.0.0.1:" + p +
          "/echo",                                    // user information, real host 127.0.0.1
      "http://127.0.0.1:" + p + "\\@localhost/echo",  // backslash read as a path by URL rules
      "ftp://localhost:" + p + "/echo",
      "http://[::1]:" + p + "/echo",
      "file:///etc/passwd",
      "not a url",
  };
  for (const auto& url : refused) {
    auto rid = client.create({"GET", url, {}, std::nullopt}, app_scope(), "main");
    ASSERT_FALSE(rid) << url;
    EXPECT_EQ(rid.error(), "url not allowed on the configured scope: " + url) << url;
  }
  // Deny wins over allow; no scope at all allows nothing.
  auto denied =
      client.create({"GET", server.origin() + "/echo", {}, std::nullopt},
                    {scope_of({"http://localhost:*/**"}, {"http://localhost:*/echo"})}, "main");
  EXPECT_FALSE(denied);
  EXPECT_FALSE(client.create({"GET", server.origin() + "/echo", {}, std::nullopt}, {}, "main"));
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(client.open_count(), 0u);
  // Where URL parsers differ, the URL libcurl would connect to is checked too: our parser
  // reads host localhost here; a parser that reads 127.0.0.1 must not reach the other server.
  const std::string q = std::to_string(other.port());
  auto tricky = client.create(
      {"GET", "http://localhost:" + p + "\\@127.0.0.1:" + q + "/echo", {}, std::nullopt},
      app_scope(), "main");
  if (tricky) (void)run(client, *tricky);
  EXPECT_EQ(other.connections(), 0);
}

TEST_F(NativeFetch, RedirectsAreCheckedAgainstTheScopeAtEveryHop) {
  // Inside the scope, to another origin: followed, POST becomes GET, credentials stay behind.
  std::string in = other.origin() + "/echo";
  auto r =
      fetch(client,
            {"POST", server.origin() + "/to?u=" + in, {{"Authorization", "Bearer x"}}, "payload"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->head.url, in);
  EXPECT_EQ(header(r->head.headers, "X-Method"), "GET");
  EXPECT_FALSE(header(r->head.headers, "X-Got-Authorization"));
  EXPECT_EQ(r->body, "");

  // Out of the scope: refused, and the target never sees a request.
  std::string out = "http://127.0.0.1:" + std::to_string(other.port()) + "/echo";
  int before = other.connections();
  auto refused = fetch(client, {"GET", server.origin() + "/to?u=" + out, {}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "url not allowed on the configured scope: " + out);
  EXPECT_EQ(other.connections(), before);
  EXPECT_EQ(client.open_count(), 0u);
}

TEST_F(NativeFetch, CookiesStayInTheNativeJar) {
  auto login = fetch(client, {"GET", server.origin() + "/login", {}, std::nullopt});
  ASSERT_TRUE(login) << login.error();
  EXPECT_FALSE(header(login->head.headers, "Set-Cookie")) << "a page never reads cookies";
  auto same = fetch(client, {"GET", server.origin() + "/echo", {}, std::nullopt});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(header(same->head.headers, "X-Got-Cookie"), "session=s1");
  // Another client (another run of the program) starts without them.
  http::Client fresh;
  auto none = fetch(fresh, {"GET", server.origin() + "/echo", {}, std::nullopt});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(header(none->head.headers, "X-Got-Cookie"));
}

TEST_F(NativeFetch, MalformedRequestsAreRefused) {
  struct Case {
    http::Request request;
    std::string error;
  };
  const std::string url = server.origin() + "/echo";
  const Case cases[] = {
      {{"GET", url, {}, "x"}, "Request with GET/HEAD method cannot have body."},
      {{"CONNECT", url, {}, std::nullopt}, "HTTP method not allowed: CONNECT"},
      {{"GE T", url, {}, std::nullopt}, "invalid HTTP method: GE T"},
      {{"GET", url, {{"X-A", "1\r\nX-Injected: 1"}}, std::nullopt}, "invalid value for header X-A"},
      {{"GET", url, {{"Bad Name", "1"}}, std::nullopt}, "invalid header name: Bad Name"},
  };
  for (const auto& c : cases) {
    auto rid = client.create(c.request, app_scope(), "main");
    ASSERT_FALSE(rid) << c.error;
    EXPECT_EQ(rid.error(), c.error);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(NativeFetch, CancelTimeOutAndOwnership) {
  // A cancelled request answers "Request cancelled" at once.
  auto rid =
      client.create({"GET", server.origin() + "/slow", {}, std::nullopt}, app_scope(), "main");
  ASSERT_TRUE(rid);
  std::promise<std::string> got;
  client.send(*rid, "main", [&](auto r) { got.set_value(r ? "head" : r.error()); });
  while (server.requests().empty()) std::this_thread::sleep_for(5ms);
  client.cancel(*rid, "main");
  auto fut = got.get_future();
  fut.wait();
  EXPECT_EQ(fut.get(), "Request cancelled");
  EXPECT_EQ(client.open_count(), 0u);

  // A server that goes quiet fails the request after the idle time-out.
  http::Client quick{http::ClientOptions{.connect_timeout = 2s, .idle_timeout = 300ms}};
  auto slow = fetch(quick, {"GET", server.origin() + "/slow", {}, std::nullopt});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

  // Another window cannot send, read or cancel this window's request.
  auto mine =
      client.create({"GET", server.origin() + "/echo", {}, std::nullopt}, app_scope(), "main");
  ASSERT_TRUE(mine);
  auto theirs = run(client, *mine, "oauth-window");
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error(), "invalid request id");
  auto ok = run(client, *mine, "main");
  EXPECT_TRUE(ok) << ok.error();
}

TEST(NativeFetchTls, HttpsWithTheTestCertificateAuthority) {
  murmurline::testing::TempDir dir;
  auto tls = nettest::make_certificate(dir.path());
  Server server([](const Req&) { return Resp{200, "OK", {}, "secure"}; }, tls);
  auto scopes = std::vector<Scope>{scope_of({"https://localhost:*/**"})};
  http::Client trusting{http::ClientOptions{.test_ca_file = tls.cert}};
  auto r = fetch(trusting, {"GET", server.origin() + "/", {}, std::nullopt}, scopes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "secure");
  // Without the test's authority the self-signed certificate is refused.
  http::Client plain;
  auto refused = fetch(plain, {"GET", server.origin() + "/", {}, std::nullopt}, scopes);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

}  // namespace
