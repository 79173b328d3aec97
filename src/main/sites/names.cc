#include "main/sites/names.h"

#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "main/base/text.h"

namespace quorvel {

namespace {

constexpr std::string_view kLocalhost = ".localhost";
constexpr std::string_view kZel = ".zel";

bool base32_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

}  // namespace

std::string normalize_host(std::string_view host) {
  std::string h = ascii_lower(trim_space(host));
  auto colon = h.rfind(':');
  if (colon != std::string::npos) {
    bool digits = true;
    for (std::size_t i = colon + 1; i < h.size(); ++i) digits = digits && h[i] >= '0' && h[i] <= '9';
    if (digits) h.resize(colon);
  }
  return h;
}

bool is_site_name(std::string_view text) {
  if (text.empty() || text.size() > 32 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<std::string> site_name_from_host(std::string_view raw_host) {
  std::string host = normalize_host(raw_host);
  if (host.size() < kLocalhost.size() || !host.ends_with(kLocalhost)) return std::nullopt;
  std::string_view rest(host);
  rest.remove_suffix(kLocalhost.size());
  while (rest.ends_with(kZel)) rest.remove_suffix(kZel.size());
  if (!is_site_name(rest)) return std::nullopt;
  return std::string(rest);
}

bool is_cid(std::string_view text) {
  if (text.size() < 50 || text.size() > 100 || text.front() != 'b') return false;
  for (char c : text) {
    if (!base32_char(c)) return false;
  }
  return true;
}

bool is_cid_label(std::string_view text) { return text.size() <= 63 && is_cid(text); }

std::optional<std::string> cid_from_host(std::string_view normalized_host) {
  if (!normalized_host.ends_with(kLocalhost)) return std::nullopt;
  std::string_view cid = normalized_host.substr(0, normalized_host.size() - kLocalhost.size());
  if (!is_cid_label(cid)) return std::nullopt;
  return std::string(cid);
}

bool from_this_computer(std::span<const std::uint8_t> a) {
  if (a.size() == 4) return a[0] == 127;
  if (a.size() != 16) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  if (a[10] == 0xff && a[11] == 0xff) return a[12] == 127;  // IPv4-mapped
  if (a[10] != 0 || a[11] != 0 || a[12] != 0 || a[13] != 0 || a[14] != 0) return false;
  return a[15] == 1;  // ::1
}

bool from_this_computer(const sockaddr* peer) {
  if (!peer) return false;
  if (peer->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(peer);
    return from_this_computer(std::span(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4));
  }
  if (peer->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
    return from_this_computer(std::span(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16));
  }
  return false;
}

std::string site_base_url(std::string_view name, std::optional<std::uint16_t> port) {
  std::string url = "http://" + std::string(name) + ".localhost";
  std::uint16_t p = port.value_or(kFallbackNamePort);
  if (p != 80) url += ":" + std::to_string(p);
  return url;
}

bool is_answer_link(std::string_view go) {
  for (char c : go) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
  }
  if (go.starts_with("https://")) return true;
  if (!go.starts_with("http://localhost") && !go.starts_with("http://127.0.0.1")) return false;
  // The host as a URL parser reads it, so "http://localhost.evil.example/" or
  // "http://localhost@evil.example/" never pass for this computer.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(go).c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  std::string h = host;
  curl_free(host);
  return h == "localhost" || h == "127.0.0.1";
}

namespace {

// Whether `url` is the origin (or an address) of a page of this computer's name server.
bool own_site_url(std::string_view url, std::uint16_t name_port) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  std::string s = scheme ? scheme : "", h = host ? ascii_lower(host) : "", p = port ? port : "";
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return ok && s == "http" && h.size() > 10 && h.ends_with(".localhost") && p == std::to_string(name_port);
}

std::string folded(std::optional<std::string_view> v) { return v ? ascii_lower(trim_space(*v)) : std::string(); }

}  // namespace

bool may_fetch_for(const RequestSource& source, std::uint16_t name_port) {
  if (!source.fetch_dest && !source.fetch_site) return true;
  if (folded(source.fetch_dest) == "document") return true;
  std::string site = folded(source.fetch_site);
  // One *.localhost site embedding another is cross-site to the browser (each name is a
  // site of its own): where it came from decides.
  if (site == "same-origin" || site == "same-site" || site == "none") return true;
  if (source.origin && *source.origin != "null") return own_site_url(*source.origin, name_port);
  return source.referer && own_site_url(*source.referer, name_port);
}

}  // namespace quorvel
