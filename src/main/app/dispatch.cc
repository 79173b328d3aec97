/*
 * Joins the commands of four subsystems into one table and runs calls by name. The table is filled
 * at the first lookup; handle_command then packs the definition, the call and the responder into
 * one closure. The definition's Runs value decides whether that closure runs at once or is handed
 * to the runtime's tasks or store.
 */
#include "main/app/dispatch.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "capture/keep.h"
#include "main/app/approval.h"
#include "main/app/markers.h"
#include "main/app/payment.h"
#include "main/app/quit.h"
#include "main/app/site_urls.h"
#include "main/app/wallet.h"
#include "main/app/windows.h"
#include "main/node/node.h"
#include "main/sites/site_commands.h"

namespace quorvel {

const CommandList& Context::commands() {
  // Threads that arrive during the first call wait until the table is complete. It isn't changed
  // here afterwards, so the CommandDef pointer that a waiting closure holds stays good as long as
  // the Context does.
  std::call_once(joined_, [this] {
    // Elements of a braced list are const; taking each by value gives a copy whose definitions can
    // be moved out.
    for (CommandList list : {app_commands(*this), node_commands(shell, state.node), site_commands(sites),
                             capture::capture_commands(shell, runtime.blocking)}) {
      for (CommandDef& def : list) commands_.push_back(std::move(def));
    }
  });
  return commands_;
}

CommandList app_commands(Context& ctx) {
  using Handler = Answer (*)(Context&, const Call&, const Args&);
  // Captures the Context by reference, so it must outlive the definitions made here.
  auto bind = [&ctx](Handler h) { return [&ctx, h](const Call& c, const Args& a) { return h(ctx, c, a); }; };
  constexpr ArgKind T = ArgKind::Text, OT = ArgKind::OptText, B = ArgKind::Bool, F = ArgKind::F64,
                    J = ArgKind::Json;
  // The argument names must match those the handlers ask for, such as args.f64("amount"). buy_link
  // waits for a network answer; with Runs::Here it would hold up the thread that brought the call.
  return {
      {"quit_app", Runs::Here, {}, bind(quit_app)},
      {"open_data_folder", Runs::Here, {}, bind(open_data_folder)},
      {"tray_shown", Runs::Here, {}, bind(tray_shown)},
      {"set_tray", Runs::Here, {{"on", B}}, bind(set_tray)},
      {"first_run", Runs::Here, {}, bind(first_run)},
      {"wallet_get", Runs::Here, {}, bind(wallet_get)},
      {"wallet_set", Runs::Here, {{"key", T}, {"address", T}, {"secret", OT}}, bind(wallet_set)},
      {"clipboard_set", Runs::Here, {{"text", T}}, bind(clipboard_set)},
      {"buy_link", Runs::Pool, {{"address", T}, {"amount", F}, {"currency", T}}, bind(buy_link)},
      {"name_url", Runs::Here, {{"name", T}}, bind(name_url)},
      {"address_url", Runs::Here, {{"cid", T}}, bind(address_url)},
      {"site_url", Runs::Here, {{"node", OT}}, bind(site_url)},
      {"tolm_url", Runs::Here, {{"node", OT}, {"id", OT}}, bind(tolm_url)},
      {"show_ask", Runs::Pool, {{"ask", J}}, bind(show_ask)},
      {"ask_current", Runs::Here, {}, bind(ask_current)},
      {"ask_reply", Runs::Here, {{"reply", J}}, bind(ask_reply)},
  };
}

const CommandDef* find_command(Context& ctx, std::string_view name) { return find_command(ctx.commands(), name); }

bool handle_command(Context& ctx, Call call, Responder respond) {
  const CommandDef* def = find_command(ctx, call.name);
  if (!def) return false;
  // Owns the call and the responder, as it may run after handle_command has returned.
  auto run = [def, call = std::move(call), respond = std::move(respond)] {
    Answer answer = run_command(*def, call);
    // A failing responder is logged here instead of throwing into whatever runs the closure.
    try {
      respond(std::move(answer));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[commands] %s: the answer couldn't be given: %s\n", call.name.c_str(), e.what());
    }
  };
  switch (def->runs) {
    case Runs::Here: run(); break;
    case Runs::Pool: ctx.runtime.tasks.spawn(std::move(run)); break;
    case Runs::InOrder: ctx.runtime.store.post(std::move(run)); break;
  }
  // True means the call was taken on; its answer may still be to come.
  return true;
}

}  // namespace quorvel
