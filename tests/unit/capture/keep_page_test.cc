// page_capture through the command table, with a stand-in keep window: the address
// checks, the steps, the timeouts, the window's end on every outcome and one keeping at
// a time.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "capture/keep.h"
#include "shell/fake_shell.h"

namespace quorvel::capture {
namespace {
using namespace std::chrono_literals;

// What the stand-in window does, and what happened to it.
struct Script {
  // Looked at only when fails_loading is empty. Set to false, the window reports nothing after
  // opening, so the command has to run into its own load timeout.
  bool loads = true;                  // reports a finished load
  std::optional<std::string> value;   // the capture script's value; none: never answers
  std::chrono::milliseconds busy{0};  // how long the capture takes
  std::optional<KeepFailure> fails_loading;    // reported in place of the load
  std::optional<KeepFailure> fails_capturing;  // reported in place of the value
};

// Shared by the windows of one test and outlives them, so it still tells what happened after a
// window is gone. The mutex guards the vectors and most_alive against windows used from different
// threads.
struct Record {
  std::mutex mu;
  std::vector<std::string> opened, destroyed, scripts;
  std::atomic<int> alive{0};
  int most_alive = 0;
};

// Plays its Script back: the load's outcome comes from inside the constructor, the capture's from
// a detached thread, so both an immediate and a late callback are exercised.
class FakeKeepWindow final : public KeepWindow {
 public:
  FakeKeepWindow(const KeepWindowSpec& spec, Script script, Record& rec)
      : spec_(spec), script_(std::move(script)), rec_(rec) {
    std::lock_guard lock(rec_.mu);
    rec_.opened.push_back(spec.label + " " + spec.url);
    // The increment comes first so that this window counts itself: with one window still alive, a
    // second makes most_alive 2.
    rec_.most_alive = std::max(rec_.most_alive, ++rec_.alive);
    // Runs on the caller's thread before the caller holds the window, and with rec_.mu still
    // locked. A callback that led back into destroy() or note() here would deadlock.
    if (script_.fails_loading) spec_.on_failed(*script_.fails_loading);
    else if (script_.loads) spec_.on_load_finished();
  }
  Result<void> run_script(const std::string& s) override {
    note(s);
    return {};
  }
  // Success only means the script was taken. With neither a failure nor a value in the script,
  // `done` is never called, and the caller must give up by its own timeout.
  Result<void> run_script(const std::string& s, std::function<void(std::string)> done) override {
    note(s);
    if (script_.fails_capturing) {
      // The thread owns copies of the callback and the failure, because the window may be
      // destroyed before it runs.
      std::thread([f = spec_.on_failed, failure = *script_.fails_capturing] { f(failure); }).detach();
    } else if (script_.value) {
      std::thread([done, v = *script_.value, busy = script_.busy] {
        std::this_thread::sleep_for(busy);
        done(v);
      }).detach();
    }
    return {};
  }
  // May run twice, once by an explicit call and once from the destructor. gone_ makes the second
  // call do nothing, so alive and destroyed count each window once.
  void destroy() override {
    std::lock_guard lock(rec_.mu);
    if (gone_) return;
    gone_ = true;
    --rec_.alive;
    rec_.destroyed.push_back(spec_.label);
  }
  ~FakeKeepWindow() override { destroy(); }

 private:
  // Tells the two scripts apart by the placeholder prefix, which only the capture script is
  // expected to contain. It takes the lock itself, so callers must not hold it.
  void note(const std::string& s) {
    std::lock_guard lock(rec_.mu);
    rec_.scripts.push_back(s.find("__zelkeep_") != std::string::npos ? "capture" : "scroll");
  }
  KeepWindowSpec spec_;
  Script script_;
  Record& rec_;
  bool gone_ = false;
};

// The text a successful capture script hands back. Entry n of `res` is the address that the
// placeholder __zelkeep_n__ in `html` stands for.
std::string page_value(const std::string& html, const json& res = json::array()) {
  return json{{"ok", true}, {"url", "https://news.example/a"}, {"title", "A page"}, {"html", html}, {"res", res}}.dump();
}

// Members are built in the order they are declared: the command table takes the shell and the
// pool, so both must stay above it.
struct KeepPage : ::testing::Test {
  testing::FakeShell shell;
  TaskPool& blocking = *new TaskPool;  // its workers outlive the test
  CommandList commands = capture_commands(shell, blocking);
  Record rec;
  Script script;

  void SetUp() override {
    KeepOptions o;
    // The first and last values are the long waits that the timeout tests sit through, so they are
    // kept short here. The failure test raises those same two to 60 s.
    o.timings = {300ms, 10ms, 10ms, 300ms};
    set_keep_options(o);
    shell.keep_windows = [this](const KeepWindowSpec& spec) -> Result<std::unique_ptr<KeepWindow>> {
      // The script is copied when a window opens, so a test may change it between captures and
      // only the next window sees the change. The record is passed by reference.
      return std::unique_ptr<KeepWindow>(new FakeKeepWindow(spec, script, rec));
    };
  }
  // The options are set outside the fixture and would otherwise carry these short waits into later
  // tests.
  void TearDown() override { set_keep_options(KeepOptions{}); }

  Answer capture(const std::string& url) {
    return testing::run_listed(commands, "page_capture", json{{"url", url}});
  }
  // Events pile up in the shell over several captures, so a test that loops clears them to see one
  // capture's steps alone.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (auto& [name, payload] : shell.events) {
      if (name == "keep-step") out.push_back(payload.get<std::string>());
    }
    return out;
  }
};

TEST_F(KeepPage, RefusesAddressesBeforeAnyWindow) {
  const std::string web = "Only web pages (http and https) can be kept.";
  const std::string local = "That's a page on this computer or your own network, so nobody else could check a copy of it.";
  // Text with no scheme is no address at all, and a scheme other than http or https gets the
  // second answer. The local hosts include loopback wrapped in IPv6, a bare name with no dot, and
  // localhost with a trailing dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a web address", "That isn't a web address."},
      {"", "That isn't a web address."},
      {"example.com/page", "That isn't a web address."},
      {"ftp://example.com/file", web},
      {"file:///etc/passwd", web},
      {"about:blank", web},
      {"http://localhost:8000/", local},
      {"http://192.168.1.5/", local},
      {"http://127.0.0.1/", local},
      {"http://[::ffff:127.0.0.1]/", local},
      {"http://router/", local},
      {"http://localhost./", local},
  };
  for (const auto& [url, want] : cases) {
    Answer a = capture(url);
    EXPECT_TRUE(a.is_error()) << url;
    EXPECT_EQ(a.data, want) << url;
  }
  // The refusal must come before anything the user or the network could notice.
  EXPECT_TRUE(rec.opened.empty());
  EXPECT_TRUE(steps().empty());
}

TEST_F(KeepPage, KeepsAPageAndEndsItsWindowFirst) {
  // Resources this computer refuses to fetch count as missing and become "data:,".
  script.value = page_value("<!doctype html>\n<html><img src=\"__zelkeep_0__\"><img src=\"__zelkeep_1__\"></html>",
                            {"http://127.0.0.1:1/a.png", "http://printer/b.png"});
  Answer a = capture("  https://news.example/a  ");
  ASSERT_FALSE(a.is_error()) << a.data;
  ASSERT_EQ(rec.opened.size(), 1u);
  // An entry is the label, a space and the address, so what follows the first space is the
  // address, here without the blanks it was given with.
  EXPECT_EQ(rec.opened[0].substr(rec.opened[0].find(' ') + 1), "https://news.example/a");
  EXPECT_EQ(rec.destroyed.size(), 1u);
  EXPECT_EQ(rec.scripts, (std::vector<std::string>{"scroll", "capture"}));
  EXPECT_EQ(steps(), (std::vector<std::string>{"Opening it in a private window…", "Letting it load everything…",
                                               "Saving it as it stands…", "Saving its pictures and styles (2)…"}));

  const std::string& b = a.data;
  // The header's length comes first, lowest byte first: bytes 2C 01 would mean 300. Two of the
  // four bytes are enough while the header stays under 65536 bytes.
  std::uint32_t n = static_cast<unsigned char>(b[0]) | static_cast<unsigned char>(b[1]) << 8;
  auto header = json::parse(b.substr(4, n));
  EXPECT_EQ(header["missing"], 2);
  EXPECT_EQ(header["title"], "A page");
  EXPECT_EQ(b.substr(4 + n), "<!doctype html>\n<html><img src=\"data:,\"><img src=\"data:,\"></html>");
}

TEST_F(KeepPage, ASlowPageIsStillKept) {
  // No load is ever reported, yet the capture script still answers, so the command must go on once
  // the load wait is over.
  script.loads = false;
  script.value = page_value("<html>partial</html>");
  Answer a = capture("https://slow.example/");
  ASSERT_FALSE(a.is_error()) << a.data;
  auto s = steps();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[1], "It's slow to load. Keeping what has loaded so far…");
  EXPECT_EQ(rec.destroyed.size(), 1u);
}

TEST_F(KeepPage, FailuresStillEndTheWindow) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // In order: a script that never answers, one that reports its own error, whose words are passed
  // on, and an answer that isn't valid JSON.
  const std::vector<Case> cases = {
      {std::nullopt, "The page didn't let itself be saved in time."},
      {R"({"ok":false,"error":"no head"})", "The page couldn't be saved: no head"},
      {"{", "The page couldn't be saved."},
  };
  for (const auto& c : cases) {
    script.value = c.value;
    Answer a = capture("https://news.example/");
    EXPECT_EQ(a.data, c.want);
    EXPECT_EQ(steps().back(), "Saving it as it stands…");
    shell.events.clear();
  }
  EXPECT_EQ(rec.destroyed.size(), 3u);
  EXPECT_EQ(rec.alive, 0);

  // Comes last because no window can open from here on. The shell's own reason must appear in the
  // answer.
  shell.keep_windows = nullptr;
  EXPECT_EQ(capture("https://news.example/").data, "Couldn't open the page: no windows here");
}

TEST_F(KeepPage, APageThatCantBeKeptFailsAtOnceWithItsReason) {
  KeepOptions o;
  o.timings = {60s, 10ms, 10ms, 60s};  // a failure that went unnoticed would wait these out
  set_keep_options(o);
  const std::string local = "That's a page on this computer or your own network, so nobody else could check a copy of it.";
  struct Case {
    std::optional<KeepFailure> loading, capturing;
    std::string url;  // of the captured document
    std::string want;
  };
  // The first three fail while loading and the fourth during capture. In the last two the capture
  // succeeds, but the address the document reports for itself is not one that may be kept.
  const std::vector<Case> cases = {
      {KeepFailure{KeepFailure::Refused, {}}, std::nullopt, "", local},
      {KeepFailure{KeepFailure::Load, "Could not connect"}, std::nullopt, "", "Couldn't open the page: Could not connect"},
      {KeepFailure{KeepFailure::Stopped, {}}, std::nullopt, "",
       "The private window stopped unexpectedly, so the page wasn't kept. Try again."},
      {std::nullopt, KeepFailure{KeepFailure::Stopped, {}}, "",
       "The private window stopped unexpectedly, so the page wasn't kept. Try again."},
      // Turned away without a word: the window is still on its empty start page.
      {std::nullopt, std::nullopt, "about:blank", local},
      {std::nullopt, std::nullopt, "http://127.0.0.1/", local},
  };
  for (const auto& c : cases) {
    script.fails_loading = c.loading;
    script.fails_capturing = c.capturing;
    script.value = json{{"ok", true}, {"url", c.url}, {"html", "<html></html>"}}.dump();
    EXPECT_EQ(capture("https://news.example/").data, c.want);
    // rfind from position 0 matches only at the start, so npos means the last step was not the
    // fetching of pictures.
    EXPECT_EQ(steps().back().rfind("Saving its pictures", 0), std::string::npos);
    shell.events.clear();
  }
  EXPECT_EQ(rec.destroyed.size(), cases.size());
  EXPECT_EQ(rec.alive, 0);
}

TEST_F(KeepPage, TwoKeepingsRunOneAfterTheOther) {
  script.value = page_value("<html></html>");
  // Keeps each window open long enough that two overlapping captures would show as most_alive 2.
  script.busy = 150ms;
  // Without launch::async the calls could be put off until get() and run in turn on this thread,
  // proving nothing.
  auto first = std::async(std::launch::async, [&] { return capture("https://one.example/"); });
  auto second = std::async(std::launch::async, [&] { return capture("https://two.example/"); });
  EXPECT_FALSE(first.get().is_error());
  EXPECT_FALSE(second.get().is_error());
  ASSERT_EQ(rec.opened.size(), 2u);
  EXPECT_EQ(rec.most_alive, 1);  // the second window was built after the first was gone
  int a = std::stoi(rec.opened[0].substr(5)), b = std::stoi(rec.opened[1].substr(5));
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(rec.destroyed, (std::vector<std::string>{"keep-" + std::to_string(a), "keep-" + std::to_string(b)}));
}

}  // namespace
}  // namespace quorvel::capture
