/*
 * Starts the packer: hands the arguments to pack_main and returns its result as the exit status.
 */
#include "pack_main.h"

int main(int argc, char** argv) {
    return toravine::pack::pack_main(argc, argv);
}
