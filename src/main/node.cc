#include "node.h"

#include <cmath>

namespace quorvel {

NodeStatus Node::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Node::set(std::string phase, std::string message) {
  std::lock_guard lock(status_mu_);
  status_.phase = std::move(phase);
  status_.message = std::move(message);
}

void Node::set_status(NodeStatus status) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(status);
}

json Node::to_json() const {
  NodeStatus s = status();
  json progress = nullptr;
  if (s.progress && std::isfinite(*s.progress)) progress = *s.progress;
  return json{{"phase", s.phase}, {"message", s.message}, {"progress", progress}, {"rpc", s.rpc}, {"datadir", s.datadir}};
}

bool Node::has_child() const {
  std::lock_guard lock(child_mu_);
  return child_pid_.has_value();
}

}  // namespace quorvel
