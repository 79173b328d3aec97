#pragma once
// The seam between page scripts and native commands: one message format for the
// windows' scripts and the test harness, the checks on who may call, and the shell's
// own commands that the pages are granted.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "main/app/state.h"
#include "main/shell/commands.h"

namespace quorvel {

// {"cmd":"...","args":{...}} or {"cmd":"...","body_b64":"...","headers":{...}}; none when
// the text is not such a message.
std::optional<Call> call_from_message(const json& message);

// The answer as the page and the harness receive it: {"ok":v}, {"ok_b64":"..."} or {"error":"..."}.
json answer_to_json(const Answer& answer);

// Whether the page at this address, in this window, may call commands at all.
bool page_may_call(std::string_view window, std::string_view page_uri);

// One message from a page: checks the caller, then runs an application command or a
// granted shell command. `reply` receives the answer's JSON text exactly once.
void dispatch_page_message(Context& ctx, std::string_view window, std::string_view page_uri,
                           std::string_view message, std::function<void(std::string)> reply);

}  // namespace quorvel
