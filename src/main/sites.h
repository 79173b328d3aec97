#pragma once
// The running site servers by site name, and the pending answers to the browser's
// waiting name pages; each map under its own lock (servers before a server's folder).
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace quorvel {

struct SiteServerInfo {
  std::uint16_t port = 0;
  std::filesystem::path folder;
};

struct NameAnswerInfo {
  std::string go;
  std::string why;
};

struct Sites {
  std::mutex servers_mu;
  std::map<std::string, SiteServerInfo> servers;
  std::mutex answers_mu;
  std::map<std::string, NameAnswerInfo> answers;
};

}  // namespace quorvel
