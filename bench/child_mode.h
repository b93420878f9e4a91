// The benchmark's child mode: a fresh process that loads a payload written by
// the parent, makes the heap copy of the stream the way the launcher does, and
// runs one cold deploy_portable. Its peak resident size is the memory figure;
// run under valgrind it is also the profile of one cold start.
#pragma once

#include <string>
#include <string_view>

#include "reference_app.h"

namespace toravine::bench {

// manifest.txt, stream.deflate and digest.bin in folder.
void write_payload_files(const ReferenceApp& app, const std::string& folder);

// How the child gets its copy of the compressed stream:
//  "load"       read into an exact-size heap buffer, then exit (the baseline)
//  "verify"     the same, then the payload's digest check only
//  "deploy"     the same, then one cold deploy_portable
//  "image"      mapped like a constant in the executable's image and copied
//               to the heap, then the deploy (the mapped pages stay resident)
//  "image-drop" the same, releasing each mapped chunk once it is copied
// Prints the peak resident size in KiB on standard output and returns the
// exit code: 0, or the flow's result code.
int child_main(std::string_view mode, const std::string& input_folder, const std::string& local_app_data);

}  // namespace toravine::bench
