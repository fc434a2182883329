#pragma once
// `qiro info FILE.qiro [--json]`: the header fields and, per layer, the
// identifier, data offset and size and the metadata. The text form is a
// readable table; --json prints one JSON document with the members
// version, order, n_channels, sample_rate, bit_depth, n_samples, n_layers,
// normalization ("SN3D", "N3D", "FUMA") and layers (file order:
// {id, data_offset, data_size, metadata}).

#include <filesystem>
#include <string>

#include "core/base/value.h"
#include "core/qiro/codec/io.h"
#include "tools/command_support.h"

namespace CLI {
class App;
}

namespace qiro::tools {

// The --json document of a file (reads only the header and record heads).
Value qiro_file_summary(const codec::QIROFileReader& reader);

// The readable report of a file.
std::string format_qiro_info(const codec::QIROFileReader& reader);

Subcommand add_info_command(CLI::App& parent);

}  // namespace qiro::tools
