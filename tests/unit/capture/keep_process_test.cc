// The application's side of a keep process, against small stand-in children: messages in
// both directions, a child that ends on its own, and one that won't end when told.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "capture/keep_process.h"

namespace quorvel::capture {
namespace {
using namespace std::chrono_literals;

struct Heard {
  std::mutex mu;
  int loads = 0;
  std::vector<KeepFailure::Kind> failures;
  std::promise<void> failed;
};

KeepWindowSpec spec_for(Heard& h) {
  KeepWindowSpec spec;
  spec.label = "keep-0";
  spec.url = "https://news.example/";
  spec.on_load_finished = [&h] {
    std::lock_guard lock(h.mu);
    ++h.loads;
  };
  spec.on_failed = [&h](const KeepFailure& f) {
    std::lock_guard lock(h.mu);
    h.failures.push_back(f.kind);
    if (h.failures.size() == 1) h.failed.set_value();
  };
  return spec;
}

Result<std::unique_ptr<KeepWindow>> child(const std::string& script, const KeepWindowSpec& spec) {
  return open_keep_process("/bin/sh", {"-c", script}, spec);
}

TEST(KeepProcess, CarriesTheWindowLoadsAndScriptValues) {
  Heard h;
  // Echoes the window's address back as a load, then answers the script by its id.
  auto w = child(R"(read spec; echo '{"load":true}'; read run; )"
                 R"(case "$run" in *'"id":1'*) echo '{"value":1,"text":"{\"ok\":true}"}';; esac; read end)",
                 spec_for(h));
  ASSERT_TRUE(w) << w.error();
  std::promise<std::string> value;
  ASSERT_TRUE(w.value()->run_script("1 + 1", [&value](std::string text) { value.set_value(text); }));
  auto got = value.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "{\"ok\":true}");
  w.value()->destroy();
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.loads, 1);
  EXPECT_TRUE(h.failures.empty());  // it ended when told to
  EXPECT_FALSE(w.value()->run_script("x"));
}

TEST(KeepProcess, AChildThatEndsOnItsOwnHasStopped) {
  Heard h;
  auto w = child("read spec; kill -ABRT $$", spec_for(h));
  ASSERT_TRUE(w) << w.error();
  ASSERT_EQ(h.failed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(h.failures, std::vector<KeepFailure::Kind>{KeepFailure::Stopped});
  EXPECT_FALSE(w.value()->run_script("x", [](std::string) {}));
  w.value()->destroy();
}

TEST(KeepProcess, ReportedFailuresArriveOnce) {
  Heard h;
  auto w = child(R"(read spec; echo '{"failed":"refused","detail":""}'; echo '{"failed":"load","detail":"x"}'; read end)",
                 spec_for(h));
  ASSERT_TRUE(w) << w.error();
  ASSERT_EQ(h.failed.get_future().wait_for(10s), std::future_status::ready);
  w.value()->destroy();
  EXPECT_EQ(h.failures, std::vector<KeepFailure::Kind>{KeepFailure::Refused});
}

TEST(KeepProcess, AChildThatWontEndIsEnded) {
  Heard h;
  auto w = child("trap '' TERM; read spec; while :; do sleep 1; done", spec_for(h));
  ASSERT_TRUE(w) << w.error();
  w.value()->destroy();  // returns: the child is killed once the wait is over
  std::lock_guard lock(h.mu);
  EXPECT_TRUE(h.failures.empty());
}

}  // namespace
}  // namespace quorvel::capture
