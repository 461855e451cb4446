/*
 * Turns JSON text into a tree of values that remember where they stood, and reads typed records
 * out of that tree with errors that point back into the text. Parsing is a single forward pass by
 * recursive descent; the first error ends it and no partial tree is returned. A tree can also be
 * built from an nlohmann value, and then has no text positions to report. Records are read in two
 * steps: read_record hands the fields to a callback and returns which ones were seen, and require
 * checks that list, so both need the same shape and record.
 */
#include "core/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/numfmt.hpp"
#include "murmur_base/text.hpp"
#include "murmur_base/utf8.hpp"

namespace murmurline::core::json_read {

std::string Error::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace {
using murmur::base::debug_quote;

// Bounds the parser's own call stack, since each nested array or object adds calls. 128 open
// brackets are accepted and the 129th is refused.
constexpr int kRecursionLimit = 128;

// Each parsing method starts with `i_` on the first byte of its construct and, on success, leaves
// it just past the last one. On failure `i_` stays where the error was found, because the position
// in the error is computed from it. One instance parses one text.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Accepts exactly one value with white space around it. For `1 2` the second digit is reported
  // as trailing characters at column 3.
  std::expected<Value, Error> run() {
    Value v;
    if (auto r = value(v, 0); !r) return std::unexpected(r.error());
    skip_ws();
    if (i_ < s_.size())
      return std::unexpected(peek_error(ErrorKind::Syntax, "trailing characters"));
    return v;
  }

 private:
  // A view only: the text must outlive the parser. The resulting tree copies its strings and does
  // not refer to the text.
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  // Index of the first byte of the current line. It changes together with `line_` in advance(),
  // and columns are counted from it in bytes, not characters.
  std::size_t line_start_ = 0;

  Position pos_at(std::size_t i) const {
    // Only ever asked for positions at or after the current line's start.
    return Position{line_, i - line_start_};
  }
  // The column here is the number of bytes already consumed on the line, which is also the
  // one-based column of the last consumed byte.
  Position here() const { return pos_at(i_); }
  // The one-based column of the byte about to be read. At the end of the text there is no such
  // byte, so the position stops at the last one: for `[` alone it is column 1.
  Position peek_pos() const { return pos_at(std::min(i_ + 1, s_.size())); }

  // For errors found after the offending byte was consumed. peek_error is for errors found while
  // that byte is still unread; choosing the wrong one shifts the reported column by one.
  Error error(ErrorKind kind, std::string msg) const { return Error{kind, std::move(msg), here()}; }
  Error peek_error(ErrorKind kind, std::string msg) const {
    return Error{kind, std::move(msg), peek_pos()};
  }

  // Needs a byte at `i_`, so callers check for the end first. Line breaks are counted here and
  // nowhere else; code that moves `i_` directly must be sure that it skips none.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      advance();
  }
  bool at_end() const { return i_ >= s_.size(); }

  // `depth` is the number of arrays and objects already open around this value. The first byte
  // alone decides the kind, and `start` and `end` enclose the value without the white space around
  // it.
  std::expected<void, Error> value(Value& out, int depth) {
    skip_ws();
    if (at_end()) return std::unexpected(peek_error(ErrorKind::Eof, "EOF while parsing a value"));
    out.start = here();
    char c = s_[i_];
    std::expected<void, Error> r;
    switch (c) {
      case 'n':
        r = ident("null");
        out.kind = Value::Kind::Null;
        break;
      case 't':
        r = ident("true");
        out.kind = Value::Kind::Bool;
        out.boolean = true;
        break;
      case 'f':
        r = ident("false");
        out.kind = Value::Kind::Bool;
        out.boolean = false;
        break;
      case '"':
        out.kind = Value::Kind::String;
        r = string(out.str);
        break;
      case '[':
        if (depth + 1 > kRecursionLimit)
          return std::unexpected(peek_error(ErrorKind::Syntax, "recursion limit exceeded"));
        r = array(out, depth + 1);
        break;
      case '{':
        if (depth + 1 > kRecursionLimit)
          return std::unexpected(peek_error(ErrorKind::Syntax, "recursion limit exceeded"));
        r = object(out, depth + 1);
        break;
      // JSON numbers start with a minus sign or a digit, so `+1` and `.5` end here as "expected
      // value".
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          r = number(out);
        } else {
          return std::unexpected(peek_error(ErrorKind::Syntax, "expected value"));
        }
    }
    if (!r) return r;
    out.end = here();
    return {};
  }

  // Consumes each byte before comparing it, so that the error column is that of the wrong byte:
  // `nulx` fails at column 4. It does not look past the word; in `nullx` the caller meets the `x`
  // and refuses it.
  std::expected<void, Error> ident(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a value"));
      char c = s_[i_];
      advance();
      if (c != expected) return std::unexpected(error(ErrorKind::Syntax, "expected ident"));
    }
    return {};
  }

  std::expected<std::uint16_t, Error> hex4() {
    std::uint16_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a string"));
      char c = s_[i_];
      advance();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::unexpected(error(ErrorKind::Syntax, "invalid escape"));
      v = static_cast<std::uint16_t>(v * 16 + d);
    }
    return v;
  }

  // Used for values and for member keys. Decoded bytes are appended to `out`, so it must be empty
  // on entry.
  std::expected<void, Error> string(std::string& out) {
    advance();  // opening quote
    for (;;) {
      if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a string"));
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        advance();
        return {};
      }
      if (c < 0x20) {
        // Consumed before reporting, so the column includes it. A raw line break in a string is
        // therefore reported on the following line at column 0.
        advance();
        return std::unexpected(error(
            ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c == '\\') {
        advance();
        if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a string"));
        char e = s_[i_];
        advance();
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return std::unexpected(hi.error());
            std::uint32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return std::unexpected(
                  error(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (at_end())
                  return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a string"));
                return std::unexpected(error(ErrorKind::Syntax, "unexpected end of hex escape"));
              }
              advance();
              advance();
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF)
                return std::unexpected(
                    error(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            murmur::base::append_utf8(out, cp);
            break;
          }
          default:
            return std::unexpected(error(ErrorKind::Syntax, "invalid escape"));
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        advance();
        continue;
      }
      // JSON text is UTF-8 (RFC 8259): an ill-formed sequence is a syntax error, not a U+FFFD.
      std::size_t end = i_;
      murmur::base::utf8_next(s_, end);
      // The slice is copied unchanged when it is valid UTF-8; a length of 0 marks an ill-formed
      // one.
      std::size_t n = murmur::base::valid_utf8(s_.substr(i_, end - i_)) ? end - i_ : 0;
      if (n == 0) {
        advance();
        return std::unexpected(error(ErrorKind::Syntax, "invalid unicode code point"));
      }
      out.append(s_.substr(i_, n));
      i_ += n;  // no line break inside
    }
  }

  // First walks over the text by the JSON grammar, then converts the slice it covered. The grammar
  // check comes first because the conversion functions have looser or different rules of their
  // own. A number without fraction or exponent stays an integer if it fits 64 bits.
  std::expected<void, Error> number(Value& out) {
    std::size_t begin = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      advance();
    }
    auto digit = [&] { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (!digit())
      return std::unexpected(at_end() ? error(ErrorKind::Eof, "EOF while parsing a value")
                                      : peek_error(ErrorKind::Syntax, "invalid number"));
    // Nothing may follow a leading zero but a fraction or an exponent. In `[01]` the number ends
    // after `0`, and the array then refuses the `1` because it expected a comma or a bracket.
    if (s_[i_] == '0') {
      advance();
    } else {
      while (digit()) advance();
    }
    bool is_float = false;
    if (!at_end() && s_[i_] == '.') {
      is_float = true;
      advance();
      if (!digit())
        return std::unexpected(at_end() ? error(ErrorKind::Eof, "EOF while parsing a value")
                                        : peek_error(ErrorKind::Syntax, "invalid number"));
      while (digit()) advance();
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (!digit())
        return std::unexpected(at_end() ? error(ErrorKind::Eof, "EOF while parsing a value")
                                        : peek_error(ErrorKind::Syntax, "invalid number"));
      while (digit()) advance();
    }
    std::string_view text = s_.substr(begin, i_ - begin);
    if (!is_float) {
      // The sign is cut off because from_chars into an unsigned type accepts none.
      std::string_view digits = negative ? text.substr(1) : text;
      std::uint64_t u = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (r.ec == std::errc{}) {
        if (!negative) {
          out.kind = Value::Kind::Unsigned;
          out.u = u;
          return {};
        }
        if (u == 0) {  // "-0" is a float, as the reference reader has it
          out.kind = Value::Kind::Float;
          out.f = -0.0;
          return {};
        }
        // The negative range reaches one further than the positive, down to -9223372036854775808,
        // hence the + 1.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out.kind = Value::Kind::Signed;
          // Negated while unsigned, where wrapping is defined, because the lowest value has no
          // positive counterpart in int64. For `-5`, 0 - 5 wraps to 2^64 - 5 and the cast gives
          // -5.
          out.i = static_cast<std::int64_t>(0 - u);
          return {};
        }
      }
      // Too large for a 64-bit integer: read as a float.
    }
    double f = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), f);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow to zero is fine; overflow is not.
      if (std::strtod(std::string(text).c_str(), nullptr) != 0)
        return std::unexpected(error(ErrorKind::Syntax, "number out of range"));
      f = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{}) {
      return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
    }
    out.kind = Value::Kind::Float;
    out.f = f;
    return {};
  }

  // `depth` already counts this array, so it is passed on to the items unchanged.
  std::expected<void, Error> array(Value& out, int depth) {
    out.kind = Value::Kind::Array;
    advance();  // [
    skip_ws();
    if (at_end()) return std::unexpected(peek_error(ErrorKind::Eof, "EOF while parsing a list"));
    if (s_[i_] == ']') {
      advance();
      return {};
    }
    for (;;) {
      Value item;
      if (auto r = value(item, depth); !r) return r;
      out.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return std::unexpected(peek_error(ErrorKind::Eof, "EOF while parsing a list"));
      if (s_[i_] == ']') {
        advance();
        return {};
      }
      if (s_[i_] != ',')
        return std::unexpected(peek_error(ErrorKind::Syntax, "expected `,` or `]`"));
      advance();
      skip_ws();
      // Checked here because value() would report the bracket only as "expected value". For `[1,]`
      // the error is at column 4. Text that ends after the comma passes this test and fails in
      // value().
      if (!at_end() && s_[i_] == ']')
        return std::unexpected(peek_error(ErrorKind::Syntax, "trailing comma"));
    }
  }

  // Members are kept in the order of the text, with repeated keys included. Duplicates are not an
  // error at this level; read_record refuses them for the fields it knows.
  std::expected<void, Error> object(Value& out, int depth) {
    out.kind = Value::Kind::Object;
    advance();  // {
    skip_ws();
    if (at_end()) return std::unexpected(peek_error(ErrorKind::Eof, "EOF while parsing an object"));
    if (s_[i_] == '}') {
      advance();
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end())
        return std::unexpected(peek_error(ErrorKind::Eof, "EOF while parsing an object"));
      if (s_[i_] != '"')
        return std::unexpected(peek_error(ErrorKind::Syntax, "key must be a string"));
      Member m;
      if (auto r = string(m.key); !r) return r;
      // The position just after the closing quote, which read_record uses for unknown and
      // duplicate fields.
      m.key_end = here();
      skip_ws();
      if (at_end())
        return std::unexpected(peek_error(ErrorKind::Eof, "EOF while parsing an object"));
      if (s_[i_] != ':') return std::unexpected(peek_error(ErrorKind::Syntax, "expected `:`"));
      advance();
      if (auto r = value(m.value, depth); !r) return r;
      out.members.push_back(std::move(m));
      skip_ws();
      if (at_end())
        return std::unexpected(peek_error(ErrorKind::Eof, "EOF while parsing an object"));
      if (s_[i_] == '}') {
        advance();
        return {};
      }
      if (s_[i_] != ',')
        return std::unexpected(peek_error(ErrorKind::Syntax, "expected `,` or `}`"));
      advance();
      skip_ws();
      if (!at_end() && s_[i_] == '}')
        return std::unexpected(peek_error(ErrorKind::Syntax, "trailing comma"));
    }
  }
};

// Where a type or value error about `v` is reported: scalars after they were read, arrays and
// objects before their opening bracket (the reference reader looks at the bracket only).
std::optional<Position> error_pos(const Value& v) {
  // In `{"a":[1]}` an error about the array is reported at column 5, before its bracket; in
  // `{"a":12}` one about the number is at column 7, after its last digit.
  if (v.kind == Value::Kind::Array || v.kind == Value::Kind::Object) return v.start;
  return v.end;
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text) { return Parser(text).run(); }

// Lets values that were never text go through the same record readers. No positions are filled in,
// and the missing `key_end` makes Error::text print the message alone for a bad key.
Value from_json(const nlohmann::json& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      v.kind = Value::Kind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.u = j.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = j.get<std::int64_t>();
      // The parser stores every non-negative integer as Unsigned, so the same is done here;
      // readers then see one kind whichever way the tree was made.
      if (i >= 0) {
        v.kind = Value::Kind::Unsigned;
        v.u = static_cast<std::uint64_t>(i);
      } else {
        v.kind = Value::Kind::Signed;
        v.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.f = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Value::Kind::String;
      v.str = j.get<std::string>();
      break;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::array:
      v.kind = Value::Kind::Array;
      // A binary value has no elements to walk and becomes an empty array.
      if (j.is_array())
        for (const auto& e : j) v.items.push_back(from_json(e));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Value::Kind::Object;
      for (auto it = j.begin(); it != j.end(); ++it)
        v.members.push_back(Member{it.key(), std::nullopt, from_json(it.value())});
      break;
  }
  return v;
}

// Positions are lost on the way back.
nlohmann::json Value::to_json() const {
  switch (kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return boolean;
    case Kind::Unsigned:
      return u;
    case Kind::Signed:
      return i;
    case Kind::Float:
      return f;
    case Kind::String:
      return str;
    case Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& item : items) a.push_back(item.to_json());
      return a;
    }
    case Kind::Object: {
      auto o = nlohmann::json::object();
      // Assignment by key, so the last of several equal keys wins.
      for (const auto& m : members) o[m.key] = m.value.to_json();
      return o;
    }
  }
  return nullptr;
}

// The wording of the "found" part of type and value errors. Scalars are shown with their content,
// arrays and objects only by their kind, which keeps the message short however large they are.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned:
      return fmt::format("integer `{}`", v.u);
    case Value::Kind::Signed:
      return fmt::format("integer `{}`", v.i);
    case Value::Kind::Float:
      // parse() cannot produce these values, since it refuses numbers out of range, but from_json
      // passes on whatever double it is given.
      if (!std::isfinite(v.f))
        return fmt::format("floating point `{}`", std::isnan(v.f) ? "NaN"
                                                  : v.f > 0       ? "inf"
                                                                  : "-inf");
      return fmt::format("floating point `{}`", numfmt::json_f64(v.f));
    case Value::Kind::String:
      return "string " + debug_quote(v.str);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "unknown";
}

// For a value of the wrong kind: the number 5 where text is wanted gives "invalid type: integer
// `5`, expected a string". invalid_value below is for the right kind with content that is not
// accepted.
Error invalid_type(const Value& found, std::string_view expected) {
  return Error{ErrorKind::Data,
               fmt::format("invalid type: {}, expected {}", describe(found), expected),
               error_pos(found)};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error{ErrorKind::Data,
               fmt::format("invalid value: {}, expected {}", describe(found), expected),
               error_pos(found)};
}

Error invalid_length(std::size_t length, std::string_view expected, std::optional<Position> at) {
  return Error{ErrorKind::Data, fmt::format("invalid length {}, expected {}", length, expected),
               at};
}

// Errors made here and in the helpers above have the kind Data, whereas the parser uses only
// Syntax and Eof, so a caller can tell malformed text from well-formed text with the wrong
// content.
Error custom(std::string message, std::optional<Position> at) {
  return Error{ErrorKind::Data, std::move(message), at};
}

// The wording depends on the number of names: one is given alone, two are joined by "or", and
// three or more read "one of `a`, `b`, `c`".
std::string unknown_field_message(std::string_view name,
                                  const std::vector<std::string_view>& expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  std::string list;
  if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (k) list += ", ";
      list += fmt::format("`{}`", expected[k]);
    }
  }
  return fmt::format("unknown field `{}`, expected {}", name, list);
}

// The overload is picked by the type of `out`. In the scalar readers `out` is left untouched when
// the kind does not match.
std::expected<void, Error> read(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
  out = v.str;
  return {};
}

std::expected<void, Error> read(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}

// Integers are accepted too. Above 2^53 a double cannot hold each of them, so 9007199254740993
// becomes 9007199254740992.
std::expected<void, Error> read(const Value& v, double& out) {
  switch (v.kind) {
    case Value::Kind::Unsigned:
      out = static_cast<double>(v.u);
      return {};
    case Value::Kind::Signed:
      out = static_cast<double>(v.i);
      return {};
    case Value::Kind::Float:
      out = v.f;
      return {};
    default:
      return std::unexpected(invalid_type(v, "f64"));
  }
}

std::expected<void, Error> read(const Value& v, float& out) {
  double d = 0;
  // Checked before the call below so that the message names f32 and not f64.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  (void)read(v, d);
  out = static_cast<float>(d);
  return {};
}

// Takes a value of any kind, so it cannot fail; it returns a result only to match the other
// overloads.
std::expected<void, Error> read(const Value& v, nlohmann::json& out) {
  out = v.to_json();
  return {};
}

// Calls `on_field` with an index into `shape.fields` and the value, and stops at the first error;
// fields handed over before that keep their effect. The result has one flag per field of the
// shape. Absent fields are no error here, since only require knows which ones are needed.
std::expected<std::vector<bool>, Error> read_record(const RecordShape& shape, const Value& record,
                                                    const FieldFn& on_field) {
  std::vector<bool> seen(shape.fields.size(), false);
  // In array form the place decides the field. With three fields, an array of two items fills the
  // first two and returns true, true, false; more items than fields are refused before any is
  // read.
  if (record.kind == Value::Kind::Array && shape.allow_array) {
    if (record.items.size() > shape.fields.size())
      return std::unexpected(
          invalid_length(record.items.size(), "fewer elements in array", record.end));
    for (std::size_t k = 0; k < record.items.size(); ++k) {
      if (auto r = on_field(k, record.items[k]); !r) return std::unexpected(r.error());
      seen[k] = true;
    }
    return seen;
  }
  if (record.kind != Value::Kind::Object) return std::unexpected(invalid_type(record, shape.name));
  for (const auto& m : record.members) {
    // One past the last index stands for "not found".
    std::size_t field = shape.fields.size();
    for (std::size_t k = 0; k < shape.fields.size(); ++k) {
      if (shape.fields[k] == m.key) {
        field = k;
        break;
      }
    }
    if (field == shape.fields.size()) {
      if (shape.unknown == UnknownFields::Refuse)
        return std::unexpected(custom(unknown_field_message(m.key, shape.fields), m.key_end));
      continue;
    }
    // Tested before the callback, so the second value of a repeated field is never handed over.
    if (seen[field])
      return std::unexpected(custom(fmt::format("duplicate field `{}`", m.key), m.key_end));
    if (auto r = on_field(field, m.value); !r) return std::unexpected(r.error());
    seen[field] = true;
  }
  return seen;
}

// `required` holds indices into `shape.fields`, and `seen` must come from read_record with the
// same shape, as it is indexed by the same numbers. Only the first missing field is reported, in
// the order of the shape and not of `required`.
std::expected<void, Error> require(const RecordShape& shape, const Value& record,
                                   const std::vector<bool>& seen,
                                   std::initializer_list<std::size_t> required) {
  for (std::size_t k = 0; k < shape.fields.size(); ++k) {
    bool needed = false;
    for (auto r : required) needed = needed || r == k;
    if (!needed || seen[k]) continue;
    // An array has no names to report as missing, so the message gives its length against the
    // number of fields.
    if (record.kind == Value::Kind::Array)
      return std::unexpected(invalid_length(
          record.items.size(), fmt::format("{} with {} elements", shape.name, shape.fields.size()),
          record.end));
    return std::unexpected(custom(fmt::format("missing field `{}`", shape.fields[k]), record.end));
  }
  return {};
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

}  // namespace murmurline::core::json_read
