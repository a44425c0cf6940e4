#include "Camera/ffmpeg_capture.h"

#include "Camera/abandonable_call.h"
#include "vud/utils/ascii_case.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace camera_ffmpeg {

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "key;value|key;value", the form OpenCV reads from the same variable.
void addOptions(const char* text, AVDictionary** options) {
  std::string all(text);
  size_t start = 0;
  while (start <= all.size()) {
    const size_t end = std::min(all.find('|', start), all.size());
    const std::string pair = all.substr(start, end - start);
    const size_t split = pair.find(';');
    if (split != std::string::npos && split > 0) {
      av_dict_set(options, pair.substr(0, split).c_str(), pair.substr(split + 1).c_str(), 0);
    }
    start = end + 1;
  }
}

// The clockwise turn, 0, 90, 180 or 270 degrees, that shows the frames of
// `stream` upright; 0 for a rotation that is no quarter turn.
int uprightTurn(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(int32_t)) return 0;
  const double counterclockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(counterclockwise)) return 0;
  const long turn = ((-std::lround(counterclockwise)) % 360 + 360) % 360;
  return turn % 90 == 0 ? static_cast<int>(turn) : 0;
}

// FFmpeg's own printer, for at most kMessagesPerKind messages of one format
// text a minute; how many were left out is told before the next one shown.
void limitedLog(void* context, int level, const char* format, va_list arguments) {
  if (level > av_log_get_level()) return;
  struct Kind {
    std::chrono::steady_clock::time_point since;
    int shown = 0;
    long long leftOut = 0;
  };
  // Never destroyed: decoding threads may still log while the process ends.
  static auto* mutex = new std::mutex;
  static auto* kinds = new std::unordered_map<const char*, Kind>;
  long long leftOut = 0;
  {
    std::lock_guard<std::mutex> guard(*mutex);
    Kind& kind = (*kinds)[format];
    const auto now = std::chrono::steady_clock::now();
    if (kind.shown == 0 || now - kind.since >= std::chrono::minutes(1)) {
      leftOut = kind.leftOut;
      kind = Kind{now, 0, 0};
    }
    if (kind.shown >= FfmpegCapture::kMessagesPerKind) {
      ++kind.leftOut;
      return;
    }
    ++kind.shown;
  }
  if (leftOut > 0) {
    std::fprintf(stderr, "(FFmpeg: %lld more messages like the next one were left out)\n",
                 leftOut);
  }
  av_log_default_callback(context, level, format, arguments);
}

}  // namespace

struct FfmpegCapture::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  int stream = -1;
  bool hasFrame = false;
  bool draining = false;
  int64_t framesGrabbed = 0;
  double positionMs = 0;
  int readTimeoutMs = 0;
  int turn = 0;  // clockwise degrees to upright
  bool isLive = false;
  // The stream was read ahead for its parameters; without, only a rate its
  // header states is known.
  bool looked = false;
  std::string failure;
  // Steady-clock nanoseconds after which FFmpeg's blocking calls give up;
  // 0: none. Read by FFmpeg on the calling thread.
  std::atomic<int64_t> deadlineNs{0};
  // Set when the caller left an open behind.
  std::atomic<bool> abandoned{false};
  std::shared_ptr<const std::atomic<bool>> interruptedBy;

  ~State() { close(); }

  void arm(int timeoutMs) {
    deadlineNs.store(timeoutMs > 0 ? nowNs() + int64_t{timeoutMs} * 1000000 : 0);
  }

  bool stopAsked() const { return abandoned.load() || (interruptedBy && interruptedBy->load()); }

  static int interrupted(void* opaque) {
    const State& state = *static_cast<State*>(opaque);
    if (state.stopAsked()) return 1;
    const int64_t deadline = state.deadlineNs.load();
    return deadline != 0 && nowNs() > deadline ? 1 : 0;
  }

  // FFmpeg's answer `code` as the reason of a failed open or read.
  std::string reason(int code) const {
    if (stopAsked()) return "interrupted";
    if (code == AVERROR_EXIT || code == AVERROR(ETIMEDOUT)) return "no answer in time";
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
  }

  void close() {
    sws_freeContext(scaler);
    scaler = nullptr;
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    stream = -1;
    hasFrame = false;
  }

  bool open(const std::string& url, int openTimeoutMs) {
    static std::once_flag libraryInit;
    std::call_once(libraryInit, [] {
      avformat_network_init();
      const char* level = std::getenv("OPENCV_FFMPEG_LOGLEVEL");
      av_log_set_level(level != nullptr ? std::atoi(level) : AV_LOG_ERROR);
      av_log_set_callback(&limitedLog);
    });

    format = avformat_alloc_context();
    if (!format) return false;
    format->interrupt_callback.callback = &State::interrupted;
    format->interrupt_callback.opaque = this;
    AVDictionary* options = nullptr;
    if (const char* text = std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS")) {
      addOptions(text, &options);
    } else {
      av_dict_set(&options, "rtsp_transport", "tcp", 0);
    }
    // Whatever the options: a stream, and every file or connection it opens
    // in turn, is a camera's video (see kProtocols).
    av_dict_set(&options, "protocol_whitelist", kProtocols, 0);
    av_dict_set(&options, "format_whitelist", kFormats, 0);
    arm(openTimeoutMs);
    // On failure the library frees the context.
    const int opened = avformat_open_input(&format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
      format = nullptr;
      // What the lists refuse is answered so, among invalid arguments.
      failure = opened == AVERROR(EINVAL) && !stopAsked()
                    ? "not a camera's protocol or video format, or an invalid option"
                    : reason(opened);
      return false;
    }
    isLive = format->pb == nullptr || (format->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0;
    // A live stream whose video codec its header names (RTSP's description,
    // a camera's HTTP stream) is not read ahead for more: the look would wait
    // for pictures (FFmpeg's parser gives out a picture when the next one
    // begins), which at one picture every few seconds outlasts the open's
    // time-out; the decoder learns the rest from the first picture. Other
    // live streams are looked at for their first picture only.
    bool named = false;
    for (unsigned i = 0; isLive && i < format->nb_streams; ++i) {
      const AVCodecParameters* parameters = format->streams[i]->codecpar;
      named = named || (parameters->codec_type == AVMEDIA_TYPE_VIDEO &&
                        parameters->codec_id != AV_CODEC_ID_NONE);
    }
    if (isLive) {
      format->fps_probe_size = 0;
      format->probesize = 32;
    }
    looked = !named;
    if (looked) {
      const int found = avformat_find_stream_info(format, nullptr);
      if (found < 0) {
        failure = "no stream information: " + reason(found);
        return false;
      }
      // Cut short by the time-out, the look leaves the stream part-read.
      if (interrupted(this) != 0) {
        failure = "no stream information: " + reason(AVERROR_EXIT);
        return false;
      }
    }
    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) {
      failure = "no video stream that can be decoded";
      return false;
    }
    codec = avcodec_alloc_context3(decoder);
    if (!codec) return false;
    if (avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) < 0) return false;
    turn = uprightTurn(format->streams[stream]);
    // As many decoding threads as the library finds cores, as OpenCV does;
    // for a live stream only those that hold no frame back.
    codec->thread_count = 0;
    if (isLive) {
      codec->thread_type = FF_THREAD_SLICE;
      codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    }
    if (avcodec_open2(codec, decoder, nullptr) < 0) {
      failure = "the decoder cannot be opened";
      return false;
    }
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    deadlineNs.store(0);
    return frame && packet;
  }

  // Position of the decoded frame in milliseconds from the stream's start.
  double framePositionMs() const {
    const AVStream* s = format->streams[stream];
    int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = frame->pts;
    if (pts == AV_NOPTS_VALUE) return positionMs;
    if (s->start_time != AV_NOPTS_VALUE) pts -= s->start_time;
    return static_cast<double>(pts) * av_q2d(s->time_base) * 1000.0;
  }

  bool decodeNext() {
    // FFmpeg's parser gives a picture out when the next one begins: the
    // first one after the open waits for two of the camera's pictures.
    arm(framesGrabbed == 0 && readTimeoutMs > 0 ? 2 * readTimeoutMs : readTimeoutMs);
    int undecodable = 0;
    for (;;) {
      const int received = avcodec_receive_frame(codec, frame);
      if (received == 0) {
        deadlineNs.store(0);
        return true;
      }
      if (received == AVERROR_EOF) break;
      if (received != AVERROR(EAGAIN)) {
        if (++undecodable > kMaxUndecodable) {
          failure = "nothing decodes";
          break;
        }
        continue;
      }
      if (draining) break;
      const int read = av_read_frame(format, packet);
      if (read >= 0) {
        // Data came: the time-out counts from here.
        arm(readTimeoutMs);
      } else {
        failure = read == AVERROR_EOF ? "end of stream" : reason(read);
      }
      if (read < 0) {
        // End or failure of the stream: what the decoder still holds comes
        // out first.
        draining = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (packet->stream_index == stream) {
        const int sent = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN) && ++undecodable > kMaxUndecodable) {
          failure = "nothing decodes";
          break;
        }
      } else {
        av_packet_unref(packet);
      }
    }
    deadlineNs.store(0);
    return false;
  }
};

FfmpegCapture::FfmpegCapture(const std::string& url, int open_timeout_ms, int read_timeout_ms,
                             std::shared_ptr<const std::atomic<bool>> interrupted)
    : state_(std::make_shared<State>()) {
  state_->readTimeoutMs = read_timeout_ms;
  state_->interruptedBy = interrupted;
  // A little beyond the open's own time-out, which ends it inside FFmpeg
  // but for a lookup.
  constexpr int kOpenGraceMs = 200;
  const std::chrono::milliseconds limit(open_timeout_ms > 0 ? open_timeout_ms + kOpenGraceMs : 0);
  const camera_abandonable::Outcome outcome = camera_abandonable::runAbandonable(
      [state = state_, url, open_timeout_ms] {
        if (!state->open(url, open_timeout_ms)) state->close();
      },
      limit, interrupted.get());
  if (outcome == camera_abandonable::Outcome::Finished) return;
  // The open goes on alone with the old state, which closes itself.
  state_->abandoned.store(true);
  state_ = std::make_shared<State>();
  state_->failure = outcome == camera_abandonable::Outcome::Interrupted ? "interrupted"
                    : outcome == camera_abandonable::Outcome::TimedOut
                        ? "no answer within " + std::to_string(open_timeout_ms) + " ms"
                        : "too many opens are under way";
}

FfmpegCapture::~FfmpegCapture() = default;

const std::string& FfmpegCapture::failure() const { return state_->failure; }

bool FfmpegCapture::isOpened() const { return state_->codec != nullptr; }

bool FfmpegCapture::isLive() const { return state_->isLive; }

void FfmpegCapture::release() { state_->close(); }

bool FfmpegCapture::grab() {
  State& s = *state_;
  s.hasFrame = false;
  if (!s.codec) return false;
  s.failure.clear();
  if (!s.decodeNext()) {
    if (s.failure.empty()) s.failure = "end of stream";
    return false;
  }
  s.hasFrame = true;
  ++s.framesGrabbed;
  s.positionMs = s.framePositionMs();
  return true;
}

bool FfmpegCapture::retrieve(cv::OutputArray image, int) {
  State& s = *state_;
  if (!s.hasFrame || s.frame->width <= 0 || s.frame->height <= 0) {
    image.release();
    return false;
  }
  const int width = s.frame->width;
  const int height = s.frame->height;
  s.scaler = sws_getCachedContext(s.scaler, width, height,
                                  static_cast<AVPixelFormat>(s.frame->format), width, height,
                                  AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!s.scaler) {
    image.release();
    return false;
  }
  cv::Mat out;
  if (s.turn == 0) {
    image.create(height, width, CV_8UC3);
    out = image.getMat();
  } else {
    out.create(height, width, CV_8UC3);
  }
  uint8_t* planes[4] = {out.data, nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(out.step[0]), 0, 0, 0};
  sws_scale(s.scaler, s.frame->data, s.frame->linesize, 0, height, planes, strides);
  if (s.turn != 0) {
    cv::rotate(out, image,
               s.turn == 90    ? cv::ROTATE_90_CLOCKWISE
               : s.turn == 180 ? cv::ROTATE_180
                               : cv::ROTATE_90_COUNTERCLOCKWISE);
  }
  return true;
}

bool FfmpegCapture::read(cv::OutputArray image) {
  if (grab()) return retrieve(image);
  image.release();
  return false;
}

cv::VideoCapture& FfmpegCapture::operator>>(cv::Mat& image) {
  read(image);
  return *this;
}

double FfmpegCapture::get(int propId) const {
  const State& s = *state_;
  if (!s.codec) return 0;
  const AVStream* stream = s.format->streams[s.stream];
  const bool across = s.turn == 90 || s.turn == 270;
  switch (propId) {
    case cv::CAP_PROP_FRAME_WIDTH:
      return across ? s.codec->height : s.codec->width;
    case cv::CAP_PROP_FRAME_HEIGHT:
      return across ? s.codec->width : s.codec->height;
    case cv::CAP_PROP_FPS: {
      // 0 for a rate the stream does not state (0/0 would be NaN).
      const double average = stream->avg_frame_rate.den != 0 ? av_q2d(stream->avg_frame_rate) : 0;
      if (average > 0 || !s.looked) return std::max(average, 0.0);
      const double real = stream->r_frame_rate.den != 0 ? av_q2d(stream->r_frame_rate) : 0;
      return std::max(real, 0.0);
    }
    case cv::CAP_PROP_POS_MSEC:
      return s.positionMs;
    case cv::CAP_PROP_POS_FRAMES:
      return static_cast<double>(s.framesGrabbed);
    default:
      return 0;
  }
}

bool FfmpegCapture::set(int, double) { return false; }

std::string refusalOf(const std::string& url) {
  // The protocol as FFmpeg finds it: the leading scheme characters when a
  // ":" follows them, else a file; "subfile," names one too.
  std::string scheme;
  if (url.rfind("subfile,", 0) == 0) {
    scheme = "subfile";
  } else {
    const size_t length = std::min(
        url.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-."),
        url.size());
    if (length == url.size() || url[length] != ':' || length == 0) return {};
    scheme = vud::utils::asciiLowered(url.substr(0, length));
    for (const char* allowed : kSchemes) {
      if (scheme == allowed) return {};
    }
  }
  return "the protocol \"" + scheme +
         "\" is not allowed: a camera's video is a stream or a media file";
}

}  // namespace camera_ffmpeg
