// The analysis entry: decode once, measure what the kind asks for, and add
// the German verdicts to an overview.
#include "audio/analyze.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "audio/chords.hpp"
#include "common/text.hpp"

namespace kestrelune::audio {

namespace {

constexpr std::array<const char*, 5> KINDS = {"overview", "loudness", "spectrum", "stereo", "chords"};

// The value under record[key], or null when the record or key is missing.
json member(const json& report, const char* record, const char* key) {
    // The null result lets verdicts test the type alone: a missing record, a missing key and a
    // stored null all yield no verdict.
    if (!report.contains(record) || !report[record].is_object()) return nullptr;
    const json& r = report[record];
    return r.contains(key) ? r[key] : json(nullptr);
}

// Values between the named ranges get the bare figure: -14 is in the target range and -8 very
// loud, while -10.5 and -18 carry no judgement. The limits -16 and -12 belong to the target range;
// exactly -9 or -20 earns no remark.
std::string loudness_line(double v) {
    const std::string head = "Loudness " + format_float(v) + " LUFS";
    if (v >= -16.0 && v <= -12.0) return head + ": im Streaming-Zielbereich (~-14)";
    if (v > -9.0) return head + ": sehr laut — Dynamik prüfen";
    if (v < -20.0) return head + ": leise — für Streaming anheben";
    return head;
}

// The measurements of one analysis. Loudness, levels and the first stereo
// pass read the samples once, in order, so they can take them while the
// outside decoder still delivers; whatever they have not taken yet is taken
// after decoding, channels side by side.
class Measurements {
public:
    // An overview switches on loudness, spectrum and stereo but not chords, which report()
    // computes only for its own kind. For "chords" all three flags stay false.
    Measurements(const std::string& kind, std::optional<double> tempo_bpm)
        : kind_(kind), tempo_bpm_(tempo_bpm), overview_(kind == "overview"),
          with_loudness_(overview_ || kind == "loudness"), with_spectrum_(overview_ || kind == "spectrum"),
          with_stereo_(overview_ || kind == "stereo") {}

    // Takes frames [from, to) of the channels.
    template <class C>
    void take(const C& ch, int rate, std::size_t from, std::size_t to) {
        // The views are rebuilt for each stretch because they hold raw pointers, and a buffer that
        // grew since the last call may have moved.
        const auto views = wide_channels(ch);
        start(ch.size(), rate);
        if (with_loudness_)
            for (std::size_t c = 0; c < views.size(); ++c) {
                loud_->take(c, views[c], from, to);
                levels_->take(c, views[c], from, to);
            }
        if (with_stereo_ && views.size() >= 2) image_.take(views[0], views[1], from, to);
        // report() resumes at this frame, so stretches must arrive in order and without gaps; a
        // skipped one would never be measured.
        taken_ = to;
    }

    // The report of a file's decoded channels.
    template <class C>
    json report(const std::string& path, const C& ch, const DecodedAudio& audio) {
        const int rate = audio.sample_rate;
        start(ch.size(), rate);
        std::size_t n = ch.empty() ? 0 : ch[0].size();
        for (const auto& c : ch) n = std::min(n, c.size());

        json report = json::object();
        report["file"] = path;
        report["kind"] = kind_;
        report["sample_rate"] = rate;
        report["channels"] = ch.size();
        // 96000 frames at 44100 Hz give 2.177; a rate of 0 gives 0 instead of a division by zero.
        report["duration_seconds"] = rate != 0 ? json(round_to(double(n) / rate, 3)) : json(0);
        report["engine"] = ENGINE_FULL;
        if (audio.note && !audio.note->empty()) report["note"] = *audio.note;

        // The measurements are independent: they run side by side and are
        // filed in their fixed order.
        const auto views = wide_channels(ch);
        json levels, spec, image;
        std::vector<std::function<void()>> jobs;
        // Jobs may overlap, so no two write the same object: each loudness job feeds its own
        // channel, one job alone handles the levels of all channels, and spec and image have one
        // writer each. If everything was taken while decoding, taken_ equals the length and these
        // passes have nothing left to read.
        if (with_loudness_) {
            for (std::size_t c = 0; c < views.size(); ++c)
                jobs.emplace_back([&, c] { loud_->take(c, views[c], taken_, n); });
            jobs.emplace_back([&] {
                for (std::size_t c = 0; c < views.size(); ++c) levels_->take(c, views[c], taken_, views[c].size());
                levels = levels_->finish();
            });
        }
        if (with_spectrum_) jobs.emplace_back([&] { spec = spectrum(ch, rate); });
        if (with_stereo_) jobs.emplace_back([&] {
            if (views.size() >= 2) image_.take(views[0], views[1], taken_, std::min(views[0].size(), views[1].size()));
            image = image_.finish(ch);
        });
        // Returns only after the jobs have ended. The meter's finish() needs every channel
        // complete, and the jobs refer to locals of this function.
        parallel_for(jobs.size(), [&](std::size_t i) { jobs[i](); });
        if (with_loudness_) {
            report["loudness"] = loud_->finish();
            report["levels"] = std::move(levels);
        }
        if (with_spectrum_) report["spectrum"] = std::move(spec);
        if (with_stereo_) report["stereo"] = std::move(image);
        if (kind_ == "chords") report["chords"] = detect_chords(ch, rate, tempo_bpm_);
        // Comes last because verdicts reads the loudness, levels, spectrum and stereo records
        // filed above.
        if (overview_) report["verdicts"] = verdicts(report);
        return report;
    }

private:
    void start(std::size_t channels, int rate) {
        // Only the first call creates the meters; later calls must leave them alone, or the
        // samples already taken would be lost.
        if (loud_ || !with_loudness_) return;
        loud_.emplace(rate, channels);
        levels_.emplace(channels);
    }

    std::string kind_;
    std::optional<double> tempo_bpm_;
    // overview_ must stay declared before the other flags: members are initialized in declaration
    // order, and the others are computed from it.
    bool overview_, with_loudness_, with_spectrum_, with_stereo_;
    std::optional<LoudnessMeter> loud_;
    std::optional<LevelsMeter> levels_;
    StereoMeter image_;
    std::size_t taken_ = 0;  // frames taken while decoding
};

}  // namespace

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task) {
    // hardware_concurrency() may return 0, hence the floor of 1. A stereo overview has five jobs
    // (two loudness, levels, spectrum, stereo), so on eight cores it uses four threads: the caller
    // and three helpers.
    const std::size_t threads = std::min<std::size_t>({count, 4, std::max(1u, std::thread::hardware_concurrency())});
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&] {
        // fetch_add gives each index to exactly one thread; a thread stops when it draws an index
        // at or past count.
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                task(i);
            } catch (...) {
                // An exception leaving a thread's function would end the process, so it is kept
                // here and the thread goes on to the next index. The failure kept is the first in
                // time, not the one with the lowest index.
                std::lock_guard lock(failure_lock);
                if (!failure) failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    // After the joins no thread touches failure any more, so it can be read without the lock.
    for (auto& h : helpers) h.join();
    if (failure) std::rethrow_exception(failure);
}

json verdicts(const json& report) {
    json lines = json::array();
    if (const json v = member(report, "loudness", "integrated_lufs_approx"); v.is_number())
        lines.push_back(loudness_line(v.get<double>()));
    // The limit is exclusive: -0.1 gives the warning, -0.3 does not.
    if (const json p = member(report, "levels", "sample_peak_dbfs"); p.is_number() && p.get<double>() > -0.3)
        lines.push_back("Sample-Peak " + format_float(p.get<double>()) +
                        " dBFS: Clipping-Gefahr — True-Peak-Limiter empfohlen");
    // A tilt from -6 to 12 dB inclusive adds no line.
    if (member(report, "spectrum", "available") == json(true)) {
        const json t = member(report, "spectrum", "low_vs_high_tilt_db");
        if (t.is_number() && t.get<double>() > 12.0)
            lines.push_back("Klangbild bassbetont (starker Low-Tilt)");
        else if (t.is_number() && t.get<double>() < -6.0)
            lines.push_back("Klangbild höhenbetont/dünn im Bass");
    }
    if (const json ch = member(report, "stereo", "channels"); ch.is_number() && ch.get<double>() == 2.0) {
        json corr = member(report, "stereo", "lr_correlation");
        // A missing correlation counts as 1.0, so it raises no mono warning. A value of 0.3 adds
        // the report's own compatibility text, 0.5 does not.
        const double c = corr.is_number() ? corr.get<double>() : 1.0;
        const json text = member(report, "stereo", "mono_compatibility");
        if (c < 0.5 && text.is_string()) lines.push_back(text);
    }
    return lines;
}

json analyze_file(const std::string& path, const std::string& kind, std::optional<double> tempo_bpm) {
    if (std::find(KINDS.begin(), KINDS.end(), kind) == KINDS.end())
        throw AudioError("unknown analysis kind " + quote_text(kind));
    Measurements measurements(kind, tempo_bpm);
    ChannelCollector collector;
    collector.on_stored = [&](std::size_t from, std::size_t to) {
        // Without pacing nothing is measured during the decode: taken_ stays 0 and report()
        // measures the whole file side by side. With pacing, the waiting time between deliveries
        // is used.
        if (!collector.format().paced) return;
        std::visit([&](const auto& ch) { measurements.take(ch, collector.format().sample_rate, from, to); },
                   collector.channels());
    };
    decode(path, collector);
    const DecodedAudio audio = std::move(collector).finish();
    // The same Measurements object carries on here, so what it took during decoding is not
    // measured again. The visit picks float or double storage at run time.
    return std::visit([&](const auto& ch) { return measurements.report(path, ch, audio); }, audio.channels);
}

}  // namespace kestrelune::audio
