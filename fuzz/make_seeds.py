#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/TARGET/.

The seeds are committed; run this again only to change them. Each target
gets a few small valid inputs and the edge cases its reader must handle
(nesting at and past the JSON reader's limit of 512, numbers beyond a
double, byte escapes, contradictory .qiro headers)."""

import json
import math
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
JSON_LIMIT = 512
LITERAL_LIMIT = 200


def write(target, name, data):
    folder = ROOT / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data.encode("utf-8", "surrogateescape") if isinstance(data, str) else data)


def nested(depth, opening, closing, inner="1"):
    return "".join(opening[i % len(opening)] for i in range(depth)) + inner + "".join(
        closing[i % len(closing)] for i in reversed(range(depth)))


def nesting_seeds(target, limit):
    for depth in (limit - 1, limit, limit + 1):
        write(target, f"arrays_{depth}", nested(depth, ["["], ["]"]))
        write(target, f"objects_{depth}", nested(depth, ['{"a":'], ["}"]))
        write(target, f"mixed_{depth}", nested(depth, ["[", '{"a":'], ["]", "}"]))


def project(sources):
    return {"name": "Scene", "version": "1.0", "created": "2026-01-31T14:05:09.123456",
            "modified": "2026-01-31T14:06:00.000001", "sources": sources, "settings": {}}


def source(index, path):
    return {"id": f"id-{index}", "name": f"Source {index}", "filepath": path,
            "position": [1.5 * index, 0.0, -2.0], "volume": 0.8, "muted": index % 2 == 1}


def json_seeds():
    write("json", "scalars", '[1, -0.0, 1.5e300, "text", true, false, null]')
    write("json", "tokens", '[NaN, Infinity, -Infinity]')
    write("json", "numbers_beyond_a_double", f'[1e400, -1e400, 1e-400, -1e-400, 4e-320, {"9" * 401}]')
    write("json", "escapes", r'["caf\u00e9", "caf\udce9", "\ud83c\udfb5", "\udc80\udcff", "a\"b\\c\n\t"]')
    write("json", "project", json.dumps(project([source(0, "/a.wav"), source(1, "/b c.wav")]), indent=2))
    write("json", "layout", json.dumps({"audio_sources": {"visible": True, "x": 50, "y": 100,
                                                          "width": 300, "height": 400}}, indent=2))
    write("json", "latin1_bytes", b'["/music/caf\xe9.wav"]')
    nesting_seeds("json", JSON_LIMIT)


def literal_seeds():
    target = "metadata_literal"
    write(target, "dict", "{'type': 'point', 'position': (1.0, -2.5, 3), 'gain': 0x1F, 'on': True, 'x': None}")
    write(target, "texts", "['''triple''', \"double\" 'adjacent', 'esc\\x41\\u00e9\\n', r'raw\\d']")
    write(target, "numbers", "[1_000, 0o17, 0b101, -3.5e-7, 1e400, -0.0, 12345678901234567890123]")
    write(target, "keys", "{1: 'int', 2.5: 'real', True: 'bool', None: 'none', (1, 2): 'tuple'}")
    write(target, "json_metadata", '{"type": "point", "position": [1.0, 2.0, 3.0]}')
    for depth in (LITERAL_LIMIT - 1, LITERAL_LIMIT, LITERAL_LIMIT + 1):
        write(target, f"literal_nested_{depth}", nested(depth, ["(", "["], [",)", "]"]))
    nesting_seeds(target, JSON_LIMIT)


def qiro_file(order=1, channels=None, rate=48000, bit_depth=32, samples=4, layers=(), normalization=1,
              n_layers=None):
    channels = (order + 1) ** 2 if channels is None else channels
    data = b"QIRO" + struct.pack("<HHHIIIHH", 1, order, channels, rate, bit_depth, samples,
                                 len(layers) if n_layers is None else n_layers, normalization)
    size = 2 if bit_depth == 16 else 4
    for layer_id, metadata in layers:
        layer_id, metadata = layer_id.encode(), metadata.encode()
        data += struct.pack("<HI", len(layer_id), len(metadata)) + layer_id + metadata
        for i in range(channels * samples):
            value = math.sin(0.3 * i) * 0.5
            data += struct.pack("<h", round(value * 32767)) if size == 2 else struct.pack("<f", value)
    return data


def qiro_seeds(target):
    point = '{"type": "point", "position": [1.0, 0.0, 2.0]}'
    write(target, "one_layer", qiro_file(layers=[("a", point)]))
    write(target, "two_layers_16bit", qiro_file(bit_depth=16, layers=[("a", point), ("b c", '{"gain": 0.5}')]))
    write(target, "order0_n3d", qiro_file(order=0, normalization=2, layers=[("mono", "{}")]))
    write(target, "order3_fuma", qiro_file(order=3, normalization=3, samples=2, layers=[("x", "{}")]))
    write(target, "literal_metadata", qiro_file(layers=[("a", "{'type': 'point', 'position': (1.0, 0.0, 2.0)}")]))
    write(target, "utf8_identifier", qiro_file(layers=[("caf\u00e9 \U0001f3b5", '{"path": "caf\\udce9.wav"}')]))
    write(target, "no_layers", qiro_file(samples=0))
    write(target, "no_layers_claiming_samples", qiro_file(samples=0xFFFFFFFF))
    write(target, "channels_contradict_order", qiro_file(order=18769, channels=4))
    write(target, "layer_cut_short", qiro_file(layers=[("a", point)])[:-3])
    write(target, "record_cut_short", qiro_file(layers=[("a", point)], n_layers=2))
    write(target, "nested_metadata", qiro_file(layers=[("a", nested(JSON_LIMIT + 1, ["["], ["]"]))]))


def user_file_seeds():
    target = "user_files"
    write(target, "recent_list", json.dumps(["/home/u/a.qiroproject", "/home/u/caf\u00e9.qiroproject"], indent=2))
    write(target, "recent_list_bytes", b'[\n  "/home/u/caf\\udce9.qiroproject",\n  "/latin1/caf\xe9"\n]')
    write(target, "layout", json.dumps({"audio_sources": {"visible": True, "x": 50, "y": 100, "width": 300,
                                                          "height": 400},
                                        "transport": {"visible": False}}, indent=2))
    write(target, "layout_odd_members", '{"a": 5, "b": [], "c": {"visible": "yes"}}')
    for depth in (JSON_LIMIT - 1, JSON_LIMIT, JSON_LIMIT + 1):
        write(target, f"nested_{depth}", nested(depth, ["["], ["]"], '"/p"'))


def project_seeds():
    target = "project_document"
    write(target, "two_sources", json.dumps(project([source(0, "/a.wav"), source(1, "rel/b c.wav")]), indent=2))
    write(target, "empty", json.dumps(project([])))
    write(target, "latin1_path", b'{"sources": [{"id": "a", "name": "caf\xe9", "filepath": "/m/caf\xe9.wav", '
                                 b'"position": [0, 0, 0], "volume": 1.0, "muted": false}]}')
    write(target, "non_finite", '{"sources": [{"id": "a", "name": "n", "filepath": "/a.wav", '
                                '"position": [NaN, Infinity, 1e400], "volume": -Infinity, "muted": false}]}')
    write(target, "odd_types", '{"name": 5, "sources": [{"id": 1, "position": "x"}], "settings": []}')
    write(target, "nested_513", '{"sources": ' + nested(JSON_LIMIT + 1, ["["], ["]"]) + "}")
    with_edits = {"name": "Scene", "sources": [source(0, "/a.wav")], "version": "1.0"}
    with_edits["edits"] = {"id-0": [{"op": "gain", "db": -6.0}, {"op": "trim", "seconds": 2.5},
                                    {"op": "insert_silence", "at": 1.0, "seconds": 0.5}],
                           "gone": [{"op": "reverse"}]}
    write(target, "with_edits", json.dumps(with_edits, indent=2))
    write(target, "odd_edits", '{"edits": {"a": [5], "b": {"op": "gain"}}}')


def drop_seeds():
    target = "drop_text"
    write(target, "plain", "/music/kick.wav /music/snare drum.wav\n/music/hat.wav")
    write(target, "braced", "{/music/snare drum.wav} {/music/kick.wav}")
    write(target, "blanks", "  a  b\tc.wav\r\nd.wav  ")
    write(target, "nul", b"bad\x00name.wav /ok.wav")
    write(target, "long_part", "x" * 5000 + " /a.wav tail")
    write(target, "unicode", "/m\u00fasica/caf\u00e9.wav \u3000/\U0001f3b5.wav")


def osc_string(text):
    data = text.encode("ascii") + b"\0"
    return data + b"\0" * (-len(data) % 4)


def osc_message(address, tags, *args):
    body = b"".join(struct.pack(">f" if tag == "f" else ">i", value) for tag, value in zip(tags, args))
    return osc_string(address) + osc_string("," + tags) + body


def osc_seeds():
    target = "osc_message"
    write(target, "ypr", osc_message("/ypr", "fff", 90.0, 10.0, -5.0))
    write(target, "quaternion", osc_message("/quaternion", "ffff", 0.7071, 0.0, 0.7071, 0.0))
    write(target, "scene_rotator_ypr", osc_message("/SceneRotator/ypr", "fff", -30.0, 0.0, 0.0))
    write(target, "scene_rotator_quaternions",
          osc_message("/SceneRotator/quaternions", "ffff", 0.9659, 0.0, 0.0, 0.2588))
    write(target, "ints", osc_message("/ypr", "iii", 90, 0, 0))
    write(target, "zero_quaternion", osc_message("/quaternion", "ffff", 0.0, 0.0, 0.0, 0.0))
    write(target, "nan", osc_message("/ypr", "fff", math.nan, 0.0, 0.0))
    write(target, "truncated", osc_message("/ypr", "fff", 90.0, 0.0, 0.0)[:-4])
    write(target, "no_type_tags", osc_string("/ypr"))
    write(target, "bundle", osc_string("#bundle") + struct.pack(">Q", 1) + struct.pack(">i", 16)
          + osc_message("/ypr", "fff", 1.0, 2.0, 3.0))
    write(target, "string_argument", osc_message("/ypr", "") [:-4] + osc_string(",s") + osc_string("left"))


def main():
    json_seeds()
    literal_seeds()
    for target in ("qiro_reader", "qiro_info", "qiro_ambix"):
        qiro_seeds(target)
    user_file_seeds()
    project_seeds()
    drop_seeds()
    osc_seeds()


if __name__ == "__main__":
    main()
