/*
 * Checks the JSON text that json_string, inspection_json and verification_json produce, as whole
 * strings, so key order, missing spaces and the closing line break count as much as the values.
 * The string tests come first, since the report tests rely on the same escaping for paths and
 * error messages. The report tests share one filled-in Inspection, and the verify report's middle
 * part is cut out of the inspect report, which ties the two formats together.
 */
#include "json_report.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace toravine::pack {
namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsValidUtf8) {
    // Each pair is the raw text and the JSON expected for it, quotes included. The
    // control-character case passes its length, 15, because a plain char pointer would end at the
    // embedded NUL and test only "nul". Its literal is split after \x1f because the d and e of
    // "del" are hex digits and would be read into the escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain/app.dll", R"("plain/app.dll")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\Users\a)", R"("C:\\Users\\a")"},
        {"tab\there\nnew\rcr\bbs\fff", R"("tab\there\nnew\rcr\bbs\fff")"},
        {std::string("nul\0one\x01us\x1f"
                     "del\x7f",
                     15),
         R"("nul\u0000one\u0001us\u001fdel\u007f")"},
        // Portuguese, CJK and an astral character pass through as UTF-8.
        {"ação/日本/\xF0\x9F\x98\x80", "\"ação/日本/\xF0\x9F\x98\x80\""},
        {"", R"("")"},
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(json_string(text), json) << text;
}

TEST(JsonString, ReplacesBytesThatAreNotUtf8) {
    // U+FFFD in UTF-8. One stands for each refused byte, not for each bad sequence: the three
    // surrogate bytes give three. A good byte after a bad one is kept, so \xC3 followed by ( gives
    // one replacement and then the parenthesis.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\xFF"
         "b",
         "\"a" + fffd + "b\""},                                         // never a UTF-8 byte
        {"\xC3", "\"" + fffd + "\""},                                   // cut short at the end
        {"\xC3(", "\"" + fffd + "(\""},                                 // a lead without its continuation
        {"\xC0\xAF", "\"" + fffd + fffd + "\""},                        // overlong "/"
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},             // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
        {"\x80quote\"", "\"" + fffd + "quote\\\"\""},                   // a lone continuation byte
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(json_string(text), json);
}

// The expected strings below spell these values out, so a change here must be made there too.
// Quotes in the path exercise escaping inside a report.
Inspection sample_inspection() {
    Inspection inspection;
    inspection.carries_payload = true;
    inspection.format = 2;
    inspection.version = "1.2.3";
    ManifestEntry entry;
    entry.path = "data/a \"b\".bin";
    // Above 4,294,967,295, so a size cut to 32 bits on its way into the JSON would show.
    entry.size = 5'000'000'000;
    entry.digest.fill(0xAB);
    inspection.entries.push_back(entry);
    inspection.stream_bytes = 42;
    inspection.digest.fill(0x01);
    inspection.digest_matches = true;
    // Offset, compressed and inflated size. The pieces agree with the rest: 20 + 22 is the
    // stream's 42 bytes, the second starts where the first ends, and 3,000,000,000 + 2,000,000,000
    // is the entry's size.
    inspection.pieces.push_back({0, 20, 3'000'000'000});
    inspection.pieces.push_back({20, 22, 2'000'000'000});
    return inspection;
}

// A SHA-256 digest is 32 bytes, so 32 copies of a two-digit pair give the 64 hex digits of a
// digest filled with one byte.
std::string hex_repeat(const char* pair) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += pair;
    return out;
}

TEST(InspectionJson, CarriesEveryFieldOfTheSchema) {
    const std::string expected =
        R"({"schema":1,"report":"inspect","exe":"out\\T.exe","carries_payload":true,"format":2,"version":"1.2.3",)"
        R"("files":[{"path":"data/a \"b\".bin","size":5000000000,"sha256":")" +
        hex_repeat("ab") + R"("}],"stream":{"size":42,"sha256":")" + hex_repeat("01") +
        R"(","digest_matches":true},"pieces":[{"offset":0,"compressed":20,"inflated":3000000000},)"
        R"({"offset":20,"compressed":22,"inflated":2000000000}],"error":null})"
        "\n";
    EXPECT_EQ(inspection_json("out\\T.exe", sample_inspection()), expected);
}

TEST(InspectionJson, SaysWhenNothingIsCarriedOrTheFileCannotBeRead) {
    // A readable file without a payload gives false and empty lists, with null for what does not
    // exist.
    EXPECT_EQ(inspection_json("a.exe", Inspection{}),
              R"({"schema":1,"report":"inspect","exe":"a.exe","carries_payload":false,"format":null,"version":null,)"
              R"("files":[],"stream":null,"pieces":[],"error":null})"
              "\n");
    // For a file that could not be read, even carries_payload and the lists are null: unknown, not
    // empty. The message's own line break must come out escaped, while the one closing the report
    // stays real.
    const Result<Inspection> unreadable = std::unexpected(Error::invalid_data("a.exe: no \"PE\"\n"));
    EXPECT_EQ(inspection_json("a.exe", unreadable),
              R"({"schema":1,"report":"inspect","exe":"a.exe","carries_payload":null,"format":null,"version":null,)"
              R"("files":null,"stream":null,"pieces":null,"error":"a.exe: no \"PE\"\n"})"
              "\n");
}

TEST(VerificationJson, GivesTheOutcomeAndTheFault) {
    // From the inspect report this keeps what lies between its header and its error field. The
    // slice starts at the carries_payload key and stops before the error key, so it ends in a
    // comma and the outcome can be joined straight on.
    const std::string fields = inspection_json("x", sample_inspection());
    const std::string carried = fields.substr(fields.find("\"carries_payload\""));
    const std::string common = carried.substr(0, carried.find("\"error\""));

    EXPECT_EQ(verification_json("x", sample_inspection(), Status{}), R"({"schema":1,"report":"verify","exe":"x",)" +
                                                                         common +
                                                                         R"("outcome":"verified","fault":null})"
                                                                         "\n");
    // The inspection itself succeeds here; only the check's status fails, so the payload's fields
    // must still be reported next to the fault.
    const Status fault = std::unexpected(Error::invalid_data("x: data/a: content does not match"));
    EXPECT_EQ(verification_json("x", sample_inspection(), fault),
              R"({"schema":1,"report":"verify","exe":"x",)" + common +
                  R"("outcome":"fault","fault":"x: data/a: content does not match"})"
                  "\n");
}

}  // namespace
}  // namespace toravine::pack
