#include "main/sites/names_server.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "main/base/files.h"
#include "main/sites/file_serving.h"
#include "main/sites/names.h"
#include "main/sites/page.h"
#include "main/shell/shell.h"
#include "main/sites/site_store.h"
#include "main/sites/sites.h"
#include "main/base/text.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPagePrefix = "/.quorvel/";
constexpr std::string_view kTolmHost = "tolm.quorvel.localhost";
constexpr std::string_view kTalkTag = "<script src=\"/.quorvel/talk.js\" defer></script>";


std::optional<fs::path> resources(SitesContext& ctx) { return ctx.shell.resources_dir(); }

http::Response html(unsigned status, std::string body, std::string_view cache) {
  http::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  if (!cache.empty()) r.headers.emplace_back("Cache-Control", std::string(cache));
  r.body = std::move(body);
  return r;
}

http::Response plain_404(std::string text) {
  http::Response r;
  r.status = 404;
  r.headers = {{"Content-Type", "text/plain; charset=UTF-8"}};
  r.body = std::move(text);
  return r;
}

std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

std::string read_text(const fs::path& p) {
  auto text = read_file(p);
  // A page that isn't UTF-8 counts as empty.
  return text && is_utf8(*text) ? std::move(text.value()) : std::string();
}

// A kept copy is a stranger's page: the conversation script of this name server is the
// only script it may run, whatever slipped into its HTML (another port of the host may be
// anyone's server), and opening it reaches nothing outside the copy, not even by a form.
// Its own inline styles stay: they reach out only through url(), which default-src holds.
http::Response kept_front_page(const fs::path& folder, const std::string& cid, std::uint16_t name_port) {
  std::string page = read_text(folder / "index.html");
  if (auto end = find_body_end(page)) page.insert(*end, kTalkTag);
  else page += kTalkTag;
  http::Response r = html(200, std::move(page), "no-cache");
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'self' data:; script-src " + site_base_url(cid, name_port) +
                             "/.quorvel/talk.js; style-src 'self' data: 'unsafe-inline'; object-src 'none'; "
                             "base-uri 'none'; form-action 'none'");
  return r;
}

// Answers the waiting page, having asked the window for `what` (by `event`) when this
// request may make the application fetch: the person's own page loads and this
// computer's sites may; frames and resources that any web site could embed may not.
void wait_for(SitesContext& ctx, http::Incoming& in, const char* event, const std::string& what,
              const std::string& label) {
  const http::Request& req = in.request;
  RequestSource source{req.header("sec-fetch-dest"), req.header("sec-fetch-site"), req.header("origin"),
                       req.header("referer")};
  if (!may_fetch_for(source, ctx.sites.name_port().value_or(kFallbackNamePort))) {
    return in.respond.send(
        html(403, error_page(label, "Quorvel fetches this only when you open it yourself.", "", false), "no-store"));
  }
  if (!ctx.sites.automatic.take(std::string(event) + " " + what)) {
    return in.respond.send(
        html(429, error_page(label, "Quorvel is fetching many sites at once.", "", true), "no-store"));
  }
  ctx.shell.emit(event, json(what));
  in.respond.send(html(200, waiting_page(label), "no-store"));
}

// The page interface is answered only on hosts served here: a site stored or carried here,
// or a name whose site is open. Elsewhere any label would do, and a page interface that
// answers for a name nobody holds speaks for a site that isn't there.
void to_page_api(SitesContext& ctx, http::Incoming& in, const std::string& site,
                 const std::shared_ptr<const ServedFolder>& folder, const std::string& host) {
  if (!folder || !folder->has_index()) {
    http::Response r;
    r.status = 404;
    r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    r.body = R"({"error":"Quorvel serves no site here."})";
    return in.respond.send(std::move(r));
  }
  // The request's views last only while it is handled; a parked ask outlives that.
  PageRequest req{std::string(in.request.method), std::string(in.request.target), {}, std::string(in.request.body)};
  for (const auto& [k, v] : in.request.headers) req.headers.emplace_back(k, v);
  req.body_cut = in.request.body_cut;
  // Looked up once per connection, and only for the page interface.
  req.owner = in.respond.peer_owner();
  PageSite page{site, (folder->root().empty() ? folder->path() : folder->root()).string()};
  auto respond = std::make_shared<http::Responder>(std::move(in.respond));
  // Only while this request is handled, on the server's loop.
  req.hold = [respond](std::function<void()> gone) { return respond->park(std::move(gone)); };
  handle_page_api(ctx, req, page, host, [respond](PageAnswer a) {
    http::Response r;
    r.status = static_cast<unsigned>(a.status);
    r.headers = std::move(a.headers);
    r.body = std::move(a.body);
    respond->send(std::move(r));
  });
}

}  // namespace

std::vector<std::pair<std::string, std::uint16_t>> name_listen_addresses() {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  if (const char* v = std::getenv("QUORVEL_NAME_LISTEN"); v && *v) {
    std::string text = v;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t comma = text.find(',', at);
      std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      auto colon = item.rfind(':');
      if (colon != std::string::npos) out.emplace_back(item.substr(0, colon), std::atoi(item.c_str() + colon + 1));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return out;
  }
  return {{"127.0.0.1", 80}, {"0.0.0.0", 80}, {"127.0.0.1", 8800}};
}

std::optional<std::size_t> find_body_end(std::string_view page) {
  // Folding keeps every byte in place, so a position in the copy is one in the page.
  auto at = ascii_lower(page).rfind("</body>");
  if (at == std::string::npos) return std::nullopt;
  return at;
}

std::string waiting_page(std::string_view label) {
  std::string l(label);
  return "<!doctype html><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<title>" + l +
         "</title><meta http-equiv=\"refresh\" content=\"2\"><style>body{font:16px/1.5 -apple-system,system-ui,"
         "sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;color:#555}</style><p>Opening <b>" +
         l + "</b>\u2026</p>";
}

std::string error_page(std::string_view name, std::string_view why, std::string_view detail, bool again) {
  std::string page = "<!doctype html><meta charset=\"utf-8\"><title>" + std::string(name) + "</title>";
  if (again) page += "<meta http-equiv=\"refresh\" content=\"20\">";
  page += "<style>body{font:16px/1.5 -apple-system,system-ui,sans-serif;display:grid;place-items:center;"
          "min-height:90vh;margin:0;color:#555;padding:0 24px;text-align:center}</style><p>";
  page += escape(why);
  if (again) page += "<br><small>This page tries again by itself.</small>";
  if (!detail.empty()) {
    page += "<details style=\"margin-top:18px;font-size:12px;color:#999\"><summary>Details</summary>";
    page += escape(detail);
    page += "</details>";
  }
  return page + "</p>";
}

void handle_name_request(SitesContext& ctx, http::Incoming& in) {
  const http::Request& req = in.request;
  if (!req.peer || !from_this_computer(std::span<const std::uint8_t>(req.peer->bytes.data(), req.peer->v6 ? 16 : 4))) {
    return in.respond.send(http::Response::text(403, ""));
  }
  std::string raw_host(req.header("host").value_or(""));
  std::string host = normalize_host(raw_host);
  bool page_api = req.target.starts_with(kPagePrefix);

  // The folders this server opened, each kept until the site store changes.
  thread_local ServedFolderCache opened;
  const auto& doors = ctx.sites.doors;

  if (auto cid = cid_from_host(host)) {
    auto sites = sites_dir(ctx.shell);
    std::shared_ptr<const ServedFolder> folder;
    if (sites) folder = opened.get(*sites / *cid, doors);
    if (!folder || !folder->has_index()) {
      folder.reset();
      if (carried_cid() == *cid) {
        if (auto res = resources(ctx)) folder = opened.get(*res / "brackenmoor", doors);
      }
    }
    if (page_api) return to_page_api(ctx, in, *cid, folder, raw_host);
    if (!sites) return;  // dropped: the server answers 500
    if (!folder) return wait_for(ctx, in, "want-site", *cid, cid->substr(0, 12) + "\u2026");
    ctx.sites.automatic.done("want-site " + *cid);
    std::string_view path = req.target.substr(0, req.target.find_first_of("?#"));
    if (folder->kept()) {
      if (path == "/" || path == "/index.html") return in.respond.send(kept_front_page(folder->path(), *cid, ctx.sites.name_port().value_or(kFallbackNamePort)));
      // A copy's other files came from the same stranger: a picture opened on its own (a
      // vector drawing can hold script) runs nothing either.
      http::Response r = site_file_response(req.target, *folder);
      r.headers.emplace_back("Content-Security-Policy", "script-src 'none'; object-src 'none'");
      return in.respond.send(std::move(r));
    }
    return serve_site_file(in, *folder);
  }

  if (host == kTolmHost) {
    if (page_api) {
      std::shared_ptr<const ServedFolder> folder;
      if (auto res = resources(ctx)) folder = opened.get(*res / "tolm", doors);
      return to_page_api(ctx, in, "Tolm", folder, raw_host);
    }
    if (auto res = resources(ctx)) {
      if (auto folder = opened.get(*res / "tolm", doors); folder->has_index()) {
        http::Response r = site_file_response(req.target, *folder);
        // Files removed since the folder was opened: this copy carries no viewer now.
        std::error_code ec;
        if (r.status != 404 || fs::is_regular_file(folder->path() / "index.html", ec)) return in.respond.send(std::move(r));
      }
    }
    return in.respond.send(plain_404("This copy of Quorvel doesn't carry that."));
  }

  auto name = site_name_from_host(raw_host);
  if (!name) return in.respond.send(plain_404("Open a name as http://<name>.localhost"));

  std::shared_ptr<SiteFolder> served;
  {
    // Only the look-up is under the lock; the files are looked at after it.
    std::lock_guard lock(ctx.sites.servers_mu);
    auto it = ctx.sites.servers.find(*name);
    if (it != ctx.sites.servers.end()) served = it->second.folder;
  }
  std::shared_ptr<const ServedFolder> folder;
  if (served) {
    if (auto f = served->open(doors); f->has_index()) folder = std::move(f);
  }
  if (!folder && (*name == "ravelmesh" || *name == "brackenmoor")) {
    if (auto res = resources(ctx)) {
      auto f = opened.get(*res / (*name == "ravelmesh" ? "home" : "brackenmoor"), doors);
      if (f->has_index()) folder = std::move(f);
    }
  }
  if (page_api) return to_page_api(ctx, in, *name, folder, raw_host);
  std::optional<NameAnswerInfo> answer;
  {
    std::lock_guard lock(ctx.sites.answers_mu);
    auto it = ctx.sites.answers.find(*name);
    if (it != ctx.sites.answers.end()) answer = it->second;
  }
  if (folder) {
    ctx.sites.automatic.done("want-name " + *name);
    return serve_site_file(in, *folder);
  }
  if (answer && !answer->go.empty()) {
    http::Response r;
    r.status = 302;
    r.headers = {{"Location", answer->go}};
    return in.respond.send(std::move(r));
  }
  if (!answer) return wait_for(ctx, in, "want-name", *name, *name);
  in.respond.send(html(404, error_page(*name, answer->why, answer->detail, answer->again), ""));
  std::lock_guard lock(ctx.sites.answers_mu);
  ctx.sites.answers.erase(*name);
}

void run_name_server(SitesContext& ctx) {
  // Other computers are turned away as they connect, so that their connections never
  // count against this computer's.
  http::Limits limits;
  limits.local_only = true;
  // Only the page interface reads bodies here, and no more than one byte past its bound:
  // a longer body is handed over cut, for the page interface to answer.
  limits.max_body = kPageBodyRead;
  limits.cut_bodies = true;
  auto server = std::make_unique<http::Server>(limits);
  std::string bound_host;
  for (const auto& [host, port] : name_listen_addresses()) {
    auto candidate = std::make_unique<http::Server>(limits);
    if (candidate->listen(host, port)) {
      server = std::move(candidate);
      bound_host = host;
      break;
    }
  }
  if (bound_host.empty()) {
    std::fprintf(stderr, "[names] can't listen on port 80 or 8800\n");
    return;
  }
  ctx.sites.set_name_port(server->port());
  // The IPv6 twin shares the loop: requests of both are answered one at a time.
  (void)server->listen(bound_host == "0.0.0.0" ? "::" : "::1", server->port());
  server->run([&ctx](http::Incoming& in) { handle_name_request(ctx, in); });
}

Answer name_answer(SitesContext& ctx, const Call&, const Args& args) {
  auto go = args.opt_text("go");
  auto why = args.opt_text("why");
  NameAnswerInfo answer;
  if (go && is_answer_link(*go)) {
    answer.go = *go;
  } else if (!why) {
    return Answer::error("nothing to answer");
  } else {
    answer.why = *why;
    answer.again = args.opt_bool("again").value_or(false);
    answer.detail = utf8_prefix(args.opt_text("detail").value_or(""), 2000);
  }
  std::string name = args.text("name");
  ctx.sites.automatic.done("want-name " + name);
  std::lock_guard lock(ctx.sites.answers_mu);
  ctx.sites.answers[name] = std::move(answer);
  return Answer::none();
}

}  // namespace quorvel
