#!/usr/bin/env python3
"""Changes an update package the way an attacker would, then makes every
item MD5 right again, so that only a signature can tell: the package is laid
out anew (header, board table, item table, then the items one after the
other in table order), as pkgtool sign lays it out.

    pkgedit.py OPERATION IN OUT [ARG]

OPERATION:
    data        one byte of the first item's data changed
    board       the last board type of the table changed (+1)
    add PATH    a file item writing "added\\n" to PATH, before the signature
    remove      the first item removed
    move        the last item (the signature) moved to the front of the table
    double      the last item (the signature) doubled at the end
    same        nothing changed (the layout check of this tool)
"""

import hashlib
import struct
import sys

HEADER = struct.Struct("<9I")
ITEM = struct.Struct("<7I16s3I")
ITEM_MAGIC = 0x5350502A


def read(path):
    with open(path, "rb") as f:
        raw = f.read()
    head = list(HEADER.unpack_from(raw, 0))
    boards = list(struct.unpack_from(f"<{head[5]}I", raw, head[6]))
    offsets = struct.unpack_from(f"<{head[7]}I", raw, head[8])
    items = []
    for off in offsets:
        fields = list(ITEM.unpack_from(raw, off))
        data = raw[off + ITEM.size:off + ITEM.size + fields[4]]
        items.append([fields, bytearray(data)])
    return head, boards, items


def write(path, head, boards, items):
    head = list(head)
    tables = HEADER.size + 4 * (len(boards) + len(items))
    head[5], head[6] = len(boards), HEADER.size
    head[7], head[8] = len(items), HEADER.size + 4 * len(boards)
    body = bytearray()
    offsets = []
    for fields, data in items:
        fields = list(fields)
        fields[4] = len(data)
        if fields[6] == 0:
            fields[7] = hashlib.md5(bytes(data)).digest()
        offsets.append(tables + len(body))
        body += ITEM.pack(*fields) + data
    out = HEADER.pack(*head) + struct.pack(f"<{len(boards)}I", *boards)
    out += struct.pack(f"<{len(offsets)}I", *offsets) + body
    with open(path, "wb") as f:
        f.write(out)


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    op, src, dst = argv[1:4]
    head, boards, items = read(src)
    if op == "data":
        items[0][1][-1] ^= 0x01
    elif op == "board":
        boards[-1] = (boards[-1] + 1) & 0xFFFFFFFF
    elif op == "add":
        name = argv[4].encode() + b"\0"
        fields = [ITEM_MAGIC, 8, 0, 0, 0, 0, 0, b"\0" * 16, len(name), 0, 0]
        items.insert(len(items) - 1, [fields, bytearray(name + b"added\n")])
    elif op == "remove":
        del items[0]
    elif op == "move":
        items.insert(0, items.pop())
    elif op == "double":
        items.append([list(items[-1][0]), bytearray(items[-1][1])])
    elif op != "same":
        sys.exit(f"pkgedit.py: unknown operation {op}")
    write(dst, head, boards, items)


if __name__ == "__main__":
    main(sys.argv)
