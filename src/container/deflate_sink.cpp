// The deflate stages: one zlib stream, written on the caller's thread or
// compressed block by block on worker threads.
#include "container/deflate_sink.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(QUORVEX_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

namespace quorvex::container {

namespace {

constexpr std::size_t kOutputBuffer = 256 * 1024;
// Input is taken in steps of this size, with a checkpoint between steps.
constexpr std::size_t kInputStep = 256 * 1024;
constexpr std::size_t kDefaultBlock = 128 * 1024;
constexpr std::size_t kMinBlock = 32 * 1024;
constexpr std::size_t kWindow = 32 * 1024;

[[noreturn]] void CompressorFailed(const char* what) {
  throw job::JobError(job::Code::Internal, std::string("the compressor failed: ") + what);
}

[[maybe_unused]] bool UseIsal(int level, Codec codec) {
#if defined(QUORVEX_HAVE_ISAL)
  return codec == Codec::Best && level >= 1 && level <= 3;
#else
  (void)level;
  (void)codec;
  return false;
#endif
}

void CheckSettings(int level, int threads, std::size_t blockSize) {
  if (level < 0 || level > 9) {
    throw job::JobError(job::Code::InvalidArgument,
                        "compression level " + std::to_string(level) + " is not 0-9");
  }
  if (threads < 0) {
    throw job::JobError(job::Code::InvalidArgument,
                        "thread count " + std::to_string(threads) + " is negative");
  }
  if (blockSize != 0 && blockSize < kMinBlock) {
    throw job::JobError(job::Code::InvalidArgument, "deflate block size below 32 KiB");
  }
}

// The two header bytes zlib writes for a level (window 32 KiB, no
// dictionary, FLEVEL from the level as zlib sets it).
void ZlibHeader(int level, std::uint8_t out[2]) {
  const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  const unsigned cmf = 0x78;
  unsigned flg = flevel << 6;
  flg += 31 - (cmf * 256 + flg) % 31;
  out[0] = static_cast<std::uint8_t>(cmf);
  out[1] = static_cast<std::uint8_t>(flg);
}

void PutBigEndian32(std::uint32_t value, std::uint8_t out[4]) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// A stage takes nothing after its end or after a failure (the stream it
// wrote is then incomplete).
void CheckStageUsable(bool finished, bool failed) {
  if (failed) throw job::JobError(job::Code::Internal, "the deflate stage failed earlier");
  if (finished)
    throw job::JobError(job::Code::Internal, "data after the end of the deflate stream");
}

// One raw deflate compressor, reused block after block.
class BlockCompressor {
 public:
  virtual ~BlockCompressor() = default;
  // Compresses data (after dict as history) onto the end of out, ended by a
  // sync flush, or as the end of the stream when last.
  virtual void Compress(const std::uint8_t* dict, std::size_t dictSize, const std::uint8_t* data,
                        std::size_t size, bool last, std::vector<std::uint8_t>& out) = 0;
};

class ZlibBlockCompressor final : public BlockCompressor {
 public:
  explicit ZlibBlockCompressor(int level) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      CompressorFailed("out of memory");
    }
  }
  ~ZlibBlockCompressor() override { deflateEnd(&z_); }

  void Compress(const std::uint8_t* dict, std::size_t dictSize, const std::uint8_t* data,
                std::size_t size, bool last, std::vector<std::uint8_t>& out) override {
    if (deflateReset(&z_) != Z_OK) CompressorFailed("reset");
    if (dictSize != 0 && deflateSetDictionary(&z_, dict, static_cast<uInt>(dictSize)) != Z_OK) {
      CompressorFailed("dictionary");
    }
    const std::size_t start = out.size();
    out.resize(start + deflateBound(&z_, static_cast<uLong>(size)) + 16);
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    std::size_t used = start;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    while (true) {
      z_.next_out = out.data() + used;
      z_.avail_out = static_cast<uInt>(out.size() - used);
      const int rc = deflate(&z_, flush);
      used = out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) CompressorFailed(z_.msg != nullptr ? z_.msg : "deflate");
      if (!last && z_.avail_in == 0 && z_.avail_out != 0) break;
      if (z_.avail_out == 0) out.resize(out.size() + 64 * 1024);
    }
    out.resize(used);
  }

 private:
  z_stream z_;
};

#if defined(QUORVEX_HAVE_ISAL)
std::size_t IsalLevelBuffer(int level) {
  switch (level) {
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    default:
      return ISAL_DEF_LVL3_DEFAULT;
  }
}

class IsalBlockCompressor final : public BlockCompressor {
 public:
  explicit IsalBlockCompressor(int level)
      : level_(level), stream_(new isal_zstream), levelBuf_(IsalLevelBuffer(level)) {}

  void Compress(const std::uint8_t* dict, std::size_t dictSize, const std::uint8_t* data,
                std::size_t size, bool last, std::vector<std::uint8_t>& out) override {
    isal_zstream* s = stream_.get();
    isal_deflate_init(s);
    s->level = static_cast<std::uint32_t>(level_);
    s->level_buf = levelBuf_.data();
    s->level_buf_size = static_cast<std::uint32_t>(levelBuf_.size());
    s->gzip_flag = IGZIP_DEFLATE;
    s->flush = SYNC_FLUSH;
    s->end_of_stream = last ? 1 : 0;
    if (dictSize != 0 && isal_deflate_set_dict(s, const_cast<std::uint8_t*>(dict),
                                               static_cast<std::uint32_t>(dictSize)) != COMP_OK) {
      CompressorFailed("dictionary");
    }
    const std::size_t start = out.size();
    out.resize(start + size + size / 8 + 1024);
    s->next_in = const_cast<std::uint8_t*>(data);
    s->avail_in = static_cast<std::uint32_t>(size);
    std::size_t used = start;
    while (true) {
      s->next_out = out.data() + used;
      s->avail_out = static_cast<std::uint32_t>(out.size() - used);
      const int rc = isal_deflate(s);
      used = out.size() - s->avail_out;
      if (rc != COMP_OK) CompressorFailed("isal_deflate");
      if (last ? s->internal_state.state == ZSTATE_END
               : s->avail_in == 0 &&
                     (s->avail_out != 0 || s->internal_state.state == ZSTATE_NEW_HDR)) {
        break;
      }
      if (s->avail_out == 0) out.resize(out.size() + 64 * 1024);
    }
    out.resize(used);
  }

 private:
  int level_;
  std::unique_ptr<isal_zstream> stream_;
  std::vector<std::uint8_t> levelBuf_;
};
#endif

std::unique_ptr<BlockCompressor> MakeBlockCompressor(int level, Codec codec) {
#if defined(QUORVEX_HAVE_ISAL)
  if (UseIsal(level, codec)) return std::make_unique<IsalBlockCompressor>(level);
#endif
  (void)codec;
  return std::make_unique<ZlibBlockCompressor>(level);
}

}  // namespace

// ---------------------------------------------------------------------------
// Single thread

struct DeflateSink::Impl {
  virtual ~Impl() = default;
  // Compresses size bytes of data (or ends the stream when finish), writing
  // full output buffers to next.
  virtual void Run(const std::uint8_t* data, std::size_t size, bool finish) = 0;

  stream::Sink* next = nullptr;
  job::JobContext* job = nullptr;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kOutputBuffer);
  bool finished = false;
  bool failed = false;

  void CheckUsable() const { CheckStageUsable(finished, failed); }
};

namespace {

class ZlibDeflate final : public DeflateSink::Impl {
 public:
  explicit ZlibDeflate(int level) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit(&z_, level) != Z_OK) CompressorFailed("out of memory");
  }
  ~ZlibDeflate() override { deflateEnd(&z_); }

  void Run(const std::uint8_t* data, std::size_t size, bool finish) override {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    while (true) {
      z_.next_out = out.data();
      z_.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z_, flush);
      const std::size_t produced = out.size() - z_.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        CompressorFailed(z_.msg != nullptr ? z_.msg : "deflate");
      }
      if (produced != 0) next->Write(out.data(), produced);
      if (rc == Z_STREAM_END) return;
      if (!finish && z_.avail_in == 0 && z_.avail_out != 0) return;
    }
  }

 private:
  z_stream z_;
};

#if defined(QUORVEX_HAVE_ISAL)
class IsalDeflate final : public DeflateSink::Impl {
 public:
  explicit IsalDeflate(int level) : stream_(new isal_zstream), levelBuf_(IsalLevelBuffer(level)) {
    isal_zstream* s = stream_.get();
    isal_deflate_init(s);
    s->level = static_cast<std::uint32_t>(level);
    s->level_buf = levelBuf_.data();
    s->level_buf_size = static_cast<std::uint32_t>(levelBuf_.size());
    s->gzip_flag = IGZIP_ZLIB;
    s->flush = NO_FLUSH;
  }

  void Run(const std::uint8_t* data, std::size_t size, bool finish) override {
    isal_zstream* s = stream_.get();
    s->next_in = const_cast<std::uint8_t*>(data);
    s->avail_in = static_cast<std::uint32_t>(size);
    s->end_of_stream = finish ? 1 : 0;
    while (true) {
      s->next_out = out.data();
      s->avail_out = static_cast<std::uint32_t>(out.size());
      if (isal_deflate(s) != COMP_OK) CompressorFailed("isal_deflate");
      const std::size_t produced = out.size() - s->avail_out;
      if (produced != 0) next->Write(out.data(), produced);
      if (finish ? s->internal_state.state == ZSTATE_END : s->avail_in == 0 && s->avail_out != 0) {
        return;
      }
    }
  }

 private:
  std::unique_ptr<isal_zstream> stream_;
  std::vector<std::uint8_t> levelBuf_;
};
#endif

}  // namespace

DeflateSink::DeflateSink(stream::Sink& next, int level, job::JobContext& job, Codec codec) {
  CheckSettings(level, 1, 0);
#if defined(QUORVEX_HAVE_ISAL)
  if (UseIsal(level, codec)) impl_ = std::make_unique<IsalDeflate>(level);
#endif
  if (!impl_) impl_ = std::make_unique<ZlibDeflate>(level);
  (void)codec;
  impl_->next = &next;
  impl_->job = &job;
}

DeflateSink::~DeflateSink() = default;

void DeflateSink::Write(const std::uint8_t* data, std::size_t size) {
  impl_->CheckUsable();
  try {
    do {
      impl_->job->Checkpoint();
      const std::size_t step = std::min(size, kInputStep);
      impl_->Run(data, step, false);
      data += step;
      size -= step;
    } while (size != 0);
  } catch (...) {
    impl_->failed = true;
    throw;
  }
}

void DeflateSink::Finish() {
  impl_->CheckUsable();
  try {
    impl_->job->Checkpoint();
    impl_->Run(nullptr, 0, true);
    impl_->finished = true;
    impl_->next->Finish();
  } catch (...) {
    impl_->failed = true;
    throw;
  }
}

// ---------------------------------------------------------------------------
// Worker threads

struct ParallelDeflateSink::Impl {
  struct Block {
    std::vector<std::uint8_t> dict;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> out;
    bool last = false;
    bool done = false;
    std::uint32_t adler = 1;
    std::exception_ptr error;
  };

  Impl(stream::Sink& nextSink, const DeflateSettings& settings, job::JobContext& jobContext)
      : next(nextSink), job(jobContext), level(settings.level), codec(settings.codec) {
    CheckSettings(settings.level, settings.threads, settings.blockSize);
    blockSize = settings.blockSize != 0 ? settings.blockSize : kDefaultBlock;
    unsigned threads = static_cast<unsigned>(settings.threads);
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    maxInFlight = 4 * static_cast<std::size_t>(threads);
    current = NewBlock();
    try {
      for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
    } catch (...) {
      Stop();
      throw job::JobError(job::Code::Internal, "cannot start the compression threads");
    }
  }

  ~Impl() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
    workers.clear();
  }

  std::unique_ptr<Block> NewBlock() {
    std::unique_ptr<Block> block;
    if (!spare.empty()) {
      block = std::move(spare.back());
      spare.pop_back();
    } else {
      block = std::make_unique<Block>();
      block->data.reserve(blockSize);
    }
    block->dict.clear();
    block->data.clear();
    block->out.clear();
    block->last = false;
    block->done = false;
    block->adler = 1;
    block->error = nullptr;
    return block;
  }

  void Work() {
    std::unique_ptr<BlockCompressor> compressor;
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
      Block* block = queue.front();
      queue.pop_front();
      lock.unlock();
      try {
        if (job.CancelRequested()) {
          throw job::JobError(job::Code::Cancelled, "cancelled");
        }
        if (!compressor) compressor = MakeBlockCompressor(level, codec);
        compressor->Compress(block->dict.data(), block->dict.size(), block->data.data(),
                             block->data.size(), block->last, block->out);
        block->adler = static_cast<std::uint32_t>(
            adler32(1, block->data.data(), static_cast<uInt>(block->data.size())));
      } catch (const job::JobError&) {
        block->error = std::current_exception();
      } catch (const std::bad_alloc&) {
        block->error = std::make_exception_ptr(
            job::JobError(job::Code::Internal, "out of memory while compressing"));
      } catch (...) {
        block->error =
            std::make_exception_ptr(job::JobError(job::Code::Internal, "the compressor failed"));
      }
      lock.lock();
      block->done = true;
      finishedBlock.notify_all();
    }
  }

  // Hands the current block to the workers and starts the next one with the
  // last 32 KiB of this one as its dictionary.
  void Submit(bool last) {
    current->last = last;
    std::unique_ptr<Block> following;
    if (!last) {
      following = NewBlock();
      const std::size_t keep = std::min(kWindow, current->data.size());
      following->dict.assign(current->data.end() - static_cast<std::ptrdiff_t>(keep),
                             current->data.end());
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(current.get());
    }
    inFlight.push_back(std::move(current));
    wake.notify_one();
    current = std::move(following);
  }

  // Writes finished blocks in order; waits for the oldest while more than
  // limit blocks are in flight. Checkpoints while it waits.
  void Drain(std::size_t limit) {
    while (!inFlight.empty()) {
      Block* oldest = inFlight.front().get();
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!oldest->done && inFlight.size() <= limit) return;
        while (!oldest->done) {
          finishedBlock.wait_for(lock, std::chrono::milliseconds(20));
          if (!oldest->done) {
            lock.unlock();
            job.Checkpoint();
            lock.lock();
          }
        }
      }
      if (oldest->error) std::rethrow_exception(oldest->error);
      WriteBlock(*oldest);
      spare.push_back(std::move(inFlight.front()));
      inFlight.pop_front();
      if (spare.size() > maxInFlight) spare.pop_back();
    }
  }

  void WriteBlock(const Block& block) {
    if (!headerWritten) {
      std::uint8_t header[2];
      ZlibHeader(level, header);
      next.Write(header, sizeof header);
      headerWritten = true;
    }
    if (!block.out.empty()) next.Write(block.out.data(), block.out.size());
    adler = static_cast<std::uint32_t>(
        adler32_combine(adler, block.adler, static_cast<z_off_t>(block.data.size())));
  }

  void Write(const std::uint8_t* data, std::size_t size) {
    CheckStageUsable(finished, failed);
    job.Checkpoint();
    while (size != 0) {
      const std::size_t room = blockSize - current->data.size();
      const std::size_t n = std::min(room, size);
      current->data.insert(current->data.end(), data, data + n);
      data += n;
      size -= n;
      if (current->data.size() == blockSize) {
        job.Checkpoint();
        Submit(false);
        Drain(maxInFlight);
      }
    }
  }

  void Finish() {
    CheckStageUsable(finished, failed);
    job.Checkpoint();
    Submit(true);
    Drain(0);
    std::uint8_t trailer[4];
    PutBigEndian32(adler, trailer);
    next.Write(trailer, sizeof trailer);
    finished = true;
    next.Finish();
  }

  stream::Sink& next;
  job::JobContext& job;
  int level;
  Codec codec;
  std::size_t blockSize = kDefaultBlock;
  std::size_t maxInFlight = 2;

  std::unique_ptr<Block> current;
  std::deque<std::unique_ptr<Block>> inFlight;  // in stream order
  std::vector<std::unique_ptr<Block>> spare;
  bool headerWritten = false;
  bool finished = false;
  bool failed = false;
  std::uint32_t adler = 1;

  std::mutex mutex;  // guards queue, stopping and every block's done flag
  std::condition_variable wake;
  std::condition_variable finishedBlock;
  std::deque<Block*> queue;
  bool stopping = false;
  std::vector<std::thread> workers;
};

ParallelDeflateSink::ParallelDeflateSink(stream::Sink& next, const DeflateSettings& settings,
                                         job::JobContext& job)
    : impl_(std::make_unique<Impl>(next, settings, job)) {}

ParallelDeflateSink::~ParallelDeflateSink() = default;

void ParallelDeflateSink::Write(const std::uint8_t* data, std::size_t size) {
  try {
    impl_->Write(data, size);
  } catch (...) {
    impl_->failed = true;
    throw;
  }
}

void ParallelDeflateSink::Finish() {
  try {
    impl_->Finish();
  } catch (...) {
    impl_->failed = true;
    throw;
  }
}

// ---------------------------------------------------------------------------

std::unique_ptr<stream::Sink> MakeDeflateSink(stream::Sink& next, const DeflateSettings& settings,
                                              job::JobContext& job) {
  CheckSettings(settings.level, settings.threads, settings.blockSize);
  int threads = settings.threads;
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (threads == 1) return std::make_unique<DeflateSink>(next, settings.level, job, settings.codec);
  DeflateSettings resolved = settings;
  resolved.threads = threads;
  return std::make_unique<ParallelDeflateSink>(next, resolved, job);
}

}  // namespace quorvex::container
