#!/usr/bin/python3
"""An SFTP server (version 3) on standard input and output that answers
every folder with the same listing, whatever names it holds: names with a
"/" or a NUL byte, ".", "..", an empty name, and two plain entries. Run by
sshd as its sftp subsystem; speaks only what a listing needs (LSTAT,
OPENDIR, READDIR, CLOSE)."""

import struct
import sys

INIT, VERSION, CLOSE, LSTAT, OPENDIR, READDIR = 1, 2, 4, 7, 11, 12
STATUS, HANDLE, NAME, ATTRS = 101, 102, 104, 105
OK, EOF, FAILURE = 0, 1, 4
ATTR_SIZE, ATTR_PERMISSIONS = 0x1, 0x4
DIR_MODE, FILE_MODE = 0o040755, 0o100644

LISTING = [(b"a/b", FILE_MODE), (b"x\x00y", FILE_MODE), (b"", FILE_MODE), (b"..", DIR_MODE), (b".", DIR_MODE),
           (b"ok.txt", FILE_MODE), (b"sub", DIR_MODE)]


def string(b):
    return struct.pack(">I", len(b)) + b


def attrs(mode):
    return struct.pack(">IQI", ATTR_SIZE | ATTR_PERMISSIONS, 3, mode)


def send(kind, body):
    sys.stdout.buffer.write(struct.pack(">IB", len(body) + 1, kind) + body)
    sys.stdout.buffer.flush()


def status(rid, code):
    send(STATUS, struct.pack(">II", rid, code) + string(b"") + string(b""))


def main():
    listed = set()
    stdin = sys.stdin.buffer
    while True:
        head = stdin.read(5)
        if len(head) < 5:
            return
        length, kind = struct.unpack(">IB", head)
        body = stdin.read(length - 1)
        if kind == INIT:
            send(VERSION, struct.pack(">I", 3))
            continue
        rid = struct.unpack(">I", body[:4])[0]
        if kind == LSTAT:
            send(ATTRS, struct.pack(">I", rid) + attrs(DIR_MODE))
        elif kind == OPENDIR:
            send(HANDLE, struct.pack(">I", rid) + string(b"h%d" % rid))
        elif kind == READDIR:
            handle = body[8:]
            if handle in listed:
                status(rid, EOF)
                continue
            listed.add(handle)
            names = b"".join(string(n) + string(n) + attrs(mode) for n, mode in LISTING)
            send(NAME, struct.pack(">II", rid, len(LISTING)) + names)
        elif kind == CLOSE:
            status(rid, OK)
        else:
            status(rid, FAILURE)


if __name__ == "__main__":
    main()
