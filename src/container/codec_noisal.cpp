// What the ISA-L backend files provide, in a build without ISA-L: nothing,
// so every stage takes zlib's.
#include "container/deflate_backend.h"
#include "container/inflate_backend.h"
#include "container/inflate_source.h"

namespace quorvex::container {

bool HaveIsal() { return false; }

std::unique_ptr<InflateDecoder> MakeIsalDecoder() { return nullptr; }

std::unique_ptr<StreamCompressor> MakeIsalStreamCompressor(int) { return nullptr; }

std::unique_ptr<BlockCompressor> MakeIsalBlockCompressor(int) { return nullptr; }

}  // namespace quorvex::container
