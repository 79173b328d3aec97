/*
 * Downloads one resource by running curl once per address and following redirects itself, so that
 * each hop passes the same address checks. The body streams through on_data into a Sink made anew
 * for each hop, and on_data stops a transfer by returning 0 after setting a flag that says why.
 * open_socket checks again when connecting, on the resolved address. One deadline covers the whole
 * chain, and failures come back as error texts.
 */
#include "capture/fetch.h"

#include <cctype>
#include <memory>
#include <sys/socket.h>

#include <curl/curl.h>

#include "main/base/curl.h"
#include "main/base/text.h"
#include "capture/web_address.h"

namespace quorvel::capture {

const char* const kKeepUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15 Quorvel";

namespace {

struct Easy {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct List {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  CURL* curl = nullptr;
  std::string body;
  const FetchRules* rules = nullptr;
  bool too_long = false;
  bool stopped = false;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body.empty()) {
    // A declared length settles the size at once: too long is dropped unread, else the
    // body is read into one buffer of its size.
    curl_off_t declared = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(sink->rules->max_body)) {
      sink->too_long = true;
      return 0;
    }
    if (declared > 0) sink->body.reserve(static_cast<size_t>(declared));
  }
  // One byte more than allowed is enough to know the body is too long.
  if (sink->body.size() + len > sink->rules->max_body) {
    sink->too_long = true;
    return 0;
  }
  sink->body.append(data, len);
  // Asked after the piece is added, so the length includes it; an empty may_grow means no such
  // check.
  if (sink->rules->may_grow && !sink->rules->may_grow(sink->body.size())) {
    sink->stopped = true;
    return 0;
  }
  return len;
}

// Refuses to connect to this computer or a private network: a public name can resolve to
// a private address.
curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* address) {
  if (socket_address_is_private(&address->addr)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

Result<Fetched> fetch_resource(const std::string& start, const FetchRules& rules) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + rules.timeout;
  if (!init_curl()) return err("no HTTP client");
  std::unique_ptr<CURL, Easy> curl(curl_easy_init());
  if (!curl) return err("no HTTP client");
  // curl keeps only a pointer to this list, so it must live through every curl_easy_perform below.
  std::unique_ptr<curl_slist, List> headers(curl_slist_append(nullptr, "Accept: */*"));
  CURL* c = curl.get();

  std::string url = start;
  for (int hop = 0;; ++hop) {
    auto address = parse_address(url);
    if (!address || !is_web_scheme(*address)) return err("not a web address");
    if (host_is_private(*address)) return err("private address");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // Also keeps a remainder under 1 ms, which rounds to 0, from reaching CURLOPT_TIMEOUT_MS,
    // where 0 means no limit.
    if (left.count() <= 0) return err("timed out");

    Sink sink;
    sink.curl = c;
    sink.rules = &rules;
    // Clears the previous hop's options, among them the pointer to its Sink, which no longer
    // exists.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, address->text.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // every hop is checked here instead
    curl_easy_setopt(c, CURLOPT_PROXY, "");           // the connection goes where the address says
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, kKeepUserAgent);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(c);
    // The flags are tested before the code: on_data's 0 makes curl report a plain write error,
    // which would hide the reason.
    if (sink.too_long) return err("too large");
    if (sink.stopped) return err("over the total");
    if (code != CURLE_OK) return err(curl_easy_strerror(code));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // curl gives the target as an absolute address even for a relative Location. The string
    // belongs to the handle, so it is copied into url before the next reset.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location && *location) {
      // With the default of 10, hops 0 to 9 may redirect and a redirect answered at hop 10 fails,
      // after 11 requests.
      if (hop >= rules.max_redirects) return err("too many redirects");
      url = location;
      continue;
    }
    if (status >= 400) return err("status " + std::to_string(status));
    Fetched out;
    out.body = std::move(sink.body);
    out.final_url = address->text;
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    if (type) {
      out.content_type = ascii_lower(type);
    }
    return out;
  }
}

}  // namespace quorvel::capture
