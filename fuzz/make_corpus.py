#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (run from anywhere):

  fuzz/corpus/manifest/        manifest texts, valid and broken
  fuzz/corpus/payload_reader/  one seed byte for the buffer sizes, then a raw
                               DEFLATE stream: complete, cut, with trailing
                               bytes, empty, malformed
  fuzz/corpus/extract/         one flag byte (bit 0: wrong digest), then a
                               stream of fuzz_extract.cpp's fixed files
  fuzz/corpus/extract_ahead/   the same seeds, for the comparison of the
                               threaded extraction with the in-line one
  fuzz/corpus/pe_version/      small PE images: a version resource found,
                               cut short, PE32, a leaf or subdirectory at the
                               wrong level, the signature out of reach
"""
import hashlib
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent

WINDOWS_FILES = [
    "Toravine.exe", "data/app.so", "data/flutter_assets/AssetManifest.bin", "data/icudtl.dat",
    "flutter_windows.dll", "toravine_app.exe", "toravine_engine.dll",
]
LINUX_FILES = [
    "Toravine", "data/icudtl.dat", "lib/libapp.so", "lib/libflutter_linux_gtk.so", "lib/libtoravine_engine.so",
]


def manifest(paths, version="0.4.0"):
    lines = ["toravine-install-manifest 1", "version " + version]
    for i, path in enumerate(paths):
        digest = hashlib.sha256(path.encode()).hexdigest()
        lines.append(f"{digest} {100 * i + 7} {path}")
    return ("\n".join(lines) + "\n").encode()


def raw_deflate(data, level=6):
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def pe_image(magic=0x20B, directory_count=16, type_target=0x80000018, name_target=0x80000030,
             language_target=0x48, signature_at=0x28, data_size=None, cut=None):
    """A PE image with a code section and a resource section at file offset
    0x200 / address 0x2000 holding type 16 -> id 1 -> language 0x409 -> the
    version data (file version 0.4.0.0)."""
    image = bytearray(0x200)
    struct.pack_into("<H", image, 0, 0x5A4D)
    struct.pack_into("<I", image, 0x3C, 0x80)
    struct.pack_into("<IHH", image, 0x80, 0x4550, 0x8664, 2)
    struct.pack_into("<HH", image, 0x94, 240, 0x22)
    struct.pack_into("<H", image, 0x98, magic)

    info = bytearray(signature_at + 52)
    struct.pack_into("<HH", info, 0, len(info), 52)
    struct.pack_into("<IIII", info, signature_at, 0xFEEF04BD, 0x10000, 0x00000004, 0x00000000)
    rsrc = bytearray(0x58)
    struct.pack_into("<HHII", rsrc, 0x0C, 0, 1, 16, type_target)
    struct.pack_into("<HHII", rsrc, 0x24, 0, 1, 1, name_target)
    struct.pack_into("<HHII", rsrc, 0x3C, 0, 1, 0x409, language_target)
    struct.pack_into("<II", rsrc, 0x48, 0x2058, len(info) if data_size is None else data_size)
    rsrc += info

    struct.pack_into("<I", image, 0x104, directory_count)
    struct.pack_into("<II", image, 0x108 + 8 * 2, 0x2000, len(rsrc))
    struct.pack_into("<IIII", image, 0x188 + 8, 0x100, 0x1000, 0, 0)
    struct.pack_into("<IIII", image, 0x1B0 + 8, len(rsrc), 0x2000, len(rsrc), 0x200)
    image += rsrc
    return bytes(image if cut is None else image[:cut])


def write(folder, name, data):
    target = HERE / "corpus" / folder
    target.mkdir(parents=True, exist_ok=True)
    (target / name).write_bytes(data)


def main():
    valid = manifest(WINDOWS_FILES)
    write("manifest", "valid_windows", valid)
    write("manifest", "valid_linux", manifest(LINUX_FILES, "00.004.0"))
    write("manifest", "crlf", valid.replace(b"\n", b"\r\n"))
    write("manifest", "no_final_lf", valid[:-1])
    write("manifest", "bad_version", manifest(WINDOWS_FILES, "0.4.0.1"))
    write("manifest", "out_of_order", manifest(list(reversed(WINDOWS_FILES))))
    write("manifest", "case_duplicate", manifest(sorted(WINDOWS_FILES + ["README.md", "Readme.md"])))
    write("manifest", "bad_paths", manifest(["a/../b", "con.txt", "engine/x.dll"] + WINDOWS_FILES))
    write("manifest", "missing_required", manifest(WINDOWS_FILES[1:]))
    write("manifest", "header_only", manifest([]))

    text = b"".join(b"toravine payload %d\n" % i for i in range(400))
    noise = hashlib.sha256(b"seed").digest() * 64
    data = text + noise + text
    stream = raw_deflate(data)
    write("payload_reader", "complete", b"\x00" + stream)
    write("payload_reader", "complete_stored", b"\x05" + raw_deflate(noise, 0))
    write("payload_reader", "cut_in_half", b"\x01" + stream[: len(stream) // 2])
    write("payload_reader", "trailing_bytes", b"\x02" + stream + b"\x00\xff")
    write("payload_reader", "empty_stream", b"\x03" + raw_deflate(b""))
    write("payload_reader", "no_input", b"\x04")
    write("payload_reader", "reserved_block_type", b"\x06\xff\xff\xff")
    write("payload_reader", "far_distance", b"\x07\x73\x04\x42\x00")

    # The fixed files of fuzz_extract.cpp, in manifest order.
    sizes = [17, 64, 1, 100, 0, 5, 33]
    files = b"".join(bytes((i * 37 + j) & 0xFF for j in range(n)) for i, n in enumerate(sizes))
    complete = raw_deflate(files)
    write("extract", "complete", b"\x00" + complete)
    write("extract", "wrong_digest", b"\x01" + complete)
    write("extract", "cut", b"\x00" + complete[: len(complete) // 2])
    write("extract", "extra_inflated_byte", b"\x00" + raw_deflate(files + b"!"))
    write("extract", "extra_compressed_byte", b"\x00" + complete + b"\x00")
    write("extract", "stored", b"\x00" + raw_deflate(files, 0))
    # The threaded extraction is compared with the in-line one on the same seeds.
    for seed in (HERE / "corpus" / "extract").iterdir():
        write("extract_ahead", seed.name, seed.read_bytes())

    write("pe_version", "valid", pe_image())
    write("pe_version", "mz_only", pe_image(cut=63))
    write("pe_version", "cut_in_section_table", pe_image(cut=0x1C6))
    write("pe_version", "cut_in_resources", pe_image(cut=0x240))
    write("pe_version", "pe32", pe_image(magic=0x10B))
    write("pe_version", "two_directories", pe_image(directory_count=2))
    write("pe_version", "type_level_leaf", pe_image(type_target=0x48))
    write("pe_version", "name_level_leaf", pe_image(name_target=0x48))
    write("pe_version", "language_level_subdirectory", pe_image(language_target=0x80000030))
    write("pe_version", "signature_48_bytes_short", pe_image(data_size=0x28 + 48))
    write("pe_version", "signature_unaligned", pe_image(signature_at=0x2A))
    write("pe_version", "data_past_the_file", pe_image(data_size=0x1000))


if __name__ == "__main__":
    main()
