#pragma once
// Where work runs off the caller's thread. A task pool starts workers as needed and keeps
// them a while for the next task; nothing limits how many run at once, since a task may
// hold its worker for minutes (a node stop) and must never wait for another task's worker.
// A serial worker runs its tasks one at a time, in the order they were handed in.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

namespace quorvel {

// Runs a task; an exception it throws is written to standard error under `who`, never the
// end of the thread (and so of the process).
void run_guarded(std::string_view who, const std::function<void()>& task);

class TaskPool {
 public:
  TaskPool() = default;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Workers are detached; the pool must outlive them, so it lives as long as the process.
  ~TaskPool() = default;

  void spawn(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
};

class SerialWorker {
 public:
  SerialWorker() = default;
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  // Its thread is detached: the worker must live as long as the process.
  ~SerialWorker() = default;

  void post(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

}  // namespace quorvel
