/*
 * Runs batches of one task per thread on long-lived threads and reports their failures together. A
 * thread counts itself idle under the work mutex, sleeps until its own flag is raised, runs the
 * task in its slot and goes round again; a batch is over when the idle count is back at the thread
 * count. The caller hands a batch over by storing it, resetting that count and raising the flags
 * in one locked step. Failures gather under a second mutex.
 */
#include "vud/utils/parallel_worker.h"

#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>

namespace vud::utils::parallel_worker {

ParallelWorker::ParallelWorker(int threads_count) : _threads_count(threads_count) {
  // Checked before anything is sized, so a negative count gets the same error.
  RASSERT(_threads_count > 0, 0x9127a5c4);
  _threads.resize(static_cast<size_t>(_threads_count));
  _has_work.assign(static_cast<size_t>(_threads_count), false);
  if (_threads_count == 1) return;

  _stop = false;
  _done_count = 0;
  try {
    for (int i = 0; i < _threads_count; ++i) _threads[i] = std::thread([this, i] { ThreadFunc(i); });
  } catch (...) {
    // Joinable threads left in the vector would terminate the process.
    stopThreads();
    throw;
  }
  // Waits for the threads to reach their first sleep. Each clears its own flag on the way there,
  // so a batch handed over earlier could lose a task.
  wait_all_done();
}

ParallelWorker::~ParallelWorker() {
  if (_threads_count > 1) stopThreads();
}

void ParallelWorker::stopThreads() {
  _stop = true;
  for (auto& thread : _threads) {
    // After a failed start the slots not reached hold no thread, and joining one would throw.
    if (!thread.joinable()) continue;
    {
      std::lock_guard<std::mutex> lock(_work_mutex);
      _done_count = 0;
      _work_cv.notify_all();
    }
    thread.join();
  }
}

void ParallelWorker::work(const std::vector<std::function<void()>>& work) {
  if (work.size() != static_cast<size_t>(_threads_count)) {
    rassert::failPlain("work.size() == _threads_count", 0x999a41c8);
  }
  if (_threads_count == 1) {
    work[0]();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(_work_mutex);
    _work = work;  // may throw: before any flag is set
    // Without the reset, the count left from the last idle round would end the wait below at once.
    _done_count = 0;
    _has_work.assign(_has_work.size(), true);
    _work_cv.notify_all();
  }
  wait_all_done();
}

void ParallelWorker::wait_all_done() {
  RASSERT(_threads_count > 1, 0x9b8f4e28);
  {
    std::unique_lock<std::mutex> lock(_work_mutex);
    _done_cv.wait(lock, [this] { return _done_count == _threads_count; });
    _work.clear();
  }

  // A thread records its failure before it counts itself idle, so the list is complete by now.
  std::lock_guard<std::mutex> lock(_errors_mutex);
  if (_errors.empty()) return;
  std::string text = "Exceptions (" + std::to_string(_errors.size()) + ") in " +
                     std::to_string(_threads_count) + " threads: ";
  for (size_t i = 0; i < _errors.size(); ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "%x", _errors[i].code);
    text += std::to_string(i) + ": 0x" + code + " '" + _errors[i].message + "' ";
  }
  _errors.clear();
  RERROR(0x8c558697, text);
}

void ParallelWorker::ThreadFunc(int index) {
  const auto own = static_cast<size_t>(index);
  for (;;) {
    if (_stop) {
      std::fputs("END\n", stdout);
      return;
    }
    {
      std::unique_lock<std::mutex> lock(_work_mutex);
      ++_done_count;
      _has_work[own] = false;
      _done_cv.notify_all();
      while (!_has_work[own]) {
        _work_cv.wait(lock);
        // A thread stopped while idle leaves here, without the END line.
        if (_stop) return;
      }
    }

    try {
      if (_work.size() != static_cast<size_t>(_threads_count)) {
        rassert::failPlain("_work.size() == (size_t) _threads_count", 0xa9e6eff8);
      }
      // Read without the work mutex: the batch was stored before this thread's flag went up and is
      // cleared only once all threads are idle again.
      _work[own]();
    } catch (const rassert::Error& e) {
      std::lock_guard<std::mutex> lock(_errors_mutex);
      _errors.push_back(e);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(_errors_mutex);
      _errors.emplace_back(0xd27a763e, std::string("std::exception: '") + e.what() + "'");
    } catch (...) {
      std::lock_guard<std::mutex> lock(_errors_mutex);
      _errors.emplace_back(0x91f326ed, "exception ...");
    }
  }
}

}  // namespace vud::utils::parallel_worker
