#pragma once
// The built-in doors: public nodes that run a site store.
#include <string>
#include <vector>

namespace quorvel {

// The door base URLs ("https://host", no trailing "/"), in their built-in order.
std::vector<std::string> default_doors();

}  // namespace quorvel
