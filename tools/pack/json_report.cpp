/*
 * Builds the JSON documents by appending text to a string. Both report functions open with head(),
 * add carried_fields(), then write their own last members and the closing brace, so the helpers
 * return fragments that are not JSON by themselves. Paths, versions and messages go through
 * json_string(), which escapes them and replaces bad UTF-8; numbers, hex digests and the report's
 * name go in as they are. No state is kept between calls.
 */
#include "json_report.h"

#include <cstdint>

#include "base/ascii.h"

namespace toravine::pack {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    // char may be signed, and then a byte such as 0xC2 would compare as negative, so the range
    // checks work on unsigned values.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The range allowed for the second byte. Four lead bytes narrow it below, which is enough to
    // enforce the three exclusions above.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 80 would spell a code point below U+0800, which has a shorter form.
        if (lead == 0xE0) low = 0xA0;
        // ED A0 80 would be U+D800, the first surrogate.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        // F4 90 80 80 would be U+110000, one past the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Stray continuation bytes (80 to BF), the overlong leads C0 and C1, and F5 to FF end
        // here.
        return 0;
    }
    // Has to come before the reads of later bytes. The subtraction cannot wrap as long as i is
    // inside the text.
    if (text.size() - i < length) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

std::string number(std::uint64_t value) {
    return std::to_string(value);
}

std::string boolean(bool value) {
    return value ? "true" : "false";
}

// The fields both reports share, each followed by a comma.
std::string carried_fields(const Result<Inspection>& inspection) {
    // null means unknown because the file could not be read; the empty lists further down mean it
    // was read and carries nothing.
    if (!inspection) {
        return "\"carries_payload\":null,\"format\":null,\"version\":null,\"files\":null,\"stream\":null,"
               "\"pieces\":null,";
    }
    if (!inspection->carries_payload) {
        return "\"carries_payload\":false,\"format\":null,\"version\":null,\"files\":[],\"stream\":null,"
               "\"pieces\":[],";
    }
    std::string out = "\"carries_payload\":true,\"format\":" + number(inspection->format) +
                      ",\"version\":" + json_string(inspection->version) + ",\"files\":[";
    for (std::size_t i = 0; i < inspection->entries.size(); ++i) {
        const ManifestEntry& entry = inspection->entries[i];
        // The comma goes before each element but the first, since JSON allows none after the last.
        if (i > 0) out += ',';
        out += "{\"path\":" + json_string(entry.path) + ",\"size\":" + number(entry.size) + ",\"sha256\":\"" +
               hex_lower(entry.digest) + "\"}";
    }
    out += "],\"stream\":{\"size\":" + number(inspection->stream_bytes) + ",\"sha256\":\"" +
           hex_lower(inspection->digest) + "\",\"digest_matches\":" + boolean(inspection->digest_matches) +
           "},\"pieces\":[";
    for (std::size_t i = 0; i < inspection->pieces.size(); ++i) {
        const StreamPiece& piece = inspection->pieces[i];
        if (i > 0) out += ',';
        out += "{\"offset\":" + number(piece.offset) + ",\"compressed\":" + number(piece.length) +
               ",\"inflated\":" + number(piece.inflated) + "}";
    }
    // The trailing comma obliges the caller to add at least one more member.
    return out + "],";
}

// `report` is not escaped, so it must be plain text, as the two literals passed below are.
std::string head(std::string_view report, std::string_view exe) {
    return "{\"schema\":" + std::to_string(json_schema) + ",\"report\":\"" + std::string(report) +
           "\",\"exe\":" + json_string(exe) + ",";
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                out += replacement_character;
                // Moves on by one byte only, so that what follows a broken lead is judged afresh:
                // C3 41 gives U+FFFD and then A.
                ++i;
            } else {
                out += text.substr(i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += hex_lower(std::span<const std::uint8_t>(&c, 1));
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

std::string inspection_json(std::string_view exe, const Result<Inspection>& inspection) {
    std::string out = head("inspect", exe) + carried_fields(inspection);
    out += "\"error\":";
    // A digest mismatch in a successful inspection leaves this null and shows only in
    // digest_matches.
    out += inspection ? std::string("null") : json_string(inspection.error().message);
    return out + "}\n";
}

std::string verification_json(std::string_view exe, const Result<Inspection>& inspection, const Status& verified) {
    std::string out = head("verify", exe) + carried_fields(inspection);
    // The outcome follows `verified` alone, whatever the inspection gave for the fields before it.
    if (verified) {
        out += "\"outcome\":\"verified\",\"fault\":null";
    } else {
        out += "\"outcome\":\"fault\",\"fault\":" + json_string(verified.error().message);
    }
    return out + "}\n";
}

}  // namespace toravine::pack
