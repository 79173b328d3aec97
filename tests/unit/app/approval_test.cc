// The approval window: the question it shows, the reply, and what the windows do after.
#include "main/app/approval.h"

#include <gtest/gtest.h>

#include "app/fixture.h"
#include "main/app/windows.h"

namespace quorvel {
namespace {

struct Approval : ::testing::Test {
  testing::Fixture f;
  void run(const std::string& name, json args) {
    Answer a = testing::run_command(f, name, std::move(args));
    ASSERT_FALSE(a.is_error()) << a.data;
  }
  json shown() {
    std::lock_guard lock(f.state.ask_window.mu);
    return f.state.ask_window.ask.value_or(nullptr);
  }
};

TEST_F(Approval, FromTheMainWindowTheApplicationStaysVisible) {
  run("show_ask", {{"ask", {{"id", 1}}}});
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"create_window ask"}));
  EXPECT_EQ(shown(), (json{{"id", 1}}));
  f.shell.calls.clear();
  run("ask_reply", {{"reply", {{"id", 1}, {"allow", true}, {"always", false}}}});
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"hide_window ask"}));
  EXPECT_EQ(shown(), nullptr);
  ASSERT_EQ(f.shell.events.size(), 1u);
  EXPECT_EQ(f.shell.events[0].first, "ask-reply");
}

TEST_F(Approval, FromTheBrowserTheApplicationHidesAgain) {
  f.shell.main_focused = false;  // visible, but the person is in the browser
  run("show_ask", {{"ask", {{"id", 1}}}});
  run("show_ask", {{"ask", {{"id", 2}}}});  // the second replaces the first
  EXPECT_EQ(shown(), (json{{"id", 2}}));
  EXPECT_EQ(f.shell.events.back(), (std::pair<std::string, json>{"ask-show", {{"id", 2}}}));
  f.shell.main_focused = true;  // the series keeps what its first question found
  f.shell.calls.clear();
  run("ask_reply", {{"reply", {{"id", 2}, {"allow", false}}}});
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"hide_window ask", "hide_app"}));
}

TEST_F(Approval, ATopUpReplyShowsTheMainWindow) {
  f.shell.main_focused = false;
  run("show_ask", {{"ask", {{"id", 1}}}});
  f.shell.calls.clear();
  run("ask_reply", {{"reply", {{"id", 1}, {"allow", false}, {"add", true}}}});
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"hide_window ask", "unhide_app", "unminimise_window main",
                                                      "show_window main", "focus_window main"}));
}

TEST_F(Approval, ClosingTheApprovalWindowRepliesClosed) {
  run("show_ask", {{"ask", {{"id", 1}}}});
  EXPECT_EQ(on_close_request(f.ctx, "ask"), Close::Refuse);
  EXPECT_EQ(f.shell.events.back(), (std::pair<std::string, json>{"ask-reply", {{"closed", true}}}));
  EXPECT_EQ(shown(), nullptr);
}

}  // namespace
}  // namespace quorvel
