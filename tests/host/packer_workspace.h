// A scratch folder for the packer's tests: an app folder to fill, a
// payload-less launcher of version 0.4.0 and the path of the finished
// executable in a folder of its own, all removed after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "packer.h"
#include "pe_image_writer.h"

namespace toravine::pack::workspace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Bytes read_bytes(const fs::path& path) {
    const std::string text = read_text(path);
    return {text.begin(), text.end()};
}

inline void write_text(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
    write_text(path, std::string(bytes.begin(), bytes.end()));
}

class PackerWorkspace : public ::testing::Test {
public:  // table-driven tests arrange their cases through the fixture
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "packer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        app_ = root_ / "app";
        launcher_ = root_ / "bin" / "Toravine.exe";
        out_ = root_ / "dist" / "Toravine.exe";
        fs::create_directories(out_.parent_path());
        launcher_bytes_ = test::linked_exe(0x00000004, 0x00000000).build();  // version 0.4.0
        write_bytes(launcher_, launcher_bytes_);
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    Result<PackExeSummary> pack_app(std::optional<std::string> version = std::nullopt) {
        return pack_exe({launcher_, std::move(version), app_, out_});
    }
    Result<PackExeSummary> pack_to(const fs::path& out) { return pack_exe({launcher_, std::nullopt, app_, out}); }

    // What the output's folder holds, temporary files included: what a
    // refused run left there.
    std::vector<std::string> output_folder_contents() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out_.parent_path())) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path root_, app_, launcher_, out_;
    Bytes launcher_bytes_;
};

}  // namespace toravine::pack::workspace
