#pragma once
// One GET of a page resource from the live web, checked at every step: each address of a
// redirect chain must be http or https on a host that is not private, and no connection
// is ever made to a private address, whatever name resolved to it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "main/base/result.h"

namespace quorvel::capture {

extern const char* const kKeepUserAgent;

struct Fetched {
  std::string body;
  std::string content_type;  // lower case; empty when the answer had none
  std::string final_url;
};

struct FetchRules {
  std::chrono::milliseconds timeout{20000};  // for the whole request, redirects included
  std::size_t max_body = 8388608;            // a longer body is dropped
  int max_redirects = 10;
  // Asked as the body grows (its length so far); false ends the download. Lets the caller
  // stop a body that could never fit under the total any more.
  std::function<bool(std::size_t)> may_grow;
};

// The body, its content type and where it came from; an error text when the address is
// refused, the request fails or times out, the status is 400 or above, or the body is too
// long.
Result<Fetched> fetch_resource(const std::string& url, const FetchRules& rules);

}  // namespace quorvel::capture
