"""Reads the payload a distributed Toravine.exe carries straight from the
file, independently of the launcher and the packer: the section named
".toravin", its body (magic, format, sizes, digest, manifest, stream and, in
format 2, the table of the stream's pieces) and where each part lies in the
file, for tests that read or damage it. The layout it follows is described
in rd-install/payload/section_format.h."""
import struct
from dataclasses import dataclass
from pathlib import Path

SECTION_NAME = b".toravin"
MAGIC = b"TRVPAYLD"
HEADER_SIZE = 64
PIECE_RECORD_SIZE = 16


@dataclass
class Carried:
    manifest: str
    stream: bytes
    digest: bytes
    section_header_at: int  # file offset of the section's 40-byte record
    body_at: int  # file offset of the body (PointerToRawData)
    pieces: list  # format 2: (offset in the stream, inflated size) of each piece; format 1: empty

    @property
    def stream_at(self):
        return self.body_at + HEADER_SIZE + len(self.manifest.encode())

    def entries(self):
        """The manifest's files as {path: (size, hex digest)}."""
        out = {}
        for line in self.manifest.splitlines()[2:]:
            digest, size, path = line.split(" ", 2)
            out[path] = (int(size), digest)
        return out


def read_carried(exe):
    """The carried payload of exe, or None when it has no carried section."""
    data = Path(exe).read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", f"{exe} is not a PE image"
    count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    for index in range(count):
        record = table + 40 * index
        if data[record:record + 8] != SECTION_NAME:
            continue
        virtual_size = struct.unpack_from("<I", data, record + 8)[0]
        body_at = struct.unpack_from("<I", data, record + 20)[0]
        body = data[body_at:body_at + virtual_size]
        assert body[:8] == MAGIC, "the carried section does not start with its magic"
        form, piece_count = struct.unpack_from("<II", body, 8)
        assert (form, piece_count > 0) in ((1, False), (2, True)), f"unknown carried format {form}"
        manifest_size, stream_size = struct.unpack_from("<QQ", body, 16)
        table_size = PIECE_RECORD_SIZE * piece_count
        assert HEADER_SIZE + manifest_size + stream_size + table_size == virtual_size, \
            "the carried body's sizes disagree"
        manifest = body[HEADER_SIZE:HEADER_SIZE + manifest_size].decode()
        stream = body[HEADER_SIZE + manifest_size:HEADER_SIZE + manifest_size + stream_size]
        table = body[HEADER_SIZE + manifest_size + stream_size:]
        pieces = [struct.unpack_from("<QQ", table, PIECE_RECORD_SIZE * i) for i in range(piece_count)]
        return Carried(manifest, stream, body[32:64], record, body_at, pieces)
    return None
