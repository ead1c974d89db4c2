// The compressors behind the deflate stages, one file each: zlib's
// (deflate_zlib.cpp, every build) and ISA-L's (deflate_isal.cpp, only in a
// build with ISA-L; CMake chooses the file, and codec_noisal.cpp stands in
// for it elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "stream/stream.h"

namespace quorvex::container {

// Raises job::JobError(Internal, "the compressor failed: <what>").
[[noreturn]] void CompressorFailed(const char* what);

// One zlib stream (header, raw deflate, Adler-32 trailer) written into a
// Sink through a buffer of this size.
constexpr std::size_t kDeflateOutputBuffer = 256 * 1024;

class StreamCompressor {
 public:
  virtual ~StreamCompressor() = default;
  // Compresses size bytes of data (or ends the stream when finish), writing
  // full output buffers to next.
  virtual void Compress(const std::uint8_t* data, std::size_t size, bool finish,
                        stream::Sink& next) = 0;
};

// One raw deflate compressor, reused block after block.
class BlockCompressor {
 public:
  virtual ~BlockCompressor() = default;
  // Compresses data (after dict as history) onto the end of out, ended by a
  // sync flush, or as the end of the stream when last.
  virtual void Compress(const std::uint8_t* dict, std::size_t dictSize, const std::uint8_t* data,
                        std::size_t size, bool last, std::vector<std::uint8_t>& out) = 0;
};

// zlib's, at any level 0-9.
std::unique_ptr<StreamCompressor> MakeZlibStreamCompressor(int level);
std::unique_ptr<BlockCompressor> MakeZlibBlockCompressor(int level);
// ISA-L's, at the levels it takes over (1-3, mapped to its own 1-3); null
// for the other levels and in a build without ISA-L.
std::unique_ptr<StreamCompressor> MakeIsalStreamCompressor(int level);
std::unique_ptr<BlockCompressor> MakeIsalBlockCompressor(int level);

}  // namespace quorvex::container
