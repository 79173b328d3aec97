/*
 * Runs the commands whose memory is the mere presence of a file in the data folder, along with
 * those that open that folder and quit. Each test starts with a new temporary data and
 * configuration folder from SetUp, and run waits for each command's answer. The steps inside a
 * test depend on their order, because a marker left by one command decides what the next one
 * answers.
 */
#include "main/app/markers.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/fixture.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;

Answer run(testing::Fixture& f, const std::string& name, json args = json::object()) {
  return testing::run_command(f, name, std::move(args));
}

struct Markers : ::testing::Test {
  testing::Fixture f;
  testing::TempDir data, config;
  void SetUp() override {
    // Only the path is set; the folder isn't created. Some tests create it first, others need it
    // to be missing.
    f.shell.data = data.path / "org.example";
    // Sends the start-at-login entry to a temporary folder, so a test run never touches the one of
    // the person running it.
    setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  }
};

TEST_F(Markers, TrayFollowsTheNoTrayMarker) {
  fs::create_directories(*f.shell.data);
  EXPECT_EQ(run(f, "tray_shown").value, true);
  EXPECT_EQ(run(f, "set_tray", {{"on", true}}).value, nullptr);  // no marker to delete: no error

  EXPECT_EQ(run(f, "set_tray", {{"on", false}}).value, nullptr);
  EXPECT_TRUE(fs::exists(*f.shell.data / "no-tray"));
  // The icon changes at once, while tray_shown answers from the marker; both are checked so they
  // can't drift apart.
  EXPECT_FALSE(f.shell.tray_visible);
  EXPECT_EQ(run(f, "tray_shown").value, false);

  EXPECT_EQ(run(f, "set_tray", {{"on", true}}).value, nullptr);
  EXPECT_TRUE(f.shell.tray_visible);
  EXPECT_EQ(run(f, "tray_shown").value, true);
}

TEST_F(Markers, SetTrayErrors) {
  // The data folder is not created by set_tray: writing the marker fails with the system's text.
  Answer a = run(f, "set_tray", {{"on", false}});
  EXPECT_EQ(a.data, "No such file or directory");
  // The failed write leaves the icon as it was, in step with the marker that isn't there.
  EXPECT_TRUE(f.shell.tray_visible);

  // Having no data folder at all is a separate case from a folder missing on disk. The tray then
  // counts as shown.
  f.shell.data.reset();
  EXPECT_EQ(run(f, "set_tray", {{"on", false}}).data, "no data folder");
  EXPECT_EQ(run(f, "tray_shown").value, true);
}

TEST_F(Markers, SetTrayOnReportsAMarkerThatCantBeDeleted) {
  // A folder in place of the marker can't be unlinked; success would be a lie, since the
  // icon would be hidden again at the next start.
  fs::create_directories(*f.shell.data / "no-tray");
  Answer a = run(f, "set_tray", {{"on", true}});
  EXPECT_TRUE(a.is_error());
  EXPECT_EQ(run(f, "tray_shown").value, false);
}

TEST_F(Markers, FirstRunIsTrueOnceAndTurnsOnStartAtLogin) {
  EXPECT_EQ(run(f, "first_run").value, true);
  // Unlike set_tray, first_run creates the missing data folder itself.
  EXPECT_TRUE(fs::exists(*f.shell.data / "first-run-done"));
  fs::path entry = config.path / "autostart" / "org.quorvel.Quorvel.desktop";
  ASSERT_TRUE(fs::exists(entry));
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Quorvel\n"), std::string::npos);
  // The quote keeps a program path with spaces in one piece.
  EXPECT_NE(text.find("\nExec=\""), std::string::npos);

  EXPECT_EQ(run(f, "first_run").value, false);
  testing::Fixture again;  // another launch on the same folder
  again.shell.data = f.shell.data;
  EXPECT_EQ(run(again, "first_run").value, false);

  f.shell.data.reset();
  EXPECT_EQ(run(f, "first_run").value, false);
}

TEST_F(Markers, FirstRunThatCantWriteItsMarkerSaysTrueAgain) {
  fs::create_directories(data.path);
  // The stream is a temporary, closed at the end of this statement, so the file is in place before
  // the command runs. It blocks the folder's creation, no marker is written, and the answer stays
  // true.
  std::ofstream(data.path / "org.example") << "a file where the folder should be";
  EXPECT_EQ(run(f, "first_run").value, true);
  EXPECT_EQ(run(f, "first_run").value, true);
}

TEST_F(Markers, OpenDataFolder) {
  Answer before = run(f, "open_data_folder");
  EXPECT_TRUE(before.is_error());
  EXPECT_TRUE(f.shell.calls.empty());  // never the working folder

  // The last field, the node's data folder, is the one that gets opened.
  f.state.node->set_status(NodeStatus{NodePhase::starting, "", std::nullopt, "http://127.0.0.1:8789", "/data/node"});
  EXPECT_EQ(run(f, "open_data_folder").value, nullptr);
  EXPECT_EQ(f.shell.calls.back(), "open_path /data/node");

  f.shell.open_error = "no handler";
  EXPECT_EQ(run(f, "open_data_folder").data, "no handler");
}

TEST_F(Markers, QuitWithoutANodeExitsAtOnce) {
  EXPECT_EQ(run(f, "quit_app").value, nullptr);
  EXPECT_EQ(f.shell.exit_code, 0);
}

}  // namespace
}  // namespace quorvel
