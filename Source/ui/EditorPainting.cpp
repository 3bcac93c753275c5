#include "PluginEditor.h"
#include "ui/EditorStyle.h"
#include "ui/GridGeometry.h"

#include <cmath>

using Editor = OstrelautosamplerAudioProcessorEditor;

namespace
{
constexpr int gridColumns = OstrelautosamplerAudioProcessor::maxVelocityLayers;
constexpr int gridRows = OstrelautosamplerAudioProcessor::maxRoundRobins;

// Meter colour of a 3 dB band, from its middle level.
juce::Colour meterSegmentColour (float middleDb)
{
    const juce::Colour green { 0xff44bf35 }, yellow { 0xffc6bf3c }, orange { 0xffd88926 };
    if (middleDb > 0.0f)
        return juce::Colour (0xff9b292d);
    if (middleDb >= -12.0f)
        return yellow.interpolatedWith (orange, (middleDb + 12.0f) / 12.0f);
    if (middleDb >= -36.0f)
        return green.interpolatedWith (yellow, (middleDb + 36.0f) / 24.0f);
    return green;
}

juce::Colour cellBaseColour (int column)
{
    return cellGold.interpolatedWith (deepRed, (float) column / 11.0f);
}
} // namespace

//==============================================================================
void Editor::paint (juce::Graphics& g)
{
    g.fillAll (black);
    paintBackground (g);

    g.setColour (black);
    g.fillRect (panelBounds);

    if (logoDrawable != nullptr && ! logoBounds.isEmpty())
        logoDrawable->drawWithin (g, logoBounds.toFloat(), juce::RectanglePlacement::centred, 1.0f);
    paintSaveStatus (g);

    drawStepperPanel (g, velocityStepperBounds, "VELOCITY", (int) velocitySlider.getValue(), velocityStepperHovered);
    drawStepperPanel (g, roundRobinStepperBounds, "ROUND-ROBIN", (int) roundRobinSlider.getValue(), roundRobinStepperHovered);
    drawStepperPanel (g, retriggerStepperBounds, "RETRIGGER", (int) retriggerSlider.getValue(), retriggerStepperHovered);

    if (g.clipRegionIntersects (meterBounds))
        paintMeter (g);
    if (g.clipRegionIntersects (matrixBounds.expanded (2)) && ! sortedView.isVisible())
        paintGrid (g);

    if (currentDeviceNotice.isNotEmpty())
    {
        g.setFont (plainFont (11.0f));
        g.setColour (optionsGold.withAlpha (0.9f));
        g.drawFittedText (currentDeviceNotice, deviceNoticeBounds(), juce::Justification::centred, 1, 0.8f);
    }
}

void Editor::paintBackground (juce::Graphics& g) const
{
    if (! backgroundImage.isValid())
    {
        paintFallbackBands (g);
        return;
    }
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.drawImage (backgroundForScale (g.getInternalContext().getPhysicalPixelScaleFactor()),
                 getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
}

// The picture resampled once to the device pixels it covers, so each frame is a plain copy
// rather than a high-quality reduction of the full-size image.
const juce::Image& Editor::backgroundForScale (float scale) const
{
    const int w = juce::roundToInt ((float) getWidth() * scale), h = juce::roundToInt ((float) getHeight() * scale);
    if (w <= 0 || h <= 0 || w > backgroundImage.getWidth() || h > backgroundImage.getHeight())
        return backgroundImage;

    if (scaledBackground.getWidth() != w || scaledBackground.getHeight() != h)
        scaledBackground = backgroundImage.rescaled (w, h, juce::Graphics::highResamplingQuality);
    return scaledBackground;
}

void Editor::paintFallbackBands (juce::Graphics& g) const
{
    const auto w = (float) getWidth(), h = (float) getHeight();
    const float headerBottom = 0.26f * h, footerTop = 0.74f * h;

    juce::ColourGradient header (juce::Colour (0xff34312b), w / 2, 0.0f, juce::Colour (0xff020304), w / 2, headerBottom, false);
    header.addColour (0.44, juce::Colour (0xff171714));
    g.setGradientFill (header);
    g.fillRect (juce::Rectangle<float> (0.0f, 0.0f, w, headerBottom));

    juce::ColourGradient footer (juce::Colour (0xff020304), w / 2, footerTop, juce::Colour (0xff302d27), w / 2, h, false);
    footer.addColour (0.42, juce::Colour (0xff12120f));
    g.setGradientFill (footer);
    g.fillRect (juce::Rectangle<float> (0.0f, footerTop, w, h - footerTop));

    g.setColour (juce::Colour (0xb8252a2e));
    g.drawLine (0.0f, headerBottom, w, headerBottom, 1.0f);
    g.drawLine (0.0f, footerTop, w, footerTop, 1.0f);

    g.setColour (juce::Colour (0xdb07090c));
    g.fillRect (juce::Rectangle<float> (0.0f, headerBottom + 1.0f, w, 0.48f * h - 2.0f));
}

void Editor::paintMeter (juce::Graphics& g) const
{
    if (meterBounds.isEmpty())
        return;

    const float level = juce::jlimit (-60.0f, 12.0f, inputLevelDb);
    const auto x = (float) meterBounds.getX(), w = (float) meterBounds.getWidth();
    const float faceWidth = std::max (w - 2.0f, 0.0f);
    const int firstTop = meterBounds.getY() + meterBounds.getHeight() / 2 - 94;

    for (int i = 0; i < 24; ++i)
    {
        const float topDb = 12.0f - 3.0f * (float) i, bottomDb = topDb - 3.0f;
        const auto c = meterSegmentColour ((topDb + bottomDb) / 2.0f);
        const juce::Rectangle<float> segment (x, (float) (firstTop + 8 * i), w, 4.0f);
        const float segmentTop = segment.getY();

        g.setColour (black);
        g.fillRect (segment);
        g.setColour (c.withMultipliedAlpha (0.13f));
        g.fillRect (juce::Rectangle<float> (x + 1.0f, segmentTop + 0.75f, faceWidth, 2.5f));

        const float f = juce::jlimit (0.0f, 1.0f, (level - bottomDb) / (topDb - bottomDb));
        if (f > 0.0f)
        {
            const float litTop = segmentTop + 3.25f - 2.5f * f;
            const juce::Rectangle<float> lit (x + 1.0f, litTop, faceWidth, 2.5f * f);
            juce::ColourGradient face (c.darker (0.45f).withMultipliedAlpha (0.72f), lit.getX(), lit.getCentreY(),
                                       c.brighter (0.26f).withMultipliedAlpha (0.88f), lit.getRight(), lit.getCentreY(), false);
            face.addColour (0.52, c.withMultipliedAlpha (0.96f));
            g.setGradientFill (face);
            g.fillRect (lit);
            g.setColour (c.brighter (0.45f).withMultipliedAlpha (0.18f * f));
            g.drawLine (x + 2.0f, litTop + 0.5f, x + faceWidth, litTop + 0.5f, 1.0f);
        }

        g.setColour (c.withMultipliedAlpha (0.82f));
        g.drawRect (segment, 1.0f);
    }
}

void Editor::paintGrid (juce::Graphics& g) const
{
    if (matrixBounds.getWidth() < 1 || matrixBounds.getHeight() < 1)
        return;

    const ventora::GridGeometry grid (matrixBounds);
    const float cw = grid.cellWidth, ch = grid.cellHeight;
    const float t = std::max (1.0f, 0.035f * ch);
    const float t2 = std::max (1.0f, 1.4f * t);
    const float iw = std::max (cw - 2.0f * t, 0.0f), ih = std::max (ch - 2.0f * t, 0.0f);

    const auto font = boldFont (juce::jlimit (7.3f, 44.0f, 0.23f * ch));
    const int insetX = juce::roundToInt (0.04f * cw), insetY = juce::roundToInt (0.04f * ch);
    const int textWidth = std::max (0, juce::roundToInt (cw) - 2 * insetX);
    const int textHeight = std::max (0, juce::roundToInt (ch) - 2 * insetY);

    const int columns = audioProcessor.getVelocityLayers(), rows = audioProcessor.getRoundRobins();
    const auto matrix = audioProcessor.getMatrixSnapshot();

    for (int r = 0; r < gridRows; ++r)
    {
        for (int c = 0; c < gridColumns; ++c)
        {
            const auto cell = grid.cell (c, r);
            if (! g.clipRegionIntersects (cell.getSmallestIntegerContainer().expanded (5)))
                continue;
            const bool active = c < columns && r < rows;
            OstrelautosamplerAudioProcessor::CaptureInfo info;
            const bool occupied = active && audioProcessor.getCaptureInfo (matrix[(size_t) (r * gridColumns + c)], info);
            const auto base = cellBaseColour (c);

            g.setColour (! active ? juce::Colour (0xff090b0f) : base.interpolatedWith (black, occupied ? 0.74f : 0.83f));
            g.fillRect (cell);
            g.setColour (base.withMultipliedAlpha (! active ? 0.26f : (occupied ? 0.92f : 0.74f)));
            g.drawRect (cell, t);

            if (! occupied)
                continue;

            const float flash = cellFlash[r * gridColumns + c];
            if (flash > 0.001f)
            {
                const auto highlight = base.interpolatedWith (juce::Colours::white, 0.35f);
                const juce::Rectangle<float> inner (cell.getX() + t, cell.getY() + t, iw, ih);
                juce::Path innerPath;
                innerPath.addRectangle (inner);
                juce::DropShadow (highlight.withMultipliedAlpha (0.8f * flash), 4, {}).drawForPath (g, innerPath);
                g.setColour (highlight.withMultipliedAlpha (0.35f * flash));
                g.fillRect (inner);
                g.setColour (highlight.withMultipliedAlpha (0.92f * flash));
                g.drawRect (juce::Rectangle<float> (cell.getX() + t / 2, cell.getY() + t / 2,
                                                    std::max (cw - t, 0.0f), std::max (ch - t, 0.0f)), t2);
            }

            g.setColour (juce::Colour (0xdbf1ead7));
            g.setFont (font);
            g.drawFittedText (formatPeakText (info.peak),
                              { juce::roundToInt (cell.getX()) + insetX, juce::roundToInt (cell.getY()) + insetY, textWidth, textHeight },
                              juce::Justification::centred, 1, 0.64f);
        }
    }

    if (audioProcessor.isListening())
    {
        g.setColour (juce::Colour (0xe68f2f2f));
        g.drawRect (matrixBounds.expanded (2), 2);
    }
}

juce::String Editor::formatPeakText (float peak)
{
    const float db = peak > 0.000001f ? juce::jlimit (-60.0f, 12.0f, 20.0f * std::log10 (peak)) : -60.0f;
    return (db > 0.0f ? "+" : "") + juce::String (db, 1);
}

void Editor::drawStepperPanel (juce::Graphics& g, juce::Rectangle<int> bounds, const juce::String& label,
                               int value, bool highlighted)
{
    if (bounds.isEmpty())
        return;

    const int x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();
    const float s = (float) h / 33.0f;
    const auto shape = bounds.toFloat().reduced (0.5f);
    const float corner = 3.0f * s;

    g.setColour (black);
    g.fillRoundedRectangle (shape, corner);
    if (highlighted)
    {
        g.setColour (controlBlue.withMultipliedAlpha (0.13f));
        g.fillRoundedRectangle (shape, corner);
    }
    g.setColour (controlBlue.withMultipliedAlpha (0.88f));
    g.drawRoundedRectangle (shape, corner, std::max (s, 1.0f));

    const auto px = [s] (float units) { return juce::roundToInt (units * s); };

    g.setFont (plainFont (6.0f * s));
    g.setColour (juce::Colour (0xeb86c1d9));
    g.drawFittedText (label, { x, y + px (6), w, std::max (0, px (8)) }, juce::Justification::centred, 1, 0.72f);

    g.setFont (plainFont (12.0f * s));
    g.setColour (panelText);
    const int glyphWidth = px (28), glyphHeight = std::max (0, h - 2 * px (2));
    g.drawFittedText ("-", { x, y + px (2), glyphWidth, glyphHeight }, juce::Justification::centred, 1);
    g.drawFittedText ("+", { x + w - glyphWidth, y + px (2), glyphWidth, glyphHeight }, juce::Justification::centred, 1);
    g.drawFittedText (juce::String (value), { x + glyphWidth, y + px (14), std::max (0, w - 2 * glyphWidth), std::max (0, px (16)) },
                      juce::Justification::centred, 1, 0.82f);
}

void Editor::paintSaveStatus (juce::Graphics& g) const
{
    if (saveStatusText.isEmpty())
        return;
    float alpha = 1.0f;
    if (! saveStatusFailed && saveStatusTicks > saveStatusFullTicks)
        alpha = 1.0f - (float) (saveStatusTicks - saveStatusFullTicks) / (float) saveStatusFadeTicks;

    const int left = logoBounds.getRight() + 16;
    const juce::Rectangle<int> area { left, runButton.getY(), runButton.getX() - 12 - left, runButton.getHeight() };
    g.setFont (plainFont (13.0f));
    g.setColour ((saveStatusFailed ? failureRed : cream).withMultipliedAlpha (alpha));
    g.drawFittedText (saveStatusText, area, juce::Justification::centredRight, 1);
}
