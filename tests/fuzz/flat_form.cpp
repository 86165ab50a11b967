// Fuzz target for the flat form's check: any input is refused or accepted without
// reading outside it, and an accepted form walks as the check promised (every id
// names a string, every child count is covered, one root at the end, the strings are
// valid UTF-8), and writing the walk again gives a form that checks and walks the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "storage/flat_form.hpp"
#include "support/string_form_block.hpp"

namespace {

using vorlane::FlatForm;
using vorlane::FlatFormWriter;

// The records of a checked form, re-read: each as its fields and strings, written
// again into `writer` when there is one.
std::string walk_all(const FlatForm& form, FlatFormWriter* writer) {
    std::string seen;
    FlatForm::Walk walk(form);
    std::uint64_t pending = 0;
    std::uint64_t full = 0;
    auto valid = [](std::string_view bytes) { return vorlane::first_invalid_utf8(bytes) == vorlane::kUtf8Valid; };
    for (std::uint64_t index = 0; index < form.record_count(); ++index) {
        const FlatForm::Record record = walk.next();
        FUZZ_CHECK(record.child_count <= pending);
        pending = pending - record.child_count + 1;
        if (record.is_reference) {
            FUZZ_CHECK(record.reference < full);
            seen += "ref" + std::to_string(record.reference) + ";";
            if (writer != nullptr) writer->add_reference(record.reference);
            continue;
        }
        const std::string_view name = form.string(record.name);
        FUZZ_CHECK(valid(name));
        seen += std::string(name) + "/" + std::to_string(record.child_count);
        std::string_view text;
        if (record.text) {
            text = form.string(*record.text);
            FUZZ_CHECK(valid(text));
            seen += "=" + std::string(text);
        }
        if (writer != nullptr) writer->add_record(record.child_count, name, record.text ? &text : nullptr, record.attr_count);
        for (std::uint64_t attr = 0; attr < record.attr_count; ++attr) {
            vorlane::FlatString key{};
            vorlane::FlatString value{};
            walk.attribute(key, value);
            FUZZ_CHECK(valid(form.string(key)) && valid(form.string(value)));
            seen += " " + std::string(form.string(key)) + ":" + std::string(form.string(value));
            if (writer != nullptr) writer->add_attribute(form.string(key), form.string(value));
        }
        seen += ";";
        ++full;
    }
    FUZZ_CHECK(pending == 1);
    FUZZ_CHECK(full == form.full_record_count());
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input in a block of its own size, so that a read past its end is caught.
    const std::vector<char> input(data, data + size);
    auto form = FlatForm::check(std::string_view(input.data(), input.size()));
    if (!form) return 0;
    std::string first;
    const std::string again =
        vorlane::written_form([&](FlatFormWriter& writer) { first = walk_all(form.value(), &writer); });
    auto rewritten = FlatForm::check(again);
    FUZZ_CHECK(rewritten.ok());
    FUZZ_CHECK(walk_all(rewritten.value(), nullptr) == first);
    return 0;
}
