#include "main/app/approval.h"

#include "main/shell/shell.h"
#include "main/app/windows.h"

namespace quorvel {

Answer answer_ask(Context& ctx, const Call&, const Args& args) {
  ctx.state.asks->answer(args.u64("id"), args.opt_value("ok"), args.opt_text("error"));
  return Answer::none();
}

Answer show_ask(Context& ctx, const Call&, const Args& args) {
  Shell& shell = ctx.shell;
  bool main_showing = shell.window_exists("main") && shell.window_visible("main") && shell.window_focused("main");
  bool none_shown;
  {
    std::lock_guard lock(ctx.state.shown.mu);
    none_shown = !ctx.state.shown.ask.has_value();
  }
  if (none_shown) {
    // The first question of a series decides whether the application hides again after.
    std::lock_guard lock(ctx.state.from.mu);
    ctx.state.from.value = main_showing;
  }
  if (!main_showing && shell.window_exists("main")) shell.hide_window("main");
  const json& ask = args.value("ask");
  {
    std::lock_guard lock(ctx.state.shown.mu);
    ctx.state.shown.ask = ask;
  }
  if (shell.window_exists("ask")) {
    shell.emit("ask-show", ask, EventTarget::Ask);
    shell.unminimise_window("ask");
    shell.show_window("ask");
    shell.focus_window("ask");
    return Answer::none();
  }
  return Answer::from(shell.create_ask_window());
}

Answer ask_current(Context& ctx, const Call&, const Args&) {
  std::lock_guard lock(ctx.state.shown.mu);
  return ctx.state.shown.ask ? Answer::of(*ctx.state.shown.ask) : Answer::none();
}

void reply_to_ask(Context& ctx, const json& reply) {
  {
    std::lock_guard lock(ctx.state.shown.mu);
    ctx.state.shown.ask.reset();
  }
  bool add = reply.is_object() && reply.contains("add") && reply["add"] == true;
  ctx.shell.emit("ask-reply", reply, EventTarget::Main);
  if (ctx.shell.window_exists("ask")) ctx.shell.hide_window("ask");
  if (add) {
    show_main_window(ctx.shell);
    return;
  }
  bool from_main;
  {
    std::lock_guard lock(ctx.state.from.mu);
    from_main = ctx.state.from.value;
  }
  if (!from_main) ctx.shell.hide_app();
}

Answer ask_reply(Context& ctx, const Call&, const Args& args) {
  reply_to_ask(ctx, args.value("reply"));
  return Answer::none();
}

}  // namespace quorvel
