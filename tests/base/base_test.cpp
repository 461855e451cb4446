// The shared helpers: where two formats differ (strict and lenient base64, refused and removed
// tabs in URLs) each rule is pinned here, so that no caller's rule drifts into another's.
#include <glib.h>
#include <gtest/gtest.h>
#include <immintrin.h>
#include <math.h>
#include <unicode/uchar.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murmur_base/base64.hpp"
#include "murmur_base/half.hpp"
#include "murmur_base/lazy_library.hpp"
#include "murmur_base/text.hpp"
#include "murmur_base/unicode_case.hpp"
#include "murmur_base/url.hpp"
#include "murmur_base/utf8.hpp"

namespace b = murmur::base;

TEST(Base64, StrictAndLenientRules) {
  struct Case {
    const char* text;
    std::optional<std::string> strict, lenient;  // nullopt: refused
  };
  const Case cases[] = {
      {"QQ==", "A", "A"},
      {"QR==", std::nullopt, "A"},  // non-zero trailing bits
      {"QQ", std::nullopt, "A"},    // padding left out
      {"QQ==\n", std::nullopt, "A"},
      {"Zm9v\r\nYmFy", std::nullopt, "foobar"},
      {"Q===", std::nullopt, std::nullopt},
      {"QQ==QQ==", std::nullopt, std::nullopt},  // data after padding
      {"Q", std::nullopt, std::nullopt},
      {"Zm9v YmFy", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto s = b::base64_decode(c.text);
    EXPECT_EQ(s ? std::optional<std::string>(*s) : std::nullopt, c.strict) << c.text;
    EXPECT_EQ(b::base64_decode_lenient(c.text), c.lenient) << c.text;
  }
  EXPECT_EQ(b::base64_decode("QR==").error(), "Invalid last symbol 82, offset 1.");
  EXPECT_EQ(b::base64_encode(std::string("\0\xff", 2)), "AP8=");
}

// A library opened on first use: the symbol when both are there, otherwise nullptr and a reason
// that names the library (and, for a missing library, the loader's own words).
TEST(LazyLibrary, FindsSymbolsAndNamesWhatIsMissing) {
  struct Case {
    const char* soname;
    const char* symbol;
    bool found;
    std::string error_start;
    std::string error_part;
  };
  const Case cases[] = {
      {"libm.so.6", "cbrtf", true, "", ""},
      {"libm.so.6", "murmur_no_such_symbol", false, "libm.so.6 has no symbol murmur_no_such_symbol",
       ""},
      {"libmurmur-no-such-library.so.0", "cbrtf", false,
       "libmurmur-no-such-library.so.0 could not be loaded: ", "cannot open shared object file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.soname) + " " + c.symbol);
    murmur::base::LazyLibrary library(c.soname);
    EXPECT_EQ(library.symbol(c.symbol) != nullptr, c.found);
    EXPECT_EQ(library.symbol(c.symbol) != nullptr, c.found) << "asked a second time";
    EXPECT_TRUE(library.error().starts_with(c.error_start)) << library.error();
    EXPECT_NE(library.error().find(c.error_part), std::string::npos) << library.error();
    if (c.found) {
      EXPECT_EQ(library.error(), "");
    }
    EXPECT_EQ(std::string(library.error_text()), library.error()) << "the kept C string";
  }
  // Typed by the declaration it stands for, and called through it.
  static murmur::base::LazyLibrary libm("libm.so.6");
  auto* real_cbrtf = MURMUR_LAZY_SYMBOL(libm, cbrtf);
  ASSERT_NE(real_cbrtf, nullptr);
  EXPECT_EQ(real_cbrtf(27.0f), 3.0f);
}

TEST(Text, DebugQuoteEscapesControlBytes) {
  EXPECT_EQ(b::debug_quote(std::string("a\"\\\n\t\0\x01\x7f", 8)), R"("a\"\\\n\t\0\u{1}\u{7f}")");
  // The JSON form of the same bytes: \b and \f by name, the other controls as \u00xx, DEL as is.
  std::string json = "x";
  b::append_json_string(json, std::string("a\"\\\n\t\0\x01\x7f\b\f\r", 11));
  EXPECT_EQ(json,
            "x"
            R"("a\"\\\n\t\u0000\u0001)"
            "\x7f"
            R"(\b\f\r")");
  EXPECT_EQ(b::trim_ascii(" \t\v\fx y\r\n"), "x y");
  EXPECT_EQ(b::ascii_lower("ÄBc"), "Äbc");
  EXPECT_TRUE(b::ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(b::ascii_iequals("\xc3\x84", "\xc3\xa4"));  // Ä and ä: bytes above ASCII stay
  EXPECT_FALSE(b::ascii_iequals("etag", "etags"));
  EXPECT_EQ(b::os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Url, TabsAreRemovedOrRefused) {
  auto removed = b::url_start(" \x01HT\ttp:/\n/x ", b::TabNewline::Remove);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->scheme, "http");
  EXPECT_EQ(removed->rest, "//x");
  EXPECT_FALSE(b::url_start("http://x/\ty", b::TabNewline::Refuse));
  EXPECT_TRUE(b::url_start("http://x/y\t", b::TabNewline::Refuse));  // trailing: stripped first
  for (const char* bad : {"", ":x", "1a:x", "a b:x", "noscheme"})
    EXPECT_FALSE(b::url_start(bad, b::TabNewline::Remove)) << bad;
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  std::string s;
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) b::append_utf8(s, cp);
  std::size_t pos = 0;
  std::u32string back;
  while (pos < s.size()) back += b::utf8_next(s, pos);
  EXPECT_EQ(back, U"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(b::latin1_to_utf8("\xe9"), "\xc3\xa9");
  EXPECT_EQ(b::lossy_utf8("a\xe2\x82"), "a\xEF\xBF\xBD");
}

// The Unicode trim takes what the ASCII one leaves (NBSP, ideographic space, NEL), and never an
// invalid byte, even one whose Latin-1 reading is white space.
TEST(Utf8, TrimUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\xc2\xa0 x y\xe3\x80\x80\xc2\x85", "x y"},
      {"\xe2\x80\x8a\t\n", ""},
      {"\x85x\xa0", "\x85x\xa0"},
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},  // zero-width space is not White_Space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(b::trim_unicode(c.in), c.out) << c.in;
}

// The hand-written White_Space table against ICU's property data, over every code point: a
// table that misses a character, or takes one too many, shows here.
TEST(Utf8, WhiteSpaceTableMatchesIcu) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    ASSERT_EQ(b::unicode_white_space(c),
              static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<std::uint32_t>(c);
}

// The one lower-casing against GLib's g_utf8_strdown, which the settings used before, over every
// scalar value: they differ only where ICU's full mapping lowers what GLib left (a lone capital
// sigma, the Roman numerals, the circled letters), and each of those gets its Unicode lower case.
TEST(Utf8, LowerCaseDiffersFromGlibOnlyWhereIcuLowersMore) {
  std::vector<char32_t> differ;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {  // GLib's result is a C string: U+0000 ends it
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    b::append_utf8(one, c);
    std::unique_ptr<gchar, decltype(&g_free)> glib(
        g_utf8_strdown(one.data(), static_cast<gssize>(one.size())), &g_free);
    if (b::unicode_lower(one) != glib.get()) differ.push_back(c);
  }
  std::vector<char32_t> expected{0x03A3};
  for (char32_t c = 0x2160; c <= 0x216F; ++c) expected.push_back(c);
  for (char32_t c = 0x24B6; c <= 0x24CF; ++c) expected.push_back(c);
  EXPECT_EQ(differ, expected);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\u03A3", "\u03C3"},  // a lone capital sigma: not at a word's end
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma at a word's end
      {"CTRL+\u216B", "ctrl+\u217B"},                            // Roman numeral twelve
      {"\u24B6\u24CF", "\u24D0\u24E9"},                          // circled A and Z
      {"\u0130", "i\u0307"},                                     // one character to two
      {"Ctrl+Shift+Space", "ctrl+shift+space"},                  // the ASCII path
  };
  for (const auto& c : cases) EXPECT_EQ(b::unicode_lower(c.in), c.out) << c.in;
}

namespace {
__attribute__((target("f16c"))) float hardware_half_to_float(std::uint16_t h) {
  return _cvtsh_ss(h);
}
}  // namespace

// Every one of the 65,536 half values against the processor's own conversion. F16C quiets a
// signalling NaN; ours keeps the payload as it is, so a NaN is compared by sign and payload bits
// apart from the quiet bit.
TEST(Half, EveryValueWidensAsTheProcessorDoes) {
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C on this processor";
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float ours = b::half_to_float(static_cast<std::uint16_t>(h));
    const float cpu = hardware_half_to_float(static_cast<std::uint16_t>(h));
    const auto ours_bits = std::bit_cast<std::uint32_t>(ours);
    const auto cpu_bits = std::bit_cast<std::uint32_t>(cpu);
    if (std::isnan(cpu)) {
      ASSERT_TRUE(std::isnan(ours)) << std::hex << h;
      ASSERT_EQ(ours_bits | 0x00400000u, cpu_bits) << std::hex << h;
    } else {
      ASSERT_EQ(ours_bits, cpu_bits) << std::hex << h;
    }
  }
}
