/*
 * Checks small start-up helpers that work on values passed in: naming the system from os-release
 * and kernel text, hiding deep-link queries in logs, building the splash page's data URL, and
 * centring one window on another.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "app/window.hpp"

namespace {
using murmurline::app::detect_os_name;
using murmurline::app::detect_os_version;
using murmurline::app::os_release_value;

TEST(OsDetection, ReadsOsReleaseThenTheKernelRelease) {
  const std::string kernel = "Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org) #1 SMP";
  struct Case {
    std::optional<std::string> os_release, proc;
    std::string want;
  };
  // A name and version are joined, and a name alone is enough. An empty name falls back to the
  // third word of the kernel line even when a version is given; without a third word the result is
  // "unknown".
  const Case cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", kernel, "Ubuntu 22.04"},
      {"NAME=\"Ubuntu\"\r\n", kernel, "Ubuntu"},
      {"NAME=\"\"\nVERSION_ID=1\n", kernel, "6.1.0-13-amd64"},
      {"NAME=\nNAME=Debian\n", kernel, "6.1.0-13-amd64"},  // only the first NAME= line counts
      {std::nullopt, "Linux version", "unknown"},
      {std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_os_version(c.os_release, c.proc), c.want);

  // Only double quotes are stripped, blanks inside them are kept, and the key must begin the line.
  EXPECT_EQ(os_release_value("NAME='Arch Linux'\n", "NAME="), "'Arch Linux'");
  EXPECT_EQ(os_release_value("NAME=\" Fedora Linux \"\n", "NAME="), " Fedora Linux ");
  EXPECT_EQ(os_release_value(" NAME=x\n", "NAME="), std::nullopt);
  EXPECT_EQ(detect_os_name("Linux version 5.15.90.1-MicroSoft-standard-WSL2"), "Linux (WSL)");
  EXPECT_EQ(detect_os_name(kernel), "Linux");
  EXPECT_EQ(detect_os_name(std::nullopt), "Linux");
}

TEST(DeepLinkLog, QueriesAreRedacted) {
  EXPECT_EQ(murmurline::app::redact_deep_link_queries(
                R"(["murmurline://auth/callback?code=abc&state=x","murmurline://open"])"),
            R"(["murmurline://auth/callback?[redacted]","murmurline://open"])");
}

TEST(Splash, PageIsSelfContainedAndTravelsAsBase64) {
  const std::string& page = murmurline::app::splash_page();
  // An exact size, so every change to the page's length has to be repeated here.
  EXPECT_EQ(page.size(), 861u);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos);
  const std::string url = murmurline::app::splash_data_url();
  const std::string prefix = "data:text/html;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  gsize len = 0;
  guchar* raw = g_base64_decode(url.c_str() + prefix.size(), &len);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), len), page);
  g_free(raw);
}

TEST(ShowMainWindow, CentresMainOnTheSplash) {
  // Halves round toward zero: (400 - 801) / 2 gives -200, so x = 100 - 200 = -100, and y = 200 -
  // 150 = 50.
  auto p = murmurline::app::centre_over({100, 200}, {400, 300}, {801, 601});
  EXPECT_EQ(p.x, -100);
  EXPECT_EQ(p.y, 50);
}

}  // namespace
