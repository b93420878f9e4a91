/*
 * Reads the Windows folder's facts through the shared read_object_facts.
 */
#include "system_root.h"

#include "app_start_win.h"

namespace toravine::win {

Result<ObjectFacts> read_system_root() {
    return read_object_facts("\\\\?\\GLOBALROOT\\SystemRoot");
}

}  // namespace toravine::win
