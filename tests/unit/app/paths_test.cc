/*
 * Checks opener_env_edits, which turns the values noted in the QUORVEL_OPENER_ variables into the
 * changes that give an opened program the person's own XDG folders, reading the environment
 * through a lookup function so that the test never alters the real one.
 */
#include "main/app/paths.h"

#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {

// Failures name the edits rather than dump their bytes.
static void PrintTo(const EnvEdit& edit, std::ostream* os) {
  *os << edit.name << (edit.value ? "=" + *edit.value : " unset");
}

namespace {

// A noted value is put back, a noted empty value means the variable was not set and must be unset,
// and each note is itself removed. Without notes nothing is edited, even though the XDG variables
// are set. The edits are compared as a list, so their order counts.
TEST(Paths, OpenerEnvEdits) {
  using Env = std::map<std::string, std::string>;
  using Edits = std::vector<EnvEdit>;
  // What scripts/run leaves in this process in every case.
  const Env run = {{"XDG_DATA_HOME", "/s/app"}, {"XDG_DATA_DIRS", "/h/.local/share:/usr/share"}};
  struct Case {
    const char* what;
    Env noted;
    Edits edits;
  };
  const Case cases[] = {
      {"the person had both",
       {{"QUORVEL_OPENER_XDG_DATA_HOME", "/h/data"}, {"QUORVEL_OPENER_XDG_DATA_DIRS", "/usr/local/share:/usr/share"}},
       {{"XDG_DATA_HOME", "/h/data"},
        {"QUORVEL_OPENER_XDG_DATA_HOME", std::nullopt},
        {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
        {"QUORVEL_OPENER_XDG_DATA_DIRS", std::nullopt}}},
      {"the person had neither",
       {{"QUORVEL_OPENER_XDG_DATA_HOME", ""}, {"QUORVEL_OPENER_XDG_DATA_DIRS", ""}},
       {{"XDG_DATA_HOME", std::nullopt},
        {"QUORVEL_OPENER_XDG_DATA_HOME", std::nullopt},
        {"XDG_DATA_DIRS", std::nullopt},
        {"QUORVEL_OPENER_XDG_DATA_DIRS", std::nullopt}}},
      {"the person had the system's folders only",
       {{"QUORVEL_OPENER_XDG_DATA_HOME", ""}, {"QUORVEL_OPENER_XDG_DATA_DIRS", "/usr/share"}},
       {{"XDG_DATA_HOME", std::nullopt},
        {"QUORVEL_OPENER_XDG_DATA_HOME", std::nullopt},
        {"XDG_DATA_DIRS", "/usr/share"},
        {"QUORVEL_OPENER_XDG_DATA_DIRS", std::nullopt}}},
      {"started without scripts/run", {}, {}},
  };
  for (const Case& c : cases) {
    Env env = run;
    // insert keeps existing keys, but the notes have names of their own, so nothing from run hides
    // them.
    env.insert(c.noted.begin(), c.noted.end());
    auto get = [&](const char* name) -> const char* {
      auto it = env.find(name);
      // Answers like getenv: null for an absent variable, an empty string for one set to nothing.
      // The cases depend on that difference.
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(opener_env_edits(get), c.edits) << c.what;
  }
}

}  // namespace
}  // namespace quorvel
