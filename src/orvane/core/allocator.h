// The C library allocator's settings for the tensor library's buffer traffic.
#pragma once

namespace orvane {

// Sets the process's malloc thresholds (see allocator.cpp); call once at start-up.
void tune_allocator();

}  // namespace orvane
