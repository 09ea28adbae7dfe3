// A plan's field names by their UTF-8 text, for matching a JSON object's keys
// in one hash and a probe or two, however many names the plan has. Plain C++:
// the names' text is borrowed from the str objects that keep it.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ts {

struct HashKey {
    uint64_t k0, k1;
};

// SipHash with C compression and D finalisation rounds, little-endian as its
// authors define it: a keyed function, so that a body cannot be written to
// make its keys collide without the key.
template <int C, int D>
uint64_t siphash(HashKey key, const char *text, size_t length) noexcept {
    uint64_t v0 = key.k0 ^ 0x736f6d6570736575, v1 = key.k1 ^ 0x646f72616e646f6d;
    uint64_t v2 = key.k0 ^ 0x6c7967656e657261, v3 = key.k1 ^ 0x7465646279746573;
    auto rounds = [&](int n) {
        for (int i = 0; i < n; ++i) {
            v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
            v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
            v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
            v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
        }
    };
    auto mix = [&](uint64_t m) {
        v3 ^= m;
        rounds(C);
        v0 ^= m;
    };
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t whole = length & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m;
        std::memcpy(&m, p + i, 8);
        if constexpr (std::endian::native == std::endian::big)
            m = __builtin_bswap64(m);
        mix(m);
    }
    uint64_t last = static_cast<uint64_t>(length) << 56;
    for (size_t i = whole; i < length; ++i)
        last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
    mix(last);
    v2 ^= 0xff;
    rounds(D);
    return v0 ^ v1 ^ v2 ^ v3;
}

// How a table hashes a name's text.
template <class H>
concept TextHash = requires(const H h, const char *text, size_t length) {
    { h(text, length) } noexcept -> std::same_as<uint64_t>;
};

// SipHash-1-3, as the interpreter hashes str, with the key it is given.
struct KeyedHash {
    HashKey key{};
    uint64_t operator()(const char *text, size_t length) const noexcept {
        return siphash<1, 3>(key, text, length);
    }
};

// Open addressing with linear probes, at most half full. Each name is held
// by the index of the first entry added with its text.
template <TextHash Hash>
class BasicNameTable {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    BasicNameTable() noexcept = default;
    ~BasicNameTable() { std::free(entries_); }
    BasicNameTable(const BasicNameTable &) = delete;
    BasicNameTable &operator=(const BasicNameTable &) = delete;

    void swap(BasicNameTable &other) noexcept {
        std::swap(entries_, other.entries_);
        std::swap(mask_, other.mask_);
        std::swap(seen_, other.seen_);
        std::swap(hash_, other.hash_);
    }

    void clear() noexcept {
        BasicNameTable empty;
        swap(empty);
    }

    // Empty, with room for n names; false when the memory cannot be had.
    bool reset(size_t n, Hash hash) noexcept {
        size_t size = 8;
        while (size < 2 * n) {
            if (size > SIZE_MAX / 4 / sizeof(Entry))
                return false;
            size *= 2;
        }
        auto *entries = static_cast<Entry *>(std::calloc(size, sizeof(Entry)));
        if (!entries)
            return false;
        std::free(entries_);
        entries_ = entries;
        mask_ = size - 1;
        seen_ = 0;
        hash_ = hash;
        return true;
    }

    // The index held for this text, or kNone.
    uint32_t find(const char *text, size_t length) const noexcept {
        // Most keys that no name has are told apart by their length and
        // first byte alone, without hashing them.
        if (!entries_ || !(seen_ & sketch(text, length)))
            return kNone;
        for (size_t i = hash_(text, length) & mask_;; i = (i + 1) & mask_) {
            const Entry &e = entries_[i];
            if (!e.text)
                return kNone;
            if (e.length == length && std::memcmp(e.text, text, length) == 0)
                return e.index;
        }
    }

    // Holds `index` for this text unless a name of the same text is held;
    // returns the index held. No more names than reset() made room for; the
    // text stays where it is while the table holds it.
    uint32_t add(const char *text, size_t length, uint32_t index) noexcept {
        seen_ |= sketch(text, length);
        for (size_t i = hash_(text, length) & mask_;; i = (i + 1) & mask_) {
            Entry &e = entries_[i];
            if (!e.text) {
                e = Entry{text, length, index};
                return index;
            }
            if (e.length == length && std::memcmp(e.text, text, length) == 0)
                return e.index;
        }
    }

private:
    static uint64_t sketch(const char *text, size_t length) noexcept {
        size_t first = length ? static_cast<unsigned char>(text[0]) : 0;
        return uint64_t{1} << ((first + length) & 63);
    }

    struct Entry {
        const char *text;  // null: free
        size_t length;
        uint32_t index;
    };

    Entry *entries_ = nullptr;
    size_t mask_ = 0;
    uint64_t seen_ = 0;  // the sketches of the names held
    [[no_unique_address]] Hash hash_{};
};

using NameTable = BasicNameTable<KeyedHash>;

}  // namespace ts
