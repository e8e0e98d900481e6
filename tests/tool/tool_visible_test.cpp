// How marvok-read shows bytes of a bad input line in its messages: nothing
// that a terminal would act on gets through, nothing is lost, and readable
// text stays as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "addresses.h"

namespace {

using marvok::read::visible;

// Undoes \xNN; the inverse of visible() for text without a backslash.
std::string unescaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether `text` is well-formed UTF-8 free of C0, DEL and C1 controls, of
// the byte order mark, zero-width spaces and bidirectional controls: what a
// terminal shows as characters and nothing else.
bool harmless(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const unsigned char c = b(0);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (c < 0xC2 || c > 0xF4 || i + length > text.size())
            return false;
        std::uint32_t code = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            if ((b(k) & 0xC0) != 0x80)
                return false;
            code = code << 6 | (b(k) & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
            (code >= 0x80 && code <= 0x9F) || code == 0xFEFF || (code >= 0x202A && code <= 0x202E) ||
            (code >= 0x2066 && code <= 0x2069) || (code >= 0x200B && code <= 0x200F))
            return false;
        i += length;
    }
    return true;
}

struct Case {
    std::string input;
    std::string shown;
};

// Each kind of byte a hostile or broken input line may hold.
TEST(ToolVisible, Cases)
{
    const Case cases[] = {
        // printable ASCII, quotes and a Windows path untouched
        {"10.0.0.1 # 'boiler' C:\\plant.txt", "10.0.0.1 # 'boiler' C:\\plant.txt"},
        // a title-setting escape sequence: ESC and BEL spelled out
        {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
        // a NUL no longer ends the message early
        {std::string("a\0b", 3), "a\\x00b"},
        // tab, carriage return, line feed, DEL
        {"\t\r\n\x7f", "\\x09\\x0D\\x0A\\x7F"},
        // UTF-8 text stays readable
        {"Kessel \xc3\xbc \xe2\x82\xac \xf0\x9f\x94\xa5", "Kessel \xc3\xbc \xe2\x82\xac \xf0\x9f\x94\xa5"},
        // the C1 control CSI (U+009B), an escape sequence's start on some terminals
        {"\xc2\x9b" "2J", "\\xC2\\x9B2J"},
        // the same CSI as a bare Latin-1 byte
        {"\x9b" "2J", "\\x9B2J"},
        // an overlong slash, a surrogate, a code point past U+10FFFF
        {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80", "\\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80"},
        // a sequence cut off by the end of the line
        {"ok\xe2\x82", "ok\\xE2\\x82"},
        // the largest code point and U+00A0, just past the C1 block, are kept
        {"\xf4\x8f\xbf\xbf\xc2\xa0", "\xf4\x8f\xbf\xbf\xc2\xa0"},
        // a byte order mark would hide before an address that looks right
        {"\xef\xbb\xbf" "10.0.0.1", "\\xEF\\xBB\\xBF10.0.0.1"},
        // a right-to-left override and a zero-width space disguise text
        {"1\xe2\x80\xae" "2\xe2\x80\x8b", "1\\xE2\\x80\\xAE2\\xE2\\x80\\x8B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(visible(c.input), c.shown) << ::testing::PrintToString(c.input);
}

// Over random byte strings, biased towards the bytes that matter: the result
// is always harmless, showing it again changes nothing, and without a
// backslash in the input, every byte can be read back from it.
TEST(ToolVisible, PropertiesOverRandomBytes)
{
    std::mt19937 random(20261212);
    const unsigned char interesting[] = {0x00, 0x07, 0x1B, 0x7F, 0x80, 0x9B, 0xC2, 0xC3, 0xE2, 0xED,
                                         0xEF, 0xF0, 0xF4, 0xBF, 0xBB, 0xA0, 0xAE, '\\', 'x', '0'};
    for (int n = 0; n < 20000; ++n) {
        std::string input(random() % 12, '\0');
        for (char& c : input)
            c = static_cast<char>(random() % 2 ? interesting[random() % sizeof interesting] : random() % 256);
        const std::string shown = visible(input);
        ASSERT_TRUE(harmless(shown)) << ::testing::PrintToString(input) << " -> " << shown;
        ASSERT_EQ(visible(shown), shown) << ::testing::PrintToString(input);
        if (input.find('\\') == std::string::npos) {
            ASSERT_EQ(unescaped(shown), input) << shown;
        }
    }
}

}  // namespace
