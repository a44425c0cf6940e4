// Test stand-ins behind the engine's factory fronts, for the tests and test
// programs only: kinds that read their results from their configuration
// files and recording kinds that keep the arguments of every call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "util/kinds.h"

namespace deze::facerec {
class Recognizer;
}  // namespace deze::facerec

namespace deze::facerec::standins {

// What the recording kinds saw: one text per creation and per call, e.g.
// "addVideoFrame(0x1234, 640, 480, 2, false, -1, -1, -1, -1, 3,
// 18446744073709551615)". Safe from any thread.
class CallLog {
 public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  // The last call whose text starts with `prefix`, or "".
  std::string last(const std::string& prefix) const;

  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  // Error objects the file kinds handed out and their receivers released.
  std::atomic<int> errors_destroyed{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

namespace detail {

inline void put(std::ostream& out, const char* text) {
  if (text)
    out << '"' << text << '"';
  else
    out << "null";
}
inline void put(std::ostream& out, std::nullptr_t) { out << "null"; }
inline void put(std::ostream& out, bool value) { out << (value ? "true" : "false"); }
template <typename T>
void put(std::ostream& out, T* pointer) {
  if (pointer)
    out << static_cast<const void*>(pointer);
  else
    out << "null";
}
template <typename R, typename... P>
void put(std::ostream& out, R (*function)(P...)) {
  if (function)
    out << reinterpret_cast<const void*>(function);
  else
    out << "null";
}
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
void put(std::ostream& out, T value) {
  out.precision(9);
  out << +value;
}

}  // namespace detail

// "op(a, b, ...)" with texts quoted, pointers as addresses and null as
// "null".
template <typename... Args>
std::string callText(const char* op, const Args&... args) {
  std::ostringstream out;
  out << op << '(';
  [[maybe_unused]] const char* separator = "";
  ((out << separator, detail::put(out, args), separator = ", "), ...);
  out << ')';
  return out.str();
}

// Installs "standin_recording" in every named front and the recording kind
// of the three nameless ones, all logging into `log`, for the guards' life.
// The recogniser's templates are named "standin_recording" and store the
// text of the call that made them; its indexes hold those texts, check as
// the engine's index does and log "reserveSearchMemory(n)". Templates and
// indexes count in `created` and `destroyed` like every recording object.
std::vector<kinds::Scoped> installRecording(std::shared_ptr<CallLog> log);

// Installs the kinds that read their results from their files:
// "standin_liveness_2d", "standin_quality", "standin_emotions" and the
// nameless face-attributes kind; their destructions count in `log` (may be
// null), and so do the 2D kind's estimates ("estimateLiveness") and the
// release of the error objects they hand out.
std::vector<kinds::Scoped> installFileKinds(std::shared_ptr<CallLog> log = nullptr);

// Installs "standin_listed_capturer", a capturer on the engine's capturer
// base. Its captures return the faces its file lists under "standin_faces"
// (per face: left eye x, y, right eye x, y, then the face rectangle's
// centre x, y, width and height), made by Capturer::makeRawSample with
// "downscale_rawsamples_to_preferred_size"; a face refused for low size is
// left out. Its manual captures make one sample of the given eyes (of the
// first two points). "standin_throw" (also through setParameter) 1 makes
// every operation throw the check error 0x5a7d0c11 "listed failure", 2 a
// std::runtime_error "listed std failure"; getType returns "standin_type".
// Every operation is logged with its arguments: "capture(640, 480)" (the
// image's size), "manualCapture(lx, ly, rx, ry)",
// "manualCapture(x, y, z)(x, y, z)...";
// `hook`, when given, runs inside every capture.
kinds::Scoped installListedCapturer(std::shared_ptr<CallLog> log,
                                    std::function<void()> hook = nullptr);

// Installs "standin_roc", a recogniser holding only a method's ROC curve:
// its file's score settings and "roc" table are read as a method reads
// them, so a bad table fails the creation with the curve's error. It
// answers the four ROC queries as a method does; every other method
// operation throws the check error kRocRefusedCode "standin_roc answers ROC
// queries only, not <operation>".
inline constexpr uint32_t kRocRefusedCode = 0x5e0d0002;
kinds::Scoped installRocRecognizer();

// What the gated recogniser's method operations do, set by the test. Every
// method operation first counts its entry under its name, then waits while
// its name is held, then throws the chosen error. Safe from any thread.
class GateControl {
 public:
  enum class Throw { nothing, check, standard, boost_only, integer };

  void hold(const std::string& op);
  void release(const std::string& op);
  // Returns once `op` has been entered `count` times in all.
  void awaitEntered(const std::string& op, int count) const;
  int entered(const std::string& op) const;
  // The method operation's opening, as described above.
  void enter(const std::string& op);

  std::atomic<Throw> to_throw{Throw::nothing};
  // The most matching method operations seen running at once.
  std::atomic<int> max_matching{0};
  std::atomic<int> matching{0};
  // What getMethodName returns; set before the recogniser is shared.
  std::string method_name = "Method_9.1000";
  // What the last search received as its query count.
  std::atomic<uint64_t> last_queries_count{0};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<std::string> held_;
  std::map<std::string, int> entered_;
};

// The text a Throw::boost_only error converts to, before the wrap ending.
std::string gateBoostText();

// A recogniser over `control`, with the given enable flags. Its templates
// and indexes are bare engine objects; its ROC queries and verifications
// answer (0.25, 0.5, 0.75, 1).
std::unique_ptr<Recognizer> makeGatedRecognizer(std::shared_ptr<GateControl> control,
                                                bool processing, bool matching);

// The test's hand on the "standin_scripted" video workers: a worker that
// tracks nothing itself and delivers, through the public worker's queue and
// callbacker thread, exactly the tracking and lost reports the test scripts,
// so the client's callbacks receive them as from a real worker. Frames are
// logged like the recording kind's ("addVideoFrame(...)") and get the ids
// the test chose, then ids counting on. Safe from any thread.
class VideoWorkerScript {
 public:
  // One face of a tracking report.
  struct Face {
    int track_id = 0;
    float quality = 0;
    // For the nodes that judge shots: angles, the box in the frame (the
    // sample's default box while width is 0), the weak flag and the
    // engine's verdicts (0 passed, 1 failed, 2 not computed).
    float yaw = 0;
    float pitch = 0;
    float roll = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool weak = false;
    int32_t detector_confirmed = 0;
    int32_t good_light_and_blur = 0;
  };

  explicit VideoWorkerScript(std::shared_ptr<CallLog> log = std::make_shared<CallLog>());

  // The ids the next frames get, in order; afterwards each frame gets the
  // largest id handed out so far plus one (the first frame 0).
  void returnFrameIds(std::vector<int> ids);
  // Queues a tracking report on the newest live worker; false without one.
  bool track(int stream_id, int frame_id, const std::vector<Face>& faces);
  // Queues a lost report of `track_id` whose frame is `last_frame_id`; its
  // best sample belongs to the track and has `best_quality`; without
  // `withBestSample` it has none, as for a track that was never good.
  bool lose(int stream_id, int last_frame_id, int track_id, float best_quality = 0.5f,
            bool withBestSample = true);
  // Queues a failure in the newest live worker's threads, as a failing
  // stage of its conveyor does; false without one.
  bool fail(uint32_t code, const std::string& message);
  int liveWorkers() const;
  // The largest frame id handed out so far; -1 before the first frame.
  int newestFrameId() const;

  const std::shared_ptr<CallLog> log;

  // Used by the workers.
  class Worker;
  void attach(Worker* worker);
  void detach(Worker* worker);
  int nextFrameId();

 private:
  mutable std::mutex mutex_;
  std::vector<Worker*> workers_;
  std::vector<int> frame_ids_;
  int next_frame_id_ = 0;
};

// Installs "standin_scripted" over `script` for the guard's life; its
// creations are logged as the recording kind's ("create VideoWorker(...)").
kinds::Scoped installScriptedVideoWorker(std::shared_ptr<VideoWorkerScript> script);

}  // namespace deze::facerec::standins
