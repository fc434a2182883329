// The PortAudio backend against a real stream on ALSA's null device (captured
// to a file), plus the fake backend's installation.
#include "core/audio_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/alsa_file_device.h"
#include "support/fake_audio_output.h"

namespace qiro {
namespace {

// Must exist before PortAudio initialises.
const auto& kAlsaFile = testing::alsa_file_device();

// Flag names are joined with ", " in alphabetical order, and no flags give an empty string.
TEST(AudioStatusText, NamesFlagsInAlphabeticalOrder) {
  struct Case {
    unsigned flags;
    const char* text;
  };
  const Case cases[] = {
      {0, ""},
      {audio_status::kOutputUnderflow, "output underflow"},
      {audio_status::kOutputUnderflow | audio_status::kInputOverflow, "input overflow, output underflow"},
      {0x1f, "input overflow, input underflow, output overflow, output underflow, priming output"},
  };
  for (const Case& c : cases) EXPECT_EQ(audio_status_text(c.flags), c.text) << c.flags;
}

// Nested scopes restore the backend that was current before each one, not the real one; the real
// one returns only when the outer scope ends.
TEST(ScopedAudioOutput, InstallsAndRestoresTheBackend) {
  AudioOutput& real = audio_output();
  testing::FakeAudioOutput outer, inner;
  {
    ScopedAudioOutput use_outer(outer);
    EXPECT_EQ(&audio_output(), &outer);
    {
      ScopedAudioOutput use_inner(inner);
      EXPECT_EQ(&audio_output(), &inner);
    }
    EXPECT_EQ(&audio_output(), &outer);
  }
  EXPECT_EQ(&audio_output(), &real);
}

// Writes a counting ramp: frame n gets (n, -n) scaled down.
class RampRenderer : public AudioRenderer {
 public:
  // Writes interleaved stereo and ignores the status. next_ carries over between calls, so
  // successive callbacks continue one ramp. After each block the count is stored atomically, so
  // the test thread can poll it.
  void render_output(float* out, std::size_t frames, unsigned) noexcept override {
    for (std::size_t i = 0; i < frames; ++i, ++next_) {
      out[2 * i] = static_cast<float>(next_) * 1e-6f;
      out[2 * i + 1] = -static_cast<float>(next_) * 1e-6f;
    }
    rendered_.store(next_);
  }
  std::size_t rendered() const { return rendered_.load(); }

 private:
  std::size_t next_ = 0;
  std::atomic<std::size_t> rendered_{0};
};

TEST(PortAudioOutput, ReportsLibraryAndDefaultDevice) {
  AudioOutput& out = audio_output();
  ASSERT_TRUE(out.available()) << out.unavailable_reason();
  // rfind(..., 0) == 0 checks for a prefix.
  EXPECT_EQ(out.library_version().rfind("PortAudio V", 0), 0u) << out.library_version();
  const OutputDeviceInfo device = out.default_output_device();
  EXPECT_EQ(device.name, "default");
  EXPECT_GT(device.default_sample_rate, 0.0);
}

TEST(PortAudioOutput, StreamPlaysEveryRenderedFrameIntoTheDevice) {
  AudioOutput& out = audio_output();
  RampRenderer renderer;
  const double rate = out.default_output_device().default_sample_rate;
  auto stream = out.open_stream({rate, 256}, renderer);
  EXPECT_FALSE(stream->is_active());
  stream->start();
  EXPECT_TRUE(stream->is_active());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until 20000 frames have been rendered or 20 s have passed.
  while (renderer.rendered() < 20000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stream->stop();
  EXPECT_FALSE(stream->is_active());
  EXPECT_NO_THROW(stream->stop());  // stopping a stopped stream is harmless
  stream->close();
  stream->close();  // repeated close is harmless

  // PortAudio primes the device with silence before the first callback.
  const std::vector<float> samples = kAlsaFile.captured_samples();
  // Leading zeros are priming silence plus ramp frame 0, which is (0, -0), and -0.0f compares
  // equal to 0.0f. The first nonzero sample is therefore the left channel of ramp frame 1, so
  // first is even.
  ASSERT_EQ(samples.size() % 2, 0u);
  std::size_t first = 0;
  while (first < samples.size() && samples[first] == 0.0f) ++first;
  ASSERT_EQ(first % 2, 0u);
  // For example, 100 priming frames put the first nonzero sample at 2 × 101 = 202, so lead = 202/2
  // − 1 = 100.
  const std::size_t lead = first / 2 - 1;  // the ramp's frame 0 is silent too
  ASSERT_GE(samples.size() / 2 - lead, 20000u);
  for (std::size_t frame = 0; frame < samples.size() / 2 - lead; ++frame) {
    const float expected = static_cast<float>(frame) * 1e-6f;
    ASSERT_EQ(samples[2 * (lead + frame)], expected) << frame;
    ASSERT_EQ(samples[2 * (lead + frame) + 1], -expected) << frame;
  }
}

TEST(PortAudioOutput, ErrorsCarryPortAudioTexts) {
  AudioOutput& out = audio_output();
  RampRenderer renderer;
  try {
    // A negative rate must throw with PortAudio's error text and code in the message.
    out.open_stream({-5.0, 256}, renderer);
    FAIL() << "negative rate accepted";
  } catch (const AudioOutputError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error opening OutputStream: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("[PaErrorCode -99"), std::string::npos) << e.what();
  }
  EXPECT_THROW(out.default_output_device("No Such Host API"), AudioOutputError);

  auto stream = out.open_stream({out.default_output_device().default_sample_rate, 256}, renderer);
  stream->close();
  // Starting a closed stream throws and leaves it inactive.
  EXPECT_THROW(stream->start(), AudioOutputError);
  EXPECT_FALSE(stream->is_active());
}

}  // namespace
}  // namespace qiro
