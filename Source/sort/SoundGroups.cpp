#include "sort/SoundGroups.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ventora
{
namespace
{
// Ward's agglomerative clustering of the features (describeTimbre scales them so that Euclidean
// distance is meaningful): each merge joins the two clusters whose union grows the spread within
// clusters least. The nearest-neighbour chain finds the same merges as the plain algorithm in
// O(n^2) time and memory.
struct Merge
{
    int a, b;
    float height;           // Ward's cost of the merge
    float centreDistance;   // between the two clusters' mean features
};

float finite (float x)
{
    return std::isfinite (x) ? x : 0.0f;
}

// Squared Euclidean distances: Ward's cost of merging two single sounds.
std::vector<float> distanceMatrix (const std::vector<TimbreFeatures>& sounds)
{
    const size_t n = sounds.size();
    std::vector<float> d (n * n, 0.0f);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
        {
            float sum = 0.0f;
            for (int k = 0; k < timbreFeatureCount; ++k)
            {
                const float diff = finite (sounds[i][(size_t) k]) - finite (sounds[j][(size_t) k]);
                sum += diff * diff;
            }
            d[i * n + j] = d[j * n + i] = sum;
        }
    return d;
}

std::vector<Merge> wardLinkage (const std::vector<TimbreFeatures>& sounds)
{
    const int n = (int) sounds.size();
    auto d = distanceMatrix (sounds);
    std::vector<int> size ((size_t) n, 1);
    std::vector<char> active ((size_t) n, 1);
    std::vector<int> chain;
    std::vector<Merge> merges;
    merges.reserve ((size_t) std::max (0, n - 1));
    const auto at = [&] (int i, int j) -> float& { return d[(size_t) i * (size_t) n + (size_t) j]; };

    for (int remaining = n; remaining > 1;)
    {
        if (chain.empty())
            chain.push_back ((int) (std::find (active.begin(), active.end(), 1) - active.begin()));
        const int a = chain.back();
        const int previous = chain.size() > 1 ? chain[chain.size() - 2] : -1;
        // Ties go to the chain's previous cluster, then to the lowest index: deterministic.
        int b = previous;
        float best = previous >= 0 ? at (a, previous) : std::numeric_limits<float>::infinity();
        for (int j = 0; j < n; ++j)
            if (active[(size_t) j] && j != a && at (a, j) < best)
            {
                best = at (a, j);
                b = j;
            }
        if (b != previous)
        {
            chain.push_back (b);
            continue;
        }
        chain.pop_back();
        chain.pop_back();
        const int keep = std::min (a, b), gone = std::max (a, b);
        const float wk = (float) size[(size_t) keep], wg = (float) size[(size_t) gone];
        merges.push_back ({ keep, gone, best, std::sqrt (best * (wk + wg) / (2.0f * wk * wg)) });
        for (int j = 0; j < n; ++j)
            if (active[(size_t) j] && j != keep && j != gone)
            {
                const float wj = (float) size[(size_t) j];
                at (keep, j) = at (j, keep) = ((wj + wk) * at (keep, j) + (wj + wg) * at (gone, j) - wj * best) / (wj + wk + wg);
            }
        size[(size_t) keep] += size[(size_t) gone];
        active[(size_t) gone] = 0;
        --remaining;
    }
    // Ward's linkage never merges lower than an earlier merge, so height order is merge order.
    std::stable_sort (merges.begin(), merges.end(), [] (const Merge& x, const Merge& y) { return x.height < y.height; });
    return merges;
}

int findRoot (std::vector<int>& parent, int i)
{
    while (parent[(size_t) i] != i)
        i = parent[(size_t) i] = parent[(size_t) parent[(size_t) i]];
    return i;
}

// Applies the first `count` merges and numbers the groups in order of their first sound.
std::vector<int> labelsAfter (const std::vector<Merge>& merges, size_t count, int n)
{
    std::vector<int> parent ((size_t) n);
    std::iota (parent.begin(), parent.end(), 0);
    for (size_t m = 0; m < count; ++m)
    {
        const int ra = findRoot (parent, merges[m].a), rb = findRoot (parent, merges[m].b);
        parent[(size_t) std::max (ra, rb)] = std::min (ra, rb);
    }
    std::vector<int> labelOfRoot ((size_t) n, -1), labels ((size_t) n);
    int next = 0;
    for (int i = 0; i < n; ++i)
    {
        auto& label = labelOfRoot[(size_t) findRoot (parent, i)];
        if (label < 0)
            label = next++;
        labels[(size_t) i] = label;
    }
    return labels;
}

// When the count is not given, merging goes on (cheapest first) until it would join two groups
// whose mean features lie this far apart: hits of one drum at different strengths stay closer.
constexpr float sameSoundDistance = 20.0f;

size_t mergesOfOneSound (const std::vector<Merge>& merges)
{
    size_t count = 0;
    while (count < merges.size() && merges[count].centreDistance < sameSoundDistance)
        ++count;
    return count;
}
} // namespace

std::vector<int> groupSounds (const std::vector<TimbreFeatures>& sounds, int requestedGroups)
{
    const int n = (int) sounds.size();
    if (n == 0)
        return {};
    const auto merges = wardLinkage (sounds);
    const size_t count = requestedGroups > 0 ? (size_t) (n - std::min (n, requestedGroups))
                                             : mergesOfOneSound (merges);
    return labelsAfter (merges, count, n);
}
} // namespace ventora
