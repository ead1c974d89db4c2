// ISA-L's decoder for the inflate stage: the zlib header is checked here,
// ISA-L decodes the deflate data, keeps the Adler-32 of the output and
// checks it against the trailer.
#include <isa-l/igzip_lib.h>

#include "container/inflate_backend.h"
#include "container/inflate_source.h"

namespace quorvex::container {
namespace {

// Gathers the two header bytes itself, then lets isal_inflate do the rest; state_ carries the
// decoding position from one Decode call to the next.
class IsalDecoder final : public InflateDecoder {
 public:
  IsalDecoder() : state_(new inflate_state) { isal_inflate_init(state_.get()); }

  Status Decode(const std::uint8_t* in, std::size_t* inSize, std::uint8_t* out,
                std::size_t* outSize, std::string* error) override {
    std::size_t used = 0;
    // The header may arrive split. Given a single byte, the loop stores it, returns More with no
    // output, and the next call resumes with headerLen_ at 1.
    while (headerLen_ < 2) {
      if (used == *inSize) {
        *inSize = used;
        *outSize = 0;
        return Status::More;
      }
      header_[headerLen_++] = in[used++];
      if (headerLen_ == 2) {
        const Status header = CheckHeader(error);
        // More means a good header here, so decoding goes on in the same call with the bytes after
        // it.
        if (header != Status::More) {
          *inSize = used;
          *outSize = 0;
          return header;
        }
      }
    }
    inflate_state* s = state_.get();
    s->next_in = const_cast<std::uint8_t*>(in + used);
    // The counts are 32 bits wide, so larger sizes would be cut; InflateSource passes at most 1 <<
    // 30 at a time.
    s->avail_in = static_cast<std::uint32_t>(*inSize - used);
    s->next_out = out;
    s->avail_out = static_cast<std::uint32_t>(*outSize);
    // isal_inflate lowers avail_in and avail_out to what is left, and subtracting that gives the
    // sizes used. Header bytes stay counted: of 10 bytes in, 2 are header, and 3 left over make 7
    // consumed.
    const int rc = isal_inflate(s);
    *inSize -= s->avail_in;
    *outSize -= s->avail_out;
    // Running out of input or room is no damage; block_state then tells a finished stream from one
    // that needs another call.
    if (rc == ISAL_DECOMP_OK || rc == ISAL_END_INPUT || rc == ISAL_OUT_OVERFLOW) {
      return s->block_state == ISAL_BLOCK_FINISH ? Status::End : Status::More;
    }
    // Both sizes are already set, so the caller still gets the output decoded before the damage.
    switch (rc) {
      case ISAL_INVALID_BLOCK:
        *error = "invalid block";
        break;
      case ISAL_INVALID_SYMBOL:
        *error = "invalid code";
        break;
      case ISAL_INVALID_LOOKBACK:
        *error = "invalid distance too far back";
        break;
      case ISAL_INCORRECT_CHECKSUM:
        *error = "incorrect data check";
        break;
      default:
        *error = "invalid deflate data";
        break;
    }
    return Status::Damaged;
  }

  // The trailer is byte-aligned: whole bytes left in the bit buffer
  // follow it.
  std::size_t HeldAfterEnd() const override {
    // read_in_length counts bits: 16 left give 2 bytes.
    return static_cast<std::size_t>(state_->read_in_length > 0 ? state_->read_in_length / 8 : 0);
  }

 private:
  // More when the header is good.
  Status CheckHeader(std::string* error) {
    const unsigned cmf = header_[0];
    const unsigned flg = header_[1];
    // The two bytes, read as a big-endian number, must divide by 31: 0x78 0x9c is 30876, or 31 *
    // 996.
    if ((cmf * 256 + flg) % 31 != 0) {
      *error = "incorrect header check";
      return Status::Damaged;
    }
    if ((cmf & 0x0f) != 8) {
      *error = "unknown compression method";
      return Status::Damaged;
    }
    if ((cmf >> 4) > 7) {
      *error = "invalid window size";
      return Status::Damaged;
    }
    if ((flg & 0x20) != 0) {
      *error = "it needs a preset dictionary";
      return Status::NeedsDictionary;
    }
    // Tells ISA-L that the input starts after the zlib header but ends in an Adler-32 trailer to
    // verify. It has to be set before the first isal_inflate call.
    state_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
    // The window size as a power of two: 0x78 gives 7 + 8 = 15, so 32 KiB.
    state_->hist_bits = (cmf >> 4) + 8;
    return Status::More;
  }

  std::unique_ptr<inflate_state> state_;
  std::uint8_t header_[2] = {0, 0};
  int headerLen_ = 0;
};

// Used by IsalRaw; it has no checksum case because raw deflate data carries none.
const char* IsalError(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK:
      return "invalid block";
    case ISAL_INVALID_SYMBOL:
      return "invalid code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    default:
      return "invalid deflate data";
  }
}

class IsalRaw final : public RawInflater {
 public:
  IsalRaw(std::uint8_t bits, int count, const std::uint8_t* window, std::size_t windowSize)
      : state_(new inflate_state) {
    // Has to come first: it resets the state that the lines below fill in.
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_DEFLATE;
    if (windowSize > 0)
      isal_inflate_set_dict(state_.get(), const_cast<std::uint8_t*>(window),
                            static_cast<std::uint32_t>(windowSize));
    if (count > 0) {
      // Keeps the low count bits, the next ones to decode: bits 0xfd with count 3 gives 5. Higher
      // bits would mix with the input that follows.
      state_->read_in = bits & ((1u << count) - 1);
      state_->read_in_length = count;
    }
  }

  Status Decode(const std::uint8_t* in, std::size_t* inSize, std::uint8_t* out,
                std::size_t* outSize, std::string* error) override {
    inflate_state* s = state_.get();
    s->next_in = const_cast<std::uint8_t*>(in);
    s->avail_in = static_cast<std::uint32_t>(*inSize);
    s->next_out = out;
    s->avail_out = static_cast<std::uint32_t>(*outSize);
    const int rc = isal_inflate(s);
    *inSize -= s->avail_in;
    *outSize -= s->avail_out;
    if (rc == ISAL_DECOMP_OK || rc == ISAL_END_INPUT || rc == ISAL_OUT_OVERFLOW)
      return s->block_state == ISAL_BLOCK_FINISH ? Status::End : Status::More;
    *error = IsalError(rc);
    return Status::Damaged;
  }

  std::size_t HeldAfterEnd() const override {
    return static_cast<std::size_t>(state_->read_in_length > 0 ? state_->read_in_length / 8 : 0);
  }

  int BitsHeldAtBlockStart() const override {
    const inflate_state* s = state_.get();
    // Only these two states wait at a block header, either before it or with part of it read.
    if (s->block_state != ISAL_BLOCK_NEW_HDR && s->block_state != ISAL_BLOCK_HDR) return -1;
    // Untaken input or output still held back would make the bit count wrong. Otherwise, 5 bits in
    // read_in and 2 bytes in tmp_in_buffer give 21: the boundary lies 21 bits before the end of
    // the input.
    if (s->avail_in != 0 || s->tmp_out_valid != s->tmp_out_processed ||
        s->write_overflow_len != 0 || s->copy_overflow_length != 0)
      return -1;
    // A header that the input ran out in is read again from its start:
    // its first bits stay in read_in, the bytes after them in tmp_in_buffer.
    return s->read_in_length + 8 * s->tmp_in_size;
  }

 private:
  std::unique_ptr<inflate_state> state_;
};

}  // namespace

std::unique_ptr<RawInflater> MakeIsalRawInflater(std::uint8_t bits, int count,
                                                 const std::uint8_t* window,
                                                 std::size_t windowSize) {
  return std::make_unique<IsalRaw>(bits, count, window, windowSize);
}

// To go on over several chunks, pass each result as the next call's adler.
std::uint32_t FastAdler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return isal_adler32(adler, data, size);
}

bool HaveIsal() { return true; }

// Not null here, so Codec::Best takes this decoder and does not fall back to zlib.
std::unique_ptr<InflateDecoder> MakeIsalDecoder() { return std::make_unique<IsalDecoder>(); }

}  // namespace quorvex::container
