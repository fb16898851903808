// The HTML writer of the DOCX converter: walks the main part's body (paragraphs, lists, tables,
// runs, links, notes, pictures and text boxes) and writes the HTML fragment. The package, the
// styles and the XML helpers are in docx_package, docx_styles and docx_xml.
#include "pdf_processor/docx_to_html.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <vector>

#include "pdf_processor/docx_package.h"
#include "pdf_processor/docx_styles.h"
#include "pdf_processor/docx_xml.h"

namespace pdf_processor {

namespace docx {

namespace {

// ---------------------------------------------------------------------------------------------
// Text

void append_escaped(std::string& out, std::string_view text) {
    // HTML collapses repeated spaces, so after a first plain space the following ones become
    // &nbsp;: three spaces give " &nbsp;&nbsp;". The flag starts afresh with each call.
    bool previous_space = false;
    for (const char c : text) {
        const bool space = c == ' ';
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case ' ':
                out += previous_space ? "&nbsp;" : " ";
                break;
            case '\t':
                out += " &nbsp;&nbsp;&nbsp;";
                break;
            case '\n':
            case '\r':
                out += ' ';
                break;
            default:
                // Drops the remaining control characters. Bytes from 0x80 up pass unchanged, which
                // keeps UTF-8 sequences whole.
                if (static_cast<unsigned char>(c) >= 0x20 || c < 0)
                    out += c;
        }
        previous_space = space;
    }
}

// Both kinds of quote are escaped as well, so the result can stand inside a quoted attribute, as
// href and alt need.
std::string escaped(std::string_view text) {
    std::string out;
    append_escaped(out, text);
    return out;
}

std::string base64(std::string_view data) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Adding to i rather than subtracting from the unsigned size keeps inputs under 3 bytes from
    // wrapping around. The casts stop a negative char from spreading its sign bits over the other
    // bytes. "Man" becomes 0x4D616E, split into 19, 22, 5 and 46, which is "TWFu".
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                           static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes are left over: "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i < data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size())
            v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < data.size() ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// The MIME type of an image the renderer can draw, from its first bytes.
std::optional<std::string> image_type(std::string_view data) {
    // substr shortens itself on small inputs, so data with fewer bytes than a signature just fails
    // to match. The part's name and declared type play no role.
    if (data.substr(0, 8) == "\x89PNG\r\n\x1a\n")
        return "image/png";
    if (data.substr(0, 3) == "\xff\xd8\xff")
        return "image/jpeg";
    if (data.substr(0, 4) == "GIF8")
        return "image/gif";
    if (data.substr(0, 2) == "BM")
        return "image/bmp";
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The document

struct Note {
    // The number shown to the reader; footnotes and endnotes are counted separately, each from 1.
    int number = 0;
    bool endnote = false;
    std::string id;
};

struct ListEntry {
    std::string tag;  // "ul" or "ol"
    std::string key;  // what makes two list paragraphs belong to the same list
};

// Tables open around the current one before table() stops writing table markup.
constexpr int MAX_TABLE_NESTING = 8;

// Holds the state of one conversion. The walk is recursive: blocks leads to paragraph,
// inline_children, run and graphic, and a text box or table cell leads back to blocks. rels_,
// current_note_, table_depth_ and fields_ describe where the walk stands, so they must be right
// before blocks is entered.
class Converter {
  public:
    // The package refers to both bytes and limits without copying them, so the caller must keep
    // the two alive as long as the converter.
    Converter(std::string_view bytes, const DocxLimits& limits) : package_(bytes, limits) {}

    // Call it once per object: counters and notes are not reset, and members are left referring to
    // locals of this call.
    std::string run() {
        // Fallback name, used when the package relationships name no internal main part.
        std::string main_part = "word/document.xml";
        const Relationships package_rels = package_.load_relationships("");
        for (const auto& [id, rel] : package_rels) {
            if (rel.type == "officeDocument" && !rel.external)
                main_part = rel.target;
        }
        pugi::xml_document document;
        if (!package_.load_part(document, main_part))
            throw ConversionError(NOT_DOCX);
        const pugi::xml_node body = descendant(document, "body");
        if (!body)
            throw ConversionError(NOT_DOCX);

        // Relationships, styles, lists and note indexes all have to be in place before the body is
        // walked, since paragraphs, links and references look them up as they are met.
        main_rels_ = package_.load_relationships(main_part);
        std::string styles_part, numbering_part, footnotes_part, endnotes_part;
        for (const auto& [id, rel] : main_rels_) {
            if (rel.external)
                continue;
            if (rel.type == "styles")
                styles_part = rel.target;
            if (rel.type == "numbering")
                numbering_part = rel.target;
            if (rel.type == "footnotes")
                footnotes_part = rel.target;
            if (rel.type == "endnotes")
                endnotes_part = rel.target;
        }
        // A missing styles or numbering part is no error; the tables stay empty and paragraphs
        // come out without heading styles or lists.
        pugi::xml_document styles, numbering;
        if (package_.load_part(styles, styles_part))
            styles_.load_styles(styles);
        if (package_.load_part(numbering, numbering_part))
            styles_.load_numbering(numbering);
        // These documents must live until the notes are written: the indexes hold xml_node
        // handles, which point into a document and do not own it.
        pugi::xml_document footnotes, endnotes;
        Relationships footnote_rels, endnote_rels;
        if (package_.load_part(footnotes, footnotes_part)) {
            index_notes(footnotes, footnote_nodes_);
            footnote_rels = package_.load_relationships(footnotes_part);
        }
        if (package_.load_part(endnotes, endnotes_part)) {
            index_notes(endnotes, endnote_nodes_);
            endnote_rels = package_.load_relationships(endnotes_part);
        }

        std::string html;
        // Relationship ids are unique only within one part, so the same id can mean one target in
        // the body and another in the footnotes. rels_ is switched along with the part being
        // walked.
        rels_ = &main_rels_;
        blocks(body, html);

        // Notes at the end, in the order of their first reference; a note may refer to others.
        if (!notes_.empty())
            html += "<hr>\n";
        // Writing a note can append to notes_, which may move its elements. Hence the index, the
        // size read again on each turn, and the copy of the entry instead of a reference.
        for (std::size_t i = 0; i < notes_.size(); ++i) {
            const Note note = notes_[i];
            auto& nodes = note.endnote ? endnote_nodes_ : footnote_nodes_;
            rels_ = note.endnote ? &endnote_rels : &footnote_rels;
            current_note_ = note.number;
            // at() finds the node because note_reference queues a note only after checking its id
            // in the same index.
            blocks(nodes.at(note.id), html);
        }
        return html;
    }

  private:
    // -- notes ---------------------------------------------------------------------------------

    void index_notes(const pugi::xml_document& document,
                     std::map<std::string, pugi::xml_node>& index) {
        // Separator entries hold the rule drawn above notes, not a note, so they stay out of the
        // index and a reference to one writes nothing.
        for (const pugi::xml_node& node : document.document_element().children()) {
            if (!is(node, "footnote") && !is(node, "endnote"))
                continue;
            const std::string type = attr(node, "type");
            if (type == "separator" || type == "continuationSeparator" ||
                type == "continuationNotice") {
                continue;
            }
            index[attr(node, "id")] = node;
        }
    }

    // -- block content -------------------------------------------------------------------------

    void blocks(const pugi::xml_node& container, std::string& out) {
        // The list stack belongs to this call. Lists opened in a cell, note or text box are closed
        // before it returns and cannot mix with those around it.
        std::vector<ListEntry> lists;
        block_children(container, lists, out);
        close_lists(lists, 0, out);
    }

    void block_children(const pugi::xml_node& container, std::vector<ListEntry>& lists,
                        std::string& out) {
        // Wrappers are walked with the same list stack, so a content control between two items
        // does not break their list. Elements not named here are skipped, among them del and
        // moveFrom, which keeps deleted and moved-away text out of the result.
        for (const pugi::xml_node& node : container.children()) {
            if (is(node, "p")) {
                paragraph(node, lists, out);
            } else if (is(node, "tbl")) {
                close_lists(lists, 0, out);
                table(node, out);
            } else if (is(node, "sdt")) {
                block_children(child(node, "sdtContent"), lists, out);
            } else if (is(node, "customXml") || is(node, "ins") || is(node, "moveTo") ||
                       is(node, "txbxContent")) {
                block_children(node, lists, out);
            } else if (is(node, "AlternateContent")) {
                // Choice and Fallback hold the same content in two forms; taking one avoids
                // writing it twice.
                block_children(child(node, "Choice"), lists, out);
            }
        }
    }

    // Each entry stands for one open list with one open item, so both tags are closed, innermost
    // first. keep is the number of outer lists left open.
    void close_lists(std::vector<ListEntry>& lists, std::size_t keep, std::string& out) {
        while (lists.size() > keep) {
            out += "</li></" + lists.back().tag + ">\n";
            lists.pop_back();
        }
    }

    void paragraph(const pugi::xml_node& node, std::vector<ListEntry>& lists, std::string& out) {
        const ParagraphInfo info = styles_.paragraph_info(child(node, "pPr"));
        Paragraph paragraph;
        // The inline content is gathered before any tag is written, because page breaks and text
        // boxes found in it decide how many blocks are needed.
        inline_children(node, RunFormat{}, paragraph);
        // Adds the text after the last page break, so parts has at least one entry and an empty
        // paragraph still gives a block.
        paragraph.parts.push_back(std::move(paragraph.current));
        // A field's result may run over several paragraphs, its instruction never does: a field
        // left open by a damaged document must not hide the rest of it.
        std::fill(fields_.begin(), fields_.end(), false);

        // A heading wins over a list: a numbered heading is written as h1 to h6 and ends any open
        // list.
        const bool list_item = info.heading == 0 && !info.num_id.empty();
        if (!list_item)
            close_lists(lists, 0, out);
        std::string style;
        if (!info.align.empty())
            style = "text-align: " + info.align + ";";
        // A page break splits the paragraph into blocks, and those after the first start a new
        // page. For a bulleted "A, break, B", A goes into the list item, the list is closed, and B
        // follows as a p with page-break-before.
        for (std::size_t i = 0; i < paragraph.parts.size(); ++i) {
            std::string block_style = style;
            if (i > 0)
                block_style += "page-break-before: always;";
            const std::string attributes =
                block_style.empty() ? "" : " style=\"" + block_style + "\"";
            if (list_item && i == 0) {
                list_item_open(info, lists, out);
                out += paragraph.parts[i];
                continue;
            }
            if (list_item)
                close_lists(lists, 0, out);
            const std::string tag =
                info.heading > 0 ? "h" + std::to_string(info.heading) : std::string("p");
            out += "<" + tag + attributes + ">" + paragraph.parts[i] + "</" + tag + ">\n";
        }
        // Text boxes hold block content, which cannot sit inside a p, so they follow the paragraph
        // once any open list is closed.
        for (const std::string& block : paragraph.floating) {
            close_lists(lists, 0, out);
            out += block;
        }
    }

    // Brings the stack to the depth of this item and leaves its li open, to be closed by the next
    // item or by close_lists. lists[0] is the outermost list, so an item of level 2 needs three
    // entries.
    void list_item_open(const ParagraphInfo& info, std::vector<ListEntry>& lists,
                        std::string& out) {
        const std::size_t depth = static_cast<std::size_t>(info.list_level) + 1;
        const ListLevels& levels = styles_.list_levels(info.num_id);
        // d counts from 1 and the levels from 0. A level without a definition gets the ListLevel
        // defaults, a bullet.
        const auto level_of = [&](std::size_t d) {
            const auto found = levels.find(static_cast<int>(d) - 1);
            return found == levels.end() ? ListLevel{} : found->second;
        };
        const auto key_of = [&](std::size_t d) {
            return info.num_id + "/" + std::to_string(d) + "/" + level_of(d).format;
        };
        // Coming back from a deeper level closes the inner lists and leaves the item that held
        // them open.
        if (lists.size() > depth)
            close_lists(lists, depth, out);
        // Same depth but another list or format: this list is closed too, and the loop below opens
        // the new one inside the item that is still open around it.
        if (lists.size() == depth && lists.back().key != key_of(depth)) {
            close_lists(lists, depth - 1, out);
        }
        if (lists.size() == depth) {
            out += "</li>\n<li>";
            return;
        }
        // Opens the missing levels one inside the other. With one list open and an item of level
        // 2, it runs for d = 2 and d = 3, and the list of depth 2 gets an item that holds just the
        // inner list.
        while (lists.size() < depth) {
            const std::size_t d = lists.size() + 1;
            const ListLevel level = level_of(d);
            // Formats that map to an HTML list type. Anything else becomes a ul, without a marker
            // when the format is "none".
            static const std::map<std::string, std::string> ordered = {
                {"decimal", "1"},     {"decimalZero", "1"}, {"lowerLetter", "a"},
                {"upperLetter", "A"}, {"lowerRoman", "i"},  {"upperRoman", "I"}};
            const auto found = ordered.find(level.format);
            if (found != ordered.end()) {
                out += "<ol type=\"" + found->second + "\" start=\"" + std::to_string(level.start) +
                       "\"><li>";
                lists.push_back({"ol", key_of(d)});
            } else {
                out += level.format == "none" ? "<ul style=\"list-style-type: none\"><li>"
                                              : "<ul><li>";
                lists.push_back({"ul", key_of(d)});
            }
        }
    }

    // -- tables --------------------------------------------------------------------------------

    struct Cell {
        pugi::xml_node node;
        // Grid column of the left edge, counting gridBefore and the spans of the cells before it,
        // not the cell's position in the row.
        int column = 0;
        int span = 1;
        // RESTART is the top cell of a vertical merge, CONTINUE a cell joined to the one above.
        enum { NONE, RESTART, CONTINUE } merge = NONE;
    };

    // Looks through wrappers but not into a match or any other element, so the rows of a table
    // nested in a cell are not taken for rows of the outer one.
    static void collect(const pugi::xml_node& container, std::string_view name,
                        std::vector<pugi::xml_node>& found) {
        for (const pugi::xml_node& node : container.children()) {
            if (is(node, name)) {
                found.push_back(node);
            } else if (is(node, "sdt")) {
                collect(child(node, "sdtContent"), name, found);
            } else if (is(node, "customXml") || is(node, "ins") || is(node, "moveTo")) {
                collect(node, name, found);
            }
        }
    }

    void table(const pugi::xml_node& node, std::string& out) {
        std::vector<pugi::xml_node> rows;
        collect(node, "tr", rows);
        // The whole grid is built before anything is written, because a rowspan depends on the
        // rows below it.
        std::vector<std::vector<Cell>> grid;
        for (const pugi::xml_node& row : rows) {
            std::vector<pugi::xml_node> cells;
            collect(row, "tc", cells);
            // With gridBefore 1 and cells spanning 2 and 1, the cells start at columns 1 and 3.
            // The clamps here and on gridSpan bound what a damaged file can ask for.
            int column = to_int(attr(child(child(row, "trPr"), "gridBefore"), "val"), 0);
            column = std::clamp(column, 0, 1000);
            std::vector<Cell> line;
            for (const pugi::xml_node& cell_node : cells) {
                Cell cell;
                cell.node = cell_node;
                cell.column = column;
                const pugi::xml_node properties = child(cell_node, "tcPr");
                cell.span =
                    std::clamp(to_int(attr(child(properties, "gridSpan"), "val"), 1), 1, 1000);
                if (const pugi::xml_node merge = child(properties, "vMerge")) {
                    // A vMerge without a value means the merge continues, so only an explicit
                    // "restart" begins one.
                    cell.merge = attr(merge, "val") == "restart" ? Cell::RESTART : Cell::CONTINUE;
                }
                column += cell.span;
                line.push_back(cell);
            }
            grid.push_back(std::move(line));
        }

        // Past a sane nesting, a table's cells become plain blocks.
        if (table_depth_ >= MAX_TABLE_NESTING) {
            // table_depth_ is not raised here, so tables nested still deeper are flattened in the
            // same way.
            for (const auto& line : grid) {
                for (const Cell& cell : line)
                    blocks(cell.node, out);
            }
            return;
        }

        // Cells are matched by their left grid column, not by index, since rows may differ in
        // spans. A row past the end, or one with no cell starting at that column, ends the merge.
        const auto continues_at = [&](std::size_t row, int column) {
            if (row >= grid.size())
                return false;
            for (const Cell& cell : grid[row]) {
                if (cell.column == column)
                    return cell.merge == Cell::CONTINUE;
            }
            return false;
        };
        // Row and column of cells that a rowspan from above already fills. Rows are written from
        // the top, so an entry is there before its row is reached.
        std::set<std::pair<std::size_t, int>> covered;
        out += "<table>\n";
        for (std::size_t r = 0; r < grid.size(); ++r) {
            out += "<tr>";
            for (const Cell& cell : grid[r]) {
                // A covered cell must not be written, or it would push the rest of the row to the
                // right. A continuing cell with no merge above it is not covered and is written as
                // a normal cell.
                if (cell.merge == Cell::CONTINUE && covered.count({r, cell.column}))
                    continue;
                int row_span = 1;
                if (cell.merge == Cell::RESTART) {
                    // A restart in row 0 that continues in rows 1 and 2 marks both as covered and
                    // gives rowspan 3.
                    while (continues_at(r + row_span, cell.column)) {
                        covered.insert({r + row_span, cell.column});
                        ++row_span;
                    }
                }
                out += "<td";
                if (cell.span > 1)
                    out += " colspan=\"" + std::to_string(cell.span) + "\"";
                if (row_span > 1)
                    out += " rowspan=\"" + std::to_string(row_span) + "\"";
                out += ">";
                std::string content;
                // Raised only while the cell's content is written, so tables that follow one
                // another do not count as nested.
                ++table_depth_;
                blocks(cell.node, content);
                --table_depth_;
                out += content;
                out += "</td>";
            }
            out += "</tr>\n";
        }
        out += "</table>\n";
    }

    // -- inline content ------------------------------------------------------------------------

    struct Paragraph {
        std::vector<std::string> parts;  // split at page breaks
        // The part being written; it moves to parts at a page break and at the end of the
        // paragraph.
        std::string current;
        std::vector<std::string> floating;  // text boxes, emitted after the paragraph
        // Above 0 inside an a element, where a page break must not split the paragraph.
        int link_depth = 0;
    };

    // Opens and closes its tags within one call, in mirrored order, so no formatting tag is open
    // when a page break cuts the paragraph. Text of a field instruction is dropped here.
    void text(Paragraph& paragraph, const RunFormat& format, std::string_view content) {
        if (content.empty() || in_field_instruction())
            return;
        std::string& out = paragraph.current;
        if (format.bold)
            out += "<b>";
        if (format.italic)
            out += "<i>";
        if (format.underline)
            out += "<u>";
        if (format.strike)
            out += "<s>";
        if (format.superscript)
            out += "<sup>";
        if (format.subscript)
            out += "<sub>";
        append_escaped(out, content);
        if (format.subscript)
            out += "</sub>";
        if (format.superscript)
            out += "</sup>";
        if (format.strike)
            out += "</s>";
        if (format.underline)
            out += "</u>";
        if (format.italic)
            out += "</i>";
        if (format.bold)
            out += "</b>";
    }

    bool in_field_instruction() const {
        // Searches the whole stack, not just the top: a nested field that already shows its result
        // is still hidden while the field around it is in its instruction.
        return std::find(fields_.begin(), fields_.end(), true) != fields_.end();
    }

    void inline_children(const pugi::xml_node& container, const RunFormat& format,
                         Paragraph& paragraph) {
        // Wrappers pass the format on unchanged. Elements not named here, such as del and
        // moveFrom, are skipped with their text.
        for (const pugi::xml_node& node : container.children()) {
            if (is(node, "r")) {
                run(node, format, paragraph);
            } else if (is(node, "hyperlink")) {
                hyperlink(node, format, paragraph);
            } else if (is(node, "ins") || is(node, "moveTo") || is(node, "smartTag") ||
                       is(node, "customXml") || is(node, "fldSimple") || is(node, "dir") ||
                       is(node, "bdo")) {
                inline_children(node, format, paragraph);
            } else if (is(node, "sdt")) {
                inline_children(child(node, "sdtContent"), format, paragraph);
            } else if (is(node, "oMath") || is(node, "oMathPara")) {
                math(node, format, paragraph);
            } else if (is(node, "AlternateContent")) {
                inline_children(child(node, "Choice"), format, paragraph);
            }
        }
    }

    void math(const pugi::xml_node& node, const RunFormat& format, Paragraph& paragraph) {
        // Keeps only the characters of a formula, in document order; the layout of fractions,
        // roots and exponents is not carried over.
        for_each_descendant(node, [&](const pugi::xml_node& item) {
            if (is(item, "t"))
                text(paragraph, format, item.text().get());
            return true;
        });
    }

    void hyperlink(const pugi::xml_node& node, const RunFormat& format, Paragraph& paragraph) {
        std::string target;
        const auto rel = rels_->find(attr(node, "id"));
        // The target of an internal relationship is a zip entry name, of no use as a link, so only
        // external ones are taken. A link with just an anchor becomes "#name".
        if (rel != rels_->end() && rel->second.external)
            target = rel->second.target;
        const std::string anchor = attr(node, "anchor");
        if (!anchor.empty())
            target += "#" + anchor;
        // Only web and mail addresses and places inside the document become links.
        const std::string scheme = lower(target.substr(0, target.find(':') + 1));
        // Without a colon, find gives npos and npos + 1 wraps to 0, so the scheme is empty and the
        // target is refused unless it starts with "#". A refused link keeps its text and loses
        // only the a element.
        const bool allowed = target.rfind('#', 0) == 0 || scheme == "http:" || scheme == "https:" ||
                             scheme == "mailto:";
        if (!allowed || target.empty()) {
            inline_children(node, format, paragraph);
            return;
        }
        paragraph.current += "<a href=\"" + escaped(target) + "\">";
        ++paragraph.link_depth;
        inline_children(node, format, paragraph);
        --paragraph.link_depth;
        paragraph.current += "</a>";
    }

    void run(const pugi::xml_node& node, const RunFormat& inherited, Paragraph& paragraph) {
        const RunFormat format = styles_.run_format(child(node, "rPr"), inherited);
        for (const pugi::xml_node& item : node.children()) {
            if (is(item, "t")) {
                text(paragraph, format, item.text().get());
            } else if (is(item, "tab") || is(item, "ptab")) {
                text(paragraph, format, "\t");
            } else if (is(item, "noBreakHyphen")) {
                text(paragraph, format, "-");
            } else if (is(item, "cr")) {
                if (!in_field_instruction())
                    paragraph.current += "<br>";
            } else if (is(item, "br")) {
                if (in_field_instruction())
                    continue;
                // Only a page break outside a link starts a new part; inside one it would leave
                // the a element open across two blocks, so it becomes a br like other breaks.
                if (attr(item, "type") == "page" && paragraph.link_depth == 0) {
                    paragraph.parts.push_back(std::move(paragraph.current));
                    // A moved-from string has no specified content, so it is cleared before more
                    // text is added.
                    paragraph.current.clear();
                } else {
                    paragraph.current += "<br>";
                }
            } else if (is(item, "fldChar")) {
                // A field runs begin, instruction, separate, result, end. For begin, "PAGE",
                // separate, "3", end, the entry is true while "PAGE" passes and false for "3", so
                // only "3" is written.
                const std::string type = attr(item, "fldCharType");
                if (type == "begin" && fields_.size() < 64)
                    fields_.push_back(true);
                if (type == "separate" && !fields_.empty())
                    fields_.back() = false;
                if (type == "end" && !fields_.empty())
                    fields_.pop_back();
            } else if (is(item, "footnoteReference") || is(item, "endnoteReference")) {
                note_reference(item, is(item, "endnoteReference"), paragraph);
            } else if (is(item, "footnoteRef") || is(item, "endnoteRef")) {
                // Marks where a note shows its own number. current_note_ is 0 while the body is
                // walked, so nothing is written there.
                if (current_note_ > 0) {
                    paragraph.current += "<sup>" + std::to_string(current_note_) + "</sup> ";
                }
            } else if (is(item, "drawing") || is(item, "pict") || is(item, "object")) {
                graphic(item, paragraph);
            } else if (is(item, "AlternateContent")) {
                const pugi::xml_node choice = child(item, "Choice");
                for (const pugi::xml_node& content : choice.children()) {
                    if (is(content, "drawing") || is(content, "pict") || is(content, "object")) {
                        graphic(content, paragraph);
                    }
                }
            } else if (is(item, "ruby")) {
                // Keeps the base text and leaves out the reading set above it.
                inline_children(child(item, "rubyBase"), format, paragraph);
            }
        }
    }

    void note_reference(const pugi::xml_node& item, bool endnote, Paragraph& paragraph) {
        const std::string id = attr(item, "id");
        const auto& nodes = endnote ? endnote_nodes_ : footnote_nodes_;
        // A reference to a note that is not indexed leaves no mark and uses up no number.
        if (!nodes.count(id))
            return;
        int& counter = endnote ? endnote_count_ : footnote_count_;
        // Footnotes and endnotes may use the same id, so the prefix keeps "f2" and "e2" apart.
        const std::string key = (endnote ? "e" : "f") + id;
        int number = 0;
        // A repeated reference shows the first number again and queues nothing. As each note is
        // queued once, the loop in run() ends even when notes refer to each other.
        if (const auto seen = note_numbers_.find(key); seen != note_numbers_.end()) {
            number = seen->second;
        } else {
            number = ++counter;
            note_numbers_[key] = number;
            notes_.push_back({number, endnote, id});
        }
        paragraph.current += "<sup>" + std::to_string(number) + "</sup>";
    }

    // Pictures and text boxes inside a run: images inline, text boxes after the paragraph.
    void graphic(const pugi::xml_node& node, Paragraph& paragraph) {
        // Size and alternative text stand before the picture in a drawing, so they are remembered
        // until the blip is reached. The first extent found is kept.
        std::optional<std::pair<long long, long long>> extent;
        std::string alt;
        for_each_descendant(node, [&](const pugi::xml_node& item) {
            if (is(item, "extent") && !extent) {
                extent = {std::max(0, to_int(attr(item, "cx"), 0)),
                          std::max(0, to_int(attr(item, "cy"), 0))};
            } else if (is(item, "docPr")) {
                alt = attr(item, "descr");
            } else if (is(item, "blip")) {
                image(attr(item, "embed"), extent, alt, paragraph);
            } else if (is(item, "imagedata")) {
                // The older picture form has no extent element, so the image is written without a
                // size.
                image(attr(item, "id"), std::nullopt, alt, paragraph);
            } else if (is(item, "txbxContent")) {
                // The box becomes finished HTML of its own. Returning false keeps the walk out of
                // its content, which would otherwise add the pictures in it a second time.
                std::string box;
                blocks(item, box);
                paragraph.floating.push_back(std::move(box));
                return false;
            } else if (is(item, "AlternateContent")) {
                // Handles the Choice and returns false, so the Fallback with the same picture is
                // not visited.
                graphic(child(item, "Choice"), paragraph);
                return false;
            }
            return true;
        });
    }

    void image(const std::string& rel_id, std::optional<std::pair<long long, long long>> extent,
               const std::string& alt, Paragraph& paragraph) {
        // An image is left out without an error when its relationship is unknown or external, its
        // part is absent or its format is not recognised. A linked image is therefore never
        // fetched.
        const auto rel = rels_->find(rel_id);
        if (rel == rels_->end() || rel->second.external)
            return;
        const std::optional<std::string> data = package_.read(rel->second.target);
        if (!data)
            return;
        const std::optional<std::string> type = image_type(*data);
        if (!type)
            return;
        std::string& out = paragraph.current;
        out += "<img src=\"data:" + *type + ";base64," + base64(*data) + "\"";
        // EMU: 914400 to the inch, 96 pixels to the inch.
        if (extent && extent->first > 0 && extent->second > 0) {
            // 914400 / 96 = 9525 EMU to the pixel, so a width of 1905000 becomes 200.
            out += " width=\"" + std::to_string(extent->first / 9525) + "\" height=\"" +
                   std::to_string(extent->second / 9525) + "\"";
        }
        if (!alt.empty())
            out += " alt=\"" + escaped(alt) + "\"";
        out += ">";
    }

    Package package_;
    Relationships main_rels_;
    // Relationships of the part being walked; not owned, and null until run() sets it.
    const Relationships* rels_ = nullptr;
    Styles styles_;
    // Handles into the note documents that run() keeps, by note id.
    std::map<std::string, pugi::xml_node> footnote_nodes_, endnote_nodes_;
    // Notes in the order of their first reference, which is the order they are written in.
    std::vector<Note> notes_;
    std::map<std::string, int> note_numbers_;
    int footnote_count_ = 0, endnote_count_ = 0, current_note_ = 0;
    int table_depth_ = 0;
    std::vector<bool> fields_;  // open fields; true while in the instruction part
};

}  // namespace

}  // namespace docx

std::string docx_to_html(std::string_view docx_bytes, const DocxLimits& limits) {
    // A new converter for each call, so no numbering or open field carries over from one document
    // to the next.
    docx::Converter converter(docx_bytes, limits);
    return converter.run();
}

std::string docx_file_to_html(const std::filesystem::path& docx_path, const DocxLimits& limits) {
    std::ifstream file(docx_path, std::ios::binary);
    if (!file)
        throw ConversionError("No se pudo abrir el documento de Word.");
    std::string bytes;
    std::array<char, 65536> buffer;
    // The last, shorter block makes read fail although it delivered bytes, so gcount decides. A
    // file of 70000 bytes comes as 65536, then 4464 with a failed read, then 0, which ends the
    // loop.
    while (file.read(buffer.data(), buffer.size()) || file.gcount() > 0) {
        bytes.append(buffer.data(), static_cast<std::size_t>(file.gcount()));
        // Checked after each block, so an oversized file is given up at most one buffer past the
        // limit instead of being read whole. A file of exactly the limit passes.
        if (bytes.size() > limits.max_file_size) {
            throw ConversionError("El documento de Word es demasiado grande para convertirlo.");
        }
    }
    // The loop ends in the same way at the end of the file and on a read error; bad() tells them
    // apart, so a partly read file is not converted.
    if (file.bad())
        throw ConversionError("No se pudo leer el documento de Word.");
    file.close();
    // bytes stays alive until the conversion returns, as the package needs.
    return docx_to_html(bytes, limits);
}

}  // namespace pdf_processor
