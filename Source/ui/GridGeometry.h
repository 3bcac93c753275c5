#pragma once

#include <juce_graphics/juce_graphics.h>

#include <algorithm>

namespace ventora
{
// The 12 x 5 cell layout inside the grid rectangle, shared by painting and hit testing.
struct GridGeometry
{
    explicit GridGeometry (juce::Rectangle<int> bounds)
        : x ((float) bounds.getX()), y ((float) bounds.getY()),
          gap (std::max (1.0f, (float) bounds.getWidth() * 4.0f / 532.0f)),
          cellWidth (((float) bounds.getWidth() - 11.0f * gap) / 12.0f),
          cellHeight (((float) bounds.getHeight() - 4.0f * gap) / 5.0f)
    {
    }

    juce::Rectangle<float> cell (int column, int row) const
    {
        return { x + (float) column * (cellWidth + gap), y + (float) row * (cellHeight + gap), cellWidth, cellHeight };
    }

    // Index of the span that holds `p`, or -1 when it falls in a gap or outside.
    static int spanAt (float p, float origin, float size, float pitch, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const float start = origin + (float) i * pitch;
            if (start <= p && p < start + size)
                return i;
        }
        return -1;
    }

    int rowAt (float py, int rows) const        { return spanAt (py, y, cellHeight, cellHeight + gap, rows); }
    int columnAt (float px, int columns) const  { return spanAt (px, x, cellWidth, cellWidth + gap, columns); }

    float x, y, gap, cellWidth, cellHeight;
};
} // namespace ventora
