#include "video_worker_harness.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>
#include <tuple>
#include <utility>

#include <opencv2/core.hpp>

#include "api/struct_storage.h"
#include "raw_sample_test_access.h"

namespace deze::facerec::vw_testing {

std::atomic<int> CountedTemplate::live{0};

namespace {

using F = deze::StructStorageFields;

const StructStorage& storageOf(const void* data) {
  return *static_cast<const StructStorage*>(static_cast<const apiObject*>(data));
}

template <typename T>
std::vector<T> arrayAt(const StructStorage& s, int slot, int64_t count) {
  const auto* values = static_cast<const T*>(s.getPointer(slot));
  if (!values || count <= 0) return {};
  return std::vector<T>(values, values + count);
}

void readInts(const StructStorage& s, Delivery& d, std::initializer_list<int> slots,
              int64_t count) {
  for (const int slot : slots) {
    if (!s.getPointer(slot)) continue;
    const auto values = arrayAt<int32_t>(s, slot, count);
    d.ints[slot].assign(values.begin(), values.end());
  }
}

void readFloats(const StructStorage& s, Delivery& d, std::initializer_list<int> slots,
                int64_t count) {
  for (const int slot : slots)
    if (s.getPointer(slot)) d.floats[slot] = arrayAt<float>(s, slot, count);
}

void readSample(const void* object, Delivery& d) {
  if (!object) return;
  const auto& sample = *static_cast<const RawSample*>(static_cast<const RawSampleImpl*>(object));
  d.sample_ids.push_back(sample.getID());
  d.sample_frame_ids.push_back(sample.getFrameID());
}

// The sample objects and the template object of a payload.
std::vector<const void*> samplesOf(Kind kind, const StructStorage& s) {
  if (kind == Kind::sti_person_outdated) return {};
  if (kind != Kind::tracking) return {s.getPointer(F::samples)};
  std::vector<const void*> out;
  for (const void* p : arrayAt<const void*>(s, F::samples, s.getInt64(F::samples_count)))
    out.push_back(p);
  return out;
}

const void* templateOf(Kind kind, const StructStorage& s) {
  return kind == Kind::tracking || kind == Kind::sti_person_outdated
             ? nullptr
             : s.getPointer(F::face_template);
}

void deliverTo(Harness& harness, Kind kind, void* err_stream, const void* data,
               std::vector<std::tuple<int, void* const*, void* const*>> lists) {
  Delivery delivery = readPayload(kind, data);
  destroyObjects(kind, data);
  auto& errors = *static_cast<deze::stl_wraps::WrapOStream*>(err_stream);
  for (const auto& [count, functions, users] : lists) {
    delivery.counts.push_back(count);
    delivery.users.emplace_back(users, users + count);
  }
  for (const auto& [count, functions, users] : lists) {
    for (int i = 0; i < count; ++i) {
      try {
        reinterpret_cast<Subscriber>(functions[i])(delivery, users[i], errors);
      } catch (const std::exception& e) {
        errors.write(e.what(), std::strlen(e.what()));
      }
    }
  }
  // Seen once its subscribers have run.
  harness.add(std::move(delivery));
}

void trackingEntry(void* err, void* this_vw, const void* data, int count, void* const* f,
                   void* const* u, int u_count, void* const* u_f, void* const* u_u) {
  deliverTo(*static_cast<Harness*>(this_vw), Kind::tracking, err, data,
            {{count, f, u}, {u_count, u_f, u_u}});
}
void templateCreatedEntry(void* err, void* this_vw, const void* data, int count, void* const* f,
                          void* const* u, int u_count, void* const* u_f, void* const* u_u) {
  deliverTo(*static_cast<Harness*>(this_vw), Kind::template_created, err, data,
            {{count, f, u}, {u_count, u_f, u_u}});
}
void matchFoundEntry(void* err, void* this_vw, const void* data, int count, void* const* f,
                     void* const* u, int ext_count, void* const* ext_f, void* const* ext_u,
                     int u_count, void* const* u_f, void* const* u_u) {
  deliverTo(*static_cast<Harness*>(this_vw), Kind::match_found, err, data,
            {{count, f, u}, {ext_count, ext_f, ext_u}, {u_count, u_f, u_u}});
}
void trackingLostEntry(void* err, void* this_vw, const void* data, int count, void* const* f,
                       void* const* u, int u_count, void* const* u_f, void* const* u_u) {
  deliverTo(*static_cast<Harness*>(this_vw), Kind::tracking_lost, err, data,
            {{count, f, u}, {u_count, u_f, u_u}});
}
void stiPersonOutdatedEntry(void* err, void* this_vw, const void* data, int u_count,
                            void* const* u_f, void* const* u_u) {
  deliverTo(*static_cast<Harness*>(this_vw), Kind::sti_person_outdated, err, data,
            {{u_count, u_f, u_u}});
}

}  // namespace

double Delivery::real(int slot) const {
  double value = 0;
  std::memcpy(&value, &slots[slot], sizeof value);
  return value;
}

Delivery readPayload(Kind kind, const void* storage) {
  const StructStorage& s = storageOf(storage);
  Delivery d;
  d.kind = kind;
  for (int i = 0; i < F::max_fields_count; ++i) d.slots[i] = s.getInt64(i);
  for (const void* sample : samplesOf(kind, s)) {
    readSample(sample, d);
    if (sample) d.objects.push_back(sample);
  }
  if (const void* templ = templateOf(kind, s)) {
    const auto* object = static_cast<const TemplateImpl*>(templ);
    if (const auto* counted = dynamic_cast<const CountedTemplate*>(object)) {
      d.template_id = counted->id;
    } else if (const auto* engine = dynamic_cast<const Template*>(object)) {
      // A recogniser's template: its saved record.
      std::ostringstream bytes;
      deze::stl_wraps::WrapOStreamImpl stream(bytes);
      apiException* e = nullptr;
      engine->save(stream, &e);
      if (e) apiObject_destructor(e);
      else d.template_record = bytes.str();
    }
    d.objects.push_back(templ);
  }
  if (kind == Kind::tracking) {
    const int64_t n = s.getInt64(F::samples_count);
    readInts(
        s, d,
        {F::samples_weak, F::samples_good_light_and_blur, F::samples_good_angles,
         F::samples_detector_confirmed, F::samples_depth_liveness_confirmed,
         F::samples_good_face_size, F::samples_age_gender_set, F::samples_gender, F::samples_age,
         F::samples_emotions_set, F::samples_emotions_count, F::samples_ir_liveness_confirmed,
         F::samples_active_liveness_check, F::samples_active_liveness_status},
        n);
    readFloats(s, d,
               {F::samples_quality, F::samples_age_years, F::samples_active_liveness_progress}, n);
    int64_t entries = 0;
    for (const int64_t count : d.ints[F::samples_emotions_count]) entries += count;
    if (d.ints[F::samples_emotions_count].empty()) d.ints.erase(F::samples_emotions_count);
    readFloats(s, d, {F::samples_emotions_confidence}, entries);
    readInts(s, d, {F::samples_emotions_emotion}, entries);
  }
  if (kind == Kind::match_found) {
    const int64_t k = s.getInt64(F::search_results_count);
    for (const int slot : {F::search_results_person_id, F::search_results_element_id}) {
      const auto ids = arrayAt<uint64_t>(s, slot, k);
      for (const uint64_t id : ids) d.ints[slot].push_back(static_cast<int64_t>(id));
    }
    readFloats(s, d,
               {F::search_results_distance, F::search_results_fa_r, F::search_results_fr_r,
                F::search_results_score},
               k);
  }
  return d;
}

void destroyObjects(Kind kind, const void* storage) { destroyObjects(readPayload(kind, storage)); }

void destroyObjects(const Delivery& read) {
  // Samples and templates alike are engine objects.
  for (const void* object : read.objects) delete static_cast<const apiObject*>(object);
}

const void* recordAt(const Delivery& poll_record, int slot) {
  const void* record = nullptr;
  std::memcpy(&record, &poll_record.slots[slot], sizeof record);
  return record;
}

void* subscriber(Subscriber function) { return reinterpret_cast<void*>(function); }

void writeTextSubscriber(const Delivery&, void* text, deze::stl_wraps::WrapOStream& errors) {
  const auto& message = *static_cast<const std::string*>(text);
  errors.write(message.data(), message.size());
}

void countingSubscriber(const Delivery&, void* counter, deze::stl_wraps::WrapOStream&) {
  ++*static_cast<std::atomic<int>*>(counter);
}

void functionSubscriber(const Delivery& delivery, void* function, deze::stl_wraps::WrapOStream&) {
  (*static_cast<std::function<void(const Delivery&)>*>(function))(delivery);
}

// ---- Harness

VideoWorker::Params Harness::params() const {
  VideoWorker::Params p;
  p.tracking_callback = &trackingEntry;
  p.template_created_callback = &templateCreatedEntry;
  p.match_found_callback = &matchFoundEntry;
  p.tracking_lost_callback = &trackingLostEntry;
  p.sti_person_outdated_callback = &stiPersonOutdatedEntry;
  return p;
}

void Harness::add(Delivery delivery) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[delivery.kind];
    if (keep) deliveries_.push_back(std::move(delivery));
  }
  seen_.notify_all();
}

std::vector<Delivery> Harness::deliveries() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_;
}

std::vector<Delivery> Harness::deliveries(Kind kind) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Delivery> out;
  for (const auto& d : deliveries_)
    if (d.kind == kind) out.push_back(d);
  return out;
}

bool Harness::waitFor(Kind kind, size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return seen_.wait_for(lock, std::chrono::minutes(1), [&] {
    const auto it = counts_.find(kind);
    return it != counts_.end() && it->second >= count;
  });
}

size_t Harness::seen(Kind kind) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

// ---- FakeWorker

FakeWorker::FakeWorker(const Params& params)
    : VideoWorker(params.tracking_callback, params.template_created_callback,
                  params.match_found_callback, params.tracking_lost_callback,
                  params.sti_person_outdated_callback) {}

FakeWorker::~FakeWorker() {
  stopCallbacker();
  if (on_teardown) on_teardown();
}

std::vector<std::string> FakeWorker::calls() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeWorker::note(std::string call) const {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  if (fault) fault();
}

std::string FakeWorker::getMethodName() const {
  note("getMethodName");
  return "fake method";
}

int FakeWorker::getStreamsCount() const {
  note("getStreamsCount");
  return 3;
}

int FakeWorker::getTrackingConveyorSize(int stream_id) const {
  note("getTrackingConveyorSize " + std::to_string(stream_id));
  return 4;
}

void FakeWorker::setDatabase(int, int elements_count, const uint64_t*, const uint64_t*,
                             const TemplateImpl* const* templates, const float*) {
  note("setDatabase " + std::to_string(elements_count));
  database.assign(templates, templates + (templates ? elements_count : 0));
}

void FakeWorker::setParameter(const std::string& name, double value) {
  note("setParameter '" + name + "' " + std::to_string(value));
}

int FakeWorker::addVideoFrame(const std::shared_ptr<imaget::ImageT>& frame, int stream_id,
                              uint64_t timestamp_microsec) {
  note("addVideoFrame " + std::to_string(stream_id) + " " + std::to_string(timestamp_microsec));
  image = frame;
  return 17;
}

void FakeWorker::addDepthFrame(const deze::DepthMapRaw& depth_map, int stream_id,
                               uint64_t timestamp_microsec) {
  note("addDepthFrame " + std::to_string(stream_id) + " " + std::to_string(timestamp_microsec));
  depth = depth_map;
}

void FakeWorker::addIRFrame(const deze::IRFrameRaw& ir_frame, int stream_id,
                            uint64_t timestamp_microsec) {
  note("addIRFrame " + std::to_string(stream_id) + " " + std::to_string(timestamp_microsec));
  ir = ir_frame;
}

void* FakeWorker::poolTrackResults(int) { return nullptr; }

int FakeWorker::resetStream(int stream_id) {
  note("resetStream " + std::to_string(stream_id));
  clearStreamCallbacks(stream_id, reset_threshold);
  return reset_threshold;
}

void FakeWorker::resetTrackerOnStream(int stream_id) {
  note("resetTrackerOnStream " + std::to_string(stream_id));
}

TemplateImpl* FakeWorker::cloneTemplate(const TemplateImpl& templ) const {
  if (fault) fault();
  return new CountedTemplate(static_cast<const CountedTemplate&>(templ).id);
}

void FakeWorker::toggleSomething(int stream_id, int code) {
  note("toggleSomething " + std::to_string(stream_id) + " " + std::to_string(code));
}

RawSample sampleOf(int track_id, int frame_id) {
  RawSample sample;
  RawSampleTestAccess::id(sample) = track_id;
  RawSampleTestAccess::frameId(sample) = frame_id;
  RawSampleTestAccess::image(sample) =
      imaget::ImageT::makeFromMat(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)), false, false);
  return sample;
}

VideoWorker::TrackingCallbackSampleData faceOf(int track_id, int frame_id) {
  VideoWorker::TrackingCallbackSampleData face;
  face.sample = sampleOf(track_id, frame_id);
  return face;
}

}  // namespace deze::facerec::vw_testing
