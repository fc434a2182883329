#pragma once
// The sum of chosen layers of a .qiro file, read chunk by chunk straight from
// the file, so converting a scene never holds more than one chunk of it.
// Samples are decoded as QIROFileReader decodes them (float32, or int16 /
// 32767) and summed in double precision.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/qiro/codec/io.h"

namespace qiro::codec {

class LayerMixdown {
 public:
  // Throws std::invalid_argument "Layer not found: {id}" for an unknown layer
  // and "Layer data cut short: '{id}'" for a layer the file does not hold
  // whole; std::system_error when the file cannot be opened.
  // `gains`, when given, holds one factor per layer: its samples are
  // multiplied by it before they are added (a factor of 1 changes nothing).
  LayerMixdown(const QIROFileReader& reader, std::vector<std::string> layer_ids, std::vector<double> gains = {});
  ~LayerMixdown();
  LayerMixdown(const LayerMixdown&) = delete;
  LayerMixdown& operator=(const LayerMixdown&) = delete;

  std::size_t channels() const { return channels_; }
  // The header's sample count, or 0 for no layers, whatever the header says.
  std::uint64_t frames() const { return frames_; }

  // Writes the sum of frames [start, start + count) into `planar`:
  // channels() rows of `count` samples, channel after channel.
  void read(std::uint64_t start, std::size_t count, std::vector<double>& planar);

 private:
  void add_channel(const QIROFileReader::LayerEntry& layer, double gain, std::size_t channel, std::uint64_t start,
                   std::size_t count, double* out);

  std::vector<const QIROFileReader::LayerEntry*> layers_;
  std::vector<std::string> layer_ids_;
  std::vector<double> gains_;
  std::size_t channels_;
  std::uint64_t frames_;
  std::size_t bytes_per_sample_;
  int fd_ = -1;
  std::vector<unsigned char> bytes_;
};

}  // namespace qiro::codec
