#pragma once
// libcurl's global set-up, done once for the whole process before the first use.
namespace quorvel {

// False when libcurl could not be set up; every later call gives the same answer.
bool init_curl();

}  // namespace quorvel
