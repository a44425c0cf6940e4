// The platform link: documents posted to one HTTP endpoint of the platform
// server by dispatcher threads, kept in a disk spool while the platform
// cannot take them, and resent after it accepts again.
//
//   Context settings;
//   settings["url"] = "https://platform:8443/api/activity";
//   settings["token"] = token;
//   settings["dump_folder"] = workspace + "/activities_dump";
//   ExtensibleDevLink<Context> link(settings);
//   link.setCustomSerializer(toBson);
//   link.setDataUuidExtractor([](Context c) { return c.get<std::string>("uuid", ""); });
//   link.setOnSendFunctor([](Context& report) { ... });
//   link.publish(document, 0);
//
// Every post is a multipart form with one part, "sample", holding the
// document, and one header "TOKEN". The send policy (sendOutcome) reads the
// result: 100 to 399 delivered, after which spooled documents go back into
// the queue, oldest first, until "resend_on_success_count" of them are out
// (queued or being posted); a transport failure, a local failure (-1) or
// 503/504 spools the document; any other status drops it. So a spool of
// any size is read back a few documents at a time, and a new document waits
// behind at most that many spooled ones: they share priority 0, first come
// first served.
//
// Settings, read at construction: "url" (""), "dispatchers_count" (1, at
// least 1), "data_keeper_max_bytes" (4294967296), "dump_folder" (".");
// at every send: "token" (""), "proxy" ("noproxy", "system" or a proxy URL),
// "connection_timeout" (30 s, an unsigned 64-bit value), "ca_file" (PEM file
// of certificate authorities; "" for the system store),
// "disable_ssl_verification" (false); after every success:
// "resend_on_success_count" (15).
//
// At most kWaitingLimit documents wait in memory: past it, the oldest
// waiting one goes to the spool at once, on the publisher's thread,
// serialised but not posted (a spooled one lent for a resend goes back to
// waiting on disk), so that a platform that does not keep up costs disk, not
// memory. The first of these, and then their count at most once a minute,
// go to the warning sink.
//
// The spool keeps clear of the disk's reserve and reports what it evicts
// (FSDataKeeper); setWarningSink() takes those lines.
//
// Report given to the on-send functor after every post: "curl_response_code"
// (uint32_t; -1 as 4294967295), "curl_response_msg", "raw_data_ptr" (the
// document's bytes, valid during the call), "raw_data_len" (uint64_t) and,
// for a post that abandon() ended or kept from going out, "abandoned" (true).
// A serializer that throws, and a document the spool could not write, are
// reported the same way with code -1 and the error's text.
//
// publish() runs on the owner's thread (and serialises and spools there what
// passes the bound); the dispatcher threads serialise, post and spool. The
// setters may be called at any time: a send in progress keeps the functor it
// copied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vud/data/context.h"
#include "vud/edge/data_keeper.h"
#include "vud/edge/dispatcher.h"
#include "vud/edge/priority_queue.h"
#include "vud/utils/http_session.h"
#include "vud/utils/paced_report.h"

namespace vud::edge {

enum class SendOutcome {
  kDelivered,
  kSpool,
  kDrop,
};

// What a post's result code means for its document: 100 to 399 delivered;
// a transport error (0 to 99), a local failure (-1), 503 and 504 spooled;
// anything else dropped.
SendOutcome sendOutcome(int32_t code);

template <typename T>
class ExtensibleDevLink {
 public:
  using Context = vud::data::context::v2::Context;

  // The queued item.
  struct DataWrap {
    // The published value; empty for an item taken back from the spool.
    T content{};
    // The serialised document: filled for an item from the spool, else made
    // on the dispatcher thread.
    Bytes document;
    std::string uuid;
    // An item lent by the spool is settled there once it is delivered or
    // refused.
    bool fromSpool = false;
    uint64_t spoolTicket = 0;
  };

  using Serializer = std::function<Bytes(const T&)>;
  using UuidExtractor = std::function<std::string(T)>;
  using OnSend = std::function<void(Context&)>;
  using Dispatcher = vud::data::BaseDispatcher<DataWrap, std::function<Bytes(DataWrap&)>>;

  static constexpr uint32_t kQueueCapacity = 4294967295u;
  static constexpr size_t kWaitingLimit = 128;
  static constexpr std::chrono::seconds kSpoolReportPeriod{60};

  // Indexes the spool folder (creating it when missing; a folder that cannot
  // be made or listed throws) and starts the dispatcher threads. Restored
  // documents wait for the first success. `cancel`, when given, is shared
  // with other links: cancelling it abandons them all (see abandon()).
  explicit ExtensibleDevLink(const Context& settings,
                             std::shared_ptr<vud::utils::CurlCancel> cancel = nullptr);
  ExtensibleDevLink(const ExtensibleDevLink&) = delete;
  ExtensibleDevLink& operator=(const ExtensibleDevLink&) = delete;

  // Ends the dispatcher threads after the posts they are making; documents
  // still queued are neither sent nor spooled, spool files stay on disk.
  virtual ~ExtensibleDevLink();

  // Waits while a dispatcher is flushing, then queues a copy of `value`;
  // past kWaitingLimit the oldest waiting document is spooled first.
  virtual void publish(const T& value, uint64_t priority);
  virtual void setOnSendFunctor(OnSend functor);
  virtual void setCustomSerializer(Serializer serializer);
  // Without one, documents have an empty uuid and are never spooled.
  virtual void setDataUuidExtractor(UuidExtractor extractor);

  // Changes the settings read at every send ("token", "proxy", ...).
  void updateSettings(const std::function<void(Context&)>& change);
  // Where the spool's evictions are told (FSDataKeeper::setWarningSink);
  // called on a dispatcher thread.
  void setWarningSink(FSDataKeeper::WarningSink sink);

  // For an owner that stops, or moves on to other settings, and must not
  // wait for the platform: posts in flight end at once and every document
  // from now on goes to the spool without a post, each reported with code 42
  // and `why`; the spool defers its commits (deferSpoolCommits). A flush then
  // ends as soon as the spool has them. Final.
  void abandon(const std::string& why = vud::utils::CurlCancel::kAbandoned);
  // For an owner that stops: from now on the spool writes documents without
  // waiting for the disk (FSDataKeeper::deferCommits), and each flush() brings
  // them there together, so that a stop with many documents left costs the
  // bytes, not two disk commits a document. Final.
  void deferSpoolCommits();

  // The owner flushes each of them (lockingFlush) at shutdown.
  const std::vector<std::shared_ptr<Dispatcher>>& dispatchers() const { return dispatchers_; }
  // lockingFlush of every dispatcher, then the spool's deferred commits.
  void flush();

  size_t queuedCount() const { return queue_->size(); }
  // Documents in the spool, those being resent included.
  size_t spooledCount() const;
  // Spooled documents out for a resend: queued or being posted.
  size_t resendingCount() const;
  // Documents neither delivered, nor refused by the platform, nor kept: a
  // serializer that threw, a spool file that could not be written, a
  // document without a uuid that was to be spooled.
  uint64_t unkeptCount() const { return unkept_.load(); }

  // One post; returns the result code and message (see sendOutcome and the
  // report above). Never throws: a failure to prepare or make the request is
  // code -1 with the error's text.
  static std::pair<int32_t, std::string> sendData(
      const void* data, size_t size, const std::string& url, const std::string& token,
      const std::string& proxy, uint64_t timeout, const vud::utils::CurlTlsOptions& tls,
      const std::shared_ptr<vud::utils::CurlCancel>& cancel = nullptr);

 private:
  Bytes serialiseItem(DataWrap& item);
  void sendWrap(const void* data, size_t size, const std::string& url, DataWrap& item);
  void report(const OnSend& onSend, int32_t code, const std::string& message, const void* data,
              size_t size, bool abandoned = false);
  void spool(const OnSend& onSend, DataWrap& item, const void* data, size_t size);
  // A document taken out of the queue to keep its bound: to the spool unsent.
  void spoolWaiting(DataWrap& item);
  void settle(const DataWrap& item);
  void onSuccess();
  bool flushing() const;

  Context settings_;
  mutable std::mutex settingsMutex_;
  std::mutex extractorMutex_;
  std::mutex onSendMutex_;
  std::mutex serializerMutex_;
  mutable std::mutex keeperMutex_;
  OnSend onSend_;
  Serializer serializer_;
  UuidExtractor extractor_;
  const std::shared_ptr<vud::utils::CurlCancel> cancel_;
  // Why posts were abandoned; under settingsMutex_.
  std::string abandonedWhy_ = vud::utils::CurlCancel::kAbandoned;
  std::shared_ptr<vud::data::PriorityQueue<DataWrap>> queue_;
  std::unique_ptr<FSDataKeeper> keeper_;
  // Under keeperMutex_.
  FSDataKeeper::WarningSink warn_;
  uint64_t spooledUnsent_ = 0;
  vud::utils::PacedReport unsentReport_;
  std::atomic<bool> deferCommits_{false};
  std::atomic<uint64_t> unkept_{0};
  // Last, so that a failed construction stops the threads first.
  std::vector<std::shared_ptr<Dispatcher>> dispatchers_;
};

extern template class ExtensibleDevLink<vud::data::context::v2::Context>;

}  // namespace vud::edge
