/*
 * Sends published documents to the platform over HTTP and keeps on disk those it could not
 * deliver. A published value waits in a priority queue until a dispatcher serialises and posts it;
 * the resulting code decides whether it is done, spooled or dropped. Each success lends some
 * spooled documents back to the queue, so the spool drains while the platform answers. Settings,
 * callbacks and keeper each have their own mutex. Callbacks are copied under theirs and called
 * after it is released, so a slow one does not hold up the other threads.
 */
#include "vud/edge/dev_link.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "vud/utils/answer_limit.h"

namespace vud::edge {

namespace {

constexpr const char* kEmptyAnswer = "~~Empty response buffer~~";
// 4 GiB, which is 2 to the power of 32 and one more than 32 bits can hold; hence the 64-bit type.
constexpr uint64_t kDefaultBudget = 4294967296ull;
constexpr uint64_t kDefaultTimeout = 30;
constexpr uint64_t kDefaultResendCount = 15;

// The platform's answer matters for its status; its body only becomes the
// message shown in the log and the status, so a few KiB of it are kept.
constexpr uint64_t kMessageBytes = 4096;

// The answer's body up to its first zero byte when it declares a length
// (valid UTF-8, as the status shows it); for a transport error, the
// session's text of it (the cause, when it lies in the address, named as
// such).
std::string messageOf(const vud::utils::CurlResponse& response) {
  uint64_t length = 0;
  try {
    // A length that cannot be read counts as none, so an odd header costs the message text but
    // does not turn an answered post into a failure.
    length = response.getContentLength();
  } catch (const std::exception&) {
    length = 0;
  }
  if (length != 0) {
    std::iostream& content = response.getContent();
    std::string body((std::istreambuf_iterator<char>(content)), std::istreambuf_iterator<char>());
    // A body of "OK", a zero byte and more text gives "OK". Without a zero byte the body is
    // shortened to an excerpt, which is told whether the session had already cut it.
    const size_t nul = body.find('\0');
    if (nul != std::string::npos) {
      return vud::utils::validUtf8(std::string_view(body).substr(0, nul));
    }
    return vud::utils::answerExcerpt(body, kMessageBytes, response.isCut());
  }
  const uint32_t code = response.getStatusCode();
  // HTTP statuses start at 100, so a smaller number here is a libcurl error code. The session's
  // own text goes first, as it can name the cause better than libcurl's general one.
  if (code < 100) {
    std::iostream& content = response.getContent();
    std::string text;
    std::getline(content, text, '\0');
    if (!text.empty()) return text;
    return curl_easy_strerror(static_cast<CURLcode>(code));
  }
  return kEmptyAnswer;
}

}  // namespace

// One number carries three kinds of result: -1 for an exception, 0 to 99 for libcurl codes, and
// HTTP statuses from 100. So 200 and 302 are delivered; -1, 7 (no connection) and 503 are worth
// another try; 404 and 500 are dropped, since only 503 and 504 among the error statuses are
// spooled.
SendOutcome sendOutcome(int32_t code) {
  if (code >= 100 && code <= 399) return SendOutcome::kDelivered;
  if ((code >= -1 && code < 100) || code == 503 || code == 504) return SendOutcome::kSpool;
  return SendOutcome::kDrop;
}

// A caller's cancel object is shared, so it can stop the posts from outside; without one the link
// makes its own. Budget, folder, url and number of dispatchers are read only here, so a later
// updateSettings() does not change them. Token, proxy, timeout, TLS options and resend count are
// read at each use.
template <typename T>
ExtensibleDevLink<T>::ExtensibleDevLink(const Context& settings,
                                        std::shared_ptr<vud::utils::CurlCancel> cancel)
    : settings_(settings),
      cancel_(cancel ? std::move(cancel) : std::make_shared<vud::utils::CurlCancel>()) {
  // Queue and keeper come before the dispatchers, whose functions use both.
  queue_ = std::make_shared<vud::data::PriorityQueue<DataWrap>>(kQueueCapacity);
  keeper_ = std::make_unique<FSDataKeeper>(
      settings_.get_as<uint64_t>("data_keeper_max_bytes", kDefaultBudget),
      settings_.get<std::string>("dump_folder", std::string(".")));
  // Without a dispatcher nothing would ever be sent while the queue grows.
  const uint64_t count = std::max<uint64_t>(1, settings_.get_as<uint64_t>("dispatchers_count", 1));
  for (uint64_t i = 0; i < count; ++i) {
    const std::string url = settings_.get<std::string>("url", std::string());
    dispatchers_.push_back(std::make_shared<Dispatcher>(
        queue_, [this](DataWrap& item) { return serialiseItem(item); }, url,
        typename Dispatcher::ItemSendFunction(
            [this](const void* data, size_t size, const std::string& address, DataWrap& item) {
              sendWrap(data, size, address, item);
            })));
  }
}

// The dispatchers call back into this object, so their threads must end while its members still
// exist.
template <typename T>
ExtensibleDevLink<T>::~ExtensibleDevLink() {
  // Every thread ends before any dispatcher goes: a thread that finishes its
  // post still asks the others whether they flush.
  for (const auto& dispatcher : dispatchers_) dispatcher->stop();
  dispatchers_.clear();
}

template <typename T>
void ExtensibleDevLink<T>::publish(const T& value, uint64_t priority) {
  // Each lock is taken and released at once, only to wait until a flush holding it is over.
  // Otherwise a steady publisher could keep the queue from ever running empty.
  for (const auto& dispatcher : dispatchers_) {
    std::lock_guard<std::mutex> wait(dispatcher->flushMutex());
  }
  DataWrap item;
  item.content = value;
  queue_->put(std::move(item), static_cast<int32_t>(priority));
  while (queue_->size() > kWaitingLimit) {
    // Dispatchers take items at the same time, so the queue may have emptied since its size was
    // read. Spooling what comes out happens on the publisher's own thread, so publish() can last
    // as long as a disk write.
    std::optional<DataWrap> oldest = queue_->evictLowest();
    if (!oldest) break;
    spoolWaiting(*oldest);
  }
}

// Moves one document from memory to disk without a post. A resend only has to be handed back,
// while a new document is serialised first, as a dispatcher would do.
template <typename T>
void ExtensibleDevLink<T>::spoolWaiting(DataWrap& item) {
  if (item.fromSpool) {
    // Its file never left the disk.
    std::lock_guard<std::mutex> lock(keeperMutex_);
    keeper_->giveBack(item.uuid, item.spoolTicket);
  } else {
    OnSend onSend;
    {
      std::lock_guard<std::mutex> lock(onSendMutex_);
      onSend = onSend_;
    }
    Bytes bytes;
    try {
      bytes = serialiseItem(item);
    } catch (const std::exception&) {
      return;  // serialiseItem reported it
    }
    if (cancel_->cancelled()) {
      // As a dispatcher tells a post it abandons: the owner counts them.
      std::string why;
      {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        why = abandonedWhy_;
      }
      report(onSend, CURLE_ABORTED_BY_CALLBACK, why, bytes.data(), bytes.size(), true);
    }
    spool(onSend, item, bytes.data(), bytes.size());
  }
  FSDataKeeper::WarningSink warn;
  std::string line;
  {
    std::lock_guard<std::mutex> lock(keeperMutex_);
    ++spooledUnsent_;
    const uint64_t fresh = warn_
                               ? unsentReport_.due(spooledUnsent_, std::chrono::steady_clock::now(),
                                                   kSpoolReportPeriod)
                               : 0;
    if (fresh > 0) {
      warn = warn_;
      line = "the platform does not take documents as fast as they come: " +
             std::to_string(fresh) + (fresh == 1 ? " document" : " documents") +
             " went to the spool without a post (" + std::to_string(spooledUnsent_) +
             " in all; at most " + std::to_string(kWaitingLimit) + " wait in memory)";
    }
  }
  // Called after the keeper's lock is released, so a sink may ask for spooledCount() without
  // blocking on itself.
  if (warn) warn(line);
}

template <typename T>
void ExtensibleDevLink<T>::setOnSendFunctor(OnSend functor) {
  // Declared before the lock, so it is destroyed after it: whatever the old functor owns is torn
  // down with the mutex free. The setters below do the same. A send that copied the old functor
  // earlier may still call it once this has returned.
  OnSend old;
  std::lock_guard<std::mutex> lock(onSendMutex_);
  old = std::exchange(onSend_, std::move(functor));
}

template <typename T>
void ExtensibleDevLink<T>::setCustomSerializer(Serializer serializer) {
  Serializer old;
  std::lock_guard<std::mutex> lock(serializerMutex_);
  old = std::exchange(serializer_, std::move(serializer));
}

template <typename T>
void ExtensibleDevLink<T>::setDataUuidExtractor(UuidExtractor extractor) {
  UuidExtractor old;
  std::lock_guard<std::mutex> lock(extractorMutex_);
  old = std::exchange(extractor_, std::move(extractor));
}

// The change runs under the settings mutex, so it must not call updateSettings() or abandon()
// itself. Sends already past their reading of the settings keep the old values.
template <typename T>
void ExtensibleDevLink<T>::updateSettings(const std::function<void(Context&)>& change) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  change(settings_);
}

template <typename T>
void ExtensibleDevLink<T>::setWarningSink(FSDataKeeper::WarningSink sink) {
  std::lock_guard<std::mutex> lock(keeperMutex_);
  // Copied here for the link's own warnings, then moved into the keeper for its evictions. The
  // other way round would leave this copy empty.
  warn_ = sink;
  keeper_->setWarningSink(std::move(sink));
}

// The order counts. The reason is stored before the cancel, because a thread that sees the cancel
// reads it at once, and deferring comes before it too, so that the documents of the stopped posts
// are committed in one batch.
template <typename T>
void ExtensibleDevLink<T>::abandon(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    abandonedWhy_ = why;
  }
  deferSpoolCommits();
  cancel_->cancel();
}

// From here on, spooled documents are not in spooledCount() until they are committed, which
// flush() does.
template <typename T>
void ExtensibleDevLink<T>::deferSpoolCommits() {
  // Taken up by the next spool under the keeper's lock: a dispatcher may
  // hold it through a slow sync now.
  deferCommits_ = true;
}

template <typename T>
void ExtensibleDevLink<T>::flush() {
  // The dispatchers go first, since their last posts may fail and spool more. A commit made before
  // them would miss those.
  for (const auto& dispatcher : dispatchers_) dispatcher->lockingFlush();
  std::lock_guard<std::mutex> lock(keeperMutex_);
  keeper_->commitDeferred();
}

// Includes the documents lent out for a resend, whose files are still on disk; resendingCount()
// gives just those.
template <typename T>
size_t ExtensibleDevLink<T>::spooledCount() const {
  std::lock_guard<std::mutex> lock(keeperMutex_);
  return keeper_->size();
}

template <typename T>
size_t ExtensibleDevLink<T>::resendingCount() const {
  std::lock_guard<std::mutex> lock(keeperMutex_);
  return keeper_->lentCount();
}

template <typename T>
bool ExtensibleDevLink<T>::flushing() const {
  return std::any_of(dispatchers_.begin(), dispatchers_.end(),
                     [](const auto& dispatcher) { return dispatcher->isFlushing(); });
}

// A document from the spool already has its bytes and uuid and passes straight through. For a new
// one, a failure is reported without data, counted as not kept, and thrown on so that no post
// follows.
template <typename T>
Bytes ExtensibleDevLink<T>::serialiseItem(DataWrap& item) {
  if (!item.fromSpool) {
    Serializer serializer;
    {
      std::lock_guard<std::mutex> lock(serializerMutex_);
      serializer = serializer_;
    }
    UuidExtractor extractor;
    {
      std::lock_guard<std::mutex> lock(extractorMutex_);
      extractor = extractor_;
    }
    try {
      if (!serializer) throw std::runtime_error("ExtensibleDevLink: no serializer set");
      // Without an extractor the uuid stays empty. The document can still be posted, but spool()
      // cannot keep it if the post fails.
      item.uuid = extractor ? extractor(item.content) : std::string();
      item.document = serializer(item.content);
    } catch (const std::exception& e) {
      OnSend onSend;
      {
        std::lock_guard<std::mutex> lock(onSendMutex_);
        onSend = onSend_;
      }
      ++unkept_;
      report(onSend, -1, e.what(), nullptr, 0);
      throw;
    }
  }
  // The dispatcher's own copy of the item: the send gets the bytes anyway.
  return std::move(item.document);
}

template <typename T>
void ExtensibleDevLink<T>::report(const OnSend& onSend, int32_t code, const std::string& message,
                                  const void* data, size_t size, bool abandoned) {
  if (!onSend) return;
  try {
    Context report;
    // Stored unsigned, so the -1 of an exception reaches the functor as 4294967295.
    report["curl_response_code"] = static_cast<uint32_t>(code);
    report["curl_response_msg"] = message;
    // The address, not the bytes. They belong to the caller, so a functor that wants them after it
    // returns must copy them.
    report["raw_data_ptr"] = data;
    report["raw_data_len"] = static_cast<uint64_t>(size);
    if (abandoned) report["abandoned"] = true;
    // Nothing may escape from here: sendWrap() reports before it settles or spools, and an
    // exception would skip that step and lose the document.
    onSend(report);
  } catch (const std::exception& e) {
    std::cerr << "*ExtensibleDevLink* on-send functor failed: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "*ExtensibleDevLink* on-send functor failed\n";
  }
}

template <typename T>
void ExtensibleDevLink<T>::sendWrap(const void* data, size_t size, const std::string& url,
                                    DataWrap& item) {
  OnSend onSend;
  {
    std::lock_guard<std::mutex> lock(onSendMutex_);
    onSend = onSend_;
  }
  int32_t code = -1;
  std::string message;
  bool abandoned = false;
  try {
    std::string token;
    std::string proxy;
    uint64_t timeout = kDefaultTimeout;
    vud::utils::CurlTlsOptions tls;
    {
      // Copied out so that the lock is not held during the post, which may last until its timeout.
      std::lock_guard<std::mutex> lock(settingsMutex_);
      token = settings_.get<std::string>("token", std::string());
      proxy = settings_.get<std::string>("proxy", std::string("noproxy"));
      timeout = settings_.get<uint64_t>("connection_timeout", kDefaultTimeout);
      tls.caFile = settings_.get<std::string>("ca_file", std::string());
      tls.skipVerification = settings_.get<bool>("disable_ssl_verification", false);
    }
    std::tie(code, message) = sendData(data, size, url, token, proxy, timeout, tls, cancel_);
    // The code alone would not tell that this link was cancelled, so both are checked. The code,
    // 42 in libcurl, lies below 100, so an abandoned document is spooled and not lost.
    if (code == CURLE_ABORTED_BY_CALLBACK && cancel_->cancelled()) {
      std::lock_guard<std::mutex> lock(settingsMutex_);
      message = abandonedWhy_;
      abandoned = true;
    }
  } catch (const std::exception& e) {
    code = -1;
    message = e.what();
  }
  report(onSend, code, message, data, size, abandoned);

  switch (sendOutcome(code)) {
    case SendOutcome::kDelivered:
      // Settling comes first because it frees a slot. With 15 allowed and 15 out, it leaves 14,
      // and onSuccess() can lend the next one.
      settle(item);
      onSuccess();
      break;
    case SendOutcome::kSpool:
      spool(onSend, item, data, size);
      break;
    case SendOutcome::kDrop:
      // A resend the platform refuses must be settled too, or its file would come back after every
      // restart.
      settle(item);
      break;
  }
}

// Keeps a document for a later try. When that fails there is a second report for the same
// document, with -1 and the reason, and it is counted as not kept.
template <typename T>
void ExtensibleDevLink<T>::spool(const OnSend& onSend, DataWrap& item, const void* data,
                                 size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (item.uuid.empty()) {
    // No name to keep it under.
    ++unkept_;
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(keeperMutex_);
    if (deferCommits_ && !keeper_->defersCommits()) keeper_->deferCommits();
    try {
      // For a resend this replaces the file under the same uuid, which makes its ticket stale,
      // frees its slot and puts it behind the others, so one stubborn document does not block the
      // spool.
      keeper_->push(item.uuid, Bytes(bytes, bytes + size));
    } catch (const std::exception&) {
      // A resend keeps its slot until it is settled: handed back, it frees
      // the slot and waits on disk as it did.
      if (item.fromSpool) keeper_->giveBack(item.uuid, item.spoolTicket);
      throw;
    }
  } catch (const std::exception& e) {
    ++unkept_;
    // The lock ended with the inner block, so the functor runs without it.
    report(onSend, -1, e.what(), data, size);
  }
}

template <typename T>
void ExtensibleDevLink<T>::settle(const DataWrap& item) {
  if (!item.fromSpool) return;
  std::lock_guard<std::mutex> lock(keeperMutex_);
  keeper_->settle(item.uuid, item.spoolTicket);
}

template <typename T>
void ExtensibleDevLink<T>::onSuccess() {
  // A flush waits for an empty queue; refilling it from the spool would make
  // the flush last until the whole spool is resent.
  if (flushing()) return;
  // A setting of 0 turns resending off, as the loop below then never runs.
  uint64_t count = kDefaultResendCount;
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    count = settings_.get_as<uint64_t>("resend_on_success_count", kDefaultResendCount);
  }
  // Only `count` spooled documents are out at a time, read into memory one
  // by one as earlier ones are settled: a long outage leaves a spool far
  // larger than the memory.
  std::lock_guard<std::mutex> lock(keeperMutex_);
  while (keeper_->lentCount() < count) {
    LongTermDataKeeper::HandOut item = keeper_->handOutOldest();
    if (item.uuid.empty()) break;
    DataWrap wrap;
    wrap.document = std::move(item.data);
    wrap.uuid = std::move(item.uuid);
    // Makes serialiseItem() use the stored bytes and lets settle() and giveBack() find the lent
    // entry by its ticket.
    wrap.fromSpool = true;
    wrap.spoolTicket = item.ticket;
    queue_->put(std::move(wrap), 0);
  }
}

// Never throws a standard exception: it becomes -1 with its text, which sendOutcome() takes as
// worth another try.
template <typename T>
std::pair<int32_t, std::string> ExtensibleDevLink<T>::sendData(
    const void* data, size_t size, const std::string& url, const std::string& token,
    const std::string& proxy, uint64_t timeout, const vud::utils::CurlTlsOptions& tls,
    const std::shared_ptr<vud::utils::CurlCancel>& cancel) {
  try {
    auto session = vud::utils::Curl::getCurl().createSession(url, proxy, timeout, tls);
    // Set before the post, so that a cancel can stop it while it is under way.
    session->setCancel(cancel);
    session->setAnswerLimit(vud::utils::AnswerLimit::keepAtMost(kMessageBytes));
    const vud::utils::CurlSession::Parts parts{{"sample", {data, static_cast<uint64_t>(size)}}};
    const vud::utils::CurlResponse response = session->post(parts, {{"TOKEN", token}});
    return {static_cast<int32_t>(response.getStatusCode()), messageOf(response)};
  } catch (const std::exception& e) {
    return {-1, e.what()};
  }
}

// The member definitions are in this source file, out of reach of other ones, so a link for
// another type needs its own line here or it will not link.
template class ExtensibleDevLink<vud::data::context::v2::Context>;

}  // namespace vud::edge
