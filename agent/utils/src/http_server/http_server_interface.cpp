// The server frame over Boost.Asio and Boost.Beast. Beast parses requests;
// responses are the bytes the handlers wrote, sent as they stand.
//
// Threads: the loop runs on the io thread and threadPoolSize - 1 threads it
// starts. Each connection keeps its state on its own strand; responses held
// by other threads reach it only by posting onto that strand. Stopping
// stops the loop, joins its threads and then, on the stopping thread,
// closes every connection and runs what is left in the loop, so that every
// send callback is called once.
#include "http_server/http_server_interface.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <locale>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace http_server {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = boost::asio::ip::tcp;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Request header fields beyond this size are refused with 400.
constexpr size_t kMaxRequestHeader = 64 * 1024;

std::error_code toStd(const boost::system::error_code& ec) { return static_cast<std::error_code>(ec); }

std::error_code abortedError() { return std::make_error_code(std::errc::operation_canceled); }

// The shared part of the server: loop, listener, route table, settings and
// the list of open connections. Owned by the frame; connections see it
// weakly from outside the loop (a running loop implies it is alive).
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  struct Route {
    boost::regex pattern;
    std::map<std::string, Handler> methods;
  };

  ServerCore(uint16_t port, uint16_t threads, std::string address)
      : port_(port), threads_(threads == 0 ? 1 : threads), address_(std::move(address)) {}

  asio::io_context& context() { return context_; }

  void prepare();
  void run();
  void stopLoop() { context_.stop(); }
  // Waits, at most `limit`, until no connection has an answer still to
  // write: one a worker finished just before the stop still goes out.
  void drainAnswers(std::chrono::milliseconds limit);
  void closeAll();

  uint16_t port() const { return port_.load(); }
  void setPort(uint16_t port) { port_.store(port); }
  std::chrono::milliseconds requestTimeout() const {
    return std::chrono::milliseconds(requestTimeoutMs_.load());
  }
  std::chrono::milliseconds contentTimeout() const {
    return std::chrono::milliseconds(contentTimeoutMs_.load());
  }
  std::chrono::milliseconds bodyTimeout() const {
    return std::chrono::milliseconds(bodyTimeoutMs_.load());
  }
  void setRequestTimeout(std::chrono::milliseconds t) { requestTimeoutMs_.store(t.count()); }
  void setContentTimeout(std::chrono::milliseconds t) { contentTimeoutMs_.store(t.count()); }
  void setBodyTimeout(std::chrono::milliseconds t) { bodyTimeoutMs_.store(t.count()); }

  bool stopping() const { return stopping_.load(); }

  void setHeldBodiesLimit(size_t bytes) { heldBodiesLimit_.store(bytes); }
  // Holds `bytes` for the connection's body: true when it may be read now;
  // else the connection waits, unread, and is admitted by a release.
  bool holdBody(const std::shared_ptr<Connection>& connection, size_t bytes);
  // Lets a body's bytes go and admits the waiting bodies that now fit.
  void releaseBody(size_t bytes);
  size_t waitingBodies() const {
    std::lock_guard<std::mutex> lock(bodiesMutex_);
    return waitingBodies_.size();
  }
  // Runs `post` under the lock when the server has not stopped; false when
  // it has.
  template <typename F>
  bool whileRunning(F&& post) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    post();
    return true;
  }

  Handler& resource(std::string path, std::string method);
  void eraseResource(const std::string& path) { routes_.erase(path); }
  // The handler of the first route that has `method` and matches `path`,
  // with the capture groups; null when none.
  const Handler* find(const std::string& method, const std::string& path,
                      std::vector<std::string>& groups) const;

 private:
  void accept();

  // First member: destroyed last, after everything bound to it.
  asio::io_context context_;
  std::unique_ptr<Tcp::acceptor> acceptor_;
  std::map<std::string, Route> routes_;
  mutable std::mutex matchMutex_;
  std::atomic<uint16_t> port_;
  const uint16_t threads_;
  const std::string address_;
  std::atomic<int64_t> requestTimeoutMs_{
      std::chrono::milliseconds(HttpServerInterface::kDefaultRequestTimeout).count()};
  std::atomic<int64_t> contentTimeoutMs_{
      std::chrono::milliseconds(HttpServerInterface::kDefaultContentTimeout).count()};
  std::atomic<int64_t> bodyTimeoutMs_{
      std::chrono::milliseconds(HttpServerInterface::kDefaultContentTimeout).count()};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  bool stopped_ = true;
  std::vector<std::weak_ptr<Connection>> connections_;

  std::atomic<size_t> heldBodiesLimit_{HttpServerInterface::kDefaultHeldBodies};
  mutable std::mutex bodiesMutex_;
  size_t heldBodies_ = 0;
  // The connections whose bodies wait, with their sizes; held here, as no
  // read of theirs is pending.
  std::deque<std::pair<std::shared_ptr<Connection>, size_t>> waitingBodies_;
};

// One accepted TCP connection: reads a request, runs its handler, writes
// what the response sends, then reads the next one or closes.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, Tcp::socket socket)
      : core_(core),
        weakCore_(core.weak_from_this()),
        io_(std::make_unique<Io>(std::move(socket), core.context())) {}

  ~Connection() {
    if (heldBody_ == 0) return;
    if (const std::shared_ptr<ServerCore> core = weakCore_.lock()) core->releaseBody(heldBody_);
  }

  void start() {
    asio::dispatch(io_->strand, [self = shared_from_this()] { self->readRequest(); });
  }

  // From the core: the waiting body's bytes are held for it now.
  void admitBody(size_t bytes) {
    const bool queued = toLoop([this, bytes] {
      heldBody_ = bytes;
      readHeldBody();
    });
    if (queued) return;
    if (const std::shared_ptr<ServerCore> core = weakCore_.lock()) core->releaseBody(bytes);
  }

  // From any thread; false when the server has stopped.
  bool send(std::string data, Response::SendCallback callback) {
    return toLoop([this, data = std::move(data), callback = std::move(callback)]() mutable {
      enqueue(std::move(data), std::move(callback));
    });
  }

  void endResponse(std::string rest, bool closeAfter) {
    toLoop([this, rest = std::move(rest), closeAfter]() mutable {
      if (!rest.empty()) enqueue(std::move(rest), {});
      closeAfter_ = closeAfter_ || closeAfter;
      responseEnded_ = true;
      finishWhenDone();
    });
  }

  void setContentTimeout(std::chrono::milliseconds timeout) {
    toLoop([this, timeout] {
      contentTimeout_ = timeout;
      if (responseOpen_) armTimer(timeout);
    });
  }

  // From any thread: `done` hears on the strand whether an answer is still
  // being written; false when the server has stopped (nothing is told).
  bool whenWritten(std::function<void(bool busy)> done) {
    return toLoop([this, done = std::move(done)] { done(writing_ || !pending_.empty()); });
  }

  // Only while no loop thread runs.
  void closeNow() {
    if (!io_) return;
    closeSocket();
  }
  void releaseIo() { io_.reset(); }

 private:
  struct Io {
    Io(Tcp::socket s, asio::io_context& context)
        : strand(asio::make_strand(context)), socket(std::move(s)), timer(strand) {}
    Strand strand;
    Tcp::socket socket;
    asio::steady_timer timer;
    beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
    std::array<char, 4096> drain{};
  };

  struct PendingSend {
    std::string data;
    Response::SendCallback callback;
  };

  // Runs `work` on the strand: at once when called from this connection's
  // handler with nothing queued ahead of it (an answer written inside the
  // handler goes out without a trip through the loop's queue), else queued.
  template <typename F>
  bool toLoop(F&& work) {
    if (inlineConnection == this && queued_.load() == 0) {
      work();
      return true;
    }
    const std::shared_ptr<ServerCore> core = weakCore_.lock();
    if (!core) return false;
    return core->whileRunning([&] {
      queued_.fetch_add(1);
      asio::post(io_->strand, [self = shared_from_this(), work = std::forward<F>(work)]() mutable {
        self->queued_.fetch_sub(1);
        if (self->io_) work();
      });
    });
  }

  // Marks the thread as running a handler of this connection.
  class InlineScope {
   public:
    explicit InlineScope(const Connection* connection) : previous_(inlineConnection) {
      inlineConnection = connection;
    }
    InlineScope(const InlineScope&) = delete;
    InlineScope& operator=(const InlineScope&) = delete;
    ~InlineScope() { inlineConnection = previous_; }

   private:
    const Connection* previous_;
  };
  static inline thread_local const Connection* inlineConnection = nullptr;

  template <typename F>
  auto onStrand(F&& f) {
    return asio::bind_executor(io_->strand, std::forward<F>(f));
  }

  void readRequest() {
    if (core_.stopping()) return closeSocket();
    io_->parser.emplace();
    io_->parser->body_limit(HttpServerInterface::kMaxRequestBody);
    io_->parser->header_limit(kMaxRequestHeader);
    armTimer(core_.requestTimeout());
    bhttp::async_read_header(
        io_->socket, io_->buffer, *io_->parser,
        onStrand([self = shared_from_this()](const boost::system::error_code& ec, size_t) {
          self->onHeader(ec);
        }));
  }

  void onHeader(const boost::system::error_code& ec) {
    if (ec) return onReadError(ec);
    const boost::optional<std::uint64_t> length = io_->parser->content_length();
    const size_t bytes =
        length ? static_cast<size_t>(std::min<uint64_t>(*length, HttpServerInterface::kMaxRequestBody))
               : (io_->parser->chunked() ? HttpServerInterface::kMaxRequestBody : 0);
    if (bytes > HttpServerInterface::kUncountedBody) {
      // The client waits for its turn: no time-out runs meanwhile.
      armTimer(std::chrono::milliseconds(0));
      if (!core_.holdBody(shared_from_this(), bytes)) return;
      heldBody_ = bytes;
    }
    readHeldBody();
  }

  void readHeldBody() {
    if (core_.stopping() || failed_) return closeSocket();
    const auto& message = io_->parser->get();
    const auto expect = message.find(bhttp::field::expect);
    if (expect != message.end() && caseInsensitiveEqual(expect->value().to_string(), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(io_->socket, asio::buffer(kContinue),
                        onStrand([self = shared_from_this()](const boost::system::error_code& e,
                                                             size_t) {
                          if (e) return self->closeSocket();
                          self->readBody();
                        }));
      return;
    }
    readBody();
  }

  // A body is read piece by piece: each stretch of silence is bounded by the
  // request time-out, the whole body by the body time-out, so that a slow
  // but steady upload of a large body is read to its end while one that
  // stops is closed.
  void readBody() {
    const std::chrono::milliseconds whole = core_.bodyTimeout();
    bodyDeadline_.reset();
    if (whole.count() > 0) bodyDeadline_ = std::chrono::steady_clock::now() + whole;
    readBodyPart();
  }

  void readBodyPart() {
    if (io_->parser->is_done()) return onBody({});
    std::chrono::milliseconds wait = core_.requestTimeout();
    if (bodyDeadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *bodyDeadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return closeSocket();
      if (wait.count() <= 0 || left < wait) wait = left;
    }
    armTimer(wait);
    bhttp::async_read_some(io_->socket, io_->buffer, *io_->parser,
                           onStrand([self = shared_from_this()](
                                        const boost::system::error_code& ec, size_t) {
                             if (ec) return self->onReadError(ec);
                             self->readBodyPart();
                           }));
  }

  void onReadError(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) return refuse("413 Payload Too Large");
    const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (malformed) return refuse("400 Bad Request");
    closeSocket();
  }

  // Answers a request that cannot be served and closes the connection.
  void refuse(const char* statusLine) {
    armTimer(std::chrono::milliseconds(0));
    responseOpen_ = true;
    keepAlive_ = false;
    enqueue(std::string("HTTP/1.1 ") + statusLine +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            {});
    responseEnded_ = true;
    closeAfter_ = true;
    finishWhenDone();
  }

  void onBody(const boost::system::error_code& ec) {
    if (ec) return onReadError(ec);
    armTimer(std::chrono::milliseconds(0));
    if (core_.stopping()) return closeSocket();

    auto& message = io_->parser->get();
    auto request = std::make_shared<Request>();
    request->method = std::string(message.method_string());
    const std::string target(message.target());
    const size_t question = target.find('?');
    request->path = target.substr(0, question);
    if (question != std::string::npos) request->query_string = target.substr(question + 1);
    request->http_version =
        std::to_string(message.version() / 10) + "." + std::to_string(message.version() % 10);
    for (const auto& field : message) {
      request->header.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    request->content = std::move(message.body());
    keepAlive_ = message.keep_alive();
    io_->parser.reset();

    responseOpen_ = true;
    responseEnded_ = false;
    closeAfter_ = false;
    contentTimeout_ = core_.contentTimeout();
    armTimer(contentTimeout_);

    const InlineScope scope(this);
    std::shared_ptr<Response> response(new Response(shared_from_this()));
    const Handler* handler = core_.find(request->method, request->path, request->path_match);
    if (handler == nullptr) {
      response->write(404);
      return;
    }
    try {
      (*handler)(response, request);
    } catch (const std::exception& e) {
      unhandled(response, e.what());
    } catch (...) {
      unhandled(response, "unknown exception");
    }
  }

  // A handler let an exception out: answer 500 when nothing was written and
  // no one else holds the response.
  static void unhandled(const std::shared_ptr<Response>& response, const char* what) {
    std::cerr << "*HttpServerInterface* route handler failed: " << what << std::endl;
    if (response.use_count() == 1 && response->buffer_.tellp() == 0) {
      response->write(500);
    }
  }

  void enqueue(std::string data, Response::SendCallback callback) {
    pending_.push_back({std::move(data), std::move(callback)});
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (pending_.empty()) return finishWhenDone();
    if (failed_) return failPending(abortedError());
    writing_ = true;
    asio::async_write(io_->socket, asio::buffer(pending_.front().data),
                      onStrand([self = shared_from_this()](const boost::system::error_code& ec,
                                                           size_t) { self->onWritten(ec); }));
  }

  void onWritten(const boost::system::error_code& ec) {
    writing_ = false;
    PendingSend done = std::move(pending_.front());
    pending_.pop_front();
    if (ec) {
      closeSocket();
      notify(done.callback, toStd(ec));
      return failPending(toStd(ec));
    }
    if (responseOpen_ && !responseEnded_) armTimer(contentTimeout_);
    notify(done.callback, {});
    writeNext();
  }

  void failPending(const std::error_code& ec) {
    while (!pending_.empty()) {
      PendingSend item = std::move(pending_.front());
      pending_.pop_front();
      notify(item.callback, ec);
    }
  }

  static void notify(const Response::SendCallback& callback, const std::error_code& ec) {
    if (!callback) return;
    try {
      callback(ec);
    } catch (const std::exception& e) {
      std::cerr << "*HttpServerInterface* send callback failed: " << e.what() << std::endl;
    }
  }

  void finishWhenDone() {
    if (!responseEnded_ || writing_ || !pending_.empty()) return;
    responseEnded_ = false;
    responseOpen_ = false;
    releaseHeldBody();
    armTimer(std::chrono::milliseconds(0));
    if (failed_) return;
    if (closeAfter_ || !keepAlive_) return closeGracefully();
    readRequest();
  }

  // Stops sending, then reads what the client still sends until it closes,
  // so that it sees the answer instead of a reset.
  void closeGracefully() {
    boost::system::error_code ignored;
    io_->socket.shutdown(Tcp::socket::shutdown_send, ignored);
    armTimer(core_.requestTimeout());
    drain();
  }

  void drain() {
    io_->socket.async_read_some(
        asio::buffer(io_->drain),
        onStrand([self = shared_from_this()](const boost::system::error_code& ec, size_t) {
          if (ec) return self->closeSocket();
          self->drain();
        }));
  }

  // Zero disarms.
  void armTimer(std::chrono::milliseconds timeout) {
    const uint64_t generation = ++timerGeneration_;
    if (timeout.count() <= 0) {
      if (timerArmed_) io_->timer.cancel();
      timerArmed_ = false;
      return;
    }
    timerArmed_ = true;
    io_->timer.expires_after(timeout);
    io_->timer.async_wait(onStrand(
        [self = shared_from_this(), generation](const boost::system::error_code& ec) {
          if (ec || generation != self->timerGeneration_ || !self->io_) return;
          self->timerArmed_ = false;
          self->closeSocket();
        }));
  }

  void releaseHeldBody() {
    if (heldBody_ == 0) return;
    const size_t bytes = heldBody_;
    heldBody_ = 0;
    if (const std::shared_ptr<ServerCore> core = weakCore_.lock()) core->releaseBody(bytes);
  }

  void closeSocket() {
    failed_ = true;
    boost::system::error_code ignored;
    io_->timer.cancel();
    if (io_->socket.is_open()) {
      io_->socket.shutdown(Tcp::socket::shutdown_both, ignored);
      io_->socket.close(ignored);
    }
  }

  ServerCore& core_;
  const std::weak_ptr<ServerCore> weakCore_;
  std::unique_ptr<Io> io_;

  // Strand state.
  std::deque<PendingSend> pending_;
  bool writing_ = false;
  bool responseOpen_ = false;
  bool responseEnded_ = false;
  bool closeAfter_ = false;
  bool keepAlive_ = true;
  bool failed_ = false;
  std::chrono::milliseconds contentTimeout_{0};
  // When the body being read must be complete; none without a body time-out.
  std::optional<std::chrono::steady_clock::time_point> bodyDeadline_;
  uint64_t timerGeneration_ = 0;
  bool timerArmed_ = false;
  // Work posted to the strand and not yet run.
  std::atomic<int> queued_{0};
  // The bytes held for this request's body (ServerCore::holdBody); 0 when
  // none. Let go when its response has ended, or with the connection: a
  // closed connection's request may still be in a handler's hands.
  size_t heldBody_ = 0;
};

bool ServerCore::holdBody(const std::shared_ptr<Connection>& connection, size_t bytes) {
  std::lock_guard<std::mutex> lock(bodiesMutex_);
  if (waitingBodies_.empty() &&
      (heldBodies_ == 0 || heldBodies_ + bytes <= heldBodiesLimit_.load())) {
    heldBodies_ += bytes;
    return true;
  }
  waitingBodies_.emplace_back(connection, bytes);
  return false;
}

void ServerCore::releaseBody(size_t bytes) {
  std::vector<std::pair<std::shared_ptr<Connection>, size_t>> admitted;
  {
    std::lock_guard<std::mutex> lock(bodiesMutex_);
    heldBodies_ -= std::min(bytes, heldBodies_);
    while (!waitingBodies_.empty()) {
      const size_t next = waitingBodies_.front().second;
      if (heldBodies_ != 0 && heldBodies_ + next > heldBodiesLimit_.load()) break;
      heldBodies_ += next;
      admitted.push_back(std::move(waitingBodies_.front()));
      waitingBodies_.pop_front();
    }
  }
  // Outside the lock: a refused admission releases again.
  for (auto& [connection, held] : admitted) connection->admitBody(held);
}

Handler& ServerCore::resource(std::string path, std::string method) {
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    boost::regex pattern;
    try {
      // Character classes ("\\w", "\\S") are ASCII's whatever the user's
      // locale.
      pattern.imbue(std::locale::classic());
      pattern.assign(path);
    } catch (const boost::regex_error& e) {
      throw std::invalid_argument("Invalid route pattern \"" + path + "\": " + e.what());
    }
    it = routes_.emplace(path, Route{std::move(pattern), {}}).first;
  }
  return it->second.methods[std::move(method)];
}

const Handler* ServerCore::find(const std::string& method, const std::string& path,
                                std::vector<std::string>& groups) const {
  // Boost.Regex passes its matching memory between threads through a cache
  // inside its compiled library, out of ThreadSanitizer's sight; matching one
  // path at a time keeps that hand-over visible and costs next to nothing.
  std::lock_guard<std::mutex> lock(matchMutex_);
  for (const auto& [text, route] : routes_) {
    const auto slot = route.methods.find(method);
    if (slot == route.methods.end() || !slot->second) continue;
    boost::smatch match;
    if (!boost::regex_match(path, match, route.pattern)) continue;
    groups.clear();
    for (const auto& group : match) groups.push_back(group.str());
    return &slot->second;
  }
  return nullptr;
}

void ServerCore::prepare() {
  try {
    context_.restart();
    const Tcp::endpoint endpoint(
        address_.empty() ? asio::ip::address(asio::ip::address_v4::any())
                         : asio::ip::make_address(address_),
        port_.load());
    auto acceptor = std::make_unique<Tcp::acceptor>(context_);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    port_.store(acceptor->local_endpoint().port());
    acceptor_ = std::move(acceptor);
  } catch (const boost::system::system_error& e) {
    throw std::system_error(toStd(e.code()), "Cannot listen on port " + std::to_string(port_.load()));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = false;
  }
  stopping_.store(false);
  accept();
}

void ServerCore::accept() {
  acceptor_->async_accept(context_, [this](const boost::system::error_code& ec, Tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping_.load() || !acceptor_->is_open()) return;
    if (!ec) {
      // Event streams send small pieces; they must not wait for the peer's
      // delayed acknowledgements.
      boost::system::error_code ignored;
      socket.set_option(Tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [](const auto& weak) { return weak.expired(); }),
                           connections_.end());
        connections_.push_back(connection);
      }
      connection->start();
    }
    accept();
  });
}

void ServerCore::run() {
  const auto loop = [this] {
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::exception& e) {
        // A send callback's error must not end the loop for everyone.
        std::cerr << "*HttpServerInterface* loop job failed: " << e.what() << std::endl;
      }
    }
  };
  std::vector<std::thread> pool;
  for (uint16_t i = 1; i < threads_; ++i) pool.emplace_back(loop);
  loop();
  for (auto& thread : pool) thread.join();
}

void ServerCore::drainAnswers(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& weak : connections_) {
        if (auto connection = weak.lock()) live.push_back(std::move(connection));
      }
    }
    // Each connection's strand answers after the work queued on it before.
    struct Tally {
      std::mutex mutex;
      std::condition_variable told;
      std::size_t waiting = 0;
      bool busy = false;
    };
    auto tally = std::make_shared<Tally>();
    for (const auto& connection : live) {
      {
        std::lock_guard<std::mutex> lock(tally->mutex);
        ++tally->waiting;
      }
      const bool asked = connection->whenWritten([tally](bool busy) {
        std::lock_guard<std::mutex> lock(tally->mutex);
        tally->busy = tally->busy || busy;
        --tally->waiting;
        tally->told.notify_all();
      });
      if (!asked) {
        std::lock_guard<std::mutex> lock(tally->mutex);
        --tally->waiting;
      }
    }
    std::unique_lock<std::mutex> lock(tally->mutex);
    if (!tally->told.wait_until(lock, deadline, [&] { return tally->waiting == 0; })) return;
    if (!tally->busy) return;
    lock.unlock();
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ServerCore::closeAll() {
  // Nothing is admitted any more; the connections close below.
  std::deque<std::pair<std::shared_ptr<Connection>, size_t>> unread;
  {
    std::lock_guard<std::mutex> lock(bodiesMutex_);
    unread.swap(waitingBodies_);
  }
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    stopping_.store(true);
    for (const auto& weak : connections_) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
    connections_.clear();
  }
  if (acceptor_) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
  for (const auto& connection : live) connection->closeNow();
  // Run what the closing cancelled, so that every callback hears of it.
  context_.restart();
  while (context_.poll() > 0) {
  }
  for (const auto& connection : live) connection->releaseIo();
  acceptor_.reset();
}

}  // namespace detail

// Response.

Response::Response(std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}

Response::~Response() {
  connection_->endResponse(takeWritten(), closeAfterResponse_ || unframed_);
}

std::string Response::takeWritten() {
  std::string data = buffer_.str();
  buffer_.str(std::string());
  buffer_.clear();
  return data;
}

void Response::write(int status, std::string_view body, const CaseInsensitiveMultimap& header) {
  namespace bhttp = boost::beast::http;
  const bhttp::status code = bhttp::int_to_status(static_cast<unsigned>(status));
  const auto reason = bhttp::obsolete_reason(code);
  buffer_ << "HTTP/1.1 " << status << ' '
          << (code == bhttp::status::unknown ? std::string_view("Unknown")
                                             : std::string_view(reason.data(), reason.size()))
          << "\r\n";
  // The handler's own framing, or a body that ends with the connection.
  bool ownFraming = false;
  bool noLength = closeAfterResponse_;
  for (const auto& [name, value] : header) {
    buffer_ << name << ": " << value << "\r\n";
    if (caseInsensitiveEqual(name, "Content-Length") ||
        (caseInsensitiveEqual(name, "Transfer-Encoding") && caseInsensitiveEqual(value, "chunked"))) {
      ownFraming = true;
    } else if (caseInsensitiveEqual(name, "Content-Type") &&
               caseInsensitiveEqual(value, "text/event-stream")) {
      noLength = true;
    }
  }
  if (!ownFraming && !noLength) buffer_ << "Content-Length: " << body.size() << "\r\n";
  buffer_ << "\r\n";
  buffer_ << body;
  unframed_ = noLength && !ownFraming;
}

void Response::write(int status, const CaseInsensitiveMultimap& header) {
  write(status, std::string_view(), header);
}

void Response::send(SendCallback callback) {
  auto held = std::make_shared<SendCallback>(std::move(callback));
  // The callback must survive a refused post, to be told of the refusal.
  const bool queued = connection_->send(takeWritten(), [held](const std::error_code& ec) {
    if (*held) (*held)(ec);
  });
  if (!queued && *held) (*held)(detail::abortedError());
}

void Response::setContentTimeout(std::chrono::milliseconds timeout) {
  connection_->setContentTimeout(timeout);
}

// The frame.

HttpServerInterface::HttpServerInterface(uint16_t port, uint16_t threadPoolSize,
                                         std::string address)
    : core_(std::make_shared<detail::ServerCore>(port, threadPoolSize, std::move(address))) {}

HttpServerInterface::~HttpServerInterface() {
  stop();
  ioThread_.reset();
}

void HttpServerInterface::start() {
  if (started_) throw std::logic_error("HTTP server already started");
  core_->setContentTimeout(std::chrono::milliseconds(0));
  try {
    core_->prepare();
  } catch (const std::exception&) {
    core_->stopLoop();
    core_->closeAll();
    core_->setPort(0);
    core_->prepare();
  }
  started_ = true;
  ioThread_ = std::make_shared<std::thread>([this] { run_thread(); });
}

void HttpServerInterface::run_thread() { core_->run(); }

void HttpServerInterface::waitForStarted() {
  if (!started_) throw std::logic_error("waitForStarted before start");
  std::promise<void> running;
  std::future<void> ran = running.get_future();
  boost::asio::post(core_->context(), [&running] { running.set_value(); });
  ran.wait();
}

uint16_t HttpServerInterface::port() const { return core_->port(); }

void HttpServerInterface::stop() {
  if (ioThread_ && ioThread_->joinable()) core_->drainAnswers(kStopDrain);
  core_->stopLoop();
  join();
  core_->closeAll();
}

void HttpServerInterface::join() {
  if (ioThread_ && ioThread_->joinable()) ioThread_->join();
}

Handler& HttpServerInterface::get_resource(std::string path, std::string method) {
  return core_->resource(std::move(path), std::move(method));
}

void HttpServerInterface::erase_resource(const std::string& path) { core_->eraseResource(path); }

void HttpServerInterface::post(std::function<void()> job) {
  boost::asio::post(core_->context(), std::move(job));
}

void HttpServerInterface::setRequestTimeout(std::chrono::milliseconds timeout) {
  core_->setRequestTimeout(timeout);
}

void HttpServerInterface::setContentTimeout(std::chrono::milliseconds timeout) {
  core_->setContentTimeout(timeout);
}

void HttpServerInterface::setBodyTimeout(std::chrono::milliseconds timeout) {
  core_->setBodyTimeout(timeout);
}

void HttpServerInterface::setHeldBodiesLimit(size_t bytes) { core_->setHeldBodiesLimit(bytes); }

size_t HttpServerInterface::waitingBodies() const { return core_->waitingBodies(); }

}  // namespace http_server
