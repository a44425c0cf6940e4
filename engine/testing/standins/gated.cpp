// The gated recogniser: method operations a test can hold and make fail,
// behind the real guards and conversion of the recogniser base.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "api/template.h"
#include "recognizer/recognizer.h"
#include "standins/standins.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::standins {

namespace {

// Derives from boost::exception only.
struct BoostOnly : boost::exception {};

constexpr ROCCurvePoint kPoint{0.25, 0.5, 0.75, 1};

class GatedTemplate : public TemplateImpl {};

class GatedIndex : public TemplatesIndex {
 public:
  explicit GatedIndex(std::string name)
      : TemplatesIndex(name, 1, false, 1), name_(std::move(name)) {}

 private:
  std::string getMethodName() const override { return name_; }
  int64_t size() const override { return 1; }
  Template* at(uint64_t /*index*/) const override { return nullptr; }
  void reserveSearchMemory(int64_t /*queries_count*/) const override {}

  const std::string name_;
};

class GatedRecognizer : public Recognizer {
 public:
  GatedRecognizer(std::shared_ptr<GateControl> control, bool processing, bool matching)
      : Recognizer(processing, matching), control_(std::move(control)) {}

  std::string getMethodName() const override {
    control_->enter("getMethodName");
    return control_->method_name;
  }
  TemplateImpl* processing(const RawSample& /*sample*/) const override {
    control_->enter("processing");
    return new GatedTemplate;
  }
  TemplateImpl* loadTemplate(deze::stl_wraps::WrapIStream& /*stream*/) const override {
    control_->enter("loadTemplate");
    return new GatedTemplate;
  }
  ROCCurvePoint verifyMatch(const TemplateImpl& /*template1*/,
                            const TemplateImpl& /*template2*/) const override {
    const Matching matching(*control_);
    control_->enter("verifyMatch");
    return kPoint;
  }
  VerifyMatchFree getVerifyMatchFree() const override {
    return [](const TemplateImpl&, const TemplateImpl&) { return kPoint.distance; };
  }
  TemplatesIndexImpl* createIndex(bool /*flag*/, int /*search_threads_count*/,
                                  uint64_t /*templates_count*/,
                                  const TemplateImpl* const* /*templates*/) const override {
    control_->enter("createIndex");
    return new GatedIndex(control_->method_name);
  }
  void search(bool /*acceleration*/, uint64_t queries_count, const TemplateImpl* const* /*queries*/,
              const TemplatesIndexImpl& /*index*/, int64_t /*k*/,
              const SearchResultPtrs& /*results*/) const override {
    const Matching matching(*control_);
    control_->last_queries_count = queries_count;
    control_->enter("search");
  }
  ROCCurvePoint getROCCurvePointByDistanceThreshold(double /*value*/) const override {
    control_->enter("getROCCurvePointByDistanceThreshold");
    return kPoint;
  }
  ROCCurvePoint getROCCurvePointByFAR(double /*value*/) const override {
    control_->enter("getROCCurvePointByFAR");
    return kPoint;
  }
  ROCCurvePoint getROCCurvePointByFRR(double /*value*/) const override {
    control_->enter("getROCCurvePointByFRR");
    return kPoint;
  }
  ROCCurvePoint getROCCurvePointByScoreThreshold(double /*value*/) const override {
    control_->enter("getROCCurvePointByScoreThreshold");
    return kPoint;
  }
  TemplateImpl* cloneTemplate(const TemplateImpl& /*templ*/) const override {
    control_->enter("cloneTemplate");
    return new GatedTemplate;
  }
  void chooseRepresentativeTemplatesSet(const TemplateImpl* const* /*templates*/,
                                        const signed char* /*inviolable_flags*/,
                                        int /*templates_count*/, int* /*chosen_indexes*/,
                                        int /*set_size*/) const override {
    const Matching matching(*control_);
    control_->enter("chooseRepresentativeTemplatesSet");
  }

 private:
  // Counts the matching operations running at once.
  class Matching {
   public:
    explicit Matching(GateControl& control) : control_(control) {
      const int now = ++control_.matching;
      int seen = control_.max_matching.load();
      while (now > seen && !control_.max_matching.compare_exchange_weak(seen, now)) {
      }
    }
    ~Matching() { --control_.matching; }
    Matching(const Matching&) = delete;
    Matching& operator=(const Matching&) = delete;

   private:
    GateControl& control_;
  };

  const std::shared_ptr<GateControl> control_;
};

}  // namespace

void GateControl::hold(const std::string& op) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.insert(op);
}

void GateControl::release(const std::string& op) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(op);
  }
  changed_.notify_all();
}

void GateControl::awaitEntered(const std::string& op, int count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] {
    const auto it = entered_.find(op);
    return it != entered_.end() && it->second >= count;
  });
}

int GateControl::entered(const std::string& op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entered_.find(op);
  return it == entered_.end() ? 0 : it->second;
}

void GateControl::enter(const std::string& op) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_[op];
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_.count(op) == 0; });
  }
  switch (to_throw.load()) {
    case Throw::nothing:
      return;
    case Throw::check:
      throw vud::utils::rassert::Error(0x12345678, "X");
    case Throw::standard:
      throw std::runtime_error("Y");
    case Throw::boost_only:
      throw BoostOnly();
    case Throw::integer:
      throw 7;
  }
}

std::string gateBoostText() { return boost::diagnostic_information(BoostOnly()); }

std::unique_ptr<Recognizer> makeGatedRecognizer(std::shared_ptr<GateControl> control,
                                                bool processing, bool matching) {
  return std::make_unique<GatedRecognizer>(std::move(control), processing, matching);
}

}  // namespace deze::facerec::standins
