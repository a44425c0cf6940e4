#include "vud/data/trace.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vud/data/serializer_utils.h"
#include "vud/utils/timestamp.h"
#include "vud/utils/uuid.h"

namespace vud::data {

using context::v2::Context;

namespace {

std::string isoUtc(uint64_t ms) { return utils::timestamp::timestamp_to_iso_8601(ms, true); }

std::string traceNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return isoUtc(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()));
}

// A grey image as height x width x 1, so that every image packs with its
// channels as the last dimension.
cv::Mat withChannelAxis(const cv::Mat& image) {
  if (image.dims != 2 || image.channels() != 1) return image;
  const int sizes[] = {image.rows, image.cols, 1};
  return image.reshape(1, 3, sizes);
}

}  // namespace

TraceElement::TraceElement() : Context(Context::MapContextBase()) {
  (*this)["id"] = Context();
  (*this)["objects"] = Context(Context::VectorContextBase());
  (*this)["input"] = Context();
  (*this)["block"] = Context();
  (*this)["begin_timestamp"] = Context();
  (*this)["complete_timestamp"] = Context();
}

TraceElement::TraceElement(Context&& objects, uint64_t begin_ms, uint64_t complete_ms)
    : TraceElement() {
  (*this)["id"] = utils::generateUUID();
  (*this)["objects"] = std::move(objects);
  (*this)["begin_timestamp"] = isoUtc(begin_ms);
  (*this)["complete_timestamp"] = isoUtc(complete_ms);
}

TraceElement::~TraceElement() = default;

void TraceElement::setInput(std::string input) { (*this)["input"] = std::move(input); }

void TraceElement::setBlock(std::string block) { (*this)["block"] = std::move(block); }

Trace::Trace(Context meta) {
  Context& doc = to_context();
  doc["blocks"] = Context(Context::MapContextBase());
  doc["input"] = Context(Context::MapContextBase());
  doc["processes"] = Context(Context::VectorContextBase());
  doc["meta"] = std::move(meta);
  doc["meta"]["trace_begin"] = traceNow();
}

Trace::~Trace() = default;

void Trace::insert(RawBlobData&& image, Context&& block, TraceElement&& element,
                   uint64_t flags) {
  const std::string input_id = utils::generateUUID();
  // Read before anything is stored, so a bad description changes nothing.
  const std::string block_id = block.at("id").get<std::string>();
  // Fails once compressDense has replaced "dense".
  const uint64_t dense_count = denseSize();
  Context& doc = to_context();

  element.setInput(input_id);
  element.setBlock(block_id);
  doc["blocks"][block_id] = std::move(block);

  const cv::Mat mat = image;
  Context& input = doc["input"][input_id];
  input = image.strip();
  if ((flags & kSkipImage) != 0 || mat.empty()) {
    input["dense_id"] = Context();
  } else {
    auto found = denseIndex.find(mat.data);
    uint64_t dense_id = 0;
    if (found != denseIndex.end()) {
      dense_id = found->second;
    } else {
      // Indexed only once stored: an address noted for an image that was
      // not kept would hand the next stored image's id to a later step.
      dense_id = dense_count;
      denseIndex.emplace(mat.data, dense_id);
      doc["dense"].push_back(Context(mat));
    }
    input["dense_id"] = dense_id;
  }

  sparsePurify(element.to_context());
  doc["sparse"].push_back(std::move(element.to_context()));
  doc["meta"]["trace_end"] = traceNow();
}

void Trace::insertProcesses(Context& processes) {
  Context& stored = to_context()["processes"];
  for (Context& process : processes) {
    std::string id = process.at("id").get<std::string>();
    auto found = processIndex.find(id);
    if (found != processIndex.end()) {
      stored[static_cast<long>(found->second)] = std::move(process);
    } else {
      processIndex.emplace(std::move(id), stored.size());
      stored.push_back(std::move(process));
    }
  }
}

namespace {

uint64_t pixelBytes(const cv::Mat& image) { return image.total() * image.elemSize(); }

}  // namespace

uint64_t Trace::frameBytes() const {
  uint64_t bytes = 0;
  for (const Context& image : to_context().at("dense")) bytes += pixelBytes(image.as<cv::Mat>());
  return bytes;
}

uint64_t Trace::newestStepsWithin(uint64_t maxSteps, uint64_t maxFrameBytes) const {
  const Context& doc = to_context();
  const Context& sparse = doc.at("sparse");
  const Context& dense = doc.at("dense");
  const Context& inputs = doc.at("input");
  const uint64_t total = sparse.size();
  // Newest first, as many steps as both bounds allow.
  std::set<uint64_t> counted;
  uint64_t bytes = 0;
  uint64_t kept = 0;
  while (kept < total && kept < maxSteps) {
    const Context& step = sparse[static_cast<long>(total - kept - 1)];
    const Context& frame = inputs.at(step.at("input").get<std::string>()).at("dense_id");
    if (!frame.empty() && counted.insert(frame.get_as<uint64_t>()).second) {
      bytes += pixelBytes(dense[static_cast<long>(frame.get_as<uint64_t>())].as<cv::Mat>());
      if (bytes > maxFrameBytes) break;
    }
    ++kept;
  }
  return kept;
}

uint64_t Trace::keepNewestSteps(uint64_t maxSteps, uint64_t maxFrameBytes) {
  const uint64_t kept = newestStepsWithin(maxSteps, maxFrameBytes);
  Context& doc = to_context();
  Context& sparse = doc.at("sparse");
  Context& dense = doc.at("dense");
  Context& inputs = doc.at("input");
  const uint64_t total = sparse.size();
  const uint64_t dropped = total - kept;
  if (dropped == 0) return 0;

  // The steps left, with their inputs and frames renumbered in order.
  Context keptSparse = Context(Context::VectorContextBase());
  Context keptDense = Context(Context::VectorContextBase());
  Context keptInputs = Context(Context::MapContextBase());
  std::map<uint64_t, uint64_t> renumbered;
  denseIndex.clear();
  for (uint64_t i = dropped; i < total; ++i) {
    Context& step = sparse[static_cast<long>(i)];
    const std::string inputId = step.at("input").get<std::string>();
    Context& input = inputs.at(inputId);
    Context& frame = input.at("dense_id");
    if (!frame.empty()) {
      const uint64_t old = frame.get_as<uint64_t>();
      auto [at, added] = renumbered.emplace(old, keptDense.size());
      if (added) {
        denseIndex.emplace(dense[static_cast<long>(old)].as<cv::Mat>().data, at->second);
        keptDense.push_back(std::move(dense[static_cast<long>(old)]));
      }
      frame = at->second;
    }
    keptInputs[inputId] = std::move(input);
    keptSparse.push_back(std::move(step));
  }
  doc["sparse"] = std::move(keptSparse);
  doc["dense"] = std::move(keptDense);
  doc["input"] = std::move(keptInputs);
  return dropped;
}

void Trace::compressDense() {
  Context& doc = to_context();
  if (denseSize() == 0) {
    doc.erase("dense");
    doc["$dense"] = Context();
    return;
  }
  Context images = Context(Context::VectorContextBase());
  for (const Context& image : doc.at("dense")) {
    images.push_back(Context(withChannelAxis(image.as<cv::Mat>())));
  }
  Context packed = utils::serializer_utils::packArrayOfCvMats(images);
  doc["dense"] = packed.get<cv::Mat>();
}

}  // namespace vud::data
