// Drives the table of field names that execute_json matches keys with, under
// hashes that make every name collide; prints one line per failed check and
// exits non-zero if any failed.
#include "../../src/plancore/name_table.hpp"
#include "check.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace ts;

// Every name in one chain, from the last slot so that it wraps around.
struct LastSlot {
    uint64_t operator()(const char *, size_t) const noexcept { return UINT64_MAX; }
};

// Two chains, by the parity of the length, that run into each other.
struct ByParity {
    uint64_t operator()(const char *, size_t length) const noexcept { return length & 1; }
};

static void vectors() {
    // SipHash-1-3 as the interpreter computes it: hash(b) under
    // PYTHONHASHSEED=0, whose key is zero, on 3.11.
    const std::pair<const char *, uint64_t> cpython[] = {
        {"a", 0x407448d2b89b1813},
        {"abc", 0xc03bc3a0042630f2},
        {"abcdefg", 0x6db12aae9070f506},
        {"abcdefgh", 0x3f7b849c0b8e35ea},
        {"abcdefghi", 0xf89b34a3d11eb6e5},
        {"0123456789abcdef", 0x1d42b30f7e060c24},
        {"0123456789abcdefX", 0x4d31b312f2825093},
        {"\xc3\xa9", 0xee6ad339f08874c0},
    };
    for (auto [text, want] : cpython)
        CHECK((siphash<1, 3>({0, 0}, text, std::strlen(text)) == want));
    // SipHash-2-4's reference vectors: key 00..0f, messages 00..n-1.
    HashKey key{0x0706050403020100, 0x0f0e0d0c0b0a0908};
    char message[15];
    for (int i = 0; i < 15; ++i)
        message[i] = static_cast<char>(i);
    CHECK((siphash<2, 4>(key, message, 0) == 0x726fdb47dd0e0e31));
    CHECK((siphash<2, 4>(key, message, 15) == 0xa129ca6149be45e5));
    // The key counts.
    CHECK((siphash<1, 3>(key, "abc", 3) != siphash<1, 3>({0, 0}, "abc", 3)));
    CHECK((siphash<1, 3>({1, 0}, "abc", 3) != siphash<1, 3>({0, 1}, "abc", 3)));
}

// Names that a lookup could confuse, and texts that are none of them.
static const std::vector<std::string> kNames = {
    "",
    "a",
    "ab",
    "abc",
    "abd",
    "bbc",
    "abcd",
    std::string("a\0", 2),
    std::string("a\0b", 3),
    "\xc3\xa9",
    "e\xcc\x81",
    "abcdefgh",
    "abcdefghi",
    "abcdefgi",
    "field_0001",
    "field_0002",
};
static const std::vector<std::string> kMisses = {
    "b",           "abce", "abcde",    std::string("a\0c", 3), std::string("\0", 1),
    "\xc3\xa8",    "e",    "abcdefgj", "field_0003",           "field_000",
    "field_00010", "A",
};

template <class Table>
static void names_in(Table &table) {
    // Each name held once, a second add of its text answered by the first.
    for (size_t i = 0; i < kNames.size(); ++i)
        CHECK(table.add(kNames[i].data(), kNames[i].size(), static_cast<uint32_t>(i)) == i);
    for (size_t i = 0; i < kNames.size(); ++i) {
        const std::string copy = kNames[i];  // found by text, not by address
        CHECK(table.find(copy.data(), copy.size()) == i);
        CHECK(table.add(copy.data(), copy.size(), 99) == i);
    }
    for (const std::string &miss : kMisses)
        CHECK(table.find(miss.data(), miss.size()) == Table::kNone);
}

static void collisions() {
    // As many names as reset() made room for.
    BasicNameTable<LastSlot> last;
    CHECK(last.find("a", 1) == last.kNone);  // before any reset
    CHECK(last.reset(kNames.size(), {}));
    names_in(last);

    BasicNameTable<ByParity> parity;
    CHECK(parity.reset(kNames.size(), {}));
    names_in(parity);

    // A reset table holds nothing of before.
    CHECK(parity.reset(0, {}));
    CHECK(parity.find("a", 1) == parity.kNone && parity.find("", 0) == parity.kNone);
    CHECK(parity.add("", 0, 7) == 7 && parity.find("", 0) == 7);

    // Swapped tables keep their names; a cleared one has none.
    BasicNameTable<ByParity> other;
    CHECK(other.reset(kNames.size(), {}));
    names_in(other);
    parity.swap(other);
    CHECK(parity.find("abc", 3) == 3 && other.find("", 0) == 7 &&
          other.find("abc", 3) == other.kNone);
    parity.clear();
    CHECK(parity.find("abc", 3) == parity.kNone && parity.find("", 0) == parity.kNone);
}

static void keyed() {
    // Many names, many near misses, under the real hash.
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i)
        names.push_back("f" + std::to_string(i));
    NameTable table;
    CHECK(table.reset(names.size(), KeyedHash{{0x0123456789abcdef, 0xfedcba9876543210}}));
    for (size_t i = 0; i < names.size(); ++i)
        CHECK(table.add(names[i].data(), names[i].size(), static_cast<uint32_t>(i)) == i);
    int wrong = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        wrong += table.find(names[i].data(), names[i].size()) != i;
        std::string off = names[i] + "x", prefix = names[i].substr(0, names[i].size() - 1) + "g";
        wrong += table.find(off.data(), off.size()) != table.kNone;
        wrong += table.find(prefix.data(), prefix.size()) != table.kNone;
    }
    CHECK(wrong == 0);
}

int main() {
    vectors();
    collisions();
    keyed();
    if (failures)
        return 1;
    std::printf("all checks passed\n");
    return 0;
}
