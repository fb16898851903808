// Small helpers over pugixml for the XML parts of a Word document. Prefixes vary between
// producers, so elements and attributes match by local name. Internal to the DOCX converter.
#pragma once

#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace pdf_processor::docx {

std::string_view local_name(std::string_view name);
// An element of that local name.
bool is(const pugi::xml_node& node, std::string_view name);
// The value of the attribute of that local name, or empty text.
std::string attr(const pugi::xml_node& node, std::string_view name);
// The first child element of that local name, or a null node.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name);

// Calls visit on every descendant element, depth first, without recursion. visit returns false
// to skip the element's own descendants.
void for_each_descendant(const pugi::xml_node& root,
                         const std::function<bool(const pugi::xml_node&)>& visit);
// The first descendant element of that name, searched without recursion.
pugi::xml_node descendant(const pugi::xml_node& root, std::string_view name);

// An on/off property such as <w:b/> or <w:b w:val="0"/>; nullopt when it is absent.
std::optional<bool> toggle(const pugi::xml_node& properties, std::string_view name);

std::string lower(std::string text);
// The leading integer of an attribute value, clamped to +-1e9; fallback when there is none.
int to_int(const std::string& text, int fallback);

}  // namespace pdf_processor::docx
