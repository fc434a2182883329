#!/usr/bin/env bash
# Writes the seed corpora of the media targets into fuzz/corpus/:
#  - audio_loader: tiny WAV, AIFF, FLAC, OGG (Vorbis, Opus), MP3 and M4A
#    files made with sox and ffmpeg, and a few edge cases (no frames, many
#    channels), each behind the byte that chooses its extension;
#  - sofa_hrtf: small heads cut out of /usr/share/libmysofa/default.sofa (a
#    few directions, short responses; spherical and Cartesian positions,
#    delays per receiver or per measurement, 44.1 and 48 kHz).
# The seeds are committed; run this again only to change them. Needs sox,
# ffmpeg, ncdump/ncgen (netcdf-bin) and h5repack (hdf5-tools).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# ------------------------------------------------------------ audio_loader
audio="$here/corpus/audio_loader"
rm -rf "$audio" && mkdir -p "$audio"
# The fuzz target's extension order: .wav .flac .ogg .mp3 .m4a .aiff .aif
seed() {  # seed NAME EXTENSION_INDEX FILE
  { printf "\\x$(printf %02x "$2")"; cat "$3"; } >"$audio/$1"
}
sox -n -r 8000 -c 1 -b 16 "$scratch/mono.wav" synth 0.05 sine 440
sox -n -r 8000 -c 2 -e floating-point -b 32 "$scratch/stereo_float.wav" synth 0.02 sine 440 sine 550
sox -n -r 8000 -c 1 -b 24 "$scratch/mono.aiff" synth 0.03 sine 440
sox -n -r 8000 -c 2 -b 16 "$scratch/stereo.flac" synth 0.1 sine 440 sine 550
sox -n -r 8000 -c 1 "$scratch/mono.ogg" synth 0.1 sine 440
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=0.05" -c:a libopus "$scratch/opus.ogg"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.1" -b:a 8k "$scratch/mono.mp3"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.1" -c:a aac -b:a 8k "$scratch/mono.m4a"
seed wav_mono_pcm16 0 "$scratch/mono.wav"
seed wav_stereo_float 0 "$scratch/stereo_float.wav"
seed aiff_mono_pcm24 5 "$scratch/mono.aiff"
seed flac_stereo 1 "$scratch/stereo.flac"
seed ogg_vorbis_mono 2 "$scratch/mono.ogg"
seed ogg_opus_mono 2 "$scratch/opus.ogg"
seed mp3_mono 3 "$scratch/mono.mp3"
seed m4a_aac_mono 4 "$scratch/mono.m4a"
python3 - "$audio" <<'PY'
import struct, sys
folder = sys.argv[1]
def wav(channels, frames, data_size=None):
    block = channels
    fmt = struct.pack("<HHIIHH", 1, channels, 8000, 8000 * block, block, 8)
    data = b"\x80" * (block * frames)
    size = len(data) if data_size is None else data_size
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", size) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body
for name, content in [("wav_no_frames", wav(1, 0)), ("wav_64_channels", wav(64, 4)),
                      ("wav_data_size_beyond_the_file", wav(2, 8, 1 << 30))]:
    open(f"{folder}/{name}", "wb").write(b"\x00" + content)
PY

# --------------------------------------------------------------- sofa_hrtf
sofa="$here/corpus/sofa_hrtf"
rm -rf "$sofa" && mkdir -p "$sofa"
ncdump /usr/share/libmysofa/default.sofa >"$scratch/kemar.cdl"
python3 - "$scratch" <<'PY'
import math, re, sys
scratch = sys.argv[1]
head, data = open(f"{scratch}/kemar.cdl").read().split("\ndata:\n")
M, N = 710, 512

def values(name):
    found = re.search(r"\n " + re.escape(name) + r" =\s*(.*?);", data, re.S)
    return [v.strip() for v in found.group(1).replace("\n", " ").split(",") if v.strip()]

IR, POSITIONS = values("Data.IR"), values("SourcePosition")

def head_of(measurements, taps, first_tap=0, rate=44100, delays=None, cartesian=False):
    """A CDL text of the chosen measurements, `taps` taps from `first_tap`."""
    ir, positions = [], []
    for m in measurements:
        azimuth, elevation, distance = (float(v) for v in POSITIONS[3 * m:3 * m + 3])
        if cartesian:
            a, e = math.radians(azimuth), math.radians(elevation)
            positions += [distance * math.cos(e) * math.cos(a), distance * math.cos(e) * math.sin(a),
                          distance * math.sin(e)]
        else:
            positions += [azimuth, elevation, distance]
        for r in range(2):
            start = (2 * m + r) * N + first_tap
            ir += IR[start:start + taps]
    h = head.replace("M = 710", f"M = {len(measurements)}").replace("N = 512", f"N = {taps}")
    h = re.sub(r"\n\tS = UNLIMITED.*", "", h)
    if cartesian:
        h = h.replace('SourcePosition:Type = "spherical"', 'SourcePosition:Type = "cartesian"')
        h = h.replace('SourcePosition:Units = "degree, degree, metre"', 'SourcePosition:Units = "metre"')
    if delays is not None:
        h = h.replace("double Data.Delay(I, R)", "double Data.Delay(M, R)")
    d = data
    def put(name, vals):
        nonlocal d
        d = re.sub(r"(\n " + re.escape(name) + r" =\s*)(.*?);", lambda m: m.group(1) + ", ".join(map(str, vals)) + " ;",
                   d, flags=re.S)
    put("Data.IR", ir)
    put("SourcePosition", positions)
    put("Data.SamplingRate", [rate])
    if delays is not None:
        put("Data.Delay", delays)
    return h + "\ndata:\n" + d

every = lambda n, step: list(range(0, M, step))[:n]
seeds = {
    "kemar_16_directions": head_of(every(16, 44), 32, first_tap=8),
    "kemar_25_directions": head_of(every(25, 28), 24, first_tap=10),
    "kemar_9_directions_48k": head_of(every(9, 78), 32, first_tap=8, rate=48000),
    "kemar_8_directions_delays": head_of(every(8, 88), 16, first_tap=12,
                                         delays=[0.5 * (i % 7) for i in range(16)]),
    "kemar_16_directions_cartesian": head_of(every(16, 44), 16, first_tap=12, cartesian=True),
}
for name, text in seeds.items():
    open(f"{scratch}/{name}.cdl", "w").write(text)
PY
for cdl in "$scratch"/kemar_*.cdl; do
  name=$(basename "$cdl" .cdl)
  ncgen -k nc4 -o "$scratch/$name.nc" "$cdl"
  # HDF5 1.8 to 1.10 objects, which libmysofa reads (see tests/data/sofa/make-fixtures.sh).
  h5repack --low=1 --high=2 "$scratch/$name.nc" "$sofa/$name"
done
cp "$here/../tests/data/sofa/marked_values.sofa" "$sofa/marked_values"
