// Decoder of the engine's multiplexed exec output: 8-byte headers (stream type,
// three reserved bytes, big-endian 32-bit length) each followed by its payload.
//
// Threads: a free function with no state; the reader belongs to the caller.
#pragma once

#include "docker/output_buffer.h"
#include "docker/stream.h"
#include "util/error.h"

namespace brindle::docker {

// Reads frames until the stream ends and appends every payload, in arrival order,
// to `output`, reading straight into its free room. Ending inside a header or
// payload fails with "unexpected EOF"; ending right after a header that announced
// a payload fails with "EOF"; read errors come back unchanged. On failure `output`
// holds whatever complete frames were decoded before.
Error DecodeFrames(Reader& reader, OutputBuffer& output);

}  // namespace brindle::docker
