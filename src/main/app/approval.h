#pragma once
// The approval window's commands: the question it shows and the person's reply.
#include "main/app/state.h"
#include "main/shell/commands.h"

namespace quorvel {

Answer show_ask(Context& ctx, const Call&, const Args& args);
Answer ask_current(Context& ctx, const Call&, const Args&);
Answer ask_reply(Context& ctx, const Call&, const Args& args);

// The reply the approval window gives, also on its close ({"closed": true}).
void reply_to_ask(Context& ctx, const json& reply);

}  // namespace quorvel
