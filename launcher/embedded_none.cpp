/*
 * Supplies the payload-less answer: one shared default value with carries_payload false.
 */
#include "embedded.h"

namespace toravine {

const EmbeddedConstants& embedded_constants() {
    static const EmbeddedConstants none{};
    return none;
}

}  // namespace toravine
