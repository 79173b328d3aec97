#pragma once
// The commands around site asks: the main window's answer to a site, and the approval
// window's question and reply.
#include "main/shell/commands.h"

namespace quorvel {

Answer answer_ask(Context& ctx, const Call&, const Args& args);
Answer show_ask(Context& ctx, const Call&, const Args& args);
Answer ask_current(Context& ctx, const Call&, const Args&);
Answer ask_reply(Context& ctx, const Call&, const Args& args);

// The reply the approval window gives, also on its close ({"closed": true}).
void reply_to_ask(Context& ctx, const json& reply);

}  // namespace quorvel
