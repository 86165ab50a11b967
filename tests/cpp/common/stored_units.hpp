// Code points stored as the interpreter stores a str's units, and their UTF-8 form
// one code point at a time: the reference the encoders are checked against.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "common/utf8_encode.hpp"

namespace vorlane {

// Code points stored at one width, as the interpreter would store a str of them.
class StoredUnits {
public:
    StoredUnits(unsigned width, const std::vector<char32_t>& code_points) : width_(width) {
        bytes_.resize(code_points.size() * width);
        for (std::size_t index = 0; index < code_points.size(); ++index) {
            const std::uint32_t value = code_points[index];
            if (width == 1) {
                bytes_[index] = static_cast<std::uint8_t>(value);
            } else if (width == 2) {
                const auto unit = static_cast<std::uint16_t>(value);
                std::memcpy(&bytes_[index * 2], &unit, 2);
            } else {
                std::memcpy(&bytes_[index * 4], &value, 4);
            }
        }
        count_ = code_points.size();
    }
    [[nodiscard]] CodeUnits units() const { return {bytes_.data(), count_, width_}; }

private:
    unsigned width_;
    std::size_t count_ = 0;
    std::vector<std::uint8_t> bytes_;
};

inline std::string reference_utf8(const std::vector<char32_t>& code_points) {
    std::string out;
    for (const char32_t code_point : code_points) {
        char bytes[4];
        out.append(bytes, encode_utf8(code_point, bytes));
    }
    return out;
}

}  // namespace vorlane
