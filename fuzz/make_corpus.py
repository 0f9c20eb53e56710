#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Small valid and near-valid inputs, one file each; run again after editing.
"""
import gzip
import json
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- wire frames: first byte = how many chunk-size bytes follow ----
def frame(payload):
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    return struct.pack(">I", len(payload)) + payload


def frames_seeds():
    hello = frame('{"event":"hello","data":{"version":"1.4.0"}}')
    reply = frame('{"id":7,"status":"ok","result":{"tracks":[1,2.5,"x",null,true]}}')
    err = frame('{"id":8,"status":"error","error":{"code":"TIMEOUT","message":"slow"}}')
    put("frame_fuzz", "one_frame", b"\x00" + hello)
    put("frame_fuzz", "three_frames_split", b"\x04\x01\x03\x05\x02" + hello + reply + err)
    put("frame_fuzz", "partial_tail", b"\x00" + reply + reply[:9])
    put("frame_fuzz", "bad_json", b"\x02\x07\x01" + frame("{\"id\":") + hello)
    put("frame_fuzz", "empty_payload", b"\x00" + frame(b""))
    put("frame_fuzz", "too_large", b"\x00" + struct.pack(">I", 32 * 1024 * 1024 + 1) + b"{}")
    put("frame_fuzz", "bad_utf8", b"\x00" + frame(b'{"a":"\xff\xfe"}'))
    put("frame_fuzz", "nan", b"\x00" + frame(b'{"v":NaN,"w":-Infinity}'))


# ---- WAV ----
def chunk(cid, body, pad=True):
    out = cid + struct.pack("<I", len(body)) + body
    if pad and len(body) % 2:
        out += b"\x00"
    return out


def fmt(tag=1, channels=1, rate=8000, bits=16, extensible=False):
    block = channels * ((bits + 7) // 8)
    body = struct.pack("<HHIIHH", 0xFFFE if extensible else tag, channels, rate, rate * block, block, bits)
    if extensible:
        sub = bytes([0x01, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
        body += struct.pack("<HHI", 22, bits, 0) + sub
    return chunk(b"fmt ", body)


def riff(chunks):
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def pcm16(samples):
    return b"".join(struct.pack("<h", max(-32768, min(32767, int(s * 32767)))) for s in samples)


def wav_seeds():
    sine = [math.sin(2 * math.pi * 440 * i / 8000) for i in range(64)]
    put("wav_fuzz", "mono16", riff(fmt() + chunk(b"data", pcm16(sine))))
    stereo = b"".join(pcm16([s, -s]) for s in sine[:32])
    put("wav_fuzz", "stereo16", riff(fmt(channels=2) + chunk(b"data", stereo)))
    s24 = b"".join(struct.pack("<i", int(s * 8388607))[:3] for s in sine[:32])
    put("wav_fuzz", "mono24_list_chunk", riff(chunk(b"LIST", b"INFOx") + fmt(bits=24) + chunk(b"data", s24)))
    s32 = b"".join(struct.pack("<i", int(s * 2147483647)) for s in sine[:16])
    put("wav_fuzz", "ext32", riff(fmt(bits=32, extensible=True) + chunk(b"data", s32)))
    put("wav_fuzz", "float_tag", riff(fmt(tag=3, bits=32) + chunk(b"data", b"\x00" * 16)))
    put("wav_fuzz", "data_first", riff(chunk(b"data", b"\x00" * 8) + fmt()))
    put("wav_fuzz", "cut_short", riff(fmt(channels=6) + chunk(b"data", b"\x01\x02" * 40))[:70])
    # Measures must not set aside memory by rate and channel count alone.
    put("wav_fuzz", "many_channels_huge_rate", riff(fmt(channels=4096, rate=400_000) + chunk(b"data", b"\x01\x02" * 4096)))
    put("wav_fuzz", "float64_odd_values",
        riff(fmt(tag=3, channels=2, bits=64) + chunk(b"data", struct.pack("<4d", 1.5, float("nan"), float("-inf"), -2.0))))


# ---- Standard MIDI files ----
def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def mtrk(events):
    body = b"".join(vlq(d) + e for d, e in events)
    return b"MTrk" + struct.pack(">I", len(body)) + body


def mthd(fmt_=1, ntracks=1, division=480):
    return b"MThd" + struct.pack(">IHHh", 6, fmt_, ntracks, division)


def midi_seeds():
    name = (0, b"\xff\x03\x04Bass")
    notes = [(0, b"\x90\x24\x64"), (240, b"\x80\x24\x00"), (0, b"\x90\x27\x50"), (240, b"\x27\x00")]
    end = (0, b"\xff\x2f\x00")
    put("midi_fuzz", "one_track", mthd(0) + mtrk([name] + notes + [end]))
    tempo = mtrk([(0, b"\xff\x51\x03\x07\xa1\x20"), end])
    drums = mtrk([(0, b"\xff\x03\x05Drums"), (0, b"\x99\x24\x7f"), (120, b"\x89\x24\x40"),
                  (0, b"\xb9\x07\x64"), (0, b"\xc9\x01"), (0, b"\xe9\x00\x40"), end])
    put("midi_fuzz", "two_tracks_running_status", mthd(1, 3) + tempo + mtrk([name] + notes + [end]) + drums)
    put("midi_fuzz", "sysex_and_unknown_chunk",
        mthd(1, 1) + b"XFIH" + struct.pack(">I", 2) + b"ab" + mtrk([(0, b"\xf0\x03\x7e\x7f\xf7")] + notes + [end]))
    put("midi_fuzz", "smpte", b"MThd" + struct.pack(">IHHh", 6, 0, 1, -7680) + mtrk(notes))
    put("midi_fuzz", "cut_short", (mthd(0) + mtrk([name] + notes + [end]))[:-5])


# ---- Live's gzipped XML: first byte odd = XML text gzipped by the target ----
def rack_xml(tag="InstrumentGroupDevice", macros=16):
    names = "".join(f'<MacroDisplayNames.{i} Value="Macro {i + 1}" />' for i in range(macros))
    controls = "".join(
        f'<MacroControls.{i}><LomId Value="0" /><Manual Value="0" /></MacroControls.{i}>' for i in range(macros))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Ableton MajorVersion="5" Creator="Ableton Live 11.3">'
            f'<GroupDevicePreset><Device><{tag} Id="0">{names}{controls}</{tag}></Device></GroupDevicePreset>'
            '</Ableton>')


def gzip_xml_seeds():
    put("gzip_xml_fuzz", "rack_text", b"\x01" + rack_xml(macros=4).encode())
    put("gzip_xml_fuzz", "drum_rack_text", b"\x01" + rack_xml("DrumGroupDevice", 2).encode())
    put("gzip_xml_fuzz", "no_rack_text", b"\x01" + b'<?xml version="1.0"?><Ableton><Clip/></Ableton>')
    put("gzip_xml_fuzz", "entity_text",
        b'\x01<?xml version="1.0"?><!DOCTYPE a [<!ENTITY e "x">]><Ableton>&e;</Ableton>')
    put("gzip_xml_fuzz", "rack_gzip", b"\x00" + gzip.compress(rack_xml(macros=2).encode(), mtime=0))
    two = gzip.compress(b"<Ableton>", mtime=0) + gzip.compress(b"</Ableton>", mtime=0)
    put("gzip_xml_fuzz", "two_members_gzip", b"\x00" + two)
    put("gzip_xml_fuzz", "cut_gzip", b"\x00" + gzip.compress(rack_xml(macros=1).encode(), mtime=0)[:-6])


# ---- recipes: first line = parameters, the rest = the recipe file ----
def recipe_seeds():
    builtin = os.path.join(ROOT, "src", "recipes", "builtin")
    for name in sorted(os.listdir(builtin)):
        with open(os.path.join(builtin, name), "rb") as f:
            doc = json.load(f)
        put("recipe_fuzz", name[:-5], "{}\n" + json.dumps(doc, separators=(",", ":")))
    loops = {
        "params": {"bars": {"type": "integer", "default": 2}, "label": {"type": "string", "required": True}},
        "preconditions": [{"type": "min_tracks", "value": 1}, {"type": "tempo_between", "min": 60, "max": 200}],
        "steps": [
            {"foreach": "midi_tracks", "as": "t", "steps": [
                {"cmd": "set_track_name", "params": {"track": "{{t.index}}", "name": "{{label}} {{ t.name }}"}}]},
            {"foreach": "range:{{bars}}", "steps": [
                {"cmd": "create_clip", "when": "label", "params": {"scene": "{{item.number}}", "x": "$1.index"}}]},
            {"cmd": "set_tempo", "params": {"tempo": "{{session.song.tempo}}"}},
        ],
    }
    put("recipe_fuzz", "loops", '{"label":"Hi","bars":3}\n' + json.dumps(loops))
    put("recipe_fuzz", "missing_param", "\n" + json.dumps(loops))
    put("recipe_fuzz", "bad_range", '{"label":"x","bars":"many"}\n' + json.dumps(loops))
    put("recipe_fuzz", "not_object", "{}\n[1,2,3]")


# ---- MCP: client lines ----
def mcp_seeds():
    init = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "c", "version": "1"}}}
    inited = {"jsonrpc": "2.0", "method": "notifications/initialized"}
    lst = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}

    def call(i, name, args, meta=None):
        params = {"name": name, "arguments": args}
        if meta:
            params["_meta"] = meta
        return {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": params}

    def lines(*msgs):
        return "".join(json.dumps(m) + "\n" for m in msgs)

    put("mcp_fuzz", "handshake", lines(init, inited, lst, {"jsonrpc": "2.0", "id": "p", "method": "ping"}))
    put("mcp_fuzz", "reference", lines(init, lst, call(3, "music_reference", {"topic": "scales"}),
                                       call(4, "list_recipes", {})))
    put("mcp_fuzz", "bad_args", lines(lst, call(5, "generate_drum_pattern", {"track": "x", "scene": 0, "bars": -1}),
                                      call(6, "generate_chords", {"track": 0, "scene": 0, "key": "H#"},
                                           {"progressToken": 1}),
                                      call(7, "no_such_tool", {})))
    put("mcp_fuzz", "cancel", lines(call(8, "analyze_audio", {"path": "a.wav"}),
                                    {"jsonrpc": "2.0", "method": "notifications/cancelled",
                                     "params": {"requestId": 8}}))
    put("mcp_fuzz", "junk", '{"jsonrpc":"2.0","id":1\n[1,2]\n{"jsonrpc":"1.0","id":true}\n\xff\xfe\n'
                            '{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}\n{"jsonrpc":"2.0","id":3,"method":5}')


def main():
    frames_seeds()
    wav_seeds()
    midi_seeds()
    gzip_xml_seeds()
    recipe_seeds()
    mcp_seeds()
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(OUT) for f in fs)
    print(f"corpus: {total} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
