#include "commands/transform.hpp"

#include "runtime/runtime.hpp"
#include "transform/t5_grammar.hpp"

namespace murmurline::commands::transform {

namespace t5 = murmurline::transform::t5_grammar;

Reply transform_text(const std::string& text, const std::optional<std::string>& /*rules*/) {
  auto joined = runtime::spawn_blocking([text] { return t5::t5_grammar_correct(text); }).join();
  if (!joined) return std::unexpected(joined.error());  // already "Task join error: …"
  if (!*joined) return std::unexpected("Transform error: " + joined->error());
  return **joined;
}

Reply preload_transform_model() {
  auto joined = runtime::spawn_blocking([] { return t5::preload_transform_blocking(); }).join();
  if (!joined) return std::unexpected(joined.error());
  if (!*joined) return std::unexpected("Preload error: " + joined->error());
  return nullptr;
}

// Both wait for the slot, which a correction holds for its whole run: they run on the
// blocking pool like the correction itself, never on the GUI thread.
Reply is_transform_model_loaded() {
  auto joined = runtime::spawn_blocking([] { return t5::is_model_loaded(); }).join();
  if (!joined) return std::unexpected(joined.error());
  return *joined;
}

Reply unload_transform_model() {
  auto joined = runtime::spawn_blocking([] { t5::unload_model(); }).join();
  if (!joined) return std::unexpected(joined.error());
  return nullptr;
}

}  // namespace murmurline::commands::transform
