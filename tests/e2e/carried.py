"""Reads the payload a distributed Toravine.exe carries straight from the
file, independently of the launcher and the packer: the section named
".toravin", its body (magic, format, sizes, digest, manifest, stream) and
where each part lies in the file, for tests that read or damage it."""
import struct
from dataclasses import dataclass
from pathlib import Path

SECTION_NAME = b".toravin"
MAGIC = b"TRVPAYLD"
HEADER_SIZE = 64


@dataclass
class Carried:
    manifest: str
    stream: bytes
    digest: bytes
    section_header_at: int  # file offset of the section's 40-byte record
    body_at: int  # file offset of the body (PointerToRawData)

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
        manifest_size, stream_size = struct.unpack_from("<QQ", body, 16)
        assert HEADER_SIZE + manifest_size + stream_size == virtual_size, "the carried body's sizes disagree"
        manifest = body[HEADER_SIZE:HEADER_SIZE + manifest_size].decode()
        stream = body[HEADER_SIZE + manifest_size:]
        return Carried(manifest, stream, body[32:64], record, body_at)
    return None
