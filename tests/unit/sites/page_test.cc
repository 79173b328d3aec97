/*
 * Drives the page interface through handle_page_api, with a recording shell in place of the window
 * and a temporary folder as its data. A request passes the owner check first, then routing by
 * method and path, then the checks of that route. A write or prove that passes them becomes a
 * "site-ask" event and stays parked in f.sites.asks until answer() is called with its id or its
 * client leaves. Refusals, keys, scripts and security reports are answered at once. The tests
 * therefore look at both the reply and what reached the shell, since a refused request must leave
 * no event behind.
 */
#include "main/sites/page.h"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <unistd.h>

#include "sites/site_fixtures.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;

const std::string kHost = "demo.localhost:8800";
const std::string kCid = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";

// Each test gets a fresh fixture and folder, so ask ids start again from 1. SetUp points the shell
// at the folder before any request, because wallet.json, csp.log and kept sites are looked up
// there.
struct Page : ::testing::Test {
  testing::Fixture f;
  testing::TempDir dir;
  void SetUp() override { f.shell.data = dir.path; }

  // Turns the callback interface into a plain return value. An answer that hasn't come within 200
  // ms is reported as status 0 with the body "parked", which is how the tests recognise an ask
  // that waits for the person.
  PageAnswer call(PageRequest req, const std::string& site = "demo", const std::string& host = kHost) {
    // Shared with the callback, because a parked ask can be answered after this function has
    // returned and its callback must still find a live promise.
    auto done = std::make_shared<std::promise<PageAnswer>>();
    handle_page_api(f.ctx, req, PageSite{site, "/sites/" + site}, host, [done](PageAnswer a) { done->set_value(std::move(a)); });
    auto fut = done->get_future();
    if (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) return PageAnswer{0, {}, "parked"};
    return fut.get();
  }
};

// A request from a program of this process's own user.
PageRequest request(std::string method, std::string path, HeaderPairs headers = {}, std::string body = "") {
  // Without the owner set below, the request could count as a stranger's and get an empty 403
  // before any route is reached.
  PageRequest r{std::move(method), std::move(path), std::move(headers), std::move(body)};
  r.owner = ::geteuid();
  return r;
}

PageRequest post(std::string path, std::string body, HeaderPairs headers) {
  return request("POST", std::move(path), std::move(headers), std::move(body));
}

TEST_F(Page, AskChecksInOrder) {
  // A folder for kCid makes it a kept site, so its talk case below gets past the 404 and meets the
  // origin check. "demo" has no such folder and stops at the 404.
  fs::create_directories(dir.path / "sites" / kCid);
  std::ofstream(dir.path / "sites" / kCid / "kept.json") << "{}";
  const HeaderPairs good = {{"Origin", "http://" + kHost}, {"Content-Type", "application/json"}};
  struct Case {
    std::string path, site, body;
    HeaderPairs headers;
    int status;
    std::string answer;
  };
  // One byte more than the 16,384 that fit. Blanks alone aren't JSON either, so the answer "too
  // large" also shows that the size is checked before the body is parsed.
  const std::string big(16385, ' ');
  const std::vector<Case> cases = {
      {"/.quorvel/write", "demo", "{}", {{"Origin", "http://" + kHost}, {"Content-Type", "text/plain"}}, 403,
       R"({"error":"Only the site's own page can ask."})"},
      {"/.quorvel/write", "demo", "{}", {{"Content-Type", "application/json"}}, 403,
       R"({"error":"Only the site's own page can ask."})"},
      {"/.quorvel/write", "demo", "{}", {{"origin", "http://evil.localhost:8800"}, {"content-type", "application/json"}},
       403, R"({"error":"Only the site's own page can ask."})"},
      {"/.quorvel/write", "demo", "{}", {{"Origin", "http://" + kHost}, {"Content-Type", "application/jso"}}, 403,
       R"({"error":"Only the site's own page can ask."})"},
      {"/.quorvel/prove", "demo", big, good, 400, R"({"error":"That ask is too large."})"},
      {"/.quorvel/live", "demo", "{nope", good, 400, R"({"error":"That ask isn't JSON."})"},
      // A conversation needs a kept copy, whatever the origin.
      {"/.quorvel/talk", "demo", "{}", {}, 404, R"({"error":"Conversations are beside kept pages."})"},
      {"/.quorvel/talk", kCid, "{}", {{"Content-Type", "application/json"}}, 403,
       R"({"error":"Only the site's own page can ask."})"},
      {"/.quorvel/add", "demo", "", {{"Origin", "http://other"}}, 403, R"({"error":"Only the site's own page can ask."})"},
  };
  // The talk case for "demo" breaks two rules, no kept copy and no origin, and must report the
  // first. A wrong content type gets the same words as a wrong origin, and "application/jso" shows
  // that a beginning of the right type isn't enough.
  for (const auto& c : cases) {
    PageAnswer a = call(post(c.path, c.body, c.headers), c.site);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.size();
    EXPECT_EQ(a.body, c.answer) << c.path;
  }
  EXPECT_TRUE(f.shell.events.empty());
}

TEST_F(Page, AsksAreParkedWithIdsFromOne) {
  // Letter case of the origin doesn't matter; a 16,384-byte body fits; a charset may follow.
  std::string body = "[" + std::string(16382, ' ') + "]";
  // The brackets and 16,382 blanks make exactly 16,384 bytes, the largest body accepted.
  HeaderPairs headers = {{"ORIGIN", "HTTP://DEMO.localhost:8800"}, {"Content-Type", "Application/JSON; charset=utf-8"}};
  std::promise<PageAnswer> answered;
  handle_page_api(f.ctx, post("/.quorvel/write?x=1", body, headers), PageSite{"demo", "/sites/demo"}, kHost,
                  [&](PageAnswer a) { answered.set_value(std::move(a)); });
  // Stops the test here on failure, since the next lines index the first event.
  ASSERT_EQ(f.shell.events.size(), 1u);
  EXPECT_EQ(f.shell.events[0].first, "site-ask");
  // The first ten characters are {"body":[] with the blanks gone: the window receives the parsed
  // value, not the text the page sent.
  EXPECT_EQ(to_compact(f.shell.events[0].second).substr(0, 10), R"({"body":[])");
  EXPECT_EQ(f.shell.events[0].second["id"], 1);
  EXPECT_EQ(f.shell.events[0].second["kind"], "write");

  // The first value becomes the body of a 200 answer. The call returns true because id 1 was still
  // waiting; it is false for an ask that is gone, as the next test shows.
  EXPECT_TRUE(f.sites.asks->answer(1, json{{"txid", "0x01"}}, std::nullopt));
  PageAnswer a = answered.get_future().get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"txid":"0x01"})");
  EXPECT_EQ(a.headers, (HeaderPairs{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));

  PageAnswer second = call(post("/.quorvel/prove", "1", headers));
  EXPECT_EQ(second.body, "parked");
  // Compares the whole event, so a field added to or dropped from the ask fails here. The body may
  // be any JSON value, here the bare number 1.
  EXPECT_EQ(f.shell.events.back().second, (json{{"body", 1}, {"id", 2}, {"kind", "prove"}, {"site", "demo"}}));
  // Settles the second ask too, after call() has given up on it; the shared promise takes this
  // late answer.
  f.sites.asks->answer(2, std::nullopt, std::nullopt);
}

TEST_F(Page, AnAskWhoseClientLeavesIsForgottenAndOneWithoutRoomIsRefused) {
  HeaderPairs headers = {{"Origin", "http://demo.localhost:8800"}, {"Content-Type", "application/json"}};
  std::function<void()> leave;
  PageRequest held = post("/.quorvel/write", "1", headers);
  // The hook stands in for the server: it receives a function to run when the client goes away,
  // and its result says whether there is room to keep the connection waiting.
  held.hold = [&](std::function<void()> gone) {
    leave = std::move(gone);
    return true;
  };
  EXPECT_EQ(call(held).body, "parked");
  ASSERT_TRUE(leave);
  EXPECT_EQ(f.sites.asks->pending_count(), 1u);
  // Plays the client leaving. The ask must go from the pending ones, so the later answer to id 1
  // finds nothing and returns false.
  leave();
  EXPECT_EQ(f.sites.asks->pending_count(), 0u);
  EXPECT_FALSE(f.sites.asks->answer(1, json(1), std::nullopt));

  PageRequest full = post("/.quorvel/write", "1", headers);
  // No room to hold the connection: the ask is refused with 429, and neither an event nor a
  // pending entry may remain, or the person would be asked about a page that already has its
  // answer.
  full.hold = [](std::function<void()>) { return false; };
  PageAnswer a = call(full);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, R"({"error":"Too many asks are waiting in Quorvel."})");
  EXPECT_EQ(f.shell.events.size(), 1u) << "only the first ask reached the window";
  EXPECT_EQ(f.sites.asks->pending_count(), 0u);
}

// Any program of this computer can connect and write any Host and Origin; only those of
// the person's own user may reach the page interface.
TEST_F(Page, OnlyProgramsOfThePersonsOwnUserAreAnswered) {
  // A full address, so the key route would answer 200 to the right user, as the last line
  // confirms. The temporary stream closes at the end of the statement, which puts the text on disk
  // before the first request.
  std::ofstream(dir.path / "wallet.json") << R"({"address":"0x)" + std::string(40, 'a') + R"("})";
  const HeaderPairs own = {{"Origin", "http://" + kHost}, {"Content-Type", "application/json"}};
  const std::string report = R"({"csp-report":{"blocked-uri":"https://cdn.example/x.js"}})";
  // An unknown owner, a neighbouring user, and root, or 65534 when the tests themselves run as
  // root. For user 1000 these are none, 1001 and 0, so even root is refused.
  const std::vector<std::optional<std::uint32_t>> strangers = {std::nullopt, ::geteuid() + 1,
                                                               ::geteuid() == 0 ? 65534u : 0u};
  std::size_t reports = outside_reports_json(f.sites).size();
  for (const auto& owner : strangers) {
    // One request for each kind of route, all well formed, so the owner alone can be the reason
    // for the 403. OPTIONS and reports are included because they need no origin.
    for (PageRequest r : {request("GET", "/.quorvel/key"), request("GET", "/.quorvel/talk.js"), post("/.quorvel/write", "{}", own),
                          post("/.quorvel/prove", "{}", own), post("/.quorvel/add", "", own), post("/.quorvel/csp", report, {}),
                          request("OPTIONS", "/.quorvel/write")}) {
      r.owner = owner;
      PageAnswer a = call(r);
      EXPECT_EQ(a.status, 403) << r.method << " " << r.target;
      // An empty body and no headers tell a stranger nothing about which routes exist.
      EXPECT_EQ(a.body, "") << r.target;
      EXPECT_TRUE(a.headers.empty()) << r.target;
    }
  }
  EXPECT_TRUE(f.shell.events.empty());
  EXPECT_TRUE(f.shell.calls.empty());
  EXPECT_EQ(f.sites.asks->pending_count(), 0u);
  // Compared with the count taken before the loop, so the check doesn't depend on the list
  // starting empty.
  EXPECT_EQ(outside_reports_json(f.sites).size(), reports);
  EXPECT_EQ(call(request("GET", "/.quorvel/key")).status, 200);
}

// What a server reads of a body ends one byte past the bound; a body that went on is cut.
TEST_F(Page, ACutBodyIsTooLargeForAnAskAndAReportIsReadToItsBound) {
  const HeaderPairs own = {{"Origin", "http://" + kHost}, {"Content-Type", "application/json"}};
  PageRequest cut = post("/.quorvel/write", "[]", own);
  // The body is two bytes of valid JSON, so the flag alone must bring the refusal: what was read
  // may be only the beginning of what was sent.
  cut.body_cut = true;
  PageAnswer a = call(cut);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"That ask is too large."})");

  std::string report = R"({"csp-report":{"blocked-uri":"https://cut.example/x.js"}})";
  // Blanks fill the report exactly to the bound, and the "xx" added below lies past it. Parsing
  // everything would fail on those letters, so the report is recorded only if reading stops at the
  // bound.
  report.resize(kPageBodyLimit, ' ');
  PageRequest long_report = post("/.quorvel/csp", report + "xx", {});
  long_report.body_cut = true;
  EXPECT_EQ(call(long_report).status, 204);
  json all = outside_reports_json(f.sites);
  // The 204 above proves little, since a report that can't be parsed gets it too. Only the
  // recorded origin shows that this one was read.
  EXPECT_NE(std::find(all.begin(), all.end(), json::array({"demo", "https://cut.example"})), all.end());
  EXPECT_TRUE(f.shell.events.empty());
}

// A site's name and its address serve one folder: their asks count together, and a site
// at its share holds back no other.
TEST_F(Page, AsksAreCountedByTheFolderServed) {
  const HeaderPairs own = {{"Origin", "http://" + kHost}, {"Content-Type", "application/json"}};
  const std::string cid_host = kCid + ".localhost:8800";
  const HeaderPairs own_cid = {{"Origin", "http://" + cid_host}, {"Content-Type", "application/json"}};
  // Like call(), but with the folder free to differ from the label. It waits 0 ms, so a refusal
  // has to be delivered before handle_page_api returns.
  auto ask = [&](const std::string& label, const std::string& folder, const std::string& host, const HeaderPairs& h) {
    auto done = std::make_shared<std::promise<PageAnswer>>();
    handle_page_api(f.ctx, post("/.quorvel/write", "{}", h), PageSite{label, folder}, host,
                    [done](PageAnswer a) { done->set_value(std::move(a)); });
    auto fut = done->get_future();
    if (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return PageAnswer{0, {}, "parked"};
    return fut.get();
  };
  const std::string folder = "/data/sites/" + kCid;
  std::size_t share = 0;
  for (;; ++share) {
    // Even turns ask by name and odd turns by address, both for the same folder. Share ends as the
    // number of parked asks, because the refused turn breaks out before the increment.
    PageAnswer a = share % 2 ? ask(kCid, folder, cid_host, own_cid) : ask("demo", folder, kHost, own);
    if (a.body != "parked") {
      EXPECT_EQ(a.status, 429);
      EXPECT_EQ(a.body, R"({"error":"This site has too many asks waiting in Quorvel."})");
      break;
    }
    // Ends the loop if no share is ever enforced.
    ASSERT_LT(share, 64u);
  }
  // A share of 8, for example, needs a total of at least 32.
  EXPECT_LE(share * 4, Asks::Limits{}.total) << "one site's share is well under half of every ask";
  EXPECT_EQ(ask("demo", folder, kHost, own).status, 429);
  EXPECT_EQ(ask("other", "/data/sites/other", "other.localhost:8800",
                {{"Origin", "http://other.localhost:8800"}, {"Content-Type", "application/json"}})
                .body,
            "parked");
  // The parked asks of the shared folder plus the one from "other"; the refused ones left nothing
  // pending.
  EXPECT_EQ(f.sites.asks->pending_count(), share + 1);
  for (std::uint64_t id = 1; id <= share + 1; ++id) f.sites.asks->answer(id, std::nullopt, std::nullopt);
}

TEST_F(Page, OtherRoutes) {
  const std::string endpoints =
      R"({"error":"Quorvel answers /.quorvel/key, /.quorvel/write, /.quorvel/prove, /.quorvel/live and /.quorvel/add."})";
  // Method and path are matched together: csp takes only POST and key only GET, so a known path
  // with the wrong method gets the general list.
  EXPECT_EQ(call(request("GET", "/.quorvel/csp")).body, endpoints);
  EXPECT_EQ(call(request("POST", "/.quorvel/key")).body, endpoints);
  EXPECT_EQ(call(request("HEAD", "/.quorvel/key")).status, 404);
  PageAnswer options = call(request("OPTIONS", "/.quorvel/write"));
  EXPECT_EQ(options.status, 204);
  // With no headers allowing cross-origin use, a browser's preflight from another site's page
  // fails despite the 204.
  EXPECT_TRUE(options.headers.empty());

  PageAnswer talk = call(request("GET", "/.quorvel/talk.js?v=2"));
  EXPECT_EQ(talk.status, 200);
  EXPECT_EQ(talk.headers, (HeaderPairs{{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-cache"}}));
  EXPECT_NE(talk.body.find("quorvel.talk"), std::string::npos);

  // Unlike a write, add needs neither a content type nor a JSON body, and it is answered at once
  // instead of being parked.
  PageAnswer add = call(post("/.quorvel/add", "", {{"Origin", "http://" + kHost}}));
  EXPECT_EQ(add.body, R"({"ok":true})");
  EXPECT_EQ(f.shell.events.back(), (std::pair<std::string, json>{"open-add", {{"site", "demo"}}}));
  EXPECT_EQ(f.shell.calls.back(), "focus_window main");
}

TEST_F(Page, KeyNeedsAFullAddress) {
  const std::string none = R"({"error":"Quorvel has no key yet."})";
  EXPECT_EQ(call(request("GET", "/.quorvel/key")).body, none);
  struct Case {
    std::string file;
    std::string answer;
  };
  // 41 and 42 characters, one short of a full address and exactly one. The z's aren't hex digits,
  // so these cases turn on the length.
  const std::string a41 = "0x" + std::string(39, 'a'), a42 = "0x" + std::string(40, 'z');
  const std::vector<Case> cases = {
      {R"({"address":")" + a41 + R"(","key":"secret"})", none},
      {R"({"address":")" + a42 + R"(","key":"secret"})", R"({"address":")" + a42 + R"("})"},
      {"not json", none},
      {R"({"address":42})", none},
  };
  for (const auto& c : cases) {
    // Rewritten before each request, so an answer kept from an earlier file would show. The second
    // case also checks that the "key" field stays out of the answer.
    std::ofstream(dir.path / "wallet.json", std::ios::trunc) << c.file;
    EXPECT_EQ(call(request("GET", "/.quorvel/key?x")).body, c.answer) << c.file;
  }
}

// An origin that only begins or ends like the site's own is another site.
TEST_F(Page, OriginsOnlyLikeTheSitesOwnAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"demo.localhost", "http://demo.localhost.evil.example"},
      {"demo.localhost", "http://demo.localhost:8800"},
      {"demo.localhost", "http://sub.demo.localhost"},
      {"demo.localhost:8800", "http://demo.localhost:880"},
      {"demo.localhost:8800", "http://demo.localhost:88000"},
      {"demo.localhost:8800", "http://demo.localhost"},
      {"demo.localhost:8800", "http://demo.localhost:8800.evil.example"},
      {"demo.localhost:8800", "http://xdemo.localhost:8800"},
  };
  for (const auto& [host, origin] : cases) {
    // Content type and body are right, so only the origin can cause the 403. The ports 880 and
    // 88000 against 8800 catch a comparison by beginning in either direction.
    PageAnswer a = call(post("/.quorvel/write", "{}", {{"Origin", origin}, {"Content-Type", "application/json"}}), "demo", host);
    EXPECT_EQ(a.status, 403) << host << " " << origin;
  }
  EXPECT_TRUE(f.shell.events.empty());
}

TEST(Origins, OriginOf) {
  // The origin ends at the first slash, question mark or hash after the scheme's "://". Port and
  // user part stay, and text without a scheme, such as "inline", has no origin.
  EXPECT_EQ(origin_of("https://cdn.example:8443/a/b?c#d"), "https://cdn.example:8443");
  EXPECT_EQ(origin_of("wss://u@live.example?x"), "wss://u@live.example");
  EXPECT_EQ(origin_of("inline"), std::nullopt);
  EXPECT_TRUE(origin_matches("Demo.localhost:8800", "http://demo.LOCALHOST:8800"));
  EXPECT_FALSE(origin_matches("demo.localhost:8800", "https://demo.localhost:8800"));
}

TEST_F(Page, SecurityReports) {
  auto report = [&](const std::string& site, const std::string& body) {
    // A dropped report gets the same 204 as a recorded one, so the tests must read the list and
    // the log to tell them apart.
    EXPECT_EQ(call(post("/.quorvel/csp", body, {}), site).status, 204);
  };
  std::size_t before = outside_reports_json(f.sites).size();
  // Six reports add two entries. The first two use the two report shapes browsers send; "inline"
  // has no origin, "not json" can't be read, and the last repeats a known origin. The forged one
  // holds tabs, which separate the columns of csp.log and would fake a further site there.
  report("r1", R"({"csp-report":{"blocked-uri":"https://cdn.example/x.js"}})");
  report("r1", R"([{"type":"csp-violation","body":{"blockedURL":"https://fonts.example/a?b"}}])");
  report("r1", R"({"csp-report":{"blocked-uri":"inline"}})");
  report("r1", "not json");
  report("r1", R"({"csp-report":{"blocked-uri":"https://evil.example\tr2\thttps://forged/x"}})");
  report("r1", R"({"csp-report":{"blocked-uri":"https://cdn.example/again.js"}})");
  json all = outside_reports_json(f.sites);
  EXPECT_EQ(all.size(), before + 2);
  EXPECT_NE(std::find(all.begin(), all.end(), json::array({"r1", "https://cdn.example"})), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), json::array({"r1", "https://fonts.example"})), all.end());
  std::ifstream log(dir.path / "csp.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(text, "r1\thttps://cdn.example\nr1\thttps://fonts.example\n");

  // Each number gives a new origin, so the list grows until it is full. The 500 counts all sites
  // together: the r1 entries take up room that "fill" can't use.
  for (int i = 0; outside_reports_json(f.sites).size() < 500; ++i)
    report("fill", R"({"csp-report":{"blocked-uri":"https://h)" + std::to_string(i) + R"(.example/"}})");
  report("fill", R"({"csp-report":{"blocked-uri":"https://one-too-many.example/"}})");
  EXPECT_EQ(outside_reports_json(f.sites).size(), 500u);
  std::ifstream again(dir.path / "csp.log");
  std::string all_lines((std::istreambuf_iterator<char>(again)), {});
  // A full list also stops the log, so csp.log can't grow without end.
  EXPECT_EQ(all_lines.find("one-too-many"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
