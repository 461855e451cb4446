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
}  // namespace murmur::shell

namespace murmur::shell {
// Still to come; they fail cleanly until then.
std::expected<std::uint32_t, std::string> App::notify(const Notification&) const {
  return std::unexpected(std::string("notifications are not available yet"));
}
std::expected<std::optional<std::filesystem::path>, std::string> App::save_file_dialog(FileDialogOptions) const {
  return std::unexpected(std::string("file dialogs are not available yet"));
}
std::expected<std::vector<std::filesystem::path>, std::string> App::open_file_dialog(FileDialogOptions) const {
  return std::unexpected(std::string("file dialogs are not available yet"));
}
}  // namespace murmur::shell
