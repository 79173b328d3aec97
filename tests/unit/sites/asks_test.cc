/*
 * Checks the life of an ask: park stores a responder and hands out an id, and the ask ends either
 * through answer or when its deadline passes. Each Answered turns that callback into a future, so
 * a test can wait for a status and body that may come from another thread. The caps on waiting
 * asks and the answer_ask command are checked on the same path.
 */
#include "main/sites/asks.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "main/sites/site_commands.h"
#include "sites/site_fixtures.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;

// The responder captures this, so the object must stay at its address until the ask has ended. A
// second answer would make set_value throw, and get can take the value only once.
struct Answered {
  std::promise<std::pair<int, json>> promise;
  // Declared after promise because members are initialised in that order and this one needs the
  // promise.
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
    // Ids start at 1 and keep rising although each ask is answered before the next is parked, so a
    // late answer cannot hit a newer ask.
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
  // The limits are the deadline, the asks waiting per site and the asks waiting in total.
  Asks asks(Asks::Limits{50ms, 32, 512});
  Answered first, second;
  auto a = asks.park("demo", first.responder());
  // The second ask starts 20 ms into the first one's 50 ms, so the two deadlines fall at different
  // moments and both have to fire.
  std::this_thread::sleep_for(20ms);
  auto b = asks.park("other", second.responder());
  EXPECT_EQ(first.get(), (std::pair<int, json>{403, json{{"error", "Nobody answered in Quorvel."}}}));
  EXPECT_EQ(second.get().first, 403);
  EXPECT_FALSE(asks.answer(*a, json(1), std::nullopt));
  EXPECT_EQ(asks.pending_count(), 0u);
}

TEST(Asks, CapsPerSiteAndInTotal) {
  Asks asks(Asks::Limits{300s, 2, 3});
  // Held by pointer because the responders keep each object's address, which must not change when
  // the vector grows.
  std::vector<std::unique_ptr<Answered>> held;
  auto park = [&](const std::string& site) {
    held.push_back(std::make_unique<Answered>());
    return asks.park(site, held.back()->responder());
  };
  EXPECT_TRUE(park("a"));
  EXPECT_TRUE(park("a"));
  auto third = park("a");
  // Site a is stopped by its own cap of 2 while the total of 3 still has room. Site c is stopped
  // later by the total, with none of its own waiting.
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "This site has too many asks waiting in Quorvel.");
  EXPECT_TRUE(park("b"));
  auto over = park("c");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Too many asks are waiting in Quorvel.");
  EXPECT_TRUE(asks.answer(1, json(true), std::nullopt));  // room again
  EXPECT_TRUE(park("c"));
  EXPECT_EQ(asks.pending_count(), 3u);
  // held is destroyed before asks, so what still waits is answered while the responders' objects
  // exist.
  for (std::uint64_t id : {2, 4, 6}) asks.answer(id, std::nullopt, std::nullopt);
}

TEST(AnswerAsk, ReachesTheParkedRequest) {
  testing::Fixture f;
  CommandList commands = site_commands(f.ctx);
  Answered a;
  // Parked directly on the fixture's Asks but answered through the command, which shows that both
  // use the same object.
  auto id = f.sites.asks->park("demo", a.responder());
  EXPECT_FALSE(testing::run_listed(commands, "answer_ask", {{"id", *id}, {"ok", {{"txid", "0x01"}}}}).is_error());
  EXPECT_EQ(a.get(), (std::pair<int, json>{200, json{{"txid", "0x01"}}}));
  // Unknown by now: no error.
  EXPECT_FALSE(testing::run_listed(commands, "answer_ask", {{"id", *id}}).is_error());
}

}  // namespace
}  // namespace quorvel
