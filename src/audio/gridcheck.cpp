/*
 * Checks a beat grid against an independent beat tracker that runs as a separate process.
 * beat_reference turns the tracker's output into JSON with beat and downbeat times, while
 * grid_times_from_markers turns warp markers into one time per whole beat. compare and
 * downbeat_phase each take both sides: the first measures how far matched beats lie apart, the
 * second finds which beat of the bar the reference's downbeats fall on. verdict puts their two
 * results into one sentence. Times are in seconds until ms() converts them for the report, and no
 * state is kept between calls.
 */
#include "audio/gridcheck.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "audio/analyze.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace kestrelune::audio {
namespace {

// The exit status by which the helper reports that the tracker is absent. beat_reference answers
// it with the install message instead of a plain failure.
constexpr int kTrackerMissingStatus = 3;

const char* const kInstallMessage =
    "beat-this is not installed. It provides the independent beat reference this check is built on — without it "
    "there is nothing to compare the grid against. Install it into the server's Python environment with "
    "`python3 -m pip install beat-this` (it brings PyTorch, and downloads its model checkpoint on first use, a few "
    "hundred MB in all). The CPU is enough: about 10-30 seconds per track. Its code and weights are MIT-licensed.";

// A non-empty environment variable replaces both the interpreter and the script. Its value is one
// program name, not split at spaces, and it receives the same arguments as the real helper.
std::vector<std::string> reference_command(const std::string& path, const std::string& checkpoint) {
    std::vector<std::string> argv;
    if (const char* seam = std::getenv("KESTRELUNE_BEAT_REFERENCE"); seam && *seam) {
        argv.push_back(seam);
    } else {
        argv = {"python3", (package_dir() / "tools" / "beat_this_reference.py").string()};
    }
    // "--" keeps a path that begins with "-" from being read as an option.
    argv.push_back("--checkpoint");
    argv.push_back(checkpoint);
    argv.push_back("--");
    argv.push_back(path);
    return argv;
}

// Trailing line ends and spaces go first, otherwise output ending in a newline would give an empty
// last line: "a\nb\n" yields "b". Text of nothing but these characters yields an empty string,
// which the callers test for.
std::string last_line(const std::string& text) {
    std::string t = utf8_replace_invalid(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

AudioError tracker_failed(const std::string& path, const std::string& why) {
    return AudioError(printf_format("beat-this failed on %s: %s", path.c_str(), why.c_str()));
}

// Each element as a float; a part that is not a list of numbers is an
// invalid value, not an audio failure.
json float_list(const json& seq) {
    // This runs outside the try blocks of beat_reference, so the InvalidArgumentError below
    // reaches the caller as it is and is not turned into a tracker failure.
    json out = json::array();
    for (const auto& v : seq) {
        if (!v.is_number()) throw InvalidArgumentError("beat times must be numbers, got " + quoted_form(v));
        out.push_back(v.get<double>());
    }
    return out;
}

// The list must be sorted and not empty, since n / 2 - 1 would wrap at n = 0. An even count takes
// the mean of the middle two: 1, 2, 4, 9 gives 3.
double median_sorted(const std::vector<double>& s) {
    std::size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return median_sorted(v);
}

// Interpolates between the two ranks around 0.9 * (n - 1). For 1, 2, 3, 4, 10 the rank is 3.6, so
// the result is 4 + 0.6 * 6 = 7.6. A single value has no upper neighbour and is returned itself;
// an empty list is not allowed.
double percentile90(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double p = 0.9 * static_cast<double>(v.size() - 1);
    auto lo = static_cast<std::size_t>(std::floor(p));
    if (lo + 1 >= v.size()) return v[lo];
    return v[lo] + (p - static_cast<double>(lo)) * (v[lo + 1] - v[lo]);
}

double ms(double seconds) { return round_to(seconds * 1000.0, 1); }

// A missing key or a value that is not an array gives an empty list, which compare and
// downbeat_phase then report as not available.
std::vector<double> reference_times(const json& reference, const char* key) {
    std::vector<double> out;
    if (!reference.is_object() || !reference.contains(key) || !reference[key].is_array()) return out;
    for (const auto& v : reference[key]) out.push_back(v.get<double>());
    return out;
}

// beats_per_bar serves as divisor, modulus and number of slots, so it must be positive. The
// lengths must match because an index found among the times is used to look up the beat.
void check_grid_args(const std::vector<double>& beats, const std::vector<double>& times, int beats_per_bar) {
    if (beats_per_bar < 1) throw InvalidArgumentError("beats_per_bar must be at least 1, got " + std::to_string(beats_per_bar));
    if (beats.size() != times.size()) throw InvalidArgumentError("grid beats and grid times differ in length");
}

struct Nearest {
    std::size_t index;
    double deviation;  // reference time minus grid time
};

// Nearest grid time to t; halfway goes to the earlier beat. Grid times that
// do not rise (markers whose source times fall) are searched one by one so
// the neighbour is still a beat of the grid.
Nearest nearest_grid_beat(const std::vector<double>& times, bool ascending, double t) {
    // The strict comparison in this search keeps the earlier index when two distances are equal,
    // as the <= at the end does for rising times.
    if (!ascending) {
        Nearest best{0, t - times[0]};
        for (std::size_t k = 1; k < times.size(); ++k) {
            double d = t - times[k];
            if (std::fabs(d) < std::fabs(best.deviation)) best = {k, d};
        }
        return best;
    }
    std::size_t n = times.size();
    auto i = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
    // Keeps both i - 1 and i valid when t lies at or beyond an end of the grid; this needs at
    // least two grid times. With times 0, 0.5, 1.0 and t = 0.8, i is 2, the distances are 0.3 and
    // -0.2, and beat 2 wins with -0.2.
    i = std::clamp<std::size_t>(i, 1, n - 1);
    double left = t - times[i - 1];
    double right = t - times[i];
    return std::fabs(left) <= std::fabs(right) ? Nearest{i - 1, left} : Nearest{i, right};
}

json not_available(const char* note) {
    json out = json::object();
    out["available"] = false;
    out["note"] = note;
    return out;
}

// A reference beat that found a grid beat within the window. The index leads back to the grid's
// beat number, from which the bar is worked out.
struct Match {
    double deviation;
    std::size_t grid_index;
};

// The offset is the median signed deviation of all matches. Taking it off first means that a
// constant shift between the two methods does not flag every bar; only local departures remain.
json suspicious_bars_of(const std::vector<Match>& matched, const std::vector<double>& grid_beats, double offset,
                        int beats_per_bar) {
    std::map<std::int64_t, std::vector<double>> by_bar;  // bar index -> centred deviations
    for (const auto& m : matched) {
        double b = grid_beats[m.grid_index] - grid_beats[0];
        // Bars are counted from the grid's first beat, not from beat 0. With a first beat of 8 and
        // four beats per bar, beat 13 is 5 beats in and belongs to bar index 1.
        auto bar = static_cast<std::int64_t>(std::floor(b / beats_per_bar));
        by_bar[bar].push_back(m.deviation - offset);
    }
    std::vector<json> bars;
    for (const auto& [index, centred] : by_bar) {
        // One matched beat is not enough to flag a bar, so a single stray reference beat cannot do
        // it.
        if (centred.size() < 2) continue;
        std::vector<double> abs_dev;
        for (double d : centred) abs_dev.push_back(std::fabs(d));
        double med = median(abs_dev);
        if (med * 1000.0 < SUSPICIOUS_MS) continue;
        json bar = json::object();
        // Bar numbers are reported from 1, while "beat" is in the grid's own numbering: index 1 in
        // the example above becomes bar 2, beat 12.
        bar["bar"] = index + 1;
        bar["beat"] = grid_beats[0] + static_cast<double>(index * beats_per_bar);
        bar["median_abs_ms"] = ms(med);
        bar["median_signed_ms"] = ms(median(centred));
        bar["beats_compared"] = centred.size();
        bars.push_back(std::move(bar));
    }
    // Worst bars come first, so the cut in compare drops the mildest. The sort is stable and the
    // map runs in bar order, so bars with equal rounded medians stay in the order of the track.
    std::stable_sort(bars.begin(), bars.end(), [](const json& a, const json& b) {
        return a["median_abs_ms"].get<double>() > b["median_abs_ms"].get<double>();
    });
    return bars;
}

}  // namespace

json beat_reference(const std::string& path, const std::string& checkpoint) {
    // The tracker opens the path itself, with loaders that follow playlists
    // and read whatever a pipe or device gives: it gets only a regular file
    // that can make it open nothing else.
    check_audio_file(path);
    ProcessResult run;
    try {
        run = run_process(reference_command(path, checkpoint), {.timeout_seconds = BEAT_REFERENCE_TIMEOUT_SECONDS});
    } catch (const FileNotFoundError& e) {
        // No Python (or no helper program) means no tracker.
        throw AudioError(std::string(kInstallMessage) + " (" + e.what() + ")");
    } catch (const std::exception& e) {
        throw tracker_failed(path, e.what());
    }
    // Tested before the exit status, so that a run ended by the time limit is reported as such.
    if (run.timed_out) {
        throw tracker_failed(path, printf_format("no result within %.0f s", BEAT_REFERENCE_TIMEOUT_SECONDS));
    }
    // Must come before the general failure test below, which would otherwise report a missing
    // tracker as a failed run.
    if (run.exit_code == kTrackerMissingStatus) {
        std::string cause = last_line(run.err);
        throw AudioError(std::string(kInstallMessage) + (cause.empty() ? "" : " (" + cause + ")"));
    }
    if (!run.ok()) {
        std::string why = last_line(run.err);
        if (why.empty()) why = run.signal ? "killed by signal " + std::to_string(run.signal) : "exit status " + std::to_string(run.exit_code);
        throw tracker_failed(path, why);
    }
    json parts;
    try {
        parts = parse_json(utf8_replace_invalid(run.out));
    } catch (const std::exception& e) {
        throw tracker_failed(path, std::string("unreadable result: ") + e.what());
    }
    // The helper has to print one array of two arrays, such as [[0.5, 1.0], [0.5]]. Their elements
    // are checked later by float_list.
    if (!parts.is_array() || parts.size() != 2 || !parts[0].is_array() || !parts[1].is_array()) {
        throw tracker_failed(path, "expected two sequences (beats, downbeats), got " + quoted_form(parts));
    }
    json out = json::object();
    out["beats"] = float_list(parts[0]);
    out["downbeats"] = float_list(parts[1]);
    out["engine"] = "beat-this/" + checkpoint;
    return out;
}

// Markers are pairs of beat and time, in any order. Between two markers time runs linearly: with
// (0, 0.0) and (4, 2.0), beat 3 lies at 0 + 3 * 2 / 4 = 1.5 s.
Grid grid_times_from_markers(const std::vector<std::pair<double, double>>& markers, double first_beat, double last_beat) {
    std::vector<std::pair<double, double>> pairs(markers);
    std::sort(pairs.begin(), pairs.end());
    if (pairs.size() < 2) throw AudioError("need at least 2 warp markers to reconstruct a grid");
    // Markers that share a beat but disagree on its time: the beat takes the
    // mean of their times, so neither is preferred and no segment has zero width.
    std::vector<std::pair<double, double>> points;
    // Sorting has put equal beats side by side, so j runs to the end of one group: (4, 2.0) and
    // (4, 2.2) become the single point (4, 2.1).
    for (std::size_t i = 0; i < pairs.size();) {
        std::size_t j = i;
        double sum = 0;
        while (j < pairs.size() && pairs[j].first == pairs[i].first) sum += pairs[j++].second;
        points.emplace_back(pairs[i].first, sum / static_cast<double>(j - i));
        i = j;
    }
    Grid grid;
    // Only whole beats inside the range are produced: 0.5 to 4.2 gives 1, 2, 3 and 4. A range
    // without a whole beat gives an empty grid.
    for (double b = std::ceil(first_beat); b <= std::floor(last_beat); b += 1.0) {
        double t;
        // Beats at or outside the end markers take that marker's time; no tempo is carried on past
        // them.
        if (b <= points.front().first) {
            t = points.front().second;
        } else if (b >= points.back().first) {
            t = points.back().second;
        } else {
            // b lies strictly between the first and last point here, so hi is never the end and,
            // unless it hits b exactly, has a point before it. Merging made the beats strictly
            // rising, so the division below is never by zero.
            auto hi = std::lower_bound(points.begin(), points.end(), b,
                                       [](const auto& p, double v) { return p.first < v; });
            if (hi->first == b) {
                t = hi->second;
            } else {
                auto lo = hi - 1;
                t = lo->second + (b - lo->first) * (hi->second - lo->second) / (hi->first - lo->first);
            }
        }
        grid.beats.push_back(b);
        grid.times.push_back(t);
    }
    return grid;
}

// A grid that is too short is an error, but a reference with too few beats is a result marked not
// available, whose note verdict can pass on.
json compare(const std::vector<double>& grid_beats, const std::vector<double>& grid_times, const json& reference,
             int beats_per_bar) {
    check_grid_args(grid_beats, grid_times, beats_per_bar);
    if (grid_times.size() < 4) throw AudioError("grid too short to check");
    std::vector<double> ref = reference_times(reference, "beats");
    if (ref.size() < 4) return not_available("the reference found fewer than 4 beats — nothing to compare (silence, or material without a pulse)");

    std::vector<double> diffs;
    for (std::size_t k = 1; k < grid_times.size(); ++k) diffs.push_back(grid_times[k] - grid_times[k - 1]);
    // The median interval gives the typical beat length even when a few intervals are off. Times
    // 0, 0.5, 1.0, 1.5 give 0.5 s, reported as 120 BPM.
    double period = median(diffs);
    double window = MATCH_WINDOW_BEATS * period;
    double lo = grid_times.front(), hi = grid_times.back();
    // Reference beats outside the grid's span have no counterpart, and counting them would lower
    // the match rate without saying anything about the grid.
    std::vector<double> in_range;
    for (double t : ref)
        if (t >= lo && t <= hi) in_range.push_back(t);
    if (in_range.size() < 4) return not_available("grid and reference barely overlap in time");

    bool ascending = std::is_sorted(grid_times.begin(), grid_times.end());
    std::vector<Match> matched;
    for (double t : in_range) {
        Nearest n = nearest_grid_beat(grid_times, ascending, t);
        if (std::fabs(n.deviation) <= window) matched.push_back({n.deviation, n.index});
    }

    json out = json::object();
    out["available"] = true;
    out["match_rate"] = round_to(static_cast<double>(matched.size()) / static_cast<double>(in_range.size()), 3);
    out["reference_beats_in_range"] = in_range.size();
    std::vector<double> dev, abs_dev;
    for (const auto& m : matched) {
        dev.push_back(m.deviation);
        abs_dev.push_back(std::fabs(m.deviation));
    }
    // With no match there is nothing to take a median of, so null is stored and the helpers never
    // see an empty list.
    out["median_abs_ms"] = matched.empty() ? json(nullptr) : json(ms(median(abs_dev)));
    out["p90_abs_ms"] = matched.empty() ? json(nullptr) : json(ms(percentile90(abs_dev)));
    out["median_signed_ms"] = matched.empty() ? json(nullptr) : json(ms(median(dev)));
    out["grid_bpm"] = period > 0 ? json(round_to(60.0 / period, 3)) : json(nullptr);
    json bars = json::array();
    if (!matched.empty()) {
        // Scatter is the distance from the common offset, not from zero. Deviations of 12, 14 and
        // 16 ms have an offset of 14 ms, distances of 2, 0 and 2 ms, and so a median scatter of 2
        // ms. These keys are left out when nothing matched, which verdict reads as complete
        // disagreement.
        double m = median(dev);
        std::vector<double> centred;
        for (double d : dev) centred.push_back(std::fabs(d - m));
        out["scatter_median_ms"] = ms(median(centred));
        out["scatter_p90_ms"] = ms(percentile90(centred));
        out["systematic_offset_ms"] = out["median_signed_ms"];
        bars = suspicious_bars_of(matched, grid_beats, m, beats_per_bar);
    }
    // Taken before the list is cut, so the reported count, which verdict relies on, covers the
    // dropped bars too.
    std::size_t found = bars.size();
    if (found > static_cast<std::size_t>(MAX_SUSPICIOUS_BARS)) bars.erase(bars.begin() + MAX_SUSPICIOUS_BARS, bars.end());
    out["suspicious_bars"] = std::move(bars);
    out["suspicious_bar_count"] = found;
    if (found > static_cast<std::size_t>(MAX_SUSPICIOUS_BARS)) out["truncated_to"] = MAX_SUSPICIOUS_BARS;
    return out;
}

// Each reference downbeat votes for the position in the bar of its nearest grid beat. The winning
// position, counted from 0, tells how far the bar lines are shifted.
json downbeat_phase(const std::vector<double>& grid_beats, const std::vector<double>& grid_times,
                    const json& reference, int beats_per_bar) {
    check_grid_args(grid_beats, grid_times, beats_per_bar);
    std::vector<double> downbeats = reference_times(reference, "downbeats");
    if (downbeats.size() < 2 || grid_times.size() < 4) return not_available("no usable downbeats in the reference");
    double lo = grid_times.front(), hi = grid_times.back();
    std::vector<double> in_range;
    for (double t : downbeats)
        if (t >= lo && t <= hi) in_range.push_back(t);
    if (in_range.size() < 2) return not_available("no reference downbeat inside the grid");

    std::vector<std::size_t> counts(static_cast<std::size_t>(beats_per_bar), 0);
    for (double t : in_range) {
        std::size_t best = 0;
        // Compares against each grid time in turn, so the times need not rise; on a tie the
        // earlier beat stays.
        for (std::size_t k = 1; k < grid_times.size(); ++k)
            if (std::fabs(t - grid_times[k]) < std::fabs(t - grid_times[best])) best = k;
        double pos = floor_mod(grid_beats[best] - grid_beats[0], static_cast<double>(beats_per_bar));
        // The second modulo is needed because rounding can reach the bar length: a position of
        // 3.9999 in a bar of four rounds to 4, which has no slot, and wraps to 0.
        auto slot = floor_mod(round_half_even(pos), static_cast<std::int64_t>(beats_per_bar));
        ++counts[static_cast<std::size_t>(slot)];
    }
    // On equal counts the first maximum wins, so position 0 is preferred over a shift with as many
    // votes.
    auto best = static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    double agreement = static_cast<double>(counts[static_cast<std::size_t>(best)]) / static_cast<double>(in_range.size());
    // Votes of 7, 1, 2, 0 give position 0 with an agreement of 0.7, which counts as aligned. With
    // 5, 3, 2, 0 the position is the same, but 0.5 is too low and the note calls the phrasing
    // ambiguous.
    bool aligned = best == 0 && agreement >= 0.6;
    std::string note;
    if (best != 0) {
        note = printf_format("the reference puts the '1' on the grid's beat %d of the bar; rotating the clip by %d beat(s) would line the phrases up",
                             best, beats_per_bar - best);
    } else if (aligned) {
        note = "grid bar lines and reference downbeats agree";
    } else {
        note = printf_format("bar lines match the reference's most common downbeat, but it only agrees with itself on %.0f %% of bars — the phrasing is ambiguous here, decide by ear",
                             agreement * 100);
    }
    json out = json::object();
    out["available"] = true;
    out["reference_downbeat_on_grid_beat"] = best;
    out["agreement"] = round_to(agreement, 3);
    out["downbeats_compared"] = in_range.size();
    out["aligned"] = aligned;
    out["note"] = note;
    return out;
}

std::string verdict(const json& stats, const json& phase) {
    // An absent key or a value that is not an object reads as null, so partial results and a null
    // phase are accepted.
    auto get = [](const json& m, const char* key) { return m.is_object() && m.contains(key) ? m[key] : json(nullptr); };
    if (get(stats, "available") != json(true)) {
        json note = get(stats, "note");
        return note.is_string() && !note.get<std::string>().empty() ? note.get<std::string>() : "not comparable";
    }
    json scatter_v = get(stats, "scatter_median_ms");
    if (scatter_v.is_null()) return "no beats matched — the grid and the reference disagree completely";
    double scatter = scatter_v.get<double>();
    // The fallbacks are not neutral: a missing match rate counts as 0, which rules out both
    // agreeing verdicts below.
    double offset = get(stats, "systematic_offset_ms").is_number() ? get(stats, "systematic_offset_ms").get<double>() : 0.0;
    double rate = get(stats, "match_rate").is_number() ? get(stats, "match_rate").get<double>() : 0.0;
    std::int64_t bars = get(stats, "suspicious_bar_count").is_number() ? get(stats, "suspicious_bar_count").get<std::int64_t>() : 0;

    std::string s;
    // All three conditions must hold. A scatter of 8 ms at a rate of 0.97 with two suspicious bars
    // falls to the middle verdict; 12 ms at a rate of 0.8 falls to the last.
    if (scatter <= 10.0 && rate >= 0.95 && bars == 0) {
        s = printf_format("both methods agree to within %.0f ms over %.0f %% of beats — nothing here suggests a grid problem", scatter, rate * 100);
    } else if (scatter <= 20.0 && rate >= 0.85) {
        s = printf_format("mostly in agreement (%.0f ms scatter, %.0f %% of beats), with %lld bar(s) worth a look", scatter, rate * 100,
                          static_cast<long long>(bars));
    } else {
        s = printf_format("the two methods DISAGREE (%.0f ms scatter, only %.0f %% of beats matched) — this grid needs human ears, and which of the two is right is not decidable from here",
                          scatter, rate * 100);
    }
    // Scatter has the offset removed, so a large constant shift can go with any verdict above and
    // is added as a remark of its own. Its sign is kept in the text.
    if (std::fabs(offset) >= 15.0) {
        s += printf_format("; both sit a constant %.0f ms apart, which is usually the two methods marking the same transient differently rather than a grid error", offset);
    }
    // Nothing is said about phase when it is aligned or could not be judged.
    if (get(phase, "available") == json(true) && get(phase, "aligned") != json(true)) {
        json note = get(phase, "note");
        s += "; " + (note.is_string() ? note.get<std::string>() : text_form(note));
    }
    return s;
}

}  // namespace kestrelune::audio
