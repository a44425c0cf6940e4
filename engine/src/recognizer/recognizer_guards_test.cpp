#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api_object.h"
#include "deze/stl_wraps.h"
#include "raw_sample_test_access.h"
#include "recognizer/recognizer.h"
#include "sample/raw_sample.h"
#include "standins/standins.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::recognizer_test {

using standins::GateControl;

using vud::utils::rassert::codeText;

std::string ending(uint32_t wrap) {
  return " wrap code: " + codeText(wrap) + ". sdk version: 3.22.2.";
}

std::string errorText(const std::string& detail, uint32_t code) {
  return "Error '" + detail + "', error code: " + codeText(code) + ".";
}

std::string busy(const char* work, const std::string& method) {
  return std::string(work) +
         " can't be runned in two threads by the same recognizer object in the same time (" +
         method + ").";
}

// Checks and destroys the error object.
void expectError(apiException* e, uint32_t code, const std::string& text) {
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, code) << e->message;
  EXPECT_EQ(e->message, text);
  apiObject_destructor(e);
}

// Counts the writes it receives.
class CountingStream : public deze::stl_wraps::WrapOStream {
 public:
  void write(const char* data, size_t size) override {
    ++writes;
    text.append(data, size);
  }
  int writes = 0;
  std::string text;
};

class RecognizerGuards : public ::testing::Test {
 protected:
  using Call = std::function<void(const Recognizer&, apiException**)>;

  std::unique_ptr<Recognizer> make(bool processing = true, bool matching = true,
                                   std::shared_ptr<GateControl> control = nullptr) {
    return standins::makeGatedRecognizer(control ? control : control_, processing, matching);
  }

  // A template and an index of `r`, kept for the test.
  const void* templ(const Recognizer& r) {
    std::istringstream bytes("t");
    deze::stl_wraps::WrapIStreamImpl stream(bytes);
    apiException* e = nullptr;
    void* made = r.loadTemplate(stream, &e);
    EXPECT_EQ(e, nullptr);
    keep(made);
    return made;
  }
  const void* index(const Recognizer& r) {
    const void* templates[] = {templ(r)};
    apiException* e = nullptr;
    void* made = r.createIndex(1, templates, 1, &e);
    EXPECT_EQ(e, nullptr);
    keep(made);
    return made;
  }

  // The calls of each public operation, on a fresh template set of `r`.
  struct Operation {
    const char* name;  // the method operation it reaches
    uint32_t wrap;
    Call call;
  };
  std::vector<Operation> operations(const Recognizer& r) {
    const void* t = templ(r);
    const void* i = index(r);
    using Query =
        void (Recognizer::*)(double, double&, double&, double&, double&, apiException**) const;
    const auto roc = [this](Query query) -> Call {
      return [this, query](const Recognizer& r, apiException** e) {
        (r.*query)(0.5, out_[0], out_[1], out_[2], out_[3], e);
      };
    };
    return {
        {"getMethodName", 0x83a5300b,
         [](const Recognizer& r, apiException** e) {
           CountingStream s;
           r.getMethodName(s, e);
         }},
        {"processing", 0x98864ff8,
         [this](const Recognizer& r, apiException** e) { keep(r.processing(sample_, e)); }},
        {"loadTemplate", 0xbed5e953,
         [](const Recognizer& r, apiException** e) {
           std::istringstream bytes("t");
           deze::stl_wraps::WrapIStreamImpl stream(bytes);
           apiObject_destructor(static_cast<apiObject*>(r.loadTemplate(stream, e)));
         }},
        {"verifyMatch", 0xec9182cb,
         [this, t](const Recognizer& r, apiException** e) {
           r.verifyMatch(t, t, out_[0], out_[1], out_[2], out_[3], e);
         }},
        {"createIndex", 0x24aa467a,
         [this, t](const Recognizer& r, apiException** e) {
           const void* templates[] = {t};
           keep(r.createIndex(1, templates, 1, e));
         }},
        {"search", 0xac20607a,
         [this, t, i](const Recognizer& r, apiException** e) {
           const void* queries[] = {t};
           r.search(false, 1, queries, i, 1, ids_, floats_, floats_, floats_, floats_, e);
         }},
        {"getROCCurvePointByDistanceThreshold", 0x321e886c,
         roc(&Recognizer::getROCCurvePointByDistanceThreshold)},
        {"getROCCurvePointByFAR", 0x01b8477c, roc(&Recognizer::getROCCurvePointByFAR)},
        {"getROCCurvePointByFRR", 0xb072bf51, roc(&Recognizer::getROCCurvePointByFRR)},
        {"getROCCurvePointByScoreThreshold", 0x18b877be,
         roc(&Recognizer::getROCCurvePointByScoreThreshold)},
        {"chooseRepresentativeTemplatesSet", 0x0eb10708,
         [this, t](const Recognizer& r, apiException** e) {
           const void* templates[] = {t};
           const signed char flags[] = {0};
           r.chooseRepresentativeTemplatesSet(templates, flags, 1, ids32_, 1, e);
         }},
    };
  }
  const Operation& operation(const std::vector<Operation>& all, const std::string& name) {
    for (const auto& op : all)
      if (name == op.name) return op;
    throw std::logic_error(name);
  }

  // Runs `op` and expects it to pass.
  static void passes(const Operation& op, const Recognizer& r) {
    SCOPED_TRACE(op.name);
    apiException* e = reinterpret_cast<apiException*>(&e);
    op.call(r, &e);
    EXPECT_EQ(e, nullptr) << (e ? e->message : "");
    if (e) apiObject_destructor(e);
  }

  // Runs `op` on a thread, held in its method operation until release().
  class Held {
   public:
    Held(GateControl& control, const Operation& op, const Recognizer& r)
        : control_(control), name_(op.name) {
      const int before = control_.entered(name_);
      control_.hold(name_);
      thread_ = std::thread([this, &op, &r] { op.call(r, &e_); });
      control_.awaitEntered(name_, before + 1);
    }
    // Lets the held call finish; it must have passed.
    void release() {
      if (!thread_.joinable()) return;
      control_.release(name_);
      thread_.join();
      EXPECT_EQ(e_, nullptr) << name_ << ": " << (e_ ? e_->message : "");
      if (e_) apiObject_destructor(e_);
      e_ = nullptr;
    }
    ~Held() { release(); }

   private:
    GateControl& control_;
    std::string name_;
    apiException* e_ = nullptr;
    std::thread thread_;
  };

  // Held calls keep their results from their own threads.
  void keep(void* object) {
    std::lock_guard<std::mutex> lock(objects_mutex_);
    if (object) objects_.emplace_back(static_cast<apiObject*>(object));
  }

  std::shared_ptr<GateControl> control_ = std::make_shared<GateControl>();
  RawSample sample_;
  double out_[4] = {};
  int64_t ids_[1] = {};
  float floats_[1] = {};
  int ids32_[1] = {};
  struct Destroy {
    void operator()(apiObject* o) const { apiObject_destructor(o); }
  };
  std::mutex objects_mutex_;
  std::vector<std::unique_ptr<apiObject, Destroy>> objects_;
};

TEST_F(RecognizerGuards, ASecondCallOfOneKindIsRefusedWhileOthersRun) {
  const auto r = make();
  const auto ops = operations(*r);
  struct Case {
    const char* running;
    const char* called;
    uint32_t code;
    const char* work;  // of the busy text
    const char* why;
  };
  const Case cases[] = {
      {"processing", "processing", 0xdcb77898, "Procesing", "one extraction at a time"},
      {"loadTemplate", "loadTemplate", 0x0e2929a1, "Template loading", "one load at a time"},
      {"search", "verifyMatch", 0xa7cb4e22, "Matching", "the matching flag is shared"},
      {"search", "chooseRepresentativeTemplatesSet", 0xa7cb4e22, "Matching",
       "the matching flag is shared"},
      {"chooseRepresentativeTemplatesSet", "verifyMatch", 0xa7cb4e22, "Matching",
       "the representative set holds the matching flag"},
      {"verifyMatch", "search", 0x6de9ea3e, "Matching", "search has its own busy code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " then " + c.called + ": " + c.why);
    const auto& called = operation(ops, c.called);
    Held held(*control_, operation(ops, c.running), *r);
    // Twice: a refused call leaves the running call's flag where it was.
    for (int i = 0; i < 2; ++i) {
      apiException* e = nullptr;
      called.call(*r, &e);
      expectError(e, c.code,
                  errorText(busy(c.work, "Method_9.1000"), c.code) + ending(called.wrap));
    }
    held.release();
    passes(called, *r);
  }
}

TEST_F(RecognizerGuards, OtherKindsOfWorkRunBesideAnExtraction) {
  const auto r = make();
  const auto ops = operations(*r);
  Held held(*control_, operation(ops, "processing"), *r);
  for (const char* name :
       {"loadTemplate", "verifyMatch", "createIndex", "getROCCurvePointByDistanceThreshold",
        "getROCCurvePointByFAR", "getROCCurvePointByFRR", "getROCCurvePointByScoreThreshold",
        "getMethodName", "search", "chooseRepresentativeTemplatesSet"}) {
    passes(operation(ops, name), *r);
  }
}

TEST_F(RecognizerGuards, OneSearchPerIndexAcrossRecognizers) {
  const auto r1 = make();
  const auto other = std::make_shared<GateControl>();
  other->method_name = "Method_12.50";
  const auto r2 = make(true, true, other);
  const void* shared_index = index(*r1);
  const void* t = templ(*r1);
  const void* queries[] = {t};
  const Operation search{"search", 0xac20607a, [&](const Recognizer& r, apiException** e) {
                           r.search(true, 1, queries, shared_index, 1, ids_, floats_, floats_,
                                    floats_, nullptr, e);
                         }};
  Held held(*control_, search, *r1);
  apiException* e = nullptr;
  search.call(*r2, &e);
  expectError(e, 0x94a29ed7,
              errorText("Search in one TemplatesIndex can't be runned in two threads in the same "
                        "time (Method_12.50).",
                        0x94a29ed7) +
                  ending(0xac20607a));
  // R2's matching flag went back with the refusal.
  passes(operation(operations(*r2), "verifyMatch"), *r2);
  held.release();
  passes(search, *r2);
}

TEST_F(RecognizerGuards, ConcurrentVerificationsNeverShareTheMethod) {
  const auto r = make();
  const void* t = templ(*r);
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  std::vector<int> unexpected(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kCalls; ++n) {
        double out[4];
        apiException* e = nullptr;
        r->verifyMatch(t, t, out[0], out[1], out[2], out[3], &e);
        if (e) {
          if (e->code != 0xa7cb4e22) ++unexpected[i];
          apiObject_destructor(e);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(unexpected[i], 0) << "thread " << i;
  EXPECT_EQ(control_->max_matching.load(), 1);
  EXPECT_GE(control_->entered("verifyMatch"), 1);
}

TEST_F(RecognizerGuards, WorkTheRecognizerWasNotCreatedForIsRefused) {
  const std::string processing_refusal = errorText(
      "Processing is not enabled on this recognizer object (Method_9.1000): create it "
      "with the processing option",
      0x6e0b5a11);
  const std::string matching_refusal = errorText(
      "Matching is not enabled on this recognizer object (Method_9.1000): create it "
      "with the matching option",
      0x6e0b5a12);
  struct Case {
    bool processing;
    bool matching;
    std::vector<const char*> refused;
    uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {false, true, {"processing"}, 0x6e0b5a11, processing_refusal},
      {true,
       false,
       {"verifyMatch", "search", "chooseRepresentativeTemplatesSet"},
       0x6e0b5a12,
       matching_refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processing ? "processing only" : "matching only");
    const auto r = make(c.processing, c.matching);
    const auto ops = operations(*r);
    for (const auto& op : ops) {
      SCOPED_TRACE(op.name);
      bool refused = false;
      for (const char* name : c.refused) refused = refused || op.name == std::string(name);
      if (!refused) {
        passes(op, *r);
        continue;
      }
      const int before = control_->entered(op.name);
      apiException* e = nullptr;
      op.call(*r, &e);
      expectError(e, c.code, c.text + ending(op.wrap));
      EXPECT_EQ(control_->entered(op.name), before);
    }
    // No flag was left set: the search's index and the other kinds pass.
    const auto matching = make(true, true);
    passes(operation(ops, "search"), *matching);
    passes(operation(ops, "loadTemplate"), *r);
  }
}

TEST_F(RecognizerGuards, EveryErrorIsConvertedWithTheOperationsWrapCode) {
  const auto r = make();
  const auto ops = operations(*r);
  struct Kind {
    GateControl::Throw what;
    uint32_t code;  // 0: the wrap code
    std::function<std::string(uint32_t wrap)> text;
  };
  const Kind kinds[] = {
      {GateControl::Throw::check, 0x12345678, [](uint32_t w) { return "X" + ending(w); }},
      {GateControl::Throw::standard, 0, [](uint32_t w) { return "Y" + ending(w); }},
      {GateControl::Throw::boost_only, 0,
       [](uint32_t w) { return standins::gateBoostText() + ending(w); }},
      {GateControl::Throw::integer, 0,
       [](uint32_t w) { return "Error: '...' exception," + ending(w); }},
  };
  for (const auto& kind : kinds) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.name) + " throwing kind " +
                   std::to_string(static_cast<int>(kind.what)));
      control_->to_throw = kind.what;
      for (double& canary : out_) canary = -7;
      apiException* e = nullptr;
      op.call(*r, &e);
      control_->to_throw = GateControl::Throw::nothing;
      expectError(e, kind.code ? kind.code : op.wrap, kind.text(op.wrap));
      for (double canary : out_) EXPECT_EQ(canary, -7);
    }
    // Every flag, the index's among them, is clear again.
    for (const auto& op : ops) passes(op, *r);
  }
}

TEST_F(RecognizerGuards, SingleCases) {
  const auto r = make();
  const auto ops = operations(*r);

  CountingStream name;
  apiException* e = nullptr;
  r->getMethodName(name, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(name.writes, 1);
  EXPECT_EQ(name.text, std::string("Method_9.1000"));
  EXPECT_EQ(name.text.size(), 13u);

  ForeignSample foreign;
  EXPECT_EQ(r->processing(foreign, &e), nullptr);
  expectError(
      e, 0x6001ae69,
      "Assertion 'ptr2' failed (wrong sample ), error code: 0x6001ae69." + ending(0x98864ff8));
  passes(operation(ops, "processing"), *r);

  const void* queries[] = {templ(*r)};
  r->search(false, -1, queries, index(*r), 1, ids_, floats_, floats_, floats_, nullptr, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(control_->last_queries_count.load(), UINT64_MAX);

  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    try {
      op.call(*r, nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const vud::utils::rassert::Error& error) {
      EXPECT_EQ(error.code, 0xf5c088db);
      EXPECT_EQ(std::string(error.what()),
                "Assertion 'out_exception' failed, error code: 0xf5c088db.");
    }
    passes(op, *r);
  }
}

}  // namespace deze::facerec::recognizer_test
