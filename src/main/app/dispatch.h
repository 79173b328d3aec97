#pragma once
// The one dispatcher in front of every subsystem's commands.
#include <string_view>

#include "main/app/state.h"
#include "main/shell/commands.h"

namespace quorvel {

// The application's own commands: quitting, markers, the wallet, payment, site addresses
// and the approval window.
CommandList app_commands(Context& ctx);

// The command of that name in the joined table, or none.
const CommandDef* find_command(Context& ctx, std::string_view name);

// Answers every call whose name it knows (those that run elsewhere later, from there) and
// returns true; returns false without answering for an unknown name.
bool handle_command(Context& ctx, Call call, Responder respond);

}  // namespace quorvel
