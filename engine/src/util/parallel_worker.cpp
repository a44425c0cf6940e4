#include "util/parallel_worker.h"

#include <chrono>
#include <exception>
#include <sstream>
#include <utility>

namespace deze::facerec::util {

namespace rassert = vud::utils::rassert;

ParallelWorker::ParallelWorker(int32_t threads_count)
    : _threads_count(threads_count),
      _threads(threads_count),
      _work_given(threads_count),
      _exited(threads_count) {
  RASSERT(_threads_count > 0, 0x9127a5c4);
  if (_threads_count == 1) return;
  _stop = false;
  _done_count = 0;
  int32_t started = 0;
  try {
    for (; started < _threads_count; ++started) {
      _work_given[started] = false;
      _threads[started] = std::thread(&ParallelWorker::thread_loop, this, started);
    }
  } catch (...) {
    // The running threads use this object: they must be gone before the
    // error leaves the half-made pool.
    stop_threads(started);
    throw;
  }
  wait_all_done();
}

ParallelWorker::~ParallelWorker() {
  if (_threads_count > 1) stop_threads(_threads_count);
}

void ParallelWorker::stop_threads(int32_t started) {
  _stop = true;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _work_cv.notify_all();
  }
  for (int32_t i = 0; i < started; ++i) {
    if (!_threads[i].joinable()) continue;
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_exited[i]) {
      if (_done_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return _exited[i]; }))
        break;
      // A thread may have checked the stop flag just before it was set and
      // then gone to sleep: wake it again.
      _done_count = 0;
      _work_cv.notify_all();
    }
    lock.unlock();
    _threads[i].join();
  }
}

void ParallelWorker::thread_loop(int32_t i) {
  while (!_stop) {
    {
      std::unique_lock<std::mutex> lock(_mutex);
      ++_done_count;
      _work_given[i] = false;
      _done_cv.notify_all();
      while (!_work_given[i]) {
        if (_stop) {
          _exited[i] = true;
          _done_cv.notify_all();
          return;
        }
        _work_cv.wait(lock);
      }
    }
    try {
      if (_work == nullptr || _work->size() != static_cast<size_t>(_threads_count))
        rassert::failPlain("_work.size() == (size_t) _threads_count", 0xa9e6eff8);
      (*_work)[i]();
    } catch (const rassert::Error& e) {
      record(e);
    } catch (const std::exception& e) {
      record(rassert::Error(0xd27a763e, std::string("std::exception: '") + e.what() + "'"));
    } catch (...) {
      record(rassert::Error(0x91f326ed, "exception ..."));
    }
  }
  std::lock_guard<std::mutex> lock(_mutex);
  _exited[i] = true;
  _done_cv.notify_all();
}

void ParallelWorker::record(rassert::Error error) {
  std::lock_guard<std::mutex> lock(_errors_mutex);
  _errors.push_back(std::move(error));
}

void ParallelWorker::work(const std::vector<std::function<void()>>& work) {
  if (work.size() != static_cast<size_t>(_threads_count))
    rassert::failPlain("work.size() == _threads_count", 0x999a41c8);
  if (_threads_count == 1) {
    work[0]();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _done_count = 0;
    for (int32_t i = 0; i < _threads_count; ++i) _work_given[i] = true;
    _work = &work;
    _work_cv.notify_all();
  }
  wait_all_done();
}

void ParallelWorker::wait_all_done() {
  RASSERT(_threads_count > 1, 0x9b8f4e28);
  {
    std::unique_lock<std::mutex> lock(_mutex);
    _done_cv.wait(lock, [&] { return _done_count == _threads_count; });
    _work = nullptr;
  }
  std::lock_guard<std::mutex> lock(_errors_mutex);
  if (_errors.empty()) return;
  std::ostringstream text;
  text << "Exceptions (" << _errors.size() << ") in " << _threads_count << " threads: ";
  for (size_t k = 0; k < _errors.size(); ++k)
    text << k << ": 0x" << std::hex << _errors[k].code << std::dec << " '" << _errors[k].message
         << "' ";
  _errors.clear();
  RERROR(0x8c558697, text.str());
}

}  // namespace deze::facerec::util
