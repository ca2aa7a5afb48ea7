#pragma once
// Helpers shared by the benchmark programs. Include from exactly one source file of each program: it
// replaces the global operator new/delete to count heap allocations made through them (libhalden's
// included, since the program's definitions take precedence). Blocks taken with malloc are not seen.

#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace bench {

inline std::atomic<uint64_t> g_allocationCount{0};
inline std::atomic<uint64_t> g_allocatedBytes{0};

inline void* countedAllocation(std::size_t size) {
    g_allocationCount.fetch_add(1, std::memory_order_relaxed);
    g_allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

// Kept out of line: once inlined into a delete, the compiler takes the free() for a mismatch with new.
[[gnu::noinline]] inline void releaseAllocation(void* p) noexcept { std::free(p); }

// Heap traffic of `calls` further calls of op, run after the timed loop so that nothing of the
// benchmark's own bookkeeping is counted; reported per call.
template <typename Op>
void reportAllocations(benchmark::State& state, int calls, Op&& op) {
    const uint64_t count = g_allocationCount.load(std::memory_order_relaxed);
    const uint64_t bytes = g_allocatedBytes.load(std::memory_order_relaxed);
    for (int i = 0; i < calls; ++i) op();
    // Both read before the counters map allocates its entries.
    const uint64_t countAfter = g_allocationCount.load(std::memory_order_relaxed);
    const uint64_t bytesAfter = g_allocatedBytes.load(std::memory_order_relaxed);
    state.counters["allocs/call"] = static_cast<double>(countAfter - count) / calls;
    state.counters["heapBytes/call"] = static_cast<double>(bytesAfter - bytes) / calls;
}

// CPU time of the calling thread: what a figure costs on one core, whatever else the machine runs.
inline double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs op, the timed work, and anchor, the bare library calls doing the same job on the same data, in
// every iteration, taking turns at going first so that neither always finds the caches warm. Both are
// measured in thread CPU time; the benchmark's time is op's. Reports the anchor's time per call and the
// ratio of op to anchor. Register with ->UseManualTime().
template <typename Op, typename Anchor>
void runAgainstAnchor(benchmark::State& state, Op&& op, Anchor&& anchor) {
    double opSeconds = 0.0, anchorSeconds = 0.0;
    bool opFirst = true;
    for (auto _ : state) {
        double opTime = 0.0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool runOp = (turn == 0) == opFirst;
            const double start = threadSeconds();
            if (runOp) {
                op();
            } else {
                anchor();
            }
            const double elapsed = threadSeconds() - start;
            (runOp ? opTime : anchorSeconds) += elapsed;
        }
        opFirst = !opFirst;
        opSeconds += opTime;
        state.SetIterationTime(opTime);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["anchor_us"] = iterations > 0 ? anchorSeconds / iterations * 1e6 : 0.0;
    state.counters["ratio"] = anchorSeconds > 0 ? opSeconds / anchorSeconds : 0.0;
}

// A deterministic NV12 frame: a diagonal luma ramp with a little pseudo-random texture, mid chroma.
inline std::vector<uint8_t> makeNv12Frame(unsigned width, unsigned height) {
    std::vector<uint8_t> frame(static_cast<std::size_t>(width) * height * 3 / 2);
    uint32_t seed = 12345;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            frame[static_cast<std::size_t>(y) * width + x] = static_cast<uint8_t>((x + y) / 4 + (seed >> 28));
        }
    }
    for (std::size_t i = static_cast<std::size_t>(width) * height; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(112 + (i % 32));
    return frame;
}

}  // namespace bench

void* operator new(std::size_t size) {
    if (void* p = bench::countedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = bench::countedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return bench::countedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return bench::countedAllocation(size); }
void operator delete(void* p) noexcept { bench::releaseAllocation(p); }
void operator delete[](void* p) noexcept { bench::releaseAllocation(p); }
void operator delete(void* p, std::size_t) noexcept { bench::releaseAllocation(p); }
void operator delete[](void* p, std::size_t) noexcept { bench::releaseAllocation(p); }
