/*
 * Wraps Oniguruma behind two calls: compile() turns a UTF-8 pattern into a compiled handle or an
 * error text, and find_all() scans a text with it. The library is set up once, before the first
 * pattern is compiled. Copies of a Regex share one handle, and the last of them to go frees the
 * compiled pattern.
 */
#include "tokenizer/regex.hpp"

#include <oniguruma.h>

#include <mutex>

namespace murmurline::tokenizer {

struct Regex::Handle {
  regex_t* re = nullptr;
  ~Handle() {
    if (re != nullptr) onig_free(re);
  }
};

namespace {
void init_onig() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int n =
      info != nullptr ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
}
}  // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  init_onig();
  auto handle = std::make_shared<Handle>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&handle->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    // Leaves the Handle destructor nothing to free after a failed compile.
    handle->re = nullptr;
    return std::unexpected("invalid regex '" + std::string(pattern) +
                           "': " + onig_message(rc, &info));
  }
  Regex r;
  r.handle_ = std::move(handle);
  return r;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // A default-constructed Regex has no handle and finds nothing.
  if (!handle_) return out;
  OnigRegion* region = onig_region_new();
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  std::size_t pos = 0;
  // `pos` may equal the size, so that the end of the text is searched too; an empty match there
  // moves it beyond the end and stops the loop. The search gets the whole text plus an offset, so
  // look-behind can see what precedes `pos`.
  while (pos <= text.size()) {
    const int r = onig_search(handle_->re, start, end, start + pos, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;  // ONIG_MISMATCH or an error: no further matches
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    // Empty matches are not reported: a* on "baa" skips the one at 0 and yields just [1, 3).
    if (e == b) {
      // Empty match: step over one code point so the scan always moves on.
      std::size_t next = b + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      pos = next;
      continue;
    }
    out.emplace_back(b, e);
    pos = e;
  }
  onig_region_free(region, 1);
  return out;
}

}  // namespace murmurline::tokenizer
