#include "StrictXml.h"

#include <expat.h>

juce::String strictXmlError (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return "cannot read " + file.getFullPathName();
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype (&XML_ParserFree)> parser (XML_ParserCreate (nullptr), &XML_ParserFree);
    if (XML_Parse (parser.get(), static_cast<const char*> (bytes.getData()), (int) bytes.getSize(), XML_TRUE) == XML_STATUS_OK)
        return {};
    return juce::String (XML_ErrorString (XML_GetErrorCode (parser.get()))) + " at line "
           + juce::String ((int) XML_GetCurrentLineNumber (parser.get()));
}
