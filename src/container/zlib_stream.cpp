#include "container/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "container/inflate_source.h"
#include "job/job_context.h"
#include "job/job_control.h"
#include "job/job_error.h"
#include "stream/stream.h"

namespace quorvex {
namespace {

// Fixed chunks bound memory whatever the file sizes, and bound how much work
// happens between two looks at the stop flag.
constexpr uInt kChunk = 32768;

// The interface version handed to the initialisers; zlib accepts any 1.x
// library behind it.
constexpr const char* kZlibInterfaceVersion = "1.2.11";

// The first byte of the zlib streams backups hold: compression method
// deflate, a 32 KiB window.
constexpr unsigned kBackupZlibFirstByte = (7u << 4) | Z_DEFLATED;  // 0x78

z_stream NewStream() {
  z_stream stream{};
  stream.zalloc = Z_NULL;
  stream.zfree = Z_NULL;
  stream.opaque = Z_NULL;
  stream.next_in = Z_NULL;
  stream.avail_in = 0;
  return stream;
}

// Writes n bytes of chunk; false when the stream refused them.
bool WriteChunk(std::ostream& out, const std::vector<unsigned char>& chunk, uInt n) {
  out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
  return static_cast<bool>(out);
}

uInt ReadChunk(std::istream& in, std::vector<unsigned char>& chunk) {
  in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(kChunk));
  const std::streamsize got = in.gcount();
  ProgressAdd(got);
  return static_cast<uInt>(got);
}

// The body read for the inflate stage as the exported job has always read
// it: a chunk at a time while the stream is good, the progress counted per
// chunk, and a stop seen between reading a chunk and inflating it.
class ChunkSource final : public stream::Source {
 public:
  explicit ChunkSource(std::istream& in) : in_(in) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    if (!in_.good()) return 0;
    in_.read(reinterpret_cast<char*>(buffer),
             static_cast<std::streamsize>(std::min<std::size_t>(size, kChunk)));
    const std::streamsize got = in_.gcount();
    ProgressAdd(got);
    if (StopRequested()) throw job::JobError(job::Code::Cancelled, "stopped");
    return static_cast<std::size_t>(got);
  }

 private:
  std::istream& in_;
};

// The zlib status the exported job answers for a fault of the stage.
int FaultStatus(container::InflateFault fault) {
  switch (fault) {
    case container::InflateFault::NeedsDictionary:
      return Z_NEED_DICT;
    case container::InflateFault::Truncated:
      // The input ran out before the stream's end.
      return Z_BUF_ERROR;
    default:
      return Z_DATA_ERROR;
  }
}

// Buffered bytes that the stream has not passed on yet may still fail to be
// written; a success is reported only once they are out too.
int FinishOutput(std::ostream& out) {
  out.flush();
  return out ? Z_OK : Z_ERRNO;
}

}  // namespace

bool StartsAsZlibStream(const std::uint8_t* data, std::size_t size) {
  return size > 0 && data[0] == kBackupZlibFirstByte;
}

int GZipDecompress(std::istream& in, std::ostream& out, std::int64_t start) {
  in.seekg(0, std::ios::end);
  const std::int64_t length = static_cast<std::int64_t>(in.tellg());
  in.seekg(static_cast<std::streamoff>(start), std::ios::beg);
  // Also the way out for a failed input, whose length reads as -1.
  if (length - start <= 0) return 0;

  ChunkSource source(in);
  job::JobContext context(g_stopRequested);
  std::unique_ptr<container::InflateSource> inflater;
  try {
    // zlib's decoder, whatever the build: what this job writes before damage
    // and from a truncated body is zlib's.
    inflater = std::make_unique<container::InflateSource>(source, context, container::Codec::Zlib);
  } catch (const job::JobError&) {
    return Z_MEM_ERROR;
  }
  ProgressBegin(Phase::Inflating, length - start);

  std::vector<unsigned char> output(kChunk, 0);
  try {
    for (;;) {
      const std::size_t produced = inflater->Read(output.data(), kChunk);
      if (produced == 0) break;
      const bool written = WriteChunk(out, output, static_cast<uInt>(produced));
      if (inflater->fault() != container::InflateFault::None) {
        // What the call that met the damage inflated before it (all but the
        // trailer, when only the checksum is wrong) is kept.
        if (written) out.flush();
        return FaultStatus(inflater->fault());
      }
      if (!written) return Z_ERRNO;
    }
  } catch (const job::JobError& e) {
    if (e.code() == job::Code::Cancelled) return -4;
    if (e.code() == job::Code::Damaged) return FaultStatus(inflater->fault());
    return Z_MEM_ERROR;
  }
  return FinishOutput(out);
}

int GZipCompress(std::istream& in, std::ostream& out) {
  in.seekg(0, std::ios::end);
  const std::int64_t length = static_cast<std::int64_t>(in.tellg());
  in.seekg(0, std::ios::beg);
  // An empty input gives no output at all, not even an empty zlib stream.
  if (length <= 0) return 0;

  z_stream stream = NewStream();
  const int init = deflateInit_(&stream, Z_DEFAULT_COMPRESSION, kZlibInterfaceVersion,
                                static_cast<int>(sizeof(z_stream)));
  if (init != Z_OK) return init;
  ProgressBegin(Phase::Compressing, length);

  std::vector<unsigned char> input(kChunk, 0);
  std::vector<unsigned char> output(kChunk, 0);
  int status = Z_OK;
  do {
    stream.avail_in = ReadChunk(in, input);
    stream.next_in = input.data();
    // When the length is a multiple of the chunk, the last full read does not
    // see the end; the next read finds nothing and finishes with no input.
    const int flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.avail_out = kChunk;
      stream.next_out = output.data();
      status = deflate(&stream, flush);
      if (!WriteChunk(out, output, kChunk - stream.avail_out)) {
        deflateEnd(&stream);
        return Z_ERRNO;
      }
      if (StopRequested()) {
        deflateEnd(&stream);
        return -4;
      }
    } while (status == Z_OK || stream.avail_in > 0);
    if (status == Z_STREAM_END) break;
  } while (in.good());
  deflateEnd(&stream);

  if (status != Z_STREAM_END) return status;
  return FinishOutput(out);
}

}  // namespace quorvex
