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

// Joins groups a and b into the lower of the two, updating Ward's costs to every other group
// (Lance and Williams' formula).
Merge wardMerge (std::vector<float>& d, std::vector<int>& size, const std::vector<char>& active, int n, int a, int b)
{
    const auto at = [&] (int i, int j) -> float& { return d[(size_t) i * (size_t) n + (size_t) j]; };
    const int keep = std::min (a, b), gone = std::max (a, b);
    const float best = at (keep, gone);
    const float wk = (float) size[(size_t) keep], wg = (float) size[(size_t) gone];
    for (int j = 0; j < n; ++j)
        if (active[(size_t) j] && j != keep && j != gone)
        {
            const float wj = (float) size[(size_t) j];
            at (keep, j) = at (j, keep) = ((wj + wk) * at (keep, j) + (wj + wg) * at (gone, j) - wj * best) / (wj + wk + wg);
        }
    size[(size_t) keep] += size[(size_t) gone];
    return { keep, gone, best, std::sqrt (best * (wk + wg) / (2.0f * wk * wg)) };
}

std::vector<Merge> wardLinkage (std::vector<float> d, int n)
{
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
        merges.push_back (wardMerge (d, size, active, n, a, b));
        active[(size_t) merges.back().b] = 0;
        --remaining;
    }
    // Ward's linkage never merges lower than an earlier merge, so height order is merge order.
    std::stable_sort (merges.begin(), merges.end(), [] (const Merge& x, const Merge& y) { return x.height < y.height; });
    return merges;
}

// A take played drum by drum (each drum's hits in a row) says which hits belong together more
// surely than their timbre does when one drum's soft and hard hits differ more than two drums.
// How much a take runs so: where each sound's neighbour in time ranks among all the others by
// distance, averaged and doubled, so about 1 when the sounds come mixed (a groove, a shuffled
// take), and well under when neighbours are mostly the same drum, whatever order its strengths
// come in.
float neighbourRank (const std::vector<float>& d, int n)
{
    const auto row = [&] (int i) { return d.begin() + (std::ptrdiff_t) i * n; };
    double sum = 0.0;
    for (int i = 0; i + 1 < n; ++i)
        for (const auto& [from, to] : { std::pair { i, i + 1 }, std::pair { i + 1, i } })
        {
            const float toNeighbour = row (from)[to];
            int closer = 0;
            for (int j = 0; j < n; ++j)
                closer += j != from && row (from)[j] < toNeighbour ? 1 : 0;
            sum += (double) closer / (double) (n - 2);
        }
    return (float) (sum / (double) (n - 1)); // two ranks per pair, doubled
}

// How far a run played in a row pulls its hits together: none for a mixed take, and the cost of
// joining a drum's soft and hard hits cut to 0.15 for a take played drum by drum.
float runPull (const std::vector<float>& d, int n)
{
    if (n < 4)
        return 1.0f;
    return 0.15f + 0.85f * std::clamp ((neighbourRank (d, n) - 0.5f) / 0.3f, 0.0f, 1.0f);
}

// Ward's merges with the cost of joining two groups scaled down by how much they are neighbours
// in time: by `pull` when their hits alternate (soft and hard hits of one drum played in a row),
// hardly when they only touch (one drum's run followed by the next one's). The chain's shortcut
// needs costs that only grow, which the pull breaks, so this keeps each group's cheapest partner
// instead; a merge rescans only the rows that pointed at its two groups. The merges come in the
// order made, which the pull can leave out of height order.
class OrderedWard
{
public:
    OrderedWard (std::vector<float> distances, int count, float runPull)
        : d (std::move (distances)), n (count), pull (runPull), size ((size_t) n, 1), active ((size_t) n, 1),
          links ((size_t) n * (size_t) n, 0), partner ((size_t) n, -1), partnerCost ((size_t) n)
    {
        for (int i = 0; i + 1 < n; ++i)
            link (i, i + 1) = link (i + 1, i) = 1;
        for (int i = 0; i < n; ++i)
            findPartner (i);
    }

    std::vector<Merge> merges()
    {
        std::vector<Merge> made;
        made.reserve ((size_t) std::max (0, n - 1));
        for (int remaining = n; remaining > 1; --remaining)
        {
            int a = -1;
            for (int i = 0; i < n; ++i)
                if (active[(size_t) i] && partner[(size_t) i] >= 0 && (a < 0 || partnerCost[(size_t) i] < partnerCost[(size_t) a]))
                    a = i;
            made.push_back (wardMerge (d, size, active, n, a, partner[(size_t) a]));
            join (made.back().a, made.back().b);
        }
        return made;
    }

private:
    int& link (int i, int j) { return links[(size_t) i * (size_t) n + (size_t) j]; }

    // Alternating hits of two groups of sizes p and q make about 2pq / (p + q) links in time.
    float cost (int i, int j)
    {
        const float ward = d[(size_t) i * (size_t) n + (size_t) j];
        const int together = link (i, j);
        if (together == 0)
            return ward;
        const float p = (float) size[(size_t) i], q = (float) size[(size_t) j];
        return ward * std::pow (pull, std::min (1.0f, (float) together * (p + q) / (2.0f * p * q)));
    }

    void findPartner (int i)
    {
        partner[(size_t) i] = -1;
        for (int j = 0; j < n; ++j)
            if (j != i && active[(size_t) j])
                if (const float c = cost (i, j); partner[(size_t) i] < 0 || c < partnerCost[(size_t) i])
                {
                    partner[(size_t) i] = j;
                    partnerCost[(size_t) i] = c;
                }
    }

    void join (int keep, int gone)
    {
        active[(size_t) gone] = 0;
        for (int j = 0; j < n; ++j)
            if (j != keep && j != gone)
            {
                link (keep, j) = link (j, keep) = link (keep, j) + link (gone, j);
                link (gone, j) = link (j, gone) = 0;
            }
        findPartner (keep);
        for (int j = 0; j < n; ++j)
        {
            if (! active[(size_t) j] || j == keep)
                continue;
            if (partner[(size_t) j] == keep || partner[(size_t) j] == gone)
                findPartner (j);
            else if (const float c = cost (j, keep); c < partnerCost[(size_t) j])
            {
                partner[(size_t) j] = keep;
                partnerCost[(size_t) j] = c;
            }
        }
    }

    std::vector<float> d;
    int n;
    float pull;
    std::vector<int> size;
    std::vector<char> active;
    std::vector<int> links, partner;
    std::vector<float> partnerCost;
};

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

// When the count is not given, there are as many groups as merges that join two groups whose
// mean features lie this far apart: hits of one drum at different strengths stay closer. Counted
// over all merges, since neither the distances nor, in a take played in runs, the costs of
// Ward's merges come in order.
constexpr float sameSoundDistance = 20.0f;

size_t mergesOfOneSound (const std::vector<Merge>& merges)
{
    return (size_t) std::count_if (merges.begin(), merges.end(), [] (const Merge& m) { return m.centreDistance < sameSoundDistance; });
}
} // namespace

std::vector<int> groupSounds (const std::vector<TimbreFeatures>& sounds, int requestedGroups)
{
    const int n = (int) sounds.size();
    if (n == 0)
        return {};
    auto d = distanceMatrix (sounds);
    const float pull = runPull (d, n);
    const auto merges = pull < 1.0f ? OrderedWard (std::move (d), n, pull).merges() : wardLinkage (std::move (d), n);
    const size_t count = requestedGroups > 0 ? (size_t) (n - std::min (n, requestedGroups))
                                             : mergesOfOneSound (merges);
    return labelsAfter (merges, count, n);
}
} // namespace ventora
