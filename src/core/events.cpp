/*
 * Keeps one process-wide event emitter behind a mutex and hands out shared copies; until one is
 * set, or after a null one, events are dropped.
 */
#include "core/events.hpp"

namespace murmurline::core::events {
namespace {
class NullEmitter : public Emitter {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
};

std::mutex g_mutex;
std::shared_ptr<Emitter>& slot() {
  // Never deleted, so code running during static destruction still finds it.
  static auto* s = new std::shared_ptr<Emitter>(std::make_shared<NullEmitter>());
  return *s;
}
}  // namespace

std::shared_ptr<Emitter> emitter() {
  std::lock_guard lock(g_mutex);
  return slot();
}

void set_emitter(std::shared_ptr<Emitter> e) {
  std::lock_guard lock(g_mutex);
  slot() = e ? std::move(e) : std::make_shared<NullEmitter>();
}

}  // namespace murmurline::core::events
