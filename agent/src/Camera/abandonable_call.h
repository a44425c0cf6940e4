// A blocking call that its caller can leave: a name lookup or a capture
// library's open or teardown, which no callback of ours can cut short, run
// on a thread of its own while the caller waits for it, for its limit, or
// for its interrupt flag, whichever comes first. A call left behind finishes
// on its own thread, which owns what the call captured.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace camera_abandonable {

// At most this many calls left behind run at once in the process; beyond
// it a new call is refused (runAbandonable returns Refused) rather than
// add a thread for each try of a camera whose peer never answers.
inline constexpr int kMaxLeftBehind = 32;
// How often a waiting caller looks at its interrupt flag.
inline constexpr std::chrono::milliseconds kInterruptPoll{20};

enum class Outcome { Finished, TimedOut, Interrupted, Refused };

// Runs `call` on a new thread and waits until it returns, `limit` has passed
// (zero or less: no limit) or `*interrupted` (may be null) is set. `call`
// must capture nothing of the caller's stack by reference: it may run on
// after the caller has gone.
Outcome runAbandonable(std::function<void()> call, std::chrono::milliseconds limit,
                       const std::atomic<bool>* interrupted);

// Calls left behind that still run.
int leftBehind();

}  // namespace camera_abandonable
