#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "main/app/bridge.h"
#include "main/base/text.h"
#include "main/platform/gtk_shell.h"

namespace quorvel {

bool log_ipc() {
  static const bool on = std::getenv("QUORVEL_LOG_IPC") != nullptr;
  return on;
}

namespace {

void log_answer(const std::string& label, const std::string& cmd, const std::string& text) {
  if (!log_ipc()) return;
  bool ok = !text.starts_with("{\"error\"");
  std::fprintf(stderr, "[ipc] %s %s -> %s\n", label.c_str(), cmd.c_str(), ok ? "ok" : "error");
}

}  // namespace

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
      log_answer(label, cmd, text);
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

namespace {

// The request's body, read to its end; none when it can't be read.
std::optional<std::string> read_body(GInputStream* body) {
  std::string out;
  if (!body) return out;
  char buf[1 << 16];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &error);
    if (n < 0) {
      g_error_free(error);
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A body arriving in parts: at most one per window, kept only on the bridge's worker.
struct Parts {
  std::string id;
  std::size_t parts = 0;
  std::size_t next = 0;
  std::string bytes;
};
constexpr std::size_t kMaxPartsBytes = std::size_t(256) << 20;

std::map<std::string, Parts>& parts_by_window() {
  static auto& parts = *new std::map<std::string, Parts>;  // never destroyed: the worker may run at exit
  return parts;
}

std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::string_view item = query.substr(0, query.find('&'));
    if (item.starts_with(key) && item.size() > key.size() && item[key.size()] == '=') {
      return percent_decode(item.substr(key.size() + 1));
    }
    if (item.size() == query.size()) break;
    query.remove_prefix(item.size() + 1);
  }
  return {};
}

std::size_t count_of(const std::string& text) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return static_cast<std::size_t>(std::stoul(text));
}

// Adds a part; the whole body once its last part is in, else none. `failed` tells a part
// out of order (or over the limit) from one that is simply not the last.
std::optional<std::string> add_part(const std::string& label, std::string_view query, std::string bytes, bool& failed) {
  auto& all = parts_by_window();
  std::string id = query_value(query, "id");
  std::size_t part = count_of(query_value(query, "part")), parts = count_of(query_value(query, "parts"));
  failed = false;
  if (query_value(query, "part") == "0") {
    all[label] = Parts{id, parts, 0, {}};
  }
  auto it = all.find(label);
  if (it == all.end() || id.empty() || it->second.id != id || it->second.parts != parts || part != it->second.next ||
      parts < 2 || it->second.bytes.size() + bytes.size() > kMaxPartsBytes) {
    if (it != all.end()) all.erase(it);
    failed = true;
    return std::nullopt;
  }
  it->second.bytes += bytes;
  if (++it->second.next < parts) return std::nullopt;
  std::string whole = std::move(it->second.bytes);
  all.erase(it);
  return whole;
}

}  // namespace

void serve_call(WebKitURISchemeRequest* request, std::string_view cmd, std::string_view query_view) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string label;
  for (auto& [l, w] : the_app().shell->windows()) {
    if (w->view == view) label = l;
  }
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  std::string page = uri ? uri : "";
  Call call;
  call.name = percent_decode(cmd);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char *name = nullptr, *value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) call.headers[ascii_lower(name)] = value;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  bool post = method && std::string_view(method) == "POST";
  std::shared_ptr<GInputStream> body(post ? webkit_uri_scheme_request_get_http_body(request) : nullptr,
                                     [](GInputStream* s) { if (s) g_object_unref(s); });
  g_object_ref(request);
  // The bytes are read, and the call checked and run, on the bridge's worker like every
  // other message, in arrival order.
  std::string query(query_view);
  the_app().bridge.post([request, body, label, page, call = std::move(call), post, query]() mutable {
    std::string cmd = call.name;
    // Bytes go back as the response's body, anything else as the answer's JSON text.
    auto reply = [request, cmd, label](Answer a) {
      bool raw = a.kind == Answer::Kind::Bytes;
      std::string text = raw ? std::move(a.data) : to_compact(answer_to_json(a));
      on_main([request, cmd, label, raw, text = std::move(text)]() mutable {
        log_answer(label, cmd, raw ? "{}" : text);
        finish_with(request, std::move(text), raw ? "application/octet-stream" : "application/json", nullptr);
        g_object_unref(request);
      });
    };
    std::optional<std::string> bytes = post ? read_body(body.get()) : std::nullopt;
    if (!bytes) return reply(Answer::error("malformed command call"));
    if (query == "args=json") {
      // JSON arguments of a command that may answer with many bytes.
      auto args = parse_json(*bytes);
      if (!args) return reply(Answer::error("malformed command call"));
      call.payload = std::move(*args);
      call.headers.clear();
      return dispatch_page_call(*the_app().ctx, label, page, std::move(call), reply);
    }
    if (!query.empty()) {
      bool failed = false;
      bytes = add_part(label, query, std::move(*bytes), failed);
      if (failed) return reply(Answer::error("malformed command call"));
      // A part before the last is only taken in.
      if (!bytes) return reply(Answer::none());
    }
    call.payload = std::move(*bytes);
    dispatch_page_call(*the_app().ctx, label, page, std::move(call), reply);
  });
}

}  // namespace quorvel
