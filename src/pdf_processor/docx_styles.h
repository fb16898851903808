// The styles and the list definitions of a Word document, and the formatting they give to
// paragraphs and runs. Internal to the DOCX converter.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>

namespace pdf_processor::docx {

struct Style {
    std::string name;  // lower case
    std::string based_on;
    std::optional<int> outline_level;
    std::optional<std::string> num_id;
    std::optional<int> list_level;
    std::optional<bool> bold, italic, underline, strike;
};

struct ListLevel {
    std::string format = "bullet";
    int start = 1;
};

struct RunFormat {
    bool bold = false, italic = false, underline = false, strike = false;
    bool superscript = false, subscript = false;
    bool operator==(const RunFormat&) const = default;
};

struct ParagraphInfo {
    int heading = 0;  // 1 to 6, 0 for none
    std::string num_id;
    int list_level = 0;
    std::string align;
};

using ListLevels = std::map<int, ListLevel>;  // by level, from 0

class Styles {
  public:
    // Reads the styles part (w:styles) and the numbering part (w:numbering); either may be
    // missing, which leaves the document with no styles or no lists.
    void load_styles(const pugi::xml_document& document);
    void load_numbering(const pugi::xml_document& document);

    // A paragraph's heading level, list and alignment from its properties (w:pPr) and its style
    // chain. A list that is not defined is left out.
    ParagraphInfo paragraph_info(const pugi::xml_node& properties) const;
    // format with a run's properties (w:rPr) and its style chain applied on top.
    RunFormat run_format(const pugi::xml_node& properties, RunFormat format) const;
    // The levels of a list that paragraph_info returned.
    const ListLevels& list_levels(const std::string& num_id) const;

  private:
    template <typename T>
    std::optional<T> from_styles(const std::string& style_id,
                                 const std::function<std::optional<T>(const Style&)>& get) const;

    std::map<std::string, Style> styles_;
    std::map<std::string, ListLevels> numbering_;
};

}  // namespace pdf_processor::docx
