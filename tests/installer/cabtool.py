#!/usr/bin/env python3
"""Cabinet fixtures for the installer tests.

  cabtool.py attr CAB HEXATTRIBS [YYYY-MM-DDTHH:MM:SS]
      Patches every file entry of CAB in place: attributes and, if given, the MS-DOS date and
      time. gcab always writes 0x20 and cannot mark a file read-only; no checksum covers the
      file entries, so patching them is enough.
  cabtool.py spanned OUT NAME DATAFILE
      Writes a cabinet whose only file continues in a next cabinet ("next.cab"), which does
      not exist: an expander must ask for it and give up.
"""
import datetime
import struct
import sys


def dos_date_time(iso):
    t = datetime.datetime.fromisoformat(iso)
    date = ((t.year - 1980) << 9) | (t.month << 5) | t.day
    time = (t.hour << 11) | (t.minute << 5) | (t.second // 2)
    return date, time


def patch_attributes(path, attribs, iso):
    data = bytearray(open(path, "rb").read())
    if data[:4] != b"MSCF":
        sys.exit(f"{path}: not a cabinet")
    offset = struct.unpack_from("<I", data, 16)[0]
    count = struct.unpack_from("<H", data, 28)[0]
    for _ in range(count):
        if iso:
            date, time = dos_date_time(iso)
            struct.pack_into("<HH", data, offset + 10, date, time)
        struct.pack_into("<H", data, offset + 14, attribs)
        name_end = data.index(0, offset + 16)
        offset = name_end + 1
    open(path, "wb").write(data)


def write_spanned(out, name, datafile):
    payload = open(datafile, "rb").read()
    stored = payload[: len(payload) // 2]  # the rest would be in the next cabinet
    next_names = b"next.cab\0disk2\0"
    header_size = 36 + len(next_names)
    folder_size = 8
    file_entry = struct.pack("<IIHHHH", len(payload), 0, 0xFFFE, 0x5AAF, 0x6D6A, 0x20) + name.encode() + b"\0"
    data_offset = header_size + folder_size + len(file_entry)
    data_block = struct.pack("<IHH", 0, len(stored), len(stored)) + stored
    total = data_offset + len(data_block)
    header = b"MSCF" + struct.pack(
        "<IIIIIBBHHHHH", 0, total, 0, header_size + folder_size, 0, 3, 1, 1, 1, 0x0002, 0x1234, 0
    ) + next_names
    folder = struct.pack("<IHH", data_offset, 1, 0)
    open(out, "wb").write(header + folder + file_entry + data_block)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "attr":
        patch_attributes(sys.argv[2], int(sys.argv[3], 16), sys.argv[4] if len(sys.argv) > 4 else None)
    elif len(sys.argv) == 5 and sys.argv[1] == "spanned":
        write_spanned(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
