#include "engine/StateBlob.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace
{
// The framework decodes the blob's text without checking it: a malformed UTF-8 sequence makes
// its parser read past the end of the text, and malformed entity references or processing
// instructions inside the element can make it loop forever. Our blob is a declaration and one
// plain element, so text with any other markup of those kinds is refused before decoding.
bool hasOnlyPlainMarkup (std::string_view text)
{
    const auto start = text.find_first_not_of (" \t\r\n");
    if (start != std::string_view::npos && text.compare (start, 2, "<?") == 0)
    {
        const auto declarationEnd = text.find ("?>", start + 2);
        if (declarationEnd == std::string_view::npos)
            return false;
        text.remove_prefix (declarationEnd + 2);
    }
    return text.find ('&') == std::string_view::npos && text.find ("<?") == std::string_view::npos
           && text.find ("<!") == std::string_view::npos;
}
} // namespace

namespace ventora
{
bool isWellFormedUtf8 (const char* text, int numBytes) noexcept
{
    for (int i = 0; i < numBytes;)
    {
        const auto lead = (uint8_t) text[i];
        if (lead == 0)
            return true; // the text ends here
        const int extra = lead < 0x80 ? 0 : lead >= 0xc2 && lead <= 0xdf ? 1 : lead >= 0xe0 && lead <= 0xef ? 2
                        : lead >= 0xf0 && lead <= 0xf4 ? 3 : -1;
        if (extra < 0 || i + extra >= numBytes)
            return false;
        for (int k = 1; k <= extra; ++k)
            if ((((uint8_t) text[i + k]) & 0xc0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

bool isSafeToDecode (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8)
        return true; // the framework refuses these by itself
    const auto storedLength = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (storedLength <= 0)
        return true;
    const auto* text = static_cast<const char*> (data) + 8;
    const int length = std::min (sizeInBytes - 8, storedLength);
    return isWellFormedUtf8 (text, length)
           && hasOnlyPlainMarkup (std::string_view (text, strnlen (text, (size_t) length)));
}
} // namespace ventora
