// The sample loader on any bytes, through both decoders (libsndfile, then
// FFmpeg), as adding a source reads a file. The first byte of the input
// chooses the file's extension (the decoders take hints from it); the rest
// is the file, held in memory (a memfd reached through a named link).
// A load either fails with a message or gives a record whose audio matches
// its shape, is finite and stays within the limits.

#include <cmath>
#include <cstdlib>
#include <string>

#include "core/base/audio_buffer.h"
#include "core/base/logging.h"
#include "fuzz_support.h"
#include "integration/sample_loader.h"
#include "integration/sample_record.h"

namespace {

// Small enough for the fuzzer's memory limit, large enough for any seed.
constexpr std::uint64_t kDecodedLimit = std::uint64_t{64} << 20;
constexpr const char* kExtensions[] = {".wav", ".flac", ".ogg", ".mp3", ".m4a", ".aiff", ".aif"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qiro::log::set_level("integration", qiro::log::Level::Critical);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qiro;
  if (size == 0) return 0;
  static const fuzz::MemoryFile file(kExtensions);
  static const SampleLoader loader({}, kDecodedLimit);
  const char* extension = kExtensions[data[0] % std::size(kExtensions)];
  const std::string path = file.hold(data + 1, size - 1, extension);

  const LoadResult result = loader.load(path);
  if (!result.success) {
    const Value* error = result.record.get("error");
    fuzz::check(error != nullptr && !error->as_text().empty(), "a failed load says nothing");
    return 0;
  }
  const AudioBufferPtr audio = sample_record::audio_data(result.record);
  fuzz::check(audio != nullptr, "a load without audio succeeded");
  fuzz::check(audio->frames() > 0, "a load of no frames succeeded");
  fuzz::check(static_cast<std::int64_t>(audio->frames()) == result.record.get("frames")->as_int(),
              "the record's frames differ from its audio");
  fuzz::check(audio->channels() >= 1 && audio->channels() <= static_cast<std::size_t>(kMaxAudioChannels),
              "a channel count beyond the limit");
  fuzz::check(static_cast<std::int64_t>(audio->channels()) == result.record.get("channels")->as_int(),
              "the record's channels differ from its audio");
  fuzz::check(result.record.get("duration")->to_double() <= SampleLoader::kMaxDurationSeconds,
              "audio longer than the limit");
  const std::size_t bytes = audio->sample_type() == SampleType::Float64 ? 8 : 4;
  fuzz::check(audio->sample_count() * bytes <= kDecodedLimit, "audio beyond the decoded-size limit");
  const auto storage = audio->storage();
  for (std::size_t i = 0; i < audio->sample_count(); ++i) {
    const double v = audio->sample_type() == SampleType::Float64 ? storage->f64()[audio->storage_offset() + i]
                                                                 : storage->f32()[audio->storage_offset() + i];
    if (!std::isfinite(v)) fuzz::finding("a decoded sample is not finite");
  }
  return 0;
}
