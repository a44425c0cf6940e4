// The engine service's factory path: a call through the service, the front
// (null check, file opened, engine root, overridden values, name dispatch)
// and the conversion frame to a test kind, against calling the kind's maker
// directly on a file opened once (baseline), and against opening the file
// and calling the maker each time (what the front cannot avoid).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "liveness/liveness_2d.h"
#include "service/rorurud_areravo.h"
#include "util/overridden_config.h"
#include "util/sdk_dir.h"

namespace {

using deze::facerec::apiException;
using deze::facerec::Liveness2DEstimator;
using deze::facerec::Liveness2DEstimatorImpl;
using deze::facerec::RawSampleImpl;

// The kind that all three benchmarks create. estimate ignores its sample and no loop calls it, so
// the timings cover creation and release alone.
class Fixed : public Liveness2DEstimator {
 public:
  explicit Fixed(double score) : score_(static_cast<float>(score)) {}
  std::pair<Liveness, float> estimate(const RawSampleImpl&) const override {
    return {Liveness::REAL, score_};
  }

 private:
  float score_;
};

// Reads the score through args.config, not from args' file directly, so the lookup in the
// configuration with its overriding values is part of every timed creation.
std::unique_ptr<Liveness2DEstimatorImpl> make(const deze::facerec::kinds::ConfigArgs& args) {
  return std::make_unique<Fixed>(args.config.getDouble("score"));
}

// A configuration file of the bench kind, removed at exit.
const std::string& configFile() {
  struct File {
    // The process id in the name keeps two runs at the same time apart; with a shared directory,
    // the first to exit would remove the other's file. path is initialised from dir, so dir must
    // stay declared first.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("engine-service-bench-" + std::to_string(::getpid()));
    std::string path = (dir / "liveness.xml").string();
    File() {
      std::filesystem::create_directories(dir);
      // The stream is a temporary: it is flushed and closed at the end of this statement, so the
      // file is complete before any reader opens it.
      std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                             "<liveness_2d_impl_name>bench_kind</liveness_2d_impl_name>\n"
                             "<score>0.5</score>\n</opencv_storage>\n";
    }
    ~File() { std::filesystem::remove_all(dir); }
  };
  // Built on the first call and kept until exit, so the returned reference stays valid for every
  // benchmark.
  static const File file;
  return file.path;
}

// Entry i here belongs to entry i of kValues. The count is passed as a literal 1, so a new pair
// also needs that number changed in each benchmark.
const char* const kNames[] = {"score"};
const double kValues[] = {0.75};

void BM_ServiceFactory(benchmark::State& state) {
  // The name must equal liveness_2d_impl_name in the file, by which the kind is chosen.
  const auto kind = Liveness2DEstimator::installKind("bench_kind", make);
  const deze::facerec::RorurudAreravo service("conf", nullptr);
  const std::string& path = configFile();
  int made = 0;
  for (auto _ : state) {
    apiException* e = nullptr;
    Liveness2DEstimatorImpl* estimator =
        service.createLiveness2DEstimator(path.c_str(), 1, kNames, kValues, &e);
    made += estimator != nullptr;
    // Release is timed here because the other two loops also destroy their estimator within the
    // iteration.
    deze::facerec::apiObject_destructor(estimator);
    deze::facerec::apiObject_destructor(e);
  }
  if (made != static_cast<int>(state.iterations())) state.SkipWithError("a factory call failed");
}
BENCHMARK(BM_ServiceFactory);

void BM_OpenFileAndMaker(benchmark::State& state) {
  const std::string& path = configFile();
  int made = 0;
  for (auto _ : state) {
    cv::FileStorage file(path, cv::FileStorage::READ);
    const std::string sdk_dir = deze::facerec::getSdkDir(path);
    const deze::facerec::OverriddenConfig config(file, 1, kNames, kValues);
    const std::string name = config.getString("liveness_2d_impl_name");
    const deze::facerec::kinds::ConfigArgs args{path, file, sdk_dir, config, 1, kNames, kValues};
    // Adds 1 only if an estimator came back and the name matched; the temporary estimator is freed
    // at the end of this statement.
    made += make(args) != nullptr && name == "bench_kind";
  }
  if (made != static_cast<int>(state.iterations())) state.SkipWithError("a maker call failed");
}
BENCHMARK(BM_OpenFileAndMaker);

void BM_MakerOnOpenedFile(benchmark::State& state) {
  const std::string& path = configFile();
  cv::FileStorage file(path, cv::FileStorage::READ);
  const std::string sdk_dir = deze::facerec::getSdkDir(path);
  const deze::facerec::OverriddenConfig config(file, 1, kNames, kValues);
  const deze::facerec::kinds::ConfigArgs args{path, file, sdk_dir, config, 1, kNames, kValues};
  int made = 0;
  for (auto _ : state) made += make(args) != nullptr;
  if (made != static_cast<int>(state.iterations())) state.SkipWithError("a maker call failed");
}
BENCHMARK(BM_MakerOnOpenedFile);

}  // namespace

BENCHMARK_MAIN();
