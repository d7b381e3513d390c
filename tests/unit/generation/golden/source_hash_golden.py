#!/usr/bin/env python3
"""Computes the scene-source fingerprint of the record in source_hash_test independently of the
application's encoder: compact JSON, <>& and U+2028/U+2029 escaped, invalid UTF-8 bytes as \\ufffd.

Run: python3 tests/unit/generation/golden/source_hash_golden.py
"""
import hashlib
import json

INVALID = "\U000F0000"  # stands for the invalid byte 0xff of the narration

record = {
    "Source": "<!doctype html>\n<html>\r\n</html>",
    "Renderer": "hyperframes",
    "RuntimeVersion": "hyperframes-0.7.71/node-22.14.0",
    "Width": 1920,
    "Height": 1080,
    "FPS": 24,
    "DurationMS": 4200,
    "Style": "科技 <蓝> & \"亮\"",
    "StyleSkillIDs": ["ppt-animation"],
    "StyleSkillPrompt": "P\u2028Q\u2029\b\f",
    "VisualPrompt": "画面\tline\x01",
    "Narration": "旁白" + INVALID,
    "Capabilities": None,
}
text = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                     ("\u2029", "\\u2029"), (INVALID, "\\ufffd")):
    text = text.replace(raw, escaped)
print(hashlib.sha256(text.encode("utf-8")).hexdigest())
