// The stages the writing operations compose: the output ends, deflate and
// encryption of the body, and for rewrapping the input end, the header, the
// decryption and the inflate of an existing backup.
//
// Every stage raises job::JobError with the code and a one-line message.
#pragma once

#include <cryptopp/secblock.h>

#include <cstdint>
#include <memory>
#include <string>

#include "api/quorvex.h"
#include "job/job_context.h"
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

// AES-256-CBC with PKCS#7 padding into next.
std::unique_ptr<stream::Sink> MakeEncryptStage(stream::Sink& next,
                                               const CryptoPP::SecByteBlock& key,
                                               const CryptoPP::SecByteBlock& iv);
// One zlib stream at level into next: over threads workers (0: all cores),
// or on the calling thread when threads is 1.
std::unique_ptr<stream::Sink> MakeDeflateStage(stream::Sink& next, int level, int threads,
                                               job::JobContext& context);

// The bytes PBKDF2 takes in the two forms. UTF-8 form (format version 2
// on): each key byte as a sign-extended 16-bit character, encoded in UTF-8;
// a password as its bytes. 8-bit form (version 1): the low 8 bits of each
// character of the password (its bytes when it is not UTF-8), the key bytes
// as they are.
std::string Utf8Form(const std::uint8_t* key, std::size_t size);
std::string EightBitForm(const std::string& password);

// A source that reads whole lines too: the header of a backup.
class LineSource : public stream::Source {
 public:
  explicit LineSource(std::unique_ptr<stream::Source> inner);
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override;
  // The bytes up to the next '\n' (not included); false at the end of the
  // data before any byte, or for a line over maxLength.
  bool ReadLine(std::string& line, std::size_t maxLength);

 private:
  bool Fill();
  std::unique_ptr<stream::Source> inner_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The input backup or tar: the file at path, or the reader callback when
// path is null. Counts the input bytes and reports its size.
std::unique_ptr<LineSource> OpenInput(const char* path, QuorvexReadFn fn, void* ctx, long long size,
                                      job::JobContext& context);

struct InputBackup {
  int formatVersion = 0;
  bool compressed = false;
  bool encrypted = false;
  std::unique_ptr<stream::Source> body;  // the tar archive
};

// Reads the header (and the encryption lines, opened with the password)
// from input, and returns the source of the plain tar that follows.
// NotBackup, Unsupported, NoPassword, BadPassword, Damaged.
InputBackup OpenBackup(std::unique_ptr<LineSource> input, const std::string* password,
                       job::JobContext& context);

}  // namespace quorvex::engine
