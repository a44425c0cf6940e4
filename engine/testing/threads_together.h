// Runs one piece of work on several threads released at the same moment,
// for the tests of objects that threads share.
#pragma once

#include <functional>
#include <future>
#include <vector>

namespace engine_testing {

// What `work(t)` returned on each thread t of `threads`, which all start
// once every one of them is made.
inline std::vector<int> runTogether(int threads, const std::function<int(int)>& work) {
  std::promise<void> go;
  const std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<int>> results;
  for (int t = 0; t < threads; ++t)
    results.push_back(std::async(std::launch::async, [&, t] {
      start.wait();
      return work(t);
    }));
  go.set_value();
  std::vector<int> out;
  for (std::future<int>& result : results) out.push_back(result.get());
  return out;
}

}  // namespace engine_testing
