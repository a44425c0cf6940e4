#include "recognizer/recognizer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "api/convert_errors.h"
#include "api/template.h"
#include "deze/stl_wraps.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer/knn_search.h"
#include "recognizer/representative_set.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"
#include "util/sdk_dir.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

constexpr const char kMethodLink[] = "method_link";
constexpr int kMaxDepthConfigRecursion = 1;

// In the order the factory compares them.
std::vector<std::string> methodNames() {
  std::vector<std::string> names;
  for (const cnnrimpl::ConfigurationEntry& entry : cnnrimpl::configurationNames())
    names.emplace_back(entry.name);
  return names;
}

kinds::Registry<Recognizer::Maker>& recognizerKinds() {
  static kinds::Registry<Recognizer::Maker> registry(methodNames(), cnnrimpl::methodMakers());
  return registry;
}

// The text under a top-level key; empty when absent or not a text.
std::string readString(const cv::FileStorage& file, const char* key) {
  const cv::FileNode node = file[key];
  return node.isString() ? node.string() : std::string();
}

// Why the file could not be opened; OpenCV's own calls may have moved errno
// on, so the file is asked again when it did.
std::string openFailure(const std::string& path, int open_errno) {
  if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
    return std::strerror(open_errno);
  }
  return std::strerror(errno);
}

constexpr uint32_t kGetMethodNameWrap = 0x83a5300b;
constexpr uint32_t kProcessingWrap = 0x98864ff8;
constexpr uint32_t kLoadTemplateWrap = 0xbed5e953;
constexpr uint32_t kVerifyMatchWrap = 0xec9182cb;
constexpr uint32_t kCreateIndexWrap = 0x24aa467a;
constexpr uint32_t kSearchWrap = 0xac20607a;
constexpr uint32_t kByDistanceWrap = 0x321e886c;
constexpr uint32_t kByFarWrap = 0x01b8477c;
constexpr uint32_t kByFrrWrap = 0xb072bf51;
constexpr uint32_t kByScoreWrap = 0x18b877be;
constexpr uint32_t kChooseSetWrap = 0x0eb10708;

// Gives a taken flag back when the call ends, however it ends.
class Held {
 public:
  explicit Held(std::atomic<bool>& flag) : flag_(flag) {}
  ~Held() { flag_.store(false); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::atomic<bool>& flag_;
};

std::string busyText(const char* work, const std::string& method_name) {
  return std::string(work) +
         " can't be runned in two threads by the same recognizer object in the same time (" +
         method_name + ").";
}

// `work` is refused: the recogniser was made without `option`.
[[noreturn]] void notEnabled(const char* work, const char* option, const std::string& method_name,
                             uint32_t code) {
  RERROR(code, std::string(work) + " is not enabled on this recognizer object (" + method_name +
                   "): create it with the " + option + " option");
}

const TemplateImpl& templateOf(const void* handle) {
  return *static_cast<const TemplateImpl*>(static_cast<const apiObject*>(handle));
}

// The caller's handles as templates; as many as `count` says, none for a
// null array.
std::vector<const TemplateImpl*> templatesOf(const void* const* handles, int64_t count) {
  std::vector<const TemplateImpl*> templates;
  if (handles == nullptr || count <= 0) return templates;
  templates.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i)
    templates.push_back(handles[i] ? &templateOf(handles[i]) : nullptr);
  return templates;
}

const TemplateImpl* const* arrayOf(const std::vector<const TemplateImpl*>& templates,
                                   const void* const* handles) {
  return handles == nullptr ? nullptr : templates.data();
}

template <typename Query>
void rocPoint(apiException** out_exception, uint32_t wrap_code, double& distance, double& fa_r,
              double& fr_r, double& score, Query&& query) {
  convertErrors(out_exception, wrap_code, [&] {
    const ROCCurvePoint point = query();
    distance = point.distance;
    fa_r = point.far;
    fr_r = point.frr;
    score = point.score;
  });
}

}  // namespace

std::unique_ptr<Recognizer> Recognizer::createRecognizer(const char* ini_file, int overridden_count,
                                                         const char* const* overridden_keys,
                                                         const double* overridden_values,
                                                         const CreateParams& params,
                                                         int recursion_num) {
  if (ini_file == nullptr) {
    vud::utils::rassert::failHint("ini_file != __null",
                                  "error creating Recognizer: got NULL instead of file path", "",
                                  0x6aa6b247);
  }
  if (!(kMaxDepthConfigRecursion >= recursion_num)) {
    vud::utils::rassert::failHint("max_depth_config_recursion >= recursion_num",
                                  "Maximum configs recursion depth reached", "", 0xccb6c76e);
  }
  const std::string path = ini_file;
  const std::string sdk_dir = getSdkDir(path);
  errno = 0;
  // A file that opens but does not parse throws OpenCV's own error.
  cv::FileStorage file_storage(path, cv::FileStorage::READ, std::string());
  const int open_errno = errno;
  if (!file_storage.isOpened()) {
    vud::utils::rassert::failHint(
        "file_storage.isOpened()",
        "error creating Recognizer: ini file '" + path +
            "' not opened. System error description: " + openFailure(path, open_errno),
        "", 0x2e5d42a1);
  }
  const std::string name = readString(file_storage, "recognizer_impl_name");
  if (name == kMethodLink) {
    const std::string link = readString(file_storage, "recognizer_config");
    const std::string linked =
        path.substr(0, path.rfind('/') + 1) + link.substr(link.rfind('/') + 1);
    return createRecognizer(linked.c_str(), overridden_count, overridden_keys, overridden_values,
                            params, recursion_num + 1);
  }
  const OverriddenConfig config(file_storage, overridden_count, overridden_keys, overridden_values);
  auto& registry = recognizerKinds();
  if (!registry.isListed(name) && !registry.find(name))
    RERROR(0xd3924289, "error creating Recognizer: wrong recognizer_impl_name");
  const auto maker = registry.dispatch(name, "Recognizer", 0xd3924289,
                                       "error creating Recognizer: wrong recognizer_impl_name");
  const kinds::ConfigArgs args{
      path, file_storage, sdk_dir, config, overridden_count, overridden_keys, overridden_values};
  return kinds::checked((*maker)(args, params, recursion_num), "Recognizer");
}

kinds::Scoped Recognizer::installKind(const std::string& name, Maker maker) {
  if (name == kMethodLink) throw std::invalid_argument("kind name '" + name + "' is the engine's");
  return recognizerKinds().install(name, std::move(maker));
}

bool Recognizer::startMatching() const {
  if (_matching_busy.exchange(true)) RERROR(0xa7cb4e22, busyText("Matching", getMethodName()));
  if (!_matching_enabled) {
    _matching_busy.store(false);
    notEnabled("Matching", "matching", getMethodName(), 0x6e0b5a12);
  }
  return true;
}

void Recognizer::endMatching(bool started) const {
  if (started) _matching_busy.store(false);
}

void Recognizer::getMethodName(deze::stl_wraps::WrapOStream& binary_stream,
                               apiException** out_exception) const {
  convertErrors(out_exception, kGetMethodNameWrap, [&] {
    const std::string name = getMethodName();
    binary_stream.write(name.data(), name.size());
  });
}

void* Recognizer::processing(const RawSampleImpl& sample, apiException** out_exception) const {
  apiObject* made = nullptr;
  convertErrors(out_exception, kProcessingWrap, [&] {
    if (!_processing_enabled) notEnabled("Processing", "processing", getMethodName(), 0x6e0b5a11);
    if (_processing_busy.exchange(true)) RERROR(0xdcb77898, busyText("Procesing", getMethodName()));
    const Held held(_processing_busy);
    made = processing(RawSample::cast(sample));
  });
  return made;
}

void* Recognizer::loadTemplate(deze::stl_wraps::WrapIStream& binary_stream,
                               apiException** out_exception) const {
  apiObject* made = nullptr;
  convertErrors(out_exception, kLoadTemplateWrap, [&] {
    if (_template_loading_busy.exchange(true))
      RERROR(0x0e2929a1, busyText("Template loading", getMethodName()));
    const Held held(_template_loading_busy);
    made = loadTemplate(binary_stream);
  });
  return made;
}

void Recognizer::verifyMatch(const void* template1, const void* template2, double& distance,
                             double& fa_r, double& fr_r, double& score,
                             apiException** out_exception) const {
  bool started = false;
  rocPoint(out_exception, kVerifyMatchWrap, distance, fa_r, fr_r, score, [&] {
    RASSERT(template1, 0xab2bbfee);
    RASSERT(template2, 0x90ac72ef);
    started = startMatching();
    return verifyMatch(templateOf(template1), templateOf(template2));
  });
  endMatching(started);
}

void* Recognizer::createIndex(int64_t templates_count, const void* const* templates,
                              int search_threads, apiException** out_exception) const {
  apiObject* made = nullptr;
  convertErrors(out_exception, kCreateIndexWrap, [&] {
    // A count outside 1 ... 2^31 - 1 is refused before any entry is read,
    // so its entries are not converted either: the caller's array may be
    // far shorter than such a count says.
    const bool listable = templates_count > 0 && templates_count < (int64_t{1} << 31);
    if (listable) RASSERT(templates, 0x2a80221b);
    const auto objects = listable ? templatesOf(templates, templates_count)
                                  : std::vector<const TemplateImpl*>(1, nullptr);
    made = createIndex(false, search_threads, static_cast<uint64_t>(templates_count),
                       arrayOf(objects, templates));
  });
  return made;
}

void Recognizer::search(bool acceleration, int queries_count, const void* const* queries,
                        const void* index, int64_t k, int64_t* result_ids, float* distances,
                        float* fa_r, float* fr_r, float* scores,
                        apiException** out_exception) const {
  convertErrors(out_exception, kSearchWrap, [&] {
    if (_matching_busy.exchange(true)) RERROR(0x6de9ea3e, busyText("Matching", getMethodName()));
    const Held matching(_matching_busy);
    if (!_matching_enabled) notEnabled("Matching", "matching", getMethodName(), 0x6e0b5a12);
    RASSERT(index, 0xccb8fb10);
    const auto& templates_index =
        *static_cast<const TemplatesIndex*>(static_cast<const apiObject*>(index));
    if (templates_index.search_busy.exchange(true)) {
      RERROR(0x94a29ed7,
             "Search in one TemplatesIndex can't be runned in two threads in the same time (" +
                 getMethodName() + ").");
    }
    const Held searching(templates_index.search_busy);
    // The caller's arrays are refused here, whatever the method: a method
    // reads them without looking.
    const auto objects = templatesOf(queries, queries_count);
    cnnrimpl::checkSearchArrays(queries_count > 0 ? static_cast<uint64_t>(queries_count) : 0,
                                arrayOf(objects, queries),
                                SearchResultPtrs{result_ids, distances, fa_r, fr_r, scores});
    search(acceleration, static_cast<uint64_t>(static_cast<int64_t>(queries_count)),
           arrayOf(objects, queries), templates_index, k,
           SearchResultPtrs{result_ids, distances, fa_r, fr_r, scores});
  });
}

void Recognizer::getROCCurvePointByDistanceThreshold(double value, double& distance, double& fa_r,
                                                     double& fr_r, double& score,
                                                     apiException** out_exception) const {
  rocPoint(out_exception, kByDistanceWrap, distance, fa_r, fr_r, score,
           [&] { return getROCCurvePointByDistanceThreshold(value); });
}

void Recognizer::getROCCurvePointByFAR(double value, double& distance, double& fa_r, double& fr_r,
                                       double& score, apiException** out_exception) const {
  rocPoint(out_exception, kByFarWrap, distance, fa_r, fr_r, score,
           [&] { return getROCCurvePointByFAR(value); });
}

void Recognizer::getROCCurvePointByFRR(double value, double& distance, double& fa_r, double& fr_r,
                                       double& score, apiException** out_exception) const {
  rocPoint(out_exception, kByFrrWrap, distance, fa_r, fr_r, score,
           [&] { return getROCCurvePointByFRR(value); });
}

void Recognizer::getROCCurvePointByScoreThreshold(double value, double& distance, double& fa_r,
                                                  double& fr_r, double& score,
                                                  apiException** out_exception) const {
  rocPoint(out_exception, kByScoreWrap, distance, fa_r, fr_r, score,
           [&] { return getROCCurvePointByScoreThreshold(value); });
}

void Recognizer::chooseRepresentativeTemplatesSet(const void* const* templates,
                                                  const signed char* weights, int templates_count,
                                                  int* result, int result_size,
                                                  apiException** out_exception) const {
  bool started = false;
  convertErrors(out_exception, kChooseSetWrap, [&] {
    started = startMatching();
    cnnrimpl::representative_set::checkArguments(templates != nullptr, weights, templates_count,
                                                 result, result_size);
    const auto objects = templatesOf(templates, templates_count);
    chooseRepresentativeTemplatesSet(arrayOf(objects, templates), weights, templates_count, result,
                                     result_size);
  });
  endMatching(started);
}

}  // namespace deze::facerec
