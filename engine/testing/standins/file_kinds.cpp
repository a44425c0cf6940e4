// Kinds whose results are written in their configuration files, so that a
// test decides what the engine answers.
#include <cstdint>
#include <string>
#include <utility>

#include <opencv2/core/persistence.hpp>

#include "deze/stl_wraps.h"
#include "estimators/estimators.h"
#include "liveness/liveness.h"
#include "liveness/liveness_2d.h"
#include "standins/standins.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::standins {

namespace {

// Counts destructions when given a log.
class Counted {
 public:
  explicit Counted(std::shared_ptr<CallLog> log) : log_(std::move(log)) {
    if (log_) ++log_->created;
  }
  ~Counted() {
    if (log_) ++log_->destroyed;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::shared_ptr<CallLog> log_;
};

// An error object whose release counts in the log.
class CountedError : public apiException {
 public:
  CountedError(uint32_t code, std::string message, std::shared_ptr<CallLog> log)
      : apiException(code, std::move(message)), log_(std::move(log)) {}
  ~CountedError() override {
    if (log_) ++log_->errors_destroyed;
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// The failure code of "standin_fail_code", 0 when the file has none.
uint32_t failCode(const kinds::ConfigArgs& args) {
  return args.config.isEmpty("standin_fail_code")
             ? 0
             : static_cast<uint32_t>(args.config.getDouble("standin_fail_code"));
}

// "standin_verdict", "standin_score"; "standin_fail_code", when set, makes
// every estimate fail with that code.
class FileLiveness2D : public Liveness2DEstimatorImpl, Counted {
 public:
  FileLiveness2D(const kinds::ConfigArgs& args, std::shared_ptr<CallLog> log)
      : Counted(log),
        log_(std::move(log)),
        verdict_(args.config.getInt("standin_verdict")),
        score_(static_cast<float>(args.config.getDouble("standin_score"))),
        fail_code_(failCode(args)) {}

  void estimateLiveness(const RawSampleImpl& /*sample*/, int& verdict, float& score,
                        apiException** out_exception) override {
    *out_exception = nullptr;
    if (log_) log_->add("estimateLiveness");
    if (fail_code_ != 0) {
      verdict = 0;
      *out_exception = new CountedError(fail_code_, "standin liveness failure", log_);
      return;
    }
    verdict = verdict_;
    score = score_;
  }

 private:
  std::shared_ptr<CallLog> log_;
  int verdict_;
  float score_;
  uint32_t fail_code_;
};

// "standin_lighting", "standin_noise", "standin_sharpness", "standin_flare",
// "standin_dynamic_range", "standin_watermark"; the API forms are the
// engine's own.
class FileQuality : public QualityEstimator, Counted {
 public:
  FileQuality(const kinds::ConfigArgs& args, std::shared_ptr<CallLog> log)
      : Counted(std::move(log)) {
    values_.lighting = args.config.getInt("standin_lighting");
    values_.noise = args.config.getInt("standin_noise");
    values_.sharpness = args.config.getInt("standin_sharpness");
    values_.flare = args.config.getInt("standin_flare");
    values_.dynamic_range = args.config.getInt("standin_dynamic_range");
    values_.watermark = args.config.getInt("standin_watermark");
  }

  using QualityEstimator::estimateQuality;
  QualityEstimate estimateQuality(const RawSample& /*sample*/) const override { return values_; }

 private:
  QualityEstimate values_;
};

// "standin_records": emotion number and confidence, pair after pair;
// "standin_extra_count" records more are claimed than written.
class FileEmotions : public EmotionsEstimator, Counted {
 public:
  FileEmotions(const kinds::ConfigArgs& args, std::shared_ptr<CallLog> log)
      : Counted(std::move(log)), extra_(args.config.getInt("standin_extra_count")) {
    const cv::FileNode records = args.file["standin_records"];
    std::vector<double> values;
    for (const auto& node : records) values.push_back(static_cast<double>(node));
    RASSERT_MSG(values.size() % 2 == 0, 0x5e0d0001, "standin_records holds pairs");
    for (size_t i = 0; i < values.size(); i += 2)
      records_.emplace_back(static_cast<int32_t>(values[i]), static_cast<float>(values[i + 1]));
  }

  int estimateEmotions(const RawSampleImpl& /*sample*/, deze::stl_wraps::WrapOStream& stream,
                       apiException** out_exception) override {
    *out_exception = nullptr;
    for (const auto& [emotion, confidence] : records_) {
      stream.write(reinterpret_cast<const char*>(&emotion), sizeof emotion);
      stream.write(reinterpret_cast<const char*>(&confidence), sizeof confidence);
    }
    return static_cast<int>(records_.size()) + extra_;
  }
  // The records as given, up to the record's room.
  Emotions estimateEmotions(const RawSample& /*sample*/) const override {
    Emotions emotions;
    for (const auto& [emotion, confidence] : records_) {
      if (emotions.count == Emotions::max_count) break;
      emotions.codes[emotions.count] = emotion;
      emotions.confidences[emotions.count++] = confidence;
    }
    return emotions;
  }

 private:
  int extra_;
  std::vector<std::pair<int32_t, float>> records_;
};

// "standin_task_name", "standin_verdict", "standin_score"; the eyes take the
// verdict and score for both sides. "standin_fail_code", when set, makes
// every estimate fail with that code.
class FileFaceAttributes : public FaceAttributesEstimator, Counted {
 public:
  FileFaceAttributes(const kinds::ConfigArgs& args, std::shared_ptr<CallLog> log)
      : Counted(log),
        log_(std::move(log)),
        task_(args.config.getString("standin_task_name")),
        verdict_(args.config.getInt("standin_verdict")),
        score_(static_cast<float>(args.config.getDouble("standin_score"))),
        fail_code_(failCode(args)) {}

  void getTaskName(deze::stl_wraps::WrapOStream& stream, apiException** out_exception) override {
    *out_exception = nullptr;
    stream.write(task_.data(), task_.size());
  }
  void estimateMaskedFace(const RawSampleImpl& /*sample*/, int& verdict, float& score,
                          apiException** out_exception) override {
    if (fails(out_exception)) return;
    verdict = verdict_, score = score_;
  }
  void estimateEyesOpenness(const RawSampleImpl& /*sample*/, int& left_verdict, int& right_verdict,
                            float& left_score, float& right_score,
                            apiException** out_exception) override {
    if (fails(out_exception)) return;
    left_verdict = right_verdict = verdict_;
    left_score = right_score = score_;
  }
  void estimateBackgroundUniformity(const RawSampleImpl& /*sample*/, int& verdict, float& score,
                                    apiException** out_exception) override {
    if (fails(out_exception)) return;
    verdict = verdict_, score = score_;
  }

 private:
  bool fails(apiException** out_exception) {
    *out_exception = nullptr;
    if (fail_code_ == 0) return false;
    *out_exception = new CountedError(fail_code_, "standin face attributes failure", log_);
    return true;
  }

  std::shared_ptr<CallLog> log_;
  std::string task_;
  int verdict_;
  float score_;
  uint32_t fail_code_;
};

}  // namespace

std::vector<kinds::Scoped> installFileKinds(std::shared_ptr<CallLog> log) {
  std::vector<kinds::Scoped> guards;
  guards.push_back(
      Liveness2DEstimator::installKind("standin_liveness_2d", [log](const kinds::ConfigArgs& args) {
        return std::make_unique<FileLiveness2D>(args, log);
      }));
  guards.push_back(QualityEstimator::installKind(
      "standin_quality",
      [log](const kinds::ConfigArgs& args) { return std::make_unique<FileQuality>(args, log); }));
  guards.push_back(EmotionsEstimator::installKind(
      "standin_emotions", [log](const kinds::ConfigArgs& args, bool /*flag*/) {
        return std::make_unique<FileEmotions>(args, log);
      }));
  guards.push_back(
      FaceAttributesEstimator::installKind([log](const kinds::ConfigArgs& args, bool /*flag*/) {
        return std::make_unique<FileFaceAttributes>(args, log);
      }));
  return guards;
}

}  // namespace deze::facerec::standins
