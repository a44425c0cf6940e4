// Name lookups that never hold their caller: the system's resolver runs on a
// thread of its own, which the caller leaves behind once the lookup's time
// is up or it gives the lookup up; that thread ends on its own when the
// resolver returns.
//
//   NameLookup found = lookUpName("broker.site", std::chrono::seconds(10),
//                                 [&] { return stopping.load(); });
//   if (!found.found()) log(found.why);
//
// Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vud::utils {

struct NameLookup {
  enum class Outcome { kFound, kNotFound, kFailed, kTimedOut, kAbandoned };

  Outcome outcome = Outcome::kFailed;
  // Numeric addresses ("127.0.0.1", "::1") in the resolver's order of
  // preference, each once.
  std::vector<std::string> addresses;
  // Why none was found, naming the host; empty when found.
  std::string why;

  bool found() const { return outcome == Outcome::kFound; }
};

// The addresses of `host`, a name or a numeric address (an IPv6 one also in
// brackets, "[::1]"). A numeric host is answered at once on the calling
// thread; a name gets at most `limit`, and `abandon` (null: never) is asked
// every `turn` while it waits.
NameLookup lookUpName(const std::string& host, std::chrono::milliseconds limit,
                      const std::function<bool()>& abandon,
                      std::chrono::milliseconds turn = std::chrono::milliseconds(50));

// Whether `host` is a numeric address (brackets allowed around IPv6).
bool isNumericHost(const std::string& host);

}  // namespace vud::utils
