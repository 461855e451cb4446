// Release notes from a local stand-in of the GitHub releases API, and the install marker.
#include "release_info/release_info.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/capture_server.hpp"

namespace murmurline::release_info {
namespace {
using nlohmann::json;

// The ReleaseArchive tests call fetch_release_archive against a local HTTP server whose reply each
// test sets with serve, then check the returned JSON, the logged requests and the collected
// warnings. The fixture points the release source at that server in SetUp, so this must succeed
// before a fetch. The other two tests need no server: one feeds JSON straight to
// deserialize_release and take_chars, the other reads marker files from a temporary folder.
// release puts n in the month after a fixed zero, so n has to stay between 1 and 9.
json release(int n, bool draft = false) {
  return {{"tag_name", "v0." + std::to_string(n)},
          {"published_at", "2026-0" + std::to_string(n) + "-01T10:00:00Z"},
          {"body", "notes " + std::to_string(n)},
          {"draft", draft}};
}

class ReleaseArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(set_release_source({server_.base(), "brightfold/murmurline", "0.9.2"}));
    // The observer captures this and appends to warnings_, so TearDown has to clear it before the
    // fixture is destroyed.
    core::log::set_observer(
        [this](core::log::Level level, std::string_view, std::string_view message) {
          if (level == core::log::Level::Warn) warnings_.emplace_back(message);
        });
  }
  void TearDown() override { core::log::set_observer({}); }
  void serve(int status, const std::string& body) {
    // Calling serve again within a test changes the answer for later requests; the server's log
    // keeps growing across those changes.
    server_.rules({{"/repos/", {{"status", status}, {"body", body}}}});
  }
  testing::CaptureServer server_;
  std::vector<std::string> warnings_;
};

TEST_F(ReleaseArchive, SkipsTheNewestAndDraftsAndCachesTheList) {
  json list = json::array();
  // Entries run from 6 down to 1, with 3 as the draft. Dropping the first entry and the draft
  // leaves 5, 4, 2, 1 and then the appended 9. That 9 has the latest date yet stays, so "newest"
  // goes by position in the reply, not by date.
  for (int n = 6; n >= 1; --n) list.push_back(release(n, n == 3));
  list.push_back(release(9));  // a seventh, beyond what per_page would give
  serve(200, list.dump());

  auto first = fetch_release_archive();
  // Comparing the dumped text also pins the member order and the cut of "2026-05-01T10:00:00Z" to
  // its first ten characters.
  EXPECT_EQ(first.dump(), R"([{"version":"v0.5","date":"2026-05-01","body":"notes 5"},)"
                          R"({"version":"v0.4","date":"2026-04-01","body":"notes 4"},)"
                          R"({"version":"v0.2","date":"2026-02-01","body":"notes 2"},)"
                          R"({"version":"v0.1","date":"2026-01-01","body":"notes 1"},)"
                          R"({"version":"v0.9","date":"2026-09-01","body":"notes 9"}])");
  EXPECT_EQ(fetch_release_archive(), first);
  auto log = server_.log();
  ASSERT_EQ(log.size(), 1u) << "the second call went to the network";
  EXPECT_EQ(log[0]["path"], "/repos/brightfold/murmurline/releases?per_page=6");
  EXPECT_EQ(log[0]["headers"]["accept"], "application/vnd.github+json");
  EXPECT_EQ(log[0]["headers"]["user-agent"], "Murmurline/0.9.2");
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
}

TEST_F(ReleaseArchive, FailuresAnswerEmptyAndTryAgainNextTime) {
  struct Case {
    int status;
    std::string body;
    std::string warning;
  };
  // The first case fails on the HTTP status; the second has a good status but an object where a
  // list is expected.
  for (const Case& c : {Case{403, "{}", "GitHub API returned status: 403 Forbidden"},
                        Case{200, R"({"message":"not a list"})", "error decoding response body"}}) {
    serve(c.status, c.body);
    warnings_.clear();
    EXPECT_EQ(fetch_release_archive(), json::array());
    ASSERT_EQ(warnings_.size(), 1u);
    // rfind with position 0 matches only at the start, so the text after the expected prefix may
    // vary.
    EXPECT_EQ(warnings_[0].rfind(
                  "fetch_release_archive: failed to fetch GitHub releases: " + c.warning, 0),
              0u)
        << warnings_[0];
  }
  // One request per failed round shows that the empty answer of a failure is not cached.
  EXPECT_EQ(server_.log().size(), 2u);
  // One release only: nothing to show, and that empty list is kept.
  serve(200, json::array({release(1)}).dump());
  EXPECT_EQ(fetch_release_archive(), json::array());
  EXPECT_EQ(fetch_release_archive(), json::array());
  // Two failures plus one successful fetch make three; the second call after the success adds
  // none.
  EXPECT_EQ(server_.log().size(), 3u);
}

TEST(ReleaseEntry, MembersOfTheWrongTypeAreEmptyAndDatesAreTakenByCharacter) {
  // A number, a null and an absent body each become an empty string.
  EXPECT_EQ(deserialize_release(json{{"tag_name", 5}, {"published_at", nullptr}}),
            (ReleaseEntry{"", "", ""}));
  EXPECT_EQ(deserialize_release(json{{"published_at", "2026"}}).date, "2026");
  // The ü takes two bytes but counts as one character, so ten characters here are eleven bytes.
  EXPECT_EQ(take_chars("ü2026-01-01Z", 10), "ü2026-01-0");
  EXPECT_EQ(take_chars("ab", 10), "ab");
}

TEST(ManagedInstall, MarkerBesideTheExecutableNamesTheManager) {
  testing::TempDir dir;
  struct Case {
    std::optional<std::string> content;
    std::string reply;
  };
  // The name is trimmed and lowercased. An unknown name still counts as managed but has no
  // command, a blank marker is managed without a name, and bytes that are not UTF-8 count as no
  // marker.
  for (
      const Case& c :
      {Case{
           "Homebrew\n",
           R"({"managed":true,"manager":"homebrew","upgrade_command":"brew upgrade --cask murmurline"})"},
       Case{
           "brew",
           R"({"managed":true,"manager":"brew","upgrade_command":"brew upgrade --cask murmurline"})"},
       Case{" scoop ",
            R"({"managed":true,"manager":"scoop","upgrade_command":"scoop update murmurline"})"},
       Case{
           "WinGet",
           R"({"managed":true,"manager":"winget","upgrade_command":"winget upgrade Brightfold.Murmurline"})"},
       Case{"apt", R"({"managed":true,"manager":"apt","upgrade_command":null})"},
       Case{" \n\t", R"({"managed":true,"manager":null,"upgrade_command":null})"},
       Case{std::string("\xff\xfe"), R"({"managed":false,"manager":null,"upgrade_command":null})"},
       Case{std::nullopt, R"({"managed":false,"manager":null,"upgrade_command":null})"}}) {
    // Without this the nullopt case would find the marker of the case before it.
    std::filesystem::remove(dir / ".managed-install");
    if (c.content) testing::write_text(dir / ".managed-install", *c.content);
    EXPECT_EQ(managed_install_at(dir / ".managed-install").dump(), c.reply)
        << c.content.value_or("(none)");
  }
  // The test binary has no marker beside it.
  EXPECT_EQ(get_managed_install().dump(),
            R"({"managed":false,"manager":null,"upgrade_command":null})");
}

}  // namespace
}  // namespace murmurline::release_info
