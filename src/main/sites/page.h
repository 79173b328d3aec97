#pragma once
// The page interface under /.quorvel/ that the name server answers for every host it
// serves: the person's address, security-policy reports, the top-up request and the
// site asks that wait for the main window.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/shell/commands.h"
#include "main/sites/sites.h"

namespace quorvel {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The most of a body the page interface takes, and what a server reads for it: one byte
// more, to tell a body that is too large.
inline constexpr std::size_t kPageBodyLimit = 16384;
inline constexpr std::size_t kPageBodyRead = kPageBodyLimit + 1;

struct PageRequest {
  std::string method;
  std::string target;  // raw, with any query
  HeaderPairs headers;  // in arrival order
  std::string body;
  // The body went on past what the server reads; `body` holds its start.
  bool body_cut = false;
  // The user that owns the connection's other end; none when it can't be told.
  std::optional<std::uint32_t> owner;
  // Marks the request as one that waits long for its answer; `gone` runs if its client
  // leaves first. False when the server keeps no more room for waiting requests. None:
  // always room.
  std::function<bool(std::function<void()> gone)> hold;
};

// The site a request's host names: its label (the CID, the site name, or "Tolm") and the
// folder served for it. One site's asks are counted by its folder, so that a name and its
// address (`<name>.localhost` and `<cid>.localhost`) are one site.
struct PageSite {
  std::string label;
  std::string folder;
};

struct PageAnswer {
  int status = 200;
  HeaderPairs headers;
  std::string body;
};
using PageReply = std::function<void(PageAnswer)>;

PageAnswer json_response(int status, const json& value);

// The first header of that name, in any letter case.
std::optional<std::string> header_value(const HeaderPairs& headers, std::string_view name);
// "http://" + host, compared without regard to ASCII letter case.
bool origin_matches(std::string_view host, std::string_view origin);
// The scheme, "://" and what follows up to the first "/", "?" or "#"; none without "://".
std::optional<std::string> origin_of(std::string_view url);

// The outside places that served pages reported, as [site, origin] pairs.
json outside_reports_json(Sites& sites);
Answer outside_reports(SitesContext& ctx, const Call&, const Args&);

// The main window's answer to a site's ask.
Answer answer_ask(SitesContext& ctx, const Call&, const Args& args);

// Answers the request through `reply`, at once or, for a parked ask, later from another thread.
// `host` is the raw Host header; `site` the site the host names. Only requests from
// programs of this process's own user are answered: any program of the computer can
// connect and write any Host and Origin, but only the person's own could already read
// their wallet.
void handle_page_api(SitesContext& ctx, const PageRequest& request, const PageSite& site, const std::string& host,
                     PageReply reply);

}  // namespace quorvel
