// The journal's index reader on arbitrary bytes: it never reads past the data, keeps only whole
// lines that check out, and what it keeps stays within the grid's limits and reads back the same.
#include "FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto* text = reinterpret_cast<const char*> (data);
    const auto parsed = ventora::parseJournalIndex (text, size);

    VENTORA_FUZZ_CHECK (parsed.goodLength <= size);
    VENTORA_FUZZ_CHECK (parsed.goodLength == 0 || text[parsed.goodLength - 1] == '\n');
    VENTORA_FUZZ_CHECK ((parsed.damagedLines == 0) == (parsed.goodLength == size));

    const auto& m = parsed.model;
    VENTORA_FUZZ_CHECK (m.captures.size() <= 60 && m.cleared.size() <= 60);
    VENTORA_FUZZ_CHECK (m.columns >= 1 && m.columns <= 12 && m.rows >= 1 && m.rows <= 5);
    VENTORA_FUZZ_CHECK (m.retriggerMs >= 20 && m.retriggerMs <= 500);
    for (const auto* list : { &m.captures, &m.cleared })
        for (const auto& c : *list)
        {
            VENTORA_FUZZ_CHECK (c.fileName.startsWith ("take-") && ! c.fileName.containsAnyOf ("/\\"));
            VENTORA_FUZZ_CHECK (c.numChannels >= 1 && c.numChannels <= 64 && c.numSamples >= 1);
            VENTORA_FUZZ_CHECK (c.sampleRate > 0.0 && c.sampleRate <= 1.0e6);
        }

    // A run's captures fit the run they belong to.
    VENTORA_FUZZ_CHECK (m.notes.size() <= 128 * 12 * 5 && m.clearedNotes.size() <= 128 * 12 * 5);
    VENTORA_FUZZ_CHECK (m.hasRun || (m.notes.empty() && m.clearedNotes.empty()));
    VENTORA_FUZZ_CHECK (! m.hasRun || (m.run.lowKey <= m.run.highKey && m.run.highKey <= 127 && ! m.run.velocities.empty()
                                       && m.run.velocities.size() <= 12 && m.run.roundRobins >= 1 && m.run.roundRobins <= 5));
    for (const auto* list : { &m.notes, &m.clearedNotes })
        for (const auto& n : *list)
        {
            VENTORA_FUZZ_CHECK (n.capture.fileName.startsWith ("take-") && ! n.capture.fileName.containsAnyOf ("/\\"));
            VENTORA_FUZZ_CHECK (n.capture.numChannels >= 1 && n.capture.numChannels <= 64 && n.capture.numSamples >= 1);
            VENTORA_FUZZ_CHECK (n.key >= m.run.lowKey && n.key <= m.run.highKey && n.roundRobin < m.run.roundRobins);
            VENTORA_FUZZ_CHECK (n.layer >= 0 && n.layer < (int) m.run.velocities.size() && n.velocity == m.run.velocities[(size_t) n.layer]);
            // Every note line written reads back as the same note.
            ventora::JournalModel echo;
            echo.apply ("VENTORA-JOURNAL 1 x");
            VENTORA_FUZZ_CHECK (echo.apply (ventora::runEvent (m.run)) && echo.apply (ventora::noteEvent (n)));
            VENTORA_FUZZ_CHECK (echo.notes.size() == 1 && ventora::noteEvent (echo.notes[0]) == ventora::noteEvent (n));
        }
    VENTORA_FUZZ_CHECK (m.unsavedCaptures() >= 0 && m.unsavedCaptures() <= (int) (m.captures.size() + m.notes.size()));

    // The part kept reads back as it was, undamaged.
    const auto again = ventora::parseJournalIndex (text, parsed.goodLength);
    VENTORA_FUZZ_CHECK (again.goodLines == parsed.goodLines && again.damagedLines == 0);
    VENTORA_FUZZ_CHECK (again.model.captures.size() == m.captures.size());
    VENTORA_FUZZ_CHECK (again.model.nextSequence == m.nextSequence);
    VENTORA_FUZZ_CHECK (again.model.notes.size() == m.notes.size() && again.model.runSaved == m.runSaved);
    return 0;
}
