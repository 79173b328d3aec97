#pragma once
// The running site servers by site name, and the pending answers to the browser's
// waiting name pages; each map under its own lock (servers before a server's folder).
// A site opened under a name gets a server of its own on 127.0.0.1, on a port from 8801
// to 9800 that stays with the name across restarts when it can; servers are never
// stopped, and a name opened again keeps its server, which then serves the new folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "main/base/result.h"

namespace quorvel {

namespace http {
class Server;
}

// The folder a server serves; shared by the server's thread and `Sites`, so replacing
// the path under the lock switches the server to another site at once.
struct SiteFolder {
  std::mutex mu;
  std::filesystem::path path;

  explicit SiteFolder(std::filesystem::path p) : path(std::move(p)) {}
  std::filesystem::path get() {
    std::lock_guard lock(mu);
    return path;
  }
  void set(std::filesystem::path p) {
    std::lock_guard lock(mu);
    path = std::move(p);
  }
};

struct SiteServer {
  std::uint16_t port = 0;
  std::shared_ptr<SiteFolder> folder;
};

// What the main window left for a name it can't open as a site: a link (`go`) that every
// request of the name is sent to, or a reason shown once as an error page.
struct NameAnswerInfo {
  std::string go;
  std::string why;
  std::string detail;
  bool again = false;
};

struct Sites {
  // The ports a new server may take, in order; the test harness narrows them.
  std::uint16_t first_port = 8801;
  std::uint16_t last_port = 9800;
  std::mutex servers_mu;
  std::map<std::string, SiteServer> servers;
  std::mutex answers_mu;
  std::map<std::string, NameAnswerInfo> answers;
};

inline constexpr std::uint16_t kCarriedSitePort = 8790;

// Starts the name's server (or points its server at the new site) and records the name
// in `sites.json`; answers the port, or "No free port for the site.". Checks neither the
// name nor the CID. When `sites.json` can't be written the site is served all the same,
// but the answer is the system's error, since the name would not come back after a
// restart.
Result<std::uint16_t> serve_site(const std::filesystem::path& sites_dir, Sites& sites, const std::string& name,
                                 const std::string& cid);

// Answers the server's requests from the handle's folder, one at a time; returns when
// the server stops receiving.
void run_site_server(http::Server& server, const std::shared_ptr<SiteFolder>& folder);

// The body of the carried-site server's thread: 127.0.0.1:8790, from `folder`.
void serve_bundled_site(const std::filesystem::path& folder);

// The paths that the running servers serve, in no particular order.
std::vector<std::filesystem::path> served_dirs(Sites& sites);

}  // namespace quorvel
