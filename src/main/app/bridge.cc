/*
 * Turns a page's JSON text into a Call, runs it and sends the Answer back as JSON text.
 * dispatch_page_message checks the caller and parses; one dispatch_page_call overload wraps the
 * text reply in a Responder, and the other, taking a Responder, does the routing. There a name
 * starting with "plugin:" must be granted by config and is answered here, while other names go to
 * handle_command. The routing overload checks the caller again, so it holds for callers that start
 * from a ready Call.
 */
#include "main/app/bridge.h"

#include <cstdio>

#include "main/app/autostart.h"
#include "main/app/config.h"
#include "main/app/dispatch.h"
#include "main/shell/shell.h"
#include "main/base/text.h"
#include "main/app/windows.h"

namespace quorvel {

// body_b64 wins when args is there too, and headers count only beside a body. With body_b64 "aGk="
// the payload is the two bytes "hi". A body that isn't text or doesn't decode rejects the whole
// message, whereas a header whose value isn't text is merely skipped.
std::optional<Call> call_from_message(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
  Call call;
  call.name = cmd->get<std::string>();
  if (auto body = message.find("body_b64"); body != message.end()) {
    if (!body->is_string()) return std::nullopt;
    auto bytes = base64_decode(body->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    call.payload = std::move(*bytes);
    if (auto h = message.find("headers"); h != message.end() && h->is_object()) {
      for (const auto& [name, value] : h->items()) {
        if (!value.is_string()) continue;
        // Names that differ only in case share one entry; the one visited last stays.
        call.headers[ascii_lower(name)] = value.get<std::string>();
      }
    }
  } else if (auto args = message.find("args"); args != message.end()) {
    call.payload = *args;
  }
  return call;
}

json answer_to_json(const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::Value: return json{{"ok", answer.value}};
    case Answer::Kind::Bytes: return json{{"ok_b64", base64_encode(answer.data)}};
    case Answer::Kind::Error: return json{{"error", answer.data}};
  }
  return json{{"error", "unknown answer"}};
}

bool page_may_call(std::string_view window, std::string_view page_uri) {
  if (!config::window_may_call(window)) return false;
  // The exact origin, then a path: "quorvel://app.evil/" must not pass.
  std::string prefix = std::string(config::kAppOrigin) + "/";
  return page_uri.starts_with(prefix);
}

namespace {

// Runs after the grant check, so a new shell command needs both a row in config's table and a
// branch here; a granted name without a branch gets the not-found text.
Answer shell_command(const Call& call) {
  const std::string& name = call.name;
  if (name == "plugin:app|version") return Answer::of(config::kVersion);
  if (name == "plugin:app|name") return Answer::of(config::kProduct);
  if (name == "plugin:app|identifier") return Answer::of(config::kIdentifier);
  if (name == "plugin:deep-link|get_current") {
    auto links = deep_links().current();
    return links.empty() ? Answer::none() : Answer::of(json(links));
  }
  if (name == "plugin:autostart|enable") return Answer::from(Autostart::for_this_app().enable());
  if (name == "plugin:autostart|disable") return Answer::from(Autostart::for_this_app().disable());
  if (name == "plugin:autostart|is_enabled") return Answer::from(Autostart::for_this_app().is_enabled());
  return Answer::error(not_found_text(name));
}

}  // namespace

void dispatch_page_message(Context& ctx, std::string_view window, std::string_view page_uri,
                           std::string_view message, std::function<void(std::string)> reply) {
  // Checked before parsing, so text from a refused page never reaches the JSON parser.
  if (!page_may_call(window, page_uri)) {
    return reply(to_compact(answer_to_json(Answer::error("This page may not call Quorvel's commands."))));
  }
  auto parsed = parse_json(message);
  std::optional<Call> call = parsed ? call_from_message(*parsed) : std::nullopt;
  if (!call) return reply(to_compact(answer_to_json(Answer::error("malformed command call"))));
  dispatch_page_call(ctx, window, page_uri, std::move(*call), std::move(reply));
}

void dispatch_page_call(Context& ctx, std::string_view window, std::string_view page_uri, Call call,
                        std::function<void(std::string)> reply) {
  // The lambda keeps its own copy of reply, because a command run elsewhere may answer after this
  // function has returned.
  dispatch_page_call(ctx, window, page_uri, std::move(call),
                     Responder([reply](Answer a) { reply(to_compact(answer_to_json(a))); }));
}

void dispatch_page_call(Context& ctx, std::string_view window, std::string_view page_uri, Call call, Responder answer) {
  if (!page_may_call(window, page_uri)) return answer(Answer::error("This page may not call Quorvel's commands."));
  // The label comes from the caller of this function, not from the message, so a page can't name
  // another window as its own.
  call.window = std::string(window);

  if (call.name.starts_with("plugin:")) {
    if (!config::shell_command_allowed(call.name)) return answer(Answer::error(call.name + " not allowed"));
    if (call.name == "plugin:opener|open_url") {
      const json* args = std::get_if<json>(&call.payload);
      // Stays empty unless args is an object with a text url. An empty address has none of the
      // opener's prefixes, so the next check refuses it.
      std::string url;
      if (args && args->is_object() && args->contains("url") && (*args)["url"].is_string()) url = (*args)["url"];
      if (!config::opener_may_open(url)) return answer(Answer::error("Not allowed to open url " + url));
      auto opened = ctx.shell.open_url(url);
      if (opened) return answer(Answer::none());
      // The desktop's own reason ("Operation not supported" where no browser is registered)
      // tells the person nothing to do; the address lets them go on by hand.
      std::fprintf(stderr, "[opener] the browser didn't open: %s\n", opened.error().c_str());
      return answer(Answer::error("Quorvel couldn't open your browser. Copy the address into it: " + url));
    }
    return answer(shell_command(call));
  }
  // Copied before call is moved away, since the not-found text still needs it. handle_command
  // returns false without having answered, so this is the one answer.
  std::string name = call.name;
  if (!handle_command(ctx, std::move(call), answer)) answer(Answer::error(not_found_text(name)));
}

}  // namespace quorvel
