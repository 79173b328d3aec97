#include "main/app/bridge.h"

#include <fstream>

#include <gtest/gtest.h>

#include "main/base/text.h"

#include "main/app/config.h"
#include "app/fixture.h"
#include "main/app/windows.h"

namespace quorvel {
namespace {

json send(testing::Fixture& f, std::string_view window, std::string_view uri, const json& message) {
  std::optional<std::string> reply;
  dispatch_page_message(f.ctx, window, uri, to_compact(message), [&](std::string r) { reply = std::move(r); });
  EXPECT_TRUE(reply.has_value());
  return parse_json(reply.value_or("null")).value_or(nullptr);
}

constexpr std::string_view kMain = "quorvel://app/index.html";

TEST(Bridge, OnlyTheAppsOwnPagesInMainAndAskMayCall) {
  struct Case {
    std::string window, uri;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"main", "quorvel://app/index.html", true},
      {"ask", "quorvel://app/ask.html", true},
      {"keep-0", "quorvel://app/index.html", false},
      {"main", "http://evil.localhost/", false},
      {"main", "quorvel://app.evil/index.html", false},
      {"main", "quorvel://appx/index.html", false},
      {"main", "", false},
      {"Main", "quorvel://app/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_may_call(c.window, c.uri), c.allowed) << c.window << " " << c.uri;

  testing::Fixture f;
  json r = send(f, "main", "https://example.com/", {{"cmd", "node_state"}});
  EXPECT_EQ(r, (json{{"error", "This page may not call Quorvel's commands."}}));
}

TEST(Bridge, ShellCommandsOutsideTheGrantedSetsAreRefused) {
  testing::Fixture f;
  EXPECT_EQ(config::shell_command_count(), 98u);
  EXPECT_EQ(send(f, "main", kMain, {{"cmd", "plugin:window|set_size"}, {"args", {{"width", 10}}}}),
            (json{{"error", "plugin:window|set_size not allowed"}}));
  EXPECT_EQ(send(f, "ask", "quorvel://app/ask.html", {{"cmd", "plugin:shell|execute"}}),
            (json{{"error", "plugin:shell|execute not allowed"}}));
  EXPECT_EQ(send(f, "main", kMain, {{"cmd", "plugin:app|version"}}), (json{{"ok", "0.2.24"}}));
  EXPECT_EQ(send(f, "main", kMain, {{"cmd", "plugin:deep-link|get_current"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(send(f, "main", kMain, {{"cmd", "no_such_command"}}), (json{{"error", "Command no_such_command not found"}}));
}

TEST(Bridge, OnlyTheMainWindowFillsTheClipboard) {
  testing::Fixture f;
  const std::string text = "a1b2c3 the key's backup";
  EXPECT_EQ(send(f, "main", kMain, {{"cmd", "clipboard_set"}, {"args", {{"text", text}}}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(f.shell.clipboard, text);
  EXPECT_EQ(send(f, "ask", "quorvel://app/ask.html", {{"cmd", "clipboard_set"}, {"args", {{"text", "other"}}}}),
            (json{{"error", "Only Quorvel's main window may copy."}}));
  EXPECT_EQ(f.shell.clipboard, text);
  EXPECT_TRUE(send(f, "main", kMain, {{"cmd", "clipboard_set"}, {"args", json::object()}}).contains("error"));
}

TEST(Bridge, OpenerScope) {
  testing::Fixture f;
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/", "HTTP://upper.example/", ""}) {
    json r = send(f, "main", kMain, {{"cmd", "plugin:opener|open_url"}, {"args", {{"url", url}}}});
    EXPECT_EQ(r, (json{{"error", "Not allowed to open url " + url}})) << url;
  }
  EXPECT_TRUE(f.shell.calls.empty());
  for (std::string url : {"http://demo.localhost/", "https://example.com/", "mailto:a@b.example", "tel:123"}) {
    EXPECT_EQ(send(f, "main", kMain, {{"cmd", "plugin:opener|open_url"}, {"args", {{"url", url}}}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(f.shell.calls.back(), "open_url " + url);
  }
}

TEST(Bridge, MessagesAndAnswers) {
  testing::Fixture f;
  EXPECT_EQ(send(f, "main", kMain, {{"nocmd", 1}}), (json{{"error", "malformed command call"}}));
  EXPECT_EQ(send(f, "main", kMain, {{"cmd", "site_put"}, {"body_b64", "***"}}), (json{{"error", "malformed command call"}}));

  auto call = call_from_message({{"cmd", "site_put"}, {"body_b64", base64_encode("abc\0d")}, {"headers", {{"X-CID", "b1"}}}});
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<std::string>(call->payload), "abc");
  EXPECT_EQ(call->headers.at("x-cid"), "b1");

  EXPECT_EQ(answer_to_json(Answer::bytes(std::string("\0\xff", 2))), (json{{"ok_b64", "AP8="}}));
  EXPECT_EQ(answer_to_json(Answer::error("The site isn't here yet.")), (json{{"error", "The site isn't here yet."}}));
}

TEST(Bridge, Base64RoundTrips) {
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\0\0\0", 4)}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  }
  EXPECT_EQ(base64_decode("abc"), std::nullopt);
}

TEST(DeepLinks, OnlyTheAppsSchemesReachTheMainWindow) {
  EXPECT_EQ(deep_links_in({"--flag", "web+zel:demo", "https://x.example/", "tolm:00ab", "tolmx:1", "web+zel"}),
            (std::vector<std::string>{"web+zel:demo", "tolm:00ab"}));
  testing::FakeShell shell;
  DeepLinks links;
  links.arrived(shell, {});
  EXPECT_TRUE(shell.events.empty());
  links.arrived(shell, {"web+zel:demo"});
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "deep-link://new-url");
  EXPECT_EQ(shell.events[0].second, json::array({"web+zel:demo"}));
  EXPECT_EQ(links.current(), (std::vector<std::string>{"web+zel:demo"}));
}

TEST(Windows, CloseAndMenu) {
  testing::Fixture f;
  testing::TempDir dir;
  f.shell.data = dir.path;
  // Tray wanted: closing hides.
  EXPECT_EQ(on_close_request(f.ctx, "main"), Close::Refuse);
  EXPECT_EQ(f.shell.calls.back(), "hide_window main");
  // The approval window is never closed.
  EXPECT_EQ(on_close_request(f.ctx, "ask"), Close::Refuse);
  // Tray off, no node: the window closes and, being main, the application ends.
  std::ofstream(dir.path / "no-tray");
  EXPECT_EQ(on_close_request(f.ctx, "main"), Close::Allow);
  EXPECT_EQ(f.shell.exit_code, 0);

  f.shell.calls.clear();
  on_menu_event(f.ctx, "other");
  on_menu_event(f.ctx, "Open");
  EXPECT_TRUE(f.shell.calls.empty());
  on_menu_event(f.ctx, "open");
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"unhide_app", "unminimise_window main", "show_window main", "focus_window main"}));

  f.shell.calls.clear();
  on_second_instance(f.shell);
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"show_window main", "focus_window main"}));
  f.shell.main_exists = false;
  f.shell.calls.clear();
  show_main_window(f.shell);
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"unhide_app"}));
}

}  // namespace
}  // namespace quorvel
