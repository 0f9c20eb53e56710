// Key detection for harmonic mixing: peak-picked chroma from a long
// transform, the bass root histogram, Krumhansl-Kessler correlation and the
// agreement of the file's thirds.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

#include "audio/beatgrid.hpp"
#include "common/fft.hpp"
#include "common/text.hpp"

namespace kestrelune::beatgrid {

namespace {

// Finds the musical key of a signal and the keys that mix with it. key_measures walks overlapping
// windowed frames once and collects two things from each spectrum: a normalised pitch class row
// from the peaks and one vote for the bass root. _key_from_chroma correlates the median row with
// the 24 major and minor templates, and the bass votes settle the choice between a key and its
// relative. _key does this for the whole file and again for each third, with the bass of the whole
// file throughout, and derives the stability from how many thirds agree.
struct BandBin {
    int bin;
    int pitch_class;
    double deviation;  // semitones from the nearest equal-tempered pitch
};

std::vector<BandBin> band_bins(double lo_hz, double hi_hz) {
    std::vector<BandBin> out;
    const double bin_hz = static_cast<double>(RATE) / KEY_NFFT;
    for (int i = 0; i <= KEY_NFFT / 2; ++i) {
        const double f = i * bin_hz;
        // Both edges are included. lo_hz must be above 0, so that bin 0 is skipped before its
        // logarithm is taken.
        if (f < lo_hz || f > hi_hz) continue;
        const double d = 12.0 * std::log2(f / 440.0);
        const std::int64_t s = round_half_even(d);
        // s counts semitones from 440 Hz, which is an A; adding 9 counts from C instead. 440 Hz
        // gives class 9, and three semitones higher gives 12, which wraps to class 0.
        out.push_back({i, static_cast<int>(floor_mod(s + 9, std::int64_t{12})), d - static_cast<double>(s)});
    }
    return out;
}

// Counts the frames that fit completely in the signal. The negative branch rounds down as well, so
// a signal one sample too short gives 0 and shorter ones give 0 or less, which key_measures
// refuses.
std::int64_t key_frames(const Signal& y) {
    const std::int64_t diff = static_cast<std::int64_t>(y.size()) - KEY_NFFT;
    return 1 + (diff >= 0 ? diff / KEY_HOP : -((-diff + KEY_HOP - 1) / KEY_HOP));
}

// Magnitudes of one band of a frame's spectrum and their peak flags.
struct BandFrame {
    std::vector<BandBin> bins;
    std::vector<double> mag;
    std::vector<bool> peak;

    // Members are initialised in declaration order, so bins already holds the moved vector when
    // mag and peak take their sizes from it. Sizing them from b would read a moved-from vector.
    explicit BandFrame(std::vector<BandBin> b) : bins(std::move(b)), mag(bins.size()), peak(bins.size()) {}

    void take(const std::complex<double>* spectrum) {
        const std::size_t m = bins.size();
        for (std::size_t j = 0; j < m; ++j) mag[j] = std::abs(spectrum[static_cast<std::size_t>(bins[j].bin)]);
        // Neighbours wrap around the band.
        for (std::size_t j = 0; j < m; ++j) {
            const double left = mag[j == 0 ? m - 1 : j - 1];
            const double right = mag[j + 1 == m ? 0 : j + 1];
            // Equal neighbours still count as a peak, so each bin of a plateau is flagged.
            peak[j] = mag[j] >= left && mag[j] >= right;
        }
    }
};

// Both key measures come from the same frames, so each frame is transformed
// once for the two of them.
struct KeyMeasures {
    // Holds no row for a frame without peak energy, so its size can be below the frame count.
    ChromaFrames chroma;
    Chroma bass_counts{};
    // Frames that cast a vote, the divisor that turns bass_counts into shares.
    double bass_frames = 0.0;
};

// Adds one row built from the peaks of a frame. The row is scaled to a sum of 1, so a loud frame
// weighs no more than a quiet one in the later median.
void add_chroma(const BandFrame& f, const std::vector<double>& weight, ChromaFrames& rows) {
    Chroma c{};
    double total = 0.0;
    for (std::size_t j = 0; j < f.bins.size(); ++j) {
        const double v = f.mag[j] * (f.peak[j] ? 1.0 : 0.0) * weight[j];
        c[static_cast<std::size_t>(f.bins[j].pitch_class)] += v;
        total += v;
    }
    if (!(total > 0.0)) return;  // no peak energy in the band
    double sum = 0.0;
    for (double v : c) sum += v;
    for (double& v : c) v /= sum;
    rows.push_back(c);
}

// The strongest peak within a quarter of a semitone of a true pitch casts the single vote of its
// frame.
void add_bass(const BandFrame& f, KeyMeasures& m) {
    double best = 0.0;
    int root = -1;
    for (std::size_t j = 0; j < f.bins.size(); ++j) {
        const bool on_pitch = std::fabs(f.bins[j].deviation) < 0.25;
        const double v = f.mag[j] * (f.peak[j] ? 1.0 : 0.0) * (on_pitch ? 1.0 : 0.0);
        if (root < 0 || v > best) {  // the lowest bin among equal values
            best = v;
            root = f.bins[j].pitch_class;
        }
    }
    // Leaves before root is used as an index, so the starting value -1 never gets there when the
    // band has no bins or no peak on pitch.
    if (!(best > 0.0)) return;
    m.bass_counts[static_cast<std::size_t>(root)] += 1.0;
    m.bass_frames += 1.0;
}

std::optional<KeyMeasures> key_measures(const Signal& y, bool want_chroma, bool want_bass) {
    const std::int64_t n = key_frames(y);
    // Eight frames is also the smallest number of rows _key_from_chroma accepts.
    if (n < 8) return std::nullopt;
    BandFrame chroma_band(band_bins(KEY_LO, KEY_HI));
    BandFrame bass_band(band_bins(55.0, 200.0));
    std::vector<double> weight(chroma_band.bins.size());
    // A bin exactly on pitch counts fully and one halfway between two pitches counts half; a
    // deviation of 0.3 gives 0.7.
    for (std::size_t j = 0; j < weight.size(); ++j) weight[j] = 1.0 - std::fabs(chroma_band.bins[j].deviation);
    std::vector<float> window(KEY_NFFT);
    const auto hann = hann_symmetric(KEY_NFFT);
    for (int i = 0; i < KEY_NFFT; ++i) window[i] = static_cast<float>(hann[i]);
    const RealFft& fft = RealFft::for_size(KEY_NFFT);
    RealFft::Buffers buf(KEY_NFFT);
    // frame and spectrum point into buf, which is reused for each frame, so both bands must take
    // their magnitudes before the next transform.
    double* frame = buf.in();
    const std::complex<double>* spectrum = buf.out();

    KeyMeasures m;
    for (std::int64_t k = 0; k < n; ++k) {
        const float* src = y.data() + k * KEY_HOP;
        for (int i = 0; i < KEY_NFFT; ++i) frame[i] = static_cast<double>(src[i] * window[i]);
        fft.forward(buf);
        if (want_chroma) {
            chroma_band.take(spectrum);
            add_chroma(chroma_band, weight, m.chroma);
        }
        if (want_bass) {
            bass_band.take(spectrum);
            add_bass(bass_band, m);
        }
    }
    return m;
}

std::optional<Chroma> bass_shares(const KeyMeasures& m) {
    // No votes means no histogram; dividing would give NaN shares.
    if (m.bass_frames == 0.0) return std::nullopt;
    Chroma shares = m.bass_counts;
    for (double& c : shares) c /= m.bass_frames;
    return shares;
}

std::string key_name(bool minor, int tonic) {
    return std::string(NOTES[static_cast<std::size_t>(tonic)]) + (minor ? "m" : "");
}

std::string camelot_of(bool minor, int tonic) {
    return minor ? CAMELOT_MIN[static_cast<std::size_t>(tonic)] : CAMELOT_MAJ[static_cast<std::size_t>(tonic)];
}

}  // namespace

std::optional<ChromaFrames> _chroma_frames(const Signal& y) {
    auto m = key_measures(y, true, false);
    if (!m) return std::nullopt;
    return std::move(m->chroma);
}

std::optional<Chroma> _bass_histogram(const Signal& y) {
    const auto m = key_measures(y, false, true);
    if (!m) return std::nullopt;
    return bass_shares(*m);
}

std::optional<KeyReport> _key_from_chroma(const ChromaFrames* chroma, const Chroma* bass) {
    if (!chroma || chroma->size() < 8) return std::nullopt;
    std::array<double, 12> profile{};
    std::vector<double> column(chroma->size());
    for (std::size_t pc = 0; pc < 12; ++pc) {
        for (std::size_t r = 0; r < chroma->size(); ++r) column[r] = (*chroma)[r][pc];
        // The median over time keeps short passing notes from pulling the profile. column is
        // refilled for each pitch class.
        profile[pc] = _median(column);
    }
    double mean = 0.0;
    for (double v : profile) mean += v;
    mean /= 12.0;
    // Profile and templates are both centred on their mean, which makes the normalised dot product
    // below a correlation between -1 and 1.
    for (double& v : profile) v -= mean;

    auto centred = [](const std::array<double, 12>& p) {
        double m = 0.0;
        for (double v : p) m += v;
        m /= 12.0;
        std::array<double, 12> q{};
        for (std::size_t i = 0; i < 12; ++i) q[i] = p[i] - m;
        return q;
    };
    const auto q_maj = centred(MAJ_PROFILE);
    const auto q_min = centred(MIN_PROFILE);
    auto norm = [](const std::array<double, 12>& v) {
        double s = 0.0;
        for (double x : v) s += x * x;
        return std::sqrt(s);
    };
    // Scores in fill order: (maj, 0), (min, 0), (maj, 1), ...; index 2t + minor.
    std::array<double, 24> scores{};
    for (int t = 0; t < 12; ++t) {
        std::array<double, 12> r{};
        // Turns the profile so that pitch class t lands on the tonic of the template.
        for (int i = 0; i < 12; ++i) r[static_cast<std::size_t>(i)] = profile[static_cast<std::size_t>((i + t) % 12)];
        for (int minor = 0; minor < 2; ++minor) {
            const auto& q = minor ? q_min : q_maj;
            double dot = 0.0;
            for (std::size_t i = 0; i < 12; ++i) dot += r[i] * q[i];
            // The small term gives a flat profile the score 0 instead of NaN.
            scores[static_cast<std::size_t>(2 * t + minor)] = dot / (norm(r) * norm(q) + 1e-12);
        }
    }
    const auto best_it = std::max_element(scores.begin(), scores.end());
    const auto best = static_cast<int>(best_it - scores.begin());
    std::array<double, 24> sorted = scores;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const double runner_up = sorted[1];

    // Undoes the fill order: index 19 is tonic 9, minor.
    int tonic = best / 2;
    bool minor = best % 2 == 1;
    double chosen = *best_it;
    bool certain = false;
    if (bass) {
        // The relative key shares its notes with the found one, so the chroma separates them
        // poorly. From minor it lies 3 semitones up, from major 9: tonic 9 minor pairs with tonic
        // 0 major.
        const int rel_tonic = minor ? (tonic + 3) % 12 : (tonic + 9) % 12;
        const double here = (*bass)[static_cast<std::size_t>(tonic)];
        const double there = (*bass)[static_cast<std::size_t>(rel_tonic)];
        const double top = std::max(here, there);
        // The two bass shares must differ by more than a quarter of the larger. Shares of 0.20 and
        // 0.14 decide the mode, since 0.06 exceeds 0.05; shares of 0.20 and 0.16 leave it open and
        // the chroma's choice stands.
        if (top > 0.08 && std::fabs(here - there) > 0.25 * top) {
            certain = true;
            if (there > here) {
                tonic = rel_tonic;
                minor = !minor;
                chosen = scores[static_cast<std::size_t>(2 * tonic + (minor ? 1 : 0))];
            }
        }
    }
    KeyReport rep;
    rep.key = key_name(minor, tonic);
    rep.camelot = camelot_of(minor, tonic);
    rep.mode_certain = certain;
    rep.correlation = round_to(chosen, 3);
    // When the bass has switched to the relative key, chosen is not the top score, so the margin
    // is zero or negative.
    rep.margin = round_to(chosen - runner_up, 3);
    return rep;
}

std::optional<KeyReport> _key(const Signal& y) {
    const auto measures = key_measures(y, true, true);
    if (!measures) return std::nullopt;
    const std::optional<ChromaFrames> chroma = measures->chroma;
    const std::optional<Chroma> bass = bass_shares(*measures);
    auto whole = _key_from_chroma(chroma ? &*chroma : nullptr, bass ? &*bass : nullptr);
    if (!whole) return std::nullopt;
    const std::size_t n = chroma->size();
    int agree = 0;
    for (std::size_t a = 0; a < 3; ++a) {
        // Multiplying before dividing makes the thirds meet without gap or overlap: 10 rows split
        // into 0-3, 3-6 and 6-10, end excluded.
        const ChromaFrames part(chroma->begin() + static_cast<std::ptrdiff_t>(a * n / 3),
                                chroma->begin() + static_cast<std::ptrdiff_t>((a + 1) * n / 3));
        const auto rep = _key_from_chroma(&part, bass ? &*bass : nullptr);
        // A third with fewer than 8 rows gives no report and is left out of the count. Twenty rows
        // split into 6, 7 and 7, so thirds stays empty and the agreement is 0.
        if (!rep) continue;
        whole->thirds.push_back(rep->camelot);
        if (rep->camelot == whole->camelot) ++agree;
    }
    const double agreement =
        static_cast<double>(agree) / std::max<double>(1.0, static_cast<double>(whole->thirds.size()));
    whole->whole_file = true;
    whole->stability = round_to(agreement, 2);
    // Tests the unrounded value: two of three is 0.6667 and stays below the limit, so three
    // reports must all agree, although two of three shows as 0.67 in stability.
    whole->note_material_stable = agreement >= 0.67;
    whole->trustworthy = whole->note_material_stable && whole->mode_certain;
    return whole;
}

json KeyReport::to_json() const {
    json j = json::object();
    j["key"] = key;
    j["camelot"] = camelot;
    j["mode_certain"] = mode_certain;
    j["correlation"] = correlation;
    j["margin"] = margin;
    // The figures about the thirds exist only after _key has filled them; a report straight from
    // _key_from_chroma leaves them out.
    if (whole_file) {
        j["stability"] = stability;
        j["thirds"] = thirds;
        j["note_material_stable"] = note_material_stable;
        j["trustworthy"] = trustworthy;
    }
    return j;
}

// Returns the key itself, its two neighbours on the wheel of twelve and the other letter at the
// same number: 8A gives 8A, 9A, 7A, 8B. The wheel closes, so 12 is followed by 1 and 1 preceded by
// 12. Expects a number followed by one letter; stoi throws if no number leads.
std::vector<std::string> compatible_keys(const std::string& camelot) {
    const int number = std::stoi(camelot.substr(0, camelot.size() - 1));
    const std::string letter = camelot.substr(camelot.size() - 1);
    const std::string other = letter == "B" ? "A" : "B";
    return {camelot, std::to_string(number % 12 + 1) + letter,
            std::to_string(static_cast<int>(floor_mod(std::int64_t{number - 2}, std::int64_t{12})) + 1) + letter,
            std::to_string(number) + other};
}

}  // namespace kestrelune::beatgrid
