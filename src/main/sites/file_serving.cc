#include "main/sites/file_serving.h"

#include <system_error>

#include "main/base/files.h"
#include "main/base/text.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kWholeFileLimit = 256 * 1024;  // larger files go out in pieces

bool has_control_byte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The canonical form of `candidate` when it is a regular file inside `root`.
std::optional<fs::path> contained_file(const fs::path& candidate, const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !path_inside(real, root) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace

bool path_inside(const fs::path& p, const fs::path& dir) {
  auto d = dir.begin(), q = p.begin();
  for (; d != dir.end(); ++d, ++q) {
    if (q == p.end() || *d != *q) return false;
  }
  return true;
}

std::string percent_decode_path(std::string_view in) { return lossy_utf8(percent_decode(in)); }

std::string_view content_type(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = path.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"html", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},     {"json", "application/json"},
      {"wasm", "application/wasm"},             {"svg", "image/svg+xml"},
      {"png", "image/png"},                     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                   {"gif", "image/gif"},
      {"webp", "image/webp"},                   {"avif", "image/avif"},
      {"ico", "image/x-icon"},                  {"woff", "font/woff"},
      {"woff2", "font/woff2"},                  {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  };
  for (const auto& [e, type] : table) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::vector<std::string> csp_connect_sources(const json& connect) {
  std::vector<std::string> out;
  if (!connect.is_array()) return out;
  constexpr std::string_view kPrefix = "https://";
  for (const json& e : connect) {
    if (out.size() == 64) break;
    if (!e.is_string()) continue;
    std::string entry = e.get<std::string>();
    if (!entry.starts_with(kPrefix)) continue;
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (entry.size() < kPrefix.size()) continue;
    std::string_view rest = std::string_view(entry).substr(kPrefix.size());
    auto colon = rest.find(':');
    std::string_view host = rest.substr(0, colon);
    if (host.empty() || host.size() > 253) continue;
    bool good = true;
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '*';
      if (!ok) good = false;
    }
    if (host.find('*') != std::string_view::npos) {
      if (!host.starts_with("*.") || host.find('*', 1) != std::string_view::npos) good = false;
    }
    if (colon != std::string_view::npos) {
      std::string_view port = rest.substr(colon + 1);
      if (port.empty() || port.size() > 5) good = false;
      for (char c : port) {
        if (c < '0' || c > '9') good = false;
      }
    }
    if (good) out.push_back(ascii_lower(entry));
  }
  return out;
}

std::string report_only_policy(const std::vector<std::string>& doors, const fs::path& folder) {
  std::vector<std::string> sources = doors;
  if (auto text = read_file(folder / "quorvel.json"); text.ok()) {
    json manifest = json::parse(*text, nullptr, false);
    if (manifest.is_object() && manifest.contains("connect")) {
      for (auto& s : csp_connect_sources(manifest["connect"])) sources.push_back(std::move(s));
    }
  }
  std::string policy =
      "default-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' data: blob: http://localhost:* "
      "http://127.0.0.1:* http://*.localhost:* ";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) policy += ' ';
    policy += sources[i];
  }
  return policy + "; report-uri /.quorvel/csp";
}

http::Response site_file_response(std::string_view target, const fs::path& folder, const std::vector<std::string>& doors) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return http::Response::text(404, "not found");

  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string decoded = percent_decode_path(path);
  if (decoded.empty()) decoded = "index.html";

  int status = 200;
  fs::path candidate;
  std::optional<fs::path> found;
  // A control byte (NUL above all) never names a file of a site.
  if (!has_control_byte(decoded)) {
    candidate = root / decoded;
    if (fs::is_directory(candidate, ec)) {
      candidate /= "index.html";
    } else if (!fs::exists(fs::symlink_status(candidate, ec))) {
      std::string_view last = decoded;
      if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
      if (last.find('.') == std::string_view::npos) candidate = root / (decoded + ".html");
    }
    found = contained_file(candidate, root);
  }
  if (!found) {
    status = 404;
    candidate = root / "404.html";
    found = contained_file(candidate, root);
    if (!found) return http::Response::text(404, "not found");
  }

  std::string_view type = content_type(candidate.native());
  http::Response r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(type)}, {"Cache-Control", "no-cache"}};
  if (type.starts_with("text/html")) r.headers.emplace_back("Content-Security-Policy-Report-Only", report_only_policy(doors, root));
  std::uintmax_t size = fs::file_size(*found, ec);
  if (!ec && size > kWholeFileLimit) {
    r.file = *found;
    return r;
  }
  auto bytes = read_file(*found);
  if (!bytes.ok()) return http::Response::text(404, "not found");
  r.body = std::move(*bytes);
  return r;
}

void serve_site_file(http::Incoming& in, const fs::path& folder, const std::vector<std::string>& doors) {
  in.respond.send(site_file_response(in.request.target, folder, doors));
}

}  // namespace quorvel
