// The benchmark's child mode: a fresh process that loads a payload written by
// the parent, makes the heap copy of the stream the way the launcher does, and
// runs one cold deploy_portable. Its peak resident size is the memory figure;
// run under valgrind it is also the profile of one cold start.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "reference_app.h"

namespace toravine::bench {

// manifest.txt, stream.deflate and digest.bin in folder; pieces.deflate,
// pieces.table and pieces-digest.bin too when the app has its pieced stream.
void write_payload_files(const ReferenceApp& app, const std::string& folder);

// How the child gets its copy of the compressed stream:
//  "load"       read into an exact-size heap buffer, then exit (the baseline)
//  "verify"     the same, then the payload's digest check only
//  "deploy"     the same, then one cold deploy_portable
//  "deploy-pieces" the same with the stream written in pieces and its table
//  "image"      mapped like a constant in the executable's image and copied
//               to the heap by the launcher's lazy copy, then the deploy (the
//               mapped pages stay resident)
//  "image-drop" the same, releasing each copied range of the mapping as the
//               launcher releases its image's pages from the working set
// Prints the peak resident size in KiB on standard output and returns the
// exit code: 0, or the flow's result code.
// The host's stand-in for dropping copied image pages from the working set:
// the whole pages of a private read-only mapping leave the resident set.
void drop_mapped_pages(std::span<const std::uint8_t> range);

// The file mapped read-only, as a constant in the executable's image is;
// it stays mapped until the process ends.
std::span<const std::uint8_t> map_stream(const std::string& path);

int child_main(std::string_view mode, const std::string& input_folder, const std::string& local_app_data);

}  // namespace toravine::bench
