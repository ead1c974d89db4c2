// The stages the writing operations compose: the output ends, deflate and
// encryption of the body, and for rewrapping and merging the input side of
// an existing backup (header, decryption, inflate).
//
// Every stage raises job::JobError with the code and a one-line message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/quorvex.h"
#include "container/inflate_source.h"
#include "crypto/aes_stage.h"
#include "job/job_context.h"
#include "platform/file.h"
#include "stream/file_stream.h"
#include "stream/stream.h"

namespace quorvex::engine {

// A file written under an exclusive temporary name beside path, renamed
// over it by Finish; destroyed without Finish it is removed and path is
// untouched. replace false: an existing path is an error (OutputUnwritable)
// at the start and at the rename. Counts the bytes written.
std::unique_ptr<stream::Sink> MakeAtomicOutput(const std::string& path, bool replace,
                                               job::JobContext& context);
// The caller's writer callback; a non-zero return is OutputUnwritable.
std::unique_ptr<stream::Sink> MakeCallbackOutput(QuorvexWriteFn fn, void* ctx,
                                                 job::JobContext& context);

// Writes the five encryption lines of fresh key material for password
// into out and returns the stage that encrypts the body into out.
std::unique_ptr<stream::Sink> StartEncryption(stream::Sink& out, const std::string& password,
                                              int formatVersion, int rounds,
                                              job::JobContext& context);
// One zlib stream at level into next: over threads workers (0: all cores),
// or on the calling thread when threads is 1.
std::unique_ptr<stream::Sink> MakeDeflateStage(stream::Sink& next, int level, int threads,
                                               job::JobContext& context);

// Hands what is written to next on a thread of its own, through up to
// 4 MiB of buffers, so that the stages after it (encryption, the output file) run
// beside the ones before it. A failure there is raised by the next Write
// or by Finish. The stages after it must not call the job's Checkpoint
// (give them a context of their own): it runs on the job's thread only.
std::unique_ptr<stream::Sink> MakeAsyncStage(stream::Sink& next);

// An input backup and the stages over it, torn down in reverse order.
struct InputBackup {
  InputBackup();
  ~InputBackup();
  InputBackup(InputBackup&&) = delete;

  int formatVersion = 0;
  bool compressed = false;
  bool encrypted = false;
  stream::Source* body = nullptr;  // the tar archive

  std::unique_ptr<platform::File> file;
  std::unique_ptr<stream::Source> raw;
  std::unique_ptr<stream::CountingSource> counting;
  std::unique_ptr<stream::BufferedSource> buffered;
  std::unique_ptr<crypto::AesDecryptSource> aes;
  std::unique_ptr<container::InflateSource> inflate;
};

// The input as plain bytes: the file at path, or the reader callback when
// path is null; counted as the job's input, with a checkpoint per read.
void OpenInput(InputBackup& in, const char* path, QuorvexReadFn fn, void* ctx, long long size,
               job::JobContext& context);

// Opens the input as a backup: reads the header (and the encryption lines,
// opened with the password, null when none is set) and sets body to the
// plain tar that follows. NotBackup, Unsupported, NoPassword, BadPassword,
// Damaged.
void OpenBackup(InputBackup& in, const char* path, QuorvexReadFn fn, void* ctx, long long size,
                const std::string* password, job::JobContext& context);

}  // namespace quorvex::engine
