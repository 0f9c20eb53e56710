/*
 * Sizes, stops and joins the threads that run blocking work.
 */
#include "common/workers.hpp"

#include <algorithm>
#include <thread>

namespace kestrelune {

namespace {
// An unknown core count reads as 0 and gives 4.
std::size_t worker_count() { return std::max(4u, std::thread::hardware_concurrency()); }
}  // namespace

BlockingPool::BlockingPool(asio::execution_context& ctx) : asio::execution_context::service(ctx), pool_(worker_count()) {}

BlockingPool::~BlockingPool() {
    pool_.stop();
    pool_.join();
}

// Work not yet started is abandoned, so the destructor's join() waits only for functions already
// running.
void BlockingPool::shutdown() { pool_.stop(); }

}  // namespace kestrelune
