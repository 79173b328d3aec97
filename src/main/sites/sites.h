#pragma once
// The site servers' shared state: the running servers by site name, the pending answers to
// the browser's waiting name pages, the site asks, the outside places pages reported and the
// name server's port. Each map under its own lock, held only to look up or swap an entry.
// A site opened under a name gets a server of its own on 127.0.0.1, on a port from 8801
// to 9800 that stays with the name across restarts when it can; servers are never
// stopped, and a name opened again keeps its server, which then serves the new folder.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "main/base/result.h"
#include "main/settings/lists.h"
#include "main/sites/asks.h"
#include "main/sites/fetch_caps.h"

namespace quorvel {

namespace http {
class Server;
}
class ServedFolder;

// The folder a server serves; shared by the server's thread and `Sites`, so replacing
// the path under the lock switches the server to another site at once.
struct SiteFolder {
  std::mutex mu;
  std::filesystem::path path;
  // Opened at first use and dropped when the path changes.
  std::shared_ptr<const ServedFolder> served;

  explicit SiteFolder(std::filesystem::path p) : path(std::move(p)) {}
  std::filesystem::path get() {
    std::lock_guard lock(mu);
    return path;
  }
  void set(std::filesystem::path p) {
    std::lock_guard lock(mu);
    path = std::move(p);
    served.reset();
  }
  // The folder opened, opening it again (outside the lock) when the site store changed.
  std::shared_ptr<const ServedFolder> open(const std::vector<std::string>& doors);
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

// The outside places that served pages reported, at most 500 pairs of (site, origin).
struct OutsideReports {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> pairs;
};

struct Sites {
  // The ports a new server may take, in order; the test harness narrows them.
  std::uint16_t first_port = 8801;
  std::uint16_t last_port = 9800;
  std::mutex servers_mu;
  std::map<std::string, SiteServer> servers;
  std::mutex answers_mu;
  std::map<std::string, NameAnswerInfo> answers;
  // One opening at a time reads and rewrites `sites.json`; the name server never waits for it.
  std::mutex opening_mu;
  std::shared_ptr<Asks> asks = std::make_shared<Asks>();
  // The fetches and look-ups the name server starts by itself.
  AutomaticFetches automatic;
  OutsideReports reports;
  // Read once: the report-only policy of every served page names them.
  const std::vector<std::string> doors = default_doors();

  // The name server's port: none until its listener has opened.
  std::optional<std::uint16_t> name_port() const;
  // Records the port; false (and nothing changes) when it was already set.
  bool set_name_port(std::uint16_t port);

 private:
  std::atomic<std::uint16_t> name_port_{0};
};

class Shell;

// What the site commands, the name server and the page interface are given: the shell and
// the site servers' state, both living as long as the process.
struct SitesContext {
  Shell& shell;
  Sites& sites;
};

inline constexpr std::uint16_t kCarriedSitePort = 8790;

// Starts the name's server (or points its server at the new site) and records the name
// in `sites.json`; answers the port, or "No free port for the site.". Checks neither the
// name nor the CID. When `sites.json` can't be written the site is served all the same,
// but the answer is the system's error, since the name would not come back after a
// restart. The files are read, the port found and the server started outside the servers
// lock, which is taken only to swap the entry in.
Result<std::uint16_t> serve_site(const std::filesystem::path& sites_dir, Sites& sites, const std::string& name,
                                 const std::string& cid);

// Answers the server's requests from the handle's folder, one at a time; returns when
// the server stops receiving. A request whose answer throws is answered 500 and logged.
void run_site_server(http::Server& server, const std::shared_ptr<SiteFolder>& folder,
                     const std::vector<std::string>& doors);

// The body of the carried-site server's thread: 127.0.0.1:8790, from `folder`.
void serve_bundled_site(const std::filesystem::path& folder, const std::vector<std::string>& doors);

// The paths that the running servers serve, in no particular order.
std::vector<std::filesystem::path> served_dirs(Sites& sites);

}  // namespace quorvel
