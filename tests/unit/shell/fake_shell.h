/*
 * Keeps its state in public fields that a test sets before a call and reads after it. Requests to
 * windows, the opener and exit pass through record, which appends a line of text to calls under a
 * mutex; emitted events go to their own list under the same mutex. Questions about folders and
 * windows are answered straight from the fields. The free functions at the end build a Call and
 * run a listed command on the calling thread.
 */
#pragma once
// A shell that records what it was asked to do, for tests without a display.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "main/shell/commands.h"
#include "main/shell/keep_window.h"
#include "main/shell/shell.h"

namespace quorvel::testing {

class FakeShell : public Shell {
 public:
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> resources;
  std::vector<std::string> calls;   // "show_window main", "open_url https://...", ...
  std::vector<std::pair<std::string, json>> events;
  bool has_tray = true;
  bool tray_visible = true;
  bool main_exists = true;
  std::string open_error;  // when set, the opener fails with it
  // Stays -1 until exit is called. It is atomic so that a test can poll it from another thread
  // without the mutex.
  std::atomic<int> exit_code{-1};
  std::filesystem::path exe = "/nonexistent";  // where the node program is looked for
  // Builds keep windows; none by default.
  std::function<Result<std::unique_ptr<KeepWindow>>(const KeepWindowSpec&)> keep_windows;

  void emit(const std::string& event, const json& payload, EventTarget) override {
    // The target is dropped, so events cannot tell a test where an event was sent.
    std::lock_guard lock(mu);
    events.emplace_back(event, payload);
  }
  std::optional<std::filesystem::path> data_dir() const override { return data; }
  std::optional<std::filesystem::path> resources_dir() const override { return resources; }
  std::filesystem::path exe_dir() const override { return exe; }
  Result<void> build_tray() override {
    if (!has_tray) return err("no tray host");
    return {};
  }
  bool set_tray_visible(bool on) override {
    // Returns whether there is a tray, not whether it is shown: hiding an existing tray gives
    // true.
    if (has_tray) tray_visible = on;
    return has_tray;
  }
  Result<void> open_url(const std::string& url) override { return open("open_url " + url); }
  Result<void> open_path(const std::string& path) override { return open("open_path " + path); }
  std::string clipboard;
  Result<void> set_clipboard(const std::string& text) override {
    std::lock_guard lock(mu);
    clipboard = text;
    return {};
  }
  bool ask_exists = false;
  bool main_visible = true, main_focused = true;
  bool window_exists(const std::string& label) override {
    return label == "main" ? main_exists : label == "ask" ? ask_exists : false;
  }
  // A label other than main is answered with ask_exists, so the ask window counts as visible once
  // created; hide_window only records and changes neither flag.
  bool window_visible(const std::string& label) override { return label == "main" ? main_visible : ask_exists; }
  bool window_focused(const std::string& label) override { return label == "main" && main_focused; }
  Result<void> create_ask_window() override {
    record("create_window ask");
    ask_exists = true;
    return {};
  }
  void show_window(const std::string& l) override { record("show_window " + l); }
  void hide_window(const std::string& l) override { record("hide_window " + l); }
  void unminimise_window(const std::string& l) override { record("unminimise_window " + l); }
  void focus_window(const std::string& l) override { record("focus_window " + l); }
  void hide_app() override { record("hide_app"); }
  void unhide_app() override { record("unhide_app"); }
  Result<std::unique_ptr<KeepWindow>> open_keep_window(const KeepWindowSpec& spec) override {
    record("open_keep_window " + spec.label);
    // The request is already recorded here, so it shows in calls even when it fails. Calling an
    // empty std::function would throw.
    if (!keep_windows) return err("no windows here");
    return keep_windows(spec);
  }
  void exit(int code) override {
    record("exit " + std::to_string(code));
    // Set after the record, so a thread that sees the new code also finds the exit line in
    // calls_now.
    exit_code = code;
  }

  // For tests whose shell is called from other threads too.
  std::vector<std::string> calls_now() {
    // The copy is made under the lock; reading calls directly fits only tests in which no other
    // thread is recording.
    std::lock_guard lock(mu);
    return calls;
  }
  int count_events(const std::string& name) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == name; }));
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }
  Result<void> open(std::string what) {
    record(std::move(what));
    // The attempt is recorded first, so a failing open still leaves its line in calls.
    if (!open_error.empty()) return err(open_error);
    return {};
  }
  std::mutex mu;
};

// Runs a command of a subsystem's list as the dispatcher would, on this thread.
// A command call from the main window with a JSON payload.
inline Call call_of(std::string name, json payload) {
  Call c;
  c.name = std::move(name);
  c.payload = std::move(payload);
  return c;
}

inline Answer run_listed(const CommandList& list, const std::string& name, json args = json::object()) {
  const CommandDef* def = find_command(list, name);
  // A name that is not listed becomes an error answer, so the test fails on its own check instead
  // of on a null pointer.
  if (!def) return Answer::error("not listed");
  Call c;
  c.name = name;
  c.payload = std::move(args);
  return run_command(*def, c);
}

}  // namespace quorvel::testing
