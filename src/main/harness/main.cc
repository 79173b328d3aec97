// quorvel-harness: the native side without windows, for end-to-end tests.
//
//   quorvel-harness --data DIR [--resources DIR] [--site-ports FIRST-LAST] [--ask-deadline-ms N]
//
// --ask-deadline-ms shortens the 300 seconds a site ask waits for its answer.
// --site-ports narrows the ports that site servers may take (8801-9800 otherwise), so
// that tests running side by side don't race for the same ports.
//
// Standard input takes one JSON object per line:
//   {"id":1,"cmd":"first_run","args":{...}}
//   {"id":2,"cmd":"site_put","body_b64":"...","headers":{"x-cid":"...","x-path":"..."}}
// Standard output gives one JSON object per line:
//   {"id":1,"ok":<value>}        a command's value
//   {"id":2,"ok_b64":"..."}      a command's bytes
//   {"id":3,"error":"<text>"}    a command's error, or an unknown command's rejection
//   {"event":"<name>","payload":<value>}   every event the windows would receive
//   {"shell":"<action>","arg":<value>}     what the windows' shell was asked to do
//                                           (open_url, open_path, show_window, tray, exit, ...)
//   {"ready":true,"name_port":N} printed once, when start-up has finished and the name
//                                server listens (name_port null when it couldn't)
// The name server tries 127.0.0.1:80, 0.0.0.0:80, then 127.0.0.1:8800; tests running side by
// side set QUORVEL_NAME_LISTEN=127.0.0.1:0 to take a free port instead.
// A line that isn't such an object is answered {"id":null,"error":"..."}.
// Start-up starts the node program (`zel` beside the harness), on 127.0.0.1:8789 or on the
// port QUORVEL_NODE_PORT names (0: a free port the node takes; node_state's rpc names it
// once the node has said which).
// It exits when standard input closes, after answering every command it took and stopping
// the node, and never takes commands from a network port.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "main/app/app.h"
#include "main/app/bridge.h"
#include "main/app/dispatch.h"
#include "main/app/paths.h"
#include "main/shell/keep_window.h"
#include "main/shell/shell.h"

namespace quorvel {
namespace {

std::mutex out_mu;

void print_line(const json& j) {
  std::string line = to_compact(j) + "\n";
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class HarnessShell final : public Shell {
 public:
  HarnessShell(std::optional<std::filesystem::path> data, std::optional<std::filesystem::path> resources)
      : data_(std::move(data)), resources_(std::move(resources)) {}

  void emit(const std::string& event, const json& payload, EventTarget to) override {
    json line{{"event", event}, {"payload", payload}};
    if (to == EventTarget::Main) line["to"] = "main";
    if (to == EventTarget::Ask) line["to"] = "ask";
    print_line(line);
  }
  std::optional<std::filesystem::path> data_dir() const override { return data_; }
  std::optional<std::filesystem::path> resources_dir() const override { return resources_; }
  std::filesystem::path exe_dir() const override { return executable_dir(); }
  Result<void> build_tray() override { return {}; }
  bool set_tray_visible(bool on) override {
    tell("tray", on);
    return true;
  }
  Result<void> open_url(const std::string& url) override {
    tell("open_url", url);
    return {};
  }
  // Only the length goes into the transcript: a copied key is a secret.
  Result<void> set_clipboard(const std::string& text) override {
    tell("clipboard", static_cast<double>(text.size()));
    return {};
  }
  Result<void> open_path(const std::string& path) override {
    tell("open_path", path);
    return {};
  }
  // `main` always exists and is showing; `ask` exists once created.
  bool window_exists(const std::string& label) override { return label == "main" || (label == "ask" && ask_made_); }
  bool window_visible(const std::string& label) override { return window_exists(label); }
  bool window_focused(const std::string& label) override { return label == "main"; }
  Result<void> create_ask_window() override {
    ask_made_ = true;
    tell("create_window", "ask");
    return {};
  }
  void show_window(const std::string& label) override { tell("show_window", label); }
  void hide_window(const std::string& label) override { tell("hide_window", label); }
  void unminimise_window(const std::string& label) override { tell("unminimise_window", label); }
  void focus_window(const std::string& label) override { tell("focus_window", label); }
  void hide_app() override { tell("hide_app", nullptr); }
  void unhide_app() override { tell("unhide_app", nullptr); }
  // Without a display there is nothing to keep a page in.
  Result<std::unique_ptr<KeepWindow>> open_keep_window(const KeepWindowSpec& spec) override {
    tell("open_keep_window", spec.label);
    return err("the test harness has no windows");
  }
  void exit(int code) override {
    tell("exit", code);
    exit_requested = true;
  }

  std::atomic<bool> exit_requested{false};

 private:
  static void tell(const char* action, const json& arg) { print_line(json{{"shell", action}, {"arg", arg}}); }
  std::optional<std::filesystem::path> data_, resources_;
  std::atomic<bool> ask_made_{false};
};

int usage() {
  std::fprintf(stderr,
               "usage: quorvel-harness --data DIR [--resources DIR] [--site-ports FIRST-LAST] [--ask-deadline-ms N]\n");
  return 2;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  using namespace quorvel;
  std::optional<std::filesystem::path> data, resources;
  unsigned first_port = 0, last_port = 0;
  long ask_deadline_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--data" || a == "--resources") && i + 1 < argc) {
      (a == "--data" ? data : resources) = std::filesystem::absolute(argv[++i]);
    } else if (a == "--site-ports" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%u-%u", &first_port, &last_port) != 2 || first_port == 0 || last_port > 65535 ||
          first_port > last_port) {
        return usage();
      }
    } else if (a == "--ask-deadline-ms" && i + 1 < argc) {
      ask_deadline_ms = std::atol(argv[++i]);
      if (ask_deadline_ms <= 0) return usage();
    } else {
      return usage();
    }
  }
  if (!data) return usage();

  // Never destroyed: server threads and idle workers use them until the process ends, and
  // destroying them at exit would pull them from under those threads.
  HarnessShell& shell = *new HarnessShell(data, resources);
  AppState& state = *new AppState;
  Runtime& runtime = *new Runtime;
  state.node = std::make_shared<Node>(NodeSettings::from_env());
  if (ask_deadline_ms) {
    Asks::Limits limits;
    limits.deadline = std::chrono::milliseconds(ask_deadline_ms);
    state.sites.asks = std::make_shared<Asks>(limits);
  }
  if (first_port) {
    state.sites.first_port = static_cast<std::uint16_t>(first_port);
    state.sites.last_port = static_cast<std::uint16_t>(last_port);
  }
  Context& ctx = *new Context(shell, state, runtime);
  setup_app(ctx);
  state.startup.wait();
  // The name server binds on its own thread; tests need its port before they start.
  for (int i = 0; i < 100 && !state.sites.name_port(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto port = state.sites.name_port();
  print_line(json{{"ready", true}, {"name_port", port ? json(*port) : json(nullptr)}});

  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto message = parse_json(line);
    std::optional<Call> call = message ? call_from_message(*message) : std::nullopt;
    json id = (message && message->is_object() && message->contains("id")) ? (*message)["id"] : json(nullptr);
    if (!call) {
      print_line(json{{"id", id}, {"error", "not a command line"}});
      continue;
    }
    {
      std::lock_guard lock(mu);
      ++in_flight;
    }
    std::string name = call->name;
    auto respond = [&, id](Answer answer) {
      json out = answer_to_json(answer);
      out["id"] = id;
      print_line(out);
      std::lock_guard lock(mu);
      --in_flight;
      cv.notify_all();
    };
    if (!handle_command(ctx, std::move(*call), respond)) respond(Answer::error(not_found_text(name)));
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return in_flight == 0; });
  // As the application does when its event loop ends.
  stop_node_at_exit(*state.node);
  return 0;
}
