// The ends of a stream: files (through the descriptor or handle that opened
// them), caller callbacks, an atomically replaced file, and a source that
// counts what the job consumed.
//
// Failures are raised as job::JobError: a read that fails as
// InputUnreadable ("cannot read <name>: <reason>"), a write that fails as
// OutputUnwritable ("cannot write <name>: <reason>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "job/job_context.h"
#include "platform/file.h"
#include "stream/stream.h"

namespace quorvex::stream {

// Reads a file; name is used in messages. Does not own the file.
class FileSource : public Source {
 public:
  FileSource(platform::File& file, std::string name) : file_(file), name_(std::move(name)) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;

 private:
  platform::File& file_;
  std::string name_;
};

// Writes a file; Finish does nothing (the owner closes the file). Does not
// own the file.
class FileSink : public Sink {
 public:
  FileSink(platform::File& file, std::string name) : file_(file), name_(std::move(name)) {}
  void Write(const std::uint8_t* data, std::size_t size) override;
  void Finish() override {}

 private:
  platform::File& file_;
  std::string name_;
};

// A caller's reader: it returns the bytes put in the buffer, 0 at the end,
// a negative value on an error.
class CallbackSource : public Source {
 public:
  using ReadFn = std::function<long long(void* buffer, std::size_t size)>;
  explicit CallbackSource(ReadFn read) : read_(std::move(read)) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;

 private:
  ReadFn read_;
  bool ended_ = false;
};

// A caller's writer: it returns 0 when it took all of the data.
class CallbackSink : public Sink {
 public:
  using WriteFn = std::function<int(const void* data, std::size_t size)>;
  explicit CallbackSink(WriteFn write) : write_(std::move(write)) {}
  void Write(const std::uint8_t* data, std::size_t size) override;
  void Finish() override {}

 private:
  WriteFn write_;
};

// A file written under a temporary name beside path and renamed over it by
// Finish (replace: whether an existing file may be replaced). Destroyed
// without Finish, the temporary file is removed and path is untouched.
class AtomicFileSink : public Sink {
 public:
  AtomicFileSink(std::string path, bool replace);
  // Creates the temporary file; raises OutputUnwritable.
  void Open();
  void Write(const std::uint8_t* data, std::size_t size) override;
  void Finish() override;
  void Discard() { file_.Discard(); }

 private:
  platform::AtomicFile file_;
  std::string path_;
  bool replace_;
  bool open_ = false;
};

// Passes a source through, counting its bytes as the job's input consumed
// (in counts) and giving a checkpoint (cancel, progress) on every read (in
// checkpoint, counts when null: a stage on another thread checkpoints a
// context of its own).
class CountingSource : public Source {
 public:
  CountingSource(Source& inner, job::JobContext& counts, job::JobContext* checkpoint = nullptr)
      : inner_(inner), counts_(counts), checkpoint_(checkpoint ? *checkpoint : counts) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;

 private:
  Source& inner_;
  job::JobContext& counts_;
  job::JobContext& checkpoint_;
};

// A source read through a buffer of its own, for stages that read small
// pieces (header lines) before handing the rest on in large reads.
class BufferedSource : public Source {
 public:
  explicit BufferedSource(Source& inner, std::size_t bufferSize = 64 * 1024);
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;
  // One byte, or -1 at the end of the data.
  int ReadByte();
  // Bytes handed on so far (by Read and ReadByte).
  std::uint64_t consumed() const { return consumed_; }

 private:
  bool Fill();
  Source& inner_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;
};

// The system's message for an error code, as one line.
std::string ErrorText(const std::error_code& ec);

}  // namespace quorvex::stream
