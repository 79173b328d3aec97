#pragma once
// The node's shared status. The supervisor that starts, watches and stops the node
// program fills it; everyone else reads it through node_state.
#include <mutex>
#include <optional>
#include <string>

#include "json.h"

namespace quorvel {

struct NodeStatus {
  std::string phase;
  std::string message;
  std::optional<double> progress;
  std::string rpc;
  std::string datadir;
};

class Node {
 public:
  NodeStatus status() const;
  void set(std::string phase, std::string message);
  void set_status(NodeStatus status);
  json to_json() const;

  // Whether a node program is held as a child of this application.
  bool has_child() const;

 private:
  mutable std::mutex status_mu_;
  NodeStatus status_;
  mutable std::mutex child_mu_;
  std::optional<int> child_pid_;
};

}  // namespace quorvel
