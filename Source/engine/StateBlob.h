#pragma once

// Checks on a plug-in state blob before the framework's decoder sees it: hosts hand over
// whatever a project file holds.
namespace ventora
{
// Every multi-byte sequence complete and with proper continuation bytes, up to a zero byte.
bool isWellFormedUtf8 (const char* text, int numBytes) noexcept;
// Whether a blob in the framework's XML framing may be decoded: well-formed text that is a
// declaration and plain elements only.
bool isSafeToDecode (const void* data, int sizeInBytes);
} // namespace ventora
