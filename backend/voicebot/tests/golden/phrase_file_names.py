#!/usr/bin/env python3
"""Names of the phrase files of the fixture phrase, as the phrase cache test
expects them: Python's own json and hashlib over the same configuration."""
import hashlib
import json

tts = {
    "ttsModel": "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice",
    "ttsModelPaths": {"Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice": "/modelle/Stimme \u00e4", "A/b": "/x"},
    "ttsSpeaker": "de_female_1",
    "ttsProvider": "qwen",
    "ttsPreviewText": "Gr\u00fc\u00df Gott \U0001F600",
    "ttsSpeed": 1.0,
}
language = "de"
text = "  Guten Tag, Praxis M\u00fcller!  "

for rate in (8000, 16000):
    material = json.dumps(tts, sort_keys=True) + language + "|pcm16-" + str(rate) + "-v2|" + text
    print("static_" + hashlib.sha256(material.encode("utf-8")).hexdigest() + ".raw")
