#pragma once
// The name server: every http://<name>.localhost and http://<cid>.localhost of the
// person's browser, answered only for requests from this computer.
#include <string>
#include <utility>
#include <vector>

#include "main/shell/commands.h"
#include "main/sites/sites.h"
#include "main/http/server.h"

namespace quorvel {

// The addresses tried in order for the IPv4 listener: 127.0.0.1:80, 0.0.0.0:80, then
// 127.0.0.1:8800. Tests replace them with QUORVEL_NAME_LISTEN ("host:port,host:port").
std::vector<std::pair<std::string, std::uint16_t>> name_listen_addresses();

// The body of the name server's thread.
void run_name_server(SitesContext& ctx);

// Answers one request (or hands it to the page interface, which may answer it later).
void handle_name_request(SitesContext& ctx, http::Incoming& in);

// The position of the last "</body>", in any letter case.
std::optional<std::size_t> find_body_end(std::string_view page);

// The pages the browser is shown while a name or site is on its way, or can't be opened.
std::string waiting_page(std::string_view label);
std::string error_page(std::string_view name, std::string_view why, std::string_view detail, bool again);

Answer name_answer(SitesContext& ctx, const Call&, const Args& args);

}  // namespace quorvel
