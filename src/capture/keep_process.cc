/*
 * Drives a keep window that lives in a child process: each script becomes a JSON line to the
 * child, and the lines it answers with become callbacks. open_keep_process makes two pipes, starts
 * the child and sends the window's description first. From then on a reader thread runs the load,
 * value and failure callbacks, while send writes from the caller's thread; mu_ guards the state
 * both use. destroy closes the child's input, waits for its exit and then joins the reader.
 */
#include "capture/keep_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture/web_address.h"
#include "main/base/files.h"
#include "main/base/process.h"

namespace quorvel::capture {
namespace {

constexpr auto kExitWait = std::chrono::seconds(5);

// Reads the names failure_message writes, so the two change together; an unknown name counts as
// Stopped.
KeepFailure::Kind failure_kind(const std::string& name) {
  if (name == "refused") return KeepFailure::Refused;
  if (name == "load") return KeepFailure::Load;
  return KeepFailure::Stopped;
}

class ProcessKeepWindow final : public KeepWindow {
 public:
  ProcessKeepWindow(pid_t pid, int to_child, int from_child, KeepWindowSpec spec)
      : pid_(pid), to_child_(to_child), spec_(std::move(spec)) {
    // Started in the constructor's body, when the fields the thread uses have been set up.
    reader_ = std::thread([this, from_child] { read_loop(from_child); });
  }
  ~ProcessKeepWindow() override { destroy(); }

  Result<void> run_script(const std::string& script) override { return send(script, nullptr); }
  Result<void> run_script(const std::string& script, std::function<void(std::string)> done) override {
    return send(script, std::move(done));
  }

  // A second call returns at once, so the destructor may follow an explicit call. The spec's
  // callbacks run on the reader thread, which can't join itself, so they must not call this.
  void destroy() override {
    {
      std::lock_guard lock(mu_);
      if (to_child_ < 0) return;
      ::close(to_child_);  // the child destroys its window and ends
      to_child_ = -1;
    }
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + kExitWait;
    int status = 0;
    // Zero means the child still runs: it is asked again every 20 ms and killed after 5 seconds.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        wait_for_process(pid_);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  Result<void> send(const std::string& script, std::function<void(std::string)> done) {
    // Held through the write, so that lines from two threads don't mix and destroy can't close the
    // descriptor halfway.
    std::lock_guard lock(mu_);
    if (to_child_ < 0 || gone_) return err("the keep window is gone");
    int id = 0;
    if (done) {
      id = ++next_id_;
      pending_[id] = std::move(done);
    }
    std::string line = to_compact(json{{"run", script}, {"id", id}}) + "\n";
    if (!write_all(to_child_, line)) return err("the keep window is gone");
    return {};
  }

  void handle(const json& m) {
    if (m.contains("load")) {
      if (spec_.on_load_finished) spec_.on_load_finished();
    } else if (auto it = m.find("value"); it != m.end() && it->is_number_integer()) {
      std::function<void(std::string)> done;
      {
        // Taken out under the lock but called without it, so the callback may itself run a script;
        // an id that isn't waiting is ignored.
        std::lock_guard lock(mu_);
        auto p = pending_.find(it->get<int>());
        if (p == pending_.end()) return;
        done = std::move(p->second);
        pending_.erase(p);
      }
      auto text = m.find("text");
      done(text != m.end() && text->is_string() ? text->get<std::string>() : std::string());
    } else if (auto f = m.find("failed"); f != m.end() && f->is_string()) {
      auto detail = m.find("detail");
      fail({failure_kind(*f), detail != m.end() && detail->is_string() ? detail->get<std::string>() : ""});
    }
  }

  void fail(const KeepFailure& f) {
    {
      std::lock_guard lock(mu_);
      // Only the first failure is passed on: a child that reports a failed load and then ends
      // gives one callback, not two.
      if (failed_) return;
      failed_ = true;
    }
    if (spec_.on_failed) spec_.on_failed(f);
  }

  void read_loop(int fd) {
    FILE* in = ::fdopen(fd, "r");
    if (!in) {
      ::close(fd);
    } else {
      char* line = nullptr;
      std::size_t cap = 0;
      while (::getline(&line, &cap, in) >= 0) {
        try {
          if (auto m = parse_json(line); m && m->is_object()) handle(*m);
        } catch (...) {
          // A message that can't be handled is skipped.
        }
      }
      std::free(line);
      std::fclose(in);
    }
    bool expected;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      // destroy sets to_child_ to -1 under this lock, so a negative value means the end was asked
      // for. Scripts still waiting get no callback; on_failed is what tells the caller.
      expected = to_child_ < 0;
    }
    // The child ended before it was told to: the web engine stopped under it.
    if (!expected) fail({KeepFailure::Stopped, {}});
  }

  pid_t pid_;
  std::mutex mu_;
  int to_child_;
  int next_id_ = 0;
  bool gone_ = false;
  bool failed_ = false;
  std::map<int, std::function<void(std::string)>> pending_;
  KeepWindowSpec spec_;
  std::thread reader_;
};

}  // namespace

json keep_window_message(const KeepWindowSpec& spec) {
  return json{{"label", spec.label}, {"url", spec.url}, {"title", spec.title}, {"width", spec.width},
              {"height", spec.height}};
}

// Missing keys keep the spec's defaults. Functions can't travel as JSON, so the navigation filter
// is made anew here.
KeepWindowSpec read_keep_window_message(const json& m) {
  KeepWindowSpec spec;
  spec.label = m.value("label", "");
  spec.url = m.value("url", "");
  spec.title = m.value("title", spec.title);
  spec.width = m.value("width", spec.width);
  spec.height = m.value("height", spec.height);
  spec.may_navigate = [](const std::string& url) { return url_is_keepable(url); };
  return spec;
}

json failure_message(const KeepFailure& f) {
  const char* kind = f.kind == KeepFailure::Refused ? "refused" : f.kind == KeepFailure::Load ? "load" : "stopped";
  return json{{"failed", kind}, {"detail", f.detail}};
}

Result<std::unique_ptr<KeepWindow>> open_keep_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const KeepWindowSpec& spec) {
  // A child that ended makes writing to it an error, not a signal that ends this process.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Without O_CLOEXEC a child could inherit the write end of its own input and never see that
  // input end.
  if (::pipe2(in, O_CLOEXEC) != 0) return err(std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because the closes may overwrite errno.
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return err(std::strerror(e));
  }
  // The child's ends are closed here right after: while this process held out[1], the reader would
  // never see the output end.
  Spawned child = spawn_process(program, args, in[0], out[1], STDERR_FILENO);
  ::close(in[0]);
  ::close(out[1]);
  if (child.pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return err(std::strerror(child.error));
  }
  auto window = std::make_unique<ProcessKeepWindow>(child.pid, in[1], out[0], spec);
  // Written before the window is returned, so no script can get ahead of the description.
  std::string first = to_compact(keep_window_message(spec)) + "\n";
  // A child that is already gone is noticed by the reader; its failure ends the keeping.
  (void)write_all(in[1], first);
  return std::unique_ptr<KeepWindow>(std::move(window));
}

}  // namespace quorvel::capture
