// The .qiro reader on any bytes, in memory: indexing, then every layer read
// the way playback and conversion read it.

#include <span>

#include "core/qiro/codec/io.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qiro::codec::QIROFileReader;
  qiro::fuzz::run_refusals_allowed([&] {
    const QIROFileReader reader(std::span<const unsigned char>(data, size), "fuzz.qiro");
    const auto& info = reader.get_file_info();
    qiro::fuzz::check(info.n_channels == (info.order + 1u) * (info.order + 1u), "channels do not match the order");
    for (const std::string& id : reader.get_layer_names()) {
      (void)reader.get_layer_metadata(id);
      qiro::fuzz::run_refusals_allowed([&] {
        const auto layer = reader.read_layer(id);
        qiro::fuzz::check(layer.rows() == info.n_channels && layer.cols() == info.n_samples,
                          "a layer's shape differs from the header");
      });
    }
  });
  return 0;
}
