// Byte-level helpers shared by every stored format (archive, score file) and
// every fingerprint: little-endian integers and the one hash, 64-bit FNV-1a.
// Plain functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Little-endian unsigned integers at p (which must hold 2, 4 or 8 bytes).
inline uint16_t readLe16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t readLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t readLe64(const unsigned char* p) {
    return uint64_t(readLe32(p)) | uint64_t(readLe32(p + 4)) << 32;
}
inline void writeLe16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void writeLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
inline void writeLe64(unsigned char* p, uint64_t v) {
    writeLe32(p, static_cast<uint32_t>(v));
    writeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
// The 64 bits of an IEEE 754 double, and back: how doubles are compared
// bit for bit and carried in codes and messages.
inline uint64_t doubleBits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
inline double bitsDouble(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
// IEEE 754 doubles stored as little-endian 64-bit words.
inline double readLeDouble(const unsigned char* p) {
    return bitsDouble(readLe64(p));
}
inline void writeLeDouble(unsigned char* p, double value) {
    writeLe64(p, doubleBits(value));
}
// Sixteen lower-case hex digits: how hashes and bit patterns are written.
inline std::string hex64(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// 64-bit FNV-1a. Hash one buffer with fnv1a(data, size); hash several in a
// row by passing the previous result as the start value.
constexpr uint64_t kFnv1aStart = 14695981039346656037ull;
inline uint64_t fnv1a(const void* data, size_t size, uint64_t hash = kFnv1aStart) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    return hash;
}

// The value of one hexadecimal digit (either case), or -1 for any other byte.
inline int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
