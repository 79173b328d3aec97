#pragma once
// The data folder and its marker files: `no-tray` (the menu-bar icon is off) and
// `first-run-done`. Only whether a marker exists counts, never its contents.
#include <filesystem>
#include <optional>
#include <string_view>

#include "main/app/state.h"
#include "main/shell/commands.h"

namespace quorvel {

class Shell;

bool tray_wanted(const Shell& shell);

Answer tray_shown(Context& ctx, const Call&, const Args&);
Answer set_tray(Context& ctx, const Call&, const Args& args);
Answer first_run(Context& ctx, const Call&, const Args&);
Answer open_data_folder(Context& ctx, const Call&, const Args&);

}  // namespace quorvel
