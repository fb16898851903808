/*
 * Matches XML names with any prefix before the colon ignored, and walks pugixml trees on top of
 * that match. Lookups by element name go through is, so text and comment nodes never match. A
 * failed lookup gives an empty string, a null node, nullopt or the caller's fallback.
 */
#include "pdf_processor/docx_xml.h"

#include <algorithm>
#include <cctype>

namespace pdf_processor::docx {

std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is(const pugi::xml_node& node, std::string_view name) {
    return node.type() == pugi::node_element && local_name(node.name()) == name;
}

std::string attr(const pugi::xml_node& node, std::string_view name) {
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        if (local_name(attribute.name()) == name)
            return attribute.value();
    }
    return {};
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
    for (const pugi::xml_node& item : node.children()) {
        if (is(item, name))
            return item;
    }
    return {};
}

// Climbs back through parent links instead of the call stack, so deep nesting uses no extra stack.
// The root itself is not visited.
void for_each_descendant(const pugi::xml_node& root,
                         const std::function<bool(const pugi::xml_node&)>& visit) {
    pugi::xml_node node = root.first_child();
    while (node && node != root) {
        const bool descend = node.type() == pugi::node_element && visit(node);
        if (descend && node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbs to the nearest ancestor with a next sibling; stopping at root keeps the walk out
        // of root's own siblings.
        while (node != root && !node.next_sibling())
            node = node.parent();
        if (node != root)
            node = node.next_sibling();
    }
}

pugi::xml_node descendant(const pugi::xml_node& root, std::string_view name) {
    pugi::xml_node found;
    for_each_descendant(root, [&](const pugi::xml_node& node) {
        // Returning false skips a subtree but does not end the walk, so the !found test is what
        // keeps the first match.
        if (!found && is(node, name))
            found = node;
        return !found;
    });
    return found;
}

std::optional<bool> toggle(const pugi::xml_node& properties, std::string_view name) {
    const pugi::xml_node node = child(properties, name);
    if (!node)
        return std::nullopt;
    // A property without val gives empty text here, which counts as on.
    const std::string value = attr(node, "val");
    return !(value == "0" || value == "false" || value == "off" || value == "none");
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

int to_int(const std::string& text, int fallback) {
    try {
        std::size_t used = 0;
        // "12pt" gives 12 and "5000000000" is clamped to 1000000000; text with no leading number,
        // or one too big for long long, throws and gives the fallback.
        const long long value = std::stoll(text, &used);
        if (used == 0)
            return fallback;
        return static_cast<int>(std::clamp<long long>(value, -1000000000, 1000000000));
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace pdf_processor::docx
