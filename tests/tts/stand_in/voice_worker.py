#!/usr/bin/python3
"""A stand-in for the AI voice worker: the real line protocol over its pipes
and real 16-bit mono 48 kHz WAV files, without any model.

Put where the engine's interpreter belongs, so it is started with the
worker's own command line. What it does is read from the file "stand-in-mode"
in its working folder (the engine root):
  normal, hang (never ready), wrong_id (streamed reply for another request),
  log_lines_255 / log_lines_256 (that many plain lines before ready),
  fail_after_two (error after two chunks), bad_wav (writes no RIFF file),
  not_enhanced (audio marked as not voice-converted), short_self_test (a
  self-test WAV of 99 ms).
The self-test mode writes its arguments to "stand-in-self-test-args".
It appends one line per start to "stand-in-starts" and its pid to
"stand-in-pids".
"""
import base64
import json
import math
import os
import struct
import sys

PREFIX = "__KORVANEL_TTS__"
RATE = 48000


def send(message):
    sys.stdout.write(PREFIX + json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def samples(n):
    return [int(12000 * math.sin(2 * math.pi * 220 * i / RATE)) for i in range(n)]


def pcm(values):
    return struct.pack("<%dh" % len(values), *values)


def write_wav(path, values, mode):
    data = pcm(values)
    if mode == "bad_wav":
        body = b"not a wave file"
    else:
        fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 2, 2, 16)
        body = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt
        body += b"data" + struct.pack("<I", len(data)) + data
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(body)


def option(name, default=None):
    args = sys.argv
    return args[args.index(name) + 1] if name in args else default


def read_mode():
    if os.path.exists("stand-in-mode"):
        return open("stand-in-mode").read().strip()
    return "normal"


def main():
    mode = read_mode()
    with open("stand-in-starts", "a") as f:
        f.write(option("--mode", "") + "\n")
    with open("stand-in-pids", "a") as f:
        f.write("%d\n" % os.getpid())
    voices = ["an", "binh", "chau", "dung", "giang"]
    if option("--mode") == "self-test":
        with open("stand-in-self-test-args", "w") as f:
            f.write("\n".join(sys.argv[1:]) + "\n")
        print("self-test starting")
        write_wav(option("--output"), samples(4752 if mode == "short_self_test" else 4800), "normal")
        send({"ok": True, "output": option("--output")})
        return 0
    if option("--mode") == "voices":
        folder = option("--voices-dir")
        extra = sorted(n[:-5] for n in os.listdir(folder) if n.lower().endswith(".json")) if folder else []
        catalog = [{"id": v, "displayName": v, "language": "vi-VN", "gender": "", "description": "",
                    "region": "", "engine": "vieneu"} for v in voices + extra]
        print("loading voices")
        send({"ok": True, "voices": catalog})
        return 0
    if mode == "hang":
        sys.stdin.read()
        return 0
    if mode.startswith("log_lines_"):
        for i in range(int(mode[len("log_lines_"):])):
            print("log line %d" % i)
        sys.stdout.flush()
    send({"ok": True, "ready": True, "voices": [], "device": "CPU", "dtype": "int8", "fallbackReason": None,
          "backend": "onnx-int8+rvc-onnx:korvanel-rvc-fcpe-2026-12-16-r01@adaptive-pitch-v4-overlap-fcpe",
          "graphCache": None, "codecChoiceAtLoad": "cpu", "initTimings": {}})
    for line in sys.stdin:
        try:
            request = json.loads(line)
        except ValueError:
            send({"ok": False, "id": None, "error": "JSONDecodeError: bad request"})
            continue
        kind = request.get("type")
        rid = request.get("id")
        # Read per request, so one running worker can change its behaviour.
        mode = read_mode()
        enhanced = mode != "not_enhanced"
        if kind == "shutdown":
            send({"ok": True, "shutdown": True})
            return 0
        if kind == "warmup":
            voice = request["priorityVoices"][0]
            send({"ok": True, "type": "warmup_progress", "id": rid, "completed": 1, "total": 1})
            write_wav(request["output"], samples(4800), "normal")
            send({"ok": True, "id": rid, "output": request["output"], "enhanced": True, "warmed": True,
                  "warmedVoices": [voice], "primaryVoice": voice, "scope": request.get("scope"), "timings": {},
                  "notificationCacheCandidate": {"voice": voice, "text": "Cảm ơn bạn."}})
        elif kind == "synthesize_stream":
            values = samples(40000)
            reply_id = "00000000-0000-4000-8000-000000000000" if mode == "wrong_id" else rid
            for seq, start in enumerate(range(0, len(values), 16000)):
                if mode == "fail_after_two" and seq == 2:
                    send({"ok": False, "id": rid, "error": "RuntimeError: engine failed"})
                    break
                send({"ok": True, "type": "audio_chunk", "id": reply_id, "sequence": seq, "sampleRate": RATE,
                      "pcm16": base64.b64encode(pcm(values[start:start + 16000])).decode("ascii"),
                      "enhanced": enhanced})
            else:
                write_wav(request["output"], values, mode)
                send({"ok": True, "type": "audio_done", "id": rid, "output": request["output"], "chunks": 3,
                      "enhanced": enhanced, "baseMs": 1.0, "rvcMs": 1.0, "rvcStages": {}})
        elif kind == "synthesize":
            write_wav(request["output"], samples(24000), mode)
            send({"ok": True, "id": rid, "output": request["output"], "enhanced": enhanced, "baseMs": 1.0,
                  "rvcMs": 1.0, "rvcStages": {}})
        else:
            send({"ok": False, "id": rid, "error": "ValueError: request_type_invalid"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
