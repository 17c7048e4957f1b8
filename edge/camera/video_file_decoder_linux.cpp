/*
 * Reads packets from a media file, decodes its best video stream on the calling thread and
 * converts each picture to BGR in the caller's matrix. The factory returns a decoder only after
 * open has succeeded, and the other methods rely on that because they use the format and codec
 * contexts unchecked. Each read continues from the state the previous one left in the demuxer and
 * codec. Rewinding resets both, along with the flag that marks the end of the file.
 */
#include "edge/camera/video_file_decoder.h"

#include "edge/camera/capture_device.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <mutex>

namespace edge {

namespace {

// FFmpeg's free functions take the address of a pointer and null it. Here that is the by-value
// parameter, which is why these deleters can pass its address.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScaleFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Unknown rates come as 0/0 or 0/1 and give 0.0 instead of a division by zero; 30000/1001 gives
// about 29.97.
double rate(AVRational r) { return r.num > 0 && r.den > 0 ? av_q2d(r) : 0.0; }

class FfmpegDecoder : public VideoFileDecoder {
 public:
  bool open(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
    // Owned only from here on: when avformat_open_input fails, it has already freed the context
    // itself.
    _format.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return false;
    _stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (_stream < 0) return false;
    AVStream* st = raw->streams[_stream];
    const auto* matrix = reinterpret_cast<const int32_t*>(
        av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (matrix) {
      const double degrees = av_display_rotation_get(matrix);
      // A matrix that yields no angle gives NaN and counts as unrotated. The half degree absorbs
      // rounding, so 0.01 passes while -90 sends the caller to OpenCV's reader.
      if (std::isfinite(degrees) && std::fabs(degrees) > 0.5) return false;
    }
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return false;
    _codec.reset(avcodec_alloc_context3(codec));
    if (!_codec || avcodec_parameters_to_context(_codec.get(), st->codecpar) < 0) return false;
    // Must be set before avcodec_open2, which sets up the codec's threading.
    _codec->thread_count = 1;
    if (avcodec_open2(_codec.get(), codec, nullptr) < 0) return false;
    _packet.reset(av_packet_alloc());
    _picture.reset(av_frame_alloc());
    if (!_packet || !_picture) return false;
    _fps = rate(st->avg_frame_rate);
    if (_fps <= 0.0) _fps = rate(st->r_frame_rate);
    _fourcc = static_cast<double>(st->codecpar->codec_tag);
    return _codec->width > 0 && _codec->height > 0;
  }

  // Asks the codec for a picture first and feeds it a packet only when it answers EAGAIN. One call
  // may therefore read several packets, as with reordered frames, and one packet's pictures are
  // all taken before the next is sent.
  bool read(cv::Mat& frame) override {
    for (;;) {
      const int got = avcodec_receive_frame(_codec.get(), _picture.get());
      if (got == 0) return convert(frame);
      // Ends on the codec's end-of-stream or a decoding error. While draining there is no more
      // input to give, so EAGAIN ends the loop too.
      if (got != AVERROR(EAGAIN) || _draining) return false;
      if (av_read_frame(_format.get(), _packet.get()) < 0) {
        // The end of the file: what the codec still holds comes out next.
        _draining = true;
        // A null packet tells the codec that no more input follows, so it releases the pictures it
        // was holding back for reordering.
        avcodec_send_packet(_codec.get(), nullptr);
        continue;
      }
      if (_packet->stream_index == _stream) {
        // A damaged packet is passed over, as a player would.
        avcodec_send_packet(_codec.get(), _packet.get());
      }
      // Packets of other streams, such as audio, are released here as well; otherwise their data
      // would stay referenced.
      av_packet_unref(_packet.get());
    }
  }

  bool rewind() override {
    const AVStream* st = _format->streams[_stream];
    const int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
    // With start as both target and upper bound, the seek cannot land after the first picture. A
    // failed seek returns before the codec and the flag are touched.
    if (avformat_seek_file(_format.get(), _stream, INT64_MIN, start, start, 0) < 0) return false;
    // Drops pictures from the old position and takes the codec out of draining, in which it would
    // accept no new packets.
    avcodec_flush_buffers(_codec.get());
    _draining = false;
    return true;
  }

  int width() const override { return _codec->width; }
  int height() const override { return _codec->height; }
  double fps() const override { return _fps; }
  double fourcc() const override { return _fourcc; }

 private:
  bool convert(cv::Mat& frame) {
    const AVFrame& p = *_picture;
    if (p.width <= 0 || p.height <= 0) return false;
    // sws_getCachedContext takes over the old context: it returns it if the size and format still
    // match, or frees it and makes another. Hence release() and not get(), which would lead to a
    // double free. A stream that changes size midway is handled the same way.
    _scale.reset(sws_getCachedContext(_scale.release(), p.width, p.height,
                                      static_cast<AVPixelFormat>(p.format), p.width, p.height,
                                      AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!_scale) return false;
    // A buffer another matrix still shows is left to it.
    if (!sole_holder(frame)) frame.release();
    // Does nothing if the buffer already has this size and type, so a caller that passes the same
    // unshared matrix avoids an allocation per frame.
    frame.create(p.height, p.width, CV_8UC3);
    uint8_t* planes[4] = {frame.data, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(frame.step), 0, 0, 0};
    return sws_scale(_scale.get(), p.data, p.linesize, 0, p.height, planes, strides) == p.height;
  }

  std::unique_ptr<AVFormatContext, FormatCloser> _format;
  std::unique_ptr<AVCodecContext, CodecCloser> _codec;
  std::unique_ptr<AVPacket, PacketFree> _packet;
  std::unique_ptr<AVFrame, FrameFree> _picture;
  std::unique_ptr<SwsContext, ScaleFree> _scale;
  int _stream = -1;
  // True once the null packet has been sent; only a successful rewind clears it.
  bool _draining = false;
  double _fps = 0.0;
  double _fourcc = 0.0;
};

}  // namespace

std::unique_ptr<VideoFileDecoder> open_video_file_decoder(const std::string& path) {
  // FFmpeg's own messages (a damaged packet, a file that is no video) stay
  // out of the program's output, as OpenCV's reader keeps them out: the
  // capture reports what matters.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  auto decoder = std::make_unique<FfmpegDecoder>();
  // A decoder that fails partway through open is destroyed here, and its members free whatever
  // they had acquired.
  if (!decoder->open(path)) return nullptr;
  return decoder;
}

}  // namespace edge
