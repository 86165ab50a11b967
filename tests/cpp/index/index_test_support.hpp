// Helpers for the index tests: expected entries written as (start, end, kind,
// name) and a comparison that reports every difference readably. No interpreter.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "index/structural_index.hpp"
#include "support/whole_index.hpp"

namespace vorlane::index_testing {

// A construct as the tables write it. start is its '<', end is its final byte, and name is the
// expected name text, empty for comments and CData.
struct Entry {
    std::uint64_t start;
    std::uint64_t end;
    TagKind kind;
    std::string_view name;
};

// Entries in input order, then the half-open text ranges, also in order. An empty Expected means
// no constructs and no text ranges.
struct Expected {
    std::vector<Entry> entries;
    std::vector<TextRange> texts;
};

using Outcome = std::variant<Expected, ScanError>;

// Selects which of the two build functions a parameterised test calls.
enum class Builder { Sequential, Bitmap };

// Used for test-name prefixes and, through the operator below, in assertion messages.
inline const char* builder_name(Builder builder) {
    return builder == Builder::Sequential ? "Sequential" : "Bitmap";
}

inline std::ostream& operator<<(std::ostream& out, Builder builder) { return out << builder_name(builder); }

// Both builders share one signature, so tests can switch between them with the enum alone.
inline Result<StructuralIndex, ScanError> run_builder(Builder builder, std::string_view input) {
    return builder == Builder::Sequential ? build_index_sequential(input) : build_index_bitmap(input);
}

// The switch covers every enumerator. The trailing "?" only handles a value cast from outside the
// enum.
inline const char* kind_name(TagKind kind) {
    switch (kind) {
        case TagKind::Open: return "Open";
        case TagKind::Close: return "Close";
        case TagKind::SelfClosing: return "SelfClosing";
        case TagKind::Comment: return "Comment";
        case TagKind::CData: return "CData";
        case TagKind::ProcessingInstruction: return "ProcessingInstruction";
    }
    return "?";
}

// Maps each error kind to its printed name. The "?" below is only reached by a value cast in from
// outside the enum.
inline const char* error_name(ScanError::Kind kind) {
    switch (kind) {
        case ScanError::Kind::UnclosedTag: return "UnclosedTag";
        case ScanError::Kind::UnexpectedEnd: return "UnexpectedEnd";
        case ScanError::Kind::NameTooLong: return "NameTooLong";
        case ScanError::Kind::UnterminatedDeclaration: return "UnterminatedDeclaration";
    }
    return "?";
}

// Where the name of an entry of `kind` starting at `start` begins.
inline std::uint64_t name_offset_for(TagKind kind, std::uint64_t start) {
    // Skips "<" for open and self-closing tags, and "</" or "<?" for end tags and instructions.
    // Comments and CData get offset 0 with an empty name, so a builder must record name@0+0 for
    // them or the descriptions differ.
    switch (kind) {
        case TagKind::Open:
        case TagKind::SelfClosing: return start + 1;
        case TagKind::Close:
        case TagKind::ProcessingInstruction: return start + 2;
        default: return 0;
    }
}

// One line per entry and text range, for failure messages and for comparing
// whole indexes in one assertion.
inline std::string describe(const StructuralIndex& index) {
    // Prints names only as offset plus length. Their bytes are checked separately, against the
    // input, when the expected side is described.
    std::ostringstream out;
    for (std::size_t i = 0; i < index.size(); ++i) {
        out << kind_name(index.tag_kinds[i]) << '(' << index.tag_starts[i] << ',' << index.tag_ends[i]
            << ", name@" << index.tag_names[i].offset << '+' << index.tag_names[i].length << ")\n";
    }
    // Text ranges are listed after all entries, in the same layout as the expected side, so the
    // two strings are only equal when entries and ranges are.
    for (const TextRange& text : index.text_ranges) out << "text[" << text.start << ',' << text.end << ")\n";
    return out.str();
}

inline std::string describe(std::string_view input, const Expected& expected) {
    std::ostringstream out;
    for (const Entry& entry : expected.entries) {
        // The expected offset is derived from kind and start rather than written in the table. For
        // "</r >" at 3 it is 5.
        const std::uint64_t offset = name_offset_for(entry.kind, entry.start);
        out << kind_name(entry.kind) << '(' << entry.start << ',' << entry.end << ", name@" << offset << '+'
            << entry.name.size() << ")\n";
        // The expected name must be the bytes at that offset in the input.
        if (!entry.name.empty()) {
            // Catches a mistake in the table itself, reported apart from any builder difference.
            // Empty names are skipped, but their offset is still compared.
            EXPECT_EQ(input.substr(offset, entry.name.size()), entry.name)
                << "bad expectation for " << kind_name(entry.kind) << " at " << entry.start;
        }
    }
    for (const TextRange& text : expected.texts) out << "text[" << text.start << ',' << text.end << ")\n";
    return out.str();
}

inline std::string describe(const ScanError& error) {
    std::ostringstream out;
    // Gives strings such as "UnclosedTag@3", so one comparison checks kind and offset together.
    out << error_name(error.kind) << '@' << error.offset;
    return out.str();
}

// Asserts that `result` is exactly `expected` for `input`.
inline void expect_outcome(std::string_view input, const Result<StructuralIndex, ScanError>& result,
                           const Outcome& expected) {
    // An error was expected. The streamed description of the index is evaluated only when the
    // assertion fails, that is, only when result does hold a value.
    if (const auto* error = std::get_if<ScanError>(&expected)) {
        ASSERT_FALSE(result.ok()) << "expected " << describe(*error) << ", got index\n"
                                  << describe(result.value());
        // A builder that fails with the right kind at the wrong offset still fails here.
        EXPECT_EQ(describe(result.error()), describe(*error));
        return;
    }
    // As above, result.error() is only described when there is an error to read.
    ASSERT_TRUE(result.ok()) << "expected an index, got " << describe(result.error());
    const StructuralIndex& index = result.value();
    // The index must view the caller's buffer itself, not a copy, which is why the data pointers
    // are compared.
    EXPECT_EQ(index.input.data(), input.data());
    EXPECT_EQ(index.input.size(), input.size());
    // The parallel per-entry arrays must all have the length that size() reports. describe(index)
    // indexes each of them up to that count.
    EXPECT_EQ(index.tag_ends.size(), index.size());
    EXPECT_EQ(index.tag_kinds.size(), index.size());
    EXPECT_EQ(index.tag_names.size(), index.size());
    // A single string comparison, so a failure shows the whole actual and expected listings side
    // by side.
    EXPECT_EQ(describe(index), describe(input, std::get<Expected>(expected)));
}

}  // namespace vorlane::index_testing
