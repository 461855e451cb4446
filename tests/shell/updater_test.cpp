// The updater against a real HTTPS server on 127.0.0.1 (a certificate made by the test), with
// Ed25519 keys made by the test and written in minisign's formats; cross-checked against
// signatures from the real minisign program.
#include "murmur_shell/updater.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>

#include "minisign_key.hpp"
#include "net_server.hpp"
#include "support/testing.hpp"

namespace {
using namespace murmur::shell;
using namespace std::chrono_literals;
using murmurline::testing::read_text;
using murmurline::testing::TempDir;
using murmurline::testing::write_text;
using nettest::b64;
using nettest::Req;
using nettest::Resp;
using nettest::Server;
using nettest::SigningKey;
namespace fs = std::filesystem;

// Sorted because directory_iterator gives entries in no fixed order. The tests compare the whole
// list, so a leftover temporary file beside the program shows up as an extra name.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a new fixture, with its own directory, certificate, signing key and pair of
// servers, so nothing one test installs is seen by the next.
class Updater : public ::testing::Test {
 protected:
  // The members below are already initialised when this body runs, so `target` is a usable path.
  // The 0755 mode matters later: the install test checks that the replaced file still has it.
  Updater() {
    fs::create_directories(app_dir);
    write_text(target, "old program");
    fs::permissions(target, fs::perms(0755));
  }

  // Both servers answer through this one function, so a path means the same over http and https.
  // The lock covers `served`, `manifest` and `manifest_status`, which a test changes through
  // serve() and answer() while the servers are up.
  Resp route(const Req& r) {
    std::lock_guard lock(mu);
    if (r.target.starts_with("/update/")) return Resp{manifest_status, "Status", {}, manifest};
    if (r.target == "/pkg") return Resp{200, "OK", {}, served};
    if (r.target == "/to-plain")
      return Resp{302, "Found", {{"Location", plain.origin("127.0.0.1") + "/pkg"}}, ""};
    if (r.target == "/to-pkg") return Resp{301, "Moved", {{"Location", "/pkg"}}, ""};
    return Resp{404, "Not Found", {}, ""};
  }

  updater::Settings settings() const {
    updater::Settings s;
    // One path mixes literal placeholders with a percent-encoded one (%7B%7B is "{{"). With the
    // values set below, the request must arrive as /update/linux-x86_64/0.9.2.
    s.endpoints = {https.origin() + "/update/{{target}}-{{arch}}/%7B%7Bcurrent_version%7D%7D"};
    s.pubkey = key.public_key_setting();
    s.current_version = "0.9.2";
    s.arch = "x86_64";
    s.install_path = target;
    s.test_ca_file = tls.cert;
    s.timeout = 5s;
    return s;
  }
  // Signs the bytes passed in, not the ones the server holds. A test that wants a good install
  // must serve() the same data; one that wants a mismatch serves something else.
  updater::Release release_for(const std::string& data, bool prehashed = true) const {
    return updater::Release{"1.0.0", "notes", "2026-01-01T00:00:00Z", https.origin() + "/pkg",
                            key.signature_of(data, prehashed)};
  }
  void serve(std::string data) {
    std::lock_guard lock(mu);
    served = std::move(data);
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu);
    manifest_status = status;
    manifest = std::move(body);
  }

  // Declaration order matters here. `dir` comes before the paths and the certificate made from it,
  // and the servers come last, so what route() reads exists before they start and outlives them.
  // `plain` precedes `https` because the /to-plain answer asks it for its origin.
  TempDir dir;
  fs::path app_dir = dir / "apps";
  fs::path target = app_dir / "Murmurline.AppImage";
  nettest::Tls tls = nettest::make_certificate(dir.path());
  SigningKey key;
  std::mutex mu;
  std::string served = "new program \x7f\x45\x4c\x46";
  std::string manifest;
  int manifest_status = 200;
  Server plain{[this](const Req& r) { return route(r); }};
  Server https{[this](const Req& r) { return route(r); }, tls};
};

TEST_F(Updater, ChecksFindNewerReleasesOnly) {
  const std::string pkg = https.origin() + "/pkg";
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> version;  // nullopt: no update
    std::string error;                   // part of the error, when the check fails
  };
  // The installed version is 0.9.2. "v0.10.0" is newer because 10 is compared with 9 as a number
  // and the leading v is dropped, while "0.9.2-beta.7" is a pre-release that sorts before 0.9.2
  // and so offers nothing. Status 204 is a normal "no update", unlike 404, which is an error.
  const std::vector<Case> cases = {
      {200,
       R"({"version":"1.0.0","notes":"n","pub_date":"d","url":")" + pkg + R"(","signature":"s"})",
       "1.0.0", ""},
      {200,
       R"({"version":"v0.10.0","platforms":{"windows-x86_64":{"url":"https://x/w","signature":"w"},
               "linux-x86_64":{"url":")" +
           pkg + R"(","signature":"s"}}})",
       "0.10.0", ""},
      {200, R"({"version":"0.9.2","url":")" + pkg + R"("})", std::nullopt, ""},
      {200, R"({"version":"0.9.2-beta.7","url":")" + pkg + R"("})", std::nullopt, ""},
      {204, "", std::nullopt, ""},
      {404, "", std::nullopt, "status code 404"},
      {200, "<html>", std::nullopt, "release JSON"},
      {200, R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://x/m"}}})",
       std::nullopt, "no entry for the platform linux-x86_64"},
      {200, R"({"version":"next","url":")" + pkg + R"("})", std::nullopt, "invalid version"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto r = updater::check(settings());
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      // Holds for each failing case, including the 404 and the invalid version, whose own expected
      // fragments say something else.
      EXPECT_NE(r.error().find("release JSON"), std::string::npos)
          << "the pages recognise this text";
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    // The result has two layers: the outer one fails on an error, and the inner optional is empty
    // when the check worked but found nothing newer.
    ASSERT_EQ(r->has_value(), c.version.has_value()) << c.body;
    if (c.version) {
      EXPECT_EQ((*r)->version, *c.version);
      EXPECT_EQ((*r)->url, pkg);
      EXPECT_EQ((*r)->signature, "s");
    }
  }
  // The first recorded request comes from the first case; settings() is the same for all of them,
  // so one look is enough.
  EXPECT_EQ(https.requests().front().target, "/update/linux-x86_64/0.9.2")
      << "placeholders filled, also encoded";

  // An endpoint over plain http is never asked.
  auto s = settings();
  s.endpoints = {plain.origin() + "/update/linux"};
  auto r = updater::check(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("refusing a non-HTTPS update URL"), std::string::npos) << r.error();
  // Counts connections rather than requests, so the URL has to be refused before a socket is
  // opened.
  EXPECT_EQ(plain.connections(), 0);
}

TEST_F(Updater, AGoodSignatureInstallsTheUpdateAtomically) {
  for (bool prehashed : {true, false}) {
    write_text(target, "old program");
    // The suffix gives each round its own content and size: 300009 bytes for the prehashed
    // signature, 300006 for the legacy one.
    std::string data = std::string(300000, 'x') + (prehashed ? "prehashed" : "legacy");
    serve(data);
    std::optional<std::uint64_t> length;
    std::uint64_t received = 0;
    int finished = 0;
    // The second callback gets the size of each piece, not a running total, so the test adds them
    // up; the sum must equal the whole package however it was split.
    updater::Progress p{[&](auto len) { length = len; }, [&](std::uint64_t n) { received += n; },
                        [&] { ++finished; }};
    auto ok = updater::download_and_install(settings(), release_for(data, prehashed), p);
    ASSERT_TRUE(ok) << ok.error();
    // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 300000
    // characters, as EXPECT_EQ would.
    EXPECT_TRUE(read_text(target) == data);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755))
        << "the file stays executable";
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(received, data.size());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(files_in(app_dir), std::vector<std::string>{"Murmurline.AppImage"})
        << "no temporary file left";
  }
  // Redirects between https URLs are followed.
  serve("via redirect");
  // The signature covers the package bytes and not the URL, so pointing the release at the
  // redirect afterwards leaves it valid.
  auto rel = release_for("via redirect");
  rel.url = https.origin() + "/to-pkg";
  auto ok = updater::download_and_install(settings(), rel);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_text(target), "via redirect");
}

TEST_F(Updater, NothingIsInstalledUnlessTheSignatureVerifiesOverHttps) {
  const std::string good = "the real update";
  SigningKey other;
  // `other` is turned away by the key id in its signature. `same_id` carries the expected id, so
  // it gets past that comparison and has to fail on the signature itself.
  SigningKey same_id(key.key_id);  // another key claiming our key id
  struct Case {
    std::string name;
    std::string served;
    // Spoils an otherwise valid release or settings. An empty function means the case differs only
    // in the bytes served, and it must be tested before the call because calling an empty
    // std::function throws.
    std::function<void(updater::Release&, updater::Settings&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered package",
       good + "!",
       {},
       "signature verification failed: the update does not match its signature"},
      {"another key", good, [&](auto& r, auto&) { r.signature = other.signature_of(good); },
       "signed with key"},
      {"forged key id", good, [&](auto& r, auto&) { r.signature = same_id.signature_of(good); },
       "the update does not match its signature"},
      {"configured key differs", good,
       [&](auto&, auto& s) { s.pubkey = other.public_key_setting(); }, "signed with key"},
      {"trusted comment changed", good,
       [&](auto& r, auto&) {
         // The package signature is still good here; only the trusted comment differs, ending in
         // file:a in one argument and file:b in the other. The error must therefore name the
         // comment and not the package.
         r.signature = key.signature_of(good, true, "timestamp:1\tfile:a", "timestamp:1\tfile:b");
       },
       "the trusted comment does not match"},
      {"no signature", good, [](auto& r, auto&) { r.signature.clear(); },
       "the update has no signature"},
      {"not a signature", good, [](auto& r, auto&) { r.signature = b64("hello"); },
       "invalid update signature"},
      {"plain http URL", good, [&](auto& r, auto&) { r.url = plain.origin() + "/pkg"; },
       "refusing a non-HTTPS update URL"},
      {"redirect to plain http", good,
       [&](auto& r, auto&) { r.url = https.origin() + "/to-plain"; },
       "refusing a redirect to a non-HTTPS URL"},
      {"missing package", good, [&](auto& r, auto&) { r.url = https.origin() + "/gone"; },
       "status code 404"},
      {"bad configured key", good, [](auto&, auto& s) { s.pubkey = "bm90IGEga2V5"; },
       "invalid updater public key"},
  };
  for (const auto& c : cases) {
    serve(c.served);
    // Release and settings are built anew in each round, so a change made by one case cannot carry
    // over and cause the next one's failure.
    auto rel = release_for(good);
    auto s = settings();
    if (c.change) c.change(rel, s);
    auto r = updater::download_and_install(s, rel);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    // The target is never rewritten inside this loop, so the fixture's "old program" has to
    // survive every case in turn.
    EXPECT_EQ(read_text(target), "old program") << c.name;
    EXPECT_EQ(files_in(app_dir), std::vector<std::string>{"Murmurline.AppImage"}) << c.name;
  }
  EXPECT_EQ(plain.connections(), 0)
      << "nothing is fetched over plain http, not even after a redirect";
}

TEST_F(Updater, InstallationsThatAreNotASingleFileAreManagedElsewhere) {
  // Clears any APPIMAGE the test run itself inherited. With install_path reset as well, the
  // updater has no file it could replace.
  murmurline::testing::EnvGuard no_appimage("APPIMAGE", std::nullopt);
  auto s = settings();
  s.install_path.reset();
  int before = https.connections();
  // The release is properly signed and its package is being served, so the missing target is the
  // one thing left to refuse.
  auto r = updater::download_and_install(s, release_for(served));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("managed elsewhere"), std::string::npos) << r.error();
  EXPECT_EQ(https.connections(), before) << "refused before downloading";

  // Run from an AppImage, that file is the target.
  murmurline::testing::EnvGuard appimage("APPIMAGE", target.string());
  auto t = updater::install_target(s);
  ASSERT_TRUE(t) << t.error();
  // The expected path is in canonical form, so the comparison also holds when the temporary
  // directory is reached through a symbolic link.
  EXPECT_EQ(*t, fs::canonical(target));
  ASSERT_TRUE(updater::download_and_install(s, release_for(served)));
  EXPECT_EQ(read_text(target), served);
}

TEST(UpdaterSignatures, MinisignsOwnSignaturesVerify) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  // Each command runs in a shell of its own, so the change of directory does not touch the test
  // process. The result is 0 only if both cd and the command succeed.
  auto run = [&](const std::string& cmd) {
    return std::system(("cd '" + dir.path().string() + "' && " + cmd + " >/dev/null 2>&1").c_str());
  };
  // -W makes a key without a password; otherwise minisign would stop and ask for one.
  ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec"), 0);
  write_text(dir / "pkg", "package bytes");
  // The whole key file goes in, its comment line included, so the parser has to accept the file as
  // minisign writes it.
  auto key = updater::parse_public_key(read_text(dir / "key.pub"));
  ASSERT_TRUE(key) << key.error();
  // minisign's default (prehashed) signatures and its legacy ones.
  for (const char* flags : {"", "-l"}) {
    ASSERT_EQ(run(std::string("minisign -S ") + flags + " -s key.sec -m pkg -x pkg.sig"), 0)
        << flags;
    std::string sig = read_text(dir / "pkg.sig");
    EXPECT_TRUE(updater::verify_file(dir / "pkg", sig, *key)) << flags;
    EXPECT_TRUE(updater::verify_file(dir / "pkg", b64(sig), *key)) << "as a manifest carries it";
    // A single added byte must be enough to make the same signature fail.
    write_text(dir / "pkg2", "package bytes!");
    EXPECT_FALSE(updater::verify_file(dir / "pkg2", sig, *key)) << flags;
  }
}

TEST(UpdaterVersions, SemanticVersionOrder) {
  struct Case {
    const char *a, *b;
    // nullopt means the two cannot be ordered because one of them is not a full three-number
    // version.
    std::optional<int> order;
  };
  // Pre-release parts made of digits compare as numbers, so beta.2 comes before beta.10, and a
  // numeric part sorts below a textual one, so -1 comes before -a. When one list of parts is the
  // start of the other, the shorter is lower: beta before beta.1. Build data after + does not
  // count.
  const Case cases[] = {
      {"0.9.2", "0.9.2", 0},
      {"0.10.0", "0.9.2", 1},
      {"v1.0.0", "0.9.2", 1},
      {"0.9.2-beta.1", "0.9.2", -1},
      {"0.9.2-beta.2", "0.9.2-beta.10", -1},
      {"0.9.2-alpha", "0.9.2-beta", -1},
      {"0.9.2-1", "0.9.2-a", -1},
      {"0.9.2-beta", "0.9.2-beta.1", -1},
      {"1.0.0+build5", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt},
      {"1.0.x", "1.0.0", std::nullopt},
      {"", "1.0.0", std::nullopt},
  };
  // The optional is compared as a whole, so the function must return exactly -1, 0 or 1, not just
  // a value of the right sign.
  for (const auto& c : cases)
    EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
