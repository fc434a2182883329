#include "integration/audio_decoders.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "core/base/large_buffers.h"

namespace qiro {

AudioTooLongError::AudioTooLongError(double duration_seconds)
    : std::runtime_error(fmt::format("audio is {} seconds long", duration_seconds)),
      duration_seconds_(duration_seconds) {}

namespace {

struct FormatName {
  int code;
  std::string_view name;
};

constexpr FormatName kMajorFormats[] = {
    {SF_FORMAT_WAV, "WAV"},     {SF_FORMAT_AIFF, "AIFF"},   {SF_FORMAT_AU, "AU"},     {SF_FORMAT_RAW, "RAW"},
    {SF_FORMAT_PAF, "PAF"},     {SF_FORMAT_SVX, "SVX"},     {SF_FORMAT_NIST, "NIST"}, {SF_FORMAT_VOC, "VOC"},
    {SF_FORMAT_IRCAM, "IRCAM"}, {SF_FORMAT_W64, "W64"},     {SF_FORMAT_MAT4, "MAT4"}, {SF_FORMAT_MAT5, "MAT5"},
    {SF_FORMAT_PVF, "PVF"},     {SF_FORMAT_XI, "XI"},       {SF_FORMAT_HTK, "HTK"},   {SF_FORMAT_SDS, "SDS"},
    {SF_FORMAT_AVR, "AVR"},     {SF_FORMAT_WAVEX, "WAVEX"}, {SF_FORMAT_SD2, "SD2"},   {SF_FORMAT_FLAC, "FLAC"},
    {SF_FORMAT_CAF, "CAF"},     {SF_FORMAT_WVE, "WVE"},     {SF_FORMAT_OGG, "OGG"},   {SF_FORMAT_MPC2K, "MPC2K"},
    {SF_FORMAT_RF64, "RF64"},   {SF_FORMAT_MPEG, "MPEG"},
};

constexpr FormatName kSubtypes[] = {
    {SF_FORMAT_PCM_S8, "PCM_S8"},
    {SF_FORMAT_PCM_16, "PCM_16"},
    {SF_FORMAT_PCM_24, "PCM_24"},
    {SF_FORMAT_PCM_32, "PCM_32"},
    {SF_FORMAT_PCM_U8, "PCM_U8"},
    {SF_FORMAT_FLOAT, "FLOAT"},
    {SF_FORMAT_DOUBLE, "DOUBLE"},
    {SF_FORMAT_ULAW, "ULAW"},
    {SF_FORMAT_ALAW, "ALAW"},
    {SF_FORMAT_IMA_ADPCM, "IMA_ADPCM"},
    {SF_FORMAT_MS_ADPCM, "MS_ADPCM"},
    {SF_FORMAT_GSM610, "GSM610"},
    {SF_FORMAT_VOX_ADPCM, "VOX_ADPCM"},
    {SF_FORMAT_NMS_ADPCM_16, "NMS_ADPCM_16"},
    {SF_FORMAT_NMS_ADPCM_24, "NMS_ADPCM_24"},
    {SF_FORMAT_NMS_ADPCM_32, "NMS_ADPCM_32"},
    {SF_FORMAT_G721_32, "G721_32"},
    {SF_FORMAT_G723_24, "G723_24"},
    {SF_FORMAT_G723_40, "G723_40"},
    {SF_FORMAT_DWVW_12, "DWVW_12"},
    {SF_FORMAT_DWVW_16, "DWVW_16"},
    {SF_FORMAT_DWVW_24, "DWVW_24"},
    {SF_FORMAT_DWVW_N, "DWVW_N"},
    {SF_FORMAT_DPCM_8, "DPCM_8"},
    {SF_FORMAT_DPCM_16, "DPCM_16"},
    {SF_FORMAT_VORBIS, "VORBIS"},
    {SF_FORMAT_OPUS, "OPUS"},
    {SF_FORMAT_ALAC_16, "ALAC_16"},
    {SF_FORMAT_ALAC_20, "ALAC_20"},
    {SF_FORMAT_ALAC_24, "ALAC_24"},
    {SF_FORMAT_ALAC_32, "ALAC_32"},
    {SF_FORMAT_MPEG_LAYER_I, "MPEG_LAYER_I"},
    {SF_FORMAT_MPEG_LAYER_II, "MPEG_LAYER_II"},
    {SF_FORMAT_MPEG_LAYER_III, "MPEG_LAYER_III"},
};

std::string lookup_name(std::span<const FormatName> table, int code) {
  for (const auto& entry : table) {
    if (entry.code == code) return std::string(entry.name);
  }
  return "UNKNOWN";
}

// Frames of audio allowed by the duration limit: more than this is too long.
std::int64_t frame_limit(double max_seconds, int sample_rate) {
  return static_cast<std::int64_t>(std::floor(max_seconds * sample_rate));
}

// Collects decoded samples up to the frame limit and only counts the frames
// beyond it, so a file far over the limit never fills memory.
template <class Sample>
class BoundedSampleSink {
 public:
  BoundedSampleSink(int channels, std::int64_t limit_frames) : channels_(channels), limit_frames_(limit_frames) {}

  // Room for `frames` more frames at the end; nullptr once past the limit
  // (the caller then decodes into its scratch space and calls count_only).
  Sample* reserve_tail(std::size_t frames) {
    if (total_frames_ > limit_frames_) return nullptr;
    const std::size_t old = samples_.size();
    samples_.resize(old + frames * static_cast<std::size_t>(channels_));
    return samples_.data() + old;
  }
  // Keeps `frames` of the space handed out by reserve_tail.
  void commit_tail(std::size_t reserved_frames, std::size_t frames) {
    samples_.resize(samples_.size() - (reserved_frames - frames) * static_cast<std::size_t>(channels_));
    total_frames_ += static_cast<std::int64_t>(frames);
  }
  void count_only(std::size_t frames) { total_frames_ += static_cast<std::int64_t>(frames); }

  bool too_long() const { return total_frames_ > limit_frames_; }
  std::int64_t total_frames() const { return total_frames_; }
  std::vector<Sample> take() { return std::move(samples_); }
  void truncate_to(std::size_t frames) {
    if (static_cast<std::int64_t>(frames) >= total_frames_) return;
    samples_.resize(frames * static_cast<std::size_t>(channels_));
    total_frames_ = static_cast<std::int64_t>(frames);
  }

 private:
  int channels_;
  std::int64_t limit_frames_;
  std::int64_t total_frames_ = 0;
  std::vector<Sample> samples_;
};

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

// Reads every frame the library returns. When the header's length is
// reliable, the announced frames are read into one allocation of that size (a
// file whose data is cut short simply gives fewer); reading then goes on until
// no frames come back, which covers lengths that are estimates (MP3 without a
// gapless tag) or missing. Frames beyond the limit are only counted.
std::vector<double> read_whole_sndfile(SNDFILE* file, const SF_INFO& info, bool header_reliable,
                                       std::int64_t limit_frames, std::size_t& frames_read) {
  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<double> samples;
  std::int64_t total = 0;
  if (header_reliable) {
    resize_large(samples, static_cast<std::size_t>(info.frames) * channels);
    total = std::max<sf_count_t>(sf_readf_double(file, samples.data(), info.frames), 0);
    samples.resize(static_cast<std::size_t>(total) * channels);
  }
  constexpr sf_count_t kChunkFrames = 1 << 16;
  std::vector<double> chunk(static_cast<std::size_t>(kChunkFrames) * channels);
  sf_count_t got;
  while ((got = sf_readf_double(file, chunk.data(), kChunkFrames)) > 0) {
    total += got;
    if (total <= limit_frames) {
      samples.insert(samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got) * info.channels);
    } else if (!samples.empty()) {
      std::vector<double>().swap(samples);  // too long: stop holding samples
    }
  }
  frames_read = static_cast<std::size_t>(total);
  return samples;
}

template <class Sample>
std::size_t zero_non_finite(std::vector<Sample>& samples) {
  std::size_t count = 0;
  for (Sample& s : samples) {
    if (!std::isfinite(s)) {
      s = 0;
      ++count;
    }
  }
  return count;
}

}  // namespace

std::string sndfile_subtype_name(int format) { return lookup_name(kSubtypes, format & SF_FORMAT_SUBMASK); }
std::string sndfile_major_format_name(int format) { return lookup_name(kMajorFormats, format & SF_FORMAT_TYPEMASK); }
std::string sndfile_version_text() { return sf_version_string(); }
std::string ffmpeg_version_text() { return av_version_info(); }

DecodedAudio decode_with_sndfile(const std::string& path, double max_seconds) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw std::runtime_error(sf_strerror(nullptr));
  if (info.samplerate <= 0 || info.channels <= 0) throw std::runtime_error("Invalid sample rate or channel count");

  // MP3 lengths without a gapless tag are estimates; some streams announce none.
  const bool header_reliable =
      (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG && info.frames > 0 && info.frames < SF_COUNT_MAX;
  const std::int64_t limit = frame_limit(max_seconds, info.samplerate);
  if (header_reliable && info.frames > limit) {
    throw AudioTooLongError(static_cast<double>(info.frames) / info.samplerate);
  }

  std::size_t frames = 0;
  std::vector<double> samples = read_whole_sndfile(file.get(), info, header_reliable, limit, frames);
  if (static_cast<std::int64_t>(frames) > limit) {
    throw AudioTooLongError(static_cast<double>(frames) / info.samplerate);
  }

  DecodedAudio decoded;
  decoded.sample_rate = info.samplerate;
  decoded.channels = info.channels;
  decoded.subtype = sndfile_subtype_name(info.format);
  decoded.major_format = sndfile_major_format_name(info.format);
  decoded.non_finite_samples = zero_non_finite(samples);
  decoded.buffer = info.channels == 1 ? AudioBuffer::make_1d(std::move(samples))
                                      : AudioBuffer::make(std::move(samples), static_cast<std::size_t>(info.channels));
  return decoded;
}

namespace {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void check_av(int code, std::string_view what) {
  if (code < 0) throw std::runtime_error(fmt::format("{}: {}", what, av_error_text(code)));
}

struct FormatContextCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextCloser {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct SwrCloser {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct PacketCloser {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameCloser {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// MP4/M4A streams know their exact length; decoders add padding frames at the
// end that are not part of the audio.
bool container_length_is_exact(const AVFormatContext& format) {
  return std::string_view(format.iformat->name).find("mp4") != std::string_view::npos;
}

class FfmpegFileDecoder {
 public:
  FfmpegFileDecoder(const std::string& path, double max_seconds) {
    AVFormatContext* raw_format = nullptr;
    check_av(avformat_open_input(&raw_format, path.c_str(), nullptr, nullptr), "Cannot open file");
    format_.reset(raw_format);
    check_av(avformat_find_stream_info(format_.get(), nullptr), "Cannot read stream information");

    const AVCodec* codec = nullptr;
    stream_index_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    check_av(stream_index_, "No audio stream");
    stream_ = format_->streams[stream_index_];

    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw std::runtime_error("Cannot allocate decoder");
    check_av(avcodec_parameters_to_context(codec_.get(), stream_->codecpar), "Cannot configure decoder");
    check_av(avcodec_open2(codec_.get(), codec, nullptr), "Cannot open decoder");

    sample_rate_ = codec_->sample_rate;
    channels_ = codec_->ch_layout.nb_channels;
    if (sample_rate_ <= 0 || channels_ <= 0) throw std::runtime_error("Invalid sample rate or channel count");
    limit_frames_ = frame_limit(max_seconds, sample_rate_);
    reject_if_announced_too_long();
    open_converter();
  }

  DecodedAudio decode() {
    BoundedSampleSink<float> sink(channels_, limit_frames_);
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    if (!packet || !frame) throw std::runtime_error("Cannot allocate decoder buffers");

    while (av_read_frame(format_.get(), packet.get()) >= 0) {
      if (packet->stream_index == stream_index_) {
        check_av(avcodec_send_packet(codec_.get(), packet.get()), "Decoding failed");
        drain_frames(frame.get(), sink);
      }
      av_packet_unref(packet.get());
    }
    check_av(avcodec_send_packet(codec_.get(), nullptr), "Decoding failed");
    drain_frames(frame.get(), sink);

    if (sink.too_long()) throw AudioTooLongError(static_cast<double>(sink.total_frames()) / sample_rate_);
    if (sink.total_frames() == 0) throw std::runtime_error("No audio frames decoded");
    clip_to_stream_length(sink);

    DecodedAudio decoded;
    decoded.sample_rate = sample_rate_;
    decoded.channels = channels_;
    decoded.subtype = "float32";
    decoded.major_format = "converted";
    std::vector<float> samples = sink.take();
    decoded.non_finite_samples = zero_non_finite(samples);
    decoded.buffer = AudioBuffer::make(std::move(samples), static_cast<std::size_t>(channels_));
    return decoded;
  }

 private:
  void reject_if_announced_too_long() const {
    if (stream_->duration == AV_NOPTS_VALUE) return;
    if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return;
    const std::int64_t frames = av_rescale_q(stream_->duration, stream_->time_base, AVRational{1, sample_rate_});
    if (frames > limit_frames_) throw AudioTooLongError(static_cast<double>(frames) / sample_rate_);
  }

  void open_converter() {
    AVChannelLayout layout{};
    if (codec_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&layout, channels_);
    } else {
      check_av(av_channel_layout_copy(&layout, &codec_->ch_layout), "Bad channel layout");
    }
    SwrContext* raw = nullptr;
    const int status = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, sample_rate_, &layout, codec_->sample_fmt,
                                           sample_rate_, 0, nullptr);
    av_channel_layout_uninit(&layout);
    converter_.reset(raw);
    check_av(status, "Cannot create sample converter");
    check_av(swr_init(converter_.get()), "Cannot start sample converter");
  }

  void drain_frames(AVFrame* frame, BoundedSampleSink<float>& sink) {
    while (true) {
      const int status = avcodec_receive_frame(codec_.get(), frame);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      check_av(status, "Decoding failed");
      append_frame(*frame, sink);
      av_frame_unref(frame);
    }
  }

  // Planar or packed decoder output becomes interleaved 32-bit floats.
  void append_frame(const AVFrame& frame, BoundedSampleSink<float>& sink) {
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    float* tail = sink.reserve_tail(frames);
    if (tail == nullptr) {
      if (scratch_.size() < frames * static_cast<std::size_t>(channels_)) {
        scratch_.resize(frames * static_cast<std::size_t>(channels_));
      }
      tail = scratch_.data();
    }
    auto* out = reinterpret_cast<std::uint8_t*>(tail);
    const int converted = swr_convert(converter_.get(), &out, frame.nb_samples,
                                      const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    check_av(converted, "Sample conversion failed");
    if (tail == scratch_.data()) {
      sink.count_only(static_cast<std::size_t>(converted));
    } else {
      sink.commit_tail(frames, static_cast<std::size_t>(converted));
    }
  }

  void clip_to_stream_length(BoundedSampleSink<float>& sink) const {
    if (!container_length_is_exact(*format_) || stream_->duration == AV_NOPTS_VALUE) return;
    const std::int64_t frames = av_rescale_q(stream_->duration, stream_->time_base, AVRational{1, sample_rate_});
    if (frames > 0) sink.truncate_to(static_cast<std::size_t>(frames));
  }

  std::unique_ptr<AVFormatContext, FormatContextCloser> format_;
  std::unique_ptr<AVCodecContext, CodecContextCloser> codec_;
  std::unique_ptr<SwrContext, SwrCloser> converter_;
  AVStream* stream_ = nullptr;
  int stream_index_ = -1;
  int sample_rate_ = 0;
  int channels_ = 0;
  std::int64_t limit_frames_ = 0;
  std::vector<float> scratch_;
};

}  // namespace

DecodedAudio decode_with_ffmpeg(const std::string& path, double max_seconds) {
  // FFmpeg's own console messages would duplicate the errors we log.
  static std::once_flag quiet_once;
  std::call_once(quiet_once, [] { av_log_set_level(AV_LOG_QUIET); });
  FfmpegFileDecoder decoder(path, max_seconds);
  return decoder.decode();
}

}  // namespace qiro
