// The video worker's public object under test: five static entries that
// read every payload through the engine's StructStorage getters into plain
// copies, call the subscribers in the lists they get and free the objects
// they receive; a template kind whose live objects are counted; and a small
// implementation whose operations do nothing but note what they saw, from
// whose results tests queue deliveries on threads of their own. Included as
// "video_worker_harness.h".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/template.h"
#include "deze/stl_wraps.h"
#include "image/image_t.h"
#include "video_worker/video_worker.h"

namespace deze::facerec::vw_testing {

enum class Kind { tracking, template_created, match_found, tracking_lost, sti_person_outdated };

// A template of the tests' own; `live` counts the objects that exist.
class CountedTemplate : public TemplateImpl {
 public:
  explicit CountedTemplate(int id) : id(id) { ++live; }
  CountedTemplate(const CountedTemplate&) = delete;
  CountedTemplate& operator=(const CountedTemplate&) = delete;
  ~CountedTemplate() override { --live; }

  const int id;
  static std::atomic<int> live;
};

// A payload as a client reads it, with the objects it names read out.
struct Delivery {
  Kind kind = Kind::tracking;
  // Every slot read as a signed 64-bit integer.
  std::array<int64_t, deze::StructStorageFields::max_fields_count> slots{};
  // The arrays behind the non-null pointer slots, in their element width
  // (32-bit integers widened, 64-bit ids as their bits).
  std::map<int, std::vector<int64_t>> ints;
  std::map<int, std::vector<float>> floats;
  // Track and frame ids of the sample objects (slot 3), in order.
  std::vector<int> sample_ids;
  std::vector<int> sample_frame_ids;
  // The template object's id (slot 7); -1 for none.
  int template_id = -1;
  // The saved record of a recogniser's template (not a CountedTemplate).
  std::string template_record;
  // The sample objects and the template object, as handed out.
  std::vector<const void*> objects;
  // Per subscriber list: its count and user data.
  std::vector<int> counts;
  std::vector<std::vector<void*>> users;

  bool isNull(int slot) const { return slots[slot] == 0; }
  double real(int slot) const;
};

// Reads a payload or a polled record; the objects stay the caller's.
Delivery readPayload(Kind kind, const void* storage);
// Frees the sample and template objects a payload names.
void destroyObjects(Kind kind, const void* storage);
void destroyObjects(const Delivery& read);
// The record a pointer slot of a poll record names.
const void* recordAt(const Delivery& poll_record, int slot);

// A subscriber: what the harness's static entries call, with the
// delivery, the subscription's user data and the error stream.
using Subscriber = void (*)(const Delivery& delivery, void* user_data,
                            deze::stl_wraps::WrapOStream& errors);
void* subscriber(Subscriber function);
// Writes the text its user data points to (a std::string) into the error
// stream.
void writeTextSubscriber(const Delivery&, void* text, deze::stl_wraps::WrapOStream& errors);
// Counts in its user data (a std::atomic<int>).
void countingSubscriber(const Delivery&, void* counter, deze::stl_wraps::WrapOStream&);
// Calls its user data (a std::function<void(const Delivery&)>).
void functionSubscriber(const Delivery& delivery, void* function, deze::stl_wraps::WrapOStream&);

// The client side: `this_vw` of the worker, and the static entries' log.
class Harness {
 public:
  VideoWorker::Params params() const;
  // The deliveries the static entries saw, in order; all kinds.
  std::vector<Delivery> deliveries() const;
  std::vector<Delivery> deliveries(Kind kind) const;
  // Waits until `count` deliveries of the kind have been seen; false after
  // a minute.
  bool waitFor(Kind kind, size_t count) const;
  // How many deliveries of the kind have been seen.
  size_t seen(Kind kind) const;
  // Whether the static entries keep copies (the benchmarks only count).
  bool keep = true;

  void add(Delivery delivery);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable seen_;
  std::vector<Delivery> deliveries_;
  std::map<Kind, size_t> counts_;
};

// A worker whose implementation does nothing: every operation notes its
// call, first runs `fault` when set, and answers with a default.
class FakeWorker : public VideoWorker {
 public:
  explicit FakeWorker(const Params& params);
  // Stops the callbacker first, as a real implementation's teardown does,
  // then runs `on_teardown`.
  ~FakeWorker() override;

  using VideoWorker::addDepthFrame;
  using VideoWorker::addIRFrame;
  using VideoWorker::addVideoFrame;
  using VideoWorker::cloneTemplate;
  using VideoWorker::getMethodName;
  using VideoWorker::getStreamsCount;
  using VideoWorker::getTrackingConveyorSize;
  using VideoWorker::poolTrackResults;
  using VideoWorker::resetStream;
  using VideoWorker::resetTrackerOnStream;
  using VideoWorker::setDatabase;
  using VideoWorker::setParameter;
  using VideoWorker::toggleSomething;

  std::vector<std::string> calls() const;

  std::function<void()> fault;
  std::function<void()> on_teardown;
  // resetStream drops the stream's deliveries below this frame id.
  int reset_threshold = 0;
  // What the frame operations received.
  std::shared_ptr<imaget::ImageT> image;
  deze::DepthMapRaw depth;
  deze::IRFrameRaw ir;
  std::vector<const TemplateImpl*> database;

 protected:
  std::string getMethodName() const override;
  int getStreamsCount() const override;
  int getTrackingConveyorSize(int stream_id) const override;
  void setDatabase(int acceleration, int elements_count, const uint64_t* element_ids,
                   const uint64_t* person_ids, const TemplateImpl* const* templates,
                   const float* distance_thresholds) override;
  void setParameter(const std::string& name, double value) override;
  int addVideoFrame(const std::shared_ptr<imaget::ImageT>& image, int stream_id,
                    uint64_t timestamp_microsec) override;
  void addDepthFrame(const deze::DepthMapRaw& depth_map, int stream_id,
                     uint64_t timestamp_microsec) override;
  void addIRFrame(const deze::IRFrameRaw& ir_frame, int stream_id,
                  uint64_t timestamp_microsec) override;
  void* poolTrackResults(int timeout) override;
  int resetStream(int stream_id) override;
  void resetTrackerOnStream(int stream_id) override;
  // A CountedTemplate of the same id.
  TemplateImpl* cloneTemplate(const TemplateImpl& templ) const override;
  void toggleSomething(int stream_id, int code) override;

 private:
  void note(std::string call) const;

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

// Opened once by one thread; waiting gives up (false) after a minute.
class Latch {
 public:
  void open() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A face sample with a small image of its own, of track `track_id` at
// frame `frame_id`.
RawSample sampleOf(int track_id, int frame_id);
// One tracked face of that sample.
VideoWorker::TrackingCallbackSampleData faceOf(int track_id, int frame_id);

}  // namespace deze::facerec::vw_testing
