// The session store against a real Secret Service: each test runs its own session bus with
// gnome-keyring started unlocked, and drives the account commands through auth_probe, one
// process per call, as successive starts of the application would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "auth/storage.hpp"
#include "core/process.hpp"
#include "support/testing.hpp"

namespace murmurline::auth {
namespace {
namespace proc = core::process;
using nlohmann::json;

struct Probe {
  std::string out;  // reply line without its line feed
  std::string log;  // every record
};

// googletest builds a new fixture for each test, so the bus, its address and the home directory
// belong to one test. The probes within a test share them, which is how one process finds what an
// earlier one stored.
class KeyringStore : public ::testing::Test {
 protected:
  void SetUp() override {
    proc::SpawnOptions bus;
    // --nofork keeps the daemon as the direct child that TearDown kills, and --print-address=1
    // writes its address to the captured standard output.
    bus.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    bus.capture_stdout = true;
    auto child = proc::spawn(bus);
    ASSERT_TRUE(child) << child.error();
    bus_ = std::move(*child);
    // The daemon keeps its output open, so reading stops at the line feed after the address, not
    // at end of file. If the daemon dies first, the loop ends too and the address check below
    // fails.
    char c;
    while (::read(bus_.stdout_fd(), &c, 1) == 1 && c != '\n') address_ += c;
    ASSERT_FALSE(address_.empty());
    ::mkdir((home_.home() / "run").c_str(), 0700);
    proc::SpawnOptions keyring;
    // --unlock takes the password from standard input, here "pw", so no prompt is needed. With
    // --daemonize the started process exits once the daemon is in the background, which lets run
    // return with a status.
    keyring.argv = {"gnome-keyring-daemon", "--daemonize", "--unlock", "--components=secrets"};
    keyring.extra_env = env(true);
    keyring.remove_env = {"DISPLAY"};
    auto started = proc::run(keyring, std::nullopt, "pw");
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(started->status, 0) << started->err;
  }
  void TearDown() override {
    bus_.kill();
    bus_.wait();
  }

  // Without the keyring the bus address names a socket that does not exist, so connecting fails.
  // The rest stays the same, and both kinds of probe work on the same session file.
  std::map<std::string, std::string> env(bool keyring) const {
    return {{"DBUS_SESSION_BUS_ADDRESS", keyring ? address_ : "unix:path=/nonexistent/bus"},
            {"XDG_RUNTIME_DIR", (home_.home() / "run").string()}};
  }

  Probe probe(std::vector<std::string> args, bool keyring = true) {
    proc::SpawnOptions o;
    // AUTH_PROBE has to be set to the path of the probe program before the tests run.
    o.argv = {std::getenv("AUTH_PROBE")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.extra_env = env(keyring);
    o.remove_env = {"DISPLAY"};
    auto r = proc::run(o);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // The failure is already recorded; an empty Probe lets the test go on to its own checks
    // without touching a missing result.
    if (!r) return {};
    std::string out = r->out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {out, r->err};
  }

  std::filesystem::path session_file() const {
    return home_.data() / "com.brightfold.murmurline/auth_session.json";
  }

  // The null nickname and the unknown field are there to be dropped, and the expiry lies in the
  // past to show that reading does not reject an expired session.
  static std::string store_args(const std::string& token) {
    return json{{"accessToken", token}, {"expiresAt", "2020-01-01T00:00:00Z"},
                {"userId", "u-1"},      {"sessionId", "sess-1"},
                {"nickname", nullptr},  {"providers", {"google", "github"}},
                {"unrelated", 5}}
        .dump();
  }
  // The reply to get_auth_session after store_args("tok-A"): names in snake case, no nickname, no
  // unknown field. It is compared as text, so the order of the keys matters too.
  static constexpr const char* kStored =
      R"({"access_token":"tok-A","expires_at":"2020-01-01T00:00:00Z","user_id":"u-1","session_id":"sess-1",)"
      R"("providers":["google","github"]})";

  testing::TempHome home_;
  proc::Child bus_;
  std::string address_;
};

TEST_F(KeyringStore, FirstStoreMakesAKeyringKeyThatTheNextStartReadsBack) {
  Probe none = probe({"get_auth_session"});
  EXPECT_EQ(none.out, "null");
  EXPECT_EQ(probe({"keyring-read"}).out, "missing");  // a missing file never touches the keyring

  Probe stored = probe({"store_auth_session", store_args("tok-A")});
  EXPECT_EQ(stored.out, "null");
  EXPECT_NE(stored.log.find("Resolved auth-storage encryption key from Keyring"), std::string::npos)
      << stored.log;
  EXPECT_NE(stored.log.find("Auth session stored successfully at " + session_file().string()),
            std::string::npos);
  EXPECT_EQ(stored.log.find("tok-A"), std::string::npos) << "the token reached the log";
  EXPECT_EQ(probe({"keyring-read"}).out, "32");

  struct stat st {};
  ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = testing::read_text(session_file());
  EXPECT_TRUE(file.starts_with("{\n  \"ciphertext\": \"")) << file;
  EXPECT_EQ(file.find("tok-A"), std::string::npos);

  // This is a new process, so the key that opens the file can only have come from the keyring, not
  // from memory.
  EXPECT_EQ(probe({"get_auth_session"}).out, kStored);
  EXPECT_EQ(probe({"get_access_token"}).out, "\"tok-A\"");  // expired, returned as stored
  EXPECT_EQ(probe({"has_auth_session"}).out, "true");

  EXPECT_EQ(probe({"clear_auth_session"}).out, "null");
  // Clearing with no file left is still a success, but it logs no "cleared" record.
  Probe again = probe({"clear_auth_session"});
  EXPECT_EQ(again.out, "null");
  EXPECT_EQ(again.log.find("Auth session cleared"), std::string::npos);
  EXPECT_EQ(probe({"has_auth_session"}).out, "false");
  EXPECT_EQ(probe({"keyring-read"}).out, "32");  // signing out keeps the key
}

TEST_F(KeyringStore, ArgumentErrorsStoreNothing) {
  // `expiresAt` is a number where text is expected, and the command fails before it writes a file.
  Probe r = probe(
      {"store_auth_session", R"({"accessToken":"t","expiresAt":5,"userId":"u","sessionId":"s"})"});
  EXPECT_TRUE(r.out.starts_with("error: invalid args `expiresAt` for command `store_auth_session`"))
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(KeyringStore, LegacySessionMovesToAFreshKeyringKeyWhenTheKeyringComesBack) {
  Probe fallback = probe({"store_auth_session", store_args("tok-A")}, false);
  EXPECT_EQ(fallback.out, "null");
  EXPECT_NE(fallback.log.find("WARN murmurline_lib::auth::storage: OS keyring unavailable ("),
            std::string::npos)
      << fallback.log;
  EXPECT_NE(fallback.log.find("from LegacyFallback"), std::string::npos);
  // Kept so that the text after the migration can be compared: the session stays the same, but
  // encryption under a new key changes the file.
  const std::string legacy_file = testing::read_text(session_file());

  Probe migrated = probe({"get_auth_session"});
  EXPECT_EQ(migrated.out, kStored);
  EXPECT_NE(
      migrated.log.find(
          "Migrated auth session encryption from the legacy machine-derived key to the OS keyring"),
      std::string::npos)
      << migrated.log;
  EXPECT_NE(testing::read_text(session_file()), legacy_file);
  EXPECT_EQ(probe({"keyring-read"}).out, "32");
  // The new file is under the keyring key: a machine-derived read can no longer open it.
  EXPECT_EQ(probe({"get_auth_session"}).out, kStored);
  auto enc = parse_encrypted_session(testing::read_text(session_file()));
  // The file has to parse first, so that the failed decryption below is down to the key and not to
  // a malformed file.
  ASSERT_TRUE(enc);
  auto legacy_key = legacy_machine_key();
  ASSERT_TRUE(legacy_key);
  EXPECT_FALSE(decrypt_session(*enc, *legacy_key));
}

TEST_F(KeyringStore, AKeyringThatIsDownForNowDoesNotCostTheSession) {
  ASSERT_EQ(probe({"store_auth_session", store_args("tok-A")}).out, "null");
  // With no bus the store falls back to the machine-derived key, which cannot open a file written
  // under the keyring key. The reply is null, but the file has to stay, because the right key may
  // come back, as the last probe shows.
  Probe down = probe({"get_auth_session"}, false);
  EXPECT_EQ(down.out, "null");
  EXPECT_NE(down.log.find(
                "Failed to decrypt session (may be corrupted or wrong device): Decryption failed"),
            std::string::npos)
      << down.log;
  ASSERT_TRUE(std::filesystem::exists(session_file()));
  EXPECT_EQ(probe({"get_auth_session"}).out, kStored);
}

TEST_F(KeyringStore, KeyOfTheWrongLengthIsLeftAloneAndTheStoreFallsBack) {
  // One byte below and one above the expected 32, so a check in one direction only would not pass.
  for (const char* n : {"31", "33"}) {
    ASSERT_EQ(probe({"keyring-plant", n}).out, "ok");
    Probe r = probe({"store_auth_session", store_args("tok-A")});
    EXPECT_EQ(r.out, "null");
    EXPECT_NE(r.log.find(std::string("OS keyring returned a key of unexpected length (") + n +
                         " bytes, expected 32)"),
              std::string::npos)
        << r.log;
    // The planted length is unchanged, so the store used the fallback key without replacing the
    // entry.
    EXPECT_EQ(probe({"keyring-read"}).out, n);
  }
}

TEST_F(KeyringStore, DeletedKeyringEntryLosesTheSessionAndStartsAfresh) {
  ASSERT_EQ(probe({"store_auth_session", store_args("tok-A")}).out, "null");
  ASSERT_EQ(probe({"keyring-delete"}).out, "ok");
  // Here the keyring answers but has no entry, unlike when it is down: the key is gone for good,
  // so the file is removed and a new 32-byte key is made.
  Probe r = probe({"get_auth_session"});
  EXPECT_EQ(r.out, "null");
  EXPECT_NE(r.log.find("Failed to decrypt session"), std::string::npos) << r.log;
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(probe({"keyring-read"}).out, "32");
}

TEST_F(KeyringStore, DamagedFileStaysUntilCleared) {
  testing::write_text(session_file(), "garbage");
  // Only the presence of the file counts here, so has_auth_session says true for content that the
  // reading commands reject.
  EXPECT_EQ(probe({"has_auth_session"}).out, "true");
  for (const char* cmd : {"get_auth_session", "get_access_token"}) {
    Probe r = probe({cmd});
    EXPECT_TRUE(r.out.starts_with("error: Failed to parse encrypted session: ")) << r.out;
  }
  EXPECT_TRUE(std::filesystem::exists(session_file()));
  // Clearing does not need to parse the file, so it is the way out of a damaged one.
  Probe cleared = probe({"clear_auth_session"});
  EXPECT_EQ(cleared.out, "null");
  EXPECT_NE(cleared.log.find("INFO murmurline_lib::auth::storage: Auth session cleared"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

}  // namespace
}  // namespace murmurline::auth
