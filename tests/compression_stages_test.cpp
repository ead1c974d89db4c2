// The engine's inflate and deflate stages.
//
// Oracles: Python's zlib (tests/tools/compression_oracle.py) makes the
// streams the inflate stage reads and says what a reader can salvage from
// damaged ones; Python's zlib and zlib-flate inflate what the deflate stages
// write; the real device samples' README gives the SHA-256 of their
// archives.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container/deflate_sink.h"
#include "container/inflate_source.h"
#include "job/cancel.h"
#include "job/job_context.h"
#include "job/job_error.h"
#include "stream/stream.h"
#include "support/test_support.h"

namespace quorvex {
namespace {

using container::Codec;
using container::DeflateSettings;
using container::InflateSource;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// A source over bytes in memory, handing out at most chunk bytes a call.
class MemorySource : public stream::Source {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = 1 << 20)
      : data_(std::move(data)), chunk_(chunk) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A sink collecting bytes in memory; it can cancel the job after some
// bytes, or fail.
class MemorySink : public stream::Sink {
 public:
  void Write(const std::uint8_t* data, std::size_t size) override {
    if (failAfter != 0 && bytes.size() + size > failAfter) {
      throw job::JobError(job::Code::OutputUnwritable, "cannot write: No space left on device");
    }
    bytes.append(reinterpret_cast<const char*>(data), size);
    if (cancelAfter != 0 && bytes.size() >= cancelAfter && token != nullptr) token->Request();
  }
  void Finish() override { ++finished; }

  std::string bytes;
  int finished = 0;
  std::size_t failAfter = 0;
  std::size_t cancelAfter = 0;
  job::CancelToken* token = nullptr;
};

// Bytes that compress partly: text-like runs with random bytes among them.
std::string MixedData(std::size_t size, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  static const char kAlphabet[] = "apps/com.example.app/f/data.db ";
  std::string data(size, '\0');
  for (char& c : data) {
    const std::uint32_t r = rng();
    c = (r & 7) != 0 ? kAlphabet[(r >> 8) % (sizeof kAlphabet - 1)] : static_cast<char>(r >> 16);
  }
  return data;
}

std::string RandomData(std::size_t size, std::uint32_t seed = 11) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

// stream with its first byte replaced by cmf and a header check that holds.
std::string WithHeader(std::string stream, unsigned cmf) {
  unsigned flg = static_cast<unsigned char>(stream[1]) & 0xc0;
  flg += 31 - (cmf * 256 + flg) % 31;
  stream[0] = static_cast<char>(cmf);
  stream[1] = static_cast<char>(flg);
  return stream;
}

struct Outcome {
  std::string bytes;
  job::Code code = job::Code::Ok;
  std::string message;
  std::uint64_t trailing = 0;  // bytes after the stream, as the stage counted them
};

// Reads the stage to its end or its error, readSize bytes a call.
Outcome InflateAll(const std::string& stream, std::size_t readSize, Codec codec = Codec::Best,
                   std::size_t sourceChunk = 1 << 20) {
  job::CancelToken token;
  job::JobContext job(token);
  MemorySource source(stream, sourceChunk);
  InflateSource inflater(source, job, codec);
  Outcome outcome;
  std::vector<std::uint8_t> buffer(readSize);
  try {
    while (true) {
      // The stage keeps its own history: what the buffer held is no help.
      std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xa5});
      const std::size_t n = inflater.Read(buffer.data(), buffer.size());
      if (n == 0) break;
      outcome.bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
  } catch (const job::JobError& e) {
    outcome.code = e.code();
    outcome.message = e.what();
  }
  outcome.trailing = inflater.trailingBytes();
  return outcome;
}

std::vector<Codec> Codecs() {
  std::vector<Codec> codecs{Codec::Zlib};
  if (container::HaveIsal()) codecs.push_back(Codec::Best);
  return codecs;
}

const char* CodecName(Codec codec) {
  return codec == Codec::Zlib ? "zlib" : (container::HaveIsal() ? "isa-l" : "zlib");
}

class CompressionStagesTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ / name; }

  // Runs the Python oracle; returns its exit status and its output.
  int Oracle(const std::string& args, std::string* output = nullptr) {
    const std::string tool = (test::TestsSourceDir() / "tools" / "compression_oracle.py").string();
    return RunCommand("python3 " + ShellQuote(tool) + " " + args, output);
  }

  std::string PythonDeflate(const std::string& data, int level, int sync) {
    WriteFile(Path("in"), data);
    EXPECT_EQ(Oracle("deflate " + std::to_string(level) + " " + std::to_string(sync) + " " +
                     ShellQuote(Path("in")) + " " + ShellQuote(Path("out"))),
              0);
    return ReadFile(Path("out"));
  }

  // What Python's zlib hands on from stream, and whether the stream was
  // complete.
  std::string PythonSalvage(const std::string& stream, bool* complete) {
    WriteFile(Path("damaged"), stream);
    std::string said;
    EXPECT_EQ(
        Oracle("salvage " + ShellQuote(Path("damaged")) + " " + ShellQuote(Path("saved")), &said),
        0);
    *complete = said.find("complete") != std::string::npos;
    return ReadFile(Path("saved"));
  }

  // Inflated by Python's zlib and by zlib-flate; both must agree.
  std::string IndependentInflate(const std::string& stream) {
    WriteFile(Path("z"), stream);
    EXPECT_EQ(Oracle("inflate " + ShellQuote(Path("z")) + " " + ShellQuote(Path("py"))), 0);
    EXPECT_EQ(RunCommand("zlib-flate -uncompress < " + ShellQuote(Path("z")) + " > " +
                         ShellQuote(Path("zf"))),
              0);
    const std::string py = ReadFile(Path("py"));
    EXPECT_TRUE(py == ReadFile(Path("zf"))) << "Python and zlib-flate disagree";
    return py;
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Inflate

TEST_F(CompressionStagesTest, InflatesStreamsThatPythonWrites) {
  const std::string data =
      MixedData(700 * 1024) + RandomData(100 * 1024) + std::string(300000, 'z');
  struct Case {
    const char* name;
    std::string data;
    int level;
    int sync;
  };
  const std::vector<Case> cases = {
      {"level 0", data, 0, 0},
      {"level 1", data, 1, 0},
      {"level 6", data, 6, 0},
      {"level 9 with sync flushes", data, 9, 5000},
      {"level 6 with sync flushes", data, 6, 100000},
      {"empty stream", "", 6, 0},
      {"one byte", "x", 9, 0},
  };
  for (const Case& c : cases) {
    const std::string stream = PythonDeflate(c.data, c.level, c.sync);
    for (Codec codec : Codecs()) {
      for (std::size_t readSize : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
        if (readSize == 1 && c.data.size() > 200000) continue;
        const Outcome got = InflateAll(stream, readSize, codec);
        EXPECT_EQ(got.code, job::Code::Ok)
            << c.name << " " << CodecName(codec) << ": " << got.message;
        EXPECT_TRUE(got.bytes == c.data)
            << c.name << " " << CodecName(codec) << " read " << readSize;
      }
      // The input arriving a byte at a time splits the header and every
      // code across reads.
      if (c.data.size() < 100000 || c.level == 9) {
        const Outcome trickled = InflateAll(stream, 65536, codec, 1);
        EXPECT_TRUE(trickled.code == job::Code::Ok && trickled.bytes == c.data)
            << c.name << " " << CodecName(codec) << " trickled: " << trickled.message;
      }
    }
  }
}

// Bytes after the trailer are not inflated, and the stage counts them,
// however the input comes in and however few they are (a decoder that
// reads ahead of the trailer must not hide them).
TEST_F(CompressionStagesTest, BytesAfterTheStreamAreCounted) {
  const std::string data = MixedData(50000);
  const std::string deflated = PythonDeflate(data, 6, 0);
  for (std::size_t extra :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{31}, std::size_t{300000}}) {
    const std::string stream = deflated + std::string(extra, 't');
    for (Codec codec : Codecs()) {
      for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{5}}) {
        if (chunk == 5 && extra == 300000) continue;
        SCOPED_TRACE(std::string(CodecName(codec)) + " extra " + std::to_string(extra) + " chunk " +
                     std::to_string(chunk));
        const Outcome got = InflateAll(stream, 65536, codec, chunk);
        EXPECT_EQ(got.code, job::Code::Ok) << got.message;
        EXPECT_TRUE(got.bytes == data);
        EXPECT_EQ(got.trailing, extra);
      }
    }
  }
}

TEST_F(CompressionStagesTest, InflatesTheSamplesArchives) {
  QUORVEX_REQUIRE_SAMPLES();
  // The README's rows of compressed, unencrypted backups give the SHA-256 of
  // the archive inside.
  std::istringstream readme(ReadFile(test::SamplesDir() / "README.md"));
  std::string line;
  int checked = 0;
  while (std::getline(readme, line)) {
    std::vector<std::string> cells;
    std::stringstream row(line);
    std::string cell;
    while (std::getline(row, cell, '|')) {
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    if (cells.size() < 6 || cells[2].rfind("5, compressed, none", 0) != 0) continue;
    const std::string backup = ReadFile(test::SamplesDir() / cells[1]);
    // Four header lines: magic, version, compression flag, encryption.
    std::size_t body = 0;
    for (int i = 0; i < 4; ++i) body = backup.find('\n', body) + 1;
    for (Codec codec : Codecs()) {
      const Outcome got = InflateAll(backup.substr(body), 65536, codec);
      EXPECT_EQ(got.code, job::Code::Ok)
          << cells[1] << " " << CodecName(codec) << ": " << got.message;
      EXPECT_EQ(test::Sha256Hex(got.bytes), cells[5]) << cells[1] << " " << CodecName(codec);
    }
    ++checked;
  }
  EXPECT_GE(checked, 3);
}

TEST_F(CompressionStagesTest, DamagedStreamsHandOnWhatCanBeReadThenRaise) {
  const std::string data = MixedData(300 * 1024, 3);
  const std::string good = PythonDeflate(data, 6, 40000);
  const std::string withDict = [&] {
    WriteFile(Path("in"), data);
    EXPECT_EQ(Oracle("dict " + ShellQuote(Path("in")) + " " + ShellQuote(Path("out"))), 0);
    return ReadFile(Path("out"));
  }();
  auto flip = [&](std::size_t at, unsigned mask) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ mask);
    return s;
  };
  struct Case {
    std::string name;
    std::string stream;
    const char* says;  // in the message
  };
  std::vector<Case> cases = {
      {"no input at all", "", "truncated"},
      {"not zlib (gzip magic)", "\x1f\x8b\x08\x00" + good.substr(4), "damaged"},
      {"header check fails", flip(1, 0x01), "damaged"},
      {"method not deflate", WithHeader(good, 0x77), "damaged"},
      {"window over 32 KiB", WithHeader(good, 0x88), "damaged"},
      {"preset dictionary", withDict, "dictionary"},
      {"byte flipped early", flip(good.size() / 10, 0x10), "damaged"},
      {"byte flipped mid-stream", flip(good.size() / 2, 0xff), "damaged"},
      {"byte flipped late", flip(good.size() * 9 / 10, 0x04), "damaged"},
      {"Adler-32 flipped", flip(good.size() - 1, 0x01), "damaged"},
  };
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, good.size() / 3,
                          good.size() / 2 + 1, good.size() - 5, good.size() - 4, good.size() - 1}) {
    cases.push_back({"truncated at " + std::to_string(cut), good.substr(0, cut), "truncated"});
  }
  for (const Case& c : cases) {
    bool complete = true;
    const std::string salvage = PythonSalvage(c.stream, &complete);
    EXPECT_FALSE(complete) << c.name << ": the oracle read it all";
    for (Codec codec : Codecs()) {
      for (std::size_t sourceChunk : {std::size_t{1} << 20, std::size_t{777}}) {
        const Outcome got = InflateAll(c.stream, 65536, codec, sourceChunk);
        const std::string what =
            c.name + " " + CodecName(codec) + " chunk " + std::to_string(sourceChunk);
        EXPECT_EQ(got.code, job::Code::Damaged) << what;
        EXPECT_NE(got.message.find(c.says), std::string::npos) << what << ": " << got.message;
        if (codec == Codec::Best && container::HaveIsal() && c.says == std::string("truncated")) {
          // ISA-L's decoder holds back the last literal or two when its
          // input stops short; everything before them is handed on.
          EXPECT_LE(got.bytes.size(), salvage.size()) << what;
          EXPECT_LE(salvage.size() - std::min(salvage.size(), got.bytes.size()), 2u) << what;
          EXPECT_TRUE(salvage.compare(0, got.bytes.size(), got.bytes) == 0)
              << what << ": salvage differs";
        } else {
          EXPECT_EQ(got.bytes.size(), salvage.size()) << what;
          EXPECT_TRUE(got.bytes == salvage) << what << ": salvage differs";
        }
      }
    }
  }
}

// A source that hands out the first `good` bytes of a stream and then fails
// as an unreadable input does.
class FailingSource : public stream::Source {
 public:
  FailingSource(std::string data, std::size_t good) : data_(std::move(data)), good_(good) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    if (pos_ == good_) throw job::JobError(job::Code::InputUnreadable, "cannot read: I/O error");
    const std::size_t n = std::min(size, good_ - pos_);
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t good_;
  std::size_t pos_ = 0;
};

// All that one inflate() call with room for room bytes makes of bytes.
std::string ZlibOneCall(const std::string& bytes, std::size_t room) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  std::string out(room, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_NO_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST_F(CompressionStagesTest, AnInputThatFailsGetsAllItGaveHandedOnFirst) {
  // Runs of zeros: one input byte makes hundreds of output bytes, so the
  // output often fills just as the input given runs out, with more still
  // to come from what was read.
  const std::string data =
      std::string(3 << 20, '\0') + MixedData(20000) + std::string(1 << 20, 'a');
  const std::string stream = PythonDeflate(data, 9, 0);
  ASSERT_GT(stream.size(), 2000u);
  int cases = 0;
  for (std::size_t good = 3; good < std::min<std::size_t>(stream.size(), 800); good += 7) {
    const std::string expected = ZlibOneCall(stream.substr(0, good), data.size() + 1);
    for (Codec codec : Codecs()) {
      for (std::size_t readSize : {std::size_t{32768}, std::size_t{40000}, std::size_t{1000}}) {
        job::CancelToken token;
        job::JobContext job(token);
        FailingSource source(stream, good);
        InflateSource inflater(source, job, codec);
        std::string got;
        job::Code code = job::Code::Ok;
        std::vector<std::uint8_t> buffer(readSize);
        try {
          for (std::size_t n; (n = inflater.Read(buffer.data(), buffer.size())) != 0;)
            got.append(reinterpret_cast<const char*>(buffer.data()), n);
        } catch (const job::JobError& e) {
          code = e.code();
        }
        const std::string what = std::to_string(good) + " bytes, " + CodecName(codec) +
                                 ", reads of " + std::to_string(readSize);
        EXPECT_EQ(code, job::Code::InputUnreadable) << what;
        if (codec == Codec::Zlib) {
          EXPECT_EQ(got.size(), expected.size()) << what;
        } else {
          // ISA-L may hold back a literal or two, as for a truncated stream.
          EXPECT_LE(got.size(), expected.size()) << what;
          EXPECT_LE(expected.size() - std::min(expected.size(), got.size()), 2u) << what;
        }
        EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << what;
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 100);
}

// ---------------------------------------------------------------------------
// Deflate

struct SinkKind {
  const char* name;
  int threads;
  Codec codec;
};

std::string Deflate(const std::string& data, int level, const SinkKind& kind, std::size_t blockSize,
                    std::size_t writeSize = 100000) {
  job::CancelToken token;
  job::JobContext job(token);
  MemorySink out;
  {
    DeflateSettings settings;
    settings.level = level;
    settings.threads = kind.threads;
    settings.codec = kind.codec;
    settings.blockSize = blockSize;
    std::unique_ptr<stream::Sink> sink = container::MakeDeflateSink(out, settings, job);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t at = 0; at < data.size(); at += writeSize) {
      sink->Write(bytes + at, std::min(writeSize, data.size() - at));
    }
    sink->Finish();
  }
  EXPECT_EQ(out.finished, 1);
  return out.bytes;
}

TEST_F(CompressionStagesTest, DeflatedStreamsInflateToTheInputElsewhere) {
  constexpr std::size_t kBlock = 64 * 1024;
  const std::vector<SinkKind> kinds = {
      {"one thread", 1, Codec::Best}, {"one thread, zlib", 1, Codec::Zlib},
      {"2 threads", 2, Codec::Best},  {"4 threads", 4, Codec::Best},
      {"7 threads", 7, Codec::Best},  {"4 threads, zlib", 4, Codec::Zlib},
  };
  struct Input {
    const char* name;
    std::string data;
  };
  const std::vector<Input> inputs = {
      {"empty", ""},
      {"one byte", "a"},
      {"one block", MixedData(kBlock)},
      {"one block and a byte", MixedData(kBlock + 1, 5)},
      {"several MiB of text and random bytes", MixedData(1 << 20, 9) + RandomData(700 * 1024) +
                                                   std::string(200000, '\0') +
                                                   MixedData(1500 * 1024, 13)},
  };
  std::ostringstream list;
  int n = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    WriteFile(Path("input" + std::to_string(i)), inputs[i].data);
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (const SinkKind& kind : kinds) {
      for (int level = 0; level <= 9; ++level) {
        const std::string stream = Deflate(inputs[i].data, level, kind, kBlock);
        const std::string what =
            std::string(inputs[i].name) + ", " + kind.name + ", level " + std::to_string(level);
        ASSERT_GE(stream.size(), 6u) << what;
        // A standard zlib header: deflate, 32 KiB window, no dictionary.
        EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78u) << what;
        EXPECT_EQ(
            (static_cast<unsigned char>(stream[0]) * 256 + static_cast<unsigned char>(stream[1])) %
                31,
            0)
            << what;
        EXPECT_EQ(static_cast<unsigned char>(stream[1]) & 0x20, 0) << what;
        // The engine's own inflater reads it back too.
        for (Codec codec : Codecs()) {
          const Outcome back = InflateAll(stream, 65536, codec);
          EXPECT_TRUE(back.code == job::Code::Ok && back.bytes == inputs[i].data)
              << what << " read by " << CodecName(codec) << ": " << back.message;
        }
        const std::string file = Path("stream" + std::to_string(n++));
        WriteFile(file, stream);
        list << file << " " << Path("input" + std::to_string(i)) << "\n";
        names.push_back(file + " (" + what + ")");
      }
    }
  }
  WriteFile(Path("list"), list.str());
  std::string said;
  EXPECT_EQ(Oracle("check " + ShellQuote(Path("list")), &said), 0) << said;
  // zlib-flate over every stream, in one shell.
  std::string failures;
  EXPECT_EQ(RunCommand("while read -r s e; do zlib-flate -uncompress < \"$s\" 2>/dev/null | "
                       "cmp -s - \"$e\" || echo \"$s\"; done < " +
                           ShellQuote(Path("list")),
                       &failures),
            0);
  EXPECT_EQ(failures, "") << "zlib-flate disagrees";
}

TEST_F(CompressionStagesTest, ParallelStreamIsOneStreamWithSyncPointsAndTheDefaultBlock) {
  // The default block size, input that is not a multiple of it, writes of
  // every size.
  const std::string data = MixedData(3 * 1024 * 1024 + 12345, 21);
  for (int level : {1, 6, 9}) {
    const std::string single = Deflate(data, level, {"one thread", 1, Codec::Best}, 0);
    const std::string parallel = Deflate(data, level, {"3 threads", 3, Codec::Best}, 0, 7777);
    EXPECT_TRUE(IndependentInflate(single) == data) << level;
    EXPECT_TRUE(IndependentInflate(parallel) == data) << level;
    // A block costs a little: the parallel stream is close to the single one.
    EXPECT_LT(parallel.size(), single.size() + single.size() / 50 + 64) << level;
  }
}

TEST_F(CompressionStagesTest, ParallelStreamIsTheSameBytesWhateverTheWorkers) {
  // The blocks are written in order however the workers finish them: with
  // zlib's compressor the stream is exactly the one Python's zlib lays out
  // block by block, and with each codec every worker count writes the same
  // bytes (more blocks than are let in flight at once). Stored blocks
  // (level 0) are cut where the calls that make them end, so there the
  // first zlib stream stands in for Python's.
  struct Input {
    const char* name;
    std::string data;
    std::size_t blockSize;
  };
  const std::vector<Input> inputs = {
      {"empty", "", 32 * 1024},
      {"part of a block", MixedData(1000, 3), 32 * 1024},
      {"whole blocks only", MixedData(40 * 32 * 1024, 19), 32 * 1024},
      {"many blocks and a part", MixedData(1024 * 1024, 27) + RandomData(100000, 31), 64 * 1024},
  };
  for (const Input& input : inputs) {
    WriteFile(Path("in"), input.data);
    for (int level : {0, 1, 6, 9}) {
      const std::string what = std::string(input.name) + ", level " + std::to_string(level);
      ASSERT_EQ(Oracle("blocks " + std::to_string(level) + " " + std::to_string(input.blockSize) +
                       " " + ShellQuote(Path("in")) + " " + ShellQuote(Path("out"))),
                0)
          << what;
      std::string laidOut = level != 0 ? ReadFile(Path("out")) : "";
      std::string best;
      for (int threads : {2, 3, 8}) {
        const std::string zlib =
            Deflate(input.data, level, {"", threads, Codec::Zlib}, input.blockSize, 9999);
        if (laidOut.empty()) laidOut = zlib;
        EXPECT_TRUE(zlib == laidOut) << what << ", zlib, " << threads << " threads";
        const std::string stream =
            Deflate(input.data, level, {"", threads, Codec::Best}, input.blockSize, 9999);
        if (best.empty()) best = stream;
        EXPECT_TRUE(stream == best)
            << what << ", " << CodecName(Codec::Best) << ", " << threads << " threads";
      }
    }
  }
}

TEST_F(CompressionStagesTest, DeflateSettingsOutsideTheirRangeAreRefused) {
  struct Case {
    const char* name;
    int level;
    int threads;
    std::size_t blockSize;
  };
  const std::vector<Case> cases = {
      {"level -1", -1, 1, 0},         {"level 10", 10, 1, 0},
      {"threads -1", 6, -1, 0},       {"level 10 in parallel", 10, 4, 0},
      {"block of 1 KiB", 6, 4, 1024},
  };
  for (const Case& c : cases) {
    job::CancelToken token;
    job::JobContext job(token);
    MemorySink out;
    DeflateSettings settings;
    settings.level = c.level;
    settings.threads = c.threads;
    settings.blockSize = c.blockSize;
    try {
      container::MakeDeflateSink(out, settings, job);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const job::JobError& e) {
      EXPECT_EQ(e.code(), job::Code::InvalidArgument) << c.name;
    }
  }
}

// Writes data into a new deflate stage on out until it raises; returns the
// code (Ok when it finished).
job::Code DeflateUntilError(const std::string& data, int threads, MemorySink& out,
                            job::CancelToken& token, bool finish = true) {
  job::JobContext job(token);
  DeflateSettings settings;
  settings.level = 6;
  settings.threads = threads;
  settings.blockSize = 64 * 1024;
  try {
    std::unique_ptr<stream::Sink> sink = container::MakeDeflateSink(out, settings, job);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t at = 0; at < data.size(); at += 65536) {
      sink->Write(bytes + at, std::min<std::size_t>(65536, data.size() - at));
    }
    if (finish) sink->Finish();
  } catch (const job::JobError& e) {
    return e.code();
  }
  return job::Code::Ok;
}

TEST_F(CompressionStagesTest, DeflateStopsOnCancelAndOnAFailingSink) {
  const std::string data = MixedData(6 * 1024 * 1024, 17);
  for (int threads : {1, 4}) {
    {
      // The cancel comes from the sink after the first output, as a user's
      // cancel from another thread would land: the workers stop, the stage
      // raises Cancelled and joins its threads (the test ending shows that).
      job::CancelToken token;
      MemorySink out;
      out.cancelAfter = 1;
      out.token = &token;
      EXPECT_EQ(DeflateUntilError(data, threads, out, token), job::Code::Cancelled) << threads;
      EXPECT_EQ(out.finished, 0) << threads;
      EXPECT_LT(out.bytes.size(), data.size() / 4) << threads;
    }
    {
      job::CancelToken token;
      MemorySink out;
      out.failAfter = 100000;
      EXPECT_EQ(DeflateUntilError(data, threads, out, token), job::Code::OutputUnwritable)
          << threads;
      EXPECT_EQ(out.finished, 0) << threads;
    }
    {
      // After a failure the stage takes nothing more, and does not finish
      // the next sink.
      job::CancelToken token;
      job::JobContext job(token);
      MemorySink out;
      out.failAfter = 10;
      std::unique_ptr<stream::Sink> sink = container::MakeDeflateSink(out, 6, threads, job);
      EXPECT_THROW(
          {
            sink->Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
            sink->Finish();
          },
          job::JobError);
      EXPECT_THROW(sink->Finish(), job::JobError) << threads;
      EXPECT_EQ(out.finished, 0) << threads;
    }
    {
      // Dropped without Finish: no trailer, the next sink not finished, the
      // workers joined.
      job::CancelToken token;
      MemorySink out;
      EXPECT_EQ(DeflateUntilError(data, threads, out, token, false), job::Code::Ok) << threads;
      EXPECT_EQ(out.finished, 0) << threads;
    }
  }
}

// The two stages on each other alone (no tool needed, so this also runs in
// the Windows build, where zlib does all the work).
TEST_F(CompressionStagesTest, StagesReadWhatTheyWrite) {
  const std::string data = MixedData(900 * 1024, 23) + RandomData(200 * 1024, 29);
  for (int threads : {1, 3}) {
    for (int level = 0; level <= 9; ++level) {
      const std::string stream = Deflate(data, level, {"", threads, Codec::Best}, 64 * 1024);
      const std::string what = std::to_string(threads) + " threads, level " + std::to_string(level);
      for (Codec codec : Codecs()) {
        const Outcome back = InflateAll(stream, 65536, codec);
        EXPECT_TRUE(back.code == job::Code::Ok && back.bytes == data)
            << what << ", " << CodecName(codec) << ": " << back.message;
        // Damage at the end: the whole archive is handed on first.
        std::string badCheck = stream;
        badCheck.back() = static_cast<char>(badCheck.back() ^ 0x40);
        const Outcome damaged = InflateAll(badCheck, 65536, codec);
        EXPECT_EQ(damaged.code, job::Code::Damaged) << what;
        EXPECT_TRUE(damaged.bytes == data) << what;
        const Outcome truncated = InflateAll(stream.substr(0, stream.size() - 3), 65536, codec);
        EXPECT_EQ(truncated.code, job::Code::Damaged) << what;
        EXPECT_NE(truncated.message.find("truncated"), std::string::npos) << what;
        EXPECT_TRUE(truncated.bytes == data) << what;
      }
    }
  }
}

TEST_F(CompressionStagesTest, InflateSeesACancelAtItsNextRead) {
  const std::string stream = Deflate(MixedData(1 << 20), 6, {"", 1, Codec::Best}, 0);
  // Large reads inflate into the caller's buffer; small ones are served
  // from the stage's own.
  for (std::size_t readSize : {std::size_t{65536}, std::size_t{512}}) {
    job::CancelToken token;
    job::JobContext job(token);
    MemorySource source(stream);
    InflateSource inflater(source, job);
    std::vector<std::uint8_t> buffer(readSize);
    ASSERT_GT(inflater.Read(buffer.data(), buffer.size()), 0u);
    token.Request();
    try {
      inflater.Read(buffer.data(), buffer.size());
      ADD_FAILURE() << "no cancel, reads of " << readSize;
    } catch (const job::JobError& e) {
      EXPECT_EQ(e.code(), job::Code::Cancelled) << readSize;
    }
  }
}

}  // namespace
}  // namespace quorvex
