// Reads what a PDF page draws, as a viewer would: a small content-stream interpreter (q/Q, cm,
// colours, opacity, fonts, text positioning, rectangles, images, form XObjects) on qpdf's parser.
// Positions come out in page coordinates, so tests can check where the stamps land.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace stamp_reader {

using Rgb = std::array<double, 3>;

// The PDF matrix [a b c d e f]; a point p maps to p x M.
struct Matrix {
    // The defaults form the identity, so Matrix{} leaves points where they are.
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

    // This matrix applied first, then other.
    Matrix then(const Matrix& o) const {
        // Order matters. Scaling by 2 and then moving by 10 in x gives e = 0 * 1 + 0 * 0 + 10 =
        // 10; moving first and then scaling gives e = 10 * 2 + 0 * 0 + 0 = 20.
        return {a * o.a + b * o.c, a * o.b + b * o.d,       c * o.a + d * o.c,
                c * o.b + d * o.d, e * o.a + f * o.c + o.e, e * o.b + f * o.d + o.f};
    }
    std::array<double, 2> apply(double x, double y) const {
        return {x * a + y * c + e, x * b + y * d + f};
    }
    // The x axis (1, 0) maps to the direction (a, b), whose angle this is. With a = b = 0.5 the
    // result is 45; a uniform positive scale does not change it.
    double angle_degrees() const { return std::atan2(b, a) * 180 / M_PI; }
};

// One drawn item, with the graphics state in force when it was painted. Fields that do not apply
// to its kind keep their defaults; kind itself has none, so code that builds a Mark must set it
// before storing it.
struct Mark {
    enum Kind { Text, FilledRect, StrokedRect, Image } kind;
    double x = 0, y = 0;        // text: baseline start; others: lower-left corner
    double right = 0, top = 0;  // rectangles and images
    std::string text;           // text shown
    std::string font;           // base font name, without the slash
    double font_size = 0;       // text size in text space
    double angle = 0;           // text direction on the page, in degrees
    Rgb fill{0, 0, 0};          // fill colour (text, filled rectangles)
    Rgb stroke{0, 0, 0};        // stroke colour (stroked rectangles)
    double line_width = 1;      // stroked rectangles
    double fill_opacity = 1;    // /ca of the graphics state
    int form = 0;               // object number of the form XObject drawing it, 0 on the page
    int image_width = 0, image_height = 0;  // images: pixels
};

struct PageMarks {
    std::array<double, 4> media_box{};
    std::vector<Mark> marks;  // in drawing order

    std::vector<Mark> of_kind(Mark::Kind kind) const {
        std::vector<Mark> result;
        for (const Mark& mark : marks) {
            if (mark.kind == kind)
                result.push_back(mark);
        }
        return result;
    }
    // The name must match in full: "Helvetica" does not pick up "Helvetica-Bold", which lets tests
    // tell a page's own text from the watermark. Drawing order is kept.
    std::vector<Mark> texts_in(const std::string& font) const {
        std::vector<Mark> result;
        for (const Mark& mark : of_kind(Mark::Text)) {
            if (mark.font == font)
                result.push_back(mark);
        }
        return result;
    }
};

namespace detail {

// Gathers the whole stream as a flat list, operands before their operator as PDF writes them, so
// interpret can walk it in a plain loop.
class Collector : public QPDFObjectHandle::ParserCallbacks {
  public:
    std::vector<QPDFObjectHandle> tokens;
    void handleObject(QPDFObjectHandle object) override { tokens.push_back(object); }
    void handleEOF() override {}
};

// What q saves and Q restores. The text matrices and the current path are kept outside it, as
// locals of interpret, so q and Q leave them alone.
struct State {
    Matrix ctm;
    Rgb fill{0, 0, 0};
    Rgb stroke{0, 0, 0};
    double line_width = 1;
    double fill_opacity = 1;
    std::string font;
    double font_size = 0;
};

inline double number(QPDFObjectHandle object) {
    return object.getNumericValue();
}

// Runs one content stream and appends what it paints to out, calling itself for form XObjects.
// state is taken by value, so changes made inside a form do not reach the caller, while out is
// shared and keeps the marks of page and forms in one drawing order. form is the object number
// written into the marks, 0 for the page itself.
inline void interpret(QPDFObjectHandle content, QPDFObjectHandle resources, State state, int form,
                      PageMarks& out) {
    Collector collector;
    QPDFObjectHandle::parseContentStream(content, &collector);
    std::vector<State> stack;
    std::vector<QPDFObjectHandle> operands;
    Matrix text_matrix, line_matrix;
    // Boxes are transformed when re is read, not when the path is painted, so a later cm does not
    // move them.
    std::vector<std::array<double, 4>> path;  // rectangles of the current path, page space

    // Looks a name up in one resource group. A missing group or entry gives a null object, so
    // callers check the type of the result instead of handling an error.
    auto resource = [&](const char* kind, const std::string& name) {
        QPDFObjectHandle group =
            resources.isDictionary() ? resources.getKey(kind) : QPDFObjectHandle::newNull();
        return group.isDictionary() ? group.getKey(name) : QPDFObjectHandle::newNull();
    };
    // Turns the collected rectangles into marks and empties the path. Colours, line width and
    // opacity are read now, at painting time. With both flags set, each rectangle gives two marks,
    // the fill before the stroke.
    auto finish_path = [&](bool filled, bool stroked) {
        for (const auto& box : path) {
            Mark mark;
            mark.x = box[0], mark.y = box[1], mark.right = box[2], mark.top = box[3];
            mark.fill = state.fill, mark.stroke = state.stroke;
            mark.line_width = state.line_width, mark.fill_opacity = state.fill_opacity;
            mark.form = form;
            if (filled) {
                mark.kind = Mark::FilledRect;
                out.marks.push_back(mark);
            }
            if (stroked) {
                mark.kind = Mark::StrokedRect;
                out.marks.push_back(mark);
            }
        }
        path.clear();
    };

    // Operands pile up until an operator arrives. Each branch checks their number before indexing
    // them, so an operator with the wrong count is ignored.
    for (QPDFObjectHandle token : collector.tokens) {
        if (!token.isOperator()) {
            operands.push_back(token);
            continue;
        }
        const std::string op = token.getOperatorValue();
        auto& o = operands;
        if (op == "q") {
            // A Q without a matching q fails the next condition, matches no later branch and is
            // ignored, which keeps back() off an empty stack.
            stack.push_back(state);
        } else if (op == "Q" && !stack.empty()) {
            state = stack.back();
            stack.pop_back();
        } else if (op == "cm" && o.size() == 6) {
            Matrix m{number(o[0]), number(o[1]), number(o[2]),
                     number(o[3]), number(o[4]), number(o[5])};
            // The new matrix goes first, then the old one. With a move by 100 in x already in
            // place, a cm that scales by 2 takes x = 1 to 2 and then to 102.
            state.ctm = m.then(state.ctm);
        } else if (op == "rg" && o.size() == 3) {
            state.fill = {number(o[0]), number(o[1]), number(o[2])};
        } else if (op == "RG" && o.size() == 3) {
            state.stroke = {number(o[0]), number(o[1]), number(o[2])};
        } else if (op == "g" && o.size() == 1) {
            // Grey is stored as equal red, green and blue, so 0.5 g compares equal to 0.5 0.5 0.5
            // rg.
            state.fill = {number(o[0]), number(o[0]), number(o[0])};
        } else if (op == "w" && o.size() == 1) {
            state.line_width = number(o[0]);
        } else if (op == "gs" && o.size() == 1) {
            QPDFObjectHandle gs = resource("/ExtGState", o[0].getName());
            // A graphics state without a numeric /ca leaves the current opacity unchanged.
            if (gs.isDictionary() && gs.getKey("/ca").isNumber()) {
                state.fill_opacity = number(gs.getKey("/ca"));
            }
        } else if (op == "Tf" && o.size() == 2) {
            QPDFObjectHandle font = resource("/Font", o[0].getName());
            // Names come with their slash, so substr(1) turns "/Helvetica-Bold" into
            // "Helvetica-Bold". The resource name in o[0] is just a local alias, hence the lookup
            // of /BaseFont.
            state.font = font.isDictionary() ? font.getKey("/BaseFont").getName().substr(1) : "";
            state.font_size = number(o[1]);
        } else if (op == "BT") {
            text_matrix = line_matrix = Matrix{};
        } else if (op == "Td" && o.size() == 2) {
            // The offset counts from the start of the current line, not from the end of the text
            // shown. After 1 0 0 1 72 700 Tm, 0 -14 Td puts the next line at (72, 686).
            line_matrix = Matrix{1, 0, 0, 1, number(o[0]), number(o[1])}.then(line_matrix);
            text_matrix = line_matrix;
        } else if (op == "Tm" && o.size() == 6) {
            // Tm replaces both matrices instead of adding to them, unlike Td and cm.
            line_matrix = Matrix{number(o[0]), number(o[1]), number(o[2]),
                                 number(o[3]), number(o[4]), number(o[5])};
            text_matrix = line_matrix;
        } else if (op == "Tj" && o.size() == 1) {
            // Text space goes to user space through the text matrix and then to the page through
            // the CTM. The origin (0, 0) gives the baseline start, and the combined matrix gives
            // the angle, so rotation set by either cm or Tm is seen.
            const Matrix placed = text_matrix.then(state.ctm);
            Mark mark;
            mark.kind = Mark::Text;
            const auto origin = placed.apply(0, 0);
            mark.x = origin[0], mark.y = origin[1];
            mark.text = o[0].getStringValue();
            mark.font = state.font, mark.font_size = state.font_size;
            mark.angle = placed.angle_degrees();
            mark.fill = state.fill, mark.fill_opacity = state.fill_opacity;
            mark.form = form;
            out.marks.push_back(mark);
        } else if (op == "re" && o.size() == 4) {
            const double x = number(o[0]), y = number(o[1]);
            const auto p = state.ctm.apply(x, y);
            const auto q = state.ctm.apply(x + number(o[2]), y + number(o[3]));
            // Width and height may be negative and the CTM may mirror, so the corners are sorted.
            // With an identity CTM, 100 50 -20 10 re gives left 80, bottom 50, right 100, top 60.
            path.push_back({std::min(p[0], q[0]), std::min(p[1], q[1]), std::max(p[0], q[0]),
                            std::max(p[1], q[1])});
        } else if (op == "f" || op == "F" || op == "f*") {
            finish_path(true, false);
        } else if (op == "S") {
            finish_path(false, true);
        } else if (op == "B" || op == "B*") {
            finish_path(true, true);
        } else if (op == "n") {
            // n ends the path without painting, as after setting a clip; its rectangles must not
            // be left for the next fill or stroke.
            path.clear();
        } else if (op == "Do" && o.size() == 1) {
            QPDFObjectHandle xobject = resource("/XObject", o[0].getName());
            if (!xobject.isStream()) {
                // continue skips the clear at the end of the loop, so the operands are dropped
                // here too.
                operands.clear();
                continue;
            }
            QPDFObjectHandle dict = xobject.getDict();
            const std::string subtype = dict.getKey("/Subtype").isName()
                                            ? dict.getKey("/Subtype").getName()
                                            : std::string();
            if (subtype == "/Form") {
                State inner = state;
                if (dict.getKey("/Matrix").isMatrix()) {
                    auto m = dict.getKey("/Matrix").getArrayAsMatrix();
                    // The form's own /Matrix applies before the CTM in force at the Do. Without
                    // one, the form draws straight in the caller's coordinates.
                    inner.ctm = Matrix{m.a, m.b, m.c, m.d, m.e, m.f}.then(state.ctm);
                }
                QPDFObjectHandle form_resources = dict.getKey("/Resources");
                // A form without its own /Resources uses those of the stream that draws it. Its
                // marks carry its object number, so tests can tell them from marks drawn directly
                // on the page.
                interpret(xobject, form_resources.isDictionary() ? form_resources : resources,
                          inner, xobject.getObjectID(), out);
            } else if (subtype == "/Image") {
                Mark mark;
                mark.kind = Mark::Image;
                // An image fills the unit square, so its corners are (0, 0) and (1, 1) through the
                // CTM. After 100 0 0 50 10 20 cm it runs from (10, 20) to (110, 70).
                const auto p = state.ctm.apply(0, 0);
                const auto q = state.ctm.apply(1, 1);
                mark.x = p[0], mark.y = p[1], mark.right = q[0], mark.top = q[1];
                mark.image_width = dict.getKey("/Width").getIntValueAsInt();
                mark.image_height = dict.getKey("/Height").getIntValueAsInt();
                mark.form = form;
                out.marks.push_back(mark);
            }
        }
        // Cleared after unknown operators as well; otherwise their leftover operands would spoil
        // the size checks of the next one.
        operands.clear();
    }
}

}  // namespace detail

// What page page_index (0-based) of a PDF draws.
inline PageMarks read_page(const std::filesystem::path& pdf_path, int page_index,
                           const std::string& password = "") {
    QPDF pdf;
    // An empty password is passed as a null pointer, meaning that none is supplied.
    pdf.processFile(pdf_path.c_str(), password.empty() ? nullptr : password.c_str());
    // at() throws std::out_of_range for a page that does not exist, so a wrong index ends the test
    // with an error.
    QPDFPageObjectHelper page = QPDFPageDocumentHelper(pdf).getAllPages().at(page_index);
    PageMarks out;
    auto box = page.getMediaBox().getArrayAsRectangle();
    out.media_box = {box.llx, box.lly, box.urx, box.ury};
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    // /Resources can be inherited from a parent node of the page tree, so it is read with
    // getAttribute rather than from the page dictionary alone. The page starts with a default
    // State: identity matrix, black, opaque.
    detail::interpret(contents, page.getAttribute("/Resources", false), detail::State{}, 0, out);
    return out;
}

// Number of pages of a PDF.
inline int page_count(const std::filesystem::path& pdf_path, const std::string& password = "") {
    QPDF pdf;
    pdf.processFile(pdf_path.c_str(), password.empty() ? nullptr : password.c_str());
    return static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
}

// The files in a folder, by name.
inline std::set<std::string> files_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    // Looks at the top level only: a subfolder is listed by name but not entered.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Points the system's temporary folder (TMPDIR) at a fresh folder of its own while it lives, so a
// test can see every temporary file a call leaves behind.
class ScopedTemporaryFolder {
  public:
    ScopedTemporaryFolder() {
        // The value is copied into a string before setenv, because the pointer from getenv may not
        // stay valid after the change.
        if (const char* old = ::getenv("TMPDIR"))
            previous_ = old;
        ::setenv("TMPDIR", folder_.path().c_str(), 1);
    }
    // The body runs before folder_ is destroyed, so TMPDIR has stopped naming the folder by then.
    // A variable that was unset is unset again, not left empty.
    ~ScopedTemporaryFolder() {
        if (previous_) {
            ::setenv("TMPDIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // A copy would restore TMPDIR a second time, possibly while another object still relies on it.
    ScopedTemporaryFolder(const ScopedTemporaryFolder&) = delete;
    ScopedTemporaryFolder& operator=(const ScopedTemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return folder_.path(); }
    std::set<std::string> files() const { return files_in(folder_.path()); }

  private:
    test_support::TemporaryDirectory folder_;
    // Empty when TMPDIR was not set at all, which differs from being set to an empty string.
    std::optional<std::string> previous_;
};

// A readable error text: not empty, plain ASCII (Spanish written without accents).
inline bool is_plain_text(const std::string& text) {
    if (text.empty())
        return false;
    // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and the
    // first comparison would miss them. Newline is the one control character below 0x20 that is
    // accepted; a tab is not.
    for (unsigned char c : text) {
        if (c >= 0x80 || (c < 0x20 && c != '\n'))
            return false;
    }
    return true;
}

// An input every stage must refuse with a readable error, writing nothing.
struct BadInput {
    std::string name;
    // Creates the input inside folder and returns its path; the "missing" case returns a path
    // without creating anything.
    std::function<std::filesystem::path(const std::filesystem::path& folder)> make;
    std::string expected_text;  // a part of the error's text
};

inline std::filesystem::path encrypted_copy(const std::filesystem::path& folder,
                                            const std::string& user_password) {
    const auto plain = folder / "plano.pdf";
    const auto encrypted = folder / "cifrado.pdf";
    test_support::make_test_pdf(plain, {{0, 0, 612, 792}});
    // The arguments after --encrypt are the user password, the owner password and the key length
    // in bits. With an empty user password the file opens without asking but is still encrypted,
    // and stages must refuse it just the same.
    auto result = test_support::run_command({"qpdf", "--encrypt", user_password, "dueno", "256",
                                             "--", plain.string(), encrypted.string()});
    if (result.exit_code != 0)
        throw std::runtime_error("qpdf --encrypt failed: " + result.error);
    return encrypted;
}

// Expected texts are fragments, so a stage may word the rest of its message freely. Both encrypted
// cases expect the same fragment.
inline std::vector<BadInput> bad_inputs() {
    namespace fs = std::filesystem;
    return {
        {"missing", [](const fs::path& folder) { return folder / "no_existe.pdf"; },
         "No se encontro"},
        {"text file",
         [](const fs::path& folder) {
             test_support::write_file(folder / "nota.pdf", "esto no es un PDF\n");
             return folder / "nota.pdf";
         },
         "no es un PDF valido"},
        {"empty file",
         [](const fs::path& folder) {
             test_support::write_file(folder / "vacio.pdf", "");
             return folder / "vacio.pdf";
         },
         "no es un PDF valido"},
        {"encrypted, empty user password",
         [](const fs::path& folder) { return encrypted_copy(folder, ""); }, "protegido"},
        {"encrypted, user password",
         [](const fs::path& folder) { return encrypted_copy(folder, "usuario"); }, "protegido"},
    };
}

// Runs stage(input, output) on every bad input, on an output in a missing folder and on an output
// that is the input itself: each must fail with a readable text, write no output, leave the input
// as it was and, for a refused input, leave no temporary file.
inline void expect_refuses_bad_input(
    const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& stage) {
    namespace fs = std::filesystem;
    // Records the state before the call and compares it afterwards. Only std::runtime_error counts
    // as a refusal; another kind of exception leaves the function and fails the test.
    auto expect_failure = [&](const fs::path& input, const fs::path& output,
                              const std::string& expected_text, const std::string& name) {
        const bool had_input = fs::exists(input);
        const std::string before = had_input ? test_support::read_file(input) : "";
        const bool had_output = fs::exists(output);
        try {
            stage(input, output);
            ADD_FAILURE() << name << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(expected_text), std::string::npos)
                << name << ": " << error.what();
            EXPECT_TRUE(is_plain_text(error.what())) << name << ": " << error.what();
        }
        // An output that existed beforehand, as when it is the input or a link to it, is expected
        // to remain; the byte comparison of the input covers that case.
        if (!had_output) {
            EXPECT_FALSE(fs::exists(output)) << name;
        }
        if (had_input) {
            EXPECT_EQ(test_support::read_file(input), before) << name;
        }
    };

    for (const BadInput& bad : bad_inputs()) {
        test_support::TemporaryDirectory folder;
        // Set up before the stage runs and checked while still alive, so what the stage leaves in
        // TMPDIR is seen. The input and the output go to the other folder and do not count.
        ScopedTemporaryFolder temporary;
        expect_failure(bad.make(folder.path()), folder.path() / "salida.pdf", bad.expected_text,
                       bad.name);
        EXPECT_TRUE(temporary.files().empty()) << bad.name;
    }

    test_support::TemporaryDirectory folder;
    const fs::path input = folder.path() / "entrada.pdf";
    test_support::make_test_pdf(input, {{0, 0, 612, 792}});
    // From here on the input is a valid PDF and the output path is the reason to refuse.
    expect_failure(input, folder.path() / "no_hay_carpeta" / "salida.pdf", "No se pudo escribir",
                   "output in a missing folder");
    expect_failure(input, input, "mismo archivo", "output is the input");
    // The link has a different path but leads to the same file, so comparing path strings would
    // not be enough to refuse it.
    fs::create_symlink(input, folder.path() / "enlace.pdf");
    expect_failure(input, folder.path() / "enlace.pdf", "mismo archivo",
                   "output is a link to the input");
}

}  // namespace stamp_reader
