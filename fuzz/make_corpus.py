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
  fuzz/corpus/piece_table/     piece tables with the stream size and inflated
                               total they are read against: honest, and
                               each way a table can lie
  fuzz/corpus/extract_pieces/  the parameters of a payload written in pieces
                               (file sizes, cuts, zlib or the packer's
                               compressor, threads or in line, digests, a
                               failing sink or thread starter), some with
                               damage to the stream or table
  fuzz/corpus/carried_section/ linked images with and without the payload
                               section, in file and loaded layout, and
                               sections that lie: cut short, over the headers
                               or another section, doubled, a bad magic,
                               sizes that overflow, bytes after the file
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


def linked_exe(sections=2, size_of_headers=0x400):
    """A payload-less PE32+ image as a linker lays it out: headers of 0x400
    bytes, FileAlignment 0x200, SectionAlignment 0x1000, then `sections`
    sections of 0x200 raw bytes each, the file ending with the last one."""
    image = bytearray(0x400 + 0x200 * sections)
    struct.pack_into("<H", image, 0, 0x5A4D)
    struct.pack_into("<I", image, 0x3C, 0x80)
    struct.pack_into("<IHH", image, 0x80, 0x4550, 0x8664, sections)
    struct.pack_into("<HH", image, 0x94, 240, 0x22)
    struct.pack_into("<H", image, 0x98, 0x20B)
    struct.pack_into("<II", image, 0x98 + 32, 0x1000, 0x200)
    struct.pack_into("<II", image, 0x98 + 56, 0x1000 * (sections + 1), size_of_headers)
    struct.pack_into("<I", image, 0x98 + 108, 16)
    for i in range(sections):
        header = 0x188 + 40 * i
        image[header:header + 8] = b".s%d\0\0\0\0\0" % i
        struct.pack_into("<IIII", image, header + 8, 0x180, 0x1000 * (i + 1), 0x200, 0x400 + 0x200 * i)
        for j in range(0x180):
            image[0x400 + 0x200 * i + j] = (i * 31 + j) & 0xFF
    return image


# The body as rd-install/payload/section_format.h lays it out.
def carried_body(manifest, stream, magic=b"TRVPAYLD", fmt=1, manifest_size=None, stream_size=None):
    header = magic + struct.pack("<II", fmt, 0)
    header += struct.pack("<QQ", len(manifest) if manifest_size is None else manifest_size,
                          len(stream) if stream_size is None else stream_size)
    return header + hashlib.sha256(stream).digest() + manifest + stream


def with_carried(image, body, virtual_size=None, raw_pointer=None, virtual_address=None, name=b".toravin"):
    """Appends the body as one more section the way the packer does (without
    the checksum, which the reader ignores); the knobs make it lie."""
    image = bytearray(image)
    count = struct.unpack_from("<H", image, 0x86)[0]
    header = 0x188 + 40 * count
    at = len(image)
    raw_size = (len(body) + 0x1FF) // 0x200 * 0x200
    address = 0x1000 * (count + 1)
    image[header:header + 8] = name
    struct.pack_into("<IIII", image, header + 8, len(body) if virtual_size is None else virtual_size,
                     address if virtual_address is None else virtual_address, raw_size,
                     at if raw_pointer is None else raw_pointer)
    struct.pack_into("<I", image, header + 36, 0x40000040)
    struct.pack_into("<H", image, 0x86, count + 1)
    struct.pack_into("<I", image, 0x98 + 56, address + (len(body) + 0xFFF) // 0x1000 * 0x1000)
    image += body + bytes(raw_size - len(body))
    return bytes(image)


def loaded(image):
    """The image as the loader maps it."""
    size = struct.unpack_from("<I", image, 0x98 + 56)[0]
    mapped = bytearray(size)
    mapped[:0x400] = image[:0x400]
    for i in range(struct.unpack_from("<H", image, 0x86)[0]):
        vsize, address, raw_size, raw = struct.unpack_from("<IIII", image, 0x188 + 40 * i + 8)
        n = min(raw_size, (vsize + 0xFFF) // 0x1000 * 0x1000)
        mapped[address:address + n] = image[raw:raw + n]
    return bytes(mapped)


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

    def table(stream_size, total, records):
        return struct.pack("<II", stream_size, total) + b"".join(struct.pack("<QQ", o, n) for o, n in records)

    honest = [(0, 1000), (100, 2000), (200, 2000)]
    write("piece_table", "honest", table(300, 5000, honest))
    write("piece_table", "one_piece", table(300, 5000, [(0, 5000)]))
    write("piece_table", "partial_record", table(300, 5000, honest)[:-1])
    write("piece_table", "first_not_at_zero", table(300, 5000, [(1, 1000)] + honest[1:]))
    write("piece_table", "not_increasing", table(300, 5000, [(0, 1000), (100, 2000), (100, 2000)]))
    write("piece_table", "outside_the_stream", table(300, 5000, [(0, 1000), (100, 2000), (300, 2000)]))
    write("piece_table", "sizes_do_not_add_up", table(300, 5001, honest))
    write("piece_table", "inflates_past_a_piece", table(300, (1 << 20) + 1, [(0, (1 << 20) + 1)]))
    write("piece_table", "longer_than_a_piece", table(3 << 20, 5000, [(0, 5000)]))
    write("piece_table", "too_short_to_end_before_another", table(300, 5000, [(0, 1000), (4, 4000)]))
    write("piece_table", "more_records_than_the_stream_holds", table(10, 0, [(0, 0)] * 4))

    # fuzz_extract_pieces.cpp: flags (bit 0 in line, bit 1 the packer's
    # compressor, bits 2-3 digests, bit 4 a failing sink, bit 5 a refusing
    # thread starter, bits 6-7 the size unit: 4, 256, 4096, 1), seven file
    # sizes, piece count - 1, cuts, the sink byte, the threads byte, then
    # damage records.
    sizes = bytes([4, 16, 1, 25, 0, 2, 8])
    cuts = bytes([4, 10, 30, 5, 20])
    write("extract_pieces", "one_piece", bytes([0]) + sizes + b"\x00\x00\x00")
    write("extract_pieces", "five_pieces", bytes([0]) + sizes + cuts + b"\x00\x00")
    write("extract_pieces", "five_pieces_in_line", bytes([1]) + sizes + cuts + b"\x00\x00")
    write("extract_pieces", "packer_pieces", bytes([2]) + sizes + cuts + b"\x00\x00")
    write("extract_pieces", "packer_pieces_in_line", bytes([3]) + sizes + cuts + b"\x00\x00")
    # Pieces of the largest size a piece may have (unit 4096, cuts of 255).
    write("extract_pieces", "packer_pieces_of_the_largest_size",
          bytes([2 | (2 << 6)]) + bytes([255, 255, 1, 120, 0, 1, 2]) + bytes([2, 255, 255]) + b"\x00\x00")
    write("extract_pieces", "empty_first_piece", bytes([0]) + sizes + bytes([2, 0, 40]) + b"\x00\x00")
    write("extract_pieces", "larger_files", bytes([1 << 6]) + bytes([200, 255, 3, 255, 0, 90, 255]) +
          bytes([7, 255, 255, 1, 200, 255, 255, 255]) + b"\x00\x00")
    write("extract_pieces", "table_lies", bytes([0]) + sizes + cuts + b"\x00\x00" + bytes([1, 8, 0, 1]))
    write("extract_pieces", "stream_damaged", bytes([0]) + sizes + cuts + b"\x00\x00" + bytes([0, 40, 0, 0x40]))
    write("extract_pieces", "packer_piece_damaged", bytes([2]) + sizes + cuts + b"\x00\x00" + bytes([0, 30, 0, 0x01]))
    # The manifest's digests of what the pieces inflate to: a damaged piece
    # the rule still takes would deploy through the table.
    write("extract_pieces", "digests_follow_the_pieces",
          bytes([2 | (1 << 2)]) + sizes + cuts + b"\x00\x00" + bytes([0, 12, 0, 0x80]))
    write("extract_pieces", "digests_given", bytes([2 << 2]) + sizes + cuts + b"\x00\x00" + bytes([0, 0, 0, 0]))
    write("extract_pieces", "sink_fails", bytes([1 << 4]) + sizes + cuts + bytes([1, 0]))
    write("extract_pieces", "thread_starter_refuses", bytes([1 << 5]) + sizes + cuts + bytes([0, 1]))
    write("extract_pieces", "no_thread_at_all", bytes([1 << 5]) + sizes + cuts + bytes([0, 0]))
    # Found by the fuzzer (in the layout before the sink and threads bytes):
    # the last piece damaged, so that the single pass's read that reaches it
    # fails and drops the first piece's bytes with it; and the next piece's
    # first byte damaged, so that zlib meets the fault in the call that
    # writes the first piece's last byte.
    write("extract_pieces", "read_failing_after_a_whole_piece", bytes.fromhex("fbffffff19000802413b282b2baf02"))
    write("extract_pieces", "fault_right_after_a_piece", bytes.fromhex("0c0050518000f1ff518000f1ffffff0d04"))
    # Found by the fuzzer: a sink that fails inside a read, which the two
    # paths cut at different places.
    write("extract_pieces", "sink_fails_inside_a_read", bytes.fromhex("18f310196b656b7965203d2024690200000003"))
    write("extract_pieces", "byte_after_the_stream", bytes([0]) + sizes + bytes([1, 50]) + b"\x00\x00" +
          bytes([2, 0, 0, 0]))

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

    manifest_text = manifest(WINDOWS_FILES)
    payload = carried_body(manifest_text, complete)
    packed = with_carried(linked_exe(), payload)
    write("carried_section", "payloadless", bytes(linked_exe()))
    write("carried_section", "packed", packed)
    write("carried_section", "packed_loaded", loaded(packed))
    write("carried_section", "empty_payload", with_carried(linked_exe(), carried_body(b"", b"")))
    write("carried_section", "no_header_room", bytes(linked_exe(size_of_headers=0x1B0)))
    write("carried_section", "overlay", bytes(linked_exe()) + b"overlay!")
    write("carried_section", "cut_in_body", packed[: len(linked_exe()) + 40])
    write("carried_section", "over_the_headers", with_carried(linked_exe(), payload, raw_pointer=0x200))
    write("carried_section", "over_a_section", with_carried(linked_exe(), payload, raw_pointer=0x400))
    write("carried_section", "loaded_over_a_section", loaded(with_carried(linked_exe(), payload,
                                                                          virtual_address=0x2000)))
    write("carried_section", "body_cut_by_virtual_size", with_carried(linked_exe(), payload, virtual_size=40))
    write("carried_section", "padding_as_body", with_carried(linked_exe(), payload, virtual_size=0x400))
    write("carried_section", "two_sections", with_carried(packed, payload))
    write("carried_section", "bad_magic", with_carried(linked_exe(), carried_body(manifest_text, complete,
                                                                                  magic=b"TRVPAYLE")))
    write("carried_section", "format_2", with_carried(linked_exe(), carried_body(manifest_text, complete, fmt=2)))
    write("carried_section", "manifest_size_overflows",
          with_carried(linked_exe(), carried_body(manifest_text, complete, manifest_size=2**64 - 1)))
    write("carried_section", "sizes_sum_overflows",
          with_carried(linked_exe(), carried_body(manifest_text, complete, stream_size=2**64 - len(manifest_text))))


if __name__ == "__main__":
    main()
