/*
 * Answers the /.quorvel/ requests of served pages and passes those that need a decision on to the
 * main window. handle_page_api checks who owns the connection, then chooses by method and path;
 * most branches reply before returning. site_ask instead parks the reply in ctx.sites.asks and
 * emits "site-ask" with the ask's id, which answer_ask later uses to deliver the window's answer.
 * Reported outside origins collect in one set guarded by its own mutex, filled by record_report
 * and listed by outside_reports_json.
 */
#include "main/sites/page.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "main/base/files.h"
#include "main/base/text.h"
#include "main/shell/shell.h"
#include "main/sites/talk_script.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxReports = 500;
const char* const kOnlyOwnPage = "Only the site's own page can ask.";

// An origin goes into csp.log as one line; one that could forge a line, or is absurdly
// long, is not a place worth recording.
bool recordable(std::string_view origin) {
  if (origin.size() > 300) return false;
  for (unsigned char c : origin) {
    // Bytes up to 0x20 include the tab that parts the two fields of a csp.log line and the newline
    // that ends it. The unsigned type matters: as signed chars, bytes from 0x80 up would be
    // negative and refused here.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

void record_report(SitesContext& ctx, const std::string& site, const std::string& origin) {
  {
    OutsideReports& r = ctx.sites.reports;
    std::lock_guard lock(r.mu);
    if (r.pairs.size() >= kMaxReports) return;
    // A pair already in the set ends here, so a repeated report adds no second line. The pair
    // stays in the set even if the write below fails, and isn't tried again.
    if (!r.pairs.emplace(site, origin).second) return;
  }
  // One write of one line to a file opened for appending: lines never mix, so no lock is
  // held while the disk works.
  auto log = data_path(ctx.shell, "csp.log");
  if (!log) return;
  int fd = ::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line = site + "\t" + origin + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

PageAnswer csp_report(SitesContext& ctx, const PageRequest& req, const std::string& site) {
  std::string_view bytes(req.body);
  bytes = bytes.substr(0, kPageBodyLimit);
  json body = parse_json(bytes).value_or(json(nullptr));
  json report = body;
  // Two report shapes are taken: an object wrapped in "csp-report", with "blocked-uri", and an
  // array whose first element has a "body", with "blockedURL". Anything else is tried as a bare
  // report, and text that doesn't parse has become null and records nothing.
  if (body.is_object() && body.contains("csp-report") && body["csp-report"].is_object()) {
    report = body["csp-report"];
  } else if (body.is_array() && !body.empty() && body[0].is_object() && body[0].contains("body") &&
             body[0]["body"].is_object()) {
    report = body[0]["body"];
  }
  std::string blocked;
  if (report.is_object()) {
    if (report.contains("blocked-uri") && report["blocked-uri"].is_string()) blocked = report["blocked-uri"];
    else if (report.contains("blockedURL") && report["blockedURL"].is_string()) blocked = report["blockedURL"];
  }
  // Values without "://", such as "inline", have no origin and are passed over. The browser gets
  // 204 whether or not something was recorded.
  if (auto origin = origin_of(blocked); origin && recordable(*origin)) record_report(ctx, site, *origin);
  return PageAnswer{204, {}, ""};
}

PageAnswer key(SitesContext& ctx) {
  const json none = json{{"error", "Quorvel has no key yet."}};
  auto path = data_path(ctx.shell, "wallet.json");
  if (!path) return json_response(404, none);
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return json_response(404, none);
  auto text = read_file(*path);
  if (!text) return json_response(404, none);
  auto wallet = parse_json(*text);
  if (!wallet || !wallet->is_object() || !wallet->contains("address") || !(*wallet)["address"].is_string())
    return json_response(404, none);
  // Only the address is copied into the answer; the rest of wallet.json stays here. Every failure
  // gives the same 404, so the page learns nothing about why.
  const std::string& address = (*wallet)["address"].get_ref<const std::string&>();
  if (address.size() != 42 || !address.starts_with("0x")) return json_response(404, none);
  return json_response(200, json{{"address", address}});
}

bool from_own_page(const PageRequest& req, const std::string& host, bool check_type) {
  auto origin = header_value(req.headers, "origin");
  if (!origin || !origin_matches(host, *origin)) return false;
  if (!check_type) return true;
  auto type = header_value(req.headers, "content-type");
  if (!type || type->size() < 16) return false;
  // 16 is the length of "application/json", so a value going on with "; charset=utf-8" still
  // passes.
  return ascii_lower(type->substr(0, 16)) == "application/json";
}

void site_ask(SitesContext& ctx, const PageRequest& req, const PageSite& page, const std::string& host,
              const std::string& kind, PageReply reply) {
  const std::string& site = page.label;
  if (kind == "talk") {
    auto sites = data_path(ctx.shell, "sites");
    std::error_code ec;
    if (!sites || !fs::is_regular_file(*sites / site / "kept.json", ec))
      return reply(json_response(404, json{{"error", "Conversations are beside kept pages."}}));
  }
  if (!from_own_page(req, host, true)) return reply(json_response(403, json{{"error", kOnlyOwnPage}}));
  if (req.body_cut || req.body.size() > kPageBodyLimit)
    return reply(json_response(400, json{{"error", "That ask is too large."}}));
  auto body = parse_json(req.body);
  if (!body) return reply(json_response(400, json{{"error", "That ask isn't JSON."}}));

  // Set once parked; a client that left before that is seen right after.
  struct Leaving {
    std::mutex mu;
    std::uint64_t id = 0;
    bool gone = false;
  };
  auto leaving = std::make_shared<Leaving>();
  // Held weakly, so a callback the server still keeps doesn't keep the asks alive; once they are
  // gone, lock() gives null and nothing is forgotten.
  std::weak_ptr<Asks> asks = ctx.sites.asks;
  auto on_gone = [leaving, asks] {
    std::uint64_t id;
    {
      std::lock_guard lock(leaving->mu);
      leaving->gone = true;
      // An id of 0 means the ask isn't parked yet. The callback then only leaves `gone` set, and
      // the code after park() does the forgetting.
      id = leaving->id;
    }
    if (auto a = asks.lock(); a && id) a->forget(id);
  };
  // Room is taken before parking, so a refusal here leaves no parked ask behind.
  if (req.hold && !req.hold(on_gone)) {
    return reply(json_response(429, json{{"error", "Too many asks are waiting in Quorvel."}}));
  }
  auto id = ctx.sites.asks->park(page.folder, [reply](int status, const json& answer) { reply(json_response(status, answer)); });
  if (!id) return reply(json_response(429, json{{"error", id.error()}}));
  bool gone;
  {
    std::lock_guard lock(leaving->mu);
    leaving->id = *id;
    // Storing the id and reading `gone` under one lock covers both orders: a client that left
    // earlier is seen here, and one that leaves later finds the id in on_gone.
    gone = leaving->gone;
  }
  if (gone) {
    ctx.sites.asks->forget(*id);
    return;
  }
  // Sent last, so the window can't answer an id that isn't parked, and isn't asked on behalf of a
  // client already seen to have left.
  ctx.shell.emit("site-ask", json{{"body", *body}, {"id", *id}, {"kind", kind}, {"site", site}});
}

}  // namespace

PageAnswer json_response(int status, const json& value) {
  return PageAnswer{status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, to_compact(value)};
}

std::optional<std::string> header_value(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_case(n, name)) return v;
  }
  return std::nullopt;
}

bool origin_matches(std::string_view host, std::string_view origin) {
  return equals_ignoring_case(origin, "http://" + std::string(host));
}

std::optional<std::string> origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(url.substr(0, sep)) + "://" + std::string(rest);
}

json outside_reports_json(Sites& sites) {
  OutsideReports& r = sites.reports;
  std::lock_guard lock(r.mu);
  json out = json::array();
  for (const auto& [site, origin] : r.pairs) out.push_back(json::array({site, origin}));
  return out;
}

Answer outside_reports(SitesContext& ctx, const Call&, const Args&) { return Answer::of(outside_reports_json(ctx.sites)); }

Answer answer_ask(SitesContext& ctx, const Call&, const Args& args) {
  ctx.sites.asks->answer(args.u64("id"), args.opt_value("ok"), args.opt_text("error"));
  return Answer::none();
}

void handle_page_api(SitesContext& ctx, const PageRequest& req, const PageSite& page, const std::string& host,
                     PageReply reply) {
  // Comes before the path is looked at, so it holds for every branch below. An owner that can't be
  // told is refused like a stranger.
  if (!req.owner || *req.owner != ::geteuid()) return reply(PageAnswer{403, {}, ""});
  const std::string& site = page.label;
  std::string path = req.target.substr(0, req.target.find('?'));
  const std::string& m = req.method;
  // The answer has no Access-Control headers, so a browser's preflight for another origin fails
  // and the real request isn't sent.
  if (m == "OPTIONS") return reply(PageAnswer{204, {}, ""});
  if (m == "GET" && path == "/.quorvel/key") return reply(key(ctx));
  if (m == "GET" && path == "/.quorvel/talk.js") {
    return reply(PageAnswer{200,
                            {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-cache"}},
                            std::string(reinterpret_cast<const char*>(kTalkJs), kTalkJsSize)});
  }
  if (m == "POST" && path == "/.quorvel/csp") return reply(csp_report(ctx, req, site));
  if (m == "POST" && path == "/.quorvel/add") {
    if (!from_own_page(req, host, false)) return reply(json_response(403, json{{"error", kOnlyOwnPage}}));
    show_main_window(ctx.shell);
    ctx.shell.emit("open-add", json{{"site", site}}, EventTarget::Main);
    return reply(json_response(200, json{{"ok", true}}));
  }
  if (m == "POST") {
    for (const char* kind : {"talk", "live", "prove", "write"}) {
      // `reply` is moved only on the branch that returns, so it is still whole for the 404 below.
      if (path == std::string("/.quorvel/") + kind) return site_ask(ctx, req, page, host, kind, std::move(reply));
    }
  }
  reply(json_response(404, json{{"error",
                                 "Quorvel answers /.quorvel/key, /.quorvel/write, /.quorvel/prove, /.quorvel/live and "
                                 "/.quorvel/add."}}));
}

}  // namespace quorvel
