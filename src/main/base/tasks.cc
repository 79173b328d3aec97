#include "main/base/tasks.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace quorvel {

void run_guarded(std::string_view who, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[%.*s] a task failed: %s\n", int(who.size()), who.data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "[%.*s] a task failed\n", int(who.size()), who.data());
  }
}

void TaskPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  lock.unlock();
  std::thread([this] { work(); }).detach();
}

void TaskPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
      --idle_;
      if (!woke) return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded("tasks", task);
    lock.lock();
  }
}

void SerialWorker::post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (running_) {
    cv_.notify_one();
    return;
  }
  running_ = true;
  lock.unlock();
  try {
    std::thread([this] { work(); }).detach();
  } catch (...) {
    lock.lock();
    running_ = false;
    queue_.pop_back();
    throw;
  }
}

void SerialWorker::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The thread ends after a quiet while and starts again with the next task.
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); })) {
      running_ = false;
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded("in order", task);
    lock.lock();
  }
}

}  // namespace quorvel
