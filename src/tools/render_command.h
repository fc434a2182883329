#pragma once
// `qiro render PROJECT.qiroproject --format qiro|ambix|binaural|speakers:LAYOUT -o OUT
// [--order 1-7] [--hrtf FILE.sofa] [--rate 44100|48000|96000]
// [--length pad|trim|stretch] [--normalize|--no-normalize] [--distance-gain]
// [--loudness off|even|-23|-16|-14]`
//
// Writes a saved project in one of the scene's formats through the same
// scene export the application's dialog and `qiro export` run (the same
// loading, progress and file rules; tools/export_command.h):
//  - qiro: the .qiro file `qiro export` writes (".qiro" appended when
//    missing);
//  - ambix: the AmbiX WAV `qiro ambix` makes of that file, byte for byte;
//  - binaural: the headphone WAV `qiro binaural` makes of it, with the head
//    given by --hrtf or the default head (MIT KEMAR, or the synthetic head
//    when that file is missing);
//  - speakers:stereo, speakers:5.1, speakers:7.1, speakers:7.1.4: the scene
//    decoded to that loudspeaker layout (core/scene_render.h).
//
// --loudness: "off" leaves the levels alone, "even" evens the sources out
// (--normalize, the default), a number brings a binaural or loudspeaker file
// to that integrated loudness (LUFS) measured on the file, never above
// -1 dBTP (core/loudness.h); the loudness reached is logged.
// ".wav" is appended to a WAV format's output name without it.
//
// Ctrl+C (or SIGTERM) stops the render between blocks: no file and no
// temporary file are left, "qiro render: Cancelled" is reported and the
// exit status is 130.

#include "tools/command_support.h"

namespace CLI {
class App;
}

namespace qiro::tools {

inline constexpr int kExitCancelled = 130;  // 128 + SIGINT, as shells report it

Subcommand add_render_command(CLI::App& parent);

}  // namespace qiro::tools
