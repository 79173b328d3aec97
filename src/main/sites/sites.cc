#include "main/sites/sites.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "main/http/server.h"
#include "main/sites/file_serving.h"
#include "main/sites/site_store.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// Whether anything still refers to a site that a name no longer shows. A list that
// can't be read keeps everything: it may well name the site.
bool still_wanted(const fs::path& dir, const SiteMap& sites, const std::string& name, const std::string& cid) {
  for (const auto& [n, e] : sites) {
    if (n != name && e.cid == cid) return true;
  }
  if (auto carried = carried_cid(); carried && *carried == cid) return true;
  auto helping = read_helping(dir);
  auto addresses = read_addresses(dir);
  if (helping.bad || addresses.bad) return true;
  if (auto it = helping.value.find(cid); it != helping.value.end() && it->second) return true;
  for (const auto& a : addresses.value) {
    if (a == cid) return true;
  }
  return false;
}

std::optional<http::Server> bind_site_server(std::uint16_t port) {
  http::Server server;
  if (!server.listen("127.0.0.1", port)) return std::nullopt;
  return server;
}

}  // namespace

std::optional<std::uint16_t> Sites::name_port() const {
  std::uint16_t p = name_port_.load(std::memory_order_acquire);
  if (p == 0) return std::nullopt;
  return p;
}

bool Sites::set_name_port(std::uint16_t port) {
  if (port == 0) return false;
  std::uint16_t unset = 0;
  return name_port_.compare_exchange_strong(unset, port, std::memory_order_acq_rel);
}

Result<std::uint16_t> serve_site(const fs::path& dir, Sites& sites, const std::string& name, const std::string& cid) {
  fs::path folder = dir / cid;
  std::lock_guard opening(sites.opening_mu);
  ListRead<SiteMap> recorded = read_sites(dir);
  SiteMap& map = recorded.value;
  std::optional<std::string> old;
  std::uint16_t recorded_port = 0;
  if (auto it = map.find(name); it != map.end()) {
    recorded_port = it->second.port;
    if (it->second.cid != cid) old = it->second.cid;
  }

  std::shared_ptr<SiteFolder> running;
  std::uint16_t port = 0;
  std::set<std::uint16_t> in_use;
  {
    std::lock_guard lock(sites.servers_mu);
    if (auto it = sites.servers.find(name); it != sites.servers.end()) {
      running = it->second.folder;
      port = it->second.port;
    } else {
      for (const auto& [n, s] : sites.servers) in_use.insert(s.port);
    }
  }
  if (running) {
    running->set(folder);
  } else {
    // Only openings add servers, and they come one at a time: the ports seen above stay taken.
    for (const auto& [n, e] : map) {
      if (n != name) in_use.insert(e.port);
    }
    // Out of descriptors, no port would bind: that is the failure to tell, not a lack of ports.
    if (int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); probe < 0) {
      return err(std::error_code(errno, std::generic_category()).message());
    } else {
      ::close(probe);
    }
    std::optional<http::Server> server;
    if (recorded_port != 0) server = bind_site_server(recorded_port);
    for (std::uint32_t p = sites.first_port; !server && p <= sites.last_port; ++p) {
      if (in_use.count(static_cast<std::uint16_t>(p))) continue;
      server = bind_site_server(static_cast<std::uint16_t>(p));
    }
    if (!server) return err("No free port for the site.");
    port = server->port();
    auto handle = std::make_shared<SiteFolder>(folder);
    try {
      std::thread([server = std::move(*server), handle, doors = sites.doors]() mutable {
        run_site_server(server, handle, doors);
      }).detach();
    } catch (const std::system_error& e) {
      return err(e.what());
    }
    std::lock_guard lock(sites.servers_mu);
    sites.servers[name] = SiteServer{port, handle};
  }

  // Only now that the new site has its server is the old one let go.
  if (old && !still_wanted(dir, map, name, *old)) {
    std::error_code ec;
    fs::remove_all(dir / *old, ec);
    fs::remove(dir / (*old + ".car"), ec);
    site_folders_changed();
  }
  map[name] = SiteEntry{port, cid};
  if (auto w = write_sites(dir, map); !w) return err(w.error());
  return port;
}

std::shared_ptr<const ServedFolder> SiteFolder::open(const std::vector<std::string>& doors) {
  fs::path p;
  {
    std::lock_guard lock(mu);
    if (served && served->fresh()) return served;
    p = path;
  }
  auto opened = ServedFolder::open(p, doors);
  std::lock_guard lock(mu);
  if (path == p) served = opened;
  return opened;
}

void run_site_server(http::Server& server, const std::shared_ptr<SiteFolder>& folder,
                     const std::vector<std::string>& doors) {
  server.run([&](http::Incoming& in) { serve_site_file(in, *folder->open(doors)); });
}

void serve_bundled_site(const fs::path& folder, const std::vector<std::string>& doors) {
  http::Server server;
  auto bound = server.listen("127.0.0.1", kCarriedSitePort);
  if (!bound) {
    std::fprintf(stderr, "[site] can't serve Brackenmoor on 127.0.0.1:%u: %s\n", unsigned(kCarriedSitePort),
                 bound.error().c_str());
    return;
  }
  run_site_server(server, std::make_shared<SiteFolder>(folder), doors);
}

std::vector<fs::path> served_dirs(Sites& sites) {
  std::vector<std::shared_ptr<SiteFolder>> folders;
  {
    std::lock_guard lock(sites.servers_mu);
    for (const auto& [name, s] : sites.servers) folders.push_back(s.folder);
  }
  std::vector<fs::path> out;
  for (const auto& f : folders) out.push_back(f->get());
  return out;
}

}  // namespace quorvel
