#include "names.h"

namespace quorvel {

std::atomic<std::uint16_t> name_port{0};

bool is_cid(std::string_view t) {
  if (t.size() < 50 || t.size() > 100 || t.front() != 'b') return false;
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

bool is_host_cid(std::string_view t) { return t.size() <= 63 && is_cid(t); }

bool is_site_name(std::string_view t) {
  if (t.empty() || t.size() > 32 || t.front() == '-' || t.back() == '-') return false;
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string site_base_url(std::string_view name) {
  std::uint16_t port = name_port.load();
  if (port == 0) port = 8800;
  std::string url = "http://" + std::string(name) + ".localhost";
  if (port != 80) url += ":" + std::to_string(port);
  return url;
}

}  // namespace quorvel
