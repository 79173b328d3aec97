#include <cstdio>
#include <memory>
#include <string>

#include "main/app/bridge.h"
#include "main/platform/gtk_shell.h"

namespace quorvel {

bool log_ipc() {
  static const bool on = std::getenv("QUORVEL_LOG_IPC") != nullptr;
  return on;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  // Only the conversion out of the page's engine happens here; the text goes on to the
  // bridge's worker as it is, without another copy on the main loop.
  std::shared_ptr<gchar> text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr, g_free);
  const char* uri = webkit_web_view_get_uri(w->view);
  std::string page = uri ? uri : "";
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  std::string label = w->label;
  // Answers on the main loop, where the page's engine lives.
  auto answer = [reply, js, label](std::string cmd, std::string text) {
    on_main([reply, js, label, cmd, text = std::move(text)] {
      if (log_ipc()) {
        bool ok = !text.starts_with("{\"error\"");
        std::fprintf(stderr, "[ipc] %s %s -> %s\n", label.c_str(), cmd.c_str(), ok ? "ok" : "error");
      }
      JSCValue* answer = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  the_app().bridge.post([text, page, label, answer] {
    std::string message = text ? text.get() : "";
    std::string cmd;
    if (log_ipc()) {
      if (auto parsed = parse_json(message); parsed && parsed->is_object() && parsed->contains("cmd") &&
                                             (*parsed)["cmd"].is_string())
        cmd = (*parsed)["cmd"].get<std::string>();
    }
    dispatch_page_message(*the_app().ctx, label, page, message, [answer, cmd](std::string text) { answer(cmd, std::move(text)); });
  });
  return TRUE;
}

}  // namespace quorvel
