#pragma once
// Strict JSON reading with the error texts our peers and pages expect.
//
// Records read from JSON report failures in one fixed style:
//   invalid type: string "x", expected u32
//   invalid value: integer `256`, expected u8
//   invalid length 51, expected fewer elements in array
//   unknown field `foo`, expected one of `a`, `b`, `c`
//   missing field `name`
//   duplicate field `name`
//   trailing characters
// A document read from text adds " at line L column C" (both from 1); a document that arrived
// as an already-decoded nlohmann::json value has no position and the message stands alone.
//
// Use:
//   1. Get a Value: `parse(text)` (keeps duplicate keys and positions, checks syntax) or
//      `from_json(j)` (a decoded argument; object members come in j's order, i.e. sorted by
//      name for nlohmann::json).
//   2. Describe the record once:
//        static const RecordShape kShape{"struct CustomModelInfo", {"name", "path", "format"},
//                                        UnknownFields::Skip};
//   3. Read it: `read_record(kShape, value, on_field)` calls on_field(index, value) for every
//      known member in document order (or every element of the positional array form) and
//      stops at the first error; unknown members are skipped or refused as the shape says;
//      a repeated member is "duplicate field". It returns which fields were seen.
//   4. `require(kShape, value, seen, {0, 1})` reports the first missing required field.
//   Inside on_field, `read(value, out)` fills a typed member with the matching expectation
//   text ("a string", "a boolean", "u8", "u32", "u64", "i32", "i64", "f32", "f64",
//   "a sequence", "a map"); std::optional<T> takes null as "no value".
//   `Error::text()` gives the final message.
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace murmurline::core::json_read {

// Line from 1; column counts the bytes of the line read so far (so it names the last byte
// read, from 1, and is 0 at the start of a line).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

enum class ErrorKind {
  Syntax,  // not JSON (or trailing characters)
  Eof,     // the text ended inside a value
  Data,    // well-formed JSON that does not fit the record
};

struct Error {
  ErrorKind kind = ErrorKind::Data;
  std::string message;
  std::optional<Position> position;
  // message, plus " at line L column C" when the position is known.
  std::string text() const;
};

struct Member;

struct Value {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;  // Kind::Unsigned
  std::int64_t i = 0;   // Kind::Signed (always negative)
  double f = 0;         // Kind::Float
  std::string str;
  std::vector<Value> items;
  std::vector<Member> members;  // document order, repeated names kept
  // Before the first byte, and just after the last byte, of the value in the source text.
  std::optional<Position> start, end;

  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const {
    return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float;
  }
  nlohmann::json to_json() const;
};

struct Member {
  std::string key;
  std::optional<Position> key_end;
  Value value;
};

// Parses one JSON document (surrounding white space allowed). Nesting deeper than 128
// arrays/objects fails with "recursion limit exceeded".
std::expected<Value, Error> parse(std::string_view text);

// A decoded value without positions.
Value from_json(const nlohmann::json& j);

// What was found, as the messages name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected,
                     std::optional<Position> at = {});
Error custom(std::string message, std::optional<Position> at = {});
// "unknown field `x`, expected ..." with serde's list form ("`a`", "`a` or `b`",
// "one of `a`, `b`, `c`", or "there are no fields").
std::string unknown_field_message(std::string_view name,
                                  const std::vector<std::string_view>& expected);

// ---- typed members --------------------------------------------------------------------

std::expected<void, Error> read(const Value& v, std::string& out);
std::expected<void, Error> read(const Value& v, bool& out);
std::expected<void, Error> read(const Value& v, double& out);
std::expected<void, Error> read(const Value& v, float& out);
std::expected<void, Error> read(const Value& v, nlohmann::json& out);

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}
}  // namespace detail

// Integers: a fraction is an invalid type, an integer outside T an invalid value.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::expected<void, Error> read(const Value& v, T& out) {
  constexpr auto name = detail::int_name<T>();
  if (v.kind == Value::Kind::Unsigned) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value(v, name));
    out = static_cast<T>(v.u);
    return {};
  }
  if (v.kind == Value::Kind::Signed) {
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(invalid_value(v, name));
    } else {
      if (v.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return std::unexpected(invalid_value(v, name));
      out = static_cast<T>(v.i);
      return {};
    }
  }
  return std::unexpected(invalid_type(v, name));
}

template <class T>
std::expected<void, Error> read(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read(v, value); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
std::expected<void, Error> read(const Value& v, std::vector<T>& out) {
  if (v.kind != Value::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.items.size());
  for (const auto& item : v.items) {
    T value{};
    if (auto r = read(item, value); !r) return r;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// A repeated key keeps its last value.
template <class T>
std::expected<void, Error> read(const Value& v, std::map<std::string, T>& out) {
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> m;
  for (const auto& member : v.members) {
    T value{};
    if (auto r = read(member.value, value); !r) return r;
    m.insert_or_assign(member.key, std::move(value));
  }
  out = std::move(m);
  return {};
}

// ---- records --------------------------------------------------------------------------

enum class UnknownFields { Skip, Refuse };

struct RecordShape {
  std::string_view name;                 // expectation text, e.g. "struct CustomModelInfo"
  std::vector<std::string_view> fields;  // declaration order (also the positional order)
  UnknownFields unknown = UnknownFields::Skip;
  bool allow_array = true;  // accept the positional array form
};

using FieldFn = std::function<std::expected<void, Error>(std::size_t field, const Value& value)>;

// Object: known members in document order; array: element i is field i (more elements than
// fields: "invalid length N, expected fewer elements in array"). Anything else is an invalid
// type expecting shape.name. Returns which fields were given.
std::expected<std::vector<bool>, Error> read_record(const RecordShape& shape, const Value& record,
                                                    const FieldFn& on_field);

// The first of `required` (field indices, checked in declaration order) that is not seen:
// "missing field `x`" at the record's end (object form), or "invalid length N, expected
// <name> with M elements" (array form).
std::expected<void, Error> require(const RecordShape& shape, const Value& record,
                                   const std::vector<bool>& seen,
                                   std::initializer_list<std::size_t> required);

// A command's argument that could not be read, as the dispatcher replies it:
// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

}  // namespace murmurline::core::json_read
