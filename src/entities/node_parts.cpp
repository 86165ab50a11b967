// A node dict's `Map` values read into attribute pairs, and its node built from its
// parts. Runs with the interpreter lock held.
#include "entities/node_parts.hpp"

namespace vorlane::from_dict_detail {

CallResult<AttrPairs> extract_string_map(PyObject* object, TreeBuilder& builder) {
    if (!PyDict_Check(object)) return type_mismatch(object, "dict");
    DictCursor cursor(PyRef::share(object));
    AttrPairs attrs;
    attrs.reserve(static_cast<std::size_t>(cursor.initial_size()));
    PyRef key;
    PyRef value;
    while (true) {
        auto more = cursor.next(key, value);
        if (!more) return std::move(more).error();
        if (!more.value()) break;
        auto key_text = builder.copy_str(key.get());
        if (!key_text) return std::move(key_text).error();
        auto value_text = builder.copy_str(value.get());
        if (!value_text) return std::move(value_text).error();
        attrs.emplace_back(std::move(key_text).value(), std::move(value_text).value());
    }
    return attrs;
}

Built build_node(NodeParts&& parts, TreeBuilder& builder) {
    Built built;
    if (parts.name_variant != Variant::String) {
        built.invalid = CallError::value_error("Invalid name");
        return built;
    }
    if (parts.attrs_variant != Variant::Map) {
        built.invalid = CallError::value_error("Invalid attrs");
        return built;
    }
    if (parts.children_variant != Variant::Vec) {
        built.invalid = CallError::value_error("Invalid children");
        return built;
    }
    if (parts.children.first_error) {
        built.invalid = std::move(parts.children.first_error);
        return built;
    }
    NodeData data;
    data.name = std::move(parts.name);
    data.name_id = parts.name_id;
    // A `Vec` or `Map` text has been dropped already: only a str or None is left.
    data.text = std::move(parts.text);
    data.attrs = attr_map_from(std::move(parts.attrs));
    std::vector<PyObject*>& children = parts.children.nodes;
    built.node = builder.place(std::move(data), children.data(), children.size());
    children.clear();  // taken over by the node
    return built;
}

}  // namespace vorlane::from_dict_detail
