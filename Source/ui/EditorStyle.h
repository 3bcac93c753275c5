#pragma once

#include <juce_graphics/juce_graphics.h>

// The colours and faces the editor and the panels drawn over it share.
inline const juce::Colour controlBlue { 0xff0095bf };
inline const juce::Colour optionsGold { 0xffd9c186 };
inline const juce::Colour black { 0xff000000 };
inline const juce::Colour cream { 0xfff6f1e2 };
inline const juce::Colour panelText { 0xff86c1d9 };
inline const juce::Colour cellGold { 0xffd5bf7a };
inline const juce::Colour deepRed { 0xff8f2f2f };
inline const juce::Colour failureRed { 0xffe2675f };

inline juce::Font plainFont (float height) { return juce::Font (juce::FontOptions (height)); }
inline juce::Font boldFont (float height)  { return juce::Font (juce::FontOptions (height, juce::Font::bold)); }
