// StringFormBlock: a flat form written into a std::string, for the tests and the fuzz
// target, with `written` for a form made whole in one call. No interpreter.
#pragma once

#include <cstddef>
#include <string>

#include "storage/flat_form.hpp"

namespace vorlane {

class StringFormBlock final : public FlatFormBlock {
public:
    char* resize(std::size_t size) override {
        bytes.resize(size);
        return bytes.data();
    }
    std::string bytes;
};

// The form `write` adds to a writer, finished.
template <typename Write>
std::string written_form(Write&& write) {
    StringFormBlock block;
    FlatFormWriter writer(block);
    write(writer);
    block.bytes.resize(writer.finish());
    return std::move(block.bytes);
}

}  // namespace vorlane
