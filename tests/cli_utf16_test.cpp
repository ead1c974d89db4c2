// The tool's UTF-8 and UTF-16 conversions, which carry the Windows command
// line, console text, environment and file names: every character both
// ways, those beyond U+FFFF as surrogate pairs, and U+FFFD for what is not a
// character. The library's strict conversions are the oracle for valid text.
#include <gtest/gtest.h>

#include <string>

#include "../cli/utf16.h"
#include "platform/platform.h"

namespace platform = quorvex::platform;
using quorvex::cli::Utf16ToUtf8;
using quorvex::cli::Utf8ToUtf16;

namespace {

// Both fields hold well-formed text, so each row can be checked in either direction.
struct ValidCase {
  const char* name;
  // An owning string with its own length lets the nul_inside row keep all 3 bytes; a plain literal
  // would end at the NUL.
  std::string utf8;
  std::u16string utf16;
};

TEST(ToolUtf16, ValidTextBothWays) {
  // The emoji row worked through: U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give
  // 0xD83D and lower ten bits 0x200 give 0xDE00.
  const ValidCase cases[] = {
      {"empty", "", u""},
      {"ascii", "apps/com.example/f/a.txt", u"apps/com.example/f/a.txt"},
      {"latin", "na\xC3\xAFve \xC3\xA5", {u'n', u'a', 0x00EF, u'v', u'e', u' ', 0x00E5}},
      {"three_bytes", "\xE2\x82\xAC\xE6\x97\xA5", {0x20AC, 0x65E5}},
      {"last_of_the_plane", "\xEF\xBF\xBD\xEF\xBF\xBF", {0xFFFD, 0xFFFF}},
      {"emoji", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"first_beyond", "\xF0\x90\x80\x80", {0xD800, 0xDC00}},
      {"last_code_point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"mixed",
       "a\xF0\x9F\x98\x80"
       "b\xC3\xA9\xF0\xA0\x80\x80",
       {u'a', 0xD83D, 0xDE00, u'b', 0x00E9, 0xD840, 0xDC00}},
      {"nul_inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    // A row that fails here as well as above points to the table rather than to the tool's
    // conversion.
    EXPECT_EQ(platform::Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(platform::Utf16ToUtf8(c.utf16), c.utf8);
  }
}

// Checked from UTF-16 only: U+FFFD does not record which surrogate it replaced, so utf8 cannot
// lead back to utf16.
struct InvalidUtf16Case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

TEST(ToolUtf16, LoneSurrogatesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A high surrogate without its low must not swallow the unit after it: in two_highs_then_low the
  // first D83D is replaced alone and the second still pairs with DE00.
  const InvalidUtf16Case cases[] = {
      {"high_at_the_end", {u'a', 0xD83D}, "a" + r},
      {"low_alone", {0xDE00, u'b'}, r + "b"},
      {"high_then_letter", {0xD83D, u'x'}, r + "x"},
      {"pair_reversed", {0xDE00, 0xD83D}, r + r},
      {"two_highs_then_low", {0xD83D, 0xD83D, 0xDE00}, r + "\xF0\x9F\x98\x80"},
  };
  for (const InvalidUtf16Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

struct InvalidUtf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(ToolUtf16, InvalidUtf8BecomesReplacementCharacters) {
  const char16_t r = 0xFFFD;
  // Each rejected byte yields its own U+FFFD, not each broken sequence: F0 9F 98 at the end gives
  // three, and E2 82 before "c" gives two with the "c" kept.
  const InvalidUtf8Case cases[] = {
      {"continuation_alone",
       "a\x80"
       "b",
       {u'a', r, u'b'}},
      {"overlong_nul", "\xC0\x80", {r, r}},
      {"overlong_three", "\xE0\x80\xAF", {r, r, r}},
      {"encoded_surrogate", "\xED\xA0\x80", {r, r, r}},
      {"beyond_the_last", "\xF4\x90\x80\x80", {r, r, r, r}},
      {"no_such_lead", "\xF5\xFF", {r, r}},
      {"cut_short_at_the_end", "x\xF0\x9F\x98", {u'x', r, r, r}},
      {"cut_short_before_ascii",
       "\xE2\x82"
       "c",
       {r, r, u'c'}},
  };
  for (const InvalidUtf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
}

}  // namespace
