#include "main/app/approval.h"

#include "main/shell/shell.h"

namespace quorvel {

Answer show_ask(Context& ctx, const Call&, const Args& args) {
  Shell& shell = ctx.shell;
  bool main_showing = shell.window_exists("main") && shell.window_visible("main") && shell.window_focused("main");
  const json& ask = args.value("ask");
  {
    AskWindow& w = ctx.state.ask_window;
    std::lock_guard lock(w.mu);
    // The first question of a series decides whether the application hides again after.
    if (!w.ask) w.from_main = main_showing;
    w.ask = ask;
  }
  if (!main_showing && shell.window_exists("main")) shell.hide_window("main");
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
  AskWindow& w = ctx.state.ask_window;
  std::lock_guard lock(w.mu);
  return w.ask ? Answer::of(*w.ask) : Answer::none();
}

void reply_to_ask(Context& ctx, const json& reply) {
  AskWindow& w = ctx.state.ask_window;
  bool from_main;
  {
    std::lock_guard lock(w.mu);
    w.ask.reset();
    from_main = w.from_main;
  }
  bool add = reply.is_object() && reply.contains("add") && reply["add"] == true;
  ctx.shell.emit("ask-reply", reply, EventTarget::Main);
  if (ctx.shell.window_exists("ask")) ctx.shell.hide_window("ask");
  if (add) {
    show_main_window(ctx.shell);
    return;
  }
  if (!from_main) ctx.shell.hide_app();
}

Answer ask_reply(Context& ctx, const Call&, const Args& args) {
  reply_to_ask(ctx, args.value("reply"));
  return Answer::none();
}

}  // namespace quorvel
