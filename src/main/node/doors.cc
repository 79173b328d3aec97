#include "main/node/doors.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "main/base/json.h"

namespace quorvel {

extern const unsigned char kSettingsJson[];
extern const std::size_t kSettingsJsonSize;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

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

bool all_alphanumeric(std::string_view s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string read_added_peers(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return is_utf8(text) ? text : std::string();
}

const std::string& builtin_peers_text() {
  static const std::string text = settings_text("peers");
  return text;
}

const std::string& doors_text() {
  static const std::string text = settings_text("doors");
  return text;
}

std::vector<std::string> list_lines(std::string_view text) {
  std::vector<std::string> lines;
  each_line(text, [&](std::string_view line) {
    line = trim(line);
    if (!line.empty() && line.front() != '#') lines.emplace_back(line);
  });
  return lines;
}

bool is_peer_multiaddr(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() != 7 || !pieces[0].empty()) return false;
  static constexpr std::string_view kinds[] = {"dns4", "dns6", "ip4", "ip6", "dns"};
  if (std::find(std::begin(kinds), std::end(kinds), pieces[1]) == std::end(kinds)) return false;
  std::string_view host = pieces[2];
  if (host.empty()) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != ':') return false;
  }
  if (pieces[3] != "tcp") return false;
  std::string_view port = pieces[4];
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0) return false;
  if (pieces[5] != "p2p") return false;
  std::string_view id = pieces[6];
  return id.size() >= 46 && id.size() <= 64 && all_alphanumeric(id);
}

void peer_lines(std::string_view text, std::vector<std::string>& kept) {
  for (std::string& line : list_lines(text)) {
    if (!is_peer_multiaddr(line)) continue;
    if (std::find(kept.begin(), kept.end(), line) != kept.end()) continue;
    kept.push_back(std::move(line));
  }
}

std::string load_bootnodes(const std::filesystem::path& node_dir) {
  std::vector<std::string> kept;
  peer_lines(builtin_peers_text(), kept);
  peer_lines(read_added_peers(node_dir / "added-peers.txt"), kept);
  std::string joined;
  for (const std::string& p : kept) joined += (joined.empty() ? "" : ",") + p;
  return joined;
}

std::vector<std::string> door_lines(std::string_view text) {
  std::vector<std::string> doors;
  for (std::string& line : list_lines(text)) {
    if (line.rfind("https://", 0) != 0) continue;
    if (std::any_of(line.begin(), line.end(), is_space)) continue;
    while (!line.empty() && line.back() == '/') line.pop_back();
    doors.push_back(std::move(line));
  }
  return doors;
}

std::vector<std::string> default_doors() { return door_lines(doors_text()); }

std::string node_rpc_url(const std::optional<std::string>& asked) {
  std::string fallback(kLocalNodeUrl);
  if (!asked) return fallback;
  std::string_view s = trim(*asked);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s == kLocalNodeUrl) return fallback;
  constexpr std::string_view https = "https://";
  if (s.size() < 9 || s.size() > 199 || s.substr(0, https.size()) != https) return fallback;
  for (char c : s.substr(https.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') return fallback;
  }
  return std::string(s);
}

Answer doors(Context&, const Call&, const Args&) { return Answer::of(json(default_doors())); }

}  // namespace quorvel
