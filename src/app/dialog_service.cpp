#include "app/dialog_service.hpp"

#include "core/log.hpp"

namespace murmurline::app {
namespace {

namespace out = commands::output;
constexpr const char* kTarget = "murmurline_lib::commands::output";

class ShellDialogs final : public out::DialogService {
 public:
  explicit ShellDialogs(murmur::shell::App app) : app_(std::move(app)) {}

  std::optional<out::DialogAnswer> save_file(const std::vector<out::DialogFilter>& filters,
                                             const std::string& proposed_name) override {
    murmur::shell::FileDialogOptions o;
    for (const auto& f : filters) o.filters.push_back({f.name, f.extensions});
    // A bare name: the dialog proposes it in its default folder.
    o.default_path = std::filesystem::path(proposed_name);
    auto r = app_.save_file_dialog(std::move(o));
    // The command's contract has no failure of its own for the dialog: a dialog that could
    // not be shown answers like a cancelled one, and the reason is logged.
    if (!r) {
      core::log::warn(kTarget, "Save dialog failed: {}", r.error());
      return std::nullopt;
    }
    if (!*r) return std::nullopt;
    return out::DialogAnswer(**r);
  }

  std::optional<out::DialogAnswer> pick_folder() override {
    murmur::shell::FileDialogOptions o;
    o.directory = true;
    auto r = app_.open_file_dialog(std::move(o));
    if (!r) {
      core::log::warn(kTarget, "Folder dialog failed: {}", r.error());
      return std::nullopt;
    }
    if (r->empty()) return std::nullopt;
    return out::DialogAnswer(r->front());
  }

 private:
  murmur::shell::App app_;
};

}  // namespace

std::shared_ptr<out::DialogService> make_shell_dialog_service(murmur::shell::App app) {
  return std::make_shared<ShellDialogs>(std::move(app));
}

void install_dialog_service(const murmur::shell::App& app) {
  out::set_dialog_service(make_shell_dialog_service(app));
}

}  // namespace murmurline::app
