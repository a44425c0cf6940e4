/*
 * Gathers single items into packets, runs each packet as one batch on an inference session and
 * completes one future per item. An item is preprocessed, copied into a row of the front open
 * packet, and the packet moves to the ready queue when it is full or its time-out has passed; the
 * synchroniser thread then pairs it with a free session, and postprocessing completes the futures.
 * Without a pipe the same steps run one after another on the caller's thread. Each queue has a
 * mutex of its own, and no step holds two of them at once. Pending counters let stop() wait until
 * accepted items have left the server.
 */
#include "vud/inference/processing_server.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "vud/inference/onnxruntime_session.h"
#include "vud/inference/sophgo_session.h"
#include "vud/utils/binary_utils.h"
#include "vud/utils/profiler.h"
#include "vud/utils/rassert.h"
#include "vud/utils/thread_pool.h"

namespace vud::inference {

Client::~Client() = default;

namespace processing_server_detail {

using Context = vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;

// A model file whose first four bytes give this number, read as little endian, starts with an
// 8-byte header: these four bytes, then the model's length in four more.
constexpr std::uint32_t kContainerMagic = 0x8034DBE2;
constexpr std::int64_t kContainerHeader = 8;

// Each byte is widened to unsigned before its shift, since a byte of 0x80 or more shifted by 24 as
// a signed int would reach the sign bit. Bytes 01 02 00 00 give 0x201 = 513.
std::uint32_t readLittleEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Lowers a pending counter when the step it counts leaves, however it leaves.
class PendingGuard {
 public:
  // Does not raise the counter. Whoever hands the step on raises it first, so that there is no
  // moment in which an accepted step is not counted.
  explicit PendingGuard(std::atomic<std::int32_t>& counter) : counter_(counter) {}
  ~PendingGuard() { --counter_; }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  std::atomic<std::int32_t>& counter_;
};

// Set on the threads the server's steps run on (pool workers, the sync
// thread); clear on a caller's thread.
thread_local bool onServerThread = false;

// Marks the calling thread as one of the server's while it lives.
class ServerThread {
 public:
  // Remembers the earlier value, so that markers can be nested: an inner one that ends does not
  // clear the mark of the outer one.
  ServerThread() : previous_(onServerThread) { onServerThread = true; }
  ~ServerThread() { onServerThread = previous_; }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

 private:
  bool previous_;
};

// A step's failure. `item` goes to the items' futures; `report` is what the
// step throws once it has handed `item` on: the same exception on a
// caller's thread, where it leaves the call, and a fresh exception with its
// text on a server thread, whose pool or loop only reports it. An item's
// exception object is thus never shared between a server thread's handler
// and the thread that reads the future (the library counts an exception's
// references out of the thread sanitizer's sight, and it would report the
// two threads' uses as races).
struct Failure {
  std::exception_ptr item;
  std::exception_ptr report;
};

// Call inside a catch block; hand the result on after it.
Failure catchFailure() {
  // The nested try rethrows the current exception only to read its text. On a server thread the
  // report is thus always a std::runtime_error, even for a thrown value that is no std::exception,
  // and a loop that catches std::exception is enough.
  Failure failure{std::current_exception(), nullptr};
  if (!onServerThread) {
    failure.report = failure.item;
    return failure;
  }
  try {
    throw;
  } catch (const std::exception& e) {
    failure.report = std::make_exception_ptr(std::runtime_error(e.what()));
  } catch (...) {
    failure.report = std::make_exception_ptr(std::runtime_error("a non-standard exception"));
  }
  return failure;
}

// The postprocessing of one item; completes the item's future either way.
struct WrappedPostprocessFunc {
  // Must outlive the item's future becoming ready. It is last used in postprocessSingle, before
  // the promise is set, and the failure paths do not touch it.
  Client* client = nullptr;
  Context input;
  std::shared_ptr<std::promise<Context>> promise;
  std::shared_ptr<vud::utils::Profiler> profiler;
  // Points to the server's own counter; it stays valid because stop() does not return while the
  // counter is above 0.
  std::atomic<std::int32_t>* pending = nullptr;

  void operator()(const std::shared_ptr<unsigned char>& output, Context& processed,
                  std::int64_t index) {
    // Declared first and so destroyed last: the counter falls only after the promise is set, and a
    // finished stop() means that the future is ready.
    PendingGuard done(*pending);
    Failure failure;
    try {
      vud::utils::IntervalMeasurer measure(profiler, "post");
      client->postprocessSingle(output, input, processed, index);
    } catch (...) {
      failure = catchFailure();
    }
    if (!failure.item) {
      // The result the caller receives is the input context, with whatever postprocessSingle wrote
      // into it.
      promise->set_value(std::move(input));
      return;
    }
    promise->set_exception(std::move(failure.item));
    std::rethrow_exception(failure.report);
  }

  // For an item whose postprocessing will not run.
  void fail(const std::exception_ptr& error) { promise->set_exception(error); }
};

// What an item carries from its packet to postprocessing. The time stamp of a packet's first item
// decides when the packet times out.
struct PacketItem {
  Clock::time_point enqueuedAt;
  WrappedPostprocessFunc postprocess;
  Context processed;
};

// A reusable batch buffer with the items that fill it. It belongs to one stage at a time: the open
// queue, the ready queue or a running inference.
struct Packet {
  std::int64_t capacity = 0;
  std::int64_t itemSize = 0;
  std::int64_t totalSize = 0;
  // Sized to totalSize once; item k occupies row k. Rows past the items
  // are padded with a copy of row 0 before a run, so that the session never
  // reads uninitialised or stale bytes (stale rows of a failed batch would
  // fail the next one).
  std::vector<unsigned char> batchInput;
  std::vector<PacketItem> items;
};

// The whole file in one malloc'ed block, deciphered with the key when its
// length is not 0.
std::shared_ptr<unsigned char> readModelFile(const std::string& path, long keyLength,
                                             const unsigned char* key, std::int64_t& size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("model file not found");
  const auto corrupt = [&path] { return std::runtime_error("model file corrupt: " + path); };
  // The constructor looks at the first four bytes without checking the size again, so shorter
  // files end here.
  if (info.st_size < 4) throw corrupt();
  if (keyLength < 0) throw std::runtime_error("model key length is negative");
  size = static_cast<std::int64_t>(info.st_size);

  std::shared_ptr<unsigned char> block(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size))),
                                       &std::free);
  if (!block) throw std::bad_alloc();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open model file: " + path);
  // With a key the bytes go through the deciphering reader, which throws its own error type when a
  // read fails. A read that came up short is reported as a corrupt file, as in the plain branch
  // below; other errors pass unchanged.
  if (keyLength != 0) {
    vud::utils::binary_utils::bifstream reader(in, static_cast<std::uint64_t>(keyLength), key,
                                               static_cast<std::uint64_t>(keyLength));
    try {
      reader.read(block.get(), size);
    } catch (const vud::utils::rassert::Error&) {
      if (in.gcount() != size) throw corrupt();
      throw;
    }
  } else {
    in.read(reinterpret_cast<char*>(block.get()), size);
    if (in.gcount() != size) throw corrupt();
  }
  return block;
}

}  // namespace processing_server_detail
}  // namespace vud::inference

// Owns the sessions, the packets and the two threads behind ProcessingServerWrapper. A null pipe
// means single-thread mode: no threads are started and a submitted item is finished when the call
// returns.
class ProcessingServerImpl {
 public:
  using Context = vud::data::context::v2::Context;
  using Packet = vud::inference::processing_server_detail::Packet;
  using PacketItem = vud::inference::processing_server_detail::PacketItem;

  ProcessingServerImpl(const Context& settings, std::shared_ptr<vud::utils::ExecutionPipe> pipe,
                       const ProcessingServerWrapper::KeyProvider& keyProvider, bool legacy,
                       std::shared_ptr<vud::utils::Profiler> profiler);
  ~ProcessingServerImpl();

  // Sets stopping and waits until every accepted item is done. Requests that
  // come meanwhile are answered at once. Idempotent.
  void stop();

  // The client is held by reference until the item is done. Once stopping has begun the item comes
  // back unprocessed as the future's value.
  std::shared_ptr<std::future<Context>> submitToProcess(vud::inference::Client& client,
                                                        Context item);
  std::shared_ptr<vud::inference::InferenceSession> legacyAccess();

  // The file as read, with its header if it has one; sessionSettings point into this block while
  // the sessions are built.
  std::shared_ptr<unsigned char> modelBuffer;
  std::size_t modelBufferSize = 0;
  std::vector<vud::inference::Shape> inputShapes;
  std::vector<vud::inference::ElementDataType> inputTypes;
  ProcessingServerWrapper::Layout layout;

 private:
  void preprocessFunc(vud::inference::Client& client, Context input,
                      const std::shared_ptr<std::promise<Context>>& promise);
  void goInference(const std::shared_ptr<Packet>& packet);
  void inferenceFunc(const std::shared_ptr<vud::inference::InferenceSession>& session,
                     const std::shared_ptr<Packet>& packet);
  void syncFunc();
  void timeoutCheckFunc();

  void returnSession(const std::shared_ptr<vud::inference::InferenceSession>& session) noexcept;
  // Empties a packet whose items have been taken and opens it again.
  void reopen(const std::shared_ptr<Packet>& packet) noexcept;
  // Whether nothing accepted is left before the ready queue: checked by the
  // synchroniser, before it looks at the ready queue for the last time.
  bool openSideDrained();

  // Sessions not in use. Taking one out of the deque is what gives a packet sole use of it, so it
  // has to be put back on every path, failures included.
  std::deque<std::shared_ptr<vud::inference::InferenceSession>> freeSessions;
  std::mutex sessionsMutex;
  std::condition_variable sessionsCondition;
  std::shared_ptr<vud::utils::ExecutionPipe> pipe;
  // Only the front packet can hold items: it is filled until it closes, and emptied packets join
  // at the back.
  std::deque<std::shared_ptr<Packet>> openPackets;
  std::mutex openMutex;
  std::condition_variable openCondition;
  std::deque<std::shared_ptr<Packet>> readyPackets;
  std::mutex readyMutex;
  std::condition_variable readyCondition;
  // In milliseconds, counted from the moment a packet's first item was preprocessed.
  std::int64_t batchTimeout = 1000;
  std::thread syncThread;
  std::thread timeoutThread;
  std::atomic<bool> stopping{false};
  // These counters are raised before a step is queued or run and lowered when it ends, so a step
  // waiting in a pool counts as well.
  std::atomic<std::int32_t> preprocessPending{0};
  std::atomic<std::int32_t> inferencePending{0};
  std::atomic<std::int32_t> postprocessPending{0};
  // Packets the time-out thread has taken from the open queue and not yet
  // put on the ready queue.
  std::atomic<std::int32_t> closingPending{0};
  // Wake the time-out thread's sleep when stopping begins; nothing else
  // signals them, so packets closing elsewhere do not disturb its sleep.
  std::mutex stopMutex;
  std::condition_variable stopCondition;
  std::shared_ptr<vud::utils::Profiler> profiler;
  bool legacy = false;
};

// Reads the model, builds a session per device, derives the packet layout from the first session's
// input and starts the threads last, when the state they use is complete. An exception before that
// leaves no thread behind.
ProcessingServerImpl::ProcessingServerImpl(const Context& settings,
                                           std::shared_ptr<vud::utils::ExecutionPipe> pipeIn,
                                           const ProcessingServerWrapper::KeyProvider& keyProvider,
                                           bool legacyIn,
                                           std::shared_ptr<vud::utils::Profiler> profilerIn)
    : pipe(std::move(pipeIn)), profiler(std::move(profilerIn)), legacy(legacyIn) {
  namespace detail = vud::inference::processing_server_detail;
  const auto& modelPath = settings.at("model_path").as<std::string>();
  const std::string backend = settings.get<std::string>("backend", std::string("ONNXRuntime"));
  const bool onnx = backend == "ONNXRuntime";
  if (!onnx && backend != "Sophgo") throw std::runtime_error("unknown backend: " + backend);

  Context sessionSettings;
  // The object named after the backend is the starting point. Values set below, such as the batch
  // size and the device, replace those of the same name in it.
  if (const Context* own = settings.findMember(backend)) sessionSettings = *own;

  if (onnx) {
    long keyLength = 0;
    const unsigned char* key = nullptr;
    // A key length in the settings takes precedence, and 0 there means a plain file for which
    // "key_data" is not needed. Without it the key provider fills in both length and key.
    if (const Context* length = settings.findMember("key_len")) {
      keyLength = length->get<std::int64_t>();
      if (keyLength < 0) throw std::runtime_error("model key length is negative");
      if (keyLength != 0) key = settings.at("key_data").get<const unsigned char*>();
    } else {
      const auto version = settings.get<std::int64_t>("model_version", 1);
      keyProvider(keyLength, key, static_cast<int>(version));
    }
    std::int64_t size = 0;
    modelBuffer = detail::readModelFile(modelPath, keyLength, key, size);
    modelBufferSize = static_cast<std::size_t>(size);

    unsigned char* model = modelBuffer.get();
    std::uint64_t modelSize = static_cast<std::uint64_t>(size);
    if (detail::readLittleEndian32(model) == detail::kContainerMagic) {
      const auto corrupt = std::runtime_error("model file corrupt: " + modelPath);
      if (size < detail::kContainerHeader) throw corrupt;
      // Read as signed, so lengths from 0x80000000 up become negative and are refused. In a file
      // of 108 bytes the length may be at most 100; with 90 the last 10 bytes are ignored.
      const auto length = static_cast<std::int32_t>(detail::readLittleEndian32(model + 4));
      if (length < 0 || length > size - detail::kContainerHeader) throw corrupt;
      model += detail::kContainerHeader;
      modelSize = static_cast<std::uint64_t>(length);
    }
    sessionSettings["model_buffer"] = reinterpret_cast<char*>(model);
    sessionSettings["model_buffer_size"] = modelSize;
    sessionSettings["use_cuda"] = settings.get<bool>("use_cuda", false);
    sessionSettings["use_legacy"] = settings.get<bool>("use_legacy", false);
  }
  sessionSettings["model_path"] = modelPath;

  auto batch = settings.get<std::int64_t>("batch_size", 1);
  // Without a pipe every packet is closed after one item, so a larger open batch would only run
  // padding. A value of 0 or below also becomes 1.
  if (!pipe || batch <= 0) batch = 1;
  sessionSettings["batch_size"] = batch;

  std::vector<std::int64_t> devices;
  if (const Context* ids = settings.findMember("device_ids")) {
    // An entry without a value counts as absent, like an empty array: the list stays empty and
    // "device_id" decides, or device 0 when that is missing too. An object or a single number is
    // refused.
    const bool noValue = ids->empty() && !ids->isObject();
    if (!ids->isArray() && !noValue) {
      throw std::runtime_error("\"device_ids\" must be an array of device numbers");
    }
    for (std::size_t i = 0; ids->isArray() && i < ids->size(); ++i) {
      const Context& entry = (*ids)[static_cast<long>(i)];
      // An element that is not an int64 is taken as device 0.
      devices.push_back(entry.is<std::int64_t>() ? entry.get<std::int64_t>() : 0);
    }
  }
  if (devices.empty()) {
    const Context* id = settings.findMember("device_id");
    devices.push_back(id != nullptr ? id->get<std::int64_t>() : 0);
  }

  for (const std::int64_t device : devices) {
    sessionSettings["device_id"] = device;
    if (onnx) {
      freeSessions.push_back(std::make_shared<vud::inference::OnnxRuntimeInferenceSession>(sessionSettings));
    } else {
      freeSessions.push_back(std::make_shared<vud::inference::SophgoInferenceSession>(sessionSettings));
    }
    layout.devices.push_back(device);
    // Single-thread mode runs one packet at a time, so only the first device gets a session.
    if (!pipe) break;
  }

  const auto& first = *freeSessions.front();
  inputShapes = first.getInputShapes();
  inputTypes = first.getInputTypes();
  if (inputShapes.size() != 1) throw std::runtime_error("Only single input models are supported!");
  const auto& shape = inputShapes.front();
  // Taken from the session, not from the setting: a model with a fixed batch of 1 keeps 1 even if
  // 8 was asked for. An empty shape has no rows to fill and gives 0, which is refused.
  const std::int64_t capacity = shape.empty() ? 0 : shape.front();
  if (capacity <= 0) {
    throw std::runtime_error("the model input's first dimension is " + std::to_string(capacity) +
                             "; it must be above 0");
  }
  // Bytes of one row: element size times all dimensions but the first. FLOAT32 with shape {8, 3,
  // 8, 8} gives 4 * 3 * 8 * 8 = 768, and a packet of 8 rows takes 6144.
  std::int64_t itemSize = static_cast<std::int64_t>(first.getTypeSize(inputTypes.front()));
  for (std::size_t d = 1; d < shape.size(); ++d) itemSize *= shape[d];
  layout.capacity = capacity;
  layout.itemSize = itemSize;

  batchTimeout = settings.get<std::int64_t>("batch_timeout", 1000);
  const auto perDevice = settings.get<std::int64_t>("packets_per_device", 2);
  // With the default of 2 one packet can fill while another is in inference, so two devices get
  // four packets. The number of packets also bounds the work in progress: when none is open,
  // preprocessing waits.
  const std::size_t packetsPerDevice =
      legacy ? 0 : (pipe && perDevice > 0 ? static_cast<std::size_t>(perDevice) : 1);
  for (std::size_t i = 0; i < packetsPerDevice * devices.size(); ++i) {
    auto packet = std::make_shared<Packet>();
    packet->capacity = capacity;
    packet->itemSize = itemSize;
    packet->totalSize = capacity * itemSize;
    packet->batchInput.resize(static_cast<std::size_t>(packet->totalSize));
    packet->items.reserve(static_cast<std::size_t>(capacity));
    openPackets.push_back(std::move(packet));
  }
  layout.packets = openPackets.size();

  // A direct-access server has no packets, so nothing to synchronise.
  if (pipe && !legacy) {
    syncThread = std::thread([this] { syncFunc(); });
    // The destructor does not run for a constructor that throws, and destroying a std::thread that
    // is still joinable ends the program. The synchroniser is therefore stopped and joined here;
    // it finds the packets empty and returns.
    try {
      timeoutThread = std::thread([this] { timeoutCheckFunc(); });
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(readyMutex);
        stopping = true;
      }
      readyCondition.notify_all();
      syncThread.join();
      throw;
    }
  }
}

ProcessingServerImpl::~ProcessingServerImpl() { stop(); }

void ProcessingServerImpl::stop() {
  {
    // Set under the mutex the synchroniser waits with, so the change cannot fall between its check
    // of the condition and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(readyMutex);
    stopping = true;
  }
  readyCondition.notify_all();
  {
    // Taken so that the time-out thread is either before its check of
    // stopping or inside its wait, never in between.
    std::lock_guard<std::mutex> lock(stopMutex);
  }
  stopCondition.notify_all();
  // Neither thread ends before the open packets are drained, so a partly filled packet still goes
  // to inference. After both joins no further packet leaves the ready queue, and only steps
  // already counted remain.
  if (timeoutThread.joinable()) timeoutThread.join();
  if (syncThread.joinable()) syncThread.join();
  // Preprocessing too: in single-thread mode an item accepted before the
  // stop may still be on its caller's thread, and it touches the server to
  // its end.
  while (preprocessPending != 0 || inferencePending != 0 || postprocessPending != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The session is shared with the caller and stays in the deque. On a server built for direct
// access no packet can take it, since submitToProcess throws there.
std::shared_ptr<vud::inference::InferenceSession> ProcessingServerImpl::legacyAccess() {
  if (pipe) {
    throw std::runtime_error("legacyAccessToInferSession disabled when not in singleThreadMode");
  }
  return freeSessions.front();
}

std::shared_ptr<std::future<ProcessingServerImpl::Context>> ProcessingServerImpl::submitToProcess(
    vud::inference::Client& client, Context item) {
  // Such a server has no packets, so an item would wait forever for one to open.
  if (legacy) {
    throw std::runtime_error(
        "submitToProcess is not available on a processing server built for direct access");
  }
  auto promise = std::make_shared<std::promise<Context>>();
  auto future = std::make_shared<std::future<Context>>(promise->get_future());
  if (stopping) {
    promise->set_value(std::move(item));
    return future;
  }
  // Raised before the item is queued, so that draining waits for items still in the pool. The
  // guard in preprocessFunc lowers it again.
  ++preprocessPending;
  if (pipe && pipe->preprocessPool().threadCount() > 0) {
    try {
      pipe->preprocessPool().submit([this, &client, item = std::move(item), promise]() mutable {
        vud::inference::processing_server_detail::ServerThread serverThread;
        preprocessFunc(client, std::move(item), promise);
      });
    } catch (...) {
      --preprocessPending;  // the task was not queued
      throw;
    }
  } else {
    // On the caller's thread a failing step throws out of this call, so the caller gets the
    // exception and not the future.
    preprocessFunc(client, std::move(item), promise);
  }
  return future;
}

// Preprocesses one item, copies its bytes into the front open packet and closes the packet if this
// item filled it. The pending count stays up to the end, after a closed packet has reached the
// ready queue, and the draining checks rely on that.
void ProcessingServerImpl::preprocessFunc(vud::inference::Client& client, Context input,
                                          const std::shared_ptr<std::promise<Context>>& promise) {
  namespace detail = vud::inference::processing_server_detail;
  detail::PendingGuard done(preprocessPending);
  Context processed;
  const unsigned char* data = nullptr;
  detail::Failure failure;
  try {
    {
      vud::utils::IntervalMeasurer measure(profiler, "pre");
      client.preprocessSingle(input, processed);
    }
    // The pointer is read at the memcpy below, after `processed` has moved into the item, so the
    // client's data has to stay valid across that move.
    data = client.getProcessedDataPtr(processed);
    if (data == nullptr) throw std::runtime_error("getProcessedDataPtr gave no data");
  } catch (...) {
    failure = detail::catchFailure();
  }
  if (failure.item) {
    promise->set_exception(std::move(failure.item));
    std::rethrow_exception(failure.report);
  }
  // Stamped before the wait for an open packet, so time spent waiting there counts towards the
  // batch time-out.
  PacketItem item{detail::Clock::now(),
                  detail::WrappedPostprocessFunc{&client, std::move(input), promise, profiler,
                                                 &postprocessPending},
                  std::move(processed)};

  std::shared_ptr<Packet> closed;
  {
    std::unique_lock<std::mutex> lock(openMutex);
    openCondition.wait(lock, [this] { return !openPackets.empty(); });
    const std::shared_ptr<Packet>& packet = openPackets.front();
    // The next free row is the number of items so far: with 768-byte items the fourth starts at
    // byte 2304. Copy and push_back share one lock, so the time-out thread cannot close a packet
    // with a half-written row.
    std::memcpy(packet->batchInput.data() + packet->items.size() * static_cast<std::size_t>(packet->itemSize),
                data, static_cast<std::size_t>(packet->itemSize));
    packet->items.push_back(std::move(item));
    if (!pipe || static_cast<std::int64_t>(packet->items.size()) >= packet->capacity) {
      closed = packet;
      openPackets.pop_front();
    } else {
      // reopen wakes a single waiter, but the packet may have room for more. Each thread that
      // leaves room passes the wake-up on; without this others could sleep beside a packet with
      // free rows.
      openCondition.notify_one();
    }
  }
  if (!closed) return;
  if (!pipe) {
    goInference(closed);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(readyMutex);
    readyPackets.push_back(std::move(closed));
  }
  readyCondition.notify_all();
}

// Waits for a free session and starts the packet on it, in the inference pool or, when that has no
// threads, right here. While all sessions are busy the synchroniser blocks here and ready packets
// queue up behind it.
void ProcessingServerImpl::goInference(const std::shared_ptr<Packet>& packet) {
  // Recorded before padding, so it counts real items, not the capacity.
  if (profiler) profiler->add("packet_size", static_cast<double>(packet->items.size()));
  std::shared_ptr<vud::inference::InferenceSession> session;
  {
    std::unique_lock<std::mutex> lock(sessionsMutex);
    sessionsCondition.wait(lock, [this] { return !freeSessions.empty(); });
    session = std::move(freeSessions.front());
    freeSessions.pop_front();
  }
  ++inferencePending;
  if (pipe && pipe->inferencePool().threadCount() > 0) {
    namespace detail = vud::inference::processing_server_detail;
    detail::Failure failure;
    try {
      pipe->inferencePool().submit([this, session, packet] {
        detail::ServerThread serverThread;
        inferenceFunc(session, packet);
      });
    } catch (...) {
      failure = detail::catchFailure();
    }
    if (failure.item) {
      // Not queued: put everything back as a failed inference would.
      returnSession(session);
      // The items are taken out first, because reopen clears the vector and lets other threads
      // fill the packet at once.
      std::vector<PacketItem> items = std::move(packet->items);
      reopen(packet);
      for (auto& item : items) item.postprocess.fail(failure.item);
      --inferencePending;
      std::rethrow_exception(failure.report);
    }
  } else {
    inferenceFunc(session, packet);
  }
}

// Runs one packet, gives the session and the packet back and then postprocesses the items. Both go
// back before postprocessing, so that a slow client does not hold up the next batch. A failed run
// fails every item of the packet.
void ProcessingServerImpl::inferenceFunc(
    const std::shared_ptr<vud::inference::InferenceSession>& session,
    const std::shared_ptr<Packet>& packet) {
  namespace detail = vud::inference::processing_server_detail;
  detail::PendingGuard done(inferencePending);
  std::shared_ptr<unsigned char> output;
  std::vector<vud::inference::Shape> shapes;
  std::vector<vud::inference::ElementDataType> types;
  detail::Failure failure;
  const auto rowBytes = static_cast<std::size_t>(packet->itemSize);
  // A closed packet has at least one item, so row 0 is real. With 3 items and a capacity of 8,
  // rows 3 to 7 get the copy; their results go unused, as the loop below ends at the number of
  // items.
  for (std::size_t row = packet->items.size(); row < static_cast<std::size_t>(packet->capacity); ++row) {
    std::memcpy(packet->batchInput.data() + row * rowBytes, packet->batchInput.data(), rowBytes);
  }
  try {
    vud::utils::IntervalMeasurer measure(profiler, "infer");
    output = session->infer({packet->batchInput.data()});
    // Copied while the session is still held here: once it is returned, another packet's run may
    // replace its output shapes.
    shapes = session->getOutputShapes();
    types = session->getOutputTypes();
  } catch (...) {
    failure = detail::catchFailure();
  }
  returnSession(session);
  std::vector<PacketItem> items = std::move(packet->items);
  reopen(packet);
  if (failure.item) {
    for (auto& item : items) item.postprocess.fail(failure.item);
    std::rethrow_exception(failure.report);
  }

  // One item's failure does not stop the others. Each failed item has its own future completed,
  // and the first report is thrown once all have been handled.
  std::exception_ptr firstFailure;
  for (std::size_t index = 0; index < items.size(); ++index) {
    PacketItem& item = items[index];
    try {
      // These describe the whole batch, not one item; the client finds its part of the shared
      // output by the row index it is given.
      item.processed["output_shapes"] = shapes;
      item.processed["output_types"] = types;
    } catch (...) {
      failure = detail::catchFailure();
    }
    if (failure.item) {
      item.postprocess.fail(failure.item);
      if (!firstFailure) firstFailure = failure.report;
      failure = detail::Failure();
      continue;
    }
    // From here the guard in the postprocessing step lowers the count. Only a task that could not
    // be queued has to lower it by hand.
    ++postprocessPending;
    const auto row = static_cast<std::int64_t>(index);
    if (pipe && pipe->postprocessPool().threadCount() > 0) {
      // Held by a shared pointer because a failed submit may destroy the task; this copy still has
      // the promise with which to fail the item.
      auto post = std::make_shared<detail::WrappedPostprocessFunc>(std::move(item.postprocess));
      try {
        pipe->postprocessPool().submit(
            [post, output, processed = std::move(item.processed), row]() mutable {
              detail::ServerThread serverThread;
              (*post)(output, processed, row);
            });
      } catch (...) {
        failure = detail::catchFailure();
      }
      if (failure.item) {
        post->fail(failure.item);
        --postprocessPending;
        if (!firstFailure) firstFailure = failure.report;
        failure = detail::Failure();
      }
    } else {
      try {
        item.postprocess(output, item.processed, row);
      } catch (...) {
        if (!firstFailure) firstFailure = std::current_exception();
      }
    }
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
}

void ProcessingServerImpl::returnSession(
    const std::shared_ptr<vud::inference::InferenceSession>& session) noexcept {
  {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    freeSessions.push_back(session);
  }
  sessionsCondition.notify_one();
}

// Clearing is needed although the items were moved away, since a moved-from vector has no promised
// content. The move also took its storage, hence the new reservation.
void ProcessingServerImpl::reopen(const std::shared_ptr<Packet>& packet) noexcept {
  packet->items.clear();
  try {
    packet->items.reserve(static_cast<std::size_t>(packet->capacity));
  } catch (...) {
    // Only an optimisation: the items vector grows when it must.
  }
  {
    std::lock_guard<std::mutex> lock(openMutex);
    openPackets.push_back(packet);
  }
  openCondition.notify_one();
}

bool ProcessingServerImpl::openSideDrained() {
  std::lock_guard<std::mutex> lock(openMutex);
  // The time-out thread raises closingPending under this same mutex when it removes a packet, so
  // that packet is seen either in the open queue or in the count. An empty queue means that
  // packets are still in use, which is not drained.
  return !openPackets.empty() && openPackets.front()->items.empty() && preprocessPending == 0 &&
         closingPending == 0;
}

// Sends ready packets to inference in the order they were closed. After stop() it goes on until
// the open side is drained and the ready queue is empty.
void ProcessingServerImpl::syncFunc() {
  vud::inference::processing_server_detail::ServerThread serverThread;
  for (;;) {
    std::shared_ptr<Packet> packet;
    {
      std::unique_lock<std::mutex> lock(readyMutex);
      readyCondition.wait(lock, [this] { return stopping || !readyPackets.empty(); });
      if (!readyPackets.empty()) {
        packet = std::move(readyPackets.front());
        readyPackets.pop_front();
      }
    }
    if (packet) {
      // The items have received their exceptions by now, so the error is only logged. Letting it
      // escape would end the thread and with it the program.
      try {
        goInference(packet);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "*ProcessingServer* a packet could not go to inference: %s\n",
                     e.what());
      }
      continue;
    }
    // Stopping, and nothing is ready. Once the open side is drained nothing
    // new can reach the ready queue, so an empty queue then means the end.
    const bool drained = openSideDrained();
    // The ready queue is looked at only after the open side was found drained. A packet is pushed
    // before the counters covering it fall, so one that left the open side earlier is visible
    // here; in the reverse order it could be missed.
    std::unique_lock<std::mutex> lock(readyMutex);
    if (drained && readyPackets.empty()) return;
    // Items are still on their way: a partly filled packet waits for its
    // time-out, or preprocessing is running.
    readyCondition.wait_for(lock, std::chrono::milliseconds(1),
                            [this] { return !readyPackets.empty(); });
  }
}

// Closes the front packet when its first item has waited long enough, so a batch that does not
// fill is still run. With the default of 1000 ms it looks every 1000 * 100 us = 100 ms, so a
// packet leaves after roughly 1000 to 1100 ms.
void ProcessingServerImpl::timeoutCheckFunc() {
  namespace detail = vud::inference::processing_server_detail;
  bool stopSeen = false;
  for (;;) {
    // A tenth of the time-out; the start of stopping cuts one wait short, so
    // that a drained server ends without waiting out a long time-out.
    if (batchTimeout > 0) {
      std::unique_lock<std::mutex> lock(stopMutex);
      stopCondition.wait_for(lock, std::chrono::microseconds(batchTimeout * 100),
                             [&] { return stopping && !stopSeen; });
      // From the second round on the condition stays false and waits last their full length again;
      // otherwise the loop would spin until the last packet timed out.
      stopSeen = stopping;
    } else {
      std::this_thread::yield();
    }
    std::shared_ptr<Packet> closed;
    bool end = false;
    {
      std::lock_guard<std::mutex> lock(openMutex);
      if (!openPackets.empty()) {
        const auto& front = openPackets.front();
        if (!front->items.empty()) {
          const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
              detail::Clock::now() - front->items.front().enqueuedAt);
          if (waited.count() >= batchTimeout) {
            closed = front;
            openPackets.pop_front();
            // Raised under the mutex that guards the removal, so the synchroniser cannot take the
            // open side for drained while this packet is in neither queue.
            ++closingPending;
          }
        }
      }
      // Preprocessing must have ended as well: an item still on its way could start a packet that
      // nobody would time out.
      end = stopping && !openPackets.empty() && openPackets.front()->items.empty() &&
            preprocessPending == 0;
    }
    if (closed) {
      {
        std::lock_guard<std::mutex> lock(readyMutex);
        readyPackets.push_back(std::move(closed));
        // Lowered only after the push and under the same lock, so a count of 0 means that the
        // packet is already in the ready queue.
        --closingPending;
      }
      readyCondition.notify_all();
    }
    if (end) return;
  }
}

ProcessingServerWrapper::ProcessingServerWrapper(
    const vud::data::context::v2::Context& settings,
    std::shared_ptr<vud::utils::ExecutionPipe> pipe, KeyProvider keyProvider, bool legacy,
    std::shared_ptr<vud::utils::Profiler> profiler)
    : impl_(std::make_unique<ProcessingServerImpl>(settings, std::move(pipe), keyProvider, legacy,
                                                   std::move(profiler))) {}

// The moved-from wrapper has no implementation left; it may be destroyed, but its other methods
// would go through a null pointer.
ProcessingServerWrapper::ProcessingServerWrapper(ProcessingServerWrapper&& other) noexcept = default;

ProcessingServerWrapper::~ProcessingServerWrapper() {
  // Stopped while the implementation is still whole, so that requests that
  // come during the stop find it.
  if (impl_) impl_->stop();
}

const std::vector<vud::inference::Shape>& ProcessingServerWrapper::getInputShapes() const {
  return impl_->inputShapes;
}

const std::vector<vud::inference::ElementDataType>& ProcessingServerWrapper::getInputTypes() const {
  return impl_->inputTypes;
}

// The whole file as loaded and deciphered, header included, so it need not start at the model's
// first byte. Null with the Sophgo backend, which gets only the path; the size is then 0.
const unsigned char* ProcessingServerWrapper::getModelBuffer() const {
  return impl_->modelBuffer.get();
}

std::size_t ProcessingServerWrapper::getModelBufferSize() const { return impl_->modelBufferSize; }

std::shared_ptr<vud::inference::InferenceSession>
ProcessingServerWrapper::legacyAccessToInferSession() {
  return impl_->legacyAccess();
}

std::shared_ptr<std::future<vud::data::context::v2::Context>>
ProcessingServerWrapper::submitToProcess(vud::inference::Client& client,
                                         vud::data::context::v2::Context item) {
  return impl_->submitToProcess(client, std::move(item));
}

ProcessingServerWrapper::Layout ProcessingServerWrapper::layout() const { return impl_->layout; }
