// Drives the output buffer and its per-thread pool directly; prints one line
// per failed check and exits non-zero if any failed.
#include "../../src/json/buffer.hpp"
#include "check.hpp"

#include <cstdio>
#include <thread>

using namespace ts::json;

// The extension sets MemoryError here; the driver counts the calls, which
// must come from every failed growth and from nothing else.
static int exhausted = 0;
void ts::json::buffer_exhausted() noexcept { ++exhausted; }

static void drain_pool() {
    for (int i = 0; i < 8; ++i) {
        OutputBuffer b = acquire_buffer();
        std::free(b.text);
    }
}

static void growth() {
    OutputBuffer b = acquire_buffer();
    CHECK(b.text == nullptr && b.capacity == 0 && b.length == 0);
    CHECK(reserve(b, 0) && b.text == nullptr && b.capacity == 0);
    CHECK(reserve(b, 600) && b.capacity == 1024);
    b.length = 1000;
    CHECK(reserve(b, 24) && b.capacity == 1024);
    CHECK(reserve(b, 25) && b.capacity == 2048);
    CHECK(exhausted == 0);
    CHECK(!reserve(b, SIZE_MAX - 10) && b.capacity == 2048 && b.length == 1000);
    CHECK(exhausted == 1);
    // Past what a size can count, the doubling stops before it wraps.
    CHECK(!reserve(b, (SIZE_MAX >> 1) + 1) && b.capacity == 2048);
    CHECK(exhausted == 2);
    // yyjson's route asks silently.
    CHECK(!try_reserve(b, SIZE_MAX - 10) && b.capacity == 2048);
    CHECK(try_reserve(b, 1048) && b.capacity == 2048);
    CHECK(try_reserve(b, 1049) && b.capacity == 4096);
    CHECK(exhausted == 2);
    std::free(b.text);

    OutputBuffer c{};
    CHECK(put_byte(c, 'x') && c.capacity == 512 && c.length == 1 && c.text[0] == 'x');
    std::free(c.text);
    CHECK(exhausted == 2);
}

static void pool_rules() {
    drain_pool();
    // 1 MiB goes back to the pool, 2 MiB does not.
    OutputBuffer big{};
    CHECK(reserve(big, 1 << 20) && big.capacity == (1u << 20));
    big.length = 77;
    char *kept = big.text;
    release_buffer(big);
    CHECK(big.text == nullptr && big.capacity == 0 && big.length == 0);
    OutputBuffer again = acquire_buffer();
    CHECK(again.text == kept && again.capacity == (1u << 20) && again.length == 0);
    CHECK(reserve(again, (1 << 20) + 1) && again.capacity == (2u << 20));
    release_buffer(again);
    CHECK(acquire_buffer().text == nullptr);

    // An empty buffer is not pooled.
    OutputBuffer empty{};
    release_buffer(empty);
    CHECK(acquire_buffer().text == nullptr);

    // Five nested users: the first four released (innermost first) are kept,
    // the outermost, released last, is freed; reuse is last in, first out.
    OutputBuffer nest[5];
    char *texts[5];
    for (int i = 0; i < 5; ++i) {
        nest[i] = acquire_buffer();
        CHECK(nest[i].text == nullptr);
        CHECK(reserve(nest[i], 100));
        texts[i] = nest[i].text;
    }
    for (int i = 4; i >= 0; --i)
        release_buffer(nest[i]);
    for (int i = 1; i <= 4; ++i) {
        OutputBuffer b = acquire_buffer();
        CHECK(b.text == texts[i] && b.capacity == 512);
        std::free(b.text);
    }
    CHECK(acquire_buffer().text == nullptr);
}

static void per_thread() {
    drain_pool();
    OutputBuffer mine{};
    CHECK(reserve(mine, 10));
    char *kept = mine.text;
    release_buffer(mine);
    std::thread([] {
        // Another thread starts with its own empty pool and keeps its own.
        CHECK(acquire_buffer().text == nullptr);
        OutputBuffer b{};
        CHECK(reserve(b, 10));
        release_buffer(b);
    }).join();
    OutputBuffer back = acquire_buffer();
    CHECK(back.text == kept);
    release_buffer(back);
}

int main() {
    growth();
    pool_rules();
    per_thread();
    if (failures == 0)
        std::printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
