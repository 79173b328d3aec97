#pragma once
// The async runtime: tasks run on worker threads that are started as needed and kept a
// while for the next task. Nothing limits how many run at once, since a task may hold its
// worker for minutes (a node stop) and must never wait for another task's worker.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quorvel {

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

struct Runtime {
  TaskPool tasks;     // the asynchronous commands
  TaskPool blocking;  // blocking work handed off by those commands
};

}  // namespace quorvel
