/*
 * Checks the chunk layout of a WAV, RF64 or AIFF stream against the stream's real length before
 * any parser trusts the sizes that chunks declare. checkContainer reads the 12-byte header, sends
 * the stream to checkWav or checkAiff, and then puts the stream back where it was. Both walkers
 * read through a ChunkReader, which refuses any read past the length it captured when it was
 * built. A chunk that runs past the end gives a problem text. The audio chunk is the exception: it
 * gives a cut-short result with the audio bytes present and the bytes declared.
 */
#include "RecordingContainer.h"

#include <optional>

namespace ventora
{
namespace
{
// Four tag bytes read little-endian, so a literal such as "RIFF" matches the file's bytes in WAV
// and AIFF alike.
juce::uint32 tag (const char* name) noexcept
{
    return juce::ByteOrder::littleEndianInt (name);
}

juce::String tagText (juce::uint32 type)
{
    juce::String text;
    for (int i = 0; i < 4; ++i)
    {
        // Byte i, lowest first, in the same order tag packs them; unprintable bytes show as '?'.
        const auto c = (juce::juce_wchar) ((type >> (8 * i)) & 0xff);
        text << (c >= 0x20 && c < 0x7f ? c : (juce::juce_wchar) '?');
    }
    return text;
}

struct ChunkHeader
{
    juce::uint32 type = 0;
    juce::uint64 size = 0;
};

// Reads fixed-size fields at absolute positions, never past the stream's end.
class ChunkReader
{
public:
    // An unknown (negative) total length counts as 0, so every read fails.
    ChunkReader (juce::InputStream& s, bool big) : stream (s), bigEndian (big), length (std::max<juce::int64> (0, s.getTotalLength())) {}

    bool read (juce::int64 pos, void* dest, int n) const
    {
        // Bounds are checked before seeking, and a short read counts as failure.
        return pos >= 0 && pos + n <= length && stream.setPosition (pos) && stream.read (dest, n) == n;
    }

    std::optional<ChunkHeader> headerAt (juce::int64 pos) const
    {
        char bytes[8];
        if (! read (pos, bytes, 8))
            return {};
        // The type stays little-endian because tags are compared as bytes; only the size follows
        // the format's byte order.
        return ChunkHeader { tag (bytes), bigEndian ? juce::ByteOrder::bigEndianInt (bytes + 4) : juce::ByteOrder::littleEndianInt (bytes + 4) };
    }

    std::optional<juce::uint64> u64At (juce::int64 pos) const
    {
        char bytes[8];
        if (! read (pos, bytes, 8))
            return {};
        // Only ds64 fields are read this way, and RF64 stores them little-endian.
        return juce::ByteOrder::littleEndianInt64 (bytes);
    }

    std::optional<juce::uint32> u32At (juce::int64 pos) const
    {
        char bytes[4];
        if (! read (pos, bytes, 4))
            return {};
        return bigEndian ? juce::ByteOrder::bigEndianInt (bytes) : juce::ByteOrder::littleEndianInt (bytes);
    }

    // Whether `size` bytes starting at `start` lie inside the file.
    bool holds (juce::int64 start, juce::uint64 size) const noexcept
    {
        // Comparing unsigned lets a huge declared size fail instead of wrapping. For example, with
        // length 100 and start 92, a size of 8 fits and 9 does not.
        return start <= length && size <= (juce::uint64) (length - start);
    }

    juce::InputStream& stream;
    const bool bigEndian;
    const juce::int64 length;
};

juce::String pastTheEnd (const ChunkHeader& chunk, juce::int64 pos)
{
    // The size is clamped so it cannot turn negative as an int64.
    return "has a '" + tagText (chunk.type) + "' chunk at byte " + juce::String (pos) + " that declares "
           + juce::String ((juce::int64) std::min<juce::uint64> (chunk.size, (juce::uint64) std::numeric_limits<juce::int64>::max()))
           + " bytes, past the end of the file (damaged)";
}

// The entries of a LIST chunk (INFO texts, adtl labels) must each lie inside it.
juce::String checkListEntries (const ChunkReader& r, juce::int64 contentStart, juce::uint64 size)
{
    const auto end = contentStart + (juce::int64) size;
    // Skips the four-byte list type; each entry is padded to an even size.
    for (auto pos = contentStart + 4; pos + 8 <= end;)
    {
        const auto entry = r.headerAt (pos);
        if (! entry)
            break;
        if (entry->size > (juce::uint64) (end - pos - 8))
            return "has a '" + tagText (entry->type) + "' entry at byte " + juce::String (pos)
                   + " that runs past the end of its LIST chunk (damaged)";
        pos += 8 + (juce::int64) entry->size + (juce::int64) (entry->size & 1);
    }
    return {};
}

ContainerCheck cutShort (const ChunkReader& r, juce::int64 audioStart, juce::uint64 declared)
{
    ContainerCheck result;
    // Zero when the audio would start past the end of the file.
    result.audioBytesPresent = std::max<juce::int64> (0, r.length - audioStart);
    // Clamped so the conversion to int64 stays non-negative.
    result.audioBytesDeclared = (juce::int64) std::min<juce::uint64> (declared, (juce::uint64) std::numeric_limits<juce::int64>::max());
    return result;
}

// RIFF and RF64 as the framework's WAV parser walks them: chunks from byte 12 up to the end the
// header declares, an RF64 file's sizes in the ds64 chunk that must come first.
ContainerCheck checkWav (const ChunkReader& r, bool rf64)
{
    ContainerCheck result;
    juce::uint64 declaredEnd = 0, rf64DataSize = 0;
    // Chunks start after "RIFF", the size and "WAVE".
    juce::int64 pos = 12;
    if (rf64)
    {
        const auto ds64 = r.headerAt (12);
        // The riff and data sizes take the ds64 chunk's first 16 bytes, and the whole chunk must
        // lie in the file.
        if (! ds64 || ds64->type != tag ("ds64") || ds64->size < 28 || ! r.holds (20, ds64->size))
        {
            result.problem = "is an RF64 file without a complete ds64 chunk (damaged)";
            return result;
        }
        declaredEnd = *r.u64At (20);
        rf64DataSize = *r.u64At (28);
        pos = 20 + (juce::int64) ds64->size + (juce::int64) (ds64->size & 1);
    }
    else
    {
        declaredEnd = r.u32At (4).value_or (0);
    }
    // A RIFF size excludes the first 8 bytes. A declared size of 1000 in a 2000-byte file gives an
    // end of 1008; anything larger than the file falls back to the file's length.
    const auto end = declaredEnd > (juce::uint64) r.length ? r.length : 8 + (juce::int64) declaredEnd;

    while (pos + 8 <= end)
    {
        const auto chunk = *r.headerAt (pos);
        const auto contentStart = pos + 8;
        auto size = chunk.size;
        if (chunk.type == tag ("data"))
        {
            // RF64 keeps the real data size in ds64 and uses the chunk's own size field only when
            // that is zero.
            if (rf64 && rf64DataSize > 0)
                size = rf64DataSize;
            // An overrunning data chunk is a recording cut short, not a problem.
            if (! r.holds (contentStart, size))
                return cutShort (r, contentStart, size);
        }
        else if (! r.holds (contentStart, size))
        {
            result.problem = pastTheEnd (chunk, pos);
            return result;
        }
        else if (chunk.type == tag ("LIST"))
        {
            if (result.problem = checkListEntries (r, contentStart, size); result.problem.isNotEmpty())
                return result;
        }
        // Chunks with an odd size are padded by one byte.
        pos = contentStart + (juce::int64) size + (juce::int64) (size & 1);
    }
    return result;
}

// FORM as the framework's AIFF parser walks it: big-endian sizes, chunks on even positions.
ContainerCheck checkAiff (const ChunkReader& r)
{
    ContainerCheck result;
    // A size with its top bit set turns negative, so end falls below 12 and no chunk is walked.
    const auto declared = (juce::int32) r.u32At (4).value_or (0); // the framework reads it signed
    const auto end = std::min<juce::int64> (r.length, 8 + (juce::int64) declared);

    for (juce::int64 pos = 12; pos + 8 <= end;)
    {
        const auto chunk = *r.headerAt (pos);
        const auto contentStart = pos + 8;
        if (! r.holds (contentStart, chunk.size))
        {
            if (chunk.type != tag ("SSND"))
            {
                result.problem = pastTheEnd (chunk, pos);
                return result;
            }
            // The samples start after an offset and a block size, and the offset's bytes.
            const auto offset = r.u32At (contentStart).value_or (0);
            // The 8 bytes hold the offset and the block size. With an offset of 0, the samples
            // start 8 bytes into the chunk.
            const auto audioStart = contentStart + 8 + (juce::int64) offset;
            const auto header = 8 + (juce::uint64) offset;
            // Declared audio is the chunk size less those 8 bytes and the offset, or 0 when they
            // exceed it.
            return cutShort (r, audioStart, chunk.size > header ? chunk.size - header : 0);
        }
        const auto chunkEnd = contentStart + (juce::int64) chunk.size;
        // AIFF aligns chunks to even absolute positions.
        pos = chunkEnd + (chunkEnd & 1);
    }
    return result;
}
} // namespace

ContainerCheck checkContainer (juce::InputStream& stream)
{
    const auto start = stream.getPosition();
    ContainerCheck result;
    char head[12];
    // Streams shorter than 12 bytes, and unknown forms, return an empty result and pass.
    if (stream.setPosition (0) && stream.read (head, 12) == 12)
    {
        const auto first = tag (head), form = tag (head + 8);
        if ((first == tag ("RIFF") || first == tag ("RF64")) && form == tag ("WAVE"))
            result = checkWav (ChunkReader (stream, false), first == tag ("RF64"));
        else if (first == tag ("FORM") && (form == tag ("AIFF") || form == tag ("AIFC")))
            result = checkAiff (ChunkReader (stream, true));
    }
    stream.setPosition (start);
    return result;
}
} // namespace ventora
