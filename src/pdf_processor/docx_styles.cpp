/*
 * Turns a document's style and numbering definitions into lookup tables, and works out from them
 * how a paragraph or run is formatted. load_styles and load_numbering fill the tables and must run
 * before the queries, which leave them unchanged. A query looks first at the properties written on
 * the paragraph or run itself, then climbs the basedOn chain through from_styles, where the
 * nearest style with a value wins. The optionals in Style keep "not stated" apart from "stated as
 * off", so the climb goes on only past styles that are silent.
 */
#include "pdf_processor/docx_styles.h"

#include <algorithm>

#include "pdf_processor/docx_xml.h"

namespace pdf_processor::docx {

namespace {

// Bounds the climb in from_styles, so styles based on each other in a circle end the search
// without a value instead of looping for ever.
constexpr int MAX_STYLE_CHAIN = 32;

}  // namespace

void Styles::load_styles(const pugi::xml_document& document) {
    for (const pugi::xml_node& node : document.document_element().children()) {
        if (!is(node, "style"))
            continue;
        Style style;
        style.name = lower(attr(child(node, "name"), "val"));
        style.based_on = attr(child(node, "basedOn"), "val");
        const pugi::xml_node paragraph = child(node, "pPr");
        if (const pugi::xml_node level = child(paragraph, "outlineLvl")) {
            style.outline_level = to_int(attr(level, "val"), 9);
        }
        if (const pugi::xml_node numbering = child(paragraph, "numPr")) {
            if (const pugi::xml_node id = child(numbering, "numId")) {
                style.num_id = attr(id, "val");
            }
            if (const pugi::xml_node level = child(numbering, "ilvl")) {
                style.list_level = to_int(attr(level, "val"), 0);
            }
        }
        const pugi::xml_node run = child(node, "rPr");
        style.bold = toggle(run, "b");
        style.italic = toggle(run, "i");
        style.underline = toggle(run, "u");
        style.strike = toggle(run, "strike");
        // dstrike is read only when strike is not stated at all; a strike stated as off is still a
        // value.
        if (!style.strike)
            style.strike = toggle(run, "dstrike");
        styles_[attr(node, "styleId")] = style;
    }
}

// Walks a style and the styles it is based on, nearest first, until get gives a value.
template <typename T>
std::optional<T> Styles::from_styles(
    const std::string& style_id, const std::function<std::optional<T>(const Style&)>& get) const {
    // An empty or undefined id ends the walk with no value, so callers need no check of their own
    // for a missing pStyle or rStyle.
    std::string id = style_id;
    for (int step = 0; step < MAX_STYLE_CHAIN && !id.empty(); ++step) {
        const auto found = styles_.find(id);
        if (found == styles_.end())
            break;
        if (auto value = get(found->second))
            return value;
        id = found->second.based_on;
    }
    return std::nullopt;
}

void Styles::load_numbering(const pugi::xml_document& document) {
    std::map<std::string, ListLevels> abstract;
    for (const pugi::xml_node& node : document.document_element().children()) {
        if (is(node, "abstractNum")) {
            auto& levels = abstract[attr(node, "abstractNumId")];
            for (const pugi::xml_node& level : node.children()) {
                if (!is(level, "lvl"))
                    continue;
                ListLevel entry;
                if (const pugi::xml_node format = child(level, "numFmt")) {
                    entry.format = attr(format, "val");
                }
                if (const pugi::xml_node start = child(level, "start")) {
                    entry.start = to_int(attr(start, "val"), 1);
                }
                levels[to_int(attr(level, "ilvl"), 0)] = entry;
            }
        }
    }
    // A second pass, because a num may stand before the abstractNum it names. A num whose abstract
    // definition is unknown gets no entry, and paragraph_info then drops the list.
    for (const pugi::xml_node& node : document.document_element().children()) {
        if (!is(node, "num"))
            continue;
        const std::string abstract_id = attr(child(node, "abstractNumId"), "val");
        const auto found = abstract.find(abstract_id);
        if (found != abstract.end())
            numbering_[attr(node, "numId")] = found->second;
    }
}

ParagraphInfo Styles::paragraph_info(const pugi::xml_node& properties) const {
    ParagraphInfo info;
    const std::string style = attr(child(properties, "pStyle"), "val");
    // Styles with other names are passed over: a style "chapter" based on "heading 2" still yields
    // "heading 2".
    const std::optional<std::string> name =
        from_styles<std::string>(style, [](const Style& s) -> std::optional<std::string> {
            if (s.name == "title" || s.name.rfind("heading ", 0) == 0)
                return s.name;
            return std::nullopt;
        });
    std::optional<int> outline;
    if (const pugi::xml_node level = child(properties, "outlineLvl")) {
        // 9 is outside the 0 to 8 accepted below, so a 9 on the paragraph gives no heading and
        // also masks the style's outline level.
        outline = to_int(attr(level, "val"), 9);
    } else {
        outline = from_styles<int>(style, [](const Style& s) { return s.outline_level; });
    }
    if (name == "title") {
        info.heading = 1;
    } else if (name) {
        // Skips the 8 characters of "heading ", so "heading 2" gives 2. The name wins over the
        // outline level, which counts from 0: level 0 becomes heading 1.
        info.heading = to_int(name->substr(8), 0);
    } else if (outline && *outline >= 0 && *outline < 9) {
        info.heading = *outline + 1;
    }
    // HTML stops at h6, so "heading 9" and outline level 7 both become 6; a negative number means
    // no heading.
    if (info.heading < 0 || info.heading > 6)
        info.heading = info.heading > 6 ? 6 : 0;

    const pugi::xml_node numbering = child(properties, "numPr");
    // The paragraph's own numId hides the style's, so a "0" here takes the paragraph out of its
    // style's list.
    if (const pugi::xml_node id = child(numbering, "numId")) {
        info.num_id = attr(id, "val");
    } else if (auto id = from_styles<std::string>(style, [](const Style& s) { return s.num_id; })) {
        info.num_id = *id;
    }
    if (const pugi::xml_node level = child(numbering, "ilvl")) {
        info.list_level = to_int(attr(level, "val"), 0);
    } else if (auto level = from_styles<int>(style, [](const Style& s) { return s.list_level; })) {
        info.list_level = *level;
    }
    info.list_level = std::clamp(info.list_level, 0, 8);
    // Clearing undefined ids keeps list_levels, whose at() throws on an unknown id, valid for
    // whatever is returned here.
    if (info.num_id == "0" || !numbering_.count(info.num_id))
        info.num_id.clear();

    const std::string align = attr(child(properties, "jc"), "val");
    if (align == "center")
        info.align = "center";
    if (align == "right" || align == "end")
        info.align = "right";
    if (align == "both" || align == "distribute")
        info.align = "justify";
    return info;
}

RunFormat Styles::run_format(const pugi::xml_node& properties, RunFormat format) const {
    const std::string style = attr(child(properties, "rStyle"), "val");
    // The run's own property comes first, then its character style chain; with neither, the
    // inherited value in format stays.
    const auto resolve = [&](std::string_view name,
                             std::optional<bool> Style::*member) -> std::optional<bool> {
        if (auto value = toggle(properties, name))
            return value;
        return from_styles<bool>(style, [member](const Style& s) { return s.*member; });
    };
    if (auto v = resolve("b", &Style::bold))
        format.bold = *v;
    if (auto v = resolve("i", &Style::italic))
        format.italic = *v;
    if (auto v = resolve("u", &Style::underline))
        format.underline = *v;
    auto strike = resolve("strike", &Style::strike);
    if (!strike)
        strike = toggle(properties, "dstrike");
    if (strike)
        format.strike = *strike;
    const std::string vertical = attr(child(properties, "vertAlign"), "val");
    // Any stated value sets both flags, so "baseline" switches off an inherited superscript or
    // subscript.
    if (!vertical.empty()) {
        format.superscript = vertical == "superscript";
        format.subscript = vertical == "subscript";
    }
    return format;
}

const ListLevels& Styles::list_levels(const std::string& num_id) const {
    return numbering_.at(num_id);
}

}  // namespace pdf_processor::docx
