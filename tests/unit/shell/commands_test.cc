/*
 * Runs small made-up commands through run_command and checks that a body that throws, or an
 * argument of the wrong type, comes back as an error answer instead of an exception.
 */
#include "main/shell/commands.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "shell/fake_shell.h"

namespace quorvel {
namespace {

using testing::call_of;

TEST(RunCommand, ABodyThatThrowsAnswersItsText) {
  CommandList list = {
      {"throws", Runs::Here, {}, [](const Call&, const Args&) -> Answer { throw std::runtime_error("disk on fire"); }},
      {"throws_other", Runs::Here, {}, [](const Call&, const Args&) -> Answer { throw 7; }},
      {"echo", Runs::Here, {{"text", ArgKind::Text}}, [](const Call&, const Args& a) { return Answer::of(a.text("text")); }},
  };
  EXPECT_EQ(run_command(*find_command(list, "throws"), call_of("throws", json::object())).data, "disk on fire");
  // A thrown int carries no text, so the answer falls back to a fixed sentence with the command's
  // name.
  Answer other = run_command(*find_command(list, "throws_other"), call_of("throws_other", json::object()));
  EXPECT_TRUE(other.is_error());
  EXPECT_EQ(other.data, "The command throws_other stopped unexpectedly.");
  EXPECT_EQ(run_command(*find_command(list, "echo"), call_of("echo", {{"text", "hi"}})).value, "hi");
  // An argument error stops the body.
  EXPECT_EQ(run_command(*find_command(list, "echo"), call_of("echo", {{"text", 1}})).data,
            "invalid args `text` for command `echo`: invalid type: integer `1`, expected a string");
  // An unknown name gives null, which is why run_listed tests the pointer before it dereferences
  // it.
  EXPECT_EQ(find_command(list, "nope"), nullptr);
}

}  // namespace
}  // namespace quorvel
