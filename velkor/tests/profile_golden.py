#!/usr/bin/python3
"""Writes one record file of each kind of the media profile store, packed with struct from the
default values alone (little-endian 32-bit words, NUL-padded texts), into DIRECTORY:
    profile_golden.py DIRECTORY"""
import os
import struct
import sys


def text(value, width):
    data = value.encode()
    assert len(data) < width
    return data + b"\0" * (width - len(data))


def head(name, token, kind, fixed):
    return text(name, 64) + text(token, 64) + struct.pack("<II", kind, fixed)


records = {
    "DEFAULT_PROFILE_H264_H": head("Default H264 1080p Profile", "DEFAULT_PROFILE_H264_H", 980, 1)
    + text("SRC_CAMERA_CNF_1080p", 64) + text("A_SRC_DUAL", 64) + text("V_ENC_H264_H", 64)
    + text("A_ENC_MIXER", 64) + text("", 64) + text("", 64) + text("", 64),
    "SRC_CAMERA_CNF_1080p": head("Video Source High Quality", "SRC_CAMERA_CNF_1080p", 981, 0)
    + b"\0" * 60 + text("VideoSource0", 64) + struct.pack("<IIII", 1, 1920, 1080, 15),
    "V_ENC_MJPEG_H": head("MJPEG High Quality Encoder", "V_ENC_MJPEG_H", 982, 1) + text("PT1H", 16)
    + struct.pack("<III", 1, 1920, 1080) + text("mjpeg", 16) + struct.pack("<IIIII", 0, 1, 45, 0, 0)
    + text("234.87.68.82", 64) + struct.pack("<III", 5004, 255, 0),
    "A_SRC_DUAL": head("Audio source", "A_SRC_DUAL", 983, 0) + b"\0" * 60 + struct.pack("<II", 1, 2),
    "A_ENC_MIXER": head("Audio Encoder", "A_ENC_MIXER", 984, 0) + b"\0" * 64 + struct.pack("<II", 64, 8)
    + text("PT1H", 16),
    "USER0": head("user0", "USER0", 985, 1) + text("PT0S", 16) + text("0.0.0.0", 64)
    + struct.pack("<III", 0, 0, 1),
}
sizes = {"DEFAULT_PROFILE_H264_H": 584, "SRC_CAMERA_CNF_1080p": 276, "V_ENC_MJPEG_H": 276,
         "A_SRC_DUAL": 204, "A_ENC_MIXER": 224, "USER0": 228}
for token, data in records.items():
    assert len(data) == sizes[token], token
    with open(os.path.join(sys.argv[1], token + ".config"), "wb") as out:
        out.write(data)
