#include "container/parallel_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
constexpr std::size_t kSlack = 64 * 1024;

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
      for (int k = 7; k >= 0; --k) word = (word << 8) | data_[byte + static_cast<unsigned>(k)];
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
    const std::size_t size = std::size_t{1} << maxLength;
    std::fill(table_.begin(), table_.begin() + static_cast<std::ptrdiff_t>(size), 0);
    for (int symbol = 0; symbol < n; ++symbol) {
      const int length = lengths[symbol];
      if (length == 0) continue;
      const unsigned c = static_cast<unsigned>(next[length]++);
      unsigned reversed = 0;
      for (int b = 0; b < length; ++b) reversed |= ((c >> b) & 1u) << (length - 1 - b);
      for (std::size_t k = reversed; k < size; k += std::size_t{1} << length)
        table_[k] = static_cast<std::uint16_t>((symbol << 4) | length);
    }
    return true;
  }

  // The next symbol, or -1 for a code that stands for none.
  int Decode(Bits& in) const {
    if (bits_ == 0) return -1;
    const std::uint16_t e = table_[in.Peek(bits_)];
    const int length = e & 15;
    if (length == 0) return -1;
    in.Skip(length);
    return e >> 4;
  }

 private:
  int bits_ = 0;
  std::array<std::uint16_t, 1u << 15> table_{};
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
// are kept: the bytes themselves come from zlib later.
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
        return Stored(in);
      case 1:
        return Data(in, fixedLiterals_, fixedDistances_);
      case 2:
        return ReadDynamicTables(in, literals_, distances_, scratch_) &&
               Data(in, literals_, distances_);
      default:
        return false;
    }
  }

  // A dynamic block's header and data from in (after its three bits),
  // decoded from an empty ring; the ring is set up only once the tables
  // hold, which few places in a stream pass.
  bool FirstDynamicBlock(Bits& in) {
    if (!ReadDynamicTables(in, literals_, distances_, scratch_)) return false;
    Reset();
    return Data(in, literals_, distances_);
  }

  std::uint64_t out() const { return out_; }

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
  bool Stored(Bits& in) {
    in.AlignToByte();
    const std::uint32_t length = in.Take(16);
    const std::uint32_t inverse = in.Take(16);
    if (in.Over() || length != (~inverse & 0xFFFFu)) return false;
    const std::uint64_t byte = in.pos() >> 3;
    if (byte + length > in.size()) return false;
    const std::uint8_t* data = in.data() + byte;
    for (std::uint32_t k = 0; k < length; ++k) ring_[(out_++) & kMask] = data[k];
    in.Skip(static_cast<int>(length) * 8);
    return true;
  }

  bool Data(Bits& in, const Huffman& literals, const Huffman& distances) {
    for (;;) {
      int symbol = literals.Decode(in);
      if (symbol < 0) return false;
      if (symbol < 256) {
        ring_[(out_++) & kMask] = static_cast<std::uint16_t>(symbol);
        continue;
      }
      if (symbol == 256) return !in.Over();
      symbol -= 257;
      if (symbol >= 29) return false;
      const std::uint32_t length = kLengthBase[symbol] + in.Take(kLengthExtra[symbol]);
      const int d = distances.Decode(in);
      if (d < 0 || d >= 30) return false;
      const std::uint64_t distance = kDistanceBase[d] + in.Take(kDistanceExtra[d]);
      if (in.Over()) return false;
      for (std::uint32_t k = 0; k < length; ++k, ++out_)
        ring_[out_ & kMask] = ring_[(out_ - distance) & kMask];
    }
  }

  std::array<std::uint16_t, kWindow> ring_;
  std::uint64_t out_ = 0;
  Huffman literals_;
  Huffman distances_;
  Huffman scratch_;
  Huffman fixedLiterals_;
  Huffman fixedDistances_;
};

// The first bit in [from, to) where a non-final dynamic block starts whose
// tables are complete, whose data decodes and after which another block
// header may stand.
std::optional<std::uint64_t> FindBlockStart(const std::uint8_t* data, std::size_t size,
                                            std::uint64_t from, std::uint64_t to,
                                            MarkerDecoder& decoder, const std::atomic<bool>& stop) {
  for (std::uint64_t p = from; p < to; ++p) {
    if ((p & 0xFFFF) == 0 && stop.load(std::memory_order_relaxed)) return std::nullopt;
    Bits in(data, size, p);
    if (in.Peek(3) != 4) continue;  // BFINAL 0, BTYPE 2
    in.Skip(3);
    if (!decoder.FirstDynamicBlock(in)) continue;
    if (in.Peek(3) >> 1 == 3) continue;  // BTYPE 3 never stands
    return p;
  }
  return std::nullopt;
}

// ---- zlib from a bit offset -------------------------------------------------

class ZlibFrom {
 public:
  enum class Status { More, Stopped, End, Damaged, Truncated };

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
  ~ZlibFrom() { inflateEnd(&z_); }
  ZlibFrom(const ZlibFrom&) = delete;
  ZlibFrom& operator=(const ZlibFrom&) = delete;

  // Stops at the block boundary where stopOut bytes have come out and
  // stopBit is reached, when hasStop; past it without meeting both, the
  // stop is dropped (overshot() tells) and the stream goes on to its end.
  void SetStop(std::uint64_t stopOut, std::uint64_t stopBit) {
    hasStop_ = true;
    stopOut_ = stopOut;
    stopBit_ = stopBit;
  }
  bool overshot() const { return overshot_; }
  std::uint64_t produced() const { return produced_; }
  std::string message() const { return message_; }
  // The first byte after the deflate data, at the end.
  std::uint64_t dataEnd() const { return inPos_ - z_.avail_in; }

  Status Step(std::uint8_t* out, std::size_t capacity, std::size_t& written) {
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
  using Piece = std::vector<std::uint8_t>;

  struct Chunk {
    std::uint64_t start = 0;  // bit
    std::uint64_t stop = 0;   // bit where the next chunk starts, when hasNext
    bool hasNext = false;
    bool decoded = false;
    std::uint64_t outCount = 0;
    std::unique_ptr<MarkerDecoder> marks;
    std::vector<std::uint8_t> window;  // the 32 KiB before the chunk (its thread reads it)
    bool checked = false;              // the window is what came before
    std::unique_ptr<stream::BoundedQueue<Piece>> queue;
    // Set by the chunk's thread before it closes its queue.
    ZlibFrom::Status end = ZlibFrom::Status::More;
    std::string message;
    std::uint64_t dataEnd = 0;
  };

  // The chunks of one stretch of the input, each inflated by zlib on a
  // thread of its own into its queue; or, where no start was found, the
  // point from which the rest goes on one decoder.
  struct Round {
    std::vector<Chunk> chunks;
    std::vector<std::thread> workers;
    bool last = false;
    bool single = false;
    std::uint64_t singleStart = 0;
    ~Round() {
      for (Chunk& c : chunks)
        if (c.queue) c.queue->Cancel();
      for (std::thread& t : workers)
        if (t.joinable()) t.join();
    }
  };

  Impl(ReadAt r, std::uint64_t s, job::JobContext& j, ParallelInflateOptions o)
      : readAt(std::move(r)), size(s), job(j), options(o), actual(kWindow, 0) {
    options.threads = std::max(2, options.threads);
    options.chunkSize = std::max<std::size_t>(options.chunkSize, 64 * 1024);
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

  // The planner finds the starts and windows of the next round while the
  // chunks of the current one are inflated and handed on.
  std::thread planner;
  std::atomic<bool> stopPlanning{false};
  stream::BoundedQueue<std::unique_ptr<Round>> rounds{1};
  std::unique_ptr<Round> round;
  std::size_t current = 0;

  std::unique_ptr<ZlibFrom> single;  // the stream on one decoder, from a point that held
  ZlibFrom::Status singleEnd = ZlibFrom::Status::More;  // how it ended, not yet judged
  std::string singleMessage;
  std::uint64_t singleDataEnd = 0;

  Piece piece;
  std::size_t pieceAt = 0;
  uLong adler = adler32(0, nullptr, 0);
  std::uint64_t emitted = 0;
  std::vector<std::uint8_t> actual;  // ring of the last 32 KiB handed on

  void Fail(InflateFault what, const std::string& message) {
    if (fault != InflateFault::None) return;
    fault = what;
    faultMessage = message;
  }
  [[noreturn]] void Raise() const { throw JobError(Code::Damaged, faultMessage); }

  void StopPlanner() {
    stopPlanning.store(true);
    rounds.Cancel();
    round.reset();
    if (planner.joinable()) planner.join();
  }

  std::vector<std::uint8_t> ActualWindow() const {
    std::vector<std::uint8_t> w(kWindow);
    for (std::size_t k = 0; k < kWindow; ++k) w[k] = actual[(emitted + k) & kMask];
    return w;
  }

  void Emitted(const std::uint8_t* data, std::size_t n) {
    adler = adler32(adler, data, static_cast<uInt>(n));
    const std::size_t keep = std::min(n, kWindow);
    for (std::size_t k = n - keep; k < n; ++k) actual[(emitted + k) & kMask] = data[k];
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
  }

  void Ended(ZlibFrom::Status status, const std::string& message, std::uint64_t dataEnd) {
    switch (status) {
      case ZlibFrom::Status::End:
        Trailer(dataEnd);
        break;
      case ZlibFrom::Status::Damaged:
        Fail(InflateFault::Damaged, "the compressed archive is damaged (" + message + ")");
        break;
      case ZlibFrom::Status::Truncated:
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
    single = std::make_unique<ZlibFrom>(
        readAt, start, emitted == 0 ? std::vector<std::uint8_t>() : ActualWindow());
  }

  // Runs body(i) for i in [0, n) on up to the stage's threads.
  template <typename Body>
  void Parallel(std::size_t n, Body body) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex errorMutex;
    const auto work = [&] {
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= n) return;
        try {
          body(i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(errorMutex);
          if (!error) error = std::current_exception();
        }
      }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(n, static_cast<std::size_t>(options.threads));
    for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    if (error) std::rethrow_exception(error);
  }

  // The planner's loop: round after round, each with the start and the
  // window (of markers resolved) where the one before it ends.
  void Plan() {
    try {
      std::uint64_t start = 16;  // bit: after the two header bytes
      std::vector<std::uint8_t> window;
      while (!stopPlanning.load()) {
        std::unique_ptr<Round> next = PlanRound(start, window);
        const bool last = next->last || next->single;
        if (!rounds.Push(std::move(next))) return;
        if (last) break;
      }
      rounds.Close();
    } catch (...) {
      rounds.Close(std::current_exception());
    }
  }

  // One round from start (a block start that the round before found), with
  // the window before it (empty at the stream's start); on return start and
  // window are where the next round begins.
  std::unique_ptr<Round> PlanRound(std::uint64_t& start, std::vector<std::uint8_t>& window) {
    auto out = std::make_unique<Round>();
    const std::uint64_t base = start >> 3;
    const std::uint64_t baseBit = base * 8;
    const std::size_t chunk = options.chunkSize;
    const std::size_t n = static_cast<std::size_t>(options.threads);
    std::vector<std::uint8_t> data((n + 1) * chunk + kSlack);
    data.resize(ReadFullAt(readAt, base, data.data(), data.size()));
    const bool atEnd = base + data.size() >= size;

    std::vector<std::optional<std::uint64_t>> found(n + 1);
    std::vector<std::unique_ptr<MarkerDecoder>> decoders(n + 1);
    Parallel(n, [&](std::size_t i) {
      const std::size_t j = i + 1;
      if (j * chunk >= data.size()) return;
      decoders[j] = std::make_unique<MarkerDecoder>();
      const std::uint64_t from = static_cast<std::uint64_t>(j) * chunk * 8;
      const std::uint64_t to = std::min<std::uint64_t>((j + 1) * chunk, data.size()) * 8;
      const auto p = FindBlockStart(data.data(), data.size(), from, to, *decoders[j], stopPlanning);
      if (p) found[j] = *p + baseBit;
    });

    std::vector<std::uint64_t> starts{start};
    for (std::size_t j = 1; j <= n; ++j)
      if (found[j] && *found[j] > starts.back()) starts.push_back(*found[j]);
    // The last start found opens the next round, unless the input ends here.
    const std::size_t decode = atEnd ? starts.size() : starts.size() - 1;
    if (decode == 0) {
      // No block starts in sight: the rest on one decoder.
      out->single = true;
      out->singleStart = start;
      return out;
    }
    std::vector<Chunk>& chunks = out->chunks;
    chunks.resize(decode);
    for (std::size_t i = 0; i < decode; ++i) {
      chunks[i].start = starts[i];
      chunks[i].hasNext = i + 1 < starts.size();
      if (chunks[i].hasNext) chunks[i].stop = starts[i + 1];
      chunks[i].marks = std::move(decoders[i]);
      if (!chunks[i].marks) chunks[i].marks = std::make_unique<MarkerDecoder>();
    }
    Parallel(decode, [&](std::size_t i) {
      Chunk& c = chunks[i];
      c.marks->Reset();
      Bits in(data.data(), data.size(), c.start - baseBit);
      for (;;) {
        if (stopPlanning.load(std::memory_order_relaxed)) return;
        bool final = false;
        if (!c.marks->Block(in, final)) return;
        const std::uint64_t at = in.pos() + baseBit;
        if (c.hasNext) {
          if (at == c.stop) break;
          if (at > c.stop || final) return;
        } else if (final) {
          break;
        }
      }
      c.decoded = true;
      c.outCount = c.marks->out();
    });

    // The windows, one after the other; a chunk that did not decode to
    // where the next one starts runs to the end, and so does the round.
    out->last = atEnd;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      Chunk& c = chunks[i];
      c.window = window;
      if (!c.decoded || !c.hasNext) {
        c.hasNext = false;
        chunks.resize(i + 1);
        out->last = true;
        break;
      }
      std::vector<std::uint8_t> after;
      c.marks->WindowAfter(window.empty() ? std::vector<std::uint8_t>(kWindow, 0) : window, after);
      window.swap(after);
    }
    if (!out->last) start = chunks.back().stop;
    for (Chunk& c : chunks) {
      c.marks.reset();
      c.queue = std::make_unique<stream::BoundedQueue<Piece>>(kQueuePieces);
    }
    data = std::vector<std::uint8_t>();
    planned.fetch_add(chunks.size());
    Round* r = out.get();
    for (std::size_t i = 0; i < chunks.size(); ++i)
      out->workers.emplace_back([this, r, i] { Inflate(*r, i); });
    return out;
  }

  // A chunk's thread: zlib from its start with its window, its pieces into
  // its queue; past the point where the next chunk starts it goes on to the
  // stream's end, and the chunks after it are dropped.
  void Inflate(Round& r, std::size_t i) {
    Chunk& c = r.chunks[i];
    try {
      ZlibFrom z(readAt, c.start, c.window);
      if (c.hasNext) z.SetStop(c.outCount, c.stop);
      bool overshot = false;
      for (;;) {
        Piece p(kPiece);
        std::size_t written = 0;
        const ZlibFrom::Status status = z.Step(p.data(), p.size(), written);
        p.resize(written);
        if (z.overshot() && !overshot) {
          overshot = true;
          overshoots.fetch_add(1);
          for (std::size_t k = i + 1; k < r.chunks.size(); ++k) r.chunks[k].queue->Cancel();
          // The rounds planned after this one start where it does not end.
          stopPlanning.store(true);
          rounds.Cancel();
        }
        if (!p.empty() && !c.queue->Push(std::move(p))) return;
        if (status != ZlibFrom::Status::More) {
          c.end = status;
          c.message = z.message();
          c.dataEnd = z.dataEnd();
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
        piece.resize(kPiece);
        std::size_t written = 0;
        const ZlibFrom::Status status = single->Step(piece.data(), piece.size(), written);
        piece.resize(written);
        if (status != ZlibFrom::Status::More) {
          // Judged once the last piece is handed on (and in the checksum).
          singleEnd = status;
          singleMessage = single->message();
          singleDataEnd = single->dataEnd();
          single.reset();
        }
        if (!piece.empty()) return true;
        continue;
      }
      if (singleEnd != ZlibFrom::Status::More) {
        const ZlibFrom::Status status = singleEnd;
        singleEnd = ZlibFrom::Status::More;
        Ended(status, singleMessage, singleDataEnd);
        continue;
      }
      if (!round || current >= round->chunks.size()) {
        const bool wasLast = round && round->last;
        round.reset();
        if (wasLast || !rounds.Pop(round)) {
          // Every chunk of the last round stopped where another began.
          Fail(InflateFault::Damaged, "the compressed archive is damaged (it ends unexpectedly)");
          return false;
        }
        current = 0;
        if (round->single) {
          const std::uint64_t from = round->singleStart;
          GoSingle(from);
          continue;
        }
        continue;
      }
      Chunk& c = round->chunks[current];
      if (!c.checked && c.window.size() == kWindow && c.window != ActualWindow()) {
        // A window that did not hold: from this chunk's start on one decoder.
        const std::uint64_t from = c.start;
        GoSingle(from);
        continue;
      }
      c.checked = true;
      if (c.queue->Pop(piece)) {
        if (piece.empty()) continue;
        return true;
      }
      if (c.end == ZlibFrom::Status::Stopped) {
        ++current;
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
      if (fault == InflateFault::None) planner = std::thread([this] { Plan(); });
    }
    if (want == 0) return 0;
    while (pieceAt >= piece.size()) {
      piece.clear();
      pieceAt = 0;
      if (!Next()) {
        if (fault != InflateFault::None) Raise();
        return 0;
      }
      Emitted(piece.data(), piece.size());
    }
    const std::size_t n = std::min(want, piece.size() - pieceAt);
    std::memcpy(buffer, piece.data() + pieceAt, n);
    pieceAt += n;
    return n;
  }
};

ParallelInflateSource::ParallelInflateSource(ReadAt readAt, std::uint64_t size,
                                             job::JobContext& job, ParallelInflateOptions options)
    : impl_(std::make_unique<Impl>(std::move(readAt), size, job, options)) {}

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
  return s;
}

}  // namespace quorvex::container
