// The hand-off between the thread that drains ffmpeg's pipe and the thread
// that passes the samples on. The reading thread only copies into blocks
// from a small pool, so the pipe is drained steadily while the sink works:
// storing a long file's samples touches fresh memory, whose first touch is
// slow, and a pipe left full would hold ffmpeg up.
#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/analyze.hpp"

namespace kestrelune::audio {

struct StereoHandoff::State {
    static constexpr std::size_t BLOCK_FRAMES = 1 << 15;
    static constexpr std::size_t FRAME_BYTES = 8;  // two little-endian floats
    static constexpr std::size_t MAX_BLOCKS = 32;

    struct Block {
        std::vector<float> samples;
        std::size_t frames = 0;
    };

    explicit State(SampleSink& sink) : sink(sink), receiver([this] { pass_on(); }) {}

    Block take_free_block() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return failure || !free.empty() || blocks < MAX_BLOCKS; });
        if (failure) std::rethrow_exception(failure);
        if (free.empty()) {
            ++blocks;
            return Block{std::vector<float>(2 * BLOCK_FRAMES)};
        }
        Block b = std::move(free.back());
        free.pop_back();
        return b;
    }

    void hand_over() {
        filling.frames = held / FRAME_BYTES;
        frames += filling.frames;
        held = 0;
        {
            std::lock_guard guard(lock);
            full.push_back(std::move(filling));
        }
        filling = Block{};
        changed.notify_all();
    }

    static void to_native_order(Block& b) {
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = 0; i < 2 * b.frames; ++i) {
                unsigned char p[4];
                std::memcpy(p, &b.samples[i], 4);
                const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                        std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
                b.samples[i] = std::bit_cast<float>(v);
            }
        }
    }

    // The receiving thread: passes full blocks to the sink in order.
    void pass_on() {
        for (;;) {
            Block b;
            bool skip = false;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return closing || !full.empty(); });
                if (full.empty()) return;
                b = std::move(full.front());
                full.pop_front();
                skip = dropping || failure;
            }
            to_native_order(b);
            std::exception_ptr failed;
            try {
                if (!skip) sink.take(b.samples.data(), b.frames);
            } catch (...) {
                failed = std::current_exception();
            }
            {
                std::lock_guard guard(lock);
                if (failed) failure = failed;
                free.push_back(std::move(b));
            }
            changed.notify_all();
        }
    }

    void stop(bool drop) {
        if (!receiver.joinable()) return;
        {
            std::lock_guard guard(lock);
            closing = true;
            dropping = drop;
        }
        changed.notify_all();
        receiver.join();
    }

    SampleSink& sink;
    Block filling;         // the block being filled by the reading thread
    std::size_t held = 0;  // bytes in it
    std::uint64_t frames = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Block> full;
    std::vector<Block> free;
    std::size_t blocks = 0;
    bool closing = false;
    bool dropping = false;
    std::exception_ptr failure;
    std::thread receiver;  // last: it starts at once and uses all of the above
};

StereoHandoff::StereoHandoff(SampleSink& sink) : state_(std::make_unique<State>(sink)) {}

StereoHandoff::~StereoHandoff() { state_->stop(true); }

void StereoHandoff::add(std::string_view bytes) {
    State& s = *state_;
    constexpr std::size_t BLOCK_BYTES = State::BLOCK_FRAMES * State::FRAME_BYTES;
    while (!bytes.empty()) {
        if (s.filling.samples.empty()) s.filling = s.take_free_block();
        auto* dst = reinterpret_cast<char*>(s.filling.samples.data());
        const std::size_t n = std::min(bytes.size(), BLOCK_BYTES - s.held);
        std::memcpy(dst + s.held, bytes.data(), n);
        s.held += n;
        bytes.remove_prefix(n);
        if (s.held == BLOCK_BYTES) s.hand_over();
    }
}

std::uint64_t StereoHandoff::finish() {
    State& s = *state_;
    if (s.held >= State::FRAME_BYTES) s.hand_over();
    s.stop(false);
    if (s.failure) std::rethrow_exception(s.failure);
    return s.frames;
}

}  // namespace kestrelune::audio
