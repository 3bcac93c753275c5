#include "take/RestorePrompt.h"

namespace ventora
{
juce::String restoreQuestion (int captures)
{
    return "Restore " + juce::String (captures) + (captures == 1 ? " capture" : " captures") + " from the last session?";
}

namespace
{
void reportRestore (OstrelautosamplerAudioProcessorEditor& editor, int expected, const juce::StringArray& problems)
{
    if (problems.isEmpty())
        return;
    editor.showNotice ("Restored what was intact",
                       "Some of the last session could not be read:\n" + problems.joinIntoString ("\n")
                           + "\n\n" + juce::String (expected) + " were expected.",
                       { "OK" }, [] (const juce::String&) {});
}
} // namespace

bool offerSessionRestore (OstrelautosamplerAudioProcessorEditor& editor, OstrelautosamplerAudioProcessor& processor)
{
    const auto root = processor.getJournalRoot();
    if (root == juce::File())
        return false;
    const auto own = processor.getSessionId();
    const auto found = findRestorableSession (root, "standalone", own.isNotEmpty() ? root.getChildFile (own) : juce::File());
    if (found.folder == juce::File())
        return false;

    juce::Component::SafePointer<OstrelautosamplerAudioProcessorEditor> safeEditor (&editor);
    const auto folder = found.folder;
    const int count = found.captures;
    editor.showNotice (restoreQuestion (count),
                       "The app ended before they were saved. Restore puts them back in the grid as they were; "
                       "Discard deletes them.",
                       { "Discard", "Restore" },
                       [safeEditor, &processor, folder, count] (const juce::String& choice)
                       {
                           if (choice != "Restore")
                           {
                               folder.deleteRecursively();
                               return;
                           }
                           // Read on a thread: the window keeps painting, and the grid fills once read.
                           processor.restoreSessionInBackground (folder, true, [safeEditor, count] (const juce::StringArray& problems)
                           {
                               if (safeEditor != nullptr)
                                   reportRestore (*safeEditor, count, problems);
                           });
                       });
    return true;
}
} // namespace ventora
