#include "integration/audio_decoders.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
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

#include "core/base/failure_reasons.h"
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

// Samples decoded per read: a fixed count whatever the channel count, so a
// file of a thousand channels reads no larger blocks than a stereo one.
constexpr std::size_t kBlockSamples = std::size_t{1} << 16;

std::size_t block_frames(int channels) {
  return std::max<std::size_t>(1, kBlockSamples / static_cast<std::size_t>(channels));
}

// The bytes `frames` frames decode to, saturating instead of wrapping.
std::uint64_t decoded_bytes(std::uint64_t frames, int channels, std::size_t bytes_per_sample) {
  const std::uint64_t per_frame = static_cast<std::uint64_t>(channels) * bytes_per_sample;
  if (frames > std::numeric_limits<std::uint64_t>::max() / per_frame) return std::numeric_limits<std::uint64_t>::max();
  return frames * per_frame;
}

void refuse_announced_size(std::uint64_t frames, int channels, std::size_t bytes_per_sample,
                           const DecodeLimits& limits) {
  const std::uint64_t bytes = decoded_bytes(frames, channels, bytes_per_sample);
  if (bytes > limits.max_decoded_bytes)
    throw AudioRefusedError(reason::decodes_beyond_limit(bytes, limits.max_decoded_bytes));
}

void refuse_channel_count(int channels) {
  if (channels > kMaxAudioChannels)
    throw AudioRefusedError(reason::too_many_channels(static_cast<std::uint64_t>(channels), kMaxAudioChannels));
}

// Collects decoded samples until the duration limit is passed (then
// too_long() and the caller stops decoding) and refuses more samples than the
// size limit allows. `reserve` frames (a length the header announced) are
// reserved up front: address space only, filled as the data arrives.
template <class Sample>
class BoundedSampleSink {
 public:
  BoundedSampleSink(int channels, std::int64_t limit_frames, const DecodeLimits& limits, std::size_t reserve = 0)
      : channels_(static_cast<std::size_t>(channels)),
        limit_frames_(limit_frames),
        limit_bytes_(limits.max_decoded_bytes),
        max_samples_(limits.max_decoded_bytes / sizeof(Sample)) {
    if (reserve > 0) reserve_large(samples_, reserve * channels_);
  }

  // Frames that fit in the reserved block beyond those held.
  std::size_t spare_frames() const { return (samples_.capacity() - samples_.size()) / channels_; }
  // Room for `frames` more frames at the end.
  Sample* reserve_tail(std::size_t frames) {
    const std::size_t old = samples_.size();
    samples_.resize(old + frames * channels_);
    return samples_.data() + old;
  }
  // Keeps `frames` of the space handed out by reserve_tail.
  void commit_tail(std::size_t reserved_frames, std::size_t frames) {
    samples_.resize(samples_.size() - (reserved_frames - frames) * channels_);
    total_frames_ += static_cast<std::int64_t>(frames);
    if (samples_.size() > max_samples_) throw AudioRefusedError(reason::decodes_beyond_limit(limit_bytes_));
  }

  bool too_long() const { return total_frames_ > limit_frames_; }
  std::int64_t total_frames() const { return total_frames_; }
  // The samples, without spare capacity worth keeping (a header that
  // announced far more than the file holds).
  std::vector<Sample> take() {
    if (samples_.size() < samples_.capacity() / 2) samples_.shrink_to_fit();
    return std::move(samples_);
  }
  void truncate_to(std::size_t frames) {
    if (static_cast<std::int64_t>(frames) >= total_frames_) return;
    samples_.resize(frames * channels_);
    total_frames_ = static_cast<std::int64_t>(frames);
  }

 private:
  std::size_t channels_;
  std::int64_t limit_frames_;
  std::uint64_t limit_bytes_;
  std::size_t max_samples_;
  std::int64_t total_frames_ = 0;
  std::vector<Sample> samples_;
};

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

// libsndfile's error numbers (sf_error) for a file it could not open that
// tell the user something: the format is not one it knows, or the file has
// more channels than it allows.
constexpr int kSndfileNotRecognised = SF_ERR_UNRECOGNISED_FORMAT;
constexpr int kSndfileUnsupportedEncoding = SF_ERR_UNSUPPORTED_ENCODING;
// "File does not exist or is not a regular file": what libsndfile says when
// its MP3 reader finds no MPEG frame in a file named .mp3 (the loader only
// hands it regular files).
constexpr int kSndfileNoMpegFrames = 7;
constexpr int kSndfileTooManyChannels = 33;  // "Too many channels specified."

DecodeError sndfile_open_error() {
  const int code = sf_error(nullptr);
  const std::string text = sf_strerror(nullptr);
  switch (code) {
    case kSndfileNotRecognised:
    case kSndfileNoMpegFrames:
      return {DecodeError::Kind::NotRecognised, text};
    case kSndfileUnsupportedEncoding:
      return {DecodeError::Kind::Undecodable, text};
    case kSndfileTooManyChannels:
      return {DecodeError::Kind::TooManyChannels, text};
    default:
      return {DecodeError::Kind::Other, text};
  }
}

// libsndfile keeps the reason an open failed in one process-wide slot that
// every other open overwrites, so opens are taken one at a time and a failure
// reads its own reason; decoding after the open runs in parallel.
std::unique_ptr<SNDFILE, SndfileCloser> open_for_reading(const std::string& path, SF_INFO& info) {
  static std::mutex opening;
  const std::lock_guard lock(opening);
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw sndfile_open_error();
  return file;
}

// MP3 lengths without a gapless tag are estimates: a file that decodes to
// this share of its estimate or less is cut short, not misestimated.
constexpr double kMpegEstimateShortfall = 0.99;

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

DecodedAudio decode_with_sndfile(const std::string& path, double max_seconds, const DecodeLimits& limits) {
  SF_INFO info{};
  const std::unique_ptr<SNDFILE, SndfileCloser> file = open_for_reading(path, info);
  if (info.samplerate <= 0 || info.channels <= 0)
    throw DecodeError(DecodeError::Kind::Undecodable, "Invalid sample rate or channel count");
  refuse_channel_count(info.channels);

  const bool mpeg = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
  const bool length_known = info.frames > 0 && info.frames < SF_COUNT_MAX;
  // MP3 lengths without a gapless tag are estimates; some streams announce none.
  const bool header_reliable = !mpeg && length_known;
  const std::int64_t limit = frame_limit(max_seconds, info.samplerate);
  if (header_reliable && info.frames > limit) {
    throw AudioTooLongError(static_cast<double>(info.frames) / info.samplerate);
  }
  if (header_reliable) refuse_announced_size(static_cast<std::uint64_t>(info.frames), info.channels, 8, limits);

  // Reading goes on until no frames come back, which covers lengths that are
  // estimates or missing (and a file cut short simply gives fewer).
  const std::size_t frames_per_read = block_frames(info.channels);
  // Room for the announced frames and one more, for the read that finds the
  // end. Reads ask for no more than the room left, so the block is filled
  // exactly: the last read neither moves every sample to a larger block nor
  // leaves a zeroed read's worth of memory resident beyond the samples.
  BoundedSampleSink<double> sink(info.channels, limit, limits,
                                 header_reliable ? static_cast<std::size_t>(info.frames) + 1 : 0);
  while (!sink.too_long()) {
    const std::size_t spare = sink.spare_frames();
    const std::size_t wanted = spare > 0 ? std::min(spare, frames_per_read) : frames_per_read;
    double* tail = sink.reserve_tail(wanted);
    const sf_count_t got = std::max<sf_count_t>(sf_readf_double(file.get(), tail, static_cast<sf_count_t>(wanted)), 0);
    sink.commit_tail(wanted, static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (sink.too_long()) {
    const std::int64_t estimate = length_known ? static_cast<std::int64_t>(info.frames) : 0;
    throw AudioTooLongError(static_cast<double>(std::max(sink.total_frames(), estimate)) / info.samplerate);
  }
  if (sink.total_frames() == 0) throw DecodeError(DecodeError::Kind::NoAudio, "No audio frames decoded");

  DecodedAudio decoded;
  decoded.sample_rate = info.samplerate;
  decoded.channels = info.channels;
  decoded.subtype = sndfile_subtype_name(info.format);
  decoded.major_format = sndfile_major_format_name(info.format);
  const auto frames = static_cast<double>(sink.total_frames());
  if (header_reliable || (mpeg && length_known && frames <= kMpegEstimateShortfall * static_cast<double>(info.frames)))
    decoded.announced_frames = static_cast<std::size_t>(info.frames);
  // libsndfile finds an Ogg stream's length on its last page; without one it announces none.
  decoded.ends_early = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && info.frames == SF_COUNT_MAX;
  std::vector<double> samples = sink.take();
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

void check_av(int code, std::string_view what, DecodeError::Kind kind = DecodeError::Kind::Other) {
  if (code < 0) throw DecodeError(kind, fmt::format("{}: {}", what, av_error_text(code)));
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
struct DictionaryCloser {
  void operator()(AVDictionary* options) const { av_dict_free(&options); }
};

// MP4/M4A streams know their exact length; decoders add padding frames at the
// end that are not part of the audio.
bool container_length_is_exact(const AVFormatContext& format) {
  return std::string_view(format.iformat->name).find("mp4") != std::string_view::npos;
}

// Recognising the format reads at most this much of the file, for at most
// this long. The time limit catches a demuxer that searches a large file for
// something it never finds.
constexpr const char* kProbeBytes = "1048576";
constexpr const char* kAnalyzeMicroseconds = "1000000";
constexpr std::chrono::seconds kRecognitionTime{3};
// FFmpeg scores 1 a file whose name alone suggests the format (or that holds
// one frame-like pattern per 10 KB); its MP3 reader would then search the
// whole file for frames. Real audio files score far higher.
constexpr int kMinProbeScore = 2;

class FfmpegFileDecoder {
 public:
  FfmpegFileDecoder(const std::string& path, double max_seconds, const DecodeLimits& limits) : limits_(limits) {
    recognise(path);

    const AVCodec* codec = nullptr;
    stream_index_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_index_ == AVERROR_STREAM_NOT_FOUND) throw DecodeError(DecodeError::Kind::NoAudio, "No audio stream");
    check_av(stream_index_, "No audio stream", DecodeError::Kind::Undecodable);
    stream_ = format_->streams[stream_index_];
    refuse_channel_count(stream_->codecpar->ch_layout.nb_channels);

    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw std::bad_alloc();
    check_av(avcodec_parameters_to_context(codec_.get(), stream_->codecpar), "Cannot configure decoder",
             DecodeError::Kind::Undecodable);
    check_av(avcodec_open2(codec_.get(), codec, nullptr), "Cannot open decoder", DecodeError::Kind::Undecodable);

    sample_rate_ = codec_->sample_rate;
    channels_ = codec_->ch_layout.nb_channels;
    if (sample_rate_ <= 0 || channels_ <= 0)
      throw DecodeError(DecodeError::Kind::Undecodable, "Invalid sample rate or channel count");
    refuse_channel_count(channels_);
    limit_frames_ = frame_limit(max_seconds, sample_rate_);
    refuse_announced_length();
    open_converter();
  }

  DecodedAudio decode() {
    BoundedSampleSink<float> sink(channels_, limit_frames_, limits_,
                                  announced_frames_ ? *announced_frames_ + block_frames(channels_) : 0);
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();

    while (!sink.too_long() && av_read_frame(format_.get(), packet.get()) >= 0) {
      if (packet->stream_index == stream_index_) {
        // A damaged packet is skipped; the audio around it still decodes.
        const int sent = avcodec_send_packet(codec_.get(), packet.get());
        if (sent != AVERROR_INVALIDDATA) check_av(sent, "Decoding failed");
        drain_frames(frame.get(), sink);
      }
      av_packet_unref(packet.get());
    }
    if (!sink.too_long()) {
      check_av(avcodec_send_packet(codec_.get(), nullptr), "Decoding failed");
      drain_frames(frame.get(), sink);
    }

    if (sink.too_long()) throw AudioTooLongError(static_cast<double>(sink.total_frames()) / sample_rate_);
    if (sink.total_frames() == 0) throw DecodeError(DecodeError::Kind::NoAudio, "No audio frames decoded");
    clip_to_stream_length(sink);

    DecodedAudio decoded;
    decoded.sample_rate = sample_rate_;
    decoded.channels = channels_;
    decoded.subtype = "float32";
    decoded.major_format = "converted";
    decoded.announced_frames = announced_frames_;
    std::vector<float> samples = sink.take();
    decoded.non_finite_samples = zero_non_finite(samples);
    decoded.buffer = AudioBuffer::make(std::move(samples), static_cast<std::size_t>(channels_));
    return decoded;
  }

 private:
  // Opens the file and reads its stream information, within the bounds above.
  void recognise(const std::string& path) {
    AVFormatContext* raw_format = avformat_alloc_context();
    if (raw_format == nullptr) throw std::bad_alloc();
    deadline_ = std::chrono::steady_clock::now() + kRecognitionTime;
    raw_format->interrupt_callback = {&FfmpegFileDecoder::past_deadline, this};
    AVDictionary* raw_options = nullptr;
    av_dict_set(&raw_options, "probesize", kProbeBytes, 0);
    av_dict_set(&raw_options, "analyzeduration", kAnalyzeMicroseconds, 0);
    const int opened = avformat_open_input(&raw_format, path.c_str(), nullptr, &raw_options);
    std::unique_ptr<AVDictionary, DictionaryCloser> options(raw_options);
    // avformat_open_input frees the context when it fails.
    if (opened == AVERROR_INVALIDDATA) check_av(opened, "Cannot open file", DecodeError::Kind::NotRecognised);
    if (opened == AVERROR_EOF) check_av(opened, "Cannot open file", DecodeError::Kind::CutShort);
    check_av(opened, "Cannot open file");
    format_.reset(raw_format);
    if (format_->probe_score < kMinProbeScore)
      throw DecodeError(DecodeError::Kind::NotRecognised,
                        fmt::format("Cannot open file: only the name suggests {}", format_->iformat->name));
    const int found = avformat_find_stream_info(format_.get(), nullptr);
    if (found == AVERROR_EOF) check_av(found, "Cannot read stream information", DecodeError::Kind::CutShort);
    check_av(found, "Cannot read stream information", DecodeError::Kind::Undecodable);
    // Decoding a long file may take its time.
    deadline_ = std::chrono::steady_clock::time_point::max();
  }

  static int past_deadline(void* self) {
    return std::chrono::steady_clock::now() > static_cast<FfmpegFileDecoder*>(self)->deadline_ ? 1 : 0;
  }

  // A length the container states (not one estimated from the bit rate) is
  // checked against the limits before anything is decoded.
  void refuse_announced_length() {
    if (stream_->duration == AV_NOPTS_VALUE || stream_->duration <= 0) return;
    if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return;
    const std::int64_t frames = av_rescale_q(stream_->duration, stream_->time_base, AVRational{1, sample_rate_});
    if (frames <= 0) return;
    if (frames > limit_frames_) throw AudioTooLongError(static_cast<double>(frames) / sample_rate_);
    refuse_announced_size(static_cast<std::uint64_t>(frames), channels_, sizeof(float), limits_);
    announced_frames_ = static_cast<std::size_t>(frames);
  }

  void open_converter() {
    AVChannelLayout layout{};
    if (codec_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&layout, channels_);
    } else {
      check_av(av_channel_layout_copy(&layout, &codec_->ch_layout), "Bad channel layout",
               DecodeError::Kind::Undecodable);
    }
    SwrContext* raw = nullptr;
    const int status = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, sample_rate_, &layout, codec_->sample_fmt,
                                           sample_rate_, 0, nullptr);
    av_channel_layout_uninit(&layout);
    converter_.reset(raw);
    check_av(status, "Cannot create sample converter", DecodeError::Kind::Undecodable);
    check_av(swr_init(converter_.get()), "Cannot start sample converter", DecodeError::Kind::Undecodable);
  }

  void drain_frames(AVFrame* frame, BoundedSampleSink<float>& sink) {
    while (!sink.too_long()) {
      const int status = avcodec_receive_frame(codec_.get(), frame);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF || status == AVERROR_INVALIDDATA) return;
      check_av(status, "Decoding failed");
      append_frame(*frame, sink);
      av_frame_unref(frame);
    }
  }

  // Planar or packed decoder output becomes interleaved 32-bit floats.
  void append_frame(const AVFrame& frame, BoundedSampleSink<float>& sink) {
    if (frame.nb_samples <= 0) return;
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    auto* out = reinterpret_cast<std::uint8_t*>(sink.reserve_tail(frames));
    const int converted = swr_convert(converter_.get(), &out, frame.nb_samples,
                                      const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    if (converted < 0) sink.commit_tail(frames, 0);
    check_av(converted, "Sample conversion failed");
    sink.commit_tail(frames, static_cast<std::size_t>(converted));
  }

  void clip_to_stream_length(BoundedSampleSink<float>& sink) const {
    if (!container_length_is_exact(*format_) || stream_->duration == AV_NOPTS_VALUE) return;
    const std::int64_t frames = av_rescale_q(stream_->duration, stream_->time_base, AVRational{1, sample_rate_});
    if (frames > 0) sink.truncate_to(static_cast<std::size_t>(frames));
  }

  DecodeLimits limits_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::unique_ptr<AVFormatContext, FormatContextCloser> format_;
  std::unique_ptr<AVCodecContext, CodecContextCloser> codec_;
  std::unique_ptr<SwrContext, SwrCloser> converter_;
  AVStream* stream_ = nullptr;
  int stream_index_ = -1;
  int sample_rate_ = 0;
  int channels_ = 0;
  std::int64_t limit_frames_ = 0;
  std::optional<std::size_t> announced_frames_;
};

}  // namespace

DecodedAudio decode_with_ffmpeg(const std::string& path, double max_seconds, const DecodeLimits& limits) {
  // FFmpeg's own console messages would duplicate the errors we log.
  static std::once_flag quiet_once;
  std::call_once(quiet_once, [] { av_log_set_level(AV_LOG_QUIET); });
  FfmpegFileDecoder decoder(path, max_seconds, limits);
  return decoder.decode();
}

}  // namespace qiro
