// The session's two JSON layers, strict base64 and the cipher, without a keyring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "auth/commands.hpp"
#include "auth/storage.hpp"
#include "support/testing.hpp"

namespace murmurline::auth {
namespace {

// Exercises the session code layer by layer: base64, JSON text, encryption under a given key, the
// choice of a machine identity, and saves and loads in a temporary home. Round trips compare whole
// sessions with full_session(), where every field is filled, so one lost on the way breaks
// equality. The store tests set the bus address before their first save, since that save resolves
// the key, and list the directory to see what saves and clean-ups leave.
AuthSession full_session() {
  return {"tok",
          "2030-01-01T00:00:00Z",
          "u1",
          "s1",
          "Nick",
          "n@example.com",
          "https://p",
          "google",
          std::vector<std::string>{"google", "github"}};
}

// A token refresh racing a sign-in: overlapping stores each write one whole session, and
// the file left behind always loads.
TEST(SessionStore, OverlappingStoresLeaveOneWholeSession) {
  testing::TempHome home;
  // No keyring for this process (the key tests run theirs in probes): the machine-derived key.
  testing::EnvGuard no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  std::vector<AuthSession> sessions;
  for (int t = 0; t < 6; ++t) {
    AuthSession s = full_session();
    // Session 0 holds 2000 times 'a' and session 5 holds 3500 times 'f', so a file mixed from two
    // saves equals none of the six.
    s.access_token = std::string(2000 + 300 * t, static_cast<char>('a' + t));  // different lengths
    s.session_id = "s" + std::to_string(t);
    sessions.push_back(s);
  }
  // One slot per writer, sized before the threads start: each thread touches only its own element,
  // so no lock is needed.
  std::vector<std::string> errors(sessions.size());
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < sessions.size(); ++t)
    writers.emplace_back([&, t] {
      // The index t is captured by value because the loop goes on changing it. A writer stops at
      // its first failure, so that error is the one kept.
      for (int k = 0; k < 40 && errors[t].empty(); ++k)
        if (auto w = save_auth_session(sessions[t]); !w) errors[t] = w.error();
    });
  // The joins must come before the errors are read and the file is loaded; until then the writers
  // may still change both.
  for (auto& w : writers) w.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // The outer result tells of a failed load, the inner optional of no session at all, hence two
  // checks and the double dereference.
  auto loaded = load_auth_session();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  // Which writer renames last is up to the scheduler, so any of the six sessions is right as long
  // as it is whole.
  EXPECT_NE(std::find(sessions.begin(), sessions.end(), **loaded), sessions.end());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(auth_session_path()->parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"auth_session.json"});
}

// Sorted because directory_iterator gives no fixed order; subdirectories and dot files are listed
// too.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Saves killed before their rename leave temporary files; one start removes every one of
// them and nothing else, never one a save in flight holds, and a sign-out does the same.
TEST(SessionStore, StartUpAndSignOutRemoveTheTemporaryFilesOfKilledSaves) {
  testing::TempHome home;
  testing::EnvGuard no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  AuthSession s = full_session();
  s.access_token = std::string(200000, 't');  // a long write is easier to interrupt
  ASSERT_TRUE(save_auth_session(s));          // resolves the key before the children copy it
  const auto path = *auth_session_path();
  const auto dir = path.parent_path();
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot run the rest of the test or the parent's
      // destructors; only the SIGKILL ends it.
      for (;;) (void)save_auth_session(s);
    }
    // The delay runs through 2, 3, 4, 5 and 6 ms and starts again at round 5, so the kills land at
    // different points of a save. The wait after the kill makes sure the child is gone before the
    // next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // One left for certain, as a kill between open and rename leaves it.
  testing::write_text(dir / ".auth_session.json.tmp-0123456789abcdef", "{}");
  // One that a save still writes: its writer holds the lock.
  const auto in_flight = dir / ".auth_session.json.tmp-fedcba9876543210";
  testing::write_text(in_flight, "{}");
  const int held = ::open(in_flight.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, so the clean-up conflicts with it even from this
  // same process, because it opens the file anew.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Each name misses the pattern in one respect: the prefix ".auth_session.json.tmp-" followed by
  // exactly 16 lower-case hex digits.
  const std::vector<std::string> others = {".auth_session.json.tmp-0123456789abcde",   // 15 digits
                                           ".auth_session.json.tmp-0123456789ABCDEF",  // upper case
                                           ".auth_session.json.tmp-0123456789abcdef0",  // 17 digits
                                           ".other.json.tmp-0123456789abcdef",
                                           "auth_session.json.tmp-0123456789abcdef",
                                           "notes.txt"};
  for (const auto& name : others) testing::write_text(dir / name, "keep");
  std::filesystem::create_directory(dir / ".auth_session.json.tmp-aaaaaaaaaaaaaaaa");  // not a file

  (void)remove_stale_session_temps();
  std::vector<std::string> expected = others;
  for (const char* n : {".auth_session.json.tmp-aaaaaaaaaaaaaaaa",
                        ".auth_session.json.tmp-fedcba9876543210", "auth_session.json"})
    expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
  auto loaded = load_auth_session();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  // The killed children all saved this same session, so it is what loads whichever rename came
  // last.
  EXPECT_EQ(**loaded, s);

  // Its save over, the file goes at the sign-out, with the session.
  ::close(held);
  ASSERT_TRUE(clear_auth_session());
  // std::erase keeps the order of what remains, so the list needs no second sort.
  std::erase(expected, ".auth_session.json.tmp-fedcba9876543210");
  std::erase(expected, "auth_session.json");
  EXPECT_EQ(names_in(dir), expected);
}

TEST(Base64, StrictDecodingRefusesEveryNonCanonicalForm) {
  // Lengths 0 to 6 cover every remainder by three. The last entry gives its length because a plain
  // C string would end at its leading NUL.
  for (const std::string& bytes : std::vector<std::string>{
           "", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // Two bytes fill 16 of the 18 bits in three symbols, and the two spare bits must be zero: the
  // last four bits of 'o', 1111, become 111100, symbol 60, '8'. The refused "Zm9=" ends in symbol
  // 61, 111101.
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // Wrong length, missing padding, white space, stray '=', non-zero trailing bits.
  for (const char* bad :
       {"Zm8", "Zm9v\n", "Zm 8=", "Z=8=", "Zm9=", "Zh==", "Zm8=Zm8=", "Zm9v!A=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(SessionJson, OptionalKeysAreLeftOutAndReadStrictly) {
  AuthSession bare{"tok", "exp", "u", "s", {}, {}, {}, {}, {}};
  // Compared as exact text, which also pins the key order and the absence of white space.
  EXPECT_EQ(auth_session_json(bare),
            R"({"access_token":"tok","expires_at":"exp","user_id":"u","session_id":"s"})");
  EXPECT_EQ(
      auth_session_json(full_session()),
      R"({"access_token":"tok","expires_at":"2030-01-01T00:00:00Z","user_id":"u1","session_id":"s1",)"
      R"("nickname":"Nick","email":"n@example.com","picture":"https://p","provider":"google",)"
      R"("providers":["google","github"]})");

  auto round = parse_auth_session(auth_session_json(full_session()));
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(*round, full_session());

  auto with_nulls = parse_auth_session(
      R"({"access_token":"t","expires_at":"e","user_id":"u","session_id":"s","email":null,"extra":1})");
  // A null optional key reads as absent, and an unknown key is ignored.
  ASSERT_TRUE(with_nulls) << with_nulls.error();
  EXPECT_FALSE(with_nulls->email);

  struct Bad {
    const char* text;
    const char* error;
  };
  // A repeated key is refused even when both values agree.
  for (
      const Bad& b :
      {Bad{R"({"access_token":"t","expires_at":"e","user_id":"u"})", "missing field `session_id`"},
       Bad{R"({"access_token":"t","access_token":"t","expires_at":"e","user_id":"u","session_id":"s"})",
           "duplicate field `access_token`"},
       Bad{R"({"access_token":1,"expires_at":"e","user_id":"u","session_id":"s"})",
           "invalid type: integer `1`, expected a string"}}) {
    auto r = parse_auth_session(b.text);
    ASSERT_FALSE(r) << b.text;
    // Only the start is compared, so the message may go on after it.
    EXPECT_TRUE(r.error().starts_with(b.error)) << r.error();
  }
}

TEST(EncryptedSessionFile, FourLinesOutAnyLayoutIn) {
  EXPECT_EQ(encrypted_session_file_text({"QUJD", "bm9uY2U="}),
            "{\n  \"ciphertext\": \"QUJD\",\n  \"nonce\": \"bm9uY2U=\"\n}");
  // Key order, white space and unknown keys do not matter here; a missing or repeated key does.
  auto any = parse_encrypted_session(R"(  {"nonce":"n" , "x":[1], "ciphertext":"c"} )");
  ASSERT_TRUE(any) << any.error();
  EXPECT_EQ(any->ciphertext, "c");
  EXPECT_EQ(any->nonce, "n");
  EXPECT_FALSE(parse_encrypted_session(R"({"ciphertext":"c"})"));
  EXPECT_FALSE(parse_encrypted_session(R"({"ciphertext":"c","nonce":"n","nonce":"m"})"));
  EXPECT_FALSE(parse_encrypted_session("not json"));
}

TEST(SessionCipher, FreshNonceEachTimeAndEveryTamperingFails) {
  Key key{};
  key[0] = 7;
  auto a = encrypt_session(full_session(), key);
  auto b = encrypt_session(full_session(), key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  // The nonce is base64 text: 12 bytes make four groups of three, so 16 characters.
  EXPECT_EQ(a->nonce.size(), 16u);
  for (const auto* e : {&*a, &*b}) {
    auto back = decrypt_session(*e, key);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full_session());
  }

  Key other = key;
  // Only the last byte differs, so a key cut short anywhere would still decrypt and show here.
  other[31] = 1;
  auto raw = *base64_decode(a->ciphertext);
  std::string flipped = raw;
  flipped[0] ^= 1;
  struct Case {
    EncryptedSession e;
    const Key* key;
    const char* prefix;
  };
  // The prefix tells which stage refused. Nonces of 8 and 16 bytes are valid base64 and fail only
  // at decryption, while "@@@@" and "abc" do not decode at all.
  for (const Case& c :
       {Case{*a, &other, "Decryption failed: "},
        Case{{base64_encode(flipped), a->nonce}, &key, "Decryption failed: "},
        Case{{a->ciphertext, base64_encode("12345678")}, &key, "Decryption failed: "},
        Case{{a->ciphertext, base64_encode("1234567890abcdef")}, &key, "Decryption failed: "},
        Case{{base64_encode(raw.substr(0, 15)), a->nonce}, &key, "Decryption failed: "},
        Case{{"@@@@", a->nonce}, &key, "Failed to decode ciphertext: "},
        Case{{a->ciphertext, "abc"}, &key, "Failed to decode nonce: "}}) {
    auto r = decrypt_session(c.e, *c.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }
}

TEST(MachineKey, FirstReadableIdFileDecidesElseHostAndUser) {
  testing::TempDir dir;
  testing::write_text(dir / "blank", "  \n\t");
  testing::write_text(dir / "id", " abc123\n");
  auto blank = machine_identity({dir / "blank", dir / "id"});
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");  // blank still decides: the digest of the label alone
  // The missing file is passed over, and the white space around the identity is trimmed.
  EXPECT_EQ(*machine_identity({dir / "missing", dir / "id"}), "abc123");
  EXPECT_NE(machine_key_for(""), machine_key_for("abc123"));

  char host[256] = {};
  // One byte less than the zeroed buffer, so the name stays terminated even if it is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  {
    // With USER unset the name comes from USERNAME: a host "box" gives "box-bob". The block ends
    // these guards before the next pair sets the same variables.
    testing::EnvGuard user("USER", std::nullopt), username("USERNAME", "bob");
    EXPECT_EQ(*machine_identity({dir / "missing"}), std::string(host) + "-bob");
  }
  testing::EnvGuard user("USER", std::nullopt), username("USERNAME", std::nullopt);
  EXPECT_EQ(*machine_identity({}), std::string(host) + "-unknown");
}

}  // namespace
}  // namespace murmurline::auth
