#pragma once
// The output commands' save and folder dialogs through the shell's file dialogs.
#include <memory>

#include "commands/output.hpp"
#include "murmur_shell/shell.hpp"

namespace murmurline::app {

std::shared_ptr<commands::output::DialogService> make_shell_dialog_service(murmur::shell::App app);
// Installs it for save_transcript_dialog and pick_directory.
void install_dialog_service(const murmur::shell::App& app);

}  // namespace murmurline::app
