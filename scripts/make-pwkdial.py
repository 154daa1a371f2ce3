#!/usr/bin/env python3
"""Writes driver/resources/pwkdial.dab, the window resource PWKDIAL_RSC that the
driver library carries for the host (resource type DABDUMP).

The file is in the host's window-definition format, version 1. All integers are
little-endian; a text is a u16 byte count followed by that many bytes, without
a terminating NUL.

    file     := "DAB1"  u16 version  text module  u16 windowCount  window*
    window   := text title  text procedure  text font  u16 fontSize
                u16 x  u16 y  u16 width  u16 height  u16 controlCount  control*
    control  := u8 kind  text label  text picture
                u16 x  u16 y  u16 width  u16 height  u16 flags

    kind:  1 entry, 2 list, 3 button
    flags: 1 default button, 2 cancel button
    Positions and sizes are in dialog units; a control's label is shown beside
    an entry or above a list, and is the text of a button. Pictures are the
    host's display pictures ("s20": a string of 20 characters).

The checked-in .dab file is the one source of truth: the win32 build compiles
it into the DLL as a resource, the native build turns it into a byte array.
Run this script again after changing the windows below:

    python3 scripts/make-pwkdial.py
"""
import os
import struct

ENTRY, LIST, BUTTON = 1, 2, 3
DEFAULT, CANCEL = 1, 2

MODULE = "drvdial$pwkdial"
FONT = ("MS Sans Serif", 8)

WINDOWS = [
    {
        "title": "Select",
        "procedure": "P3$PICKWIN",
        "frame": (0, 0, 160, 150),
        "controls": [
            (LIST, "&Name", "s20", (8, 16, 144, 100), 0),
            (BUTTON, "&OK", "", (40, 126, 50, 14), DEFAULT),
            (BUTTON, "&Cancel", "", (100, 126, 50, 14), CANCEL),
        ],
    },
    {
        "title": "Import File",
        "procedure": "P4$SELECTFILEWIN",
        "frame": (0, 0, 260, 110),
        "controls": [
            (ENTRY, "File&name :", "s80", (60, 10, 170, 12), 0),
            (BUTTON, "...", "", (234, 10, 18, 12), 0),
            (ENTRY, "O&wner :", "s80", (60, 30, 170, 12), 0),
            (ENTRY, "O&ptions :", "s255", (60, 50, 192, 12), 0),
            (BUTTON, "&OK", "", (140, 84, 50, 14), DEFAULT),
            (BUTTON, "&Cancel", "", (200, 84, 50, 14), CANCEL),
        ],
    },
]


def text(value):
    data = value.encode("cp1252")
    return struct.pack("<H", len(data)) + data


def build():
    out = b"DAB1" + struct.pack("<H", 1) + text(MODULE) + struct.pack("<H", len(WINDOWS))
    for window in WINDOWS:
        out += text(window["title"]) + text(window["procedure"]) + text(FONT[0])
        out += struct.pack("<H", FONT[1]) + struct.pack("<4H", *window["frame"])
        out += struct.pack("<H", len(window["controls"]))
        for kind, label, picture, box, flags in window["controls"]:
            out += struct.pack("<B", kind) + text(label) + text(picture)
            out += struct.pack("<4H", *box) + struct.pack("<H", flags)
    return out


if __name__ == "__main__":
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "driver", "resources", "pwkdial.dab")
    with open(target, "wb") as f:
        f.write(build())
