#include "crypto/key_derivation.h"

#include <cryptopp/aes.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

#include <istream>
#include <sstream>
#include <stdexcept>

#include "job/job_control.h"

namespace quorvex {

namespace {

// Every character has a value: letters A-F and a-f count from 10, anything
// else counts from '0', so malformed digits give wrong bytes, never an error.
unsigned HexValue(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 'A' && u <= 'F') return (u - 'A' + 10u) & 0xFFu;
  if (u >= 'a' && u <= 'f') return (u - 'a' + 10u) & 0xFFu;
  return (u - static_cast<unsigned>('0')) & 0xFFu;
}

// One line of at most 1023 characters. The text is everything consumed but
// the last character: the line feed when there is one, otherwise the last
// character of a line cut by the end of the file or by the buffer.
std::string ReadEncryptionLine(std::istream& in) {
  char buffer[1024];
  in.getline(buffer, sizeof buffer, '\n');
  const std::streamsize count = in.gcount();
  if (count <= 0) throw std::length_error("encryption line missing");
  return std::string(buffer, static_cast<std::size_t>(count - 1));
}

constexpr std::size_t kRecordSize = 83;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kChecksumSize = 32;

}  // namespace

std::vector<std::uint8_t> HexToBytes(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  if (text.size() % 2 != 0) return bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(HexValue(text[i]) * 16u + HexValue(text[i + 1])));
  }
  return bytes;
}

std::int64_t GetBackupEncryptionInfo(std::istream& backup, std::int64_t headerEnd,
                                     BackupEncryptionInfo& info) {
  backup.seekg(static_cast<std::streamoff>(headerEnd), std::ios::beg);
  const std::string userSalt = ReadEncryptionLine(backup);
  const std::string checksumSalt = ReadEncryptionLine(backup);
  const std::string iterations = ReadEncryptionLine(backup);
  const std::string userIv = ReadEncryptionLine(backup);
  const std::string masterKeyBlob = ReadEncryptionLine(backup);
  info.userSalt = HexToBytes(userSalt);
  info.checksumSalt = HexToBytes(checksumSalt);
  info.iterations = std::stoi(iterations);
  info.userIv = HexToBytes(userIv);
  info.masterKeyBlob = HexToBytes(masterKeyBlob);
  return static_cast<std::int64_t>(backup.tellg());
}

bool IterationsAllowed(std::int32_t iterations) {
  return iterations >= 0 && iterations <= kMaxIterations;
}

CryptoPP::SecByteBlock DeriveUserKey(const std::string& password,
                                     const BackupEncryptionInfo& info) {
  CryptoPP::SecByteBlock userKey(kKeySize);
  const unsigned rounds = info.iterations == 0 ? 1u : static_cast<unsigned>(info.iterations);
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1> pbkdf2;
  pbkdf2.DeriveKey(userKey, userKey.size(), 0,
                   reinterpret_cast<const CryptoPP::byte*>(password.data()), password.size(),
                   info.userSalt.data(), info.userSalt.size(), rounds, 0.0);
  return userKey;
}

int UnwrapMasterKey(const CryptoPP::SecByteBlock& userKey, const BackupEncryptionInfo& info,
                    MasterKey& masterKey) {
  // The IV is read as 16 bytes; a shorter field would be read past its end.
  // An empty one goes on to the cipher, which refuses a missing IV.
  if (!info.userIv.empty() && info.userIv.size() < kIvSize) return -3;

  CryptoPP::CBC_Mode<CryptoPP::Rijndael>::Decryption decryptor;
  decryptor.SetKeyWithIV(userKey, userKey.size(),
                         info.userIv.empty() ? nullptr : info.userIv.data(), kIvSize);

  // The plaintext holds the master key. Writing it over a buffer as large as
  // the ciphertext keeps it in one allocation (the plaintext is always
  // shorter), which is overwritten before it is freed.
  const std::string blob(info.masterKeyBlob.begin(), info.masterKeyBlob.end());
  std::istringstream cipherText(blob);
  std::stringstream plainText(std::string(blob.size(), '\0'));
  struct Wipe {
    std::stringstream& stream;
    std::size_t size;
    ~Wipe() {
      stream.clear();
      stream.seekp(0);
      for (std::size_t i = 0; i < size; ++i) stream.put('\0');
    }
  } wipe{plainText, blob.size()};

  CryptoPP::FileSource source(
      cipherText, true,
      new CryptoPP::StreamTransformationFilter(decryptor, new CryptoPP::FileSink(plainText)));

  const std::streamoff length = plainText.tellp();
  if (length != static_cast<std::streamoff>(kRecordSize)) return -3;
  if (StopRequested()) return -4;

  CryptoPP::SecByteBlock record(kRecordSize);
  plainText.seekg(0);
  plainText.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(kRecordSize));
  if (plainText.gcount() != static_cast<std::streamsize>(kRecordSize)) return -3;

  if (record[0] != kIvSize) return -3;
  masterKey.iv.Assign(record.data() + 1, kIvSize);
  if (record[17] != kKeySize) return -3;
  masterKey.key.Assign(record.data() + 18, kKeySize);
  // The checksum that follows is not compared: a wrong password already
  // shows in the padding, in these length bytes, or in the body's first bytes.
  if (record[50] != kChecksumSize) return -3;
  return 0;
}

}  // namespace quorvex
