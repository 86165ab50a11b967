// The encoding a document names for itself, for the note of a file refused as
// invalid UTF-8: a byte-order mark of UTF-16 or UTF-32, UTF-16 markup without one,
// or the encoding of its XML declaration. No interpreter; looked at only once a file
// has been refused.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane {

struct DeclaredEncoding {
    std::string name;     // as Python's codecs take it; empty when none is named
    bool byte_order_mark = false;  // named by a byte-order mark rather than a declaration
};

[[nodiscard]] inline DeclaredEncoding declared_encoding(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (bytes.starts_with("\xFF\xFE\x00\x00"sv) || bytes.starts_with("\x00\x00\xFE\xFF"sv)) return {"utf-32", true};
    if (bytes.starts_with("\xFF\xFE"sv) || bytes.starts_with("\xFE\xFF"sv)) return {"utf-16", true};
    if (bytes.starts_with("<\x00?\x00"sv)) return {"utf-16-le", false};
    if (bytes.starts_with("\x00<\x00?"sv)) return {"utf-16-be", false};
    if (bytes.starts_with("\xEF\xBB\xBF"sv)) bytes.remove_prefix(3);
    if (!bytes.starts_with("<?xml"sv)) return {};
    const std::string_view declaration = bytes.substr(0, bytes.find("?>"sv));
    std::size_t at = declaration.find("encoding"sv);
    if (at == std::string_view::npos) return {};
    at += 8;
    auto skip_space = [&] {
        while (at < declaration.size() && (declaration[at] == ' ' || declaration[at] == '\t' ||
                                           declaration[at] == '\r' || declaration[at] == '\n')) {
            ++at;
        }
    };
    skip_space();
    if (at >= declaration.size() || declaration[at] != '=') return {};
    ++at;
    skip_space();
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
    const char quote = declaration[at++];
    const std::size_t close = declaration.find(quote, at);
    if (close == std::string_view::npos || close == at || close - at > 40) return {};
    std::string name(declaration.substr(at, close - at));
    std::string folded;
    for (char character : name) {
        const auto byte = static_cast<unsigned char>(character);
        if (!std::isalnum(byte) && character != '.' && character != '_' && character != '-') return {};
        if (character != '-' && character != '_') folded += static_cast<char>(std::tolower(byte));
    }
    if (folded == "utf8") return {};
    return {std::move(name), false};
}

}  // namespace vorlane
