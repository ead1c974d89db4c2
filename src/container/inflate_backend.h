// The decoders behind the inflate stage, one file each: zlib's
// (inflate_zlib.cpp, every build) and ISA-L's (inflate_isal.cpp, only in a
// build with ISA-L; CMake chooses the file, and codec_noisal.cpp stands in
// for it elsewhere).
//
// A decoder takes a whole zlib stream (RFC 1950): it checks the two-byte
// header (method 8, window at most 32 KiB, FCHECK, no preset dictionary)
// and the Adler-32 trailer, and decodes the deflate data between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvex::container {

class InflateDecoder {
 public:
  enum class Status {
    More,             // give more input or more room
    End,              // the trailer was read and matched
    Damaged,          // *error says what is wrong
    NeedsDictionary,  // the header asks for a preset dictionary
  };

  virtual ~InflateDecoder() = default;
  // Decodes from [in, in + *inSize) into [out, out + *outSize); sets the
  // sizes to what was consumed and produced. It reports damage instead of
  // raising it, after the output before it; it raises job::JobError
  // Internal when it runs out of memory.
  virtual Status Decode(const std::uint8_t* in, std::size_t* inSize, std::uint8_t* out,
                        std::size_t* outSize, std::string* error) = 0;
  // After End: bytes counted as consumed that lie after the stream's end
  // (a decoder that reads ahead into a bit buffer keeps them there).
  virtual std::size_t HeldAfterEnd() const { return 0; }
};

// Raises job::JobError Internal when the decoder cannot start.
std::unique_ptr<InflateDecoder> MakeZlibDecoder();
// Null in a build without ISA-L.
std::unique_ptr<InflateDecoder> MakeIsalDecoder();

}  // namespace quorvex::container
