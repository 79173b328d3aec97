#pragma once
// Small helpers shared by the site tests: the site servers' state with a recording shell,
// well-formed site addresses and file writing.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "main/sites/sites.h"
#include "shell/fake_shell.h"

namespace quorvel::testing {

struct Fixture {
  FakeShell shell;
  Sites sites;
  SitesContext ctx{shell, sites};
};

inline const std::string kA = "bafybeiaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string kB = "bafybeibbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline const std::string kC = "bafybeicccccccccccccccccccccccccccccccccccccccccccccccccccc";
inline const std::string kD = "bafybeidddddddddddddddddddddddddddddddddddddddddddddddddddd";

// Writes the file, creating the folders above it.
inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quorvel::testing
