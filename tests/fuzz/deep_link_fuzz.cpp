// libFuzzer target: a murmurline:// link from any local program, through parsing, query
// decoding, redaction and the callback (with a shell that accepts everything). It must end in
// a value or an error for every input, and the redacted log texts must never show a query.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/deep_link.hpp"

namespace {
class NoWindows : public murmurline::auth::AuthWindows {
 public:
  bool has_window(std::string_view) const override { return false; }
  void destroy_window(std::string_view) const override {}
  std::expected<void, std::string> emit_to_window(std::string_view, std::string_view,
                                                  const nlohmann::json&) const override {
    return {};
  }
  std::expected<void, std::string> emit(std::string_view, const nlohmann::json& p) const override {
    (void)p.dump();  // the payload must serialise (valid UTF-8)
    return {};
  }
  std::function<void()> window_destroyer(std::string_view) const override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string redacted = murmurline::auth::redact_url(text);
  if (redacted.find('?') != redacted.size() - 11)
    __builtin_trap();  // only the "?[redacted]" suffix
  if (murmurline::auth::sid_for_log(text).size() > 8 * 4 + 3) __builtin_trap();
  if (auto url = murmurline::auth::parse_url(text); url && url->query)
    (void)murmurline::auth::parse_form(*url->query);
  NoWindows w;
  murmurline::auth::note_sign_in_started();
  (void)murmurline::auth::handle_deep_link(w, text);
  return 0;
}
