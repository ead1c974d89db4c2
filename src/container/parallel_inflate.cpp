#include "container/parallel_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "container/inflate_backend.h"
#include "job/job_error.h"
#include "stream/bounded_queue.h"

namespace quorvex::container {
namespace {

using job::Code;
using job::JobError;

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kMask = kWindow - 1;
constexpr std::size_t kPiece = 256 * 1024;
constexpr std::size_t kQueuePieces = 4;
constexpr std::size_t kSlack =
    1024 * 1024;  // past a round's chunks, for the block that ends the last

// ---- Bits of a deflate stream, least significant first ---------------------

class Bits {
 public:
  Bits(const std::uint8_t* data, std::size_t size, std::uint64_t pos)
      : data_(data), size_(size), pos_(pos) {}

  // n <= 32 bits at the position; bits past the end read as 0 (Over tells).
  std::uint32_t Peek(int n) const {
    const std::uint64_t byte = pos_ >> 3;
    std::uint64_t word = 0;
    if (byte + 8 <= size_) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      std::memcpy(&word, data_ + byte, 8);
#else
      for (int k = 7; k >= 0; --k) word = (word << 8) | data_[byte + static_cast<unsigned>(k)];
#endif
    } else {
      for (std::uint64_t k = 0; k < 8 && byte + k < size_; ++k)
        word |= static_cast<std::uint64_t>(data_[byte + k]) << (8 * k);
    }
    return static_cast<std::uint32_t>((word >> (pos_ & 7)) & ((std::uint64_t{1} << n) - 1));
  }
  void Skip(int n) { pos_ += static_cast<unsigned>(n); }
  std::uint32_t Take(int n) {
    const std::uint32_t v = n == 0 ? 0 : Peek(n);
    pos_ += static_cast<unsigned>(n);
    return v;
  }
  void AlignToByte() { pos_ = (pos_ + 7) & ~std::uint64_t{7}; }
  bool Over() const { return pos_ > static_cast<std::uint64_t>(size_) * 8; }
  std::uint64_t pos() const { return pos_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t pos_;
};

// ---- Canonical Huffman codes ------------------------------------------------

enum class CodeKind { CodeLengths, Literals, Distances };

class Huffman {
 public:
  // false for a set of lengths zlib refuses: over-subscribed, or incomplete
  // other than one code of one bit (literals, distances).
  bool Build(const std::uint8_t* lengths, int n, CodeKind kind) {
    int count[16] = {0};
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    int maxLength = 0;
    for (int l = 1; l < 16; ++l)
      if (count[l] != 0) maxLength = l;
    bits_ = maxLength;
    if (maxLength == 0) return kind == CodeKind::Distances;  // no distance is ever used
    int left = 1;
    for (int l = 1; l < 16; ++l) {
      left = (left << 1) - count[l];
      if (left < 0) return false;
    }
    if (left > 0 && (kind == CodeKind::CodeLengths || maxLength != 1)) return false;
    int next[16] = {0};
    int code = 0;
    for (int l = 1; l < 16; ++l) {
      code = (code + count[l - 1]) << 1;
      next[l] = code;
    }
    // A first table of up to kPrimary bits; codes longer than that go on
    // in a second table per prefix (each of the longest code's bits), so
    // that the first stays in the nearest cache.
    primary_ = std::min(maxLength, kPrimary);
    const std::size_t size = std::size_t{1} << primary_;
    primaryMask_ = size - 1;
    subBits_ = maxLength - primary_;
    subMask_ = (std::size_t{1} << subBits_) - 1;
    std::fill(table_.begin(), table_.begin() + static_cast<std::ptrdiff_t>(size), 0);
    std::size_t used = size;
    for (int symbol = 0; symbol < n; ++symbol) {
      const int length = lengths[symbol];
      if (length == 0) continue;
      const unsigned c = static_cast<unsigned>(next[length]++);
      unsigned reversed = 0;
      for (int b = 0; b < length; ++b) reversed |= ((c >> b) & 1u) << (length - 1 - b);
      const std::uint32_t entry =
          (static_cast<std::uint32_t>(symbol) << 16) | static_cast<std::uint32_t>(length);
      if (length <= primary_) {
        for (std::size_t k = reversed; k < size; k += std::size_t{1} << length) table_[k] = entry;
        continue;
      }
      const std::size_t low = reversed & primaryMask_;
      if ((table_[low] & kLink) == 0) {
        const std::size_t sub = std::size_t{1} << subBits_;
        std::fill(table_.begin() + static_cast<std::ptrdiff_t>(used),
                  table_.begin() + static_cast<std::ptrdiff_t>(used + sub), 0);
        table_[low] = (static_cast<std::uint32_t>(used) << 16) | kLink;
        used += sub;
      }
      const std::size_t base = table_[low] >> 16;
      const int high = length - primary_;
      for (std::size_t k = reversed >> primary_; k <= subMask_; k += std::size_t{1} << high)
        table_[base + k] = entry;
    }
    return true;
  }

  int bits() const { return bits_; }

  // The entry for the code at the low bits of w (at least bits() of them):
  // the symbol << 16 and the code's length, which is 0 for a code that
  // stands for none.
  std::uint32_t Lookup(std::uint64_t w) const {
    std::uint32_t e = table_[w & primaryMask_];
    if ((e & kLink) != 0) e = table_[(e >> 16) + ((w >> primary_) & subMask_)];
    return e;
  }

  // The next symbol, or -1 for a code that stands for none.
  int Decode(Bits& in) const {
    if (bits_ == 0) return -1;
    const std::uint32_t e = Lookup(in.Peek(bits_));
    const int length = static_cast<int>(e & 0xFF);
    if (length == 0) return -1;
    in.Skip(length);
    return static_cast<int>(e >> 16);
  }

 private:
  static constexpr int kPrimary = 10;
  static constexpr std::uint32_t kLink = 0x8000;
  int bits_ = 0;
  int primary_ = 0;
  int subBits_ = 0;
  std::size_t primaryMask_ = 0;
  std::size_t subMask_ = 0;
  // The first table, then the second ones (at most one per prefix).
  // (Not cleared as a whole: Build fills the first table and each second
  // one it takes, and Lookup reads no other entry.)
  std::array<std::uint32_t, (1u << kPrimary) + (1u << kPrimary) * (1u << (15 - kPrimary))> table_;
};

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// The two tables of a dynamic block's header (after its three bits).
bool ReadDynamicTables(Bits& in, Huffman& literals, Huffman& distances, Huffman& scratch) {
  const int nLiterals = static_cast<int>(in.Take(5)) + 257;
  const int nDistances = static_cast<int>(in.Take(5)) + 1;
  const int nCodeLengths = static_cast<int>(in.Take(4)) + 4;
  if (nLiterals > 286 || nDistances > 30) return false;
  std::uint8_t codeLengths[19] = {0};
  for (int i = 0; i < nCodeLengths; ++i)
    codeLengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.Take(3));
  if (!scratch.Build(codeLengths, 19, CodeKind::CodeLengths)) return false;
  std::uint8_t lengths[286 + 30] = {0};
  const int total = nLiterals + nDistances;
  for (int i = 0; i < total;) {
    const int symbol = scratch.Decode(in);
    if (symbol < 0) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    int repeat = 0;
    std::uint8_t value = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in.Take(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(in.Take(3));
    } else {
      repeat = 11 + static_cast<int>(in.Take(7));
    }
    if (i + repeat > total) return false;
    while (repeat-- > 0) lengths[i++] = value;
  }
  if (in.Over() || lengths[256] == 0) return false;
  return literals.Build(lengths, nLiterals, CodeKind::Literals) &&
         distances.Build(lengths + nLiterals, nDistances, CodeKind::Distances);
}

// ---- The decoder of markers -------------------------------------------------
//
// Keeps the last 32 KiB of output as 16-bit symbols: a byte (0-255), or
// 256 + k for the byte k of the unknown window before the chunk (k = 32767
// being the last). Only the window after the chunk and the number of bytes
// are kept: the bytes themselves come from the inflater later.
class MarkerDecoder {
 public:
  MarkerDecoder() {
    std::uint8_t lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    fixedLiterals_.Build(lengths, 288, CodeKind::Literals);
    std::fill(lengths, lengths + 30, 5);
    fixedDistances_.Build(lengths, 30, CodeKind::Distances);
    Reset();
  }

  void Reset() {
    for (std::size_t k = 0; k < kWindow; ++k) ring_[k] = static_cast<std::uint16_t>(256 + k);
    out_ = 0;
  }

  // One block, header and data; false when it does not decode.
  bool Block(Bits& in, bool& final) {
    final = in.Take(1) != 0;
    switch (in.Take(2)) {
      case 0:
        in.AlignToByte();
        return StoredBody(in);
      case 1:
        return Data(in, fixedLiterals_, fixedDistances_);
      case 2:
        return ReadDynamicTables(in, literals_, distances_, scratch_) &&
               Data(in, literals_, distances_);
      default:
        return false;
    }
  }

  // A dynamic block's tables (from in, after its three bits), kept for
  // DynamicData; few places in a stream pass.
  bool DynamicHeader(Bits& in) { return ReadDynamicTables(in, literals_, distances_, scratch_); }
  bool DynamicData(Bits& in) { return Data(in, literals_, distances_); }

  // A stored block from its LEN field (byte-aligned) on.
  bool StoredBody(Bits& in) {
    const std::uint32_t length = in.Take(16);
    const std::uint32_t inverse = in.Take(16);
    if (in.Over() || length != (~inverse & 0xFFFFu)) return false;
    const std::uint64_t byte = in.pos() >> 3;
    if (byte + length > in.size()) return false;
    const std::uint8_t* data = in.data() + byte;
    for (std::uint32_t k = 0; k < length; ++k) ring_[(out_ + k) & kMask] = data[k];
    out_ += length;
    in.Skip(static_cast<int>(length) * 8);
    return true;
  }

  std::uint64_t out() const { return out_; }

  // Whether the last 32 KiB are bytes alone, no marker: what follows can
  // then be decoded without the window before the chunk.
  bool Clean() const {
    std::uint16_t any = 0;
    for (std::size_t k = 0; k < kWindow; ++k) any |= ring_[k];
    return any < 256;
  }

  // The 32 KiB after the chunk, given the 32 KiB before it.
  void WindowAfter(const std::vector<std::uint8_t>& before,
                   std::vector<std::uint8_t>& after) const {
    after.resize(kWindow);
    for (std::size_t k = 0; k < kWindow; ++k) {
      const std::uint16_t v = ring_[(out_ + k) & kMask];
      after[k] = v < 256 ? static_cast<std::uint8_t>(v) : before[v - 256];
    }
  }

 private:
  // A block's data to its end of block. Where 16 bytes of input are left
  // one 64-bit load serves a whole symbol with its length and distance
  // (at most 48 bits); near the end of the input, Bits does.
  bool Data(Bits& in, const Huffman& literals, const Huffman& distances) {
    if (literals.bits() == 0) return false;
    const std::uint8_t* const data = in.data();
    const std::size_t size = in.size();
    std::uint16_t* const ring = ring_.data();
    const int dbits = distances.bits();
    std::uint64_t pos = in.pos();
    std::uint64_t out = out_;
    while ((pos >> 3) + 16 <= size) {
      std::uint64_t w = Load64(data + (pos >> 3)) >> (pos & 7);  // 57 bits or more
      std::uint32_t e = literals.Lookup(w);
      int length = static_cast<int>(e & 0xFF);
      if (length == 0) return Failed(in, pos, out);
      int symbol = static_cast<int>(e >> 16);
      pos += static_cast<unsigned>(length);
      w >>= length;
      if (symbol < 256) {
        ring[out++ & kMask] = static_cast<std::uint16_t>(symbol);
        // A second literal from the same load, when its bits are there.
        e = literals.Lookup(w);
        length = static_cast<int>(e & 0xFF);
        if (length != 0 && (e >> 16) < 256) {
          ring[out++ & kMask] = static_cast<std::uint16_t>(e >> 16);
          pos += static_cast<unsigned>(length);
        }
        continue;
      }
      if (symbol == 256) {
        out_ = out;
        in = Bits(data, size, pos);
        return true;
      }
      symbol -= 257;
      if (symbol >= 29 || dbits == 0) return Failed(in, pos, out);
      const int lengthBits = kLengthExtra[symbol];
      const std::uint32_t count =
          kLengthBase[symbol] + static_cast<std::uint32_t>(w & ((1u << lengthBits) - 1));
      pos += static_cast<unsigned>(lengthBits);
      w >>= lengthBits;
      const std::uint32_t de = distances.Lookup(w);
      const int dl = static_cast<int>(de & 0xFF);
      const int d = static_cast<int>(de >> 16);
      if (dl == 0 || d >= 30) return Failed(in, pos, out);
      pos += static_cast<unsigned>(dl);
      w >>= dl;
      const int distanceBits = kDistanceExtra[d];
      const std::uint64_t distance =
          kDistanceBase[d] + (w & ((std::uint64_t{1} << distanceBits) - 1));
      pos += static_cast<unsigned>(distanceBits);
      if (distance >= count && ((out - distance) & kMask) + count <= kWindow &&
          (out & kMask) + count <= kWindow) {
        std::memcpy(ring + (out & kMask), ring + ((out - distance) & kMask),
                    count * sizeof(std::uint16_t));
        out += count;
      } else if (distance < count && (out & kMask) >= distance &&
                 (out & kMask) + count <= kWindow) {
        // A run that repeats its last `distance` symbols: the pattern once,
        // then what is done so far again, doubling.
        std::uint16_t* const to = ring + (out & kMask);
        const std::size_t d = static_cast<std::size_t>(distance);
        std::memcpy(to, to - d, d * sizeof(std::uint16_t));
        for (std::size_t done = d; done < count;) {
          const std::size_t n = std::min<std::size_t>(done, count - done);
          std::memcpy(to + done, to, n * sizeof(std::uint16_t));
          done += n;
        }
        out += count;
      } else {
        for (std::uint32_t k = 0; k < count; ++k, ++out)
          ring[out & kMask] = ring[(out - distance) & kMask];
      }
    }
    in = Bits(data, size, pos);
    out_ = out;
    return DataNearTheEnd(in, literals, distances);
  }

  static std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t w = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(&w, p, 8);
#else
    for (int k = 7; k >= 0; --k) w = (w << 8) | p[k];
#endif
    return w;
  }

  bool Failed(Bits& in, std::uint64_t pos, std::uint64_t out) {
    in = Bits(in.data(), in.size(), pos);
    out_ = out;
    return false;
  }

  bool DataNearTheEnd(Bits& in, const Huffman& literals, const Huffman& distances) {
    std::uint16_t* const ring = ring_.data();
    std::uint64_t out = out_;
    for (;;) {
      int symbol = literals.Decode(in);
      if (symbol < 0) break;
      if (symbol < 256) {
        ring[out++ & kMask] = static_cast<std::uint16_t>(symbol);
        continue;
      }
      if (symbol == 256) {
        out_ = out;
        return !in.Over();
      }
      symbol -= 257;
      if (symbol >= 29) break;
      const std::uint32_t length = kLengthBase[symbol] + in.Take(kLengthExtra[symbol]);
      const int d = distances.Decode(in);
      if (d < 0 || d >= 30) break;
      const std::uint64_t distance = kDistanceBase[d] + in.Take(kDistanceExtra[d]);
      if (in.Over()) break;
      for (std::uint32_t k = 0; k < length; ++k, ++out)
        ring[out & kMask] = ring[(out - distance) & kMask];
    }
    out_ = out;
    return false;
  }

  std::array<std::uint16_t, kWindow> ring_;
  std::uint64_t out_ = 0;
  Huffman literals_;
  Huffman distances_;
  Huffman scratch_;
  Huffman fixedLiterals_;
  Huffman fixedDistances_;
};

// Where the block at bit `at` counts as starting for the search: a
// non-final stored block at its byte-aligned LEN field (the three bits of
// its header stand somewhere in the byte before, the rest of it padding),
// any other at its first bit.
std::uint64_t KeyOf(const std::uint8_t* data, std::size_t size, std::uint64_t at) {
  const Bits in(data, size, at);
  return in.Peek(3) == 0 ? (at + 3 + 7) & ~std::uint64_t{7} : at;
}

// Whether a dynamic header may stand at bit p: its three bits, the ranges
// of HLIT and HDIST and a complete code-length code, before any table is
// built (what rejects nearly every place).
bool MayBeDynamicHeader(const std::uint8_t* data, std::size_t size, std::uint64_t p) {
  const Bits in(data, size, p);
  const std::uint32_t head = in.Peek(17);
  if ((head & 7) != 4) return false;                                     // BFINAL 0, BTYPE 2
  if (((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29) return false;  // HLIT, HDIST
  const int n = static_cast<int>((head >> 13) & 15) + 4;
  const Bits lengths(data, size, p + 17);
  std::uint64_t bits = lengths.Peek(30);
  if (n > 10) bits |= static_cast<std::uint64_t>(Bits(data, size, p + 47).Peek(27)) << 30;
  // Kraft's sum in units of 2^-7, two lengths a step; past 1 it is done.
  static constexpr std::array<std::uint8_t, 64> kPair = [] {
    std::array<std::uint8_t, 64> t{};
    for (int v = 0; v < 64; ++v)
      t[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(
          ((v & 7) != 0 ? 128 >> (v & 7) : 0) + ((v >> 3) != 0 ? 128 >> (v >> 3) : 0));
    return t;
  }();
  if (n % 2 != 0) bits &= (std::uint64_t{1} << (3 * n)) - 1;
  int kraft = 0;
  for (int i = 0; i < n; i += 2) {
    kraft += kPair[(bits >> (3 * i)) & 63];
    if (kraft > 128) return false;
  }
  return kraft == 128;
}

// A place to start decoding: a dynamic block's header at bit `key`, or a
// stored block whose LEN field is at bit `key`.
struct Candidate {
  std::uint64_t key = 0;
  bool stored = false;
  std::uint64_t data = 0;  // a dynamic block's: the bit after its tables
};

// The next place in [from, to) (bits) where a non-final stored or dynamic
// block may start, its dynamic tables read into decoder.
std::optional<Candidate> FindCandidate(const std::uint8_t* data, std::size_t size,
                                       std::uint64_t from, std::uint64_t to, MarkerDecoder& decoder,
                                       const std::atomic<bool>& stop) {
  const std::uint64_t end = std::min<std::uint64_t>(to, static_cast<std::uint64_t>(size) * 8);
  for (std::uint64_t b = from >> 3; b * 8 < end; ++b) {
    if ((b & 0x3FFF) == 0 && stop.load(std::memory_order_relaxed)) return std::nullopt;
    const std::uint64_t first = b * 8;
    if (first >= from && b >= 1 && b + 4 <= size && (data[b] ^ data[b + 2]) == 0xFF &&
        (data[b + 1] ^ data[b + 3]) == 0xFF && (data[b - 1] >> 5) == 0) {
      const std::uint32_t length = data[b] | (data[b + 1] << 8);
      const std::uint64_t next = b + 4 + length;
      // What follows must be able to be a block header.
      if (next < size && Bits(data, size, next * 8).Peek(3) >> 1 != 3)
        return Candidate{first, true};
    }
    // The places in this byte whose three bits are BFINAL 0, BTYPE 2: one
    // load for the eight.
    unsigned places = 0xFF;
    if (b + 2 <= size) {
      const unsigned w = data[b] | (static_cast<unsigned>(data[b + 1]) << 8);
      places = ~w & ~(w >> 1) & (w >> 2) & 0xFF;
    }
    for (unsigned i = 0; places != 0; ++i, places >>= 1) {
      const std::uint64_t p = first + i;
      if ((places & 1) == 0 || p < from || p >= end || !MayBeDynamicHeader(data, size, p)) continue;
      Bits in(data, size, p + 3);
      if (decoder.DynamicHeader(in)) return Candidate{p, false, in.pos()};
    }
  }
  return std::nullopt;
}

// ---- The inflater from a block boundary ------------------------------------

// zlib's or ISA-L's inflate of the raw data from a bit offset (a block
// boundary) with the window before it, in pieces.
class FromBoundary {
 public:
  enum class Status { More, Stopped, End, Damaged, Truncated };
  virtual ~FromBoundary() = default;
  // Stops once stopOut bytes have come out, where the block that ends at
  // stopBit ends, when hasStop (zlib checks the bit as well; past it
  // without meeting both, the stop is dropped, overshot() tells, and the
  // stream goes on to its end).
  virtual void SetStop(std::uint64_t stopOut, std::uint64_t stopBit) = 0;
  virtual bool overshot() const = 0;
  virtual std::string message() const = 0;
  // The first byte after the deflate data, at the end.
  virtual std::uint64_t dataEnd() const = 0;
  virtual Status Step(std::uint8_t* out, std::size_t capacity, std::size_t& written) = 0;
};

class ZlibFrom final : public FromBoundary {
 public:
  ZlibFrom(const ReadAt& readAt, std::uint64_t startBit, const std::vector<std::uint8_t>& window)
      : readAt_(readAt), input_(kPiece) {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, -15) != Z_OK)
      throw JobError(Code::Internal, "cannot start the inflater (out of memory)");
    if (!window.empty()) inflateSetDictionary(&z_, window.data(), static_cast<uInt>(window.size()));
    inPos_ = startBit >> 3;
    const int offset = static_cast<int>(startBit & 7);
    if (offset != 0) {
      std::uint8_t byte = 0;
      if (readAt_(inPos_, &byte, 1) != 1) truncated_ = true;
      inflatePrime(&z_, 8 - offset, byte >> offset);
      ++inPos_;
    }
  }
  ~ZlibFrom() override { inflateEnd(&z_); }
  ZlibFrom(const ZlibFrom&) = delete;
  ZlibFrom& operator=(const ZlibFrom&) = delete;

  void SetStop(std::uint64_t stopOut, std::uint64_t stopBit) override {
    hasStop_ = true;
    stopOut_ = stopOut;
    stopBit_ = stopBit;
  }
  bool overshot() const override { return overshot_; }
  std::string message() const override { return message_; }
  std::uint64_t dataEnd() const override { return inPos_ - z_.avail_in; }

  Status Step(std::uint8_t* out, std::size_t capacity, std::size_t& written) override {
    written = 0;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(capacity);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        const std::size_t n = truncated_ ? 0 : readAt_(inPos_, input_.data(), input_.size());
        if (n == 0) {
          written = capacity - z_.avail_out;
          produced_ += written;
          return Status::Truncated;
        }
        inPos_ += n;
        z_.next_in = input_.data();
        z_.avail_in = static_cast<uInt>(n);
      }
      const int rc = inflate(&z_, Z_BLOCK);
      const std::uint64_t now = produced_ + (capacity - z_.avail_out);
      if (rc == Z_STREAM_END) {
        written = capacity - z_.avail_out;
        produced_ += written;
        return Status::End;
      }
      if (rc == Z_MEM_ERROR) throw JobError(Code::Internal, "the inflater ran out of memory");
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        message_ = z_.msg != nullptr ? z_.msg : "invalid deflate data";
        written = capacity - z_.avail_out;
        produced_ += written;
        return Status::Damaged;
      }
      if (hasStop_ && (z_.data_type & 128) != 0) {
        const std::uint64_t bit = (inPos_ - z_.avail_in) * 8 - (z_.data_type & 7);
        if (now == stopOut_ && bit == stopBit_) {
          written = capacity - z_.avail_out;
          produced_ += written;
          return Status::Stopped;
        }
        // (An empty block, a flush point, may end where a block before it
        // did: only a point past the stop shows it will not be met.)
        if (now > stopOut_ || bit > stopBit_) {
          hasStop_ = false;
          overshot_ = true;
        }
      } else if (hasStop_ && now > stopOut_) {
        hasStop_ = false;
        overshot_ = true;
      }
    }
    written = capacity;
    produced_ += written;
    return Status::More;
  }

 private:
  const ReadAt& readAt_;
  z_stream z_;
  std::vector<std::uint8_t> input_;
  std::uint64_t inPos_ = 0;
  bool truncated_ = false;
  bool hasStop_ = false;
  bool overshot_ = false;
  std::uint64_t stopOut_ = 0;
  std::uint64_t stopBit_ = 0;
  std::uint64_t produced_ = 0;
  std::string message_;
};

// ISA-L's, several times as fast. It stops on the count of bytes alone:
// the chunk's start and window are checked against what came before it,
// and the Adler-32 at the end covers every byte.
class RawFrom final : public FromBoundary {
 public:
  RawFrom(const ReadAt& readAt, std::uint64_t startBit, const std::vector<std::uint8_t>& window)
      : readAt_(readAt), input_(kPiece) {
    inPos_ = startBit >> 3;
    const int offset = static_cast<int>(startBit & 7);
    std::uint8_t byte = 0;
    if (offset != 0) {
      if (readAt_(inPos_, &byte, 1) != 1) truncated_ = true;
      ++inPos_;
    }
    raw_ = MakeIsalRawInflater(static_cast<std::uint8_t>(byte >> offset),
                               offset == 0 ? 0 : 8 - offset, window.data(), window.size());
  }

  void SetStop(std::uint64_t stopOut, std::uint64_t) override {
    hasStop_ = true;
    stopOut_ = stopOut;
  }
  bool overshot() const override { return false; }
  std::string message() const override { return message_; }
  std::uint64_t dataEnd() const override { return inPos_ - availIn_ - held_; }

  Status Step(std::uint8_t* out, std::size_t capacity, std::size_t& written) override {
    written = 0;
    if (hasStop_)
      capacity = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, stopOut_ - produced_));
    while (written < capacity) {
      if (availIn_ == 0) {
        const std::size_t n = truncated_ ? 0 : readAt_(inPos_, input_.data(), input_.size());
        if (n == 0) {
          // What the decoder holds back is handed on by a last call.
          std::size_t none = 0;
          std::size_t room = capacity - written;
          std::string error;
          raw_->Decode(input_.data(), &none, out + written, &room, &error);
          written += room;
          produced_ += written;
          return Status::Truncated;
        }
        inPos_ += n;
        nextIn_ = input_.data();
        availIn_ = n;
      }
      std::size_t in = availIn_;
      std::size_t room = capacity - written;
      const RawInflater::Status status =
          raw_->Decode(nextIn_, &in, out + written, &room, &message_);
      nextIn_ += in;
      availIn_ -= in;
      written += room;
      if (status == RawInflater::Status::End) {
        held_ = raw_->HeldAfterEnd();
        produced_ += written;
        return Status::End;
      }
      if (status == RawInflater::Status::Damaged) {
        produced_ += written;
        return Status::Damaged;
      }
      if (in == 0 && room == 0 && availIn_ != 0) {
        message_ = "invalid deflate data";
        produced_ += written;
        return Status::Damaged;
      }
    }
    produced_ += written;
    if (hasStop_ && produced_ == stopOut_) return Status::Stopped;
    return Status::More;
  }

 private:
  const ReadAt& readAt_;
  std::unique_ptr<RawInflater> raw_;
  std::vector<std::uint8_t> input_;
  const std::uint8_t* nextIn_ = nullptr;
  std::size_t availIn_ = 0;
  std::uint64_t inPos_ = 0;
  std::size_t held_ = 0;
  bool truncated_ = false;
  bool hasStop_ = false;
  std::uint64_t stopOut_ = 0;
  std::uint64_t produced_ = 0;
  std::string message_;
};

std::unique_ptr<FromBoundary> MakeFrom(Codec codec, const ReadAt& readAt, std::uint64_t startBit,
                                       const std::vector<std::uint8_t>& window) {
  if (codec == Codec::Best && HaveIsal())
    return std::make_unique<RawFrom>(readAt, startBit, window);
  return std::make_unique<ZlibFrom>(readAt, startBit, window);
}

std::uint32_t Adler(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return FastAdler32(adler, data, size);
}

// A buffer of a fixed capacity that is not cleared when it grows.
class Buffer {
 public:
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Up to capacity; the first call sets the capacity.
  void resize(std::size_t n) {
    if (!bytes_) {
      bytes_.reset(new std::uint8_t[n]);
      capacity_ = n;
    }
    size_ = std::min(n, capacity_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

std::size_t ReadFullAt(const ReadAt& readAt, std::uint64_t offset, std::uint8_t* buffer,
                       std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n = readAt(offset + done, buffer + done, size - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

// ---- The stage ---------------------------------------------------------------

struct ParallelInflateSource::Impl {
  struct Piece {
    Buffer bytes;
    std::uint32_t adler = 1;  // of bytes alone
  };

  // A stretch of the stream from a block boundary, inflated on a thread of
  // its own into its queue.
  struct Chunk {
    std::uint64_t start = 0;  // bit
    std::uint64_t stop = 0;   // bit where the next chunk starts, when hasNext
    bool hasNext = false;
    std::uint64_t outCount = 0;
    std::vector<std::uint8_t> window;  // the 32 KiB before the chunk (its thread reads it)
    // Inflated already from tailStart (bit) to stop: outCount bytes come
    // before it.
    bool hasTail = false;
    std::uint64_t tailStart = 0;
    std::vector<Piece> tail;
    std::uint64_t tailDataEnd = 0;  // when the tail ends the stream (no next)
    // Set by the chunk's thread before it closes its queue: the bytes
    // before the tail are all in the queue. Read by the reader alone.
    bool tailReady = false;
    std::size_t tailAt = 0;
    bool checked = false;  // the window is what came before
    std::unique_ptr<stream::BoundedQueue<Piece>> queue;
    std::thread worker;
    // Set by the chunk's thread before it closes its queue.
    FromBoundary::Status end = FromBoundary::Status::More;
    std::string message;
    std::uint64_t dataEnd = 0;
    ~Chunk() {
      if (queue) queue->Cancel();
      if (worker.joinable()) worker.join();
    }
  };

  // What the marker decoder made of one stretch of the input (chunkSize
  // bytes, s x chunkSize on): from where it started (a candidate in the
  // stretch, or a known boundary) to the first block boundary whose key is
  // at or past the stretch's end.
  struct Scan {
    // (Clean: only between DecodeTo and ScanStretch.)
    enum class End { None, Reached, Final, Failed, Clean } end = End::None;
    Candidate from;        // bits relative to base
    std::uint64_t at = 0;  // bit of the boundary reached, relative to base
    std::uint64_t base = 0;
    Buffer data;  // from byte base on
    std::unique_ptr<MarkerDecoder> decoder;
    bool done = false;
    // Where the decoder came clean (tailStart, relative to base, with
    // decoder->out() bytes before it), the rest to `at` was inflated here:
    // its bytes, and the 32 KiB before `at`.
    bool hasTail = false;
    std::uint64_t tailStart = 0;
    std::vector<Piece> tail;
    std::vector<std::uint8_t> windowAfter;
    std::uint64_t dataEnd = 0;  // with a tail that ends the stream: the byte after the data
  };

  Impl(ReadAt r, std::uint64_t s, job::JobContext& j, ParallelInflateOptions o)
      : readAt(std::move(r)), size(s), job(j), options(std::move(o)), actual(kWindow, 0) {
    options.threads = std::max(2, options.threads);
    options.chunkSize = std::max<std::size_t>(options.chunkSize, 64 * 1024);
    chunks = std::make_unique<stream::BoundedQueue<std::unique_ptr<Chunk>>>(
        static_cast<std::size_t>(std::max(2, options.threads / 2)));
    tails = options.codec == Codec::Best && HaveIsal();
    if (tails)
      hints = std::vector<std::atomic<std::uint64_t>>(
          static_cast<std::size_t>((size + options.chunkSize - 1) / options.chunkSize + 1));
  }
  ~Impl() { StopPlanner(); }

  ReadAt readAt;
  std::uint64_t size;
  job::JobContext& job;
  ParallelInflateOptions options;

  bool started = false;
  bool done = false;  // the trailer was read and checked
  InflateFault fault = InflateFault::None;
  std::string faultMessage;
  std::uint64_t end = 0;
  ParallelInflateStats stats;
  std::atomic<std::uint64_t> planned{0};
  std::atomic<std::uint64_t> overshoots{0};
  std::atomic<std::uint64_t> tailCount{0};
  // Scans go on on ISA-L once their decoder comes clean.
  bool tails = false;

  // The scanners take the stretches in order, as they come free, up to a
  // bound ahead of the planner; the planner joins each stretch's chunk to
  // the one before and hands the chunks on in order.
  std::thread planner;
  std::vector<std::thread> scanners;
  std::atomic<bool> stopPlanning{false};
  std::mutex scanMutex;
  // Scanners wait on scanRoom for a stretch they may take, the planner on
  // scanDone for the scan of stretch `awaited`: each is woken only for
  // what it waits for.
  std::condition_variable scanRoom;
  std::condition_variable scanDone;
  std::uint64_t awaited = ~std::uint64_t{0};
  std::map<std::uint64_t, std::unique_ptr<Scan>> scans;  // by stretch
  std::uint64_t nextStretch = 1;                         // the next a scanner takes
  std::uint64_t joined = 0;                              // stretches the planner is past
  std::unique_ptr<stream::BoundedQueue<std::unique_ptr<Chunk>>> chunks;
  std::unique_ptr<Chunk> chunk;  // the one being read

  std::unique_ptr<FromBoundary> single;  // the stream on one decoder, from a point that held
  FromBoundary::Status singleEnd = FromBoundary::Status::More;  // how it ended, not yet judged
  std::string singleMessage;
  std::uint64_t singleDataEnd = 0;

  Piece piece;
  std::size_t pieceAt = 0;
  uLong adler = adler32(0, nullptr, 0);
  std::uint64_t emitted = 0;
  std::vector<std::uint8_t> actual;  // ring of the last 32 KiB handed on
  std::uint64_t resume = 16;         // the bit where the bytes handed on end

  void Fail(InflateFault what, const std::string& message) {
    if (fault != InflateFault::None) return;
    fault = what;
    faultMessage = message;
  }
  [[noreturn]] void Raise() const { throw JobError(Code::Damaged, faultMessage); }

  void StopPlanner() {
    stopPlanning.store(true);
    {
      std::lock_guard<std::mutex> lock(scanMutex);
      scanRoom.notify_all();
      scanDone.notify_all();
    }
    chunks->Cancel();
    chunk.reset();
    if (planner.joinable()) planner.join();
    for (std::thread& t : scanners)
      if (t.joinable()) t.join();
    scanners.clear();
  }

  void Progress(std::uint64_t offset) {
    if (options.progress) options.progress(offset);
  }

  std::vector<std::uint8_t> ActualWindow() const {
    std::vector<std::uint8_t> w(kWindow);
    const std::size_t at = static_cast<std::size_t>(emitted & kMask);
    std::memcpy(w.data(), actual.data() + at, kWindow - at);
    std::memcpy(w.data() + (kWindow - at), actual.data(), at);
    return w;
  }

  void Emitted(const Piece& p) {
    const std::uint8_t* data = p.bytes.data();
    const std::size_t n = p.bytes.size();
    adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(n));
    const std::size_t keep = std::min(n, kWindow);
    std::size_t from = n - keep;
    std::uint64_t pos = emitted + from;
    while (from < n) {
      const std::size_t at = static_cast<std::size_t>(pos & kMask);
      const std::size_t m = std::min(n - from, kWindow - at);
      std::memcpy(actual.data() + at, data + from, m);
      from += m;
      pos += m;
    }
    emitted += n;
  }

  void CheckHeader() {
    std::uint8_t h[2] = {0, 0};
    if (ReadFullAt(readAt, 0, h, 2) < 2) {
      Fail(InflateFault::Truncated, "the compressed archive is truncated");
      return;
    }
    if ((h[0] & 0x0F) != 8 || (h[0] >> 4) > 7 || ((h[0] << 8) | h[1]) % 31 != 0) {
      Fail(InflateFault::Damaged, "the compressed archive is damaged (incorrect header check)");
    } else if ((h[1] & 0x20) != 0) {
      Fail(InflateFault::NeedsDictionary,
           "the compressed archive is damaged (it needs a preset dictionary)");
    }
  }

  // The end of the deflate data: the trailer that follows it.
  void Trailer(std::uint64_t dataEnd) {
    std::uint8_t t[4] = {0, 0, 0, 0};
    if (ReadFullAt(readAt, dataEnd, t, 4) < 4) {
      Fail(InflateFault::Truncated, "the compressed archive is truncated");
      return;
    }
    const uLong stored = (uLong{t[0]} << 24) | (uLong{t[1]} << 16) | (uLong{t[2]} << 8) | t[3];
    if (stored != adler) {
      Fail(InflateFault::Damaged, "the compressed archive is damaged (incorrect data check)");
      return;
    }
    end = dataEnd + 4;
    done = true;
    Progress(end);
  }

  void Ended(FromBoundary::Status status, const std::string& message, std::uint64_t dataEnd) {
    Progress(std::min(dataEnd, size));
    switch (status) {
      case FromBoundary::Status::End:
        Trailer(dataEnd);
        break;
      case FromBoundary::Status::Damaged:
        Fail(InflateFault::Damaged, "the compressed archive is damaged (" + message + ")");
        break;
      case FromBoundary::Status::Truncated:
        Fail(InflateFault::Truncated, "the compressed archive is truncated");
        break;
      default:
        break;
    }
  }

  // Goes on on one decoder from start, with the window handed on so far.
  void GoSingle(std::uint64_t start) {
    StopPlanner();
    ++stats.fallbacks;
    single = MakeFrom(options.codec, readAt, start,
                      emitted == 0 ? std::vector<std::uint8_t>() : ActualWindow());
  }

  // Decodes blocks from in until a boundary whose key is at or past limit;
  // with clean, also until one where the decoder is clean.
  Scan::End DecodeTo(MarkerDecoder& decoder, Bits& in, const std::uint8_t* data,
                     std::size_t dataSize, std::uint64_t limit, bool clean = false) {
    for (;;) {
      if (stopPlanning.load(std::memory_order_relaxed)) return Scan::End::Failed;
      if (clean && decoder.Clean()) return Scan::End::Clean;
      bool final = false;
      if (!decoder.Block(in, final) || in.Over()) return Scan::End::Failed;
      if (final) return Scan::End::Final;
      if (KeyOf(data, dataSize, in.pos()) >= limit) return Scan::End::Reached;
    }
  }

  // Buffers and decoders kept for the next use: a scan's compressed bytes,
  // a decoder (about 400 KiB of tables and ring), an inflated piece.
  std::mutex poolMutex;
  std::vector<Buffer> freeData;
  std::vector<Buffer> freePieces;
  std::vector<std::unique_ptr<MarkerDecoder>> freeDecoders;
  template <typename T>
  T TakeFrom(std::vector<T>& pool) {
    std::lock_guard<std::mutex> lock(poolMutex);
    if (pool.empty()) return T();
    T t = std::move(pool.back());
    pool.pop_back();
    return t;
  }
  template <typename T>
  void GiveTo(std::vector<T>& pool, T t) {
    std::lock_guard<std::mutex> lock(poolMutex);
    pool.push_back(std::move(t));
  }
  std::unique_ptr<MarkerDecoder> TakeDecoder() {
    std::unique_ptr<MarkerDecoder> d = TakeFrom(freeDecoders);
    if (!d) return std::make_unique<MarkerDecoder>();
    d->Reset();
    return d;
  }
  void Recycle(Scan& s) {
    for (Piece& p : s.tail) GiveTo(freePieces, std::move(p.bytes));
    s.tail.clear();
    if (s.decoder) GiveTo(freeDecoders, std::move(s.decoder));
    if (s.data.data() != nullptr) GiveTo(freeData, std::move(s.data));
    s.data = Buffer();
  }

  void Read(Scan& s, std::uint64_t base) {
    s.base = base;
    s.data = TakeFrom(freeData);
    s.data.resize(options.chunkSize + kSlack);
    s.data.resize(ReadFullAt(readAt, base, s.data.data(), s.data.size()));
  }

  // From a known block boundary (bit), to the first boundary whose key is
  // at or past limit (bit).
  // With tails, the window there (none at the stream's start) lets ISA-L
  // take it all.
  std::unique_ptr<Scan> ScanFrom(std::uint64_t bit, std::uint64_t limit,
                                 const std::vector<std::uint8_t>& window) {
    auto s = std::make_unique<Scan>();
    Read(*s, bit >> 3);
    s->decoder = TakeDecoder();
    Bits in(s->data.data(), s->data.size(), bit - s->base * 8);
    s->from.key = bit - s->base * 8;
    const std::uint64_t relativeLimit = limit > s->base * 8 ? limit - s->base * 8 : 0;
    if (tails && (bit == 16 || window.size() == kWindow)) {
      const TailEnd t = Tail(*s, in.pos(), window, relativeLimit);
      if (t != TailEnd::Failed) {
        s->end = t == TailEnd::Joined ? Scan::End::Reached : Scan::End::Final;
        return s;
      }
    }
    s->end = DecodeTo(*s->decoder, in, s->data.data(), s->data.size(), relativeLimit);
    s->at = in.pos();
    return s;
  }

  // The rest of a scan from bit `at` (relative to its base), a block
  // boundary with window (at most 32 KiB; none at the stream's start)
  // before it, on ISA-L: to limit (bits relative to the base, the end of
  // the stretch), then on to the first place past it where a stored or
  // dynamic block may start and the inflater stands at the start of a
  // block (Joined: the scan ends there, at `at`), or to the end of the
  // final block (Final: the scan's dataEnd). Its bytes go to its tail.
  // Failed, with nothing kept, when the inflater finds damage or no such
  // place lies in the bytes read: the decoder of markers then goes on.
  enum class TailEnd { Failed, Joined, Final };
  TailEnd Tail(Scan& s, std::uint64_t at, const std::vector<std::uint8_t>& window,
               std::uint64_t limit) {
    const std::uint8_t* const bytes = s.data.data();
    const std::size_t dataSize = s.data.size();
    const std::size_t stretchEnd =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit >> 3, dataSize));
    std::size_t inPos = static_cast<std::size_t>(at >> 3);
    if (inPos >= dataSize) return TailEnd::Failed;
    const int offset = static_cast<int>(at & 7);
    std::uint8_t primed = 0;
    if (offset != 0) primed = static_cast<std::uint8_t>(bytes[inPos++] >> offset);
    std::unique_ptr<RawInflater> raw =
        MakeIsalRawInflater(primed, offset == 0 ? 0 : 8 - offset, window.data(), window.size());
    if (!raw) return TailEnd::Failed;
    bool final = false;

    Piece piece;
    std::size_t fill = 0;
    auto keep = [&] {
      if (fill == 0) return;
      piece.bytes.resize(fill);
      piece.adler = Adler(1, piece.bytes.data(), fill);
      s.tail.push_back(std::move(piece));
      piece = Piece();
      fill = 0;
    };
    auto drop = [&] {
      if (piece.bytes.data() != nullptr) GiveTo(freePieces, std::move(piece.bytes));
      for (Piece& p : s.tail) GiveTo(freePieces, std::move(p.bytes));
      s.tail.clear();
      return TailEnd::Failed;
    };
    // The 32 KiB before the end of the tail.
    auto windowAfter = [&] {
      s.windowAfter.assign(kWindow, 0);
      std::size_t need = kWindow;
      for (auto p = s.tail.rbegin(); p != s.tail.rend() && need > 0; ++p) {
        const std::size_t n = std::min(need, p->bytes.size());
        std::memcpy(s.windowAfter.data() + need - n, p->bytes.data() + p->bytes.size() - n, n);
        need -= n;
      }
      if (need > 0 && window.size() >= need)
        std::memcpy(s.windowAfter.data(), window.data() + window.size() - need, need);
    };
    // The input up to byte upTo, every byte of output taken.
    auto feed = [&](std::size_t upTo) {
      for (;;) {
        if (piece.bytes.data() == nullptr) {
          piece.bytes = TakeFrom(freePieces);
          piece.bytes.resize(kPiece);
        } else if (fill == kPiece) {
          keep();
          continue;
        }
        std::size_t in = upTo - inPos;
        std::size_t room = kPiece - fill;
        std::string error;
        const RawInflater::Status status =
            raw->Decode(bytes + inPos, &in, piece.bytes.data() + fill, &room, &error);
        inPos += in;
        fill += room;
        if (status == RawInflater::Status::End) {
          // Every byte is out with the end of the final block.
          final = true;
          return false;
        }
        if (status != RawInflater::Status::More) return false;
        if (inPos == upTo && fill < kPiece) return true;
        if (in == 0 && room == 0) return false;
      }
    };
    auto ended = [&] {
      if (!final) return drop();
      keep();
      s.hasTail = true;
      s.tailStart = at;
      s.dataEnd = s.base + inPos - raw->HeldAfterEnd();
      return TailEnd::Final;
    };

    if (!feed(std::max(inPos, stretchEnd))) return ended();
    std::uint64_t from = static_cast<std::uint64_t>(stretchEnd) * 8;
    for (;;) {
      // The candidate the next stretch's scan has come to, when it is this
      // far: every place before it is no candidate or did not decode, so
      // it is the next one worth trying.
      std::optional<Candidate> c = Hint((s.base + stretchEnd) / options.chunkSize, s.base);
      if (!c || c->key < from)
        c = FindCandidate(bytes, dataSize, from, static_cast<std::uint64_t>(dataSize) * 8,
                          *s.decoder, stopPlanning);
      if (!c) return drop();
      from = c->stored ? c->key + 8 : c->key + 1;
      // A stored block's header bits stand in the bytes before its LEN
      // field, a dynamic one's from its first bit.
      const std::size_t target =
          static_cast<std::size_t>(c->stored ? c->key >> 3 : (c->key + 7) >> 3);
      if (target < inPos) continue;
      if (!feed(target)) return ended();
      const int held = raw->BitsHeldAtBlockStart();
      if (held < 0) continue;
      const std::uint64_t boundary =
          static_cast<std::uint64_t>(target) * 8 - static_cast<unsigned>(held);
      if (c->stored ? KeyOf(bytes, dataSize, boundary) != c->key : boundary != c->key) continue;
      keep();
      s.hasTail = true;
      s.tailStart = at;
      s.at = boundary;
      windowAfter();
      return TailEnd::Joined;
    }
  }

  // The candidate a scan is trying in its stretch (the first not found
  // wrong), for the scan before it, by stretch: key * 2 + stored + 1 (bits
  // from the input's start), 0 while none is known.
  std::vector<std::atomic<std::uint64_t>> hints;
  void SetHint(std::uint64_t k, const Candidate& c) {
    if (k < hints.size())
      hints[k].store(((k * options.chunkSize * 8 + c.key) << 1 | (c.stored ? 1 : 0)) + 1,
                     std::memory_order_release);
  }
  // Relative to base.
  std::optional<Candidate> Hint(std::uint64_t k, std::uint64_t base) const {
    if (k >= hints.size()) return std::nullopt;
    const std::uint64_t v = hints[k].load(std::memory_order_acquire);
    if (v == 0 || ((v - 1) >> 1) < base * 8) return std::nullopt;
    return Candidate{((v - 1) >> 1) - base * 8, ((v - 1) & 1) != 0};
  }

  // Stretch k from the first candidate in it that decodes to its end.
  std::unique_ptr<Scan> ScanStretch(std::uint64_t k) {
    auto s = std::make_unique<Scan>();
    const std::size_t chunk = options.chunkSize;
    Read(*s, k * chunk);
    const std::uint8_t* const bytes = s->data.data();
    const std::size_t dataSize = s->data.size();
    const std::uint64_t limit = static_cast<std::uint64_t>(chunk) * 8;
    s->decoder = TakeDecoder();
    std::uint64_t from = 0;
    while (from < limit && from < static_cast<std::uint64_t>(dataSize) * 8) {
      const std::optional<Candidate> c =
          FindCandidate(bytes, dataSize, from, limit, *s->decoder, stopPlanning);
      if (!c) break;
      SetHint(k, *c);
      s->decoder->Reset();
      Bits in(bytes, dataSize, c->stored ? c->key : c->data);
      const bool first = c->stored ? s->decoder->StoredBody(in) : s->decoder->DynamicData(in);
      Scan::End e = Scan::End::Failed;
      if (first && !in.Over()) {
        e = KeyOf(bytes, dataSize, in.pos()) >= limit
                ? Scan::End::Reached
                : DecodeTo(*s->decoder, in, bytes, dataSize, limit, tails);
      }
      if (e == Scan::End::Clean) {
        std::vector<std::uint8_t> window;
        s->decoder->WindowAfter(std::vector<std::uint8_t>(), window);  // (clean: no marker)
        const TailEnd t = Tail(*s, in.pos(), window, limit);
        if (t != TailEnd::Failed) {
          s->from = *c;
          s->end = t == TailEnd::Joined ? Scan::End::Reached : Scan::End::Final;  // (s->at set)
          return s;
        }
        // On with the decoder of markers from where it came clean.
        e = DecodeTo(*s->decoder, in, bytes, dataSize, limit);
      }
      if (e != Scan::End::Failed) {
        s->from = *c;
        s->end = e;
        s->at = in.pos();
        return s;
      }
      from = c->stored ? c->key + 8 : c->key + 1;
    }
    Recycle(*s);
    return s;
  }

  void Scanner() {
    const std::uint64_t stretches = (size + options.chunkSize - 1) / options.chunkSize;
    const std::uint64_t ahead = static_cast<std::uint64_t>(options.threads) + 1;
    for (;;) {
      std::uint64_t k = 0;
      {
        std::unique_lock<std::mutex> lock(scanMutex);
        scanRoom.wait(lock, [&] { return stopPlanning.load() || nextStretch <= joined + ahead; });
        if (stopPlanning.load() || nextStretch >= stretches) return;
        k = nextStretch++;
      }
      std::unique_ptr<Scan> s;
      try {
        s = ScanStretch(k);
      } catch (...) {
        s = std::make_unique<Scan>();  // (the read fails again where it is needed)
      }
      s->done = true;
      std::lock_guard<std::mutex> lock(scanMutex);
      scans[k] = std::move(s);
      if (k == awaited) scanDone.notify_one();
    }
  }

  // The scan of stretch k once done; null when planning stops.
  std::unique_ptr<Scan> TakeScan(std::uint64_t k) {
    std::unique_lock<std::mutex> lock(scanMutex);
    awaited = k;
    scanDone.wait(lock, [&] { return stopPlanning.load() || scans.count(k) != 0; });
    awaited = ~std::uint64_t{0};
    if (stopPlanning.load()) return nullptr;
    std::unique_ptr<Scan> s = std::move(scans[k]);
    for (auto i = scans.begin(); i != scans.end() && i->first <= k; i = scans.erase(i))
      if (i->second) Recycle(*i->second);
    // As many stretches more may be taken as the planner moved on.
    const std::uint64_t moved = k - joined;
    joined = k;
    if (moved == 1)
      scanRoom.notify_one();
    else if (moved > 1)
      scanRoom.notify_all();
    return s;
  }

  // Starts a chunk's thread and hands the chunk on; false when stopped.
  bool HandOn(std::unique_ptr<Chunk> c) {
    const std::size_t pieces = std::max<std::size_t>(kQueuePieces, 3 * options.chunkSize / kPiece);
    c->queue = std::make_unique<stream::BoundedQueue<Piece>>(pieces);
    Chunk* const raw = c.get();
    c->worker = std::thread([this, raw] { Inflate(*raw); });
    planned.fetch_add(1);
    return chunks->Push(std::move(c));
  }

  // The chunk takes the scan's tail: the bytes before it (outCount) it
  // inflates itself.
  void TakeTail(Chunk& c, Scan& s) {
    tailCount.fetch_add(1);
    c.hasTail = true;
    c.outCount = s.decoder->out();
    c.tailStart = s.base * 8 + s.tailStart;
    c.tail = std::move(s.tail);
    s.tail.clear();
  }

  // The planner: chunk after chunk, each from where the one before ended,
  // with the window (of markers resolved) there.
  void Plan() {
    try {
      const std::uint64_t chunkBits = static_cast<std::uint64_t>(options.chunkSize) * 8;
      std::unique_ptr<Scan> cur =
          ScanFrom(16, chunkBits, std::vector<std::uint8_t>());  // after the two header bytes
      std::uint64_t curStart = 16;
      std::vector<std::uint8_t> window;
      for (;;) {
        if (stopPlanning.load()) return;
        auto c = std::make_unique<Chunk>();
        c->start = curStart;
        c->window = window;
        if (cur->end != Scan::End::Reached) {
          // It runs to the stream's end (or its damage) on its thread; or
          // to where its tail starts, the tail then to the end.
          if (cur->hasTail) {
            TakeTail(*c, *cur);
            c->tailDataEnd = cur->dataEnd;
          }
          HandOn(std::move(c));
          chunks->Close();
          return;
        }
        const std::uint64_t stop = cur->base * 8 + cur->at;
        c->hasNext = true;
        c->stop = stop;
        c->outCount = cur->decoder->out();
        std::vector<std::uint8_t> after;
        if (cur->hasTail) {
          TakeTail(*c, *cur);
          after = std::move(cur->windowAfter);
        } else {
          cur->decoder->WindowAfter(window.empty() ? std::vector<std::uint8_t>(kWindow, 0) : window,
                                    after);
        }
        window.swap(after);
        const std::uint64_t key =
            KeyOf(cur->data.data(), cur->data.size(), cur->at) + cur->base * 8;
        Recycle(*cur);
        cur.reset();
        if (!HandOn(std::move(c))) return;
        // The stretch the next chunk starts in: its scan, when it starts
        // right there; otherwise a scan from that point.
        const std::uint64_t k = key / chunkBits;
        std::unique_ptr<Scan> s;
        if (k < (size + options.chunkSize - 1) / options.chunkSize) {
          s = TakeScan(k);
          if (!s) return;
        }
        if (s && s->end != Scan::End::None && s->base * 8 + s->from.key == key) {
          cur = std::move(s);
        } else {
          if (s) Recycle(*s);
          cur = ScanFrom(stop, (k + 1) * chunkBits, window);
        }
        curStart = stop;
      }
    } catch (...) {
      chunks->Close(std::current_exception());
    }
  }

  // A chunk's thread: the inflater from its start with its window, its
  // pieces into its queue; past the point where the next chunk starts it
  // goes on to the stream's end, and the chunks after it are not read.
  void Inflate(Chunk& c) {
    try {
      std::unique_ptr<FromBoundary> z = MakeFrom(options.codec, readAt, c.start, c.window);
      if (c.hasNext || c.hasTail) z->SetStop(c.outCount, c.hasTail ? c.tailStart : c.stop);
      bool overshot = false;
      for (;;) {
        Piece p;
        p.bytes = TakeFrom(freePieces);
        p.bytes.resize(kPiece);
        std::size_t written = 0;
        const FromBoundary::Status status = z->Step(p.bytes.data(), p.bytes.size(), written);
        p.bytes.resize(written);
        p.adler = Adler(1, p.bytes.data(), p.bytes.size());
        if (z->overshot() && !overshot) {
          overshot = true;
          overshoots.fetch_add(1);
          c.hasNext = false;
          // The chunks planned after this one start where it does not end.
          // (The reader drops them; the queue of chunks is not touched here,
          // as a chunk's end joins this thread.)
          stopPlanning.store(true);
        }
        if (!p.bytes.empty() && !c.queue->Push(std::move(p))) return;
        if (status == FromBoundary::Status::Stopped && c.hasTail) {
          // The reader takes the tail from the chunk itself, after the
          // queue; with no next chunk the tail ended the deflate data.
          c.tailReady = true;
          c.end = c.hasNext ? status : FromBoundary::Status::End;
          if (!c.hasNext) c.dataEnd = c.tailDataEnd;
          c.queue->Close();
          return;
        }
        if (status != FromBoundary::Status::More) {
          c.end = status;
          c.message = z->message();
          c.dataEnd = z->dataEnd();
          c.queue->Close();
          return;
        }
      }
    } catch (...) {
      c.queue->Close(std::current_exception());
    }
  }

  // Fills piece with the next bytes to hand on; false at the end or fault.
  bool Next() {
    for (;;) {
      if (fault != InflateFault::None || done) return false;
      if (single) {
        piece.bytes.resize(kPiece);
        std::size_t written = 0;
        const FromBoundary::Status status = single->Step(piece.bytes.data(), kPiece, written);
        piece.bytes.resize(written);
        piece.adler = Adler(1, piece.bytes.data(), written);
        if (status != FromBoundary::Status::More) {
          // Judged once the last piece is handed on (and in the checksum).
          singleEnd = status;
          singleMessage = single->message();
          singleDataEnd = single->dataEnd();
          single.reset();
        }
        if (!piece.bytes.empty()) return true;
        continue;
      }
      if (singleEnd != FromBoundary::Status::More) {
        const FromBoundary::Status status = singleEnd;
        singleEnd = FromBoundary::Status::More;
        Ended(status, singleMessage, singleDataEnd);
        continue;
      }
      if (!chunk) {
        if (!chunks->Pop(chunk)) {
          // Planning stopped (a chunk that ran past its stop has ended
          // where the stream does) or every chunk stopped where another
          // began: the rest on one decoder.
          GoSingle(resume);
          continue;
        }
      }
      Chunk& c = *chunk;
      if (!c.checked && c.start != resume) {
        // Only a chunk that starts where the one before it ended is taken.
        GoSingle(resume);
        continue;
      }
      if (!c.checked && c.window.size() == kWindow && c.window != ActualWindow()) {
        // A window that did not hold: from this chunk's start on one decoder.
        GoSingle(c.start);
        continue;
      }
      c.checked = true;
      if (c.queue->Pop(piece)) {
        if (piece.bytes.empty()) continue;
        return true;
      }
      if (c.tailReady && c.tailAt < c.tail.size()) {
        piece = std::move(c.tail[c.tailAt++]);
        if (piece.bytes.empty()) continue;
        return true;
      }
      if (c.end == FromBoundary::Status::Stopped) {
        resume = c.stop;
        Progress(c.stop >> 3);
        chunk.reset();
        continue;
      }
      Ended(c.end, c.message, c.dataEnd);
      StopPlanner();
      if (!done && fault == InflateFault::None)
        Fail(InflateFault::Damaged, "the compressed archive is damaged (it ends unexpectedly)");
      return false;
    }
  }

  std::size_t Read(std::uint8_t* buffer, std::size_t want) {
    job.Checkpoint();
    if (!started) {
      started = true;
      CheckHeader();
      if (fault == InflateFault::None) {
        planner = std::thread([this] { Plan(); });
        for (int t = 0; t < options.threads; ++t) scanners.emplace_back([this] { Scanner(); });
      }
    }
    if (want == 0) return 0;
    while (pieceAt >= piece.bytes.size()) {
      if (piece.bytes.data() != nullptr) GiveTo(freePieces, std::move(piece.bytes));
      piece.bytes = Buffer();
      pieceAt = 0;
      if (!Next()) {
        if (fault != InflateFault::None) Raise();
        return 0;
      }
      Emitted(piece);
    }
    const std::size_t n = std::min(want, piece.bytes.size() - pieceAt);
    std::memcpy(buffer, piece.bytes.data() + pieceAt, n);
    pieceAt += n;
    return n;
  }
};

ParallelInflateSource::ParallelInflateSource(ReadAt readAt, std::uint64_t size,
                                             job::JobContext& job, ParallelInflateOptions options)
    : impl_(std::make_unique<Impl>(std::move(readAt), size, job, std::move(options))) {}

ParallelInflateSource::~ParallelInflateSource() = default;

std::size_t ParallelInflateSource::Read(std::uint8_t* buffer, std::size_t size) {
  return impl_->Read(buffer, size);
}

bool ParallelInflateSource::complete() const { return impl_->done; }
InflateFault ParallelInflateSource::fault() const { return impl_->fault; }
std::uint64_t ParallelInflateSource::streamEnd() const { return impl_->end; }
ParallelInflateStats ParallelInflateSource::stats() const {
  ParallelInflateStats s = impl_->stats;
  s.chunks = impl_->planned.load();
  s.fallbacks += impl_->overshoots.load();
  s.tails = impl_->tailCount.load();
  return s;
}

}  // namespace quorvex::container
