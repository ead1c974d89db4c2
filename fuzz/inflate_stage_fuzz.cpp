// The inflate stage over arbitrary bytes, each codec the build has, against
// zlib's own inflate of the same bytes in one call.
//
// Input: a mode byte, then the stream. The mode picks the lengths the
// memory source hands on, the lengths the stage is asked for (some above
// the size the stage inflates straight into the caller's buffer), and
// whether a cancel is requested after the first read.
//
// The stage must end cleanly with zlib's output where zlib ends the stream,
// and otherwise hand on what zlib produced before the damage (the same
// bytes for the zlib codec; one a prefix of the other for ISA-L, which may
// stop at another point of a bad block) and then raise Damaged; the zlib
// codec says "truncated" when the input stops short.
#include <zlib.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "container/inflate_source.h"
#include "fuzz_support.h"
#include "job/cancel.h"
#include "job/job_context.h"
#include "job/job_error.h"

namespace {

using quorvex::container::Codec;
using quorvex::container::InflateSource;
using quorvex::fuzz::Fail;
using quorvex::job::Code;
using quorvex::job::JobError;

// Output beyond this is not compared: a small input may inflate to a
// thousand times its size. It is past the stage's own output buffer.
constexpr std::size_t kMaxOutput = 320 * 1024;

enum class End {
  Clean,      // the stream ended, trailer checked
  Damaged,    // bad data (zlib: an error status)
  Truncated,  // the input stopped before the stream did
  Capped,     // kMaxOutput reached first
  Cancelled,  // a cancel was requested and the next read raised it
};

struct Outcome {
  std::string bytes;
  End end = End::Clean;
  std::string message;
};

Outcome Reference(const std::uint8_t* data, std::size_t size) {
  Outcome out;
  static std::vector<std::uint8_t> buffer(kMaxOutput);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) Fail("zlib cannot start");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = buffer.data();
  z.avail_out = static_cast<uInt>(buffer.size());
  const int rc = inflate(&z, Z_NO_FLUSH);
  out.bytes.assign(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
  if (rc == Z_STREAM_END) {
    out.end = z.avail_out == 0 ? End::Capped : End::Clean;
  } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
    out.end = z.avail_out == 0 ? End::Capped : End::Truncated;
  } else {
    out.end = End::Damaged;
  }
  inflateEnd(&z);
  return out;
}

std::vector<std::uint8_t> SourcePattern(std::uint8_t mode) {
  switch (mode % 4) {
    case 0:
      return {};
    case 1:
      return {1, 2, 3};
    case 2:
      return {255, 0, 13};
    default:
      return {0, 0, 5};
  }
}

// The lengths asked of the stage, in turn.
std::vector<std::size_t> AskPattern(std::uint8_t mode) {
  switch ((mode >> 2) % 4) {
    case 0:
      return {256 * 1024};
    case 1:
      return {1, 100, 4096};
    case 2:
      return {32 * 1024, 7};
    default:
      return {32 * 1024 - 1, 65536 + 3};
  }
}

Outcome RunStage(const std::uint8_t* data, std::size_t size, std::uint8_t mode, Codec codec) {
  Outcome out;
  quorvex::fuzz::MemorySource source(data, size, SourcePattern(mode));
  quorvex::job::CancelToken cancel;
  quorvex::job::JobContext job(cancel);
  InflateSource stage(source, job, codec);
  const std::vector<std::size_t> asks = AskPattern(mode);
  const bool cancelAfterFirst = (mode & 0x80) != 0;
  static std::vector<std::uint8_t> buffer(256 * 1024);
  std::size_t turn = 0;
  try {
    for (;;) {
      const std::size_t ask = asks[turn++ % asks.size()];
      const std::size_t n = stage.Read(buffer.data(), ask);
      if (n > ask) Fail("the stage handed on more than asked");
      if (cancelAfterFirst) {
        // Every read checks for a cancel, also one served from the buffer.
        cancel.Request();
        try {
          stage.Read(buffer.data(), ask);
        } catch (const JobError& e) {
          if (e.code() != Code::Cancelled) {
            Fail(std::string("a read after a cancel raised: ") + e.what());
          }
          out.end = End::Cancelled;
          return out;
        }
        Fail("a read after a cancel request did not raise");
      }
      if (n == 0) {
        if (!stage.complete()) Fail("the stage ended without a complete stream");
        out.end = End::Clean;
        return out;
      }
      out.bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
      if (out.bytes.size() >= kMaxOutput) {
        out.end = End::Capped;
        return out;
      }
    }
  } catch (const JobError& e) {
    if (e.code() != Code::Damaged) Fail(std::string("the stage raised: ") + e.what());
    if (stage.complete()) Fail("the stage is complete yet raised");
    out.message = e.what();
    out.end = std::string(e.what()).find("truncated") != std::string::npos ? End::Truncated
                                                                           : End::Damaged;
    // The damage stays: a later read must not look like a clean end.
    try {
      stage.Read(buffer.data(), 1);
      Fail("a read after the damage did not raise");
    } catch (const JobError& again) {
      if (again.code() != Code::Damaged) Fail("a read after the damage raised another code");
    }
  }
  return out;
}

bool IsPrefix(const std::string& a, const std::string& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void Compare(const Outcome& want, const Outcome& got, bool exactPrefix, const char* codec) {
  const std::string name = codec;
  const std::size_t common = std::min(want.bytes.size(), got.bytes.size());
  if (!std::equal(want.bytes.begin(), want.bytes.begin() + static_cast<std::ptrdiff_t>(common),
                  got.bytes.begin())) {
    Fail(name + ": output differs from zlib's");
  }
  if (want.end == End::Capped || got.end == End::Capped) {
    // Both must have got that far, unless one raised first, and then only
    // the other codec may see the damage elsewhere.
    if (want.end != got.end && exactPrefix) Fail(name + ": stops at another point than zlib");
    return;
  }
  if (want.end == End::Clean) {
    if (got.end != End::Clean || got.bytes != want.bytes) {
      Fail(name + ": zlib ends the stream, the stage gave: " + got.message);
    }
    return;
  }
  if (got.end == End::Clean) Fail(name + ": the stage ends a stream that zlib refuses");
  // ISA-L may tell bad data (a bad block header, a preset dictionary) that
  // zlib is still waiting to read the rest of; zlib's own path must say
  // the input stops short.
  if (exactPrefix && want.end == End::Truncated && got.end != End::Truncated) {
    Fail(name + ": input stops short, yet the stage says: " + got.message);
  }
  if (exactPrefix ? got.bytes != want.bytes
                  : !IsPrefix(got.bytes, want.bytes) && !IsPrefix(want.bytes, got.bytes)) {
    Fail(name + ": bytes before the damage differ from zlib's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  try {
    const bool cancels = (mode & 0x80) != 0;
    const Outcome want = cancels ? Outcome{} : Reference(data, size);
    const Outcome zlib = RunStage(data, size, mode, Codec::Zlib);
    if (!cancels) Compare(want, zlib, true, "zlib");
    if (quorvex::container::HaveIsal()) {
      const Outcome best = RunStage(data, size, mode, Codec::Best);
      if (!cancels) Compare(want, best, false, "ISA-L");
    }
  } catch (const std::exception& e) {
    Fail(std::string("unexpected exception: ") + e.what());
  }
  return 0;
}
