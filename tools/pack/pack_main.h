// The packer's program, from arguments in UTF-8; each platform's entry point
// hands them on.
#pragma once

namespace toravine::pack {

int pack_main(int argc, char** argv);

}  // namespace toravine::pack
