#pragma once
// Events to the pages. The desktop shell installs the real emitter at start-up;
// until then (and in tests without a window) events go to whatever is installed here.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace murmurline::core::events {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Application-wide: every window receives it.
  virtual void emit(const std::string& name, const nlohmann::json& payload) = 0;
  // Only the window with this label.
  virtual void emit_to(const std::string& window, const std::string& name,
                       const nlohmann::json& payload) {
    (void)window;
    emit(name, payload);
  }
};

// The process-wide emitter; a no-op one until set.
std::shared_ptr<Emitter> emitter();
void set_emitter(std::shared_ptr<Emitter> emitter);
inline void emit(const std::string& name, const nlohmann::json& payload) {
  emitter()->emit(name, payload);
}
inline void emit_to(const std::string& window, const std::string& name,
                    const nlohmann::json& payload) {
  emitter()->emit_to(window, name, payload);
}

// Keeps every event, for tests.
class RecordingEmitter : public Emitter {
 public:
  struct Event {
    std::string window;  // empty when application-wide
    std::string name;
    nlohmann::json payload;
  };
  void emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({{}, name, payload});
  }
  void emit_to(const std::string& window, const std::string& name,
               const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({window, name, payload});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace murmurline::core::events
