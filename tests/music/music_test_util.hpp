#pragma once
// Small helpers shared by the music engine tests.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "music/humanize.hpp"

namespace kestrelune::music::testing {

// The message of the error of type Kind that f throws; fails the test when f
// throws nothing or another kind.
template <class Kind>
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Kind& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected failure kind: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error raised";
    return {};
}

inline std::string invalid_argument_of(const std::function<void()>& f) {
    return failure_of<InvalidArgumentError>(f);
}

// (pitch, start_time, duration, velocity) of a note, for compact tables.
using NoteTuple = std::tuple<int, double, double, int>;

inline NoteTuple tuple_of(const NoteEvent& n) { return {n.pitch, n.start_time, n.duration, n.velocity}; }

inline std::vector<NoteTuple> tuples_of(const std::vector<NoteEvent>& notes, std::size_t limit = SIZE_MAX) {
    std::vector<NoteTuple> out;
    for (std::size_t i = 0; i < notes.size() && i < limit; ++i) out.push_back(tuple_of(notes[i]));
    return out;
}

inline std::vector<NoteEvent> at_time(const std::vector<NoteEvent>& notes, double t) {
    std::vector<NoteEvent> out;
    for (const auto& n : notes)
        if (n.start_time == t) out.push_back(n);
    return out;
}

}  // namespace kestrelune::music::testing
