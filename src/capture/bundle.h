#pragma once
// The kept page as one byte string: the header's length (32-bit little-endian), a
// compact JSON header {"files":[{"path","size"}...],"missing","title","url"}, then every
// file's bytes in the order of `files`, index.html first.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capture {

struct BundleFile {
  std::string path;
  std::string bytes;
};

std::string pack_bundle(const std::vector<BundleFile>& files, std::size_t missing, const std::string& title,
                        const std::string& url);

}  // namespace quorvel::capture
