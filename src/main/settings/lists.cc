#include "main/settings/lists.h"

#include <algorithm>

#include "main/base/json.h"
#include "main/base/text.h"

namespace quorvel {

extern const unsigned char kSettingsJson[];
extern const std::size_t kSettingsJsonSize;

namespace {

// The settings' list of lines as one text, every line ending with a line feed.
std::string settings_text(const char* key) {
  std::string raw(reinterpret_cast<const char*>(kSettingsJson), kSettingsJsonSize);
  auto settings = parse_json(raw);
  std::string text;
  if (!settings) return text;
  for (const json& line : settings->value("node", json::object()).value(key, json::array())) {
    if (line.is_string()) text += line.get<std::string>() + "\n";
  }
  return text;
}

// Splits at line feeds, a carriage return before one dropped; a last line without a
// line feed counts.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// Never destroyed: server threads read them until the process has gone.
const std::string& builtin_peers_text() {
  static const std::string& text = *new std::string(settings_text("peers"));
  return text;
}

const std::string& doors_text() {
  static const std::string& text = *new std::string(settings_text("doors"));
  return text;
}

std::vector<std::string> list_lines(std::string_view text) {
  std::vector<std::string> lines;
  each_line(text, [&](std::string_view line) {
    line = trim_blank(line);
    if (!line.empty() && line.front() != '#') lines.emplace_back(line);
  });
  return lines;
}

std::vector<std::string> door_lines(std::string_view text) {
  std::vector<std::string> doors;
  for (std::string& line : list_lines(text)) {
    if (!line.starts_with("https://")) continue;
    if (std::any_of(line.begin(), line.end(), is_blank)) continue;
    while (!line.empty() && line.back() == '/') line.pop_back();
    doors.push_back(std::move(line));
  }
  return doors;
}

std::vector<std::string> default_doors() { return door_lines(doors_text()); }

}  // namespace quorvel
