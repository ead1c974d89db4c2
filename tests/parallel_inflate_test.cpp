// The parallel inflate of one zlib stream hands on exactly what zlib's own
// streaming inflate hands on: the same bytes for whole streams of every
// kind (levels, stored blocks, flush points as devices and the parallel
// deflate write them), and on damage and truncation the same bytes before
// the fault, then Damaged. zlib is the oracle throughout.
#include "container/parallel_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "container/inflate_source.h"
#include "job/cancel.h"
#include "job/job_context.h"
#include "job/job_error.h"

namespace {

using quorvex::container::InflateFault;
using quorvex::container::ParallelInflateOptions;
using quorvex::container::ParallelInflateSource;
using Bytes = std::vector<std::uint8_t>;

// Text-like data with long and short repeats, as app data is.
Bytes Data(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"backup", "android",  "com.example.app", "<map>",        "</string>",
                         "\n",     "value=\"", "0123456789",      "shared_prefs", " "};
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    if (rng() % 8 == 0) {
      out.push_back(static_cast<std::uint8_t>(rng()));
      continue;
    }
    const char* w = words[rng() % 10];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(size);
  return out;
}

// Words of random letters, now and then a phrase from the last 2,000
// bytes again: what is repeated is near, as in most files.
Bytes Prose(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size + 64);
  while (out.size() < size) {
    if (out.size() > 2000 && rng() % 4 == 0) {
      const std::size_t length = 8 + rng() % 32;
      const std::size_t from = out.size() - 2000 + rng() % (2000 - length);
      for (std::size_t k = 0; k < length; ++k) out.push_back(out[from + k]);
      continue;
    }
    for (unsigned k = 3 + rng() % 7; k > 0; --k)
      out.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
    out.push_back(' ');
  }
  out.resize(size);
  return out;
}

// zlib's deflate at level, with a flush of the given kind every flushEvery
// input bytes (0: none).
Bytes Deflate(const Bytes& data, int level, std::size_t flushEvery = 0, int flush = Z_SYNC_FLUSH) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, level), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + data.size() / 100 + 1024);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t at = 0;
  const std::size_t step = flushEvery == 0 ? data.size() : flushEvery;
  do {
    const std::size_t n = std::min(step, data.size() - at);
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    const int rc = deflate(&z, at == data.size() ? Z_FINISH : flush);
    EXPECT_NE(rc, Z_STREAM_ERROR);
  } while (at < data.size());
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Raw deflate data (no zlib header or trailer) at level.
Bytes RawDeflate(const Bytes& data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// What zlib's streaming inflate hands on, and whether it ended well.
struct Reference {
  Bytes bytes;
  bool ok = false;
};
Reference Inflate(const Bytes& stream) {
  Reference r;
  z_stream z{};
  inflateInit(&z);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  Bytes buffer(1 << 16);
  for (;;) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    r.bytes.insert(r.bytes.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    if (rc == Z_STREAM_END) {
      r.ok = true;
      break;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return r;
}

// What the one-stream stage hands on with codec (ISA-L's where built in).
class BytesSource : public quorvex::stream::Source {
 public:
  explicit BytesSource(const Bytes& bytes) : bytes_(bytes) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const Bytes& bytes_;
  std::size_t at_ = 0;
};
Reference OneStream(const Bytes& stream, quorvex::container::Codec codec) {
  if (codec == quorvex::container::Codec::Zlib) return Inflate(stream);
  quorvex::job::CancelToken cancel;
  quorvex::job::JobContext context(cancel);
  BytesSource input(stream);
  quorvex::container::InflateSource inflate(input, context, codec);
  Reference r;
  Bytes buffer(1 << 16);
  try {
    while (const std::size_t n = inflate.Read(buffer.data(), buffer.size()))
      r.bytes.insert(r.bytes.end(), buffer.data(), buffer.data() + n);
    r.ok = true;
  } catch (const quorvex::job::JobError&) {
  }
  return r;
}

struct Outcome {
  Bytes bytes;
  bool raised = false;
  std::string message;
  bool complete = false;
  InflateFault fault = InflateFault::None;
  quorvex::container::ParallelInflateStats stats;
  std::uint64_t end = 0;
};

Outcome RunParallel(const Bytes& stream, int threads, std::size_t chunk,
                    quorvex::container::Codec codec = quorvex::container::Codec::Zlib) {
  quorvex::job::CancelToken cancel;
  quorvex::job::JobContext context(cancel);
  ParallelInflateOptions options;
  options.threads = threads;
  options.chunkSize = chunk;
  options.codec = codec;
  ParallelInflateSource source(
      [&stream](std::uint64_t offset, std::uint8_t* buffer, std::size_t size) -> std::size_t {
        if (offset >= stream.size()) return 0;
        const std::size_t n = std::min<std::size_t>(size, stream.size() - offset);
        std::memcpy(buffer, stream.data() + offset, n);
        return n;
      },
      stream.size(), context, options);
  Outcome o;
  Bytes buffer(100000);
  try {
    for (;;) {
      const std::size_t n = source.Read(buffer.data(), buffer.size());
      if (n == 0) break;
      o.bytes.insert(o.bytes.end(), buffer.data(), buffer.data() + n);
    }
  } catch (const quorvex::job::JobError& e) {
    o.raised = e.code() == quorvex::job::Code::Damaged;
    o.message = e.what();
  }
  o.complete = source.complete();
  o.fault = source.fault();
  o.stats = source.stats();
  o.end = source.streamEnd();
  return o;
}

constexpr std::size_t kChunk = 64 * 1024;
constexpr quorvex::container::Codec kCodecs[] = {quorvex::container::Codec::Zlib,
                                                 quorvex::container::Codec::Best};

TEST(ParallelInflate, WholeStreamsOfEveryKindAreZlibsBytes) {
  const Bytes data = Data(3 << 20, 1);
  struct Case {
    const char* name;
    Bytes stream;
    bool parallel;  // chunks are expected to start on threads
  };
  // Raw deflate streams inside the data (as in an app's zip), which the
  // outer stream stores: their block headers stand in its bytes.
  Bytes nested;
  // Long runs of one byte, which repeat the window before a chunk for as
  // long as they last.
  Bytes runs;
  for (unsigned k = 0; k < 6; ++k) {
    const Bytes text = Data(150 * 1024, 20 + k);
    nested.insert(nested.end(), text.begin(), text.end());
    const Bytes inner = RawDeflate(Data(400 * 1024, 40 + k), 9);
    nested.insert(nested.end(), inner.begin(), inner.end());
    runs.insert(runs.end(), text.begin(), text.end());
    runs.insert(runs.end(), 400 * 1024, static_cast<std::uint8_t>(k));
  }
  const Case cases[] = {
      {"level 6", Deflate(data, 6), true},
      {"deflate streams inside", Deflate(nested, 6), false},
      {"deflate streams inside, level 9", Deflate(nested, 9), false},
      {"long runs", Deflate(runs, 6), false},
      {"level 1", Deflate(data, 1), true},
      {"level 9", Deflate(data, 9), true},
      {"stored only", Deflate(Data(1 << 20, 6), 0), false},
      {"a sync flush every 100 KiB", Deflate(data, 6, 100 * 1024), true},
      {"a full flush every 300 KiB", Deflate(data, 6, 300 * 1024, Z_FULL_FLUSH), true},
      {"random bytes (stored blocks)", Deflate(Data(1 << 20, 7), 6), false},
      {"short", Deflate(Data(3000, 2), 6), false},
      {"empty", Deflate(Bytes(), 6), false},
  };
  for (const Case& c : cases) {
    for (const int threads : {2, 4, 7}) {
      for (const auto codec : kCodecs) {
        SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads) +
                     (codec == quorvex::container::Codec::Zlib ? ", zlib" : ", best"));
        const Reference want = Inflate(c.stream);
        ASSERT_TRUE(want.ok);
        const Outcome got = RunParallel(c.stream, threads, kChunk, codec);
        EXPECT_FALSE(got.raised) << got.message;
        EXPECT_TRUE(got.complete);
        EXPECT_EQ(got.bytes.size(), want.bytes.size());
        EXPECT_TRUE(got.bytes == want.bytes);
        EXPECT_EQ(got.end, c.stream.size());
        if (c.parallel) {
          EXPECT_GT(got.stats.chunks, 2u);
          EXPECT_EQ(got.stats.fallbacks, 0u);
        }
      }
    }
  }
}

// With ISA-L, a chunk whose last 32 KiB no longer reach into the unknown
// window before it goes on on ISA-L from there (in data with enough
// literals, most chunks); the bytes are still zlib's, also where chunks end
// on stored blocks or flush points.
TEST(ParallelInflate, ChunksGoOnOnIsalOnceTheirWindowIsKnown) {
  if (!quorvex::container::HaveIsal()) GTEST_SKIP() << "a build without ISA-L";
  const Bytes data = Prose(6 << 20, 11);
  int n = 0;
  for (const Bytes& stream : {Deflate(data, 6), Deflate(data, 9, 200 * 1024),
                              Deflate(data, 1, 150 * 1024, Z_FULL_FLUSH)}) {
    SCOPED_TRACE(++n);
    const Outcome got = RunParallel(stream, 4, 256 * 1024, quorvex::container::Codec::Best);
    EXPECT_TRUE(got.complete && !got.raised) << got.message;
    EXPECT_TRUE(got.bytes == Inflate(stream).bytes);
    EXPECT_GT(got.stats.tails, 2u);
    EXPECT_EQ(got.stats.fallbacks, 0u);
  }
}

// Bytes after the trailer are not part of the stream; streamEnd says where
// it ended.
TEST(ParallelInflate, WhatFollowsTheTrailerIsLeftAlone) {
  Bytes stream = Deflate(Data(2 << 20, 3), 6);
  const std::size_t end = stream.size();
  stream.insert(stream.end(), {'t', 'r', 'a', 'i', 'l'});
  const Outcome got = RunParallel(stream, 4, kChunk);
  EXPECT_TRUE(got.complete && !got.raised) << got.message;
  EXPECT_EQ(got.end, end);
  EXPECT_TRUE(got.bytes == Inflate(stream).bytes);
}

// Damage anywhere (a header, a block, the trailer) and truncation at any
// point: the bytes handed on are those zlib hands on before the fault, and
// the Read after them raises Damaged.
TEST(ParallelInflate, DamageAndTruncationHandOnWhatZlibDoes) {
  const Bytes good = Deflate(Data(3 << 20, 4), 6, 200 * 1024);
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, Bytes>> cases;
  for (int i = 0; i < 12; ++i) {
    Bytes bad = good;
    const std::size_t at = 2 + rng() % (bad.size() - 2);
    bad[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    cases.emplace_back("bit flip at " + std::to_string(at), bad);
  }
  for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, good.size() / 3,
                                good.size() / 2 + 17, good.size() - 5, good.size() - 1}) {
    cases.emplace_back("cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut));
  }
  Bytes header = good;
  header[0] = 0x79;
  cases.emplace_back("header", header);
  Bytes trailer = good;
  trailer.back() ^= 1;
  cases.emplace_back("trailer", trailer);
  for (const auto& c : cases) {
    for (const auto codec : kCodecs) {
      SCOPED_TRACE(c.first + (codec == quorvex::container::Codec::Zlib ? ", zlib" : ", best"));
      const Reference want = OneStream(c.second, codec);
      const Outcome got = RunParallel(c.second, 4, kChunk, codec);
      if (want.ok) {  // a flip zlib does not notice (in a stored length, say) is no fault here
                      // either
        EXPECT_TRUE(got.complete && !got.raised) << got.message;
      } else {
        EXPECT_TRUE(got.raised);
        EXPECT_FALSE(got.complete);
        EXPECT_NE(got.fault, InflateFault::None);
      }
      EXPECT_EQ(got.bytes.size(), want.bytes.size());
      EXPECT_TRUE(got.bytes == want.bytes);
    }
  }
}

}  // namespace
