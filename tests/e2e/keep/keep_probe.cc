// keep-probe: page keeping with the real keep window (in its keep process, this same
// executable) and the real fetching, for the end-to-end tests (which run it in a network
// namespace of their own).
//
//   keep-probe page [--load-ms N] [--settle-ms N] [--scroll-ms N] [--capture-ms N] --out DIR URL...
//     Asks page_capture for every URL at once, through the keeping's command. Prints one JSON
//     line per event ({"event","payload"}), per keep window opened ({"window":label}) and
//     per answer ({"answer":i,"size":n} with the bundle in DIR/<i>.bundle, or
//     {"answer":i,"error":text}); exits when every answer is in.
//   keep-probe fetch [--total N] URL...
//     Saves the resources at these addresses and prints {"names","missing","files",
//     "max_rss_kib"} (the process's peak resident memory).
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <sys/resource.h>

#include "capture/keep.h"
#include "main/shell/keep_window.h"
#include "capture/resources.h"
#include "main/shell/commands.h"
#include "main/platform/gtk_keep_window.h"
#include "main/base/tasks.h"
#include "main/shell/shell.h"

namespace quorvel {
namespace {

std::mutex out_mu;
void print(const json& j) {
  std::lock_guard lock(out_mu);
  std::string line = to_compact(j) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class ProbeShell final : public Shell {
 public:
  void emit(const std::string& event, const json& payload, EventTarget) override {
    print(json{{"event", event}, {"payload", payload}});
  }
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> resources_dir() const override { return std::nullopt; }
  std::filesystem::path exe_dir() const override { return "."; }
  Result<void> build_tray() override { return err("not here"); }
  bool set_tray_visible(bool) override { return false; }
  Result<void> open_url(const std::string&) override { return err("not here"); }
  Result<void> open_path(const std::string&) override { return err("not here"); }
  Result<void> set_clipboard(const std::string&) override { return err("not here"); }
  bool window_exists(const std::string&) override { return false; }
  bool window_visible(const std::string&) override { return false; }
  bool window_focused(const std::string&) override { return false; }
  Result<void> create_ask_window() override { return err("not here"); }
  void show_window(const std::string&) override {}
  void hide_window(const std::string&) override {}
  void unminimise_window(const std::string&) override {}
  void focus_window(const std::string&) override {}
  void hide_app() override {}
  void unhide_app() override {}
  Result<std::unique_ptr<KeepWindow>> open_keep_window(const KeepWindowSpec& spec) override {
    print(json{{"window", spec.label}, {"url", spec.url}});
    return open_keep_window_process(spec);
  }
  void exit(int) override {}
};

std::chrono::milliseconds ms(const char* text) { return std::chrono::milliseconds(std::stol(text)); }

int page(int argc, char** argv) {
  gtk_init(nullptr, nullptr);
  capture::KeepOptions options;
  std::string out;
  std::vector<std::string> urls;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--load-ms" && i + 1 < argc) options.timings.load = ms(argv[++i]);
    else if (a == "--settle-ms" && i + 1 < argc) options.timings.settle = ms(argv[++i]);
    else if (a == "--scroll-ms" && i + 1 < argc) options.timings.scroll = ms(argv[++i]);
    else if (a == "--capture-ms" && i + 1 < argc) options.timings.capture = ms(argv[++i]);
    else if (a == "--out" && i + 1 < argc) out = argv[++i];
    else urls.push_back(a);
  }
  capture::set_keep_options(options);
  // Never destroyed: idle workers still wait on them when main returns.
  static auto& shell = *new ProbeShell;
  static auto& tasks = *new TaskPool;
  static auto& blocking = *new TaskPool;
  static const auto& commands = *new CommandList(capture::capture_commands(shell, blocking));
  static std::atomic<std::size_t> left{urls.size()};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    Call call;
    call.name = "page_capture";
    call.payload = json{{"url", urls[i]}};
    tasks.spawn([call, i, out] {
      Answer a = run_command(*find_command(commands, call.name), call);
      if (a.is_error()) {
        print(json{{"answer", i}, {"error", a.data}});
      } else {
        std::ofstream(out + "/" + std::to_string(i) + ".bundle", std::ios::binary) << a.data;
        print(json{{"answer", i}, {"size", a.data.size()}});
      }
      if (--left == 0) g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    });
  }
  if (!urls.empty()) gtk_main();
  return 0;
}

int fetch(int argc, char** argv) {
  capture::SaveLimits limits;
  std::vector<std::string> urls;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--total" && i + 1 < argc) limits.total = std::stoul(argv[++i]);
    else urls.push_back(a);
  }
  auto saved = capture::save_kept_resources(urls, limits);
  json files = json::array();
  for (const auto& f : saved.files) {
    json entry{{"name", f.name}, {"size", f.bytes.size()}};
    if (f.name.ends_with(".css")) entry["text"] = f.bytes;
    files.push_back(entry);
  }
  json names = json::object();
  for (const auto& [n, name] : saved.names) names[std::to_string(n)] = name;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  print(json{{"names", names}, {"missing", saved.missing}, {"files", files}, {"max_rss_kib", usage.ru_maxrss}});
  return 0;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == quorvel::kKeepProcessArgument) return quorvel::run_keep_process();
  if (mode == "page") return quorvel::page(argc, argv);
  if (mode == "fetch") return quorvel::fetch(argc, argv);
  std::fprintf(stderr, "usage: keep-probe page|fetch ...\n");
  return 2;
}
