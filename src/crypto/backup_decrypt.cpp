#include "crypto/backup_decrypt.h"

#include <cryptopp/aes.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <cstring>
#include <istream>

#include "crypto/key_derivation.h"
#include "job/job_control.h"

namespace quorvex {

namespace {

// A stop takes effect within one chunk.
constexpr std::int64_t kChunkSize = 512;

// Whether the plaintext written so far begins the way the body's stream
// must. Reads through the stream's input side and leaves the position where
// the next output belongs.
bool PlaintextStartsRight(std::iostream& decrypted, PlaintextCheck check) {
  const std::streampos end = decrypted.tellg();
  bool ok = false;
  if (check == PlaintextCheck::ZlibHeader) {
    decrypted.seekg(0, std::ios::beg);
    ok = decrypted.get() == 0x78;
  } else {
    static constexpr char kMagic[] = "ustar";
    char magic[sizeof kMagic - 1];
    decrypted.seekg(257, std::ios::beg);
    decrypted.read(magic, sizeof magic);
    ok = decrypted.gcount() == static_cast<std::streamsize>(sizeof magic) &&
         std::memcmp(magic, kMagic, sizeof magic) == 0;
  }
  if (ok) decrypted.seekg(end);
  return ok;
}

// Decrypts the whole blocks of the body that are not yet in decrypted (the
// ones the filter held back for their padding) and appends them as they
// are. CBC needs only the block before each one as its IV.
void AppendRemainingBlocks(std::istream& backup, std::iostream& decrypted, std::int64_t bodyStart,
                           std::int64_t bodyLength, const MasterKey& masterKey) {
  constexpr std::int64_t kBlock = 16;
  // The filter holds back at most a block or two; more would be damage of
  // another kind.
  constexpr std::int64_t kMaxTail = 4096;
  decrypted.clear();
  decrypted.flush();
  decrypted.seekp(0, std::ios::end);
  const std::int64_t written = static_cast<std::int64_t>(decrypted.tellp());
  const std::int64_t whole = bodyLength / kBlock * kBlock;
  if (written < 0 || written % kBlock != 0 || written >= whole || whole - written > kMaxTail)
    return;
  CryptoPP::SecByteBlock iv(kBlock);
  backup.clear();
  if (written == 0) {
    std::memcpy(iv.data(), masterKey.iv.data(), kBlock);
  } else {
    backup.seekg(static_cast<std::streamoff>(bodyStart + written - kBlock), std::ios::beg);
    backup.read(reinterpret_cast<char*>(iv.data()), kBlock);
    if (backup.gcount() != kBlock) return;
  }
  backup.seekg(static_cast<std::streamoff>(bodyStart + written), std::ios::beg);
  CryptoPP::SecByteBlock cipher(static_cast<std::size_t>(whole - written));
  backup.read(reinterpret_cast<char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
  if (backup.gcount() != static_cast<std::streamsize>(cipher.size())) return;
  CryptoPP::CBC_Mode<CryptoPP::Rijndael>::Decryption decryptor(masterKey.key, masterKey.key.size(),
                                                               iv);
  CryptoPP::SecByteBlock plain(cipher.size());
  decryptor.ProcessData(plain.data(), cipher.data(), cipher.size());
  decrypted.write(reinterpret_cast<const char*>(plain.data()),
                  static_cast<std::streamsize>(plain.size()));
  decrypted.flush();
}

}  // namespace

int BackupDecrypt(std::istream& backup, std::iostream& decrypted, std::int64_t headerEnd,
                  const std::string& password, PlaintextCheck check, DecryptSalvage* salvage) {
  BackupEncryptionInfo info;
  const std::int64_t bodyStart = GetBackupEncryptionInfo(backup, headerEnd, info);
  if (!IterationsAllowed(info.iterations)) return -3;
  const CryptoPP::SecByteBlock userKey = DeriveUserKey(password, info);
  MasterKey masterKey;
  const int unwrapped = UnwrapMasterKey(userKey, info, masterKey);
  if (unwrapped != 0) return unwrapped;
  if (salvage != nullptr) salvage->keyUnwrapped = true;

  backup.seekg(0, std::ios::end);
  const std::int64_t bodyEnd = static_cast<std::int64_t>(backup.tellg());
  std::int64_t remaining = bodyEnd - bodyStart;
  backup.seekg(static_cast<std::streamoff>(bodyStart), std::ios::beg);
  ProgressBegin(Phase::Decrypting, remaining);

  CryptoPP::CBC_Mode<CryptoPP::Rijndael>::Decryption decryptor(masterKey.key, masterKey.key.size(),
                                                               masterKey.iv);
  // The source does not pump at construction; the loop below does, so that
  // the first bytes can be checked and a stop noticed after every chunk.
  CryptoPP::FileSource source(
      backup, false,
      new CryptoPP::StreamTransformationFilter(decryptor, new CryptoPP::FileSink(decrypted)));

  // Output reaches the file stream's buffer at once, but the buffer is
  // written out only where the file is read or handed back: a flush per
  // 512-byte chunk would be a write system call per chunk. Flushing through
  // the pipeline lets the sink report a failed write as its own error.
  try {
    bool checked = false;
    while (remaining > 0 && !source.SourceExhausted()) {
      const std::int64_t chunk = std::min(remaining, kChunkSize);
      source.Pump(static_cast<CryptoPP::lword>(chunk));
      remaining -= chunk;
      ProgressAdd(chunk);
      if (!checked) {
        source.Flush(false);
        if (!PlaintextStartsRight(decrypted, check)) return -3;
        checked = true;
      }
      if (StopRequested()) {
        source.Flush(false);
        return -4;
      }
    }
    // The end of the message releases the block held back for its padding;
    // the sink flushes the file stream with it.
    try {
      source.PumpAll();
    } catch (const CryptoPP::InvalidCiphertext&) {
      if (salvage != nullptr) {
        try {
          AppendRemainingBlocks(backup, decrypted, bodyStart, bodyEnd - bodyStart, masterKey);
        } catch (const std::exception&) {
          // The error of the body is the one to pass on.
        }
      }
      throw;
    }
  } catch (...) {
    // What was decrypted before the failure stays in the file, as it would
    // with a flush per chunk; the error that is passing matters more than
    // one of this flush.
    try {
      decrypted.flush();
    } catch (...) {
    }
    throw;
  }
  decrypted.flush();
  return 0;
}

}  // namespace quorvex
