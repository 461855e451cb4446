// Services still to come: registered names answer "not supported yet".
#include "internal.hpp"

namespace murmur::shell {
namespace {
void pending(AppImpl& app, const char* name) {
  app.services[name] = [name](PluginCall& call) {
    call.responder.reject(std::string(name) + "." + call.command + " is not available yet");
    return true;
  };
}
}  // namespace
void install_notification_service(AppImpl& app) { pending(app, "notification"); }
void install_dialog_service(AppImpl& app) { pending(app, "dialog"); }
void install_http_service(AppImpl& app) { pending(app, "http"); }
void install_updater_service(AppImpl& app) { pending(app, "updater"); }
std::expected<void, std::string> install_single_instance(AppImpl&, plugins::SingleInstance) { return {}; }
}  // namespace murmur::shell
