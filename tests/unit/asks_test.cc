/*
 * Covers how a site's request waits for a person's answer: Asks parks a responder under an id and
 * calls it when an answer comes or the deadline passes, and the approval commands show the
 * question and send the reply. The Asks tests use that class alone, some with limits of their own.
 * The Approval tests send commands through the dispatcher to a fake shell, which records window
 * calls and events in order for comparison.
 */
#include "main/sites/asks.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "main/app/approval.h"
#include "fake_shell.h"
#include "main/app/windows.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;

// Catches one answer, possibly from another thread. The responder holds this object's address, so
// it must stay put and outlive the parked ask; a second call would throw from set_value, since a
// promise can be set once.
struct Answered {
  std::promise<std::pair<int, json>> promise;
  std::future<std::pair<int, json>> future = promise.get_future();
  AskResponder responder() {
    return [this](int status, const json& body) { promise.set_value({status, body}); };
  }
  std::pair<int, json> get() {
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    return future.get();
  }
};

TEST(Asks, AnswersAndIds) {
  struct Case {
    std::optional<json> ok;
    std::optional<std::string> error;
    int status;
    json body;
  };
  const std::vector<Case> cases = {
      {json{{"txid", "0xab"}}, std::nullopt, 200, json{{"txid", "0xab"}}},
      {json{{"txid", "0xab"}}, "ignored", 200, json{{"txid", "0xab"}}},  // ok wins
      {json(nullptr), std::nullopt, 403, json{{"error", "Declined in Quorvel."}}},  // null counts as absent
      {std::nullopt, std::nullopt, 403, json{{"error", "Declined in Quorvel."}}},
      {std::nullopt, "Not enough ZEL.", 403, json{{"error", "Not enough ZEL."}}},
  };
  Asks asks;
  std::uint64_t expected_id = 1;
  for (const auto& c : cases) {
    Answered a;
    auto id = asks.park("demo", a.responder());
    ASSERT_TRUE(id);
    // Ids start at 1 and go up by one for each ask parked here.
    EXPECT_EQ(*id, expected_id++);
    EXPECT_TRUE(asks.answer(*id, c.ok, c.error));
    auto [status, body] = a.get();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
    EXPECT_FALSE(asks.answer(*id, c.ok, c.error));  // answered once only
  }
  EXPECT_FALSE(asks.answer(99, json(1), std::nullopt));
}

TEST(Asks, DeadlineAnswersNobodyAndALaterAnswerIsHarmless) {
  // The limits are the deadline, the cap for one site and the cap for all sites. Parked 20 ms
  // apart, the two asks run out separately, at about 50 and 70 ms.
  Asks asks(Asks::Limits{50ms, 32, 512});
  Answered first, second;
  auto a = asks.park("demo", first.responder());
  std::this_thread::sleep_for(20ms);
  auto b = asks.park("other", second.responder());
  EXPECT_EQ(first.get(), (std::pair<int, json>{403, json{{"error", "Nobody answered in Quorvel."}}}));
  EXPECT_EQ(second.get().first, 403);
  EXPECT_FALSE(asks.answer(*a, json(1), std::nullopt));
  EXPECT_EQ(asks.pending_count(), 0u);
}

TEST(Asks, CapsPerSiteAndInTotal) {
  Asks asks(Asks::Limits{300s, 2, 3});
  std::vector<std::unique_ptr<Answered>> held;
  // Each Answered sits behind a pointer because the vector moves its elements as it grows, while
  // the responders keep the addresses they were given.
  auto park = [&](const std::string& site) {
    held.push_back(std::make_unique<Answered>());
    return asks.park(site, held.back()->responder());
  };
  EXPECT_TRUE(park("a"));
  EXPECT_TRUE(park("a"));
  auto third = park("a");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "This site has too many asks waiting in Quorvel.");
  EXPECT_TRUE(park("b"));
  // Site c has nothing waiting, but a's two and b's one already fill the total of 3.
  auto over = park("c");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Too many asks are waiting in Quorvel.");
  EXPECT_TRUE(asks.answer(1, json(true), std::nullopt));  // room again
  EXPECT_TRUE(park("c"));
  EXPECT_EQ(asks.pending_count(), 3u);
  for (std::uint64_t id : {2, 4, 6}) asks.answer(id, std::nullopt, std::nullopt);
}

struct Approval : ::testing::Test {
  testing::Fixture f;
  // Waits for the answer through a promise, so it works whether the handler calls back at once or
  // later from another thread.
  void run(const std::string& name, json args) {
    Call c;
    c.name = name;
    c.payload = std::move(args);
    std::promise<Answer> done;
    ASSERT_TRUE(handle_command(f.ctx, c, [&](Answer a) { done.set_value(std::move(a)); }));
    Answer a = done.get_future().get();
    ASSERT_FALSE(a.is_error()) << a.data;
  }
  json shown() {
    std::lock_guard lock(f.state.shown.mu);
    return f.state.shown.ask.value_or(nullptr);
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
  // The events weren't cleared along with the calls, so a count of 1 also shows that creating the
  // window sent no ask-show.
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
  // The add flag wins over hiding: although the main window wasn't focused when the question came,
  // the application is brought forward and there is no hide_app.
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"hide_window ask", "unhide_app", "unminimise_window main",
                                                      "show_window main", "focus_window main"}));
}

TEST_F(Approval, ClosingTheApprovalWindowRepliesClosed) {
  run("show_ask", {{"ask", {{"id", 1}}}});
  // Closing is turned into a reply of its own kind, and the shown ask is cleared as after an
  // ordinary reply.
  EXPECT_EQ(on_close_request(f.ctx, "ask"), Close::Refuse);
  EXPECT_EQ(f.shell.events.back(), (std::pair<std::string, json>{"ask-reply", {{"closed", true}}}));
  EXPECT_EQ(shown(), nullptr);
}

TEST_F(Approval, AnswerAskReachesTheParkedRequest) {
  Answered a;
  auto id = f.state.asks->park("demo", a.responder());
  run("answer_ask", {{"id", *id}, {"ok", {{"txid", "0x01"}}}});
  EXPECT_EQ(a.get(), (std::pair<int, json>{200, json{{"txid", "0x01"}}}));
  run("answer_ask", {{"id", *id}});  // unknown by now: no error
}

}  // namespace
}  // namespace quorvel
