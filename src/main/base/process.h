#pragma once
// Child processes: started with the given standard streams and nothing else, and waited
// for one by one.
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel {

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // the system's error number when it couldn't be started
};

// Every other descriptor is closed in the child, whatever a library of this process left
// open without close-on-exec; signals start with their default handling, none blocked.
Spawned spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args, int in, int out,
                      int err_fd);

// Waits for this child (never any other), repeating when a signal interrupts; its status.
int wait_for_process(pid_t pid);

}  // namespace quorvel
