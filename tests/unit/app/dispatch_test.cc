/*
 * Drives the command table, the unpacking of arguments and handle_command with hand-built calls.
 * find and unpack_error exercise the unpacking alone, without running a command's body. The
 * Dispatcher tests go through handle_command, which returns whether it knows the name and gives
 * the answer to a callback. That callback may run before handle_command returns or later on
 * another thread, depending on where the command runs, so the tests of the second kind wait on a
 * promise before they look at results.
 */
#include "main/app/dispatch.h"

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/fixture.h"

namespace quorvel {
namespace {

using testing::call_of;

// The joined table, as the application has it; never destroyed, like the application's.
const CommandDef* find(const std::string& name) {
  // Built at the first call and shared by the later ones, so the definitions stay in place between
  // tests.
  static testing::Fixture& f = *new testing::Fixture;
  return find_command(f.ctx, name);
}

// Gives the error text, or an empty string when the arguments unpack, so one table can hold both
// outcomes.
std::string unpack_error(const std::string& name, json payload) {
  const CommandDef* def = find(name);
  EXPECT_NE(def, nullptr) << name;
  auto r = unpack_args(def->name, def->args, call_of(name, std::move(payload)));
  return r ? "" : r.error();
}

TEST(CommandTable, HasThe33CommandsAndWhereEachRuns) {
  testing::Fixture f;
  // The sets hold views of names owned by the table, so f is declared first and destroyed last.
  std::set<std::string_view> names, pool, in_order;
  for (const auto& def : f.ctx.commands()) {
    EXPECT_TRUE(names.insert(def.name).second) << def.name << " twice";
    if (def.runs == Runs::Pool) pool.insert(def.name);
    if (def.runs == Runs::InOrder) in_order.insert(def.name);
    EXPECT_GE(def.name.size(), 5u);
    EXPECT_LE(def.name.size(), 16u);
  }
  // Counts distinct names. With 6 in the pool and 8 in order, the other 19 run in neither of those
  // ways.
  EXPECT_EQ(names.size(), 33u);
  EXPECT_EQ(pool, (std::set<std::string_view>{"site_car", "add_peer", "buy_link", "page_capture", "restart", "show_ask"}));
  // The site store's commands: one at a time, in arrival order, off the window's thread.
  EXPECT_EQ(in_order, (std::set<std::string_view>{"site_put", "site_keep_car", "site_ready", "site_open", "site_kept",
                                                  "set_helping", "forget_site", "kept_sites"}));
}

// A required key may fail in three ways: absent, null, or of the wrong type, each with its own
// wording. An optional key may be absent or null, and the payload itself may be null, but a value
// of the wrong type is still an error. Keys match by exact case, and unknown keys are ignored.
TEST(ArgumentErrors, Table) {
  struct Case {
    std::string cmd;
    json payload;
    std::string error;  // empty: the arguments unpack
  };
  // The id rows show the number rules. 18446744073709551615 is 2^64 - 1, the largest u64, and
  // unpacks. -1 is an integer out of range, hence "invalid value", while 2.0 is "invalid type"
  // although it is whole. An f64 is looser: amount takes the integer 20. The ask rows show a
  // required key that may be null but not absent.
  const std::vector<Case> cases = {
      {"site_kept", json::object(), "invalid args `cid` for command `site_kept`: command site_kept missing required key cid"},
      {"site_kept", json::array(), "invalid args `cid` for command `site_kept`: command site_kept missing required key cid"},
      {"site_kept", json{{"cid", nullptr}}, "invalid args `cid` for command `site_kept`: invalid type: null, expected a string"},
      {"site_kept", json{{"cid", 7}}, "invalid args `cid` for command `site_kept`: invalid type: integer `7`, expected a string"},
      {"site_kept", json{{"CID", "b"}}, "invalid args `cid` for command `site_kept`: command site_kept missing required key cid"},
      {"site_kept", json{{"cid", "b"}, {"extra", 1}}, ""},
      {"site_url", json::object(), ""},
      {"site_url", nullptr, ""},
      {"site_url", json{{"node", nullptr}}, ""},
      {"site_url", json{{"node", false}}, "invalid args `node` for command `site_url`: invalid type: boolean `false`, expected a string"},
      {"set_helping", json{{"cid", "b"}, {"on", "yes"}},
       "invalid args `on` for command `set_helping`: invalid type: string \"yes\", expected a boolean"},
      {"set_tray", json{{"on", json::object()}}, "invalid args `on` for command `set_tray`: invalid type: map, expected a boolean"},
      {"answer_ask", json{{"id", 1.5}}, "invalid args `id` for command `answer_ask`: invalid type: floating point `1.5`, expected u64"},
      {"answer_ask", json{{"id", -1}}, "invalid args `id` for command `answer_ask`: invalid value: integer `-1`, expected u64"},
      {"answer_ask", json{{"id", 2.0}}, "invalid args `id` for command `answer_ask`: invalid type: floating point `2.0`, expected u64"},
      {"answer_ask", json{{"id", "1"}}, "invalid args `id` for command `answer_ask`: invalid type: string \"1\", expected u64"},
      {"answer_ask", json{{"id", 18446744073709551615ull}, {"ok", nullptr}}, ""},
      {"answer_ask", json{{"id", 1}, {"error", json::array()}},
       "invalid args `error` for command `answer_ask`: invalid type: sequence, expected a string"},
      {"buy_link", json{{"address", "0x"}, {"amount", 20}, {"currency", "usd"}}, ""},
      {"buy_link", json{{"address", "0x"}, {"amount", "20"}, {"currency", "usd"}},
       "invalid args `amount` for command `buy_link`: invalid type: string \"20\", expected f64"},
      {"show_ask", json{{"ask", nullptr}}, ""},
      {"show_ask", json::object(), "invalid args `ask` for command `show_ask`: command show_ask missing required key ask"},
      {"name_answer", json{{"name", "x"}, {"again", "no"}},
       "invalid args `again` for command `name_answer`: invalid type: string \"no\", expected a boolean"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed payload tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(unpack_error(c.cmd, c.payload), c.error) << c.cmd << " " << c.payload.dump();
}

TEST(ArgumentErrors, BytesPayloadWhereAKeyIsExpected) {
  const CommandDef* def = find("site_kept");
  Call c;
  c.name = "site_kept";
  // Assigning a std::string makes the payload raw bytes instead of JSON. Keys can't be looked up
  // in bytes, so the error differs from the one for a missing key.
  c.payload = std::string("\x01\x02", 2);
  auto r = unpack_args(def->name, def->args, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `cid` for command `site_kept`: command site_kept expected a value for key cid but the IPC "
            "call used a bytes payload");
}

// A raw command gets its bytes unparsed as the body, and its names travel in headers. A header
// that wasn't sent reads as nullopt and doesn't fail the unpacking, so its absence is for the
// command to notice.
TEST(ArgumentErrors, RawCommandsTakeBodyAndHeaders) {
  const CommandDef* def = find("site_put");
  Call c;
  c.name = "site_put";
  c.payload = std::string("hello");
  c.headers = {{"x-cid", "bafy"}, {"x-path", "index.html"}};
  auto r = unpack_args(def->name, def->args, c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "hello");
  EXPECT_EQ(r->header("x-path"), "index.html");
  EXPECT_EQ(r->header("x-other"), std::nullopt);
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  testing::Fixture f;
  // Names are compared exactly: no case folding, no trimming.
  for (std::string name : {"Site_Kept", "site_kept ", "", "plugin:app|version", "nope"}) {
    bool answered = false;
    // False means the callback was not and will not be called, so the caller has to answer by
    // itself, as run_command in the fixture does. Calling back as well would answer one call
    // twice.
    EXPECT_FALSE(handle_command(f.ctx, call_of(name, json::object()), [&](Answer) { answered = true; })) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");
}

TEST(Dispatcher, SyncCommandsAnswerAtOnceAndArgumentErrorsStopTheBody) {
  testing::Fixture f;
  testing::TempDir dir;
  // set_tray with a real false writes its marker in this folder, so a body that ran in spite of
  // the bad argument would leave a file to find.
  f.shell.data = dir.path;
  std::optional<Answer> got;
  ASSERT_TRUE(handle_command(f.ctx, call_of("set_tray", json{{"on", "no"}}), [&](Answer a) { got = a; }));
  // Nothing waits here: the answer must already be there when handle_command returns.
  ASSERT_TRUE(got && got->is_error());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "no-tray"));  // the body did not run

  // Without the reset, the first command's answer could pass for the second's.
  got.reset();
  ASSERT_TRUE(handle_command(f.ctx, call_of("node_state", nullptr), [&](Answer a) { got = a; }));
  ASSERT_TRUE(got && !got->is_error());
  EXPECT_EQ(got->value, (json{{"phase", ""}, {"message", ""}, {"progress", nullptr}, {"rpc", ""}, {"datadir", ""}}));
}

TEST(Dispatcher, AsyncCommandsAnswerFromTheirOwnTask) {
  testing::Fixture f;
  // The thread id is taken inside the callback, because the thread that answers is what this test
  // is about. The call has no ask key, so even an argument error of a pool command must come from
  // another thread.
  std::promise<std::pair<std::thread::id, Answer>> done;
  ASSERT_TRUE(handle_command(f.ctx, call_of("show_ask", json::object()),
                             [&](Answer a) { done.set_value({std::this_thread::get_id(), a}); }));
  auto fut = done.get_future();
  // A lost answer fails here after five seconds; calling get directly would hang the test run.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [thread, answer] = fut.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(answer.data, "invalid args `ask` for command `show_ask`: command show_ask missing required key ask");
}

TEST(Dispatcher, SiteStoreCommandsRunOffTheCallersThreadInArrivalOrder) {
  testing::Fixture f;
  testing::TempDir dir;
  f.shell.data = dir.path;
  const std::string cid = "b" + std::string(58, 'a');
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> all;
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    Call c = call_of("site_put", nullptr);
    // Call i stores i bytes, from an empty body up to 39, under a path of its own, so no call
    // overwrites another's file.
    c.payload = std::string(i, 'x');
    c.headers = {{"x-cid", cid}, {"x-path", "f" + std::to_string(i)}};
    // i is copied, since the loop has moved on by the time a late callback runs. The rest is
    // captured by reference and has to outlive all 40 callbacks, which is why the test waits for
    // the last one below.
    ASSERT_TRUE(handle_command(f.ctx, c, [&, i](Answer a) {
      EXPECT_FALSE(a.is_error()) << a.data;
      std::lock_guard lock(mu);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      if (order.size() == kCalls) all.set_value();
    }));
  }
  // The fortieth callback sets the promise, and none writes after it, so order and threads are
  // read below without the mutex.
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<int> expected(kCalls);
  for (int i = 0; i < kCalls; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  // One thread for all 40 calls, and not this one: order alone could also come from running each
  // call at once in the loop.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace quorvel
