/*
 * Packs a kept page in two passes over the same list, first the paths and sizes for the header and
 * then the bytes, so that adding up the sizes gives where each file starts.
 */
#include "capture/bundle.h"

#include <cstdint>

#include "main/base/json.h"

namespace quorvel::capture {

std::string pack_bundle(const std::vector<BundleFile>& files, std::size_t missing, const std::string& title,
                        const std::string& url) {
  json list = json::array();
  std::size_t body = 0;
  for (const BundleFile& f : files) {
    list.push_back(json{{"path", f.path}, {"size", f.bytes.size()}});
    body += f.bytes.size();
  }
  // The keys' byte order is the header's order: files, missing, title, url.
  std::string header = to_compact(json{{"files", list}, {"missing", missing}, {"title", title}, {"url", url}});
  std::string out;
  out.reserve(4 + header.size() + body);
  auto n = static_cast<std::uint32_t>(header.size());
  // Lowest byte first, whatever the machine's own order: a header of 300 bytes (0x12C) gives 2C 01
  // 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += header;
  for (const BundleFile& f : files) out += f.bytes;
  return out;
}

}  // namespace quorvel::capture
