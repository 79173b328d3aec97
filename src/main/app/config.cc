/*
 * Answers what the application's pages are permitted and served: which windows and shell commands
 * may be used, which addresses may be opened, the security policy text and the embedded assets.
 * The grant table and the main window's description are built at first use and stay constant, so
 * the functions share no changing state. served_policy starts from the built-in policy and inserts
 * extra connect-src sources, each a plain origin or the loopback wildcard. asset_bytes unpacks an
 * asset anew at each call.
 */
#include "main/app/config.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace quorvel::config {

namespace {

struct Granted {
  std::string_view facility;
  std::vector<std::string_view> commands;
};

// The four granted permission sets, resolved; every other shell command is refused.
// Never destroyed: pages may still call while the process ends.
const std::vector<Granted>& granted() {
  // The language runs this initialiser once even when several threads arrive together, and the
  // table is const afterwards, so readers need no lock.
  static const std::vector<Granted>& table = *new std::vector<Granted>{
      {"app", {"version", "name", "identifier", "bundle_type", "supports_multiple_windows", "register_listener",
               "remove_listener", "shell_version"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                "set_as_help_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
                "is_checked", "set_checked", "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
                "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                  "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
                  "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
                  "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                  "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
                  "internal_toggle_maximize"}},
      {"autostart", {"enable", "disable", "is_enabled"}},
      {"deep-link", {"get_current"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
  };
  return table;
}

}  // namespace

const WindowSpec& main_window() {
  // The sizes are width, height, then the minimum of each: it opens at 760 by 720 with a minimum
  // of 420 by 480.
  static const WindowSpec spec{"main", "index.html", kProduct, 760, 720, 420, 480};
  return spec;
}

bool window_may_call(std::string_view label) { return label == "main" || label == "ask"; }

// Splits at the first bar: "plugin:opener|open_url" gives facility "opener" and name "open_url". A
// second bar would stay in the name, which then matches no grant. Both parts are compared exactly,
// case included.
bool shell_command_allowed(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return false;
  std::string_view rest = command.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view facility = rest.substr(0, bar), name = rest.substr(bar + 1);
  for (const auto& set : granted()) {
    // The first row with this facility decides, so a facility's commands must all stand in one
    // row.
    if (set.facility == facility) return std::find(set.commands.begin(), set.commands.end(), name) != set.commands.end();
  }
  return false;
}

std::size_t shell_command_count() {
  std::size_t n = 0;
  for (const auto& set : granted()) n += set.commands.size();
  return n;
}

bool opener_may_open(std::string_view url) {
  return url.starts_with("mailto:") || url.starts_with("tel:") || url.starts_with("http://") ||
         url.starts_with("https://");
}

namespace {

bool plain_origin(std::string_view s) {
  std::string_view rest;
  if (s.substr(0, 7) == "http://") rest = s.substr(7);
  else if (s.substr(0, 8) == "https://") rest = s.substr(8);
  else return false;
  if (rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

std::string served_policy(std::string_view node_url, const char* test_connect) {
  std::string policy = kSecurityPolicy;
  constexpr std::string_view built_node = "http://127.0.0.1:8789";
  std::string extra;
  // A node on a port it chooses itself (tests only) may be at any loopback port.
  if (node_url == "http://127.0.0.1:0") extra += " http://127.0.0.1:*";
  else if (node_url != built_node && plain_origin(node_url)) extra += " " + std::string(node_url);
  std::string_view more = test_connect ? test_connect : "";
  while (!more.empty()) {
    auto blank = more.find(' ');
    std::string_view source = more.substr(0, blank);
    if (plain_origin(source)) extra += " " + std::string(source);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last source would be read for ever. Two blanks in a row merely give an empty source, which
    // plain_origin rejects.
    if (blank == std::string_view::npos) break;
    more.remove_prefix(blank + 1);
  }
  constexpr std::string_view directive = "connect-src";
  // Each added source begins with a blank, so the directive's name stays a separate word. Without
  // the directive the policy is returned unchanged.
  auto at = policy.find(directive);
  if (at != std::string::npos) policy.insert(at + directive.size(), extra);
  return policy;
}

std::optional<std::string> asset_bytes(std::string_view path) {
  for (const Asset& a : assets()) {
    if (path != a.path) continue;
    std::string out(a.size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written. Anything but
    // the recorded size counts as failure, so none can mean a damaged asset as well as an unknown
    // path.
    std::size_t out_size = out.size();
    auto rc = BrotliDecoderDecompress(a.compressed_size, a.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != a.size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string_view asset_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace quorvel::config
