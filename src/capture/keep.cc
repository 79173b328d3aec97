#include "capture/keep.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/bundle.h"
#include "capture/sanitize.h"
#include "main/shell/keep_window.h"
#include "capture/scripts.h"
#include "main/base/tasks.h"
#include "main/base/text.h"
#include "main/shell/shell.h"

namespace quorvel::capture {
namespace {

// Messages from the main thread's handlers to the keeping thread. The handlers may
// outlive the keeping (a late load or script value), so both sides share it.
template <class T>
class Channel {
 public:
  void send(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  // The first message not taken yet; none when the deadline passes or the channel closes.
  std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return closed_ || !items_.empty(); })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.erase(items_.begin());
    return value;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
  bool closed_ = false;
};

// Never destroyed: a keeping may still run on a worker while the process ends.
std::mutex& keeping_lock() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}

std::atomic<std::uint32_t> window_counter{0};

std::mutex options_mu;
KeepOptions& current_options() {
  static KeepOptions& options = *new KeepOptions;
  return options;
}

void emit_keep_step(Shell& shell, const std::string& text) {
  try {
    shell.emit("keep-step", json(text));
  } catch (...) {
    // A step that can't be shown changes nothing about the keeping.
  }
}

// What the window reports to the keeping thread, in the order it happened.
struct WindowEvent {
  enum Kind { Loaded, Value, Failed } kind;
  std::string text;
};
using Events = Channel<WindowEvent>;

constexpr const char* kPrivatePage =
    "That's a page on this computer or your own network, so nobody else could check a copy of it.";

std::string failure_text(const KeepFailure& f) {
  switch (f.kind) {
    case KeepFailure::Refused:
      return kPrivatePage;
    case KeepFailure::Load:
      return "Couldn't open the page: " + f.detail;
    case KeepFailure::Stopped:
      break;
  }
  return "The private window stopped unexpectedly, so the page wasn't kept. Try again.";
}

// A failure reported while the keeping paused; none when there was none.
std::optional<std::string> failed_since(Events& events) {
  using clock = std::chrono::steady_clock;
  while (auto e = events.receive_until(clock::now())) {
    if (e->kind == WindowEvent::Failed) return e->text;
  }
  return std::nullopt;
}

// Steps from the load to the capture script's value; the caller destroys the window on
// every way out.
Result<CapturedPage> capture_in(Shell& shell, KeepWindow& window, const std::shared_ptr<Events>& channel,
                                const KeepOptions& o) {
  using clock = std::chrono::steady_clock;
  Events& events = *channel;
  auto first = events.receive_until(clock::now() + o.timings.load);
  if (!first) emit_keep_step(shell, "It's slow to load. Keeping what has loaded so far…");
  else if (first->kind == WindowEvent::Failed) return err(first->text);
  std::this_thread::sleep_for(o.timings.settle);
  if (auto f = failed_since(events)) return err(*f);
  emit_keep_step(shell, "Letting it load everything…");
  (void)window.run_script(kScrollScript);
  std::this_thread::sleep_for(o.timings.scroll);
  if (auto f = failed_since(events)) return err(*f);
  emit_keep_step(shell, "Saving it as it stands…");

  auto started = window.run_script(kCaptureScript, [channel](std::string text) {
    channel->send(WindowEvent{WindowEvent::Value, std::move(text)});
  });
  if (!started) return err(started.error());
  auto deadline = clock::now() + o.timings.capture;
  for (;;) {
    auto e = events.receive_until(deadline);
    if (!e) return err("The page didn't let itself be saved in time.");
    if (e->kind == WindowEvent::Failed) return err(e->text);
    if (e->kind == WindowEvent::Value) return read_capture_result(e->text, o.max_html);
  }
}

}  // namespace

KeepOptions keep_options() {
  std::lock_guard lock(options_mu);
  return current_options();
}

void set_keep_options(const KeepOptions& options) {
  std::lock_guard lock(options_mu);
  current_options() = options;
}

Result<CapturedPage> read_capture_result(const std::string& text, std::size_t max_html) {
  auto value = parse_json(text);
  if (!value) return err("The page couldn't be saved.");
  // A shell may hand the value over as a JSON string that holds the JSON text.
  if (value->is_string()) value = parse_json(value->get_ref<const std::string&>()).value_or(json(nullptr));
  const json& v = *value;
  if (!v.is_object() || !v.contains("ok") || v["ok"] != json(true)) {
    std::string why = "it gave nothing back";
    if (v.is_object() && v.contains("error") && v["error"].is_string()) why = v["error"].get<std::string>();
    return err("The page couldn't be saved: " + why);
  }
  auto text_of = [&v](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  CapturedPage page;
  page.html = text_of("html");
  if (page.html.size() > max_html) return err("That page is too large to keep.");
  page.url = text_of("url");
  page.title = utf8_prefix(text_of("title"), 300);
  if (auto it = v.find("res"); it != v.end() && it->is_array()) {
    for (const json& item : *it) {
      if (item.is_string()) page.res.push_back(item.get<std::string>());
    }
  }
  return page;
}

std::string pack_kept_page(const CapturedPage& page, const SavedResources& saved) {
  std::vector<BundleFile> files;
  files.reserve(saved.files.size() + 1);
  files.push_back(BundleFile{"index.html", sanitize_kept_html(swap_placeholders(page.html, saved.names, "r/"))});
  for (const SavedFile& f : saved.files) files.push_back(BundleFile{"r/" + f.name, f.bytes});
  return pack_bundle(files, saved.missing, page.title, page.url);
}

Result<std::string> keep_page(Shell& shell, const WebAddress& page, const KeepOptions& o) {
  std::uint32_t n = window_counter.fetch_add(1);
  auto events = std::make_shared<Events>();
  emit_keep_step(shell, "Opening it in a private window…");

  KeepWindowSpec spec;
  spec.label = "keep-" + std::to_string(n);
  spec.url = page.text;
  spec.on_load_finished = [events] { events->send(WindowEvent{WindowEvent::Loaded, {}}); };
  spec.may_navigate = [](const std::string& url) { return url_is_keepable(url); };
  spec.on_failed = [events](const KeepFailure& f) { events->send(WindowEvent{WindowEvent::Failed, failure_text(f)}); };
  auto opened = shell.open_keep_window(spec);
  if (!opened) return err("Couldn't open the page: " + opened.error());
  std::unique_ptr<KeepWindow> window = std::move(opened.value());

  Result<CapturedPage> captured = err("");
  try {
    captured = capture_in(shell, *window, events, o);
  } catch (...) {
    window->destroy();
    throw;
  }
  // Gone before any resource is fetched, on every outcome.
  window->destroy();
  window.reset();
  events->close();
  if (!captured) return err(captured.error());
  // A page the navigation filter turned away leaves the window on its empty start page.
  if (!captured->url.empty() && !url_is_keepable(captured->url)) return err(kPrivatePage);

  emit_keep_step(shell, "Saving its pictures and styles (" + std::to_string(captured->res.size()) + ")…");
  SavedResources saved = save_kept_resources(captured->res, o.limits);
  return pack_kept_page(captured.value(), saved);
}

Answer page_capture(Shell& shell, TaskPool& blocking, const Args& args) {
  auto page = parse_address(trim_blank(args.text("url")));
  if (!page) return Answer::error("That isn't a web address.");
  if (!is_web_scheme(*page)) return Answer::error("Only web pages (http and https) can be kept.");
  if (host_is_private(*page)) {
    return Answer::error(kPrivatePage);
  }
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto result = done->get_future();
  blocking.spawn([&shell, page = *page, done] {
    try {
      // A second keeping waits here until the first has finished; it is never refused.
      std::lock_guard lock(keeping_lock());
      done->set_value(keep_page(shell, page, keep_options()));
    } catch (const std::exception& e) {
      done->set_value(err(e.what()));
    } catch (...) {
      done->set_value(err("The keeping stopped unexpectedly."));
    }
  });
  Result<std::string> bundle = result.get();
  if (!bundle) return Answer::error(bundle.error());
  return Answer::bytes(std::move(bundle.value()));
}

CommandList capture_commands(Shell& shell, TaskPool& blocking) {
  return {{"page_capture", Runs::Pool, {{"url", ArgKind::Text}},
           [&shell, &blocking](const Call&, const Args& args) { return page_capture(shell, blocking, args); }}};
}

}  // namespace quorvel::capture
