// Streaming inflate and deflate of the backup body (zlib format).
#pragma once

#include <cstdint>
#include <iosfwd>

namespace quorvex {

// Inflates the zlib stream that starts at offset start of in, appending the
// output to out. Returns 0 on success, -4 on a stop, a negative zlib status
// for damaged input (Z_BUF_ERROR when the input ends before the stream's
// end), Z_NEED_DICT (2), or Z_ERRNO (-1) when out cannot be written.
int GZipDecompress(std::istream& in, std::ostream& out, std::int64_t start);

// Deflates the whole of in (from offset 0) onto out at zlib's default level.
// Returns 0 on success (also for an empty input, of which nothing is
// written), -4 on a stop, a negative zlib status, or Z_ERRNO (-1) when out
// cannot be written.
int GZipCompress(std::istream& in, std::ostream& out);

}  // namespace quorvex
