#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (run from anywhere):

  fuzz/corpus/manifest/        manifest texts, valid and broken
  fuzz/corpus/payload_reader/  one seed byte for the buffer sizes, then a raw
                               DEFLATE stream: complete, cut, with trailing
                               bytes, empty, malformed
  fuzz/corpus/extract/         one flag byte (bit 0: wrong digest), then a
                               stream of fuzz_extract.cpp's fixed files
"""
import hashlib
import pathlib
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


if __name__ == "__main__":
    main()
