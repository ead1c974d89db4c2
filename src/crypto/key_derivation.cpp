/*
 * Turns a password or a master key into the bytes PBKDF2 takes, then stretches them into a 32-byte
 * key or checksum. DeriveUserKey and MasterKeyChecksum differ only in the conversion they run
 * first; both end in Pbkdf2Sha1. The same KeyForm has to be used for writing and reading, since
 * another form can give other bytes and so another result. The round count is not bounded on this
 * path, so IterationsAllowed comes before it.
 */
#include "crypto/key_derivation.h"

#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

namespace quorvex {

bool IterationsAllowed(std::int32_t iterations) {
  return iterations >= 0 && iterations <= kMaxIterations;
}

namespace crypto {

namespace {

using CryptoPP::SecByteBlock;

constexpr std::size_t kDerivedSize = 32;

// Strict UTF-8 to code points; false when text is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
bool DecodeUtf8(const std::string& text, CryptoPP::SecBlock<std::uint32_t>& out,
                std::size_t& count) {
  // Each code point takes at least one byte, so text.size() slots are enough for the unchecked
  // writes below.
  out.New(text.size());
  count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t lowest = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      // 0xC0 and 0xC1 are left out of this range because they could only start overlong forms.
      extra = 1, cp = b0 & 0x1Fu, lowest = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2, cp = b0 & 0x0Fu, lowest = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3, cp = b0 & 0x07u, lowest = 0x10000;
    } else {
      return false;
    }
    // i is below text.size() here, so the subtraction cannot wrap and the reads below stay inside
    // the text.
    if (extra > text.size() - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // lowest catches overlong forms: E0 80 80 decodes to 0, below 0x800, and is refused.
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out[count++] = cp;
    i += extra + 1;
  }
  return true;
}

// PBKDF2 is handed a pointer even for an empty secret or salt.
const CryptoPP::byte kNothing = 0;
const CryptoPP::byte* DataOrDummy(const CryptoPP::byte* p) { return p ? p : &kNothing; }

}  // namespace

KeyForm WriteForm(int formatVersion) {
  return formatVersion >= 2 ? KeyForm::Utf8 : KeyForm::EightBit;
}

SecByteBlock PasswordBytes(const std::string& password, KeyForm form) {
  const auto* raw = reinterpret_cast<const CryptoPP::byte*>(password.data());
  CryptoPP::SecBlock<std::uint32_t> points;
  std::size_t count = 0;
  // The UTF-8 form skips decoding altogether; in the 8-bit form a failed decode discards the
  // partial points and takes the raw bytes.
  if (form == KeyForm::Utf8 || !DecodeUtf8(password, points, count)) {
    return SecByteBlock(raw, password.size());
  }
  // A character is a UTF-16 code unit: a code point above U+FFFF counts as
  // its two surrogates.
  SecByteBlock bytes(count * 2);
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t cp = points[i];
    if (cp > 0xFFFF) {
      // U+1F600 gives v = 0xF600, surrogates D83D and DE00, and so the bytes 3D 00.
      const std::uint32_t v = cp - 0x10000;
      bytes[n++] = static_cast<CryptoPP::byte>((0xD800 + (v >> 10)) & 0xFF);
      bytes[n++] = static_cast<CryptoPP::byte>((0xDC00 + (v & 0x3FF)) & 0xFF);
    } else {
      bytes[n++] = static_cast<CryptoPP::byte>(cp & 0xFF);
    }
  }
  bytes.resize(n);
  return bytes;
}

SecByteBlock MasterKeyBytes(const SecByteBlock& key, KeyForm form) {
  if (form == KeyForm::EightBit) return key;
  // Three bytes per key byte is the worst case; the resize below trims the rest.
  SecByteBlock bytes(key.size() * 3);
  std::size_t n = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const CryptoPP::byte b = key[i];
    if (b < 0x80) {
      bytes[n++] = b;
    } else {
      // (char) of the signed byte: 0xFF00 | b, three bytes in UTF-8.
      const std::uint32_t c = 0xFF00u | b;
      // 0x80 becomes 0xFF80 and is written as EF BE 80.
      bytes[n++] = static_cast<CryptoPP::byte>(0xE0u | (c >> 12));
      bytes[n++] = static_cast<CryptoPP::byte>(0x80u | ((c >> 6) & 0x3Fu));
      bytes[n++] = static_cast<CryptoPP::byte>(0x80u | (c & 0x3Fu));
    }
  }
  bytes.resize(n);
  return bytes;
}

SecByteBlock Pbkdf2Sha1(const SecByteBlock& secret, const std::vector<std::uint8_t>& salt,
                        std::int32_t rounds) {
  SecByteBlock out(kDerivedSize);
  // Clamped before the cast, which would turn a negative count into a huge unsigned one.
  const unsigned count = rounds <= 0 ? 1u : static_cast<unsigned>(rounds);
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1> pbkdf2;
  // PBKDF2 ignores the purpose byte (0), and a time of 0.0 leaves count alone to decide the work.
  pbkdf2.DeriveKey(out, out.size(), 0, DataOrDummy(secret.data()), secret.size(),
                   DataOrDummy(salt.data()), salt.size(), count, 0.0);
  return out;
}

SecByteBlock DeriveUserKey(const std::string& password, const std::vector<std::uint8_t>& userSalt,
                           std::int32_t rounds, KeyForm form) {
  return Pbkdf2Sha1(PasswordBytes(password, form), userSalt, rounds);
}

SecByteBlock MasterKeyChecksum(const SecByteBlock& key,
                               const std::vector<std::uint8_t>& checksumSalt, std::int32_t rounds,
                               KeyForm form) {
  return Pbkdf2Sha1(MasterKeyBytes(key, form), checksumSalt, rounds);
}

}  // namespace crypto
}  // namespace quorvex
