/*
 * Takes JSON through the reader in stages: text becomes a value tree, a record shape turns member
 * names into field indexes, a callback reads each field into a struct, and the required fields are
 * checked last. Two sources feed the same read_info: parsed text, whose errors carry a line and
 * column, and documents already decoded by nlohmann::json, whose errors have no position. Most
 * error texts are compared in full, so their wording is part of what is tested.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>

namespace jr = murmurline::core::json_read;

namespace {

struct Info {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

// A name's place in this list is the index that read_info switches on, so the list and the switch
// must change together.
const jr::RecordShape kStrict{
    "struct Info", {"name", "count", "note", "tags"}, jr::UnknownFields::Refuse};
const jr::RecordShape kLenient{
    "struct Info", {"name", "count", "note", "tags"}, jr::UnknownFields::Skip};

// Reads an object by member name or an array by position. read_record reports which fields it saw,
// and that result is what require checks afterwards.
std::expected<Info, std::string> read_info(const jr::RecordShape& shape, const jr::Value& v) {
  Info info;
  auto seen = jr::read_record(
      shape, v, [&](std::size_t f, const jr::Value& x) -> std::expected<void, jr::Error> {
        switch (f) {
          case 0:
            return jr::read(x, info.name);
          case 1:
            return jr::read(x, info.count);
          case 2:
            return jr::read(x, info.note);
          // Index 3, tags, is the only one left here.
          default:
            return jr::read(x, info.tags);
        }
      });
  if (!seen) return std::unexpected(seen.error().text());
  // Only name and count are required; note and tags keep their empty defaults when absent.
  if (auto r = jr::require(shape, v, *seen, {0, 1}); !r) return std::unexpected(r.error().text());
  return info;
}

std::expected<Info, std::string> from_text(const jr::RecordShape& shape, std::string_view text) {
  auto v = jr::parse(text);
  if (!v) return std::unexpected(v.error().text());
  return read_info(shape, *v);
}

}  // namespace

TEST(JsonRead, RecordErrorsFromTextCarryPositions) {
  struct Case {
    const jr::RecordShape* shape;
    const char* text;
    const char* error;
  };
  // Columns count from 1 and mostly point at the last character read. In the first row the string
  // "x" fills columns 21 to 23, so its error is at 23. A wrong sequence is reported before its
  // bracket is consumed: the bracket is in column 9, the error in 8. A line break resets the
  // column to 0, as the row with a raw newline inside a string shows. 4294967296 is 2^32, one more
  // than a u32 can hold.
  const Case cases[] = {
      {&kStrict, R"({"name":"a","count":"x"})",
       R"(invalid type: string "x", expected u32 at line 1 column 23)"},
      {&kStrict, R"({"name":"a","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {&kStrict, R"({"name":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {&kStrict, R"({"name":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {&kStrict, R"({"name":"a","count":1,"x":2})",
       "unknown field `x`, expected one of `name`, `count`, `note`, `tags` at line 1 column 25"},
      {&kStrict, "{\"name\":\"a\",\n\"name\":\"b\",\"count\":1}",
       "duplicate field `name` at line 2 column 6"},
      {&kStrict, R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {&kStrict, R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
      {&kStrict, R"({"name":"a","count":1,"tags":"t"})",
       R"(invalid type: string "t", expected a sequence at line 1 column 32)"},
      {&kStrict, R"({"name":"a","count":1,"tags":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 31"},
      {&kStrict, R"({"name":[1],"count":1})",
       "invalid type: sequence, expected a string at line 1 column 8"},
      {&kStrict, R"("just text")",
       R"(invalid type: string "just text", expected struct Info at line 1 column 11)"},
      {&kStrict, R"(["a"])",
       "invalid length 1, expected struct Info with 4 elements at line 1 column 5"},
      {&kStrict, R"(["a",1,null,[],5])",
       "invalid length 5, expected fewer elements in array at line 1 column 17"},
      {&kStrict, R"({"name":"a\u001b\"","count":null})",
       "invalid type: null, expected u32 at line 1 column 32"},
      {&kStrict, "", "EOF while parsing a value at line 1 column 0"},
      {&kStrict, R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {&kStrict, R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {&kStrict, R"({"name":tru})", "expected ident at line 1 column 12"},
      {&kStrict, R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {&kStrict, "{\"name\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {&kStrict, R"({"count":1e400})", "number out of range at line 1 column 14"},
      {&kStrict, R"({1:2})", "key must be a string at line 1 column 2"},
      {&kLenient, R"({"name":"a","count":1,"x":{"deep":[1,2]}})", ""},
  };
  for (const auto& c : cases) {
    auto r = from_text(*c.shape, c.text);
    // An empty error text marks a row that must succeed.
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.text << " -> " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(JsonRead, DecodedValuesHaveNoPositionAndSortedMembers) {
  // Members of a decoded object come sorted by name: the first bad one in that order is reported.
  auto j = nlohmann::json::parse(R"({"tags":5,"count":"x","name":"a"})");
  // count sorts before name and tags, so its error is reported although tags is wrong too and
  // comes first in the text.
  auto r = read_info(kStrict, jr::from_json(j));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(invalid type: string "x", expected u32)");
  // Both required fields are missing; name is reported because it is checked first.
  auto missing = read_info(kStrict, jr::from_json(nlohmann::json::object()));
  EXPECT_EQ(missing.error(), "missing field `name`");
  // An array fills the fields in shape order, and null leaves note without a value.
  auto ok =
      read_info(kStrict, jr::from_json(nlohmann::json::parse(R"(["n", 7, null, ["a","b"]])")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 7u);
  EXPECT_FALSE(ok->note);
  EXPECT_EQ(ok->tags, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonRead, ValuesKeepEscapesDuplicatesAndKinds) {
  auto v = jr::parse(
      R"({"s":"\u00e9\ud83d\ude00\n\/","k":1,"k":-2,"big":18446744073709551616,"f":2.5})");
  ASSERT_TRUE(v) << v.error().text();
  // Both "k" members are kept; refusing duplicates is left to the record reading, not to the
  // parser.
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->members[0].value.str, "\xc3\xa9\xf0\x9f\x98\x80\n/");
  EXPECT_EQ(v->members[1].value.kind, jr::Value::Kind::Unsigned);
  EXPECT_EQ(v->members[2].value.i, -2);
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, so it is kept
  // as a float.
  EXPECT_EQ(v->members[3].value.kind, jr::Value::Kind::Float);
  // Nesting beyond the limit is refused rather than recursing without bound.
  std::string deep(200, '[');
  // The text also ends too early, but the depth limit is reached before its end.
  EXPECT_EQ(jr::parse(deep).error().message, "recursion limit exceeded");
  // The byte 0xFF cannot occur in UTF-8.
  EXPECT_EQ(jr::parse("\"\xff\"").error().message, "invalid unicode code point");
  EXPECT_EQ(jr::parse("[1").error().kind, jr::ErrorKind::Eof);
}

TEST(JsonRead, UnknownFieldListForms) {
  // The wording depends on the number of known names: none, one, or two joined by "or". The
  // four-field shape above gives the "one of" form.
  EXPECT_EQ(jr::unknown_field_message("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(jr::unknown_field_message("x", {"a"}), "unknown field `x`, expected `a`");
  EXPECT_EQ(jr::unknown_field_message("x", {"a", "b"}), "unknown field `x`, expected `a` or `b`");
}
