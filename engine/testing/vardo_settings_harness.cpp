#include "vardo_settings_harness.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "quality/face_quality_model.h"
#include "standins/standins.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vw_testing {

namespace {

// A detector that finds nothing; the settings pass only keeps it.
class EmptyDetector : public vud::detector::FaceDetector {
 public:
  std::vector<Object> detect(const imaget::ImageT::Ptr& /*image*/, DetectParams /*params*/,
                             const cv::Mat_<unsigned char>& /*mask*/) override {
    return {};
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  // A missing file throws, while an empty one gives an empty string.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Two pairs come out as "[a=1, b=0.5]". No pairs and null lists give "[]", but a count of 0 with
// either list present gets its own text, so a test can tell the two apart.
std::string pairsText(const OverridePairs& pairs) {
  if (pairs.count == 0 && (pairs.names || pairs.values)) return "[no pairs, lists given]";
  std::ostringstream text;
  text.precision(9);
  text << '[';
  // A null list ends the loop at once, so a positive count without both lists also prints "[]" and
  // nothing is dereferenced.
  for (int i = 0; i < pairs.count && pairs.names && pairs.values; ++i)
    text << (i ? ", " : "") << pairs.names[i] << '=' << pairs.values[i];
  text << ']';
  return text.str();
}

// ---- RecordingMakers

namespace {
// `op("<path>", [pairs])`.
std::string withPairs(const char* op, const std::string& path, const OverridePairs& pairs) {
  return std::string(op) + "(\"" + path + "\", " + pairsText(pairs) + ")";
}
}  // namespace

RecordingMakers::RecordingMakers(std::string sdk_path) : sdk_path_(std::move(sdk_path)) {}

// The call is logged before the failure check, so the request that throws is still the last line
// of the log. fail_on is a prefix: "recognizer" fails each recognizer call, a longer text only
// those whose arguments begin the same way, and an empty one none.
void RecordingMakers::note(std::string call) {
  log.push_back(call);
  if (!fail_on.empty() && call.compare(0, fail_on.size(), fail_on) == 0)
    throw vud::utils::rassert::Error(kFailureCode, "recorded failure");
}

// Makes the log independent of where the SDK lies. With sdk_path_ "/opt/sdk/", the path
// "/opt/sdk/conf/a.xml" is logged as "<sdk>/conf/a.xml"; a path that does not start with it stays
// whole.
std::string RecordingMakers::path(const std::string& full) const {
  if (!sdk_path_.empty() && full.compare(0, sdk_path_.size(), sdk_path_) == 0)
    return "<sdk>/" + full.substr(sdk_path_.size());
  return full;
}

std::vector<std::string> RecordingMakers::operations() const {
  std::vector<std::string> out;
  // Cuts each line before its first parenthesis, leaving the bare operation names in call order.
  for (const std::string& call : log) out.push_back(call.substr(0, call.find('(')));
  return out;
}

std::shared_ptr<AgeGenderEstimator> RecordingMakers::ageGenderEstimator(const std::string& p) {
  note(standins::callText("ageGenderEstimator", path(p).c_str()));
  return nullptr;
}

std::shared_ptr<EmotionsEstimator> RecordingMakers::emotionsEstimator(const std::string& p) {
  note(standins::callText("emotionsEstimator", path(p).c_str()));
  return nullptr;
}

std::shared_ptr<Recognizer> RecordingMakers::recognizer(const std::string& ini_file,
                                                        const OverridePairs& overrides,
                                                        const Recognizer::Flags& flags) {
  std::ostringstream call;
  // The ini file is logged exactly as received, without the shortening by path() that the other
  // makers apply.
  call << "recognizer(\"" << ini_file << "\", " << pairsText(overrides)
       << ", processing=" << flags.processing << ", matching=" << flags.matching
       << ", third=" << flags.third
       << ", less_memory=" << flags.processing_less_memory_consumption << ')';
  note(call.str());
  auto control = std::make_shared<standins::GateControl>();
  // Names are handed out in order of creation; once the list is used up, a recognizer keeps the
  // control's default name. The counter moves only after note() has returned, so a recorded
  // failure does not use up a name.
  if (recognizers_made_ < method_names.size()) control->method_name = method_names[recognizers_made_];
  ++recognizers_made_;
  return standins::makeGatedRecognizer(control, flags.processing, flags.matching);
}

std::shared_ptr<Liveness2DEstimatorImpl> RecordingMakers::liveness2DEstimator(
    const std::string& p, const OverridePairs& overrides) {
  note(withPairs("liveness2DEstimator", path(p), overrides));
  return nullptr;
}

std::shared_ptr<DepthLivenessEstimatorImpl> RecordingMakers::depthLivenessEstimator(
    const std::string& p, const OverridePairs& overrides) {
  note(withPairs("depthLivenessEstimator", path(p), overrides));
  return nullptr;
}

std::shared_ptr<IRLivenessEstimatorImpl> RecordingMakers::irLivenessEstimator(
    const std::string& p, const OverridePairs& overrides) {
  note(withPairs("irLivenessEstimator", path(p), overrides));
  return nullptr;
}

std::shared_ptr<vud::FaceQualityModel> RecordingMakers::faceQualityModel(std::ifstream& file) {
  // Only the state of the stream is recorded. Nothing is read from it, and the model returned is a
  // default-constructed one.
  note(standins::callText("faceQualityModel", file.is_open() && file.good()));
  return std::make_shared<vud::FaceQualityModel>();
}

std::shared_ptr<vud::fdatracker::FDATrackerWithState> RecordingMakers::fdaTracker(
    const OverriddenConfig& config, const std::string& sdk_path, bool allow_singleface_rerun) {
  note(standins::callText("fdaTracker", &config, path(sdk_path).c_str(), allow_singleface_rerun));
  // Runs after note(), so a recorded failure skips it. The config is passed by reference and the
  // callback should copy whatever it wants to keep.
  if (on_fda_config) on_fda_config(config);
  return nullptr;
}

std::shared_ptr<vud::fitter::IFitter> RecordingMakers::cnnFitter(int fitter_id,
                                                                 const std::string& p,
                                                                 bool use_mobile_gpu,
                                                                 bool load_flag) {
  note(standins::callText("cnnFitter", fitter_id, path(p).c_str(), use_mobile_gpu, load_flag));
  return nullptr;
}

std::shared_ptr<vud::fitter::IFitter> RecordingMakers::esrFitter(const std::string& p) {
  note(standins::callText("esrFitter", path(p).c_str()));
  return nullptr;
}

std::shared_ptr<vud::fitter::IFitter> RecordingMakers::lbfFitter(const std::string& p) {
  note(standins::callText("lbfFitter", path(p).c_str()));
  return nullptr;
}

DetectorShare RecordingMakers::lbfDetector(const std::string& p) {
  note(standins::callText("lbfDetector", path(p).c_str()));
  // The unloaded case still returns a non-null owner, with only the detector pointer null, so
  // callers can be tested on telling the two apart. In the loaded case the raw pointer is valid
  // for as long as the shared owner lives.
  if (!detector_loaded) return {std::make_shared<int>(0), nullptr};
  auto detector = std::make_shared<EmptyDetector>();
  return {detector, detector.get()};
}

vud::data::context::v2::Context RecordingMakers::activeLivenessConfig(
    const std::string& p, const OverridePairs& overrides) {
  note(withPairs("activeLivenessConfig", path(p), overrides));
  vud::data::context::v2::Context settings;
  // A marker by which a test can recognise that the settings came from this maker.
  settings["made_by"] = std::string("recording");
  return settings;
}

// ---- Configuration files

std::string workerConfigMembers(const std::string& base, const std::vector<KeyChange>& changes) {
  std::string text = readFile(std::string(VARDO_CONFIG_DIR) + "/" + base);
  const std::string open = "<opencv_storage>\n";
  // Keeps only what lies between the root tags. The base file must have the opening tag directly
  // followed by a newline, and the closing tag after it.
  const auto from = text.find(open) + open.size();
  text = text.substr(from, text.rfind("</opencv_storage>") - from);
  for (const KeyChange& change : changes) {
    // Matches an element holding plain text and the newline after it; one with nested elements
    // does not match. The key becomes part of the pattern, so it should hold no regex characters.
    const std::regex line("<" + change.key + ">[^<]*</" + change.key + ">\n");
    // A change without a value has an empty replacement: it removes the element if present and
    // otherwise adds nothing.
    const std::string replacement =
        change.value ? "<" + change.key + ">" + *change.value + "</" + change.key + ">\n" : "";
    // regex_replace leaves the text alone when nothing matches, so the search decides between
    // replacing and appending. Changes apply in order, and a later one for the same key sees the
    // result of the earlier one.
    if (std::regex_search(text, line))
      text = std::regex_replace(text, line, replacement);
    else
      text += replacement;
  }
  return text;
}

VideoWorker::Params creationParams(const char* recognizer_ini_file) {
  VideoWorker::Params p;
  p.recognizer_ini_file = recognizer_ini_file;
  p.streams_count = 1;
  p.processing_threads_count = 1;
  return p;
}

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. saved_
  // stays empty if the variable was unset, which differs from a variable set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// The environment belongs to the whole process, so no other thread should be reading it while a
// scope begins or ends. Nested scopes on one variable must end in reverse order to restore the
// first value.
ScopedVariable::~ScopedVariable() {
  if (saved_)
    setenv(name_.c_str(), saved_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string testDataText(const std::string& name) {
  return readFile(std::string(VARDO_TEST_DATA_DIR) + "/" + name);
}

// ---- CapturedClog

CapturedClog::CapturedClog() : saved_(std::clog.rdbuf(&buffer_)) {}

// The destructor body runs before the members are destroyed, so std::clog never points at a dead
// buffer.
CapturedClog::~CapturedClog() { std::clog.rdbuf(saved_); }

std::vector<std::string> CapturedClog::writes() const {
  // Returns a copy made under the lock, so other threads may go on logging while the caller looks
  // at it.
  std::lock_guard<std::mutex> lock(buffer_.mutex);
  return buffer_.writes;
}

std::string CapturedClog::text() const {
  std::string all;
  for (const std::string& write : writes()) all += write;
  return all;
}

int CapturedClog::flushes() const {
  std::lock_guard<std::mutex> lock(buffer_.mutex);
  return buffer_.flushes;
}

// Each call becomes one entry, so a test can see whether a message arrived whole or in pieces that
// other threads could split.
std::streamsize CapturedClog::Buffer::xsputn(const char* s, std::streamsize n) {
  std::lock_guard<std::mutex> lock(mutex);
  writes.emplace_back(s, static_cast<size_t>(n));
  return n;
}

CapturedClog::Buffer::int_type CapturedClog::Buffer::overflow(int_type c) {
  // An eof argument carries no character; not_eof reports success without recording anything.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::lock_guard<std::mutex> lock(mutex);
  // Single characters arrive here, such as the newline of std::endl, which becomes an entry of its
  // own.
  writes.emplace_back(1, traits_type::to_char_type(c));
  return c;
}

// Reached by std::flush and std::endl. There is nothing left to write out, so only the count
// changes; returning -1 would set the stream's badbit.
int CapturedClog::Buffer::sync() {
  std::lock_guard<std::mutex> lock(mutex);
  ++flushes;
  return 0;
}

}  // namespace deze::facerec::vw_testing
