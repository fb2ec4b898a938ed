// The UTF-8 check of text records: what a Str record's payload stands for
// (its constant, symbols, views, zone-map symbols) must be valid UTF-8 before
// a cell is made of it, since stored records and worker replies are outside
// input.
#pragma once

#include <cstdint>

#include "blocks/kinds.h"

namespace dravik {

// Whether every string the payload of a Str record of this encoding stands
// for is valid UTF-8. The payload's size and view ranges must already be
// checked. Code encodings (Dict, GlobalDict) pass: their text is their
// dictionary's, checked as a record or as a dictionary extent.
bool text_payload_valid(Encoding e, uint8_t attrs, uint64_t lanes, uint64_t child, uint64_t min, uint64_t max,
                        const uint8_t* payload);

}  // namespace dravik
