#pragma once

#include <juce_graphics/juce_graphics.h>

// The colours and faces the editor and the panels drawn over it share.
inline const juce::Colour controlBlue { 0xff0095bf };
inline const juce::Colour optionsGold { 0xffd9c186 };
inline const juce::Colour black { 0xff000000 };
inline const juce::Colour cream { 0xfff6f1e2 };

inline juce::Font plainFont (float height) { return juce::Font (juce::FontOptions (height)); }
inline juce::Font boldFont (float height)  { return juce::Font (juce::FontOptions (height, juce::Font::bold)); }
