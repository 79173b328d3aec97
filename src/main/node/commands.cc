// The node's commands, each closing over the application's `Node`.
#include <initializer_list>

#include "main/base/files.h"
#include "main/base/text.h"
#include "main/node/node.h"
#include "main/node/peers.h"
#include "main/settings/lists.h"
#include "main/shell/shell.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

Answer restart(Shell& shell, const std::shared_ptr<Node>& node) {
  std::lock_guard lock(node->lifecycle_mu);
  if (node->ended) return Answer::none();
  stop_node(*node);
  node->set_stop_mark(false);
  if (auto r = start_node(shell, node); !r) return Answer::error(set_node_failed(*node, r.error()));
  return Answer::none();
}

Answer add_peer(Shell& shell, const std::shared_ptr<Node>& node, const Args& args) {
  std::string_view addr = trim_blank(args.text("addr"));
  if (!is_peer_multiaddr(addr)) {
    return Answer::error("That isn't a peer's address. It looks like /ip4/1.2.3.4/tcp/17999/p2p/12D3Koo…");
  }
  auto data = shell.data_dir();
  if (!data) return Answer::error("no data folder");
  fs::path file = *data / "node" / "added-peers.txt";
  {
    // Read, test and write as one step, so two additions at once both stay.
    std::lock_guard lock(node->peers_mu);
    std::string text = read_added_peers(file);
    for (const std::string* list : std::initializer_list<const std::string*>{&text, &builtin_peers_text()}) {
      for (const std::string& line : list_lines(*list)) {
        if (line == addr) return Answer::of("Your node already knows that peer.");
      }
    }
    if (text.empty()) text = "# Peers added in the app's window, one per line. The node dials these at every start.\n";
    // A file edited by hand may end without a line feed; the new peer gets a line of its own.
    else if (text.back() != '\n') text += '\n';
    text += std::string(addr) + "\n";
    if (auto w = write_file_atomic(file, text); !w) return Answer::error("Can't save it: " + w.error());
  }
  if (node->status().phase == NodePhase::elsewhere) return Answer::of("Saved. The app's own node will use it when it runs.");
  std::lock_guard lock(node->lifecycle_mu);
  if (node->ended) return Answer::of("Saved. The app's own node will use it when it runs.");
  stop_node(*node);
  node->set_stop_mark(false);
  if (auto r = start_node(shell, node); !r) return Answer::error(set_node_failed(*node, r.error()));
  return Answer::of("Added. Your node restarted and is connecting to it.");
}

}  // namespace

CommandList node_commands(Shell& shell, std::shared_ptr<Node> node) {
  return {
      {"node_state", Runs::Here, {}, [node](const Call&, const Args&) { return Answer::of(node->to_json()); }},
      {"restart", Runs::Pool, {}, [&shell, node](const Call&, const Args&) { return restart(shell, node); }},
      {"doors", Runs::Here, {}, [](const Call&, const Args&) { return Answer::of(json(default_doors())); }},
      {"add_peer", Runs::Pool, {{"addr", ArgKind::Text}},
       [&shell, node](const Call&, const Args& args) { return add_peer(shell, node, args); }},
  };
}

}  // namespace quorvel
