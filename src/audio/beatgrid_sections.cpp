// The 8-bar phrase start and the sections of the arrangement on the phrase
// lattice.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "audio/beatgrid.hpp"
#include "common/text.hpp"

namespace kestrelune::beatgrid {

namespace {

// Weight of a section peak by its position in a 32-beat phrase.
double phrase_weight(std::int64_t beats_after_start) {
    switch (beats_after_start) {
        case 0: return 1.0;
        case 16: return 0.55;
        case 8:
        case 24: return 0.28;
        default: return 0.0;
    }
}

// The weight mixes two scales: a fixed 3.0 for a kick entering or leaving, and for a feature
// change its distance above the median in units of the threshold.
struct Candidate {
    int bar;
    double weight;
    std::string kind;
};

// count must be at least 1 and the whole range must lie inside rows; neither is checked.
FeatureRow mean_rows(const FeatureTable& rows, int from, int count) {
    FeatureRow m{};
    for (int r = from; r < from + count; ++r)
        for (int c = 0; c < N_BANDS; ++c) m[c] += rows[static_cast<std::size_t>(r)][c];
    for (double& v : m) v /= count;
    return m;
}

}  // namespace

// Tries the bar starts phase, phase + 4 and so on below 32. A peak at beat 18 counts fully for
// offset 18, 0.55 for offset 2 and 0.28 for offsets 10 and 26. On a tie the earliest offset wins,
// and without peaks phase itself is returned.
int _phrase_offset(const std::vector<SectionPeak>& peaks, int phase) {
    int chosen = phase;
    double best = -1.0;
    for (int off = phase; off < 32; off += 4) {
        double score = 0.0;
        // floor_mod keeps the distance non-negative for peaks before the offset: -8 becomes 24,
        // where % would leave -8.
        for (const auto& pk : peaks) score += pk.strength * phrase_weight(floor_mod(std::int64_t{pk.beat - off}, std::int64_t{32}));
        if (score > best) {
            best = score;
            chosen = off;
        }
    }
    return chosen;
}

json SectionEntry::to_json() const {
    return json{{"bar", bar},           {"kind", kind},       {"weight", weight},
                {"d_energy", d_energy}, {"d_kick", d_kick},   {"d_highs", d_highs},
                {"kick_after", kick_after}};
}

Sections _sections(const FeatureTable& feats, const std::vector<int>& present, int bar0, int n_bars,
                   int phi) {
    Sections out;
    FeatureTable profile(static_cast<std::size_t>(n_bars));
    out.kick.resize(static_cast<std::size_t>(n_bars));
    for (int b = 0; b < n_bars; ++b) {
        // bar0 is a beat index, so feats and present must reach up to beat bar0 + 4 * n_bars.
        const int first = bar0 + 4 * b;
        profile[static_cast<std::size_t>(b)] = mean_rows(feats, first, 4);
        double kick = 0.0;
        for (int k = first; k < first + 4; ++k) kick += present[static_cast<std::size_t>(k)];
        // Exactly half isn't enough: with 0 or 1 per beat, three of the four must have a kick.
        out.kick[static_cast<std::size_t>(b)] = kick / 4.0 > 0.5;
    }
    const std::vector<double> change = _change_points(profile, 8);

    // Candidates keep the order in which their bars were first recorded.
    std::vector<Candidate> cands;
    auto find = [&](int bar) {
        return std::find_if(cands.begin(), cands.end(), [&](const Candidate& c) { return c.bar == bar; });
    };
    // The limits leave at least four bars on either side; with eight bars or fewer the loop
    // doesn't run.
    for (int b = 4; b <= n_bars - 5; ++b) {
        const bool now = out.kick[static_cast<std::size_t>(b)];
        if (now != out.kick[static_cast<std::size_t>(b) - 1]) cands.push_back({b, 3.0, now ? "kick" : "break"});
    }
    std::vector<double> active;
    for (double c : change)
        if (c > 0.0) active.push_back(c);
    if (active.size() > 16) {
        const double med = _median(active);
        std::vector<double> dev(active);
        for (double& d : dev) d = std::fabs(d - med);
        const double mad = _median(dev) + 1e-9;
        for (int b = 8; b <= n_bars - 9; ++b) {
            const double s = change[static_cast<std::size_t>(b)];
            if (!(s > med + 2.5 * mad)) continue;
            // The bar must be the highest within five bars each way; the loop limits keep that
            // window inside the n_bars values.
            const double top = *std::max_element(change.begin() + (b - 5), change.begin() + (b + 6));
            if (s != top) continue;
            // With med 0.2, mad 0.1 and s 0.7 the weight is 2.0. The threshold itself is 1.0, so a
            // change replaces a kick entry of 3.0 only beyond 7.5 mad.
            const double w = (s - med) / (2.5 * mad);
            auto it = find(b);
            if (it == cands.end()) {
                cands.push_back({b, w, "change"});
            } else if (w > it->weight) {
                it->weight = w;
                it->kind = "change";
            }
        }
    }
    // Equal weights keep their order, which puts kick changes first. The cut to 14 comes before
    // snapping, so merged bars can leave fewer sections.
    std::stable_sort(cands.begin(), cands.end(),
                     [](const Candidate& a, const Candidate& b) { return a.weight > b.weight; });
    if (cands.size() > 14) cands.resize(14);

    std::map<int, std::pair<SectionEntry, double>> chosen;  // bar -> entry, its recorded weight
    for (const auto& c : cands) {
        const auto r = static_cast<int>(floor_mod(std::int64_t{c.bar - phi}, std::int64_t{8}));
        if (r == 4) continue;  // halfway between two phrase starts
        // Moves to the nearest phrase start: with phi 3, bar 9 has r = 6 and goes up to 11, while
        // bar 12 has r = 1 and goes down to 11, so both meet there.
        const int snapped = r < 4 ? c.bar - r : c.bar + (8 - r);
        if (!(snapped > 0 && snapped < n_bars)) continue;
        // Both sides use the same number of bars, shrunk near the ends: at bar 3 only three lie
        // before, so three are compared with three.
        const int width = std::max(1, std::min({8, snapped, n_bars - snapped}));
        const FeatureRow after = mean_rows(profile, snapped, width);
        const FeatureRow before = mean_rows(profile, snapped - width, width);
        FeatureRow delta{};
        double energy = 0.0;
        for (int k = 0; k < N_BANDS; ++k) {
            delta[k] = after[k] - before[k];
            energy += delta[k];
        }
        SectionEntry e;
        e.bar = snapped;
        e.kind = c.kind;
        e.weight = round_to(c.weight, 2);
        e.d_energy = round_to(energy / N_BANDS, 2);
        e.d_kick = round_to(delta[KICK], 2);
        e.d_highs = round_to(delta[HAT], 2);
        e.kick_after = out.kick[static_cast<std::size_t>(snapped)];
        // Candidates come heaviest first, so the one already stored usually stays. The comparison
        // is against its rounded weight.
        auto it = chosen.find(snapped);
        if (it == chosen.end())
            chosen.emplace(snapped, std::pair{e, e.weight});
        else if (c.weight > it->second.second)
            it->second = {e, e.weight};
    }
    // The map is ordered by bar, so the entries come out in time order whatever their weights.
    for (auto& [bar, entry] : chosen) out.entries.push_back(entry.first);
    return out;
}

}  // namespace kestrelune::beatgrid
