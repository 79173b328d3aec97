#include "main/app/windows.h"

#include "main/app/approval.h"
#include "main/app/config.h"
#include "main/app/markers.h"
#include "main/app/quit.h"
#include "main/node/node.h"
#include "main/shell/shell.h"

namespace quorvel {

void on_second_instance(Shell& shell) {
  if (!shell.window_exists("main")) return;
  shell.show_window("main");
  shell.focus_window("main");
}

Close on_close_request(Context& ctx, std::string_view label) {
  if (label == "ask") {
    // Closing the approval window answers the ask it shows.
    reply_to_ask(ctx, json{{"closed", true}});
    return Close::Refuse;
  }
  if (tray_wanted(ctx.shell)) {
    ctx.shell.hide_window(std::string(label));
    return Close::Refuse;
  }
  if (!ctx.state.node->has_child()) {
    // Nothing keeps running behind a closed window: with no tray and no node there is no
    // way back to the application, so closing it ends it.
    if (label == "main") ctx.shell.exit(0);
    return Close::Allow;
  }
  request_quit(ctx);
  return Close::Refuse;
}

void on_menu_event(Context& ctx, std::string_view id) {
  if (id == "open") show_main_window(ctx.shell);
  else if (id == "quit") request_quit(ctx);
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const std::string& a : args) {
    for (std::string_view scheme : config::kDeepLinkSchemes) {
      if (a.size() > scheme.size() && a.starts_with(scheme) && a[scheme.size()] == ':') {
        links.push_back(a);
        break;
      }
    }
  }
  return links;
}

void DeepLinks::set_current(std::vector<std::string> links) {
  std::lock_guard lock(mu_);
  current_ = std::move(links);
}

std::vector<std::string> DeepLinks::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void DeepLinks::arrived(Shell& shell, std::vector<std::string> links) {
  if (links.empty()) return;
  {
    std::lock_guard lock(mu_);
    current_ = links;
  }
  shell.emit("deep-link://new-url", json(links), EventTarget::Main);
}

DeepLinks& deep_links() {
  // Never destroyed: a late second launch may still hand over links while the process ends.
  static DeepLinks& links = *new DeepLinks;
  return links;
}

Answer clipboard_set(Context& ctx, const Call& call, const Args& args) {
  if (call.window != "main") return Answer::error("Only Quorvel's main window may copy.");
  return Answer::from(ctx.shell.set_clipboard(args.text("text")));
}

}  // namespace quorvel
