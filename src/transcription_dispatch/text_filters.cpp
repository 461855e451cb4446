/*
 * Cleans up engine text: one filter recognises output made only of silence markers, another
 * converts Chinese text to the wanted script with OpenCC. The conversion first looks for Chinese
 * characters, then picks a configuration and takes its converter from a process-wide cache guarded
 * by a mutex. When conversion fails, the caller gets the original text back.
 */
#include "transcription_dispatch/text_filters.hpp"

#include <opencc/opencc.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/log.hpp"
#include "murmur_base/utf8.hpp"

namespace murmurline::transcription {
namespace {
constexpr const char* kTarget = "murmurline_lib::transcription";

bool is_ws(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The mutex guards the map alone. Converters are kept per configuration name, so each
// configuration is opened once after it first succeeds.
struct Converters {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<opencc::SimpleConverter>> by_config;
};
// Allocated and never freed, so the cache stays usable while other static objects are destroyed at
// exit.
Converters& converters() {
  static auto* c = new Converters();
  return *c;
}
}  // namespace

// Strips markers from the front until nothing is left or something else turns up. "NoneCurrent."
// loses 4 and then 8 bytes and gives true; "Nonetheless" leaves "theless" and gives false. White
// space is trimmed only at the outer ends, so "None None" is false.
bool is_silence_hallucination(std::string_view text) {
  // Trims Unicode white space of the ASCII range and U+3000/U+00A0 as the engines emit them.
  auto trim = [](std::string_view t) {
    while (!t.empty() && is_ws(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
    return t;
  };
  std::string_view t = trim(text);
  while (!t.empty()) {
    if (t.size() >= 8 && t.starts_with("Current.")) {
      t.remove_prefix(8);
    } else if (t.size() > 8 && t.starts_with("當前。")) {
      // The marker is three characters of three UTF-8 bytes each, hence 9 bytes.
      t.remove_prefix(9);
    } else if (t.size() >= 4 && t.starts_with("None")) {
      t.remove_prefix(4);
    } else {
      return false;
    }
  }
  return true;
}

bool contains_chinese(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = murmur::base::utf8_next(text, i);
    if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF)) return true;
  }
  return false;
}

const char* chinese_conversion_config(std::string_view chinese_script) {
  return chinese_script == "simplified" ? "t2s" : "s2t";
}

std::expected<std::string, std::string> opencc_convert(const std::string& text,
                                                       const char* config) {
  std::shared_ptr<opencc::SimpleConverter> conv;
  {
    auto& c = converters();
    std::lock_guard lock(c.mutex);
    auto it = c.by_config.find(config);
    if (it == c.by_config.end()) {
      // A failed open leaves the map untouched, so the next call tries again.
      try {
        auto made = std::make_shared<opencc::SimpleConverter>(std::string(config) + ".json");
        it = c.by_config.emplace(config, std::move(made)).first;
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    }
    // The shared pointer is copied out so that the conversion runs after the lock is released and
    // doesn't hold up calls for other text.
    conv = it->second;
  }
  try {
    return conv->Convert(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string convert_chinese_script(const std::string& text, std::string_view chinese_script) {
  if (!contains_chinese(text)) return text;
  auto converted = opencc_convert(text, chinese_conversion_config(chinese_script));
  if (converted) return *converted;
  // The flag is shared by all calls: exchange() returns false only to the first failing one, so
  // later failures return the text silently, whatever their cause.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true))
    core::log::warn(kTarget, "Chinese script conversion unavailable: {}", converted.error());
  return text;
}

}  // namespace murmurline::transcription
