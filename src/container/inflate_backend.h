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

// Raw deflate data (RFC 1951) from a block boundary inside a stream, for
// the parallel inflate: the bits of the first byte that belong to the data
// are primed (the bits high of bit offset), then the data is decoded with
// window (the bytes before the boundary, at most 32 KiB) as what back
// references reach. No checksum is kept.
class RawInflater {
 public:
  enum class Status { More, End, Damaged };
  virtual ~RawInflater() = default;
  // As InflateDecoder::Decode; End at the end of the final block.
  virtual Status Decode(const std::uint8_t* in, std::size_t* inSize, std::uint8_t* out,
                        std::size_t* outSize, std::string* error) = 0;
  // After End: whole bytes counted as consumed that lie after the data.
  virtual std::size_t HeldAfterEnd() const = 0;
  // Once every byte given has been taken and every byte of output handed
  // out: the number of bits given that it holds unread while it waits at
  // the start of a block's header (the stream is then at a block boundary
  // that many bits before the end of what was given), or -1 when it waits
  // elsewhere (inside a block, or past the final one).
  virtual int BitsHeldAtBlockStart() const { return -1; }
};

// ISA-L's, or null in a build without ISA-L. bits holds count (0-7) bits.
std::unique_ptr<RawInflater> MakeIsalRawInflater(std::uint8_t bits, int count,
                                                 const std::uint8_t* window,
                                                 std::size_t windowSize);

// The Adler-32 of data after adler: ISA-L's where the build has it.
std::uint32_t FastAdler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

// Raises job::JobError Internal when the decoder cannot start.
std::unique_ptr<InflateDecoder> MakeZlibDecoder();
// Null in a build without ISA-L.
std::unique_ptr<InflateDecoder> MakeIsalDecoder();

}  // namespace quorvex::container
