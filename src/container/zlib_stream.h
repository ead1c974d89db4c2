// Streaming inflate and deflate of the backup body (zlib format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace quorvex {

// Inflates the zlib stream that starts at offset start of in, appending the
// output to out. Returns 0 on success, -4 on a stop, a negative zlib status
// for damaged input (Z_BUF_ERROR when the input ends before the stream's
// end), Z_NEED_DICT (2), or Z_ERRNO (-1) when out cannot be written.
//
// The engine's inflate stage does the work, with zlib's decoder in every
// build (what is written before damage is zlib's). The input is read 32 KiB
// at a time with the progress counted per chunk; a stop is seen between
// reading a chunk and inflating it, and before each 32 KiB of output.
int GZipDecompress(std::istream& in, std::ostream& out, std::int64_t start);

// Whether size bytes at data, the first of a body, can begin the zlib stream
// of a backup, as the exported extraction asks of its first decrypted
// chunk: the first byte is 0x78 (deflate with a 32 KiB window), as every
// writer of backups makes it.
bool StartsAsZlibStream(const std::uint8_t* data, std::size_t size);

// Deflates the whole of in (from offset 0) onto out at zlib's default level.
// Returns 0 on success (also for an empty input, of which nothing is
// written), -4 on a stop, a negative zlib status, or Z_ERRNO (-1) when out
// cannot be written.
int GZipCompress(std::istream& in, std::ostream& out);

}  // namespace quorvex
