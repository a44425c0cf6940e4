/*
 * Decodes the video of a network stream with FFmpeg and hands it out as BGR pictures through
 * OpenCV's capture calls. The constructor opens the input, picks one video stream and sets up its
 * decoder; grab() then feeds packets until a picture comes out, and retrieve() converts that
 * picture. These calls share one State, which holds the FFmpeg objects and the deadline that
 * FFmpeg polls while it blocks. A non-null codec marks the capture as open, so an open that fails
 * part-way is closed at once.
 */
#include "Camera/ffmpeg_network_capture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdlib>
#include <mutex>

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
  // With "a;1|b;2" (7 characters) the first pair ends at 3 and the next starts at 4; the second
  // ends at 7, so start becomes 8 and the loop stops.
  while (start <= all.size()) {
    const size_t end = std::min(all.find('|', start), all.size());
    const std::string pair = all.substr(start, end - start);
    const size_t split = pair.find(';');
    // A pair without a key or without a semicolon is skipped. Only the first semicolon splits, so
    // a value may contain more of them; a repeated key replaces the earlier value.
    if (split != std::string::npos && split > 0) {
      av_dict_set(options, pair.substr(0, split).c_str(), pair.substr(split + 1).c_str(), 0);
    }
    start = end + 1;
  }
}

}  // namespace

bool isNetworkUrl(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!schemeChar) return false;
  }
  return url.compare(0, colon, "file") != 0;
}

struct NetworkCapture::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  int stream = -1;
  bool hasFrame = false;
  bool draining = false;
  int64_t framesGrabbed = 0;
  // Also the fallback for a frame without a timestamp, which then keeps the position of the one
  // before.
  double positionMs = 0;
  int readTimeoutMs = 0;
  // Steady-clock nanoseconds after which FFmpeg's blocking calls give up;
  // 0: none. Read by FFmpeg on the calling thread.
  std::atomic<int64_t> deadlineNs{0};

  void arm(int timeoutMs) {
    // Widened before multiplying: 5000 ms is 5000000000 ns, more than a 32-bit int holds.
    deadlineNs.store(timeoutMs > 0 ? nowNs() + int64_t{timeoutMs} * 1000000 : 0);
  }

  // Static because FFmpeg takes a plain function pointer; the State comes back through opaque. A
  // non-zero result makes the blocking call give up with an error.
  static int interrupted(void* opaque) {
    const int64_t deadline = static_cast<State*>(opaque)->deadlineNs.load();
    return deadline != 0 && nowNs() > deadline ? 1 : 0;
  }

  void close() {
    // This call takes the pointer by value, so it is cleared by hand; the other free functions
    // clear theirs. That makes a second close(), as in release() followed by the destructor,
    // harmless.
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
    static std::once_flag networkInit;
    std::call_once(networkInit, [] { avformat_network_init(); });

    // Allocated here rather than by avformat_open_input, so that the interrupt callback is in
    // place before connecting starts.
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
    // One deadline covers both the connection and the probing of the streams below.
    arm(openTimeoutMs);
    // On failure the library frees the context.
    const int opened = avformat_open_input(&format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
      format = nullptr;
      return false;
    }
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) return false;
    codec = avcodec_alloc_context3(decoder);
    if (!codec) return false;
    if (avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) < 0) return false;
    // As many decoding threads as the library finds cores, as OpenCV does.
    codec->thread_count = 0;
    if (avcodec_open2(codec, decoder, nullptr) < 0) return false;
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
    // With a time base of 1/90000, a timestamp of 180000 and a start of 90000 give 1000 ms.
    if (s->start_time != AV_NOPTS_VALUE) pts -= s->start_time;
    return static_cast<double>(pts) * av_q2d(s->time_base) * 1000.0;
  }

  bool decodeNext() {
    // Set once per grab, so packets of other streams do not extend the wait.
    arm(readTimeoutMs);
    for (;;) {
      const int received = avcodec_receive_frame(codec, frame);
      if (received == 0) {
        deadlineNs.store(0);
        return true;
      }
      // EAGAIN means the decoder needs another packet. Any other code ends the grab, as does
      // EAGAIN once there is no more input to give.
      if (received != AVERROR(EAGAIN) || draining) break;
      const int read = av_read_frame(format, packet);
      if (read < 0) {
        // End or failure of the stream: what the decoder still holds comes
        // out first.
        draining = true;
        // A null packet switches the decoder to draining. The flag stays set, so after a time-out
        // too, later grabs only empty the decoder and then fail.
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (packet->stream_index == stream) {
        const int sent = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) break;
      } else {
        av_packet_unref(packet);
      }
    }
    deadlineNs.store(0);
    return false;
  }
};

NetworkCapture::NetworkCapture(const std::string& url, int open_timeout_ms, int read_timeout_ms)
    : state_(std::make_unique<State>()) {
  state_->readTimeoutMs = read_timeout_ms;
  if (!state_->open(url, open_timeout_ms)) state_->close();
}

NetworkCapture::~NetworkCapture() { state_->close(); }

bool NetworkCapture::isOpened() const { return state_->codec != nullptr; }

void NetworkCapture::release() { state_->close(); }

bool NetworkCapture::grab() {
  State& s = *state_;
  // Cleared first, so that after a failed grab retrieve() does not hand out an older picture.
  s.hasFrame = false;
  if (!s.codec) return false;
  if (!s.decodeNext()) return false;
  s.hasFrame = true;
  ++s.framesGrabbed;
  s.positionMs = s.framePositionMs();
  return true;
}

bool NetworkCapture::retrieve(cv::OutputArray image, int) {
  State& s = *state_;
  if (!s.hasFrame || s.frame->width <= 0 || s.frame->height <= 0) {
    image.release();
    return false;
  }
  const int width = s.frame->width;
  const int height = s.frame->height;
  // Returns the same scaler while size and pixel format stay the same, and otherwise replaces it,
  // so a picture size that changes mid-stream is followed.
  s.scaler = sws_getCachedContext(s.scaler, width, height,
                                  static_cast<AVPixelFormat>(s.frame->format), width, height,
                                  AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!s.scaler) {
    image.release();
    return false;
  }
  // Keeps the caller's buffer when its size and type already match, and allocates otherwise.
  image.create(height, width, CV_8UC3);
  cv::Mat out = image.getMat();
  uint8_t* planes[4] = {out.data, nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(out.step[0]), 0, 0, 0};
  sws_scale(s.scaler, s.frame->data, s.frame->linesize, 0, height, planes, strides);
  return true;
}

bool NetworkCapture::read(cv::OutputArray image) {
  if (grab()) return retrieve(image);
  image.release();
  return false;
}

cv::VideoCapture& NetworkCapture::operator>>(cv::Mat& image) {
  read(image);
  return *this;
}

double NetworkCapture::get(int propId) const {
  const State& s = *state_;
  if (!s.codec) return 0;
  const AVStream* stream = s.format->streams[s.stream];
  switch (propId) {
    case cv::CAP_PROP_FRAME_WIDTH:
      return s.codec->width;
    case cv::CAP_PROP_FRAME_HEIGHT:
      return s.codec->height;
    case cv::CAP_PROP_FPS: {
      const double average = av_q2d(stream->avg_frame_rate);
      // An unknown average rate (0, or NaN from 0/0) fails the comparison and falls back to the
      // stream's base rate.
      return average > 0 ? average : av_q2d(stream->r_frame_rate);
    }
    case cv::CAP_PROP_POS_MSEC:
      return s.positionMs;
    case cv::CAP_PROP_POS_FRAMES:
      return static_cast<double>(s.framesGrabbed);
    default:
      return 0;
  }
}

bool NetworkCapture::set(int, double) { return false; }

}  // namespace camera_ffmpeg
