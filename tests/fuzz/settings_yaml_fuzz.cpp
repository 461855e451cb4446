// Fuzzes the settings.yaml reader, and the writer through a round trip: any record the
// reader accepts, and any valid UTF-8 text put into string keys, must be written so that it
// reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "murmur_base/utf8.hpp"
#include "settings/settings.hpp"

namespace st = murmurline::settings;

static void check_round_trip(const st::AppSettings& s) {
  auto text = st::settings_yaml_text(s);
  auto back = st::parse_settings_yaml(text);
  if (!back || !(*back == s)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  if (!murmur::base::valid_utf8(input)) return 0;
  if (auto s = st::parse_settings_yaml(input)) check_round_trip(*s);

  auto s = st::default_settings();
  s.theme = input;
  s.transform_rules = input + "\n" + input;
  s.custom_model_name = input;
  s.output_to = {input, "x"};
  s.hotkey_aliases = {{input, input}};
  check_round_trip(s);
  return 0;
}
