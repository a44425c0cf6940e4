// Whether a network stream's server answers at all, asked before the capture
// library opens it.
//
// The library opens FFmpeg streams one at a time under a lock of its own, so
// an open that waits on a server that accepts and never answers (or froze)
// holds up every other camera's open for as long as its time-out. The probe
// asks on a socket of its own, outside that lock, and the open goes ahead
// only when an answer came.
#pragma once

#include <atomic>
#include <string>

// The kinds of stream the probe can ask: "rtsp" (an OPTIONS request) and
// "http" (a HEAD request). Any answer counts: what it says is the capture
// library's business. Streams of other kinds answer "unknown".
enum class StreamProbeResult { Answered, Silent, Unreachable, Unknown };

// Connects to the stream's host (DNS included), asks, and waits at most
// `timeout_ms` in all for the first byte of an answer. Credentials in the URL
// are never sent. `why` gets the reason of a Silent or Unreachable result,
// naming the host. Once `interrupted` (may be null) is set the probe returns
// within a few tens of milliseconds, Unreachable with "interrupted"; a name
// lookup that does not return is left to finish on its own thread.
StreamProbeResult probeStream(const std::string& url, int timeout_ms, std::string& why,
                              const std::atomic<bool>* interrupted = nullptr);
